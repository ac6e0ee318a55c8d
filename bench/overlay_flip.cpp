// Flip cost with the layers that show together, against memcpy of the covered area saved, drawn and
// restored once; and the bytes an update of k changed rows copies.
#include "screen/drm.h"
#include "screen/overlay.h"
#include "screen/rows.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t k_slot = 320 * 240 * 4;
int g_fd = -1;
int64_t g_now = 100000;

int b_ioctl(int, unsigned long req, void* arg) {
    if (req != k_drm_map_dumb) return -1;
    auto* r = static_cast<uint32_t*>(arg);
    *reinterpret_cast<uint64_t*>(r + 2) = (uint64_t)(r[0] - 1) * k_slot;
    return 0;
}
int b_add(int, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t h, uint32_t* id) {
    *id = 100 + h;
    return 0;
}
int b_flip(int, uint32_t, uint32_t, uint32_t, void*) { return 0; }
int b_dirty(int, uint32_t, drmModeClipPtr, uint32_t) { return 0; }

void open_display() {
    overlay_reset_for_test();
    static const overlay_services s{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, [] { return g_now; }};
    overlay_set_services_for_test(&s);
    if (g_fd < 0) {
        g_fd = memfd_create("bench", 0);
        if (ftruncate(g_fd, 2 * k_slot) != 0) return;
    }
    static const drm_next_fns fns{b_ioctl, b_add, b_flip, b_dirty, nullptr};
    drm_set_next_for_test(&fns, 1);
    uint32_t id;
    drmModeAddFB(g_fd, 320, 240, 24, 32, 1280, 1, &id);
    drmModeAddFB(g_fd, 320, 240, 24, 32, 1280, 2, &id);
}

// Pixels covered by the union of the shown layers.
size_t covered(const std::vector<int>& rows) {
    static bool cov[240][320];
    memset(cov, 0, sizeof cov);
    size_t n = 0;
    for (int r : rows) {
        const auto& d = k_layer_defs[rows_layer_of(r)];
        for (int y = d.y; y < d.y + d.h; y++)
            for (int x = d.x; x < d.x + d.w; x++)
                if (!cov[y][x]) cov[y][x] = true, n++;
    }
    return n;
}

// The most that shows at once: the monitor bar, a Pad Mix page with its labels and the
// browser arrow, a dialog over it, and the step screen's and fader menu's labels.
std::vector<int> blit_rows() { return {0, 26, 27, 33, 28, 29, 42, 22, 15, 24, 25}; }

void BM_FlipAllLayers(benchmark::State& st) {
    open_display();
    auto rows = blit_rows();
    std::vector<uint32_t> pic(320 * 240, 0x336699);
    for (int r : rows) overlay_update(r, pic.data(), 1);
    int i = 0;
    drmModePageFlip(g_fd, 1, 101, 0, nullptr);
    uint64_t before = overlay_bytes_copied();
    for (auto _ : st) {
        i ^= 1;
        drmModePageFlip(g_fd, 1, 101 + i, 0, nullptr);
    }
    st.counters["bytes_per_flip"] =
        (double)(overlay_bytes_copied() - before) / (double)st.iterations();
    st.counters["covered_px"] = (double)covered(rows);
}
BENCHMARK(BM_FlipAllLayers);

// The floor: every covered pixel saved, drawn and restored once.
void BM_MemcpyCoveredArea(benchmark::State& st) {
    size_t n = covered(blit_rows()) * 4;
    std::vector<uint8_t> a(n), b(n), c(n);
    for (auto _ : st) {
        memcpy(b.data(), a.data(), n);
        memcpy(a.data(), c.data(), n);
        memcpy(a.data(), b.data(), n);
        benchmark::ClobberMemory();
    }
    st.counters["bytes"] = (double)n * 3;
}
BENCHMARK(BM_MemcpyCoveredArea);

void BM_UpdateKRows(benchmark::State& st) {
    open_display();
    const int k = (int)st.range(0);
    std::vector<uint32_t> pic(320 * 160, 0x101010);
    overlay_update(27, pic.data(), 1);
    drmModePageFlip(g_fd, 1, 101, 0, nullptr);
    g_now += 1000;
    uint32_t v = 0;
    uint64_t before = overlay_bytes_copied();
    for (auto _ : st) {
        v++;
        for (int y = 50; y < 50 + k; y++)
            for (int x = 0; x < 320; x++) pic[(size_t)y * 320 + x] = v;
        overlay_update(27, pic.data(), 1);
    }
    double copied = (double)(overlay_bytes_copied() - before) / (double)st.iterations();
    st.counters["copied_per_rows_bytes"] = copied / ((double)k * 320 * 4);
}
BENCHMARK(BM_UpdateKRows)->Arg(1)->Arg(5)->Arg(40);
} // namespace
