// The shown-bars loop: jobs on the UI thread set and restore the sequence loop; the save hook
// keeps the temporary loop out of the saved copy.
#include "stepedit/tvloop.h"

#include "core/context.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"

#include <atomic>
#include <cstdlib>

namespace {

using loop_set_fn = void (*)(uint64_t seq, int32_t start, int32_t end);
using play_pos_fn = void (*)(uint64_t sequencer, int64_t tick);
using play_start_fn = void (*)(uint64_t sequencer, int32_t a, int32_t b);

// Everything hangs on looped: while it is nonzero it names the sequence that carries the temporary
// loop, user_start and user_end hold the bounds to put back, and our_start and our_end hold the
// temporary ones. The req fields carry a request from tvloop_play to loop_job. Bounds are counted
// in bars from 0, with the end exclusive.
struct tvloop_state {
    loop_set_fn loop_set = nullptr;
    play_pos_fn play_pos = nullptr;
    play_start_fn play_start = nullptr;
    std::atomic<uint64_t> looped{0};
    std::atomic<int32_t> user_start{0}, user_end{0};
    std::atomic<int32_t> our_start{0}, our_end{0};
    std::atomic<int32_t> req_first{0}, req_end{0};
    std::atomic<int64_t> ticks_per_bar{3840};
    std::atomic<int> verbose{0};
    std::atomic<int> inited{0};
};
tvloop_state g_tl;


// Calls f(sequence) for each sequence of the current project.
template <typename F> void each_sequence(F f) {
    using namespace tvloop_off;
    const uint64_t project = padroute_project();
    const uint64_t array = project ? zov_peek_ptr(project + project_sequences) : 0;
    const int32_t count = project ? zov_peek_i32(project + project_sequence_count, 0) : 0;
    // Entries are 8-byte pointers and null ones are skipped. The 4096 cap bounds the walk whatever
    // count was read, and with no project the array is 0, so f is not called.
    for (int32_t i = 0; array && i < count && i < 4096; i++) {
        const uint64_t s = zov_peek_ptr(array + 8 * (uint64_t)i);
        if (s) f(s);
    }
}

bool in_project(uint64_t seq) {
    bool found = false;
    // Compares addresses only, so the candidate pointer is not dereferenced before it is found in
    // the project's list.
    each_sequence([&](uint64_t s) { found |= s == seq; });
    return found;
}

void put_back(uint64_t seq) {
    using namespace tvloop_off;
    // A sequence deleted since the loop was set is gone: nothing to put back into.
    if (!in_project(seq)) {
        if (g_tl.verbose.load()) zov_log("tvloop: restore: the sequence is gone -- forgotten\n");
        return;
    }
    const int32_t us = g_tl.user_start.load(), ue = g_tl.user_end.load();
    // Callers clear looped with an exchange before coming here, and loop_job does so before it
    // records new user bounds, so these two values still belong to seq.
    if (g_tl.loop_set) g_tl.loop_set(seq, us, ue);
    if (g_tl.verbose.load())
        zov_log("tvloop: restore bars %d..%d (now %d..%d)\n", us, ue,
                zov_peek_i32(seq + seq_loop_start, -1), zov_peek_i32(seq + seq_loop_end, -1));
}

uint64_t current_sequence() {
    const uint64_t project = padroute_project();
    return project ? zov_peek_ptr(project + tvloop_off::project_sequence) : 0;
}

// Sequencer and its transport, or 0 when the Sequencer is not usable now.
uint64_t valid_sequencer(uint64_t* transport) {
    const uint64_t s = context_sequencer_object();
    const uint64_t t = s ? zov_peek_ptr(s + tvloop_off::sequencer_transport) : 0;
    // The transport is handed out only together with a nonzero return, so callers must test the
    // result before using it.
    if (!s || !t || !context_sequencer_valid(s, t)) return 0;
    *transport = t;
    return s;
}

void start_at_bar(int32_t bar) {
    uint64_t transport = 0;
    const uint64_t s = valid_sequencer(&transport);
    if (!s) {
        zov_log("tvloop: no valid Sequencer %p -- no start\n",
                reinterpret_cast<void*>(context_sequencer_object()));
        return;
    }
    // Read before play_pos, so the choice below rests on the state before the jump. Bit 0 of the
    // flags means playing.
    const bool playing = zov_peek_u32(transport + tvloop_off::transport_flags, 0) & 1;
    // Widened to 64 bits before multiplying. Bar 4 at 3840 ticks per bar gives tick 15360.
    const int64_t tick = (int64_t)bar * g_tl.ticks_per_bar.load();
    if (g_tl.play_pos) g_tl.play_pos(s, tick);
    if (!playing && g_tl.play_start) g_tl.play_start(s, 0, 1);
    zov_log("tvloop: start at tick %ld (%s)\n", (long)tick,
            playing ? "was playing: jump only" : "play");
}

void loop_job(void*) {
    using namespace tvloop_off;
    const uint64_t seq = current_sequence();
    if (!seq) return;
    const uint64_t old = g_tl.looped.load();
    // Just one temporary loop exists at a time. When the user has moved to another sequence, the
    // old one gets its bounds back first, because the capture below overwrites user_start and
    // user_end.
    if (old && old != seq) {
        const uint64_t taken = g_tl.looped.exchange(0);
        if (taken) put_back(taken);
    }
    const int32_t bars = zov_peek_i32(seq + seq_bars, 0);
    const int32_t first = g_tl.req_first.load();
    int32_t end = g_tl.req_end.load();
    // Only the end is clamped. With 4 bars, a request of 3..6 becomes 3..4, while 4..5 becomes
    // 4..4 and is refused below. A refusal leaves a loop already set on this same sequence as it
    // was.
    if (end > bars) end = bars;
    if (first < 0 || first >= end) {
        zov_log("tvloop: bars %d..%d of %d: no loop\n", first, end, bars);
        return;
    }
    // The user's bounds are read only when no temporary loop is on. Going from a temporary 2..3 to
    // 4..5, the sequence holds 2..3, and reading it here would lose the user's 0..8.
    if (!g_tl.looped.load()) {
        g_tl.user_start.store(zov_peek_i32(seq + seq_loop_start, 0));
        g_tl.user_end.store(zov_peek_i32(seq + seq_loop_end, 0));
    }
    g_tl.our_start.store(first);
    g_tl.our_end.store(end);
    // Stored after the bounds, so a reader that sees this value also finds them filled in. If a
    // save comes before loop_set has run, the record still has the old bounds and normally fails
    // the hook's comparison.
    g_tl.looped.store(seq);
    if (g_tl.loop_set) g_tl.loop_set(seq, first, end);
    zov_log("tvloop: loop bars %d..%d of %d (old %d..%d, now %d..%d)\n", first, end, bars,
            g_tl.user_start.load(), g_tl.user_end.load(), zov_peek_i32(seq + seq_loop_start, -1),
            zov_peek_i32(seq + seq_loop_end, -1));
    start_at_bar(first);
}

void restore_job(void*) {
    // The exchange lets one job claim the loop; a second queued restore gets 0 and does nothing.
    const uint64_t seq = g_tl.looped.exchange(0);
    if (seq) put_back(seq);
}

void again_job(void*) {
    const uint64_t seq = current_sequence();
    const uint64_t looped = g_tl.looped.load();
    // State may have changed since the job was posted, so it is checked again here. If the looped
    // sequence is still current, its loop is already in place and playback just restarts at the
    // first looped bar.
    if (looped && looped == seq) {
        start_at_bar(g_tl.our_start.load());
        return;
    }
    const uint64_t taken = g_tl.looped.exchange(0);
    if (taken) put_back(taken);
    uint64_t transport = 0;
    const uint64_t s = valid_sequencer(&transport);
    // On another sequence the old loop is put back and playback starts without play_pos, so no
    // position is forced. If it is already playing, nothing is started.
    if (s && !(zov_peek_u32(transport + tvloop_off::transport_flags, 0) & 1) && g_tl.play_start)
        g_tl.play_start(s, 0, 1);
}

} // namespace

void tvloop_init(uint64_t base) {
    // Later calls return here, so the save hook is installed once.
    if (g_tl.inited.exchange(1)) return;
    const char* d = getenv("BRINZO_DEBUG");
    g_tl.verbose.store(d && d[0] == '1');
    g_tl.loop_set = reinterpret_cast<loop_set_fn>(base + tvloop_off::loop_set);
    g_tl.play_pos = reinterpret_cast<play_pos_fn>(base + tvloop_off::play_pos);
    g_tl.play_start = reinterpret_cast<play_start_fn>(base + tvloop_off::play_start);
    zov_hook_entry(base + tvloop_off::save_record, reinterpret_cast<void*>(tvloop_save_hook),
                   "tvloop_save");
}

void tvloop_play(int64_t start, int64_t end, int64_t ticks_per_bar) {
    if (!(start < end) || ticks_per_bar <= 0) return;
    g_tl.ticks_per_bar.store(ticks_per_bar);
    // The start rounds down and the end rounds up, so each bar touched is included whole. At 3840
    // ticks per bar, 1000..8000 gives bars 0..3, and an end of exactly 7680 gives 2, not 3.
    g_tl.req_first.store((int32_t)(start / ticks_per_bar));
    g_tl.req_end.store((int32_t)((end + ticks_per_bar - 1) / ticks_per_bar));
    ui_job_post(loop_job);
}

int tvloop_again() {
    // A return of 0 means there is no temporary loop and nothing was posted; 1 means only that the
    // job is queued.
    if (!g_tl.looped.load()) return 0;
    ui_job_post(again_job);
    return 1;
}

void tvloop_restore() {
    if (g_tl.looped.load()) ui_job_post(restore_job);
}

// Drops the loop without put_back, so no sequence is touched and a later restore has nothing to
// do.
void tvloop_loaded() { g_tl.looped.store(0); }

int tvloop_save_hook(uint64_t record) {
    using namespace tvloop_off;
    if (record <= k_peek_null_limit) return 0;
    const int32_t bars = zov_peek_i32(record + rec_bars, 0);
    const int32_t ls = zov_peek_i32(record + rec_loop_start, -1), le = zov_peek_i32(record + rec_loop_end, -1);
    const uint64_t seq = g_tl.looped.load();
    const int32_t os = g_tl.our_start.load(), oe = g_tl.our_end.load();
    if (g_tl.verbose.load())
        zov_log("tvloop: save snapshot len %d loop %d..%d (ours %d..%d, set %d)\n", bars, ls, le,
                os, oe, seq ? 1 : 0);
    // The record must match the temporary bounds and the looped sequence's length. Refusing bars
    // <= 0 also protects the division by bars further down.
    if (!seq || ls != os || le != oe || bars <= 0 || bars != zov_peek_i32(seq + seq_bars, -1)) return 0;
    // The record names no sequence: it is ours only when no other sequence could have made it.
    bool present = false, twin = false;
    each_sequence([&](uint64_t s) {
        if (s == seq) {
            present = true;
            return;
        }
        // A twin has the same length and loop, so its record would look identical. If ours is 16
        // bars looping 4..8 and another sequence is too, the record stays unchanged rather than
        // risk replacing the other one's real loop.
        twin |= zov_peek_i32(s + seq_bars, -1) == bars && zov_peek_i32(s + seq_loop_start, -1) == os &&
                zov_peek_i32(s + seq_loop_end, -1) == oe;
    });
    if (!present || twin) {
        zov_log("tvloop: save: record not ours for sure -- left\n");
        return 0;
    }
    int64_t ticks = 0;
    // The last read that can fail comes before the first write, so a failure leaves the record
    // whole.
    if (zov_peek_mem(record + rec_ticks, &ticks, 8) != 0) return 0;
    // Ticks per bar come from the record itself, not from the last play request. With 15360 ticks
    // in 4 bars this is 3840, so a user loop of 1..3 is written as ticks 3840..11520. The bar and
    // tick fields are changed together to keep them in agreement.
    const int64_t tpb = ticks / bars;
    const int32_t us = g_tl.user_start.load(), ue = g_tl.user_end.load();
    auto* r = reinterpret_cast<uint8_t*>(record);
    *reinterpret_cast<int32_t*>(r + rec_loop_start) = us;
    *reinterpret_cast<int32_t*>(r + rec_loop_end) = ue;
    *reinterpret_cast<int64_t*>(r + rec_loop_start_tick) = (int64_t)us * tpb;
    *reinterpret_cast<int64_t*>(r + rec_loop_end_tick) = (int64_t)ue * tpb;
    zov_log("tvloop: save writes the old loop %d..%d (not %d..%d), %ld ticks/bar\n", us, ue, os,
            oe, (long)tpb);
    return 0;
}

uint64_t tvloop_looped() { return g_tl.looped.load(); }
void tvloop_reset_for_test() {
    // Clearing inited lets tvloop_init run in full again; the bounds and function pointers keep
    // their values.
    g_tl.looped.store(0);
    g_tl.inited.store(0);
    g_tl.ticks_per_bar.store(3840);
}
