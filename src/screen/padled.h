// Pad LED overrides: a table of 16 colours that replaces the host's pad colours while a feature
// needs its own, written from the audio tick straight through the host's pad-LED setter; plus
// the track colours under SHIFT+PAD BANK, the Pad View colours and two button LEDs in Pad Mix.
#pragma once
#include "core/api.h"

// What the host's pad-LED setter takes.
struct led_colour {
    uint32_t rgb;
    float brightness;
};

ZOV_WEAK void padled_init(uint64_t base);
// 16 colours 0xRRGGBB (pad 1 first), or null to give the pads back to the host. 1 taken, 0
// refused (no LED setter known).
ZOV_API int padled_override(const uint32_t* colours);
// The audio tick, after every playback write.
ZOV_WEAK void padled_audio_tick();
ZOV_WEAK void padled_bank_repaint();
ZOV_API void padled_riruve_repaint();
ZOV_API void padled_padfx_mode(int shown);
ZOV_API void padled_pv_pad(int pad);
ZOV_API void padled_play_pads(int on, int bank, int mask);
// The "ledpal" command: palette set 0-2 at bright and dim percentages; 3 or more (or below 0)
// removes it.
ZOV_API void padled_palette(int set, int bright, int dim);

// Hook handlers (host arguments).
ZOV_API int padled_ppl_hook(uint64_t object);
ZOV_API uint64_t padled_pbs_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t padled_pbsmode_hook(uint64_t object, uint64_t mode, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API int padled_se_hook(uint64_t object);
ZOV_API uint64_t padled_pv_hook(uint64_t led, uint64_t pad, uint64_t colour);
ZOV_API uint64_t padled_ssjob_hook(uint64_t job, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t padled_refresh_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// Host offsets the module uses.
namespace padled_off {
constexpr uint64_t led_set = 0x13be8b0;
constexpr uint64_t bank_paint = 0x1a3f0a0;
constexpr uint64_t bank_mode = 0x1a3f270;
constexpr uint64_t button_led_set = 0x14a5450;
constexpr uint64_t dimmer = 0x1a4c9d0;
constexpr uint64_t vt_stepedit = 0x6e10fb8;
constexpr uint64_t vt_riruve_pads = 0x6e10068;
constexpr uint64_t ppl = 0x1539610;
constexpr uint64_t se = 0x1549e80;
constexpr uint64_t pv_site = 0x1549edc;
constexpr uint64_t pv_callee = 0x1a3ffb0;
constexpr uint64_t ssjob = 0x14be230;
constexpr uint64_t refresh = 0x14bd800;
} // namespace padled_off

// Tests: the module's state as after load, and the hook placements they want to skip.
void padled_reset_for_test();
struct padled_view {
    int applied;
    uint64_t controls, holder;
    int stock_select;
};
padled_view padled_state();
// Tests: every hook as if placed, with the host's own functions as the stock pointers, and
// nothing patched.
void padled_attach_for_test(uint64_t base);
// Tests: a writer caught between its two counter steps (the first n colours stored), and the
// end of that write.
void padled_begin_write_for_test(const uint32_t* colours, int n);
void padled_end_write_for_test(const uint32_t* colours);
