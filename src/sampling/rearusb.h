// Rear+USB: a ninth position on the host's input-source knob that records from Rear while the
// USB audio channels are summed into it.
#pragma once
#include "core/api.h"

namespace rearusb_off {
constexpr uint64_t fmt_ic = 0x161f1b0;
constexpr uint64_t fmt_sr = 0x167d610;
constexpr uint64_t c2p = 0x1620b10;
constexpr uint64_t p2c = 0x161f490;
constexpr uint64_t bind_ic = 0x161fad0;
constexpr uint64_t bind_sr = 0x167f370;
constexpr uint64_t tap = 0x28a2030;
constexpr uint64_t buffer_get = 0x276abc0;
constexpr uint64_t input_render = 0x28a15e0;
constexpr uint64_t sample_copy = 0xdd21c0;
constexpr uint64_t sample_add = 0xdd25f0;
constexpr uint64_t set_knob_value = 0x13bbb20;
constexpr uint64_t make_text = 0xf535c0;
constexpr uint64_t set_knob_range = 0x3b7d570;
constexpr uint64_t default_mapper = 0x14d8ee0;
constexpr uint64_t record_screen_vt = 0x6e22970;
} // namespace rearusb_off

// A host text returned through the caller's result slot. The copy constructor makes the
// record non-trivial, so it always travels by the indirect-result register, as the host's does.
struct rearusb_text {
    char* text;
    uint64_t len;
    char inline_buf[16];
    rearusb_text() : text(nullptr), len(0), inline_buf{} {}
    rearusb_text(const rearusb_text& o);
};

ZOV_WEAK void rearusb_init(uint64_t base);
ZOV_API int rearusb_on();
ZOV_API void rearusb_set(int on);
ZOV_API void rearusb_refresh(int source);

rearusb_text rearusb_fmt_ic(uint64_t self, double value);
rearusb_text rearusb_fmt_sr(uint64_t self, double value);
ZOV_API uint64_t rearusb_c2p(uint64_t self, float position);
ZOV_API uint64_t rearusb_p2c(uint64_t self, int source);
ZOV_API uint64_t rearusb_bind_ic(uint64_t self, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t rearusb_bind_sr(uint64_t self, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t rearusb_tap(uint64_t ctx, uint64_t buffer, uint64_t frames, uint64_t a3,
                             uint64_t route);

// Tests: take every host function at its offset from base as if the wraps were placed there.
// The module thread's check of the input and rear pair records the tap met last.
void rearusb_pass();
void rearusb_attach_for_test(uint64_t base);
void rearusb_reset_for_test();
