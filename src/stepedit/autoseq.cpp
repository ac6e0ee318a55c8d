// The rest registry: learning, applying and keeping the rest values of automated lanes.
#include "stepedit/autoseq.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "stepedit/automate_list.h"
#include "padmix/insert.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

using sequence_fn = uint64_t (*)(uint64_t project, int j);
using list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, int zero);
using getter_fn = float (*)(uint64_t program, uint32_t target, uint32_t param);
using direct_fn = void (*)(uint64_t program, uint32_t target, uint32_t param, float value);

// Lanes are keyed by track address and param, and a slot whose track is 0 is free. The count rises
// as slots are first used and does not drop when one is cleared, so scans have to step over holes.
rest_registry g_reg;
// Ring of rests taken from destroyed tracks. A track that comes back has a new address, so entries
// are matched by project, track name and param. Project 0 marks an entry as empty, and
// g_parked_head is the next slot to write.
parked_rest g_parked[k_parked_slots];
int g_parked_head;
// The end points changed for the save in progress, with old and new value bits. autoseq_save_begin
// empties the list, autoseq_end_points fills it, and autoseq_save_end uses it to put the old
// values back.
end_point_sync g_sync[k_sync_items];
int g_sync_count;
int g_sync_ran;
int64_t g_sync_us, g_sync_end_ns;

std::atomic<uint64_t> g_base{0};
std::atomic<int> g_enabled{0}, g_debug{0};
// Id of the first thread that came through note_owner; it stays set afterwards. The destructor
// hook compares itself with it, because the parked ring is plain memory without atomics.
std::atomic<long> g_owner{0};
std::atomic<autoseq_restore_fn> g_restore_stock{nullptr};
std::atomic<autoseq_dtor_fn> g_dtor_stock{nullptr};
std::atomic<autoseq_fxset_fn> g_fxset_stock{nullptr};

struct counters {
    std::atomic<long> calls, captures, applies, hand, dtors, cleared, dtor_other, parked, bound,
        total_ns, max_ns;
} g_n;

template <typename F> F fn(uint64_t off) {
    // Gives null until a base is stored, so callers must test the result before they call it.
    const uint64_t b = g_base.load(std::memory_order_acquire);
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

long tid() { return (long)syscall(SYS_gettid); }
void note_owner() {
    long none = 0;
    // The exchange succeeds only while the owner is still 0, so later callers leave the first
    // thread in place.
    g_owner.compare_exchange_strong(none, tid());
}
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A cheap filter for pointers read out of host memory: above the first 64 KiB and 8-byte aligned.
// It does not show that the address is mapped, so the reads that follow still go through the peek
// functions.
bool plausible(uint64_t p) { return p > 0x10000 && (p & 7) == 0; }
int used() {
    // The count is raised only after the new slot is written, so the acquire load here also makes
    // that slot's fields visible. The clamp keeps the loops inside the array.
    const int n = g_reg.count.load(std::memory_order_acquire);
    return n < 0 ? 0 : n > k_rest_slots ? k_rest_slots : n;
}

// A complete write of one slot, odd version while it is under way.
// Every writer first claims the slot: its version from even to odd by compare-and-swap, then
// the slot must still hold the track (and, for a used slot, the param) the writer chose it by.
// A failed claim skips the write: another writer holds the slot or has just changed it.
bool claim(rest_entry& e, uint64_t track, uint32_t param, bool check_param) {
    // An odd version means a write is under way. Two claimers that both read 4 race to store 5;
    // the loser's exchange fails and it gives up instead of spinning.
    uint32_t v = e.version.load(std::memory_order_acquire);
    if ((v & 1) || !e.version.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel))
        return false;
    // The param is not compared for a free slot, since clear_entry leaves the old one in place,
    // nor when the caller clears by track alone.
    if (e.track.load(std::memory_order_acquire) != track ||
        (track && check_param && e.param.load(std::memory_order_acquire) != param)) {
        // Backing out moves on to the next even number, 4 to 5 to 6, rather than back to 4. A
        // reader that saw 4 then finds a change and skips the slot, which is harmless.
        e.version.store(v + 2, std::memory_order_release);
        return false;
    }
    return true;
}
// Only the claimer changes an odd version: a plain store ends the write.
void release(rest_entry& e) {
    e.version.store(e.version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A complete write of a slot that held (was_track, param) -- was_track 0 for a free slot.
bool write_entry(rest_entry& e, uint64_t was_track, uint64_t track, uint32_t param, float rest,
                 int curve, uint64_t fx) {
    if (!claim(e, was_track, param, true)) return false;
    e.param.store(param, std::memory_order_release);
    e.rest.store(rest, std::memory_order_release);
    e.curve_here.store(curve, std::memory_order_release);
    e.fx.store(fx, std::memory_order_release);
    // The track goes in last. Scans look at the track without checking the version, so a formerly
    // free slot is not found under its new track until param, rest, curve and fx are there.
    e.track.store(track, std::memory_order_release);
    release(e);
    return true;
}
// Frees a slot only if it still belongs to the given track. False means another writer had it or
// the track had changed, and the slot is left alone.
bool clear_entry(rest_entry& e, uint64_t track) {
    if (!claim(e, track, 0, false)) return false;
    e.track.store(0, std::memory_order_release);
    e.fx.store(0, std::memory_order_release);
    release(e);
    return true;
}

// Gives the slot index, or -1. The index stays usable because slots are not moved, but the slot
// may be cleared or reused by the time the caller reads it.
int find(uint64_t track, uint32_t param) {
    const int n = used();
    for (int i = 0; i < n; i++)
        if (g_reg.slot[i].track.load(std::memory_order_acquire) == track &&
            g_reg.slot[i].param.load(std::memory_order_acquire) == param)
            return i;
    return -1;
}
bool has_any(uint64_t track) {
    const int n = used();
    for (int i = 0; i < n; i++)
        if (g_reg.slot[i].track.load(std::memory_order_acquire) == track) return true;
    return false;
}

int drum_tracks(uint64_t out[k_drum_tracks_max]) {
    const int n = padroute_drum_tracks(out);
    // A negative result counts as no tracks, and a large one is cut to the size of the caller's
    // array.
    return n < 0 ? 0 : n > k_drum_tracks_max ? k_drum_tracks_max : n;
}
uint64_t project_now() { return padroute_project(); }
uint64_t program_of(uint64_t track) { return zov_peek_ptr(track + 3000); }
bool read_float(uint64_t a, float* out) { return zov_peek_mem(a, out, 4) == 0; }
// Gives 0 for a null sequence or a failed read. Callers treat 0 as an unknown length, since with
// it each event from tick 0 on would look like an end point.
int64_t seq_length(uint64_t seq) {
    int64_t len = 0;
    return seq && zov_peek_mem(seq + 840, &len, 8) == 0 ? len : 0;
}

// The track's name, at most 31 characters; false when unreadable or empty.
bool track_name(uint64_t track, char out[32]) {
    // Set first, so that a null name pointer gives an empty string and a false result.
    out[0] = 0;
    const uint64_t p = zov_peek_ptr(track + 2080);
    // The usual case copies 31 bytes at once, including whatever follows a shorter name's
    // terminator. Names must therefore be compared as strings, not as whole buffers.
    if (!p || zov_peek_mem(p, out, 31) != 0) {
        // A short name near the end of a mapping: read it character by character.
        int i = 0;
        for (; p && i < 31; i++)
            if (zov_peek_mem(p + (uint64_t)i, out + i, 1) != 0 || !out[i]) break;
        // Ends the name at the first unreadable byte or at the terminator; i is at most 31 here,
        // the last index of the buffer.
        out[i] = 0;
    }
    out[31] = 0;
    return out[0] != 0;
}

// Accepts automation events on target 257 for param 7 and for 0x600c, 0x700c, 0x800c and 0x900c.
// That is five params in all, so the eight-entry lane tables of the callers have room for each of
// them.
bool counted(const automate_event& ev) {
    return (ev.type & 0xff) == 2 && ev.target == 257 &&
           (ev.param == 7 ||
            (ev.param >= 0x6000 && ev.param <= 0x9fff && (ev.param & 0xfff) == 12));
}

// Gives 0 for a null sequence or before the base is set. automate_walk_begin takes a 0 list as
// empty, so callers can pass the result straight on.
uint64_t list_in(uint64_t seq, uint64_t track) {
    auto list_of = fn<list_fn>(autoseq_off::track_list);
    return seq && list_of ? list_of(seq, track, 0) : 0;
}

// Walks the whole list until the first match, so a param without events costs a full pass. An
// empty or null list gives false.
bool lane_present(uint64_t list, uint32_t param) {
    automate_event ev;
    for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev);
         automate_walk_next(w))
        if ((ev.type & 0xff) == 2 && ev.target == 257 && ev.param == param) return true;
    return false;
}

// What a scan gathers for one param. The curve flag, anchor, end and last value come from the
// current sequence only; a lane found just in other sequences keeps curve 0 and last_tick -1.
struct lane_info {
    uint32_t param;
    int curve, has_anchor, has_end;
    float anchor, end, last;
    int64_t last_tick;
};

} // namespace

rest_registry* autoseq_registry() { return &g_reg; }
uint64_t autoseq_base() { return g_base.load(); }
int autoseq_enabled() { return g_enabled.load(std::memory_order_acquire); }
int autoseq_is_debug() { return g_debug.load(); }
// Counts entries that still carry a project; those handed back by a scan have theirs set to 0 and
// drop out.
int autoseq_parked_in_use() {
    int n = 0;
    for (const parked_rest& p : g_parked) n += p.project != 0;
    return n;
}

// The average divides by calls only when there were some. Time is summed only in debug mode while
// calls are counted in either case, so without debug the times stay 0.
void autoseq_counters_line(int used_slots) {
    const long calls = g_n.calls.load();
    zov_log("autoseq: on %d used %d calls %ld captures %ld applies %ld hand %ld dtors %ld cleared "
            "%ld ours max_ns %ld avg_ns %ld dtor_other %ld parked %ld bound %ld ring %d\n",
            autoseq_enabled(), used_slots, calls, g_n.captures.load(), g_n.applies.load(),
            g_n.hand.load(), g_n.dtors.load(), g_n.cleared.load(), g_n.max_ns.load(),
            calls ? g_n.total_ns.load() / calls : 0L, g_n.dtor_other.load(), g_n.parked.load(),
            g_n.bound.load(), autoseq_parked_in_use());
}

void autoseq_test_reset() {
    g_base.store(0);
    g_enabled.store(0);
    g_debug.store(0);
    g_owner.store(0);
    for (rest_entry& e : g_reg.slot) {
        e.version.store(0);
        e.track.store(0);
        e.param.store(0);
        e.rest.store(0);
        e.curve_here.store(0);
        e.fx.store(0);
    }
    g_reg.count.store(0);
    memset(g_parked, 0, sizeof g_parked);
    g_parked_head = 0;
    g_sync_count = 0;
    g_sync_ran = 0;
    g_n.calls = g_n.captures = g_n.applies = g_n.hand = g_n.dtors = g_n.cleared = 0;
    g_n.dtor_other = g_n.parked = g_n.bound = g_n.total_ns = g_n.max_ns = 0;
    cpguard_skips();
}

// Sets the state autoseq_init would leave, but installs no hooks: the caller supplies the three
// functions the hooks pass on to. The reset has to come first because it clears the base and the
// enabled flag.
void autoseq_test_set(uint64_t base, int debug, autoseq_restore_fn restore, autoseq_dtor_fn dtor,
                      autoseq_fxset_fn fxset) {
    autoseq_test_reset();
    g_base.store(base);
    g_debug.store(debug);
    cpguard_init(base);
    g_restore_stock.store(restore);
    g_dtor_stock.store(dtor);
    g_fxset_stock.store(fxset);
    g_enabled.store(1);
}

// The exchange on the base lets only the first call with a non-zero base go on, so the hooks are
// not wrapped twice. The feature is enabled only once all three wraps have succeeded.
void autoseq_init(uint64_t base) {
    uint64_t none = 0;
    if (!base || !g_base.compare_exchange_strong(none, base)) return;
    const char* d = getenv("BRINZO_DEBUG");
    g_debug.store(d && d[0] == '1');
    cpguard_init(base);
    void* r = zov_hook_wrap(base + autoseq_off::restore,
                            reinterpret_cast<void*>(autoseq_restore_hook), "autoseq_restore");
    g_restore_stock.store(reinterpret_cast<autoseq_restore_fn>(r));
    zov_log("cpguard: restore guard %s\n", r ? "on" : "failed");
    // Without this hook nothing else is installed. If a later wrap fails instead, this one stays:
    // it still runs the restore guard and the stock call, and finds an empty registry because
    // autoseq_set refuses to write while disabled.
    if (!r) return;
    void* t = zov_hook_wrap(base + autoseq_off::track_dtor,
                            reinterpret_cast<void*>(autoseq_dtor_hook), "autoseq_dtor");
    g_dtor_stock.store(reinterpret_cast<autoseq_dtor_fn>(t));
    if (!t) {
        zov_log("autoseq: track dtor wrap failed -- off\n");
        return;
    }
    void* f = zov_hook_wrap(base + autoseq_off::fx_set,
                            reinterpret_cast<void*>(autoseq_fxset_hook), "autoseq_fxset");
    g_fxset_stock.store(reinterpret_cast<autoseq_fxset_fn>(f));
    if (!f) {
        zov_log("autoseq: fxset wrap failed -- off\n");
        return;
    }
    // Stored last with release order, so a thread that sees the flag set also sees the stock
    // pointers stored above.
    g_enabled.store(1, std::memory_order_release);
    zov_log("autoseq: on\n");
}

// Adds or updates the entry for a track and param. With keep set, an existing entry holds on to
// its rest and takes only the new curve flag and fx; a new entry takes value in either case.
void autoseq_set(uint64_t track, uint32_t param, int curve_here, uint64_t fx, int keep,
                 float value) {
    if (!track || !autoseq_enabled()) return;
    note_owner();
    const int n = used();
    int free_slot = -1;
    for (int i = 0; i < n; i++) {
        rest_entry& e = g_reg.slot[i];
        const uint64_t t = e.track.load(std::memory_order_acquire);
        if (!t) {
            // Only remembered for now: the same track and param may still turn up in a later slot,
            // and taking the hole at once would create a duplicate.
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (t == track && e.param.load(std::memory_order_acquire) == param) {
            const float v = keep ? e.rest.load(std::memory_order_acquire) : value;
            // A lost claim is logged and given up. Falling through to a free slot here would leave
            // two entries for one lane.
            if (!write_entry(e, track, track, param, v, curve_here, fx))
                zov_log("autoseq: slot %d busy -- track %p param %#x not written\n", i, (void*)track, param);
            return;
        }
    }
    if (free_slot >= 0 && write_entry(g_reg.slot[free_slot], 0, track, param, value, curve_here, fx))
        return;
    // Reached when there was no hole or its claim failed. The slot just past the count is filled
    // while scans cannot see it yet, then the count is moved from n to n + 1.
    if (n < k_rest_slots && write_entry(g_reg.slot[n], 0, track, param, value, curve_here, fx)) {
        int seen = n; // only once the entry is complete, and never back
        // If another writer has already moved the count, the exchange fails and leaves the newer
        // value standing.
        g_reg.count.compare_exchange_strong(seen, n + 1, std::memory_order_acq_rel);
        return;
    }
    // There was room, but the claims were lost, which is reported apart from a full registry.
    if (free_slot >= 0 || n < k_rest_slots) {
        zov_log("autoseq: slot busy -- track %p param %#x not written\n", (void*)track, param);
        return;
    }
    zov_log("autoseq: registry full (%d) -- track %p param %#x stays stock\n", k_rest_slots,
            (void*)track, param);
}

// Marks the lane as having a curve in the current sequence. For a known lane the given value is
// logged but not stored: the rest from before the curve is the one to return to.
void autoseq_note(uint64_t track, uint32_t param, uint64_t fx, float value) {
    const bool known = find(track, param) >= 0;
    autoseq_set(track, param, 1, fx, known ? 1 : 0, value);
    zov_log("autoseq: T %p param %#x rest %.4f fx %p (%s)\n", (void*)track, param, value,
            (void*)fx, known ? "known: rest kept" : "new");
}

// Returns 1 and fills out, which may be null, when the lane is known. On 0 out is untouched, so
// callers must check the result before using the value.
int autoseq_rest(uint64_t track, uint32_t param, float* out) {
    if (!track || !autoseq_enabled()) return 0;
    const int i = find(track, param);
    if (i < 0) return 0;
    if (out) *out = g_reg.slot[i].rest.load(std::memory_order_acquire);
    return 1;
}

// Tells three cases apart: -1 when disabled or no volume entry exists, 0 when the entry has no
// curve in the current sequence, and 1 when it has. Entries with an fx are passed over.
int autoseq_volume_curve_here(uint64_t track) {
    if (!track || !autoseq_enabled()) return -1;
    const int n = used();
    for (int i = 0; i < n; i++) {
        const rest_entry& e = g_reg.slot[i];
        if (e.track.load(std::memory_order_acquire) == track &&
            e.param.load(std::memory_order_acquire) == 7 && !e.fx.load(std::memory_order_acquire))
            return e.curve_here.load(std::memory_order_acquire) ? 1 : 0;
    }
    return -1;
}

// Moves a stored volume rest along with a step, but only if the rest was exactly the old value.
// With a step from 0.8 to 0.7, a rest of 0.8 becomes 0.7 while a rest of 0.5 stays.
void autoseq_volume_step(uint64_t track, float from, float to) {
    if (!autoseq_enabled() || !track) return;
    // Values are compared by their bits, so the match is exact: 0.0 and -0.0 count as different,
    // and a NaN equals itself.
    uint32_t fb, tb;
    memcpy(&fb, &from, 4);
    memcpy(&tb, &to, 4);
    if (fb == tb) return;
    const int n = used();
    for (int i = 0; i < n; i++) {
        rest_entry& e = g_reg.slot[i];
        if (e.track.load(std::memory_order_acquire) != track ||
            e.param.load(std::memory_order_acquire) != 7 || e.fx.load(std::memory_order_acquire))
            continue;
        const float r = e.rest.load(std::memory_order_acquire);
        uint32_t rb;
        memcpy(&rb, &r, 4);
        if (rb != fb) continue;
        if (!write_entry(e, track, track, 7, to, e.curve_here.load(std::memory_order_acquire), 0))
            continue;
        zov_log("autoseq: volume step: T %p rest %.4f -> %.4f\n", (void*)track, from, to);
    }
}

// Collects the track's lanes from all sequences, then gives each a rest. With bind 0 the rest
// comes from the events or the live value and replaces any entry; with bind 1 only unknown lanes
// are filled, from parked rests of the same project, track name and param. Returns the number of
// lanes handed to autoseq_set.
int autoseq_scan_track(uint64_t project, uint64_t sequence, int index, uint64_t track,
                       int bind) {
    if (!project || !track) return 0;
    char name[32] = "";
    if (bind) {
        // A bind needs a name to match on. Checking the ring first avoids walking 128 sequences
        // for a track that has nothing parked.
        if (!track_name(track, name)) return 0;
        bool any = false;
        for (const parked_rest& p : g_parked)
            if (p.project == project && strcmp(p.track_name, name) == 0) any = true;
        if (!any) return 0;
    }
    auto seq_at = fn<sequence_fn>(autoseq_off::sequence_at);
    if (!seq_at) return 0;
    lane_info lanes[8];
    int nl = 0;
    const int64_t cur_len = seq_length(sequence);
    for (int j = 0; j < 128; j++) {
        const uint64_t s = seq_at(project, j);
        if (!s) continue;
        const uint64_t list = list_in(s, track);
        automate_event ev;
        for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev);
             automate_walk_next(w)) {
            if (!counted(ev)) continue;
            int k = 0;
            while (k < nl && lanes[k].param != ev.param) k++;
            if (k == nl) {
                if (nl == 8) continue;
                // The -1 tick lasts until an event of the current sequence is seen, so it cannot
                // pass the last-point test below.
                lanes[nl++] = lane_info{ev.param, 0, 0, 0, 0, 0, 0, -1};
            }
            // Lanes of other sequences still get an entry, because their curve may start when the
            // host switches sequence. Their values say nothing about the current one, so only the
            // param is kept.
            if (s != sequence) continue;
            lane_info& l = lanes[k];
            l.curve = 1;
            if (ev.tick == 0 && (ev.type & 0x100)) {
                l.has_anchor = 1;
                l.anchor = ev.value;
            }
            // The walk runs in tick order, so with several points at or past the length the last
            // one wins. In a sequence of length 640, points at 640 and 650 leave the value from
            // 650.
            if (cur_len > 0 && ev.tick >= cur_len) {
                l.has_end = 1;
                l.end = ev.value;
            }
            l.last = ev.value;
            l.last_tick = ev.tick;
        }
    }
    const uint64_t program = program_of(track);
    auto get = fn<getter_fn>(autoseq_off::getter);
    int written = 0;
    for (int k = 0; k < nl; k++) {
        const lane_info& l = lanes[k];
        // The upper digit of the param picks the slot: 0x600c gives 0 and 0x900c gives 3. Param 7
        // is the volume and takes -1.
        const int slot = l.param == 7 ? -1 : (int)((l.param - 0x6000) >> 12);
        float live = 0;
        uint64_t fx = 0;
        if (slot < 0) {
            live = get && program ? get(program, 257, 7) : 0.0f;
        } else {
            // If these functions are absent, the live value is -1 and the fx is 0.
            live = padmix_track_get ? padmix_track_get(program, slot, 12) : -1.0f;
            fx = padmix_track_fx ? padmix_track_fx(program, slot) : 0;
        }
        if (!bind) {
            float rest;
            const char* source;
            // Sources in falling order: the end point, the anchor at tick 0, the last point if its
            // tick is a positive multiple of 40, then the live value. A last point at tick 120
            // qualifies, one at 130 does not.
            if (l.has_end) rest = l.end, source = "end";
            else if (l.has_anchor) rest = l.anchor, source = "anchor";
            else if (l.curve && l.last_tick > 0 && l.last_tick % 40 == 0) rest = l.last, source = "last";
            else rest = live, source = "live";
            autoseq_set(track, l.param, l.curve, fx, 0, rest);
            zov_log("autoseq: load T%02d param %#x curve here %d rest %.4f (%s) len %ld\n",
                    index + 1, l.param, l.curve, rest, source, (long)cur_len);
            written++;
            continue;
        }
        // An entry that survived holds a newer rest than anything parked for this lane.
        if (find(track, l.param) >= 0) continue;
        // Searches from the newest entry back, so a track parked several times gets its latest
        // rest. With the head at 0, back 1 lands on the last slot of the ring; the added two
        // lengths keep the remainder from going negative.
        for (int back = 1; back <= k_parked_slots; back++) {
            parked_rest& p =
                g_parked[(g_parked_head - back + 2 * k_parked_slots) % k_parked_slots];
            if (p.project != project || p.param != l.param || strcmp(p.track_name, name) != 0)
                continue;
            // Each parked rest is used once, so a later undo does not get the same one again. Only
            // the project is cleared, which is why the rest can still be read below.
            p.project = 0;
            autoseq_set(track, l.param, l.curve, fx, 0, p.rest);
            g_n.bound++;
            zov_log("autoseq: undo: T%02d \"%s\" param %#x curve here %d rest %.4f (parked)\n",
                    index + 1, name, l.param, l.curve, p.rest);
            written++;
            break;
        }
    }
    return written;
}

// Rebuilds the registry for the project now open. Parked rests are dropped, entries of tracks that
// are gone are cleared, and then each drum track is scanned afresh.
void autoseq_loaded() {
    const uint64_t project = project_now();
    if (!autoseq_enabled() || !project) return;
    note_owner();
    memset(g_parked, 0, sizeof g_parked);
    g_parked_head = 0;
    uint64_t tracks[k_drum_tracks_max];
    const int nt = drum_tracks(tracks);
    int dropped = 0;
    const int n = used();
    for (int i = 0; i < n; i++) {
        const uint64_t t = g_reg.slot[i].track.load(std::memory_order_acquire);
        // Old tracks are recognised by address only, without reading through them, since they may
        // already be freed.
        if (!t) continue;
        bool live = false;
        for (int k = 0; k < nt; k++) live |= tracks[k] == t;
        if (live) continue;
        dropped += clear_entry(g_reg.slot[i], t);
    }
    if (dropped) zov_log("autoseq: load: %d entries of old tracks dropped\n", dropped);
    const uint64_t seq = zov_peek_ptr(project + 456);
    int curves = 0;
    for (int k = 0; k < nt; k++) curves += autoseq_scan_track(project, seq, k, tracks[k], 0);
    zov_log("autoseq: load: %d curves on %d drum tracks\n", curves, nt);
}

// Brings the registry back in line after a history step. Tracks without entries are first bound to
// parked rests, then each entry's curve flag is set from the events now in the current sequence.
void autoseq_history_done() {
    const uint64_t project = project_now();
    if (!autoseq_enabled() || !project) return;
    note_owner();
    uint64_t tracks[k_drum_tracks_max];
    const int nt = drum_tracks(tracks);
    const uint64_t seq = zov_peek_ptr(project + 456);
    bool parked = false;
    for (const parked_rest& p : g_parked) parked |= p.project == project;
    // Only tracks with no entry at all are scanned, as the destructor hook clears all the lanes of
    // a track together.
    if (parked)
        for (int k = 0; k < nt; k++)
            if (!has_any(tracks[k])) autoseq_scan_track(project, seq, k, tracks[k], 1);
    const int n = used();
    for (int i = 0; i < n; i++) {
        rest_entry& e = g_reg.slot[i];
        const uint64_t t = e.track.load(std::memory_order_acquire);
        if (!t) continue;
        const uint32_t param = e.param.load(std::memory_order_acquire);
        const int here = lane_present(list_in(seq, t), param) ? 1 : 0;
        // Unchanged entries are not written, which avoids needless claims against the restore
        // hook.
        if (here == e.curve_here.load(std::memory_order_acquire)) continue;
        if (!write_entry(e, t, t, param, e.rest.load(std::memory_order_acquire), here,
                         e.fx.load(std::memory_order_acquire)))
            continue;
        zov_log("autoseq: history: T %p param %#x curve here %d\n", (void*)t, param, here);
    }
}

// Keeps lanes at their rest when a curve ends. After the stock restore it compares the stored
// curve flag with what the restored list holds: leaving a curve writes the rest back, and a volume
// without a curve has its present value captured as the rest.
uint64_t autoseq_restore_hook(uint64_t restore, uint64_t second) {
    // When the guard refuses, the stock function is not run and the caller gets 0.
    if (!cp_restore_safe(restore)) return 0;
    const autoseq_restore_fn stock = g_restore_stock.load(std::memory_order_acquire);
    // Stock runs first, so the values written below come after whatever it sets. Each later exit
    // returns its result unchanged.
    const uint64_t result = stock ? stock(restore, second) : 0;
    const int n = used();
    if (!n || !plausible(restore)) return result;
    const uint64_t track = zov_peek_ptr(restore + 256);
    if (!plausible(track)) return result;
    const uint32_t w160 = zov_peek_u32(restore + 160, 0), w72 = zov_peek_u32(restore + 72, 0);
    if (w160 != 0 && w160 != w72) return result;
    const uint64_t program = zov_peek_ptr(track + 3000);
    if (!plausible(program)) return result;
    const bool timed = g_debug.load(std::memory_order_relaxed);
    const int64_t t0 = timed ? now_ns() : 0;
    g_n.calls.fetch_add(1, std::memory_order_relaxed);

    uint64_t list = 0;
    const uint64_t vb = zov_peek_ptr(restore + 416), ve = zov_peek_ptr(restore + 424);
    // An empty or unreadable range leaves the list at 0. Each lane then counts as absent, and
    // those that had a curve go back to their rest.
    if (plausible(vb) && ve > vb) {
        const uint64_t rec = zov_peek_ptr(vb + 8);
        list = rec ? zov_peek_ptr(rec + 24) : 0;
    }
    auto direct = fn<direct_fn>(autoseq_off::direct_write);
    for (int i = 0; i < n; i++) {
        rest_entry& e = g_reg.slot[i];
        // Reads the fields between two looks at the version. If it was odd, or differs at the
        // second look, the values may belong to two different writes and the slot is skipped for
        // this call.
        const uint32_t v = e.version.load(std::memory_order_acquire);
        if ((v & 1) || e.track.load(std::memory_order_acquire) != track) continue;
        const uint32_t param = e.param.load(std::memory_order_acquire);
        const int curve = e.curve_here.load(std::memory_order_acquire);
        const uint64_t fx = e.fx.load(std::memory_order_acquire);
        const float rest = e.rest.load(std::memory_order_acquire);
        if (e.version.load(std::memory_order_acquire) != v) continue;
        int present = 0;
        if (plausible(list)) {
            // A circular chain whose head sits inside the list object: each link has its next
            // pointer at 0 and a tree node at 16, with that node's event at 32. Only events
            // reached through this chain count as present, not the whole tree.
            const uint64_t head = list + 168, header = list + 104;
            uint64_t node = zov_peek_ptr(head);
            // The limit of 256 links ends the walk if the chain does not lead back to its head.
            for (int k = 0; k < 256 && node != head && plausible(node) && !present; k++) {
                const uint64_t tn = zov_peek_ptr(node + 16);
                automate_event ev;
                if (tn != header && plausible(tn) && zov_peek_mem(tn + 32, &ev, sizeof ev) == 0 &&
                    (ev.type & 0xff) == 2 && ev.target == 257 && ev.param == param)
                    present = 1;
                node = zov_peek_ptr(node);
            }
        }
        float vol = 0;
        // Uses the curve flag from before this call. On the step from a sequence without a volume
        // curve into one that has it, the flag is still 0 and the volume is saved as the value to
        // return to.
        const bool capture = param == 7 && !fx && !curve && read_float(program + 2424, &vol);
        // The curve was there before and is gone now. With a stored rest of 0.8, the lane goes
        // back to 0.8 instead of staying at the curve's last value.
        if (curve && !present && direct) {
            // The curve flag is still 1 during this call, so if the write reaches
            // autoseq_fxset_hook it is not taken for a hand move.
            direct(program, 257, param, rest);
            g_n.applies.fetch_add(1, std::memory_order_relaxed);
        }
        // The slot may have been cleared or reused since it was read; then the result of this call
        // is not stored in it.
        if (!claim(e, track, param, true)) continue;
        if (capture) {
            e.rest.store(vol, std::memory_order_release);
            g_n.captures.fetch_add(1, std::memory_order_relaxed);
        }
        e.curve_here.store(present, std::memory_order_release);
        release(e);
    }
    if (timed) {
        const long dt = (long)(now_ns() - t0);
        g_n.total_ns.fetch_add(dt, std::memory_order_relaxed);
        long mx = g_n.max_ns.load(std::memory_order_relaxed);
        // Raises the maximum without a lock: a failed exchange reloads mx, and the loop ends once
        // another thread has stored a value at least as large.
        while (dt > mx && !g_n.max_ns.compare_exchange_weak(mx, dt)) {
        }
    }
    return result;
}

// Saves the rests of a dying track for a later undo and clears its entries. This must happen
// before the stock destructor, while the name and the volume can still be read.
uint64_t autoseq_dtor_hook(uint64_t track) {
    g_n.dtors.fetch_add(1, std::memory_order_relaxed);
    const long owner = g_owner.load(std::memory_order_acquire);
    // Other threads only clear entries; the ring and the project are left to the owner thread.
    const bool on_owner = owner && owner == tid();
    const uint64_t project = on_owner ? project_now() : 0;
    char name[32] = "";
    bool named = false, name_read = false;
    const int n = used();
    for (int i = 0; track && i < n; i++) {
        rest_entry& e = g_reg.slot[i];
        if (e.track.load(std::memory_order_acquire) != track) continue;
        if (on_owner) {
            // Read at most once, and only if the track has an entry, so tracks the registry does
            // not know cost just the scan.
            if (!name_read) {
                named = track_name(track, name);
                name_read = true;
            }
            if (project && named) {
                const uint32_t param = e.param.load(std::memory_order_acquire);
                float rest = e.rest.load(std::memory_order_acquire);
                // Without a curve the player may have moved the volume since the rest was stored,
                // so the live value is preferred. If it cannot be read, the stored rest is parked.
                if (param == 7 && !e.curve_here.load(std::memory_order_acquire) &&
                    !e.fx.load(std::memory_order_acquire)) {
                    float vol;
                    const uint64_t program = zov_peek_ptr(track + 3000);
                    if (program && read_float(program + 2424, &vol)) rest = vol;
                }
                // A full ring overwrites its oldest entry.
                parked_rest& p = g_parked[g_parked_head];
                p.project = project;
                p.param = param;
                p.rest = rest;
                memcpy(p.track_name, name, sizeof p.track_name);
                g_parked_head = (g_parked_head + 1) % k_parked_slots;
                g_n.parked.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            g_n.dtor_other.fetch_add(1, std::memory_order_relaxed);
        }
        // Done on whichever thread destroys the track. Entries are found by address, so one left
        // behind would pass to a new track allocated in the same place.
        if (clear_entry(e, track)) g_n.cleared.fetch_add(1, std::memory_order_relaxed);
    }
    const autoseq_dtor_fn stock = g_dtor_stock.load(std::memory_order_acquire);
    return stock ? stock(track) : 0;
}

// Follows direct changes of an effect's value 12, the same number the fx lane params carry in
// their low 12 bits. While the lane has no curve in the current sequence, the new value becomes
// its rest.
uint64_t autoseq_fxset_hook(uint64_t effect, uint32_t index, float value) {
    if (effect && index == 12) {
        const int n = used();
        for (int i = 0; i < n; i++) {
            rest_entry& e = g_reg.slot[i];
            const uint64_t t = e.track.load(std::memory_order_acquire);
            const uint32_t param = e.param.load(std::memory_order_acquire);
            // With a curve here the write may come from the curve itself and must not replace the
            // rest. The cheap tests come before the claim, so unrelated slots are not touched.
            if (e.fx.load(std::memory_order_acquire) != effect || !t ||
                e.curve_here.load(std::memory_order_acquire) || !claim(e, t, param, true))
                continue;
            // checked again under the claim: the slot may have changed hands meanwhile
            if (e.fx.load(std::memory_order_acquire) == effect &&
                !e.curve_here.load(std::memory_order_acquire)) {
                e.rest.store(value, std::memory_order_release);
                g_n.hand.fetch_add(1, std::memory_order_relaxed);
            }
            release(e);
        }
    }
    const autoseq_fxset_fn stock = g_fxset_stock.load(std::memory_order_acquire);
    return stock ? stock(effect, index, value) : 0;
}

// Walks the lanes of each known drum track in all 128 sequences from the last event backwards.
// With sync set, the last point at or past the end gets the lane's rest and the change is
// recorded; without it, the points are only logged.
void autoseq_end_points(int sync) {
    const uint64_t project = project_now();
    if (!project) return;
    // Volume rests are refreshed from the live value first, since the player may have moved the
    // volume since the last restore.
    if (sync) {
        const int n = used();
        for (int i = 0; i < n; i++) {
            rest_entry& e = g_reg.slot[i];
            const uint64_t t = e.track.load(std::memory_order_acquire);
            if (!t || e.param.load(std::memory_order_acquire) != 7 ||
                e.curve_here.load(std::memory_order_acquire) ||
                e.fx.load(std::memory_order_acquire))
                continue;
            const uint64_t program = zov_peek_ptr(t + 3000);
            float vol;
            if (program && read_float(program + 2424, &vol))
                write_entry(e, t, t, 7, vol, 0, 0);
        }
    }
    auto seq_at = fn<sequence_fn>(autoseq_off::sequence_at);
    uint64_t tracks[k_drum_tracks_max];
    const int nt = drum_tracks(tracks);
    int written = 0, right = 0, skipped = 0;
    for (int k = 0; k < nt && seq_at; k++) {
        if (!has_any(tracks[k])) continue;
        for (int j = 0; j < 128; j++) {
            const uint64_t s = seq_at(project, j);
            const uint64_t list = list_in(s, tracks[k]);
            if (!list) continue;
            const int64_t len = seq_length(s);
            // With an unknown length each event would pass for an end point and be overwritten.
            if (sync && len <= 0) continue;
            uint32_t seen[8];
            int ns = 0, points = 0;
            automate_event ev;
            for (automate_walk w = automate_walk_begin(list, true); automate_walk_event(w, &ev);
                 automate_walk_next(w, true)) {
                // Going backwards, the first event before the end means that no end points remain.
                // The log pass goes on, because it also counts the points inside the sequence.
                if (sync && ev.tick < len) break;
                if (!counted(ev)) continue;
                points++;
                int q = 0;
                while (q < ns && seen[q] != ev.param) q++;
                // Only a param's last point is its end point; earlier ones beyond the length are
                // just logged.
                if (q < ns) {
                    if (!sync && ev.tick >= len)
                        zov_log("autoseq: tail T%02d S%d param %#x tick %ld = %.4f\n", k + 1,
                                j + 1, ev.param, (long)ev.tick, ev.value);
                    continue;
                }
                if (ns == 8) continue;
                seen[ns++] = ev.param;
                // The last point lies inside the sequence, so this lane has no end point. The
                // param is already in seen, so earlier points do not take its place.
                if (ev.tick < len) continue;
                float rest;
                if (!autoseq_rest(tracks[k], ev.param, &rest)) continue;
                if (!sync) {
                    zov_log("autoseq: end T%02d S%d param %#x tick %ld = %.4f (rest %.4f)\n",
                            k + 1, j + 1, ev.param, (long)ev.tick, ev.value, rest);
                    continue;
                }
                uint32_t ob, nb;
                memcpy(&ob, &ev.value, 4);
                memcpy(&nb, &rest, 4);
                if (ob == nb) {
                    right++;
                    continue;
                }
                // Without a record the old value could not be put back after the save, so the
                // point is left as it is.
                if (g_sync_count >= k_sync_items) {
                    skipped++;
                    continue;
                }
                // The save step runs where the host saves: a plain store into its event.
                const uint64_t at = w.node + 32 + 20;
                // Keeps the tick and both bit patterns, by which autoseq_save_end finds the event
                // again and checks that it is unchanged.
                g_sync[g_sync_count++] =
                    end_point_sync{project, s, tracks[k], j, ev.param, ev.tick, ob, nb};
                memcpy(reinterpret_cast<void*>(at), &rest, 4);
                written++;
                zov_log("autoseq: sync T%02d S%d param %#x tick %ld: %.4f -> %.4f\n", k + 1,
                        j + 1, ev.param, (long)ev.tick, ev.value, rest);
            }
            if (!sync && points)
                zov_log("autoseq: end T%02d S%d lane points %d\n", k + 1, j + 1, points);
        }
    }
    if (sync && (written || skipped))
        zov_log("autoseq: sync: %d end points written, %d already right, %d skipped (list full)\n",
                written, right, skipped);
    if (!sync) zov_log("autoseq: ends: done\n");
}

// Call before the host writes the project, and pair it with autoseq_save_end. The list is emptied
// before the early exits, so a save without a sync has nothing to put back.
void autoseq_save_begin() {
    g_sync_count = 0;
    g_sync_ran = 0;
    if (!autoseq_enabled()) return;
    // On Linux the main thread's id equals the process id. Elsewhere the plain stores into host
    // events could run against the host's own changes.
    if (tid() != (long)getpid()) {
        zov_log("autoseq: save not on the message thread -- no sync\n");
        return;
    }
    const int64_t t0 = now_ns();
    autoseq_end_points(1);
    g_sync_end_ns = now_ns();
    g_sync_us = (g_sync_end_ns - t0) / 1000;
    g_sync_ran = 1;
}

// Undoes the changes made for the save, so the open project keeps the end points it had. The
// events are looked up again rather than reached by saved addresses, since nodes may have been
// freed meanwhile.
void autoseq_save_end() {
    if (g_debug.load() && g_sync_ran)
        zov_log("autoseq: save sync %ld us, stock save %ld us\n", (long)g_sync_us,
                (long)((now_ns() - g_sync_end_ns) / 1000));
    int back = 0;
    auto seq_at = fn<sequence_fn>(autoseq_off::sequence_at);
    const uint64_t project = project_now();
    uint64_t tracks[k_drum_tracks_max];
    const int nt = g_sync_count ? drum_tracks(tracks) : 0;
    for (int i = 0; i < g_sync_count && seq_at; i++) {
        const end_point_sync& s = g_sync[i];
        // The sequence and track must still be the project's: the save may have run an edit.
        bool track_live = false;
        for (int k = 0; k < nt; k++) track_live |= tracks[k] == s.track;
        // The recorded pointers are compared with the live ones before anything is read through
        // them; a record that no longer fits is dropped.
        if (!track_live || project != s.project || seq_at(project, s.index) != s.sequence) continue;
        automate_event ev;
        for (automate_walk w = automate_walk_begin(list_in(s.sequence, s.track), true);
             automate_walk_event(w, &ev); automate_walk_next(w, true)) {
            // The walk runs backwards, so once the ticks are below the recorded one the event is
            // gone.
            if (ev.tick < s.tick) break;
            uint32_t now;
            memcpy(&now, &ev.value, 4);
            // The value must still be the one written for the save. If something else has changed
            // it since, that newer value stays.
            if (ev.tick != s.tick || !counted(ev) || ev.param != s.param || now != s.new_value)
                continue;
            memcpy(reinterpret_cast<void*>(w.node + 32 + 20), &s.old_value, 4);
            back++;
            break;
        }
    }
    if (g_sync_count) zov_log("autoseq: save: %d end points put back after the save\n", back);
    // Emptied so that a second call cannot apply the same records again.
    g_sync_count = 0;
    g_sync_ran = 0;
}
