// The meters are read through the safe reads: the processor may go away under the UI thread.
#include "padmix/padmix_meters.h"

#include "core/peek.h"

#include <cstring>

namespace {

// Recognises the host's limiter and compressor behind an effect and reads their meter values. Both
// are found through processor_with, which follows effect to processor to vtable and compares one
// entry with a known function address. padmix_meter_values tries the compressor first, then the
// limiter, and an unreadable pointer simply ends in 0.
constexpr uint64_t k_processor = 208, k_meter_begin = 1392, k_meter_end = 1400;
constexpr uint64_t k_meter_rec = 56, k_meter_value = 20, k_gr = 564;

float peek_float(uint64_t addr, bool* ok) {
    float v = 0;
    *ok = zov_peek_mem(addr, &v, 4) == 0;
    return *ok ? v : 0.0f;
}

// The function is given as an offset from the host's base, so the comparison holds wherever the
// host is loaded.
uint64_t processor_with(uint64_t base, uint64_t effect, uint64_t slot, uint64_t fn) {
    const uint64_t proc = effect ? zov_peek_ptr(effect + k_processor) : 0;
    const uint64_t vt = proc ? zov_peek_ptr(proc) : 0;
    return vt && zov_peek_ptr(vt + slot) == base + fn ? proc : 0;
}

uint64_t limiter_meters(uint64_t base, uint64_t effect) {
    const uint64_t proc = processor_with(base, effect, 744, padmix_meter_off::limiter_fn);
    if (!proc) return 0;
    const uint64_t b = zov_peek_ptr(proc + k_meter_begin), e = zov_peek_ptr(proc + k_meter_end);
    // Five records of 56 bytes need at least 280 bytes between begin and end; testing the order
    // first keeps the unsigned difference from wrapping.
    return b && e >= b && e - b >= 5 * k_meter_rec ? b : 0;
}

} // namespace

uint64_t padmix_limiter_meters(uint64_t base, uint64_t effect) {
    return limiter_meters(base, effect);
}

uint64_t padmix_gr_source(uint64_t base, uint64_t effect) {
    return processor_with(base, effect, 56, padmix_meter_off::compressor_fn);
}

int padmix_meter_values(uint64_t base, uint64_t effect, float* in, float* out, float* gr) {
    *in = *out = *gr = 0;
    if (const uint64_t comp = processor_with(base, effect, 56, padmix_meter_off::compressor_fn)) {
        bool ok;
        // A NaN fails both comparisons below and so shows as 0.
        const float v = peek_float(comp + k_gr, &ok);
        *gr = ok && v <= 0.0f && v >= -200.0f ? v : 0.0f;
        return 1;
    }
    const uint64_t m = limiter_meters(base, effect);
    if (!m) return 0;
    float v[5];
    for (int i = 0; i < 5; i++) {
        bool ok;
        v[i] = peek_float(m + k_meter_rec * (uint64_t)i + k_meter_value, &ok);
    }
    *in = v[0] > v[1] ? v[0] : v[1];
    *out = v[2] > v[3] ? v[2] : v[3];
    *gr = v[4];
    return 1;
}
