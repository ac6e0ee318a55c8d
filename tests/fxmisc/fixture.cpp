/*
 * Holds one host image and one call log per process, both created on first use; nothing here
 * empties the log.
 */
#include "fixture.h"

const fake_host& fx_host() {
    static fake_host h = fakehost_create();
    return h;
}

std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

void note_call(const std::string& s) { calls().push_back(s); }

std::string calls_text() {
    std::string out;
    for (auto& c : calls()) out += (out.empty() ? "" : " ") + c;
    return out;
}
