// Pad FX Fixed: Pad FX pads latch on a press and off on the next, at one level set with the fader.
#pragma once
#include "core/api.h"

namespace padfxfix_off {
constexpr uint64_t release = 0x15334d0;  // (handler, pad)
constexpr uint64_t pressure = 0x1533550; // (handler, pad, value)
constexpr uint64_t press = 0x1533670;    // (handler, pad, value)
constexpr uint64_t leave = 0x15337b0;    // (handler)
constexpr uint64_t process = 0x2525870;  // (a, b, c, d)
constexpr uint64_t vt_engine = 0x6ec15c8; // handler->+0x40->+0x88
constexpr uint64_t vt_pads = 0x6eac3f8;   // engine->+0xd0
} // namespace padfxfix_off

using padfxfix_release_fn = uint64_t (*)(uint64_t handler, int pad);
using padfxfix_value_fn = uint64_t (*)(uint64_t handler, int pad, float value);
using padfxfix_leave_fn = uint64_t (*)(uint64_t handler);
using padfxfix_process_fn = uint64_t (*)(uint64_t a, uint64_t b, uint64_t c, uint64_t d);

ZOV_WEAK void padfxfix_init(uint64_t base);
ZOV_WEAK int padfxfix_cc(int controller, int value);
ZOV_WEAK void padfxfix_toggle();
ZOV_WEAK int padfxfix_on();

// The wraps, as placed on the host's Pad FX handler functions.
ZOV_API uint64_t padfxfix_release(uint64_t handler, int pad);
ZOV_API uint64_t padfxfix_pressure(uint64_t handler, int pad, float value);
ZOV_API uint64_t padfxfix_press(uint64_t handler, int pad, float value);
ZOV_API uint64_t padfxfix_leave(uint64_t handler);
ZOV_API uint64_t padfxfix_process(uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// Tests: forget every mask, level and stock pointer.
void padfxfix_reset_for_test();
// Tests: every wrap as if placed, with the host's own functions as stock, nothing patched.
void padfxfix_attach_for_test(uint64_t base, int debug);
// Tests: the screen query the fader asks (null: the Pad Mix module's own, when linked).
void padfxfix_set_padfx_shown_for_test(int (*fn)());
struct padfxfix_view {
    uint32_t passed, held, active;
    int fixed_level;
    float level[16];
};
padfxfix_view padfxfix_state();
