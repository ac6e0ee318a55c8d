// Knob values on the host's own knob boxes ("Show Knob Values" Always), and the turn times
// that decide what the system's own knob captions show.
#pragma once
#include "core/api.h"

struct host_string;

namespace knobval_off {
constexpr uint64_t site = 0x15cdf08;
constexpr uint64_t draw = 0x10817b0;
constexpr uint64_t value_arg = 0x11234b0;
constexpr uint64_t measure = 0x107c6f0;
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t string_free = 0xf0a290;
} // namespace knobval_off

// The host's knob-box draw: (context, label, x, y, box width, ?, flags, ?, float).
using knobval_draw_fn = uint64_t (*)(uint64_t ctx, const host_string* label, uint64_t x,
                                     uint64_t y, uint64_t width, uint64_t e, uint64_t flags,
                                     uint64_t g, float f);

struct knobval_abbrev {
    const char* label;
    const char* short_label;
};
constexpr int k_knobval_abbrevs = 42;
extern const knobval_abbrev knobval_abbrev_table[k_knobval_abbrevs];

ZOV_WEAK int knobval_init(uint64_t base, int debug);
ZOV_API void knobval_turned(int knob);
ZOV_API int knobval_show(int knob);
ZOV_API int knobval_key();
ZOV_API uint64_t knobval_draw_label(uint64_t ctx, const host_string* label, uint64_t x,
                                    uint64_t y, uint64_t width, uint64_t e, uint64_t flags,
                                    uint64_t g, float f);

// The value text as drawn: "12 dB" -> "12dB", "1.50" -> "1.5"; at most 63 characters kept.
// Returns 1 when something was dropped.
int knobval_tidy(const char* in, char* out, size_t size);

// Tests: take the base and flag without placing the redirect, set the saved parameter object
// the redirect hands over, and the clock.
void knobval_test_set(uint64_t base, int debug, uint64_t param);
void knobval_set_clock(int64_t (*now_ms)());
