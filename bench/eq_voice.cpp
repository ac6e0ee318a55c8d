// Cost of the per-voice EQ per 64-frame block: the band split alone, the whole stereo voice hook
// (active EQ, gains moving and steady) and the pass-through of a centred voice.
#include "effects/eq.h"
#include "screen/settings.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>

namespace {

struct voice_rig {
    alignas(16) uint8_t params[0x3000] = {};
    alignas(16) uint8_t instr[0x2400] = {};
    alignas(16) uint8_t voice[0x1000] = {};
    uint64_t render = 0;
    voice_rig(float low, float mid, float high) {
        uint64_t p = (uint64_t)params;
        memcpy(instr + eq_off::params, &p, 8);
        // Offset 0xa98 of the 0x1000 bytes leaves room in voice for the owner word below render
        // and the start word above it.
        render = (uint64_t)voice + 0x998 + 0x100;
        uint64_t owner = (uint64_t)instr;
        memcpy(reinterpret_cast<void*>(render - eq_off::owner_from_render), &owner, 8);
        uint32_t start = 1;
        memcpy(reinterpret_cast<void*>(render + eq_off::start_word), &start, 4);
        set(0, low);
        set(1, mid);
        set(2, high);
        set(3, 0.047244094f);
        set(4, 0.0f);
    }
    // Writes straight into the parameter block, so a later hook call sees the new value. c is not
    // range-checked; the rig uses 0 to 4.
    void set(int c, float v) { memcpy(params + k_eq_param_off[c], &v, 4); }
};

// n counts samples, not frames: 128 fills 64 interleaved stereo frames, with peaks of at most
// 0.25.
void fill(float* b, int n) {
    for (int i = 0; i < n; i++) b[i] = 0.25f * sinf(0.05f * (float)i);
}

void BM_band_split_stereo(benchmark::State& st) {
    eq_crossover x;
    eq_reset(&x);
    // Corner frequencies are given as fractions of the sample rate: 200 / 44100 is about 0.0045.
    eq_design(&x, 200.0f / 44100.0f, 3000.0f / 44100.0f);
    const float g[3] = {0.5f, 1.2f, 1.8f};
    float buf[128];
    fill(buf, 128);
    for (auto _ : st) {
        // Stride 2 from buf picks the left samples, from buf + 1 the right.
        eq_run_channel(&x, 0, buf, 2, 64, g, g);
        eq_run_channel(&x, 1, buf + 1, 2, 64, g, g);
        benchmark::DoNotOptimize(buf);
    }
    st.SetLabel("64 frames");
}
BENCHMARK(BM_band_split_stereo);

void BM_voice_hook_active(benchmark::State& st) {
    settings_set_row_value(19, 1);
    // Static, so the rig outlives one call and is shared by both Arg runs.
    static voice_rig rig(0.1f, 0.5f, 0.8f);
    float buf[128];
    // Toggled before use, so moving blocks get 0.5, 0.6, 0.5 and so on.
    int flip = 0;
    for (auto _ : st) {
        // Refilled inside the timed loop, so the figure includes 128 sinf calls; the pass-through
        // benchmark fills once, outside it.
        fill(buf, 128);
        // Every other block a parameter word changes: targets recomputed and gains ramped.
        if (st.range(0)) rig.set(1, (flip ^= 1) ? 0.5f : 0.6f);
        eq_voice_stereo_hook(rig.render, buf, 64, 0, 0, 0, 0, 0);
        benchmark::DoNotOptimize(buf);
    }
    st.SetLabel(st.range(0) ? "64 frames, gains moving" : "64 frames, steady");
}
BENCHMARK(BM_voice_hook_active)->Arg(0)->Arg(1);

void BM_voice_hook_pass(benchmark::State& st) {
    settings_set_row_value(19, 1);
    static voice_rig rig(0.375f, 0.375f, 0.375f);
    float buf[128];
    fill(buf, 128);
    for (auto _ : st) {
        eq_voice_stereo_hook(rig.render, buf, 64, 0, 0, 0, 0, 0);
        benchmark::DoNotOptimize(buf);
    }
    st.SetLabel("64 frames, centred");
}
BENCHMARK(BM_voice_hook_pass);

} // namespace
