// The fake host and neighbour modules of the pad-play modules: recorders of every host call
// they make, a UI queue behind ui_post, and the screen and settings state they ask about.
#pragma once
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

struct world {
    int keys_default = 60, keys_chops = 1;
    uint64_t instr = 0, program = 0, params = 0;
    uint64_t pad_instr[128] = {};
    uint64_t smode = 0, filemgmt = 0;
    int riruve = 1, other_screen = 0, question = 0, focus_slot = 0, note_repeat = 0;
    int knob_fx = 0, dialog = 0, eq_open = 0, tail_open = 0, takeover = 2;
    int scale[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    int64_t now = 100000;
};
extern world g_w;

fake_host& host();
// Lays the host functions every module of this folder calls; clears the queue and records.
void lay_host();
int run_ui();
void rec(const std::string& line);
std::string joined();
void clear_calls();
std::vector<std::string>& calls();
int64_t test_now();

struct row_update {
    int row, show;
};
std::vector<row_update>& row_updates();
