// Inside the renaming module: host offsets, the renaming state, the neighbours it asks, and what
// the preset-list half shares with the rest.
#pragma once
#include "core/hostcall.h"
#include "core/uijob.h"
#include "tracks/trkname.h"

#include <atomic>

namespace tn_off {
constexpr uint64_t enter_mode = 0x1c0e5c0;
constexpr uint64_t leave_mode = 0x1c0d990;
constexpr uint64_t entry_text = 0x15bdaa0;
constexpr uint64_t set_text = 0x11c4ec0;
constexpr uint64_t text_done = 0x15bdb10;
constexpr uint64_t cursor_step = 0x15be8b0;
constexpr uint64_t cursor_done = 0x15bddf0;
constexpr uint64_t entry_refresh = 0x1171fa0;
constexpr uint64_t entry_close = 0x15be100;
constexpr uint64_t set_title = 0x11bb210;
constexpr uint64_t set_toggle = 0x1172670;
constexpr uint64_t set_label = 0x114a3f0;
constexpr uint64_t button_refresh = 0x116f310;
constexpr uint64_t screen_refresh = 0x1683160;
constexpr uint64_t rename_track = 0x195abc0;
constexpr uint64_t rename_seq = 0x195d5c0;
constexpr uint64_t pad_colour = 0x194f3e0;
constexpr uint64_t per_pad = 0x19d3c60;
constexpr uint64_t sample_name = 0x2804640;
constexpr uint64_t name_field = 0x1149880;
constexpr uint64_t action_release = 0x10334b0;
constexpr uint64_t show = 0x1686540;
constexpr uint64_t show_eb = 0x1686360;
constexpr uint64_t storage = 0x1683000;
constexpr uint64_t may_enter_slot = 0x6d8db58;
constexpr uint64_t may_enter_stock = 0x15444b0;
constexpr uint64_t button_repaint_stock = 0x3b7e590;
constexpr uint64_t seq_screen_vt = 0x6e23e38;
constexpr uint64_t name_host_vt = 0x6e22e18;
constexpr uint64_t drum_vt = 0x6ec6860;
} // namespace tn_off

constexpr uint32_t k_name_mode = 0x30f8;
constexpr uint32_t k_name_leave = 0x3080;

// The neighbours, by default the real functions (a null is skipped); tests put fakes in.
struct trkname_services {
    uint64_t (*project)();
    uint64_t (*setter)();
    uint64_t (*sequencer)();
    uint64_t (*screen_object)(uint64_t vt);
    int (*screen_shown)(uint64_t vt);
    int (*other_screen)(uint64_t object);
    int (*question)();
    int (*note_repeat)();
    int (*knob_fx)();
    uint64_t (*last_group)(uint64_t history);
    int (*name_hidden)(int kind, int i);
    int (*abbrev)();
    void (*set_abbrev)(int on);
    void (*ssave_shown)(uint64_t screen);
    void (*trksel_refresh)();
    void (*overlay)(int row, const uint32_t* pixels, int show);
    int64_t (*now_ms)();
};
extern trkname_services g_tn_svc;
ZOV_API void trkname_set_services_for_test(const trkname_services* s);

struct rename_state {
    std::atomic<int> open{0};
    std::atomic<uint64_t> object{0};
    std::atomic<int> kind{0};
    std::atomic<uint64_t> manager{0};
    std::atomic<int> reshow{0};
    char saved[64];
    std::atomic<int> relabelled{0};
    std::atomic<int> first_show{0};
    uint32_t toggle_saved[2];
    char start_text[64];
    std::atomic<uint32_t> start_colour{0};
    std::atomic<int> colour_index{-1};
    std::atomic<uint64_t> program{0};
    std::atomic<int> pad{0};
    std::atomic<void (*)(const char*)> callback{nullptr};
    std::atomic<uint64_t> screen{0};
    std::atomic<int> opening{0};
    uint8_t swallow[128];
    std::atomic<int> on{0};
    std::atomic<uint64_t> base{0};
};
extern rename_state g_rn;

// The preset list and the colour knob.
struct list_state {
    std::atomic<int> open{0};
    std::atomic<int> kind{0};
    std::atomic<int> items[32];
    std::atomic<int> n{0};
    std::atomic<int> sel{0};
    std::atomic<int> last_pick[4];
    ui_once pick_job;
    std::atomic<int> accum{0};
    ui_once colour_job;
    std::atomic<int> k1_last{-1};
    std::atomic<int64_t> k1_time{0};
};
extern list_state g_ls;

// Shared between the halves.
const char* tn_title(int kind);
int tn_screen_shown(); // the renaming's name screen is shown
void tn_set_entry_text(uint64_t screen, const char* text);
void tn_list_reset();
int tn_list_note(int note, int velocity);
void tn_list_open_post();
int tn_list_thread_start();
uint32_t tn_u32(uint64_t a, uint32_t dflt = 0);
uint64_t tn_ptr(uint64_t a);
// Points the host's may-enter vtable slot at the empty-track guard (once, at init).
void trkname_patch_guard(uint64_t base);
// Tests: the module's state as at start, on with the base (no hooks placed), or off with 0.
ZOV_API void trkname_test_start(uint64_t base);
// Tests: one pass of the list thread.
ZOV_API void trkname_list_tick();
