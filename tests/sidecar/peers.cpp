/*
 * Extern "C" functions that append a short text per call to one shared list, so a test can compare
 * what was called, and in what order, as a single string. The resample and hold functions write to
 * a separate string and stamp each entry with the current length of that list. Neither record
 * clears itself, so a test empties them before the step it checks.
 */
#include "peers.h"

#include "testenv.h"

#include <cstdint>

int g_peer_tc = -1;

// Built on first use and returned by reference, so callers can both append and clear.
std::vector<std::string>& peer_calls() {
    static std::vector<std::string> c;
    return c;
}

std::string peer_joined() {
    std::string s;
    for (const std::string& c : peer_calls()) s += (s.empty() ? "" : " ") + c;
    return s;
}

int log_count(const std::string& text) {
    const std::string log = log_text();
    int n = 0;
    // Resumes one character past each hit, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// The neighbours of the project wraps, as the later modules will define them.
extern "C" int stepscr_save_begin() {
    peer_calls().push_back("tc_begin");
    return g_peer_tc;
}
extern "C" void stepscr_save_end(int v) { peer_calls().push_back("tc_end(" + std::to_string(v) + ")"); }
extern "C" void autoseq_save_begin() { peer_calls().push_back("auto_begin"); }
extern "C" void autoseq_save_end() { peer_calls().push_back("auto_end"); }
extern "C" void stepscr_project_change(uint64_t, uint64_t) { peer_calls().push_back("change"); }
extern "C" void knobfx_hidden_refresh() { peer_calls().push_back("hidden_refresh"); }
extern "C" void midiout_sync() { peer_calls().push_back("midiout"); }
std::string& setup_calls() {
    static std::string s;
    return s;
}
static void setup_call(const std::string& what) {
    std::string& s = setup_calls();
    s += (s.empty() ? "" : " ") + what + "@" + std::to_string(peer_calls().size());
}
extern "C" void rs_restore_pending(const char* reason) { setup_call(std::string("rs(") + reason + ")"); }
extern "C" void tseq_hold(int on) { setup_call("hold(" + std::to_string(on) + ")"); }
