// The fake host and neighbour modules the step-edit modules talk to: a UI queue behind ui_post,
// a recorder of the calls that reach them, and the screen and settings state they ask about.
#pragma once
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stepedit/stepjobs.h"

// Fields of the tests' own host objects.
inline uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <typename T> void put(uint8_t* obj, size_t off, T v) { memcpy(obj + off, &v, sizeof v); }
template <typename T> T get(const uint8_t* obj, size_t off) {
    T v;
    memcpy(&v, obj + off, sizeof v);
    return v;
}

struct world {
    uint64_t project = 0, sequencer = 0, eraser = 0, stepedit = 0, padbank = 0, fader_resp = 0;
    int seq_valid = 1;
    int fader_menu = 0, note_repeat = 0, knob_fx = 0, step_edit_active = 1;
    int riruve_step_edit = 0, fader_follow = 0, erase_all_start = 0, erase_last = -1;
    int64_t peek_pixel = 0x80;
    int dialog = 0; // another module's question is open
    void (*last_answer)(int) = nullptr;
    dialog_request last_q{}; // the last question asked, whole
    std::vector<stepscr_job> pushed;
    uint64_t tracks[16] = {};
    int track_count = 0;
};
extern world g_w;

fake_host& host();
// Lays ui_post and the kept host functions; clears queue and records.
void lay_host();
int run_ui();
size_t ui_pending();
void rec(const std::string& line);
std::string joined();
void clear_calls();
bool log_has(const std::string& s);

struct row_update {
    int row, show;
    bool pixels;
};
std::vector<row_update>& row_updates();

// The host's old-to-new event map (keys compare as whole events, so equal events keep one entry)
// and its calls, per map root: the root word the fake gives each map.
struct ev_less {
    bool operator()(const host_event& a, const host_event& b) const;
};
using event_map = std::map<host_event, host_event, ev_less>;
// A note event as the host's lists hold it.
host_event note_ev(int64_t tick, int note, float vel = 0.5f, int64_t len = 100);
std::map<uint64_t, event_map>& event_maps();
void h_event_copy(void* dst, const void* src);
void h_map_insert(void* map, const void* pair);
void h_map_destroy(uint64_t root);
// The edit-events command's effect on a list: each event the map keys becomes its value.
void apply_event_map(uint64_t root, std::vector<host_event>& events);

// The host's string maker (the text kept in one of eight buffers, so a few live at once) and the
// release of what it made.
void h_string(host_string* s, const char* text);
void h_release(void*);
