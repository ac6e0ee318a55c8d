// The fake host behind the track-edit tests: a project with a track list the fake duplicate,
// delete, move and rename commands edit, undo groups, dialogs and pop-ups recorded.
#pragma once
#include "core/hostcall.h"
#include "core/records.h"
#include "fakehost.h"
#include "testenv.h"

#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct nt_model {
    std::vector<std::string> groups;   // undo group names opened
    std::vector<std::string> renames;  // host renames (inside the group)
    std::vector<std::string> props;    // name property sets (no undo step)
    std::vector<std::string> popups;   // "title|text"
    std::vector<std::string> dropped, copied;
    std::vector<uint32_t> colour_sets;
    std::vector<std::pair<uint64_t, int>> bools;
    std::vector<std::pair<uint64_t, uint32_t>> params;
    dialog_request asked{};
    std::string asked_title, asked_line1, asked_line2, asked_line3, asked_b3;
    int asked_b3_disabled = 0;
    int asks = 0, dialog_is_open = 0, question = 0, refuse_dup = 0, depth = 0, has_sample = 1;
    int ask_erase = 1, quick_add = 0, erase_held = 0, stock_erases = 0, bodies = 0, playing = 0;
    int mutepad_stock = 0, selects = 0, erase_dialogs = 0, automode = 0, seen = 0, rekeys = 0;
    int64_t playhead = 100;
    uint64_t group_seq = 0x1000, last_group = 0;
    uint64_t project = 0, app = 0, ui_obj = 0, target = 0, setter = 0, list = 0, eraser = 0;
    uint64_t song_screen = 0;
    int song_shown = 0;
    std::vector<std::string> stock_buttons;
    uint64_t delete_buffer = 0; // the index vector's buffer the host's delete was handed
    int delete_moves = 0;       // the host's delete takes the buffer out of the vector
};
extern nt_model g;

uint64_t blk(size_t n);
void put64(uint64_t a, uint64_t v);
void put32(uint64_t a, uint32_t v);
uint64_t get64(uint64_t a);
uint32_t get32(uint64_t a);
void put_name(uint64_t at, const std::string& s);
std::string get_name(uint64_t at);

struct nt_fixture : ::testing::Test {
    test_root root;
    fake_host h{};
    std::vector<uint64_t> tracks; // the non-bus list, in order

    static fake_host& host();
    void SetUp() override;
    void TearDown() override;
    void relist();
    uint64_t add_track(const std::string& name, uint32_t colour = 0xff0000);
    uint64_t program_of(uint64_t t) { return get64(t + 3000); }
    uint64_t pad_of(uint64_t t, int pad);
    std::string name_of(uint64_t t) { return get_name(t + 2080); }
    std::vector<std::string> names();
    void run_jobs();
    void set_current(uint64_t t) { put64(g.project + 320, t); }
};
