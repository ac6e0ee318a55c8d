// Placing 300 entry hooks on a 100 MiB image, against the floor of the system calls one patch
// needs (one mmap and four mprotect). The "ratio" counter is hooks time / floor time.
#include "core/patch.h"
#include "fakehost.h"
#include "testenv.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr size_t k_image = 100u << 20;
constexpr int k_hooks = 300;
const uint64_t ps = (uint64_t)sysconf(_SC_PAGESIZE);

extern "C" int bench_handler() { return 0; }

// Hook sites spread over the whole image, each on its own page.
uint64_t site(const fake_host& h, int i) {
    return h.base + (((uint64_t)i * (k_image / k_hooks)) & ~(ps - 1)) + 0x40;
}

double floor_seconds(const fake_host& h) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < k_hooks; i++) {
        void* p = mmap(nullptr, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(p, ps, PROT_READ | PROT_EXEC);
        const uint64_t page = site(h, i) & ~(ps - 1);
        mprotect(reinterpret_cast<void*>(page), ps, PROT_READ | PROT_WRITE | PROT_EXEC);
        mprotect(reinterpret_cast<void*>(page), ps, PROT_READ | PROT_EXEC);
        mprotect(reinterpret_cast<void*>(page), ps, PROT_READ | PROT_EXEC);
        benchmark::DoNotOptimize(p);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_place_300_entry_hooks(benchmark::State& state) {
    test_root root; // the success lines go to a private log
    double hooks = 0, floor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fake_host h = fakehost_create(k_image);
        for (int i = 0; i < k_hooks; i++) fakehost_word(h, site(h, i) - h.base, 0xd503233f);
        // Like a host's text: read and execute, so a patched page merges back into its mapping.
        mprotect(reinterpret_cast<void*>(h.base), k_image, PROT_READ | PROT_EXEC);
        fake_host f = fakehost_create(k_image);
        mprotect(reinterpret_cast<void*>(f.base), k_image, PROT_READ | PROT_EXEC);
        floor += floor_seconds(f);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < k_hooks; i++)
            if (zov_hook_entry(site(h, i), (void*)&bench_handler, "bench") != 0)
                state.SkipWithError("hook refused");
        hooks += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        fakehost_destroy(h);
        fakehost_destroy(f);
        state.ResumeTiming();
    }
    state.counters["ratio"] = floor > 0 ? hooks / floor : 0;
    state.counters["us_per_hook"] = hooks * 1e6 / ((double)state.iterations() * k_hooks);
    state.counters["floor_us_per_hook"] = floor * 1e6 / ((double)state.iterations() * k_hooks);
}
BENCHMARK(BM_place_300_entry_hooks)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
