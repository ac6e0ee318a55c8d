// Track-mute mode: the 16 pads mute and unmute the drum tracks, per-sequence mutes with their
// undo routing, and the widened erase of track mutes and track volume automation.
#pragma once
#include "core/api.h"
#include "core/records.h"

namespace tm_off {
// Offsets into the host image, to be added to the base given to trkmute_init before use. With a
// base of 0x400000, ui_post resolves to 0x400000 + 0xff4f70 = 0x13f4f70. They hold for one host
// build only, so a different build needs the whole table checked again.
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t track_param = 0x195d730;
constexpr uint64_t prog_param = 0x1968020;
constexpr uint64_t rec_event = 0x1892e00;
constexpr uint64_t rec_value = 0x28d03b0;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
constexpr uint64_t str_make = 0xf535c0;
constexpr uint64_t str_free = 0xf0a290;
constexpr uint64_t led_state = 0x14c0960;
constexpr uint64_t recorder_vt_fn = 0x1445640;
constexpr uint64_t setter_vt = 0x6d8ee00;
constexpr uint64_t drum_program_vt = 0x6ec6860;
// The names ending in _site pair with the hook handlers declared further down: explode, allmutes,
// eprefix and epadname.
constexpr uint64_t explode_site = 0x1968f40;
constexpr uint64_t allmutes_site = 0x14aaee0;
constexpr uint64_t allmutes_callee = 0x152ff30;
constexpr uint64_t led = 0x14bd3f0;
constexpr uint64_t mode_switch = 0x1c0d690;
// per-sequence mutes
constexpr uint64_t pspvu_ctor = 0x2954d40;
constexpr uint64_t pspvu_start = 0x2953a10;
constexpr uint64_t perseq_flag_set = 0x13af150;
constexpr uint64_t stored_set = 0x29548e0;
constexpr uint64_t seq_by_index = 0x2909be0;
constexpr uint64_t clip_lookup = 0x28f20c0;
constexpr uint64_t ref_release = 0x123bc10;
constexpr uint64_t track_from_ref = 0x2926590;
constexpr uint64_t clip_of = 0x2957ae0;
constexpr uint64_t song_state = 0x2909c20;
constexpr uint64_t swing_set = 0x194f4c0;
// Constructor, merge, do and undo each have their own trkmute_stpc_ handler below, and the sppc
// set mirrors them. Keep the four of a set in step, because undo routing has to follow a command
// through its whole life.
constexpr uint64_t stpc_ctor = 0x1974ba0, stpc_merge = 0x19732d0, stpc_do = 0x1973720,
                   stpc_undo = 0x19734e0;
constexpr uint64_t sppc_ctor = 0x1974390, sppc_merge = 0x1973320, sppc_do = 0x1977630,
                   sppc_undo = 0x1977690;
constexpr uint64_t convert = 0x19a1710;
constexpr uint64_t songswing = 0x1576630;
// erase
constexpr uint64_t erase_dialog = 0x14b4a70;
constexpr uint64_t make_current = 0x28fa760;
constexpr uint64_t filter = 0x14968f0;
constexpr uint64_t eprefix_site = 0x14973f0;
constexpr uint64_t epadname_site = 0x1497400;
constexpr uint64_t padname_writer = 0x2d444e0;
} // namespace tm_off

ZOV_WEAK void trkmute_init(uint64_t base);
ZOV_WEAK int trkmute_note(int note, int velocity, int shift);
ZOV_WEAK int trkmute_pad(int pad, int pressed, int released);
ZOV_WEAK int trkmute_active();
ZOV_WEAK int trkmute_leds_on();
ZOV_WEAK int trkmute_muted(uint64_t track);
// Host objects travel as plain 64-bit integers, so the compiler cannot notice target and track
// being swapped. Both come in this order here and in trkmute_link.
ZOV_WEAK void trkmute_write(uint64_t target, uint64_t track, int mute);
ZOV_WEAK void trkmute_link(uint64_t target, uint64_t track, float value);
// The record is writable here but const in the grid_draw peer, which keeps filling it apart from
// drawing it.
ZOV_WEAK void trkmute_snap(track_grid* record);
// The 16 documents the size without enforcing it: the parameter decays to a pointer, so the caller
// must provide room for sixteen colours.
ZOV_WEAK int trkmute_pick_rgb(uint32_t colours[16], uint64_t target);
ZOV_WEAK void trkmute_dev_track(int n, int value);
ZOV_WEAK void trkmute_dev_psq(int n);
ZOV_WEAK void trkmute_loaded();
ZOV_WEAK void trkmute_fader_erase();

// Hook handlers.
ZOV_API void trkmute_explode_hook(uint64_t target, uint64_t program, uint32_t what,
                                  uint32_t parameter, float value);
ZOV_API uint64_t trkmute_allmutes_hook(uint64_t a0, uint64_t a1, uint64_t a2);
ZOV_API uint64_t trkmute_led_hook(uint64_t led);
ZOV_API uint64_t trkmute_mode_hook(uint64_t manager, uint64_t mode, uint64_t a2);
// Eight integer arguments are as many as the 64-bit Arm calling convention passes in registers.
// The same shape serves the sppc constructor.
ZOV_API uint64_t trkmute_stpc_ctor_hook(uint64_t cmd, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t trkmute_stpc_merge_hook(uint64_t cmd, uint64_t other);
ZOV_API uint64_t trkmute_stpc_do_hook(uint64_t cmd);
ZOV_API uint64_t trkmute_stpc_undo_hook(uint64_t cmd);
ZOV_API uint64_t trkmute_sppc_ctor_hook(uint64_t cmd, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t trkmute_sppc_merge_hook(uint64_t cmd, uint64_t other);
ZOV_API uint64_t trkmute_sppc_do_hook(uint64_t cmd);
ZOV_API uint64_t trkmute_sppc_undo_hook(uint64_t cmd);
// The position of flag matters: it is the fifth argument, so the four before it must stay declared
// even where they are only passed along.
ZOV_API uint64_t trkmute_convert_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                      uint64_t flag, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t trkmute_songswing_hook(uint64_t obj, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trkmute_filter_hook(uint64_t holder, uint64_t event);
ZOV_API void trkmute_eprefix_hook(void* dst, const char* text);
ZOV_API void trkmute_epadname_hook(void* dst, uint64_t pad);

// Tests: neighbours replaced by stand-ins (null members: the real ones).
struct trkmute_peers {
    uint64_t (*project)();
    int (*drum_tracks)(uint64_t* out);
    uint64_t (*setter)();
    uint64_t (*eraser)();
    uint64_t (*padbank)();
    int (*question)();
    int (*message)();
    int (*note_repeat)();
    int (*knob_fx)();
    uint64_t (*visible_screen)(uint64_t except);
    uint64_t (*visible_screen_vt)(uint64_t except);
    int (*dialog_open)();
    int (*mute_type)();
    int (*mutegrp)(const char* name);
    int (*led_override)(const uint32_t* colours);
    int (*padmix_leds)();
    int (*padbank_held)();
    int (*seq_held)();
    int (*step_seq_held)();
    int (*seq_rgb)(uint32_t* rgb);
    uint64_t (*current_program)();
    int (*midi_ch)(uint64_t track);
    void (*colorcomp_switch)(uint32_t mode);
    void (*grid_draw)(uint32_t* buffer, const track_grid* record);
    void (*overlay)(int row, const uint32_t* pixels, int show);
    int (*fader_volume)();
    int (*curve_here)(uint64_t track);
    void (*volume_step)(uint64_t track, float from, float to);
};
// Arms the module on a fake image: host functions at their own offsets, stock pointers of the
// wraps and redirects at their host functions (no code patched).
void trkmute_attach_for_test(uint64_t base, const trkmute_peers* peers);
// The functions here take no module handle, so their state is shared across the process and one
// test's leftovers can reach the next.
void trkmute_reset_for_test();
int trkmute_mode_for_test();
void trkmute_mode_set_for_test(int on);
// One pass of the drawing thread.
void trkmute_screen_pass_for_test();
void trkmute_hold_fire_for_test(int n);
int trkmute_hold_last_for_test();
// Hold threads started since the process began (one at most).
int trkmute_hold_threads_for_test();
int trkmute_perseq_for_test(uint64_t* pspvu);
// Tests: per-sequence mutes on without the stock-code checks (natively the thunks differ).
void trkmute_perseq_enable_for_test();
// Tests: the undo routing of the track and program commands on, as placed wraps leave it.
void trkmute_perseq_route_for_test(int track, int program);
int trkmute_erase_armed_for_test();
int trkmute_thread_started_for_test();
void trkmute_erase_disarm_step();
