// One audio cycle of the extra submix buses: 256 frames, 16 programs with all 7 of their records
// routed, through the hooks (clear, each program's sum folding into A) against the same zero,
// copy and add calls made directly. Goal: the hooks within 1.2x of the direct calls.
#include "padmix/submix.h"
#include "fakehost.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_frames = 256;
constexpr int k_programs = 16;

// Gives each 304-byte record of the set one zeroed block: two channel pointers, then both
// channels' samples. With n = 256 the block is 2064 bytes, channel 0 starting at byte 16 and
// channel 1 at byte 1040. A set without records, or with a count outside 1 to 8, gets nothing.
uint64_t h_resize(uint64_t set, uint64_t n, uint64_t, uint64_t) {
    uint64_t recs;
    memcpy(&recs, (void*)(set + 8), 8);
    int32_t count;
    memcpy(&count, (void*)(set + 320), 4);
    if (!recs || count <= 0 || count > 8)
        return 0;
    for (int k = 0; k < count; k++) {
        uint8_t* r = reinterpret_cast<uint8_t*>(recs + 304 * k);
        auto* block = static_cast<float**>(calloc(1, 16 + 2 * n * sizeof(float)));
        block[0] = reinterpret_cast<float*>(block + 2);
        block[1] = block[0] + n;
        // The record holds the same block at +16 and +24; chan() reads the one at +16.
        memcpy(r + 16, &block, 8);
        memcpy(r + 24, &block, 8);
        const uint32_t f = (uint32_t)n;
        memcpy(r + 4, &f, 4);
    }
    return 0;
}
void h_zero(uint64_t b, uint32_t n) {
    memset((void*)b, 0, n * sizeof(float));
}
void h_copy(uint64_t d, uint64_t s, uint32_t n) {
    memcpy((void*)d, (void*)s, n * sizeof(float));
}
void h_add(uint64_t d, uint64_t s, uint32_t n) {
    float* dd = reinterpret_cast<float*>(d);
    const float* ss = reinterpret_cast<const float*>(s);
    for (uint32_t i = 0; i < n; i++)
        dd[i] += ss[i];
}
uint64_t h_zero_stock(uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
uint64_t h_one_stock(uint64_t, uint64_t, uint64_t, uint64_t) {
    return 1;
} // the sum was made

float* chan(uint64_t rec, int c) {
    float** arr;
    memcpy(&arr, (void*)(rec + 16), 8);
    return arr[c];
}
void unclear(uint64_t rec) {
    *reinterpret_cast<uint8_t*>(rec + 296) = 0;
}

struct rig {
    fake_host h = fakehost_create(0x7200000);
    alignas(16) uint8_t config[256] = {};
    alignas(16) uint8_t gob[4096] = {};
    alignas(16) uint8_t mixer[0x200] = {};
    uint8_t* progs[k_programs];
    uint64_t fp[k_programs];
    rig() {
        for (uint64_t off : {submix_off::clear, submix_off::resolve, submix_off::dtor,
                             submix_off::obctor, submix_off::eclear})
            fakehost_fn(h, off, h_zero_stock);
        fakehost_fn(h, submix_off::psum, h_one_stock);
        fakehost_fn(h, submix_off::resize, h_resize);
        fakehost_fn(h, submix_off::buf_zero, h_zero);
        fakehost_fn(h, submix_off::buf_copy, h_copy);
        fakehost_fn(h, submix_off::buf_add, h_add);
        submix_attach_for_test(h.base, 0);
        memcpy(config + 168, &k_frames, 4);
        // The constructor hook is called the same way for the global and the local sets, so the
        // caller value set beforehand is what differs; it must be changed before the programs'
        // sets are made.
        submix_caller_for_test(submix_off::global_ob_ret);
        submix_obctor_hook((uint64_t)gob, 0, (uint64_t)config, 0);
        const uint64_t g = (uint64_t)gob;
        // The clear hook is passed the mixer and not gob, so the mixer has to carry gob's address.
        memcpy(mixer + 0x130, &g, 8);
        submix_caller_for_test(submix_off::local_ob_ret1);
        for (int p = 0; p < k_programs; p++) {
            progs[p] = static_cast<uint8_t*>(calloc(1, 0xc00));
            submix_obctor_hook((uint64_t)progs[p] + 0xb98, 0, (uint64_t)config, 0);
            // Kept so that fill() and the direct loops can reach record j at fp[p] + 304 * j.
            fp[p] = submix_local_records((uint64_t)progs[p] + 0xb98);
        }
    }
    // What the host's voices leave in the programs' records each cycle.
    void fill() {
        for (int p = 0; p < k_programs; p++)
            for (int j = 0; j < 7; j++) {
                const uint64_t r = fp[p] + 304 * (uint64_t)j;
                chan(r, 0)[0] = 0.5f;
                unclear(r);
            }
    }
};

// Built once on first use and never destroyed, so the buffers stay valid for both benchmarks.
rig& the_rig() {
    static rig* r = new rig();
    return *r;
}

void BM_SubmixCycleThroughTheHooks(benchmark::State& state) {
    rig& r = the_rig();
    for (auto _ : state) {
        // Refilling is timed here and in the direct version alike, so its cost weighs on both
        // sides of the ratio.
        r.fill();
        submix_clear_hook((uint64_t)r.mixer, 0, 0, 0);
        for (int p = 0; p < k_programs; p++)
            submix_psum_hook((uint64_t)r.progs[p], (uint64_t)r.gob, k_frames, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SubmixCycleThroughTheHooks);

// The same buffer work called directly: A's 8 records zeroed, each program's 7 records copied
// (first program) or added into A[1..7], then zeroed.
void BM_SubmixCycleDirect(benchmark::State& state) {
    rig& r = the_rig();
    // Asked for only after the_rig(), whose constructor makes the global set.
    const uint64_t a = submix_global_records();
    for (auto _ : state) {
        r.fill();
        for (int k = 0; k < 8; k++)
            for (int c = 0; c < 2; c++)
                h_zero((uint64_t)chan(a + 304 * (uint64_t)k, c), k_frames);
        for (int p = 0; p < k_programs; p++)
            for (int j = 0; j < 7; j++) {
                // Shifted by one record: j = 0 lands in A[1] at a + 304, j = 6 in A[7] at a +
                // 2128, and A[0] is only zeroed.
                const uint64_t src = r.fp[p] + 304 * (uint64_t)j, dst = a + 304 * (uint64_t)(j + 1);
                for (int c = 0; c < 2; c++) {
                    // The copy starts the sum and the other 15 programs add to it: with 0.5 from
                    // each, the first sample of channel 0 ends at 8.0. A cycle makes 14 copies and
                    // 210 adds.
                    if (p == 0)
                        h_copy((uint64_t)chan(dst, c), (uint64_t)chan(src, c), k_frames);
                    else
                        h_add((uint64_t)chan(dst, c), (uint64_t)chan(src, c), k_frames);
                    h_zero((uint64_t)chan(src, c), k_frames);
                }
            }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SubmixCycleDirect);

} // namespace
