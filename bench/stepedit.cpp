// The step screen's edit jobs on long event lists, each against one safe-read walk of the same
// list: a Track View paste of 2000 notes onto a track of 8000 events, a Track View nudge job of
// 512 notes on that track, a Pad View commit of 16 notes with 160 pad points on a lane of 2000
// events. Goal: each job within three walks of its list (the "walks" counter: events the job
// read over the list's size). Also a safe read of one event against a direct copy, and the Track
// View snapshot of two long tracks.
//
// The lists are the host's own container (an ordered multiset whose header lies at +104 of the
// list, nodes with the event at +32), so the host's adds and replaces cost what they cost there.
#include "core/hostcall.h"
#include "core/peek.h"
#include "stepedit/automate_list.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "testenv.h"

#include "../tests/stepjobs/world.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace stepjobs_off;

struct by_tick {
    bool operator()(const host_event& a, const host_event& b) const { return a.tick < b.tick; }
};
using event_set = std::multiset<host_event, by_tick>;

// One track's clip: the list lies 96 bytes before the set (its header at list +104), the clip
// 1672 bytes before the list.
struct track_list {
    alignas(16) uint8_t room[1800];
    event_set set;
    uint64_t list() const { return reinterpret_cast<uint64_t>(&set) - 96; }
};

struct bench_model {
    alignas(8) uint8_t project[5000], tracks[2][3100], program[6000], padbank[400],
        bankobj[400], controller[700], writer[128], seq[1200];
    track_list lists[2];
};
bench_model* B;

host_event point_ev(int64_t tick, int pad_note, int param) {
    host_event e{};
    e.tick = tick;
    e.kind = 2;
    e.pad_note = pad_note;
    e.param = param;
    e.value = 0.5f;
    return e;
}

event_set* set_of(uint64_t list) {
    for (auto& t : B->lists)
        if (t.list() == list) return &t.set;
    return nullptr;
}

uint64_t h_event_list(uint64_t seq, uint64_t track, uint64_t) {
    for (int t = 0; t < 2; t++)
        if (seq == addr(B->seq) && track == addr(B->tracks[t])) return B->lists[t].list();
    return 0;
}
void h_cursor_set(uint64_t, int64_t tick) { put<int64_t>(B->controller, 112, tick); }
void h_add_note(uint64_t, uint32_t pad, uint32_t, float vel) {
    event_set* s = set_of(get<uint64_t>(B->controller, 192));
    if (!s) return;
    s->insert(note_ev(get<int64_t>(B->controller, 112), get<int32_t>(B->program, 4776 + 4 * pad),
                      vel, get<int64_t>(B->controller, 120)));
}
bool erase_one(event_set* s, const host_event& e) {
    auto r = s->equal_range(e);
    for (auto it = r.first; it != r.second; ++it)
        if (memcmp(&*it, &e, sizeof e) == 0) {
            s->erase(it);
            return true;
        }
    return false;
}
uint64_t h_replace(uint64_t, uint64_t list, const host_event* o, const host_event* n) {
    event_set* s = set_of(list);
    if (s && erase_one(s, *o)) s->insert(*n);
    return 0;
}
host_undo_scope h_undo_begin(uint64_t, const host_string*, const host_string*) { return {}; }
void h_undo_end(host_undo_scope*) {}

// The edit-events command's old-to-new map, kept per map object.
std::vector<std::pair<host_event, host_event>> g_map;
void h_map_insert(void* map, const void* pair) {
    const auto* p = reinterpret_cast<const host_event*>(pair);
    g_map.emplace_back(p[0], p[1]);
    auto* m = reinterpret_cast<automate_set*>(map);
    m->parent = 0x7000; // a root, so that the map is destroyed
    m->count = g_map.size();
}
void h_map_destroy(uint64_t) { g_map.clear(); }
stepjobs_edit_result h_edit(uint64_t, uint64_t list, void*, void*, void*, const host_string*,
                            const host_string*, int32_t, int32_t) {
    event_set* s = set_of(list);
    std::vector<host_event> moved;
    for (const auto& kv : g_map)
        if (s && erase_one(s, kv.first)) moved.push_back(kv.second);
    for (const auto& e : moved) s->insert(e);
    return {0xc0de, 0};
}

// The model and the host functions, once; each benchmark lays its own lists.
void setup() {
    static test_root* root = new test_root();
    (void)root;
    static bench_model model{};
    B = &model;
    lay_host();
    g_w = world{};
    const fake_host& h = host();
    fakehost_fn(h, event_list, h_event_list);
    fakehost_fn(h, cursor_set, h_cursor_set);
    fakehost_fn(h, add_note, h_add_note);
    fakehost_fn(h, replace_event, h_replace);
    fakehost_fn(h, host_off::undo_begin, h_undo_begin);
    fakehost_fn(h, host_off::undo_end, h_undo_end);
    fakehost_fn(h, host_off::string_assign, h_string);
    fakehost_fn(h, host_off::release, h_release);
    fakehost_fn(h, event_copy, h_event_copy);
    fakehost_fn(h, map_insert, h_map_insert);
    fakehost_fn(h, map_destroy, h_map_destroy);
    fakehost_fn(h, edit_events, h_edit);
    hostcall_init(h.base);
    stepscr_jobs_init(h.base);
    stepjobs_reset_for_test();
    stepscr_tv_reset_for_test();
    stepscr_pv_applied_reset_for_test();
    put<uint64_t>(B->project, 320, addr(B->tracks[0]));
    put<uint64_t>(B->project, 456, addr(B->seq));
    put<int32_t>(B->project, 1280, 0);
    for (int t = 0; t < 2; t++) {
        put<uint64_t>(B->tracks[t], 3000, addr(B->program));
        g_w.tracks[t] = addr(B->tracks[t]);
        B->lists[t].set.clear();
    }
    g_w.track_count = 2;
    put<uint64_t>(B->program, 0, h.base + drum_vt);
    for (int p = 0; p < 128; p++) put<int32_t>(B->program, 4776 + 4 * p, p < 16 ? 36 + p : 200);
    put<uint64_t>(B->padbank, 320, addr(B->bankobj));
    put<int64_t>(B->controller, 120, 240);
    put<int64_t>(B->controller, 144, 3840 * 512);
    put<uint64_t>(B->controller, 192, B->lists[0].list());
    put<uint64_t>(B->controller, 576, addr(B->writer));
    put<uint64_t>(B->writer, 96, addr(B->writer) + 64);
    g_w.project = addr(B->project);
    g_w.stepedit = addr(B->controller);
    g_w.padbank = addr(B->padbank);
    g_w.step_edit_active = 1;
    g_w.dialog = 1; // another question holds the box: the jobs ask nothing and go on
    // the container must be the host's layout, or every figure below is of something else
    B->lists[0].set.insert(note_ev(1, 36));
    const uint64_t l = B->lists[0].list();
    if (get<int64_t>(reinterpret_cast<uint8_t*>(l), 136) != 1 ||
        get<uint64_t>(reinterpret_cast<uint8_t*>(l), 120) + 32 !=
            reinterpret_cast<uint64_t>(&*B->lists[0].set.begin())) {
        fprintf(stderr, "bench_stepedit: the set is not laid out as the host's list\n");
        abort();
    }
    B->lists[0].set.clear();
}

void report(benchmark::State& state, uint64_t read, size_t list_size) {
    state.counters["walks"] = benchmark::Counter(
        (double)read / (double)list_size / (double)state.iterations());
}

// One walk of a list of n events, every event read: the measure of the jobs below.
void BM_OneWalk(benchmark::State& state) {
    setup();
    const int n = (int)state.range(0);
    for (int i = 0; i < n; i++) B->lists[0].set.insert(note_ev(i * 4, 40));
    int64_t sum = 0;
    const uint64_t before = stepjobs_events_read();
    for (auto _ : state) {
        stepjobs_walk(B->lists[0].list(), [&](const host_event& e) {
            sum += e.tick;
            return true;
        });
        benchmark::DoNotOptimize(sum);
    }
    report(state, stepjobs_events_read() - before, (size_t)n);
}
BENCHMARK(BM_OneWalk)->Arg(2000)->Arg(8000)->Arg(10000);

// A Track View paste (Merge) of 2000 notes onto a track of 8000 events; the pasted notes are
// taken off again between runs.
void BM_TrackViewPaste2000Onto8000(benchmark::State& state) {
    setup();
    for (int i = 0; i < 2000; i++) B->lists[0].set.insert(note_ev(i * 8, 36 + i % 4, 0.25f, 7));
    for (int i = 0; i < 8000; i++) B->lists[1].set.insert(note_ev(i * 8 + 3, 40 + i % 4));
    stepscr_job c{};
    c.type = 12;
    c.mask = 0x1;
    c.start = 0;
    c.end = 16000;
    stepscr_job_body(&c);
    const event_set kept = B->lists[1].set;
    uint64_t read = 0;
    for (auto _ : state) {
        stepjobs_link().tv_copy->store(1);
        stepscr_job p{};
        p.type = 13;
        p.row = 1;
        p.start = 0;
        p.value = 1;
        const uint64_t before = stepjobs_events_read();
        stepscr_job_body(&p);
        read += stepjobs_events_read() - before;
        state.PauseTiming();
        if (B->lists[1].set.size() != 10000) state.SkipWithError("the paste did not add 2000");
        B->lists[1].set = kept;
        state.ResumeTiming();
    }
    report(state, read, 10000);
}
BENCHMARK(BM_TrackViewPaste2000Onto8000)->Unit(benchmark::kMillisecond);

// One job of a Track View nudge gesture moving 512 notes on a track of 8000 events, as each idle
// commit sends it (the gesture's notes marked at its first job).
void BM_TrackViewNudge512(benchmark::State& state) {
    setup();
    for (int i = 0; i < 512; i++) B->lists[0].set.insert(note_ev(i * 16, 36 + i % 4));
    for (int i = 0; i < 8000 - 512; i++) B->lists[0].set.insert(note_ev(9000 + i * 8, 40));
    stepscr_job j{};
    j.type = 11;
    j.serial = 1;
    j.mask = 0x1;
    j.start = 0;
    j.end = 8192;
    j.amount = 0;
    stepscr_job_body(&j); // marks the gesture's notes
    uint64_t read = 0;
    int64_t amount = 0;
    for (auto _ : state) {
        amount = amount ? 0 : 4; // there and back: every job moves all 512
        j.amount = amount;
        const uint64_t before = stepjobs_events_read();
        stepscr_job_body(&j);
        read += stepjobs_events_read() - before;
    }
    stepscr_applied a{};
    stepscr_tv_applied_get(&a);
    if (a.track_nudge[0] != amount) state.SkipWithError("the nudge did not move the notes");
    report(state, read, 8000);
}
BENCHMARK(BM_TrackViewNudge512)->Unit(benchmark::kMillisecond);

// A later commit of a Pad View gesture moving 16 notes of pad 1, ten pad points under each, on
// a lane of 2000 events.
void BM_PadViewCommit16With160Points(benchmark::State& state) {
    setup();
    event_set& s = B->lists[0].set;
    for (int k = 0; k < 16; k++) {
        s.insert(note_ev(k * 240, 36, 0.5f, 200));
        for (int p = 0; p < 10; p++) s.insert(point_ev(k * 240 + 1 + p * 10, 36, 1001));
    }
    for (int i = 0; s.size() < 2000; i++) s.insert(note_ev(3840 + i * 4, 37));
    stepscr_job j{};
    j.type = 2;
    j.serial = 1;
    j.mask = 0xffff;
    j.range_gesture = 1;
    j.bank = 0;
    j.start = 24;
    stepscr_job_body(&j); // the gesture's first commit takes its notes
    uint64_t read = 0;
    for (auto _ : state) {
        j.start = j.start ? 0 : 24;
        const uint64_t before = stepjobs_events_read();
        stepscr_job_body(&j);
        read += stepjobs_events_read() - before;
    }
    if (s.size() != 2000) state.SkipWithError("events lost");
    report(state, read, 2000);
}
BENCHMARK(BM_PadViewCommit16With160Points)->Unit(benchmark::kMillisecond);

// A safe read of one 56-byte event against a plain copy: what each node of a walk costs.
void BM_SafeReadOfOneEvent(benchmark::State& state) {
    static host_event src = note_ev(5, 36), dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zov_peek_mem(reinterpret_cast<uint64_t>(&src), &dst, sizeof dst));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SafeReadOfOneEvent);

void BM_DirectCopyOfOneEvent(benchmark::State& state) {
    static host_event src = note_ev(5, 36), dst;
    for (auto _ : state) {
        memcpy(&dst, &src, sizeof dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DirectCopyOfOneEvent);

} // namespace

extern "C" {
void tseq_trigger_post_vel(int, int, float) {}
int newtrack_delete_check(int) { return 0; }
int newtrack_delete(int) { return 1; }
}
