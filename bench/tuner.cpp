// The tuner's costs: one detector step on a 440 Hz window (every 50 ms on its own thread), and
// the master-bus tap for one 256-frame period on the audio thread, alone and against a plain copy.
#include "sampling/pcmtap.h"
#include "sampling/tuner.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

void fill_ring(uint32_t n, double hz) {
    tuner_tap_state& t = tuner_taps();
    uint32_t w = t.written.load();
    for (uint32_t i = 0; i < n; i++, w++)
        t.ring[w & k_tuner_ring_mask].store(0.5f * (float)std::sin(2 * M_PI * hz * w / 44100.0));
    t.written.store(w);
}

void BM_DetectorStep(benchmark::State& state) {
    pcmtap_reset_for_test();
    tuner_reset_for_test();
    tuner_tap_set(1);
    fill_ring(8192, 440.0);
    for (auto _ : state) {
        tuner_taps().written.fetch_add(1); // a new counter, so every step analyses
        tuner_detect_step();
    }
    tuner_reading r;
    tuner_read(&r);
    state.counters["valid"] = r.valid;
}
BENCHMARK(BM_DetectorStep)->Unit(benchmark::kMicrosecond);

uint64_t stock(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// The host's mixer with one stereo bus the gain stage meets, tapped by the tuner (kind 2); the
// detector's pass checks the bus once before the periods use it. tone: the bus plays a sine, else
// silence.
struct tap_bench {
    alignas(16) uint8_t mixer[0x300], entry[0x20], holder[0x20];
    host_audio_buffer buf;
    float l[256], r[256];
    float* ch[2];
    uint64_t entries[1];
};
tap_bench& tap_bench_set_up(bool tone) {
    static tap_bench t;
    pcmtap_reset_for_test();
    tuner_reset_for_test();
    pcmtap_set_gain_next_for_test(stock);
    tuner_tap_set(2);
    for (int i = 0; i < 256; i++) t.l[i] = t.r[i] = tone ? 0.5f * (float)std::sin(i * 0.0627) : 0.0f;
    t.ch[0] = t.l, t.ch[1] = t.r;
    t.buf.channels = 2;
    t.buf.chan = t.ch;
    t.entries[0] = (uint64_t)t.entry;
    const uint64_t h = (uint64_t)t.holder, b = (uint64_t)&t.buf, beg = (uint64_t)t.entries,
                   end = (uint64_t)(t.entries + 1);
    memcpy(t.entry + 8, &h, 8);
    memcpy(t.holder + 8, &b, 8);
    memcpy(t.mixer + 0x200, &beg, 8);
    memcpy(t.mixer + 0x208, &end, 8);
    tuner_gain_wrap((uint64_t)t.mixer, 256, 0, 0, 0, 0, 0, 0);
    pcmtap_mixer_pass();
    return t;
}

void BM_MasterTapPeriod(benchmark::State& state) {
    tap_bench& b = tap_bench_set_up(false);
    for (auto _ : state) benchmark::DoNotOptimize(tuner_gain_wrap((uint64_t)b.mixer, 256, 0, 0, 0, 0, 0, 0));
    pcmtap_reset_for_test();
}
BENCHMARK(BM_MasterTapPeriod);

// The same period through the gain wrap against a plain copy of the bus's mono mix into the ring
// (what any tap must do at the least), in alternating blocks of one run; the goal is within 1.2x.
void BM_MasterTapVsPlainCopy(benchmark::State& state) {
    tap_bench& b = tap_bench_set_up(true);
    const float* l = b.l;
    const float* r = b.r;
    uint8_t* mixer = b.mixer;
    tuner_tap_state& t = tuner_taps();
    using clk = std::chrono::steady_clock;
    double wrap = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = clk::now();
        for (int k = 0; k < 64; k++)
            benchmark::DoNotOptimize(tuner_gain_wrap((uint64_t)mixer, 256, 0, 0, 0, 0, 0, 0));
        const auto t1 = clk::now();
        for (int k = 0; k < 64; k++) {
            const uint32_t at = t.written.load(std::memory_order_relaxed);
            for (uint32_t i = 0; i < 256; i++)
                t.ring[(at + i) & k_tuner_ring_mask].store((l[i] + r[i]) * 0.5f,
                                                           std::memory_order_relaxed);
            t.written.store(at + 256, std::memory_order_release);
            benchmark::DoNotOptimize(stock((uint64_t)mixer, 256, 0, 0, 0, 0, 0, 0));
        }
        const auto t2 = clk::now();
        wrap += std::chrono::duration<double>(t1 - t0).count();
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = copy > 0 ? wrap / copy : 0;
    pcmtap_reset_for_test();
}
BENCHMARK(BM_MasterTapVsPlainCopy);

} // namespace
