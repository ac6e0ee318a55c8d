// Stand-ins for the modules behind the dispatchers: each records its call and answers what the
// test chose for it.
#pragma once
#include <map>
#include <string>
#include <vector>

struct recorder {
    std::vector<std::string> calls;
    std::map<std::string, int> answers;
    int answer(const std::string& name) {
        auto it = answers.find(name);
        return it == answers.end() ? 0 : it->second;
    }
    void clear() {
        calls.clear();
        answers.clear();
    }
};
recorder& rec();

std::string call_text(const char* name, std::initializer_list<long> args);
// Records name(args...) and gives the chosen answer.
int record(const char* name, std::initializer_list<long> args);
// Joined calls, for readable failures: "a(1) b(2,3)".
std::string joined();
