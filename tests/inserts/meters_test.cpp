// The effect page's meter readouts: which processor counts as the host limiter or compressor,
// the meter vector's size rule, and the clamps on the compressor's reduction.
#include "fakehost.h"
#include "model.h"
#include "padmix/padmix_meters.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

struct proc_obj {
    alignas(16) uint8_t b[1408];
};

void put(void* at, uint64_t v) { memcpy(at, &v, 8); }

TEST(Meters, LimiterAndCompressorReadouts) {
    const uint64_t base = model().h.base;
    alignas(16) static uint64_t vt_lim[100], vt_comp[100], vt_other[100];
    // A processor's kind is told by one function address in its vtable: slot 93 (byte 744) for the
    // limiter, slot 7 (byte 56) for the compressor. vt_other is off by four bytes and must match
    // neither.
    vt_lim[744 / 8] = base + padmix_meter_off::limiter_fn;
    vt_comp[56 / 8] = base + padmix_meter_off::compressor_fn;
    vt_other[744 / 8] = base + padmix_meter_off::limiter_fn + 4;
    static proc_obj proc;
    alignas(16) static uint8_t effect[256];
    alignas(16) static float meters[5 * 14];
    const float vals[5] = {0.5f, 0.75f, 0.9f, 0.3f, 0.2f};
    for (int i = 0; i < 5; i++) meters[14 * i + 5] = vals[i]; // +20 of each 56-byte record
    put(effect + 208, (uint64_t)proc.b);
    put(proc.b + 1392, (uint64_t)meters);
    float in, out, gr;

    put(proc.b, (uint64_t)vt_lim);
    // The vector's begin is at +1392 and its end at +1400. Five records of 56 bytes make 280,
    // which is accepted; 279 returns 0 with zeroed outputs. Input, output and reduction come from
    // records 1, 2 and 4.
    for (size_t size : {280u, 279u}) {
        put(proc.b + 1400, (uint64_t)meters + size);
        const int r = padmix_meter_values(base, (uint64_t)effect, &in, &out, &gr);
        EXPECT_EQ(r, size == 280u ? 1 : 0) << size;
        EXPECT_FLOAT_EQ(in, size == 280u ? 0.75f : 0.0f);
        EXPECT_FLOAT_EQ(out, size == 280u ? 0.9f : 0.0f);
        EXPECT_FLOAT_EQ(gr, size == 280u ? 0.2f : 0.0f);
    }
    put(proc.b, (uint64_t)vt_other);
    EXPECT_EQ(padmix_meter_values(base, (uint64_t)effect, &in, &out, &gr), 0) << "another class";

    put(proc.b, (uint64_t)vt_comp);
    // A compressor reduction between -200 and 0 is shown as it is, with -200 still accepted; a
    // positive value, one below -200 or NaN becomes 0 while the call still returns 1.
    struct { float v; float shown; } cases[] = {{-6.5f, -6.5f}, {0.5f, 0.0f}, {-250.0f, 0.0f},
                                                  {-200.0f, -200.0f}, {NAN, 0.0f}};
    for (auto& c : cases) {
        memcpy(proc.b + 564, &c.v, 4);
        EXPECT_EQ(padmix_meter_values(base, (uint64_t)effect, &in, &out, &gr), 1);
        EXPECT_FLOAT_EQ(gr, c.shown) << c.v;
        EXPECT_EQ(in, 0.0f);
    }
    put(effect + 208, 0);
    EXPECT_EQ(padmix_meter_values(base, (uint64_t)effect, &in, &out, &gr), 0) << "no processor";
    EXPECT_EQ(padmix_meter_values(base, 0, &in, &out, &gr), 0);
}

} // namespace
