// A 16 KiB block through the safe reads, on the kernel-copy path and on the pipe fallback,
// against a plain memcpy of the same block.
#include "core/peek.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Both peek benchmarks go through read_with, which forces one read method, probes it with a single
// read before timing, and puts PEEK_AUTO back on both ways out so that the next benchmark does not
// inherit the choice.
constexpr size_t k_block = 16384;

void BM_memcpy_16k(benchmark::State& state) {
    std::vector<char> src(k_block, 1), dst(k_block);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), k_block);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as observed, so the memcpy is not dropped as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_block);
}
BENCHMARK(BM_memcpy_16k);

void read_with(benchmark::State& state, peek_method m) {
    std::vector<char> src(k_block, 1), dst(k_block);
    peek_force_method(m);
    // A nonzero return means the read failed; skipping here keeps a method that cannot run from
    // being timed as a quick failure.
    if (zov_peek_mem((uint64_t)src.data(), dst.data(), k_block) != 0) {
        state.SkipWithError("reader not available here");
        peek_force_method(PEEK_AUTO);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(zov_peek_mem((uint64_t)src.data(), dst.data(), k_block));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_block);
    peek_force_method(PEEK_AUTO);
}

void BM_peek_16k_vm_readv(benchmark::State& state) { read_with(state, PEEK_VM_READV); }
void BM_peek_16k_pipe(benchmark::State& state) { read_with(state, PEEK_PIPE); }
BENCHMARK(BM_peek_16k_vm_readv);
BENCHMARK(BM_peek_16k_pipe);

} // namespace
