// The EQ tests' host: one fake image with thunks for every host call the modules make, the
// finder's objects (setter, eraser, Riruve screen) in anonymous memory, and a pad program.
#pragma once
#include "effects/eq.h"
#include "fakehost.h"
#include <cstdint>
#include <string>
#include <vector>

struct set_call {
    uint64_t setter;
    int id;
    float value;
};

struct eq_world {
    uint64_t base = 0;
    uint64_t setter = 0, context = 0, program = 0, history = 0;
    uint64_t eraser = 0, smode = 0;
    uint64_t instr[4] = {};  // pads 0-3 of the program
    uint64_t params[4] = {}; // their parameter blocks
};

// Built once per binary; eq_init ran on it.
eq_world& world();
// Back to a clean model: queues, recorders, selected pad 0, default parameters.
void world_reset();
// Recorders.
extern std::vector<set_call> g_sets;
extern std::vector<std::string> g_undo_names;
extern int g_undo_ends;
extern std::vector<std::pair<uint64_t, int>> g_erase_dialogs;
extern std::vector<std::string> g_erase_titles; // the text each dialog got for its title
// The name the erase job put into the eraser table entry of id (null: untouched).
const char* table_name(int id);
// Jobs the fake ui_post kept; run_jobs runs them in order and returns how many ran.
int pending_jobs();
int run_jobs();
// The fake voice render: fills the buffer from this generator (frame index, channel) -> sample.
extern float (*g_render_signal)(long frame, int channel);
extern long g_render_frame;
extern int g_render_calls;
void set_param(int pad, int control, float value);
// A render object laid out for instrument `instr`, start word `start` (room for offsets).
uint64_t make_render(uint64_t instr, uint32_t start);
void set_start(uint64_t render, uint32_t start);
