// Effect-page readouts of the host's own dynamics processors: the limiter's five meters and the
// compressor's gain reduction.
#pragma once
#include "core/api.h"

namespace padmix_meter_off {
constexpr uint64_t limiter_fn = 0x245bc10;    // vtable +744 of the host limiter
constexpr uint64_t compressor_fn = 0x24f8070; // vtable +56 of the host compressor
} // namespace padmix_meter_off

// The limiter's meter vector (five 56-byte records, value float at +20) or 0; base is the host's.
ZOV_API uint64_t padmix_limiter_meters(uint64_t base, uint64_t effect);
// The host compressor behind the effect, or 0; its gain reduction (dB) is the float at +564.
ZOV_API uint64_t padmix_gr_source(uint64_t base, uint64_t effect);
// Limiter readout: input = max(value 0, 1), output = max(2, 3), reduction = value 4; 0 when the
// effect is no limiter. Compressor: reduction in dB (0 unreadable, above 0 or below -200). 1 when
// the effect is one of the two.
ZOV_API int padmix_meter_values(uint64_t base, uint64_t effect, float* in, float* out, float* gr);
