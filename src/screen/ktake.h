// Soft takeover for the system's own knob pages: pickup, scaled and jump, as the host's
// settings give them, and the distance to a refused parameter for the arrows.
#pragma once
#include "core/api.h"
#include "core/records.h"

#include <atomic>


enum { KTAKE_PICKUP = 0, KTAKE_SCALED = 1, KTAKE_JUMP = 2 };

ZOV_API void ktake_reset(knob_takeover* r, int key);
ZOV_WEAK void ktake_cc(int index);
ZOV_API void kphys_cc(knob_phys* phys, int index);
ZOV_API int ktake_knob(knob_takeover* r, int mode, knob_phys* phys, int raw, int steps,
                       float* out, float current);
ZOV_API int ktake_apply(knob_takeover* r, int mode, int steps, float* out, float position,
                        float current);
ZOV_API int ktake_index(knob_takeover* r, int mode, knob_phys* phys, int raw, int current,
                        int count);
ZOV_API int ktake_outside(knob_takeover* r, float value);
ZOV_API void ktake_wrote(knob_takeover* r, float value);
ZOV_API float ktake_indicator(const knob_takeover* r);
ZOV_API int ktake_arrow_key(const knob_takeover* a, const knob_takeover* b,
                            const knob_takeover* c);
ZOV_API uint32_t ktake_moves(int index);

// Tests: the monotonic clock in milliseconds (null restores the real one).
void ktake_set_clock(int64_t (*now_ms)());
