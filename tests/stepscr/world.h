// The fake host and neighbours the step screen talks to: a UI queue behind ui_post, a Step Edit
// controller, drum program, sequence and event lists in real memory, the screen queries, and
// recorders of every job body and host edit that reaches them.
#pragma once
#include "fakehost.h"
#include "stepedit/stepscr.h"

#include <cstdint>
#include <string>
#include <vector>

struct fake_note {
    int64_t tick;
    int note;
    float velocity;
    int64_t length;
};

struct world {
    // screens
    int step_edit = 1, step_active = 1, other_vt = 0, knob_fx = 0, note_repeat = 0, question = 0;
    int padmix_open = 0;
    // settings and neighbours
    int pv_rows = 8, tv_rows = 8, pv_grid = 5, tv_names = 0, follow = 0, pos_cursor = 0;
    int save_hooked = 1, gather_ok = 1, playing = 0, fader_follow = 0, fader_on = 1;
    int64_t playhead = -1;
    int drum_count = 1, bank = 0, window = 0, selected_pad = 0;
    // the controller
    int64_t step_ticks = 240, length = 3840 * 4;
    int cursor_lands = 1; // the host cursor lands on the asked step
    std::vector<fake_note> notes[16]; // per drum track
    int has_sample = 0xffff;
    uint64_t no_body = 0; // job types whose body this build lacks (bit per type)
};
extern world g_w;

fake_host& host();
// Lays the host functions and the fake model; clears the UI queue and the records.
void lay_world();
// Rebuilds the event lists and controller fields from g_w.
void sync_model();
int run_ui();
size_t ui_pending();
void rec(const std::string& line);
std::string joined();
void clear_calls();
std::vector<stepscr_job>& jobs_run(); // every job body reached, in order
std::vector<std::string>& texts();    // every text drawn since the last clear
uint64_t controller_addr();
uint64_t tc_holder_addr();
void set_tc_now(int tc);
extern uint32_t g_led_colours[16];
extern int g_led_calls, g_led_null;
uint8_t* fake_sequence_bytes(); // the current sequence object
