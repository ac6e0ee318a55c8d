// The fake host and neighbour modules the step-edit modules talk to: a UI queue behind ui_post,
// a recorder of the calls that reach them, and the screen and settings state they ask about.
#pragma once
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

#include "stepedit/stepjobs.h"

struct world {
    uint64_t project = 0, sequencer = 0, eraser = 0, stepedit = 0, padbank = 0, fader_resp = 0;
    int seq_valid = 1;
    int fader_menu = 0, note_repeat = 0, knob_fx = 0, step_edit_active = 1;
    int riruve_step_edit = 0, fader_follow = 0, erase_all_start = 0, erase_last = -1;
    int64_t peek_pixel = 0x80;
    int dialog = 0, dialog_result = 0;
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
