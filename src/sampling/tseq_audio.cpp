// To Seq's audio tick: after every PCM write it measures frames per tick, releases and strikes
// pad hits, and shifts the new pad's layers into its sample for exactly one period. No locks,
// no allocation, no log: the thread reports what the tick did.
#include "sampling/tseq.h"

#include <sched.h>
#include "sampling/tseq_state.h"

#include "core/peek.h"
#include "core/context.h"
#include "core/log.h"

#include <time.h>


// Runs once per PCM write: it takes back the last sample shift, updates the frames-per-tick
// measure, ends the sounding pad when due, then strikes a posted pad. A post fills the atomics of
// g_tseq_trig and the tick takes it by swapping the pad for -1, so one of two posts made between
// ticks is lost. One pad sounds at a time, held in g_tseq.hit. Layer offsets are guarded by that
// record's state word, because tseq_hold can restore them from outside the tick.
tseq_trigger_state g_tseq_trig;

namespace {

using u64 = uint64_t;
// Byte stride between a block's eight layers; the words at 872 and 1192 repeat at this step.
constexpr u64 k_layer = 2864;

// A null player or an unreadable word counts as stopped.
bool playing(u64 player) { return player && (zov_peek_u32(player + 136, 0) & 1); }
int64_t tick_of(u64 player) { return tseq_peek_i64(player + 184, 0); }

// Clears sounding, so the next tick has nothing left to release.
void release(u64 handler, u64 base) {
    using off_fn = void (*)(u64, int, int);
    reinterpret_cast<off_fn>(base + tseq_off::note_off)(handler, 1, g_tseq.hit.sounding);
    g_tseq.hit.sounding = -1;
    g_tseq_trig.status.store(2);
    g_tseq_trig.status_seq.fetch_add(1);
}

// The sequence count moves even when the status repeats, so two equal results in a row can be told
// apart.
void set_status(int s) {
    g_tseq_trig.status.store(s);
    g_tseq_trig.status_seq.fetch_add(1);
}

void measure(long n) {
    tseq_measure& m = g_tseq.measure;
    const u64 take = g_tseq.take.load();
    if (!g_tseq.armed.load() || !take) return;
    const u64 player = zov_peek_ptr(take + 160);
    // Forgetting the last tick keeps the stopped time out of the average; the sums gathered so far
    // stay.
    if (!player || !playing(player)) {
        m.last_tick = -1;
        return;
    }
    const uint32_t counter = g_tseq.take_counter.load();
    // Another player or a new take starts the average again, since its tempo may differ.
    if (player != m.player || counter != m.take_seen) {
        m.last_tick = -1;
        m.ticks_sum = m.frames_sum = 0;
        m.player = player;
        m.take_seen = counter;
    }
    const int64_t t = tick_of(player), L = g_tseq.loop.load();
    if (m.last_tick >= 0 && L > 0) {
        // The modulo carries a step over the loop end: with L 3840, going from 3830 to 10 counts
        // as 20 ticks. A step of half the loop or more is taken for a jump back and adds nothing.
        const int64_t h = tseq_mod(t - m.last_tick, L);
        if (h > 0 && h < L / 2 && n > 0) {
            m.ticks_sum += h;
            m.frames_sum += n;
        }
    }
    m.last_tick = t;
}

// Step 5: whether the sounding pad ends now.
bool due(const tseq_hit& h) {
    // A plain hit has no player and ends by the clock alone.
    if (!h.player) return tseq_now_ns() >= h.release_ns;
    if (!playing(h.player) || h.loop <= 0) return true;
    tseq_hit& w = g_tseq.hit;
    const int64_t t = tick_of(h.player), g = h.loop, T = h.start;
    bool passed = false;
    // Passing the start between two ticks also ends the hit: with g 3840, T 100, last seen 90 and
    // now 110, d is 20 and the start was 10 away, so it was passed.
    if (w.last_seen >= 0) {
        const int64_t d = tseq_mod(t - w.last_seen, g);
        if (d > 0) {
            if (d < g / 2) w.step = d;
            if (d >= tseq_mod(T - w.last_seen, g)) passed = true;
        }
    }
    w.last_seen = t;
    if (passed) return true;
    const int64_t m = tseq_mod(T - t, g);
    // The release comes up to two audio steps early, and at least 24 ticks, so that it lands
    // before the loop returns to the note's start.
    const int64_t lead = 2 * w.step > 24 ? 2 * w.step : 24;
    return m <= lead;
}

} // namespace

int64_t tseq_now_ns() {
    if (g_tseq.clock_ns) return g_tseq.clock_ns();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Returns dflt for a null-range address or a failed read.
int64_t tseq_peek_i64(uint64_t addr, int64_t dflt) {
    int64_t v;
    if (addr <= k_peek_null_limit || zov_peek_mem(addr, &v, 8) != 0) return dflt;
    return v;
}

// Unlike %, the result is never negative: -10 modulo 3840 gives 3830. A modulus of zero or less
// gives 0.
int64_t tseq_mod(int64_t a, int64_t m) {
    if (m <= 0) return 0;
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

void tseq_restore_offsets() {
    tseq_hit& h = g_tseq.hit;
    int expect = 2;
    // Only the caller that moves 2 to 3 goes on, so calls from two threads cannot both restore.
    if (!h.state.compare_exchange_strong(expect, 3, std::memory_order_acq_rel)) return;
    for (int i = 0; i < 8; i++) {
        if (!(h.mask & (1u << i))) continue;
        // Only a word that still holds our value goes back: an edit made since stays.
        int32_t want = h.written[i];
        // Layer 2, for example, has its word at 872 + 2864 * 2 = 6600.
        __atomic_compare_exchange_n(reinterpret_cast<int32_t*>(h.block + 872 + k_layer * (u64)i),
                                    &want, h.saved[i], false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    // Cleared before the state returns to 0, because from then on the audio tick may claim the
    // record and refill it.
    h.block = 0;
    h.mask = 0;
    h.state.store(0, std::memory_order_release);
}

void tseq_hold(int on) {
    tseq_hit& h = g_tseq.hit;
    if (!on) {
        h.hold.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    // A count, not a flag: overlapping holds each need their own release before shifts resume.
    h.hold.fetch_add(1, std::memory_order_acq_rel);
    // A shift the audio thread began before it saw the hold lasts microseconds: let it finish.
    for (int i = 0; i < 100000 && h.state.load(std::memory_order_acquire) == 1; i++) sched_yield();
    tseq_restore_offsets();
}

void tseq_trigger_post_vel(int pad, int ms, float velocity) {
    // The host's note-on indexes its pads with this number: a debug word's pad outside them
    // must never reach it.
    if (pad < 0 || pad > k_tseq_max_pad) {
        zov_log("tseq: trigger pad %d is not a pad (0-%d) -- not played\n", pad, k_tseq_max_pad);
        return;
    }
    g_tseq_trig.player.store(0);
    // Widened before multiplying: 3000 ms is 3,000,000,000 ns, too large for an int.
    g_tseq_trig.delay_ns.store((int64_t)ms * 1000000);
    g_tseq_trig.velocity.store(velocity);
    g_tseq_trig.pad.store(pad);
}

void tseq_trigger_post(int pad, int ms) { tseq_trigger_post_vel(pad, ms, 1.0f); }

void tseq_audio_tick(long n) {
    g_tseq.handoff.store(0);
    tseq_hit& h = g_tseq.hit;
    h.ticks.fetch_add(1, std::memory_order_relaxed);
    tseq_restore_offsets();
    measure(n);
    if (h.sounding < 0 && g_tseq_trig.pad.load() < 0) return;
    const u64 base = g_tseq.base.load();
    const u64 handler = context_midihandler_object ? context_midihandler_object() : 0;
    if (!handler || !base) {
        // Without a handler a posted hit is dropped, but a sounding pad stays recorded and is
        // tried again next tick.
        if (g_tseq_trig.pad.exchange(-1) >= 0) set_status(255);
        return;
    }
    if (h.sounding >= 0 && (g_tseq_trig.pad.load() >= 0 || due(h))) release(handler, base);
    const int pad = g_tseq_trig.pad.exchange(-1);
    if (pad < 0 || pad > k_tseq_max_pad) return;
    const u64 player = g_tseq_trig.player.load();
    if (player) {
        const int64_t T = g_tseq_trig.start.load(), g = g_tseq_trig.loop.load();
        h.player = player;
        h.start = T;
        h.loop = g;
        const int64_t t = tick_of(player);
        // How far the playhead is past the note's start, counted round the loop.
        const int64_t m = tseq_mod(t - T, g);
        h.elapsed.store(m);
        h.offset.store(0);
        h.shifted_count.store(0);
        const tseq_measure& ms = g_tseq.measure;
        int shifted = 0;
        int free_slot = 0;
        if (ms.player == player && ms.ticks_sum > 0 && h.hold.load(std::memory_order_acquire) == 0 &&
            h.state.compare_exchange_strong(free_slot, 1, std::memory_order_acq_rel)) {
            // With 24000 frames measured over 960 ticks, a playhead 480 ticks in gives an offset
            // of 12000 frames.
            const int64_t off = m * ms.frames_sum / ms.ticks_sum;
            const u64 in = g_tseq_trig.instrument.load();
            const u64 block = in ? zov_peek_ptr(in + 8936) : 0;
            h.mask = 0;
            h.block = block;
            for (int i = 0; block && i < 8; i++) {
                // A layer with no pointer here is left alone and stays out of the mask.
                if (!zov_peek_ptr(block + 1192 + k_layer * (u64)i)) continue;
                auto* p = reinterpret_cast<volatile int32_t*>(block + 872 + k_layer * (u64)i);
                if (!shifted) h.first_saved.store(*p);
                h.saved[i] = *p;
                h.written[i] = (int32_t)(*p + off);
                *p = h.written[i];
                h.mask |= 1u << i;
                shifted++;
            }
            h.state.store(shifted ? 2 : 0, std::memory_order_release);
            h.offset.store(off);
            h.shifted_count.store(shifted);
        }
        // An unshifted pad plays from its beginning, so it is accepted only within 240 ticks of
        // the start: 100 ticks late still sounds, 500 is skipped with status 3.
        if (!(g > 0 && playing(player) && (shifted || m <= 240))) {
            tseq_restore_offsets();
            set_status(3);
            return;
        }
        // The start check must not use a position seen during an earlier hit.
        h.last_seen = -1;
        h.step = 0;
    } else {
        h.player = 0;
        h.release_ns = tseq_now_ns() + g_tseq_trig.delay_ns.load();
    }
    using on_fn = void (*)(u64, int, int, int, float);
    reinterpret_cast<on_fn>(base + tseq_off::note_on)(handler, 0, pad, 0,
                                                      g_tseq_trig.velocity.load());
    h.sounding = pad;
    set_status(1);
}
