// The hand-change wrap over a full rest registry (96 slots, one effect each): a write claims its
// slot by compare-and-swap; the same scan with plain stores outside the slot protocol is timed
// in the same run for the ratio (goal: the claimed form within 1.5x).
#include "stepedit/autoseq.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

uint64_t stock_fxset(uint64_t, uint32_t, float) { return 0; }

void fill_registry() {
    autoseq_test_set(0, 0, nullptr, nullptr, stock_fxset);
    for (int i = 0; i < k_rest_slots; i++)
        autoseq_set(0x100000 + 0x1000 * (uint64_t)(i / 4), 0x600C + 0x1000 * (uint32_t)(i % 4), 0,
                    0x900000 + 0x100 * (uint64_t)i, 0, 0.5f);
}

// The scan as it was: fx, track and curve checked, the rest stored without claiming the slot.
void plain_scan(uint64_t effect, float value) {
    rest_registry* reg = autoseq_registry();
    const int n = reg->count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        rest_entry& e = reg->slot[i];
        if (e.fx.load(std::memory_order_acquire) != effect || !e.track.load(std::memory_order_acquire) ||
            e.curve_here.load(std::memory_order_acquire))
            continue;
        e.rest.store(value, std::memory_order_release);
    }
}

void BM_fxset_claimed_vs_plain(benchmark::State& st) {
    fill_registry();
    using clock = std::chrono::steady_clock;
    double claimed_ns = 0, plain_ns = 0;
    float v = 0;
    for (auto _ : st) {
        v = v > 0.9f ? 0.1f : v + 0.01f;
        const auto t0 = clock::now();
        for (int k = 0; k < 64; k++) autoseq_fxset_hook(0x900000 + 0x100 * (uint64_t)(k % 96), 12, v);
        const auto t1 = clock::now();
        for (int k = 0; k < 64; k++) plain_scan(0x900000 + 0x100 * (uint64_t)(k % 96), v);
        const auto t2 = clock::now();
        claimed_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    st.counters["claimed_ns"] = benchmark::Counter(claimed_ns / 64, benchmark::Counter::kAvgIterations);
    st.counters["plain_ns"] = benchmark::Counter(plain_ns / 64, benchmark::Counter::kAvgIterations);
    st.counters["ratio"] = plain_ns > 0 ? claimed_ns / plain_ns : 0;
    st.SetLabel("96 slots, one effect each");
    autoseq_test_reset();
}
BENCHMARK(BM_fxset_claimed_vs_plain);

} // namespace
