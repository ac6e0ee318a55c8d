// The step screen's Track View snapshot of two drum tracks of 8000 notes each (each track's list
// walked whole: the lanes count every pitch of the track), against one safe-read walk of one of
// those lists. The "walks" counter: snapshot time over the time of one walk of 8000 events.
#include "core/peek.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "stepedit/stepscr_mod.h"
#include "testenv.h"

#include "../tests/stepscr/world.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

int64_t g_now = 100000;
int64_t now() { return g_now; }

uint64_t setup() {
    static test_root* root = new test_root();
    (void)root;
    g_w = world{};
    g_w.drum_count = 2;
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 8000; i++)
            g_w.notes[t].push_back({(int64_t)i * 2, 36 + i % 12, 0.5f, 60});
    g_w.length = 3840 * 8;
    lay_world();
    stepscr_reset_for_test();
    stepscr_set_clock_for_test(now);
    stepscr_init(host().base);
    stepscr_view(1);
    for (int i = 0; i < 5; i++) {
        g_now += 30;
        stepscr_worker_pass();
        run_ui();
    }
    stepscr_context c;
    return stepscr_gather(&c) && g_sh.event_list ? g_sh.event_list(c.sequence, c.track, 0) : 0;
}

double g_walk_ns = 0;

// A walk as the jobs make it: each node's event in one safe read, the in-order successor by
// safe reads of the links (the product's walk lives with the jobs, which this program fakes).
uint64_t next_node(uint64_t node) {
    uint64_t r = zov_peek_ptr(node + 24);
    if (r) {
        for (uint64_t l; (l = zov_peek_ptr(r + 16)) != 0;) r = l;
        return r;
    }
    uint64_t x = node, y = zov_peek_ptr(node + 8);
    while (y && x == zov_peek_ptr(y + 24)) {
        x = y;
        y = zov_peek_ptr(y + 8);
    }
    return y;
}
int64_t walk_sum(uint64_t list) {
    int64_t sum = 0;
    const uint64_t end = list + 104;
    const int64_t count = zov_peek_i64(list + 136, 0);
    uint64_t node = zov_peek_ptr(list + 120);
    for (int64_t i = 0; i < count && node && node != end; i++) {
        host_event e;
        if (zov_peek_mem(node + 32, &e, sizeof e) != 0) break;
        sum += e.tick;
        node = next_node(node);
    }
    return sum;
}

void BM_OneWalkOf8000(benchmark::State& state) {
    const uint64_t list = setup();
    if (!list) state.SkipWithError("no list");
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(walk_sum(list));
    g_walk_ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count() /
                (double)state.iterations();
}
BENCHMARK(BM_OneWalkOf8000)->Unit(benchmark::kMillisecond);

void BM_TrackViewSnapshotOfTwo8000NoteTracks(benchmark::State& state) {
    setup();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) stepscr_snapshot();
    const double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count() /
                      (double)state.iterations();
    if (g_snap.track_count != 2) state.SkipWithError("not the Track View of two tracks");
    if (g_walk_ns > 0) state.counters["walks"] = ns / g_walk_ns;
}
BENCHMARK(BM_TrackViewSnapshotOfTwo8000NoteTracks)->Unit(benchmark::kMillisecond);

} // namespace
