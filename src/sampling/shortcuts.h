// Shortcuts: one chosen function per SHIFT+pad (pads 1-7 and 12-15) and for SHIFT+RIRUVE, and
// the host's Count-In at Start following the system's own setting.
#pragma once
#include "core/api.h"

namespace shortcuts_off {
constexpr uint64_t pad_fn = 0x159f010;       // the host's pad handler (parser, pad, event)
constexpr uint64_t countin_query = 0xf46d40; // Count-In at Start
constexpr uint64_t countin_site = 0x2102334; // its call redirected to shortcuts_countin_start
} // namespace shortcuts_off

// Function numbers of the shortcut settings.
enum shortcut_fn {
    SC_STOCK = 0,
    SC_FOLLOW = 1,
    SC_COUNTIN = 2,
    SC_PAD_VIEW = 3,
    SC_MIXER = 4,
    SC_OFF = 5,
    SC_INPUT_CONFIG = 6,
    SC_PAD_FX = 7,
    SC_TUNER = 8,
};

ZOV_WEAK int shortcuts_init(uint64_t base);
ZOV_API uint64_t shortcuts_countin_start(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_WEAK int shortcuts_pad(uint64_t parser, int pad, uint64_t event, uint64_t bytes, int shift);
ZOV_WEAK int shortcuts_relaying();
ZOV_WEAK void shortcuts_button(uint64_t parser, int fn);
ZOV_API void shortcuts_run(uint64_t parser, int fn, int pad);
ZOV_API void shortcuts_follow(void* data);

// Tests: every pad state back to nothing.
void shortcuts_reset_for_test();
