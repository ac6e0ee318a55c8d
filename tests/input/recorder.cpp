/*
 * Keeps one process-wide list of calls as text: record() appends name(args) and then gives back
 * the answer set for that name, 0 if there is none.
 */
#include "recorder.h"

recorder& rec() {
    static recorder r;
    return r;
}

std::string call_text(const char* name, std::initializer_list<long> args) {
    std::string s = name;
    s += "(";
    bool first = true;
    for (long a : args) {
        if (!first) s += ",";
        s += std::to_string(a);
        first = false;
    }
    return s + ")";
}

int record(const char* name, std::initializer_list<long> args) {
    rec().calls.push_back(call_text(name, args));
    return rec().answer(name);
}

std::string joined() {
    std::string s;
    for (auto& c : rec().calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
