// The fake host and the neighbour modules the sampling modules talk to: a UI queue behind
// ui_post, a recorder of calls, and the screen and settings state the queries answer from.
#pragma once
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Fields of the tests' own host objects, by address.
inline uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <typename T> void put(uint64_t at, T v) { memcpy(reinterpret_cast<void*>(at), &v, sizeof v); }
template <typename T> T get(uint64_t at) {
    T v;
    memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
    return v;
}

struct world {
    // screens and kept objects, as the screen model lays them for the context queries
    int rrec_active = 0, other_screen = 0, question = 0, riruve_mode = 1, note_repeat = 0;
    int dialog = 0;
    uint64_t rrec = 0, knobfx = 0, smode = 0, setter = 0, filemgmt = 0, padbank = 0;
    // settings
    int toseq = 1, overdub = 0, link_slices = 0, zero_snap = 0, thr_max = 128, chop_warn = 0;
    int takeover = 0;
    // To Seq
    int tseq_armed = 0, tseq_label = 0;
    uint64_t tseq_take_obj = 0;
    int64_t tseq_loop = 0;
    double tseq_bpm = 0;
    // the EQ module's pad look-ups
    uint64_t instr = 0, params = 0;
    // drum tracks
    uint64_t tracks[20] = {};
    int track_count = 0;
    int leds_by_padmix = 0;
};
extern world g_w;

fake_host& host();
// Lays ui_post and the core's host function table; clears the queue and the records.
void lay_host();
int run_ui();
size_t ui_pending();
void rec(const std::string& line);
std::string joined();
void clear_calls();
bool log_has(const std::string& s);

struct row_update {
    int row, show;
};
std::vector<row_update>& row_updates();
// Every text drawn with text_draw since the host was laid, in order.
std::vector<std::string>& drawn_texts();
// The last dialog asked for (copies of its texts).
struct asked_dialog {
    std::string title, line1, line2, line3, b2, b3;
    int b3_highlight = 0, b3_disabled = 0, no_cancel = 0;
    void (*answer)(int) = nullptr;
    int (*check)() = nullptr;
    void (*knob_fn)(int, int, char*, int, int*) = nullptr;
};
std::vector<asked_dialog>& dialogs();
// The message pop-ups asked for, as "title|text".
std::vector<std::string>& popups();
