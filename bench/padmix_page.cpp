// One pass of Pad Mix's filter page body (header, spectrum, 0 dB and cut-off lines, the curve)
// against a plain copy of the two rows it covers (27 and 28, 320 x 200 pixels). Goal: the pass
// within 3x of the copy.
#include "effects/eq.h"
#include "padmix/padmix_state.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

namespace {

uint32_t g_body[320 * 160], g_rows[2][320 * 200];

padmix_effect_snapshot filter_snapshot() {
    padmix_effect_snapshot s{};
    s.valid = 1;
    s.enabled = 1;
    snprintf(s.name, sizeof s.name, "LP Filter");
    snprintf(s.title, sizeof s.title, "Track 01  Slot 1");
    for (int i = 0; i < 2; i++) s.rows[i].present = 1;
    snprintf(s.rows[0].label, sizeof s.rows[0].label, "Cutoff");
    snprintf(s.rows[0].text, sizeof s.rows[0].text, "1.2 kHz");
    snprintf(s.rows[1].label, sizeof s.rows[1].label, "Reso");
    s.rows[1].value = 0.4f;
    return s;
}

void BM_FilterPagePass(benchmark::State& state) {
    const padmix_effect_snapshot s = filter_snapshot();
    // Every band and peak at full scale: the most the spectrum ever draws.
    const float full[72] = {};
    eq_spectrum_set_for_test(full, full);
    for (auto _ : state) {
        padmix_draw_effect_page(g_body, s, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilterPagePass);

void BM_CopyOfRows27And28(benchmark::State& state) {
    // A source never written is the kernel's one zero page mapped over and over, always in the
    // first-level cache: fill it, so the copy reads real memory as a row's pixels are.
    for (size_t i = 0; i < 320 * 200; i++) g_rows[0][i] = (uint32_t)(i * 2654435761u);
    for (auto _ : state) {
        memcpy(g_rows[1], g_rows[0], sizeof g_rows[0]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOfRows27And28);

} // namespace
