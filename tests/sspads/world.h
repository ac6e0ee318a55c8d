// The fake host and the neighbour modules the Riruve Select pads and shortcuts talk to: a UI
// queue behind ui_post, a recorder of every call that reaches them, and the screen state.
#pragma once
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

struct world {
    int riruve_select = 1, note_repeat = 0, other_screen = 0, dialog = 0, question = 0;
    int ss_own = 0, follow = 0, countin = 0;
    int shortcut[17] = {};
    uint64_t ctx = 0, setter = 0, padbank = 0, fsel = 0, sfa_located = 0;
};
extern world g_w;

fake_host& host();
// Lays ui_post, the stock note handler and the kept host functions; clears queue and records.
void lay_host();
int run_ui();
size_t ui_pending();
void rec(const std::string& line);
std::string joined();
void clear_calls();

// The row 48 images the module handed over, latest last.
struct row_update {
    int row, show;
    std::vector<uint32_t> pixels;
};
std::vector<row_update>& row_updates();
