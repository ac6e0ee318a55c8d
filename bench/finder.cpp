// The object finder's walk over a 256 MiB anonymous heap holding 20 objects to find, against
// memcpy of the same bytes; and the cost of one walk per object instead of one for all.
#include "core/context.h"

// The same host objects the unit tests lay out, at the same field offsets.
#include "../tests/objects/objfixture.cpp"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace {

constexpr size_t kHeap = 256u << 20;

struct heap_world {
    arena heap{kHeap};
    uint64_t base = obj_host().base;
    heap_world() {
        context_test_max_mapping(0); // the benchmark's heap is one large mapping
        // Host-like contents: pointers into the heap, small numbers, and every 64 bytes a word
        // inside the image's vtable range that is none of the wanted ones.
        auto* w = reinterpret_cast<uint64_t*>(heap.lo);
        const size_t n = kHeap / 8;
        for (size_t i = 0; i < n; i++) {
            if (i % 8 == 0)
                w[i] = base + 0x6e00000 + (i % 4096) * 16 + 8;
            else
                w[i] = i % 3 ? heap.lo + (i * 40) % kHeap : i;
        }
        // The 20 objects (19 of the pass and the PluginManager) in the last MiB, so that a pass
        // reads the whole heap before it has them all.
        heap.next = heap.hi - (1u << 20);
        for (int k = 0; k < CO_COUNT; k++) lay_object(heap, k, heap.take(object_bytes(k) + 16));
    }
};

heap_world& world() {
    static heap_world* w = new heap_world();
    return *w;
}

void BM_FinderFullPass(benchmark::State& st) {
    heap_world& w = world();
    ctx_scan_result r;
    for (auto _ : st) {
        context_scan(w.base, (1u << CO_COUNT) - 1, 1, &r);
        benchmark::DoNotOptimize(r.found[0]);
    }
    int found = 0;
    for (int k = 0; k < CO_COUNT; k++) found += r.found[k] != 0;
    st.counters["found"] = found;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kHeap);
}
BENCHMARK(BM_FinderFullPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FinderOnePassPerObject(benchmark::State& st) {
    heap_world& w = world();
    for (auto _ : st) {
        uint64_t any = 0;
        for (int k = 0; k < CO_COUNT; k++) any |= context_scan_one(w.base, k);
        benchmark::DoNotOptimize(any);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kHeap * CO_COUNT);
}
BENCHMARK(BM_FinderOnePassPerObject)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MemcpyHeap(benchmark::State& st) {
    heap_world& w = world();
    static char* dst = static_cast<char*>(
        mmap(nullptr, kHeap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memset(dst, 1, kHeap);
    for (auto _ : st) {
        memcpy(dst, reinterpret_cast<const void*>(w.heap.lo), kHeap);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kHeap);
}
BENCHMARK(BM_MemcpyHeap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
