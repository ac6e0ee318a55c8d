// Submix 2-8. The audio side only reads the program table's keys (published with release after
// their records) and works through the host's own buffer functions: no lock, no allocation.
#include "padmix/submix.h"
#include "padmix/logtext.h"

#include "core/hostcall.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

using submix_fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t);
// The stock functions by wrap, where the wrap entries read them too.
extern "C" submix_fn8 submix_stock[16];
// Gives the host Submix 2-8 by wrapping its functions and keeping extra sets of audio records. The
// global output bus gets set A, one record per submix; each program's local bus gets a set F_p of
// seven, found through the key table. Route resolution hands these records out, submix_psum_after
// folds F_p into A, and submix_bus_before makes the stock bus processing run on A. Clear hooks
// empty A, and a destroyed program's set waits in the retire list. submix_init sets g.on after the
// main wraps are in.
submix_fn8 submix_stock[16];

namespace {

using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
using buf1_fn = void (*)(uint64_t, uint32_t);
using buf2_fn = void (*)(uint64_t, uint64_t, uint32_t);
using addtrack_fn = void (*)(uint64_t, int, int);
using busctor_fn = void (*)(uint64_t bus, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t, uint64_t, const host_string*, int, uint64_t);
using register_fn = void (*)(uint64_t, uint64_t, int);

// Layout used throughout: a record has its channel count at 0, frames at 4, channel pointers at
// 16, the allocated block at 24 and the clear flag at 296. A set has its record pointer at 8 and
// its record count at 320.
constexpr size_t k_rec = 304, k_set = 360;
constexpr uint64_t k_ob_records = 16, k_ob_route = 0x148, k_prog_ob = 0xb98;
constexpr uint64_t k_mixer_ob = 0x130, k_mixer_vec = 0x100, k_proj_list = 0x1288;

// These values index submix_stock, and those before W_HIDE must match the order of the rows in
// submix_init. W_HIDE and W_PROBE come last because they are installed in debug runs alone.
enum wrap_id { W_RESIZE, W_CLEAR, W_RESOLVE, W_BUS, W_V57, W_TAP, W_ECLEAR, W_STEM, W_REC,
               W_CREATE, W_PSUM, W_DTOR, W_ISSUE, W_OBCTOR, W_HIDE, W_PROBE, W_COUNT };

// Debug counters, in the order the stats line gives them.
enum counter_id { C_CLEAR, C_RESOLVE, C_FOLD, C_V57, C_V57_LOCAL, C_TAP, C_ECLEAR, C_STEM, C_REC,
                  C_BUS_BAD, C_LRESOLVE, C_ESUM, C_COUNT };

// The first 8 distinct thread ids seen, each claimed in the first free place.
struct tid_list {
    std::atomic<long> id[8];
};

// The key is the address of a program's local output bus, or 0 for a free place. The set is stored
// before the key, so a reader that meets a new key also finds its set.
struct slot {
    std::atomic<uint64_t> key;
    std::atomic<uint64_t> set; // F_p's bus_set
};

// A destroyed program's records wait here until the audio side can no longer hold them: freed
// once the clear hook (the start of an audio cycle) has run twice since.
constexpr int k_retire_max = 32;
struct retired {
    uint64_t set;
    uint32_t clears;
};

struct submix_state {
    uint64_t base;
    int debug;
    std::atomic<int> on, inited;
    buf1_fn zero;
    buf2_fn copy, add;
    // fg is the set that owns the memory, a the address of its records, and ob the global output
    // bus they stand in for.
    std::atomic<uint64_t> ob, fg, a;
    // Learned from the clear hooks, not at construction, so the bus wrap leaves stock alone until
    // a first clear has run.
    uint64_t mixer;
    uint64_t vec; // the mixer's bus vector once the buses were made
    slot table[k_submix_table];
    // One past the highest place used so far. Outside the test reset it does not go down; freed
    // places below it are filled again.
    std::atomic<int> hwm;
    int live;
    int refused;
    uint64_t caller_for_test;
    int test_buses; // tests: bus count of the mixer when no vector is there
    std::atomic<uint32_t> count[C_COUNT];
    // Only rises between two stats lines; the line takes the value and puts 0 back.
    std::atomic<uint32_t> a0peak; // float bits
    std::atomic<int> stem_seen;
    tid_list render_tids, psum_tids;
    std::atomic<uint32_t> clears; // every clear hook call
    retired retire[k_retire_max]; // under the table lock
    int retire_count;
    int retire_full_logged;
    host_ui_post_fn ui_post;
    host_route_set_fn route_set;
};
submix_state g;
static_assert(W_RESIZE == 0 && W_CLEAR == 1 && W_ECLEAR == 6 && W_CREATE == 9 && W_PSUM == 10 &&
                  W_OBCTOR == 13,
              "the wrap entries read their stock pointers by these places");
// Held by those who change the table or the retire list. The audio side's lookup does without it
// and relies on the order of the stores.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
int g_no_thread_for_test;
int (*g_tracks_for_test)(uint64_t*);

long tid() { return (long)syscall(SYS_gettid); }

// Removes the pointer authentication bits and the load address, so that the result can be compared
// with the fixed call-site offsets.
uint64_t caller_off(uint64_t ra) {
    if (g.caller_for_test) return g.caller_for_test;
    return zov_strip_pac(ra) - g.base;
}

uint8_t* rec(uint64_t records, int k) { return reinterpret_cast<uint8_t*>(records + k_rec * k); }
// Bit 0 set means the record holds nothing to mix: clear_a skips such a record, and fold copies
// over it instead of adding to it.
bool is_clear(uint64_t r) { return *reinterpret_cast<uint8_t*>(r + 296) & 1; }
// Changes bit 0 alone and leaves the other bits of the byte as they were.
void set_clear(uint64_t r, bool c) {
    uint8_t* b = reinterpret_cast<uint8_t*>(r + 296);
    *b = (uint8_t)((*b & ~1) | (c ? 1 : 0));
}
int channels(uint64_t r) { int32_t n; memcpy(&n, (void*)r, 4); return n; }
uint32_t frames_of(uint64_t r) { uint32_t n; memcpy(&n, (void*)(r + 4), 4); return n; }
// Gives 0 when the record has no channel array.
uint64_t channel(uint64_t r, int c) {
    uint64_t arr;
    memcpy(&arr, (void*)(r + 16), 8);
    uint64_t p = 0;
    if (arr) memcpy(&p, (void*)(arr + 8 * (uint64_t)c), 8);
    return p;
}
uint64_t set_records(uint64_t set) { uint64_t r; memcpy(&r, (void*)(set + 8), 8); return r; }

// A zero-filled set of n records sized by the host's own resize; 0 when memory ran out.
uint64_t make_set(int n, uint32_t frames) {
    auto* set = static_cast<uint8_t*>(calloc(1, k_set));
    auto* recs = static_cast<uint8_t*>(calloc((size_t)n, k_rec));
    if (!set || !recs) {
        // Freeing null does nothing, so this covers either allocation failing as well as both.
        free(set);
        free(recs);
        return 0;
    }
    memcpy(set + 8, &recs, 8);
    set[312] = 1;
    int32_t count = n;
    memcpy(set + 320, &count, 4);
    // The resize below must find each record with two channels and marked clear; the frame count
    // is passed to it as an argument.
    for (int k = 0; k < n; k++) {
        int32_t two = 2;
        memcpy(recs + k_rec * k, &two, 4);
        recs[k_rec * k + 296] = 1;
    }
    if (submix_stock[W_RESIZE]) submix_stock[W_RESIZE]((uint64_t)set, frames, 0, 0, 0, 0, 0, 0);
    return (uint64_t)set;
}
// n must be the number the set was made with: 7 for a program, k_submix_buses for the global set.
// Each record's block goes before the array that holds its address; the channel pointers are not
// freed on their own.
void free_set(uint64_t set, int n) {
    if (!set) return;
    const uint64_t recs = set_records(set);
    for (int k = 0; recs && k < n; k++) {
        void* block;
        memcpy(&block, rec(recs, k) + 24, 8);
        free(block);
    }
    free(reinterpret_cast<void*>(recs));
    free(reinterpret_cast<void*>(set));
}

// Audio side: a scan of the published keys up to the high-water mark.
uint64_t lookup(uint64_t ob) {
    // The acquire pairs with the release store made after a new place was filled, so the scan does
    // not reach a place before its contents.
    const int n = g.hwm.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g.table[i].key.load(std::memory_order_acquire) == ob)
            return g.table[i].set.load(std::memory_order_acquire);
    return 0;
}

// The flag is set last and lets the next clear_a pass over this record without zeroing it again.
void zero_record(uint64_t r) {
    const int n = channels(r);
    for (int c = 0; c < n; c++)
        if (g.zero) g.zero(channel(r, c), frames_of(r));
    set_clear(r, true);
}
// Adds src into dst (copies when dst is clear), over the smaller channel count.
void fold(uint64_t dst, uint64_t src, uint32_t frames) {
    const int n = channels(dst) < channels(src) ? channels(dst) : channels(src);
    // The host's count may exceed what either record holds: never past their buffers.
    if (frames > frames_of(dst)) frames = frames_of(dst);
    // With 512 frames asked for, 256 in dst and 128 in src, 128 are mixed.
    if (frames > frames_of(src)) frames = frames_of(src);
    // Read once before the loop, because one flag speaks for all channels. If it changed after the
    // first channel, the second would be added to old samples instead of replacing them.
    const bool fresh = is_clear(dst);
    for (int c = 0; c < n; c++) {
        if (fresh) { if (g.copy) g.copy(channel(dst, c), channel(src, c), frames); }
        else if (g.add) g.add(channel(dst, c), channel(src, c), frames);
    }
    set_clear(dst, false);
}

// The vector holds 8-byte pointers: a begin of 0x1000 and an end of 0x1040 make 8 buses. Without a
// mixer or a readable vector the test value stands, which is 0 outside tests.
int mixer_buses() {
    if (!g.mixer) return g.test_buses;
    const uint64_t b = zov_peek_ptr(g.mixer + k_mixer_vec), e = zov_peek_ptr(g.mixer + k_mixer_vec + 8);
    return b && e >= b ? (int)((e - b) / 8) : g.test_buses;
}

// Relaxed order is enough, since the counts feed the stats line and nothing is decided by them.
void bump(counter_id c) { g.count[c].fetch_add(1, std::memory_order_relaxed); }

// Called from several threads without a lock. A failed exchange loads the winner's id into cur,
// which the last test then reads. Once all eight places are taken, a further thread is left out.
void note_tid(tid_list& l) {
    const long me = tid();
    for (auto& slot : l.id) {
        long cur = slot.load(std::memory_order_relaxed);
        if (cur == me) return;
        if (cur == 0 && slot.compare_exchange_strong(cur, me)) return;
        if (cur == me) return; // another call of this thread claimed it meanwhile
    }
}

// Shared by both clear hooks. It acts only for the mixer whose output bus is the global one,
// remembers that mixer, and zeroes just the records written since the last clear.
void clear_a(uint64_t mixer, counter_id c) {
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || !mixer || *reinterpret_cast<uint64_t*>(mixer + k_mixer_ob) != g.ob.load()) return;
    g.mixer = mixer;
    for (int k = 0; k < k_submix_buses; k++)
        if (!is_clear((uint64_t)rec(a, k))) zero_record((uint64_t)rec(a, k));
    bump(c);
}

// A record pointer into the global output bus's own records becomes ours: A[k] for record k.
uint64_t redirect_record(uint64_t p, int* k_out) {
    // The address must be the exact start of a record: a distance of 608 is record 2 and becomes
    // A[2], while 610 or a place past the last bus comes back unchanged. k_out is written on a hit
    // alone, so callers set it to -1 beforehand.
    const uint64_t ob = g.ob.load(std::memory_order_acquire), a = g.a.load(std::memory_order_acquire);
    if (!ob || !a || p < ob + k_ob_records) return p;
    const uint64_t d = p - (ob + k_ob_records);
    if (d % k_rec || d / k_rec >= (uint64_t)k_submix_buses) return p;
    *k_out = (int)(d / k_rec);
    return (uint64_t)rec(a, *k_out);
}

// Starts from the stored peak, so quieter blocks leave it as it is. A clear A[0] is passed over
// without reading its samples.
void peak_a0() {
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || is_clear(a)) return;
    float peak;
    uint32_t bits = g.a0peak.load(std::memory_order_relaxed);
    memcpy(&peak, &bits, 4);
    for (int c = 0; c < channels(a); c++) {
        const float* x = reinterpret_cast<const float*>(channel(a, c));
        for (uint32_t i = 0; x && i < frames_of(a); i++)
            if (std::fabs(x[i]) > peak) peak = std::fabs(x[i]);
    }
    memcpy(&bits, &peak, 4);
    g.a0peak.store(bits, std::memory_order_relaxed);
}

// Frees the retired sets the audio side has let go of. Under the table lock, never on the audio
// thread.
void reap_locked() {
    const uint32_t now = g.clears.load(std::memory_order_acquire);
    // Entries that must still wait are moved down in place, so the list stays without gaps and
    // keeps its order.
    int kept = 0;
    for (int i = 0; i < g.retire_count; i++) {
        // The unsigned difference stays right when the counter wraps: a set retired at 4294967295
        // is freed when the count reaches 1, because 1 - 4294967295 gives 2.
        if (now - g.retire[i].clears >= 2)
            free_set(g.retire[i].set, 7);
        else
            g.retire[kept++] = g.retire[i];
    }
    g.retire_count = kept;
}

// Reaps first, so that a full list can make room before the new set is turned away.
void retire_locked(uint64_t set) {
    reap_locked();
    if (g.retire_count < k_retire_max) {
        g.retire[g.retire_count++] = {set, g.clears.load(std::memory_order_acquire)};
        return;
    }
    // Better a leaked set than one freed under the audio side.
    if (!g.retire_full_logged++)
        zov_log("submix: retire list full (%d) -- a destroyed program's records stay\n",
                k_retire_max);
}

// What an entry does, for the wraps' C++ forms (tests and other machines): the part before,
// stock with the block's arguments, the part after.
uint64_t run_wrap(int w, wrap_regs& r, int (*before)(wrap_regs*),
                  uint64_t (*after)(wrap_regs*, uint64_t)) {
    // A non-zero result means the before step has put the final answer in x[0]: stock does not
    // run, and neither does the after step.
    if (before(&r)) return r.x[0];
    const uint64_t res =
        submix_stock[w] ? submix_stock[w](r.x[0], r.x[1], r.x[2], r.x[3], r.x[4], r.x[5], r.x[6], r.x[7])
                        : 0;
    return after(&r, res);
}

struct wrap_def {
    const char* name;
    uint64_t off;
    void* handler;
};

} // namespace

void submix_attach_for_test(uint64_t base, int debug) {
    submix_reset_for_test();
    g.base = base;
    g.debug = debug;
    // The order must be that of wrap_id, because the loop below stores by position. No hook is
    // installed: the test calls the hooks itself, and they reach the functions at base directly.
    const uint64_t offs[W_COUNT] = {submix_off::resize, submix_off::clear, submix_off::resolve,
                                    submix_off::bus,    submix_off::v57,   submix_off::tap,
                                    submix_off::eclear, submix_off::stem,  submix_off::rec,
                                    submix_off::create, submix_off::psum,  submix_off::dtor,
                                    submix_off::issue,  submix_off::obctor, submix_off::hide,
                                    submix_off::probe_render};
    for (int i = 0; i < W_COUNT; i++) submix_stock[i] = reinterpret_cast<fn8>(base + offs[i]);
    g.zero = reinterpret_cast<buf1_fn>(base + submix_off::buf_zero);
    g.copy = reinterpret_cast<buf2_fn>(base + submix_off::buf_copy);
    g.add = reinterpret_cast<buf2_fn>(base + submix_off::buf_add);
    g.ui_post = g_hc.ui_post;
    g.route_set = g_hc.route_set;
    g.on.store(1);
    g.inited.store(1);
}

// Frees the sets at once, without waiting for clears, so no hook may be running on another thread.
void submix_reset_for_test() {
    zov_guard lock(g_table_lock);
    for (int i = 0; i < k_submix_table; i++) {
        if (g.table[i].key.load()) free_set(g.table[i].set.load(), 7);
        g.table[i].key.store(0);
        g.table[i].set.store(0);
    }
    for (int i = 0; i < g.retire_count; i++) free_set(g.retire[i].set, 7);
    g.retire_count = 0;
    g.retire_full_logged = 0;
    g.clears.store(0);
    free_set(g.fg.load(), k_submix_buses);
    g.ob.store(0);
    g.fg.store(0);
    g.a.store(0);
    g.hwm.store(0);
    g.live = g.refused = 0;
    g.mixer = 0;
    g.vec = 0;
    for (auto& c : g.count) c.store(0);
    g.a0peak.store(0);
    g.stem_seen.store(0);
    for (auto& t : g.render_tids.id) t.store(0);
    for (auto& t : g.psum_tids.id) t.store(0);
    g.ui_post = nullptr;
    g.route_set = nullptr;
    g.on.store(0);
    g.inited.store(0);
    g.caller_for_test = 0;
    g.test_buses = 0;
}

void submix_caller_for_test(uint64_t off) { g.caller_for_test = off; }
int submix_retired_for_test() {
    zov_guard lock(g_table_lock);
    return g.retire_count;
}
uint64_t submix_global_records() { return g.a.load(); }
uint64_t submix_local_records(uint64_t ob) {
    const uint64_t set = lookup(ob);
    return set ? set_records(set) : 0;
}
void submix_mixer_for_test(uint64_t mixer, int buses) {
    g.mixer = mixer;
    g.test_buses = buses;
}

uint64_t submix_obctor_hook(uint64_t ob, uint64_t a1, uint64_t config, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    // Taken in the hook itself, where it points at the host's call site; read one call deeper it
    // would point into this module.
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const uint64_t r = submix_stock[W_OBCTOR] ? submix_stock[W_OBCTOR](ob, a1, config, a3, a4, a5, a6, a7) : 0;
    return submix_obctor_after(ob, a1, config, a3, a4, a5, r, ra);
}

// The after step of wraps that have nothing to add once stock has run.
uint64_t submix_keep_result(wrap_regs*, uint64_t result) { return result; }

uint64_t submix_obctor_after(uint64_t ob, uint64_t, uint64_t config, uint64_t, uint64_t, uint64_t,
                             uint64_t r, uint64_t ra) {
    if (!g.on.load()) return r;
    // The call site tells which kind of bus was built: one site makes the global bus, two others a
    // program's local bus, and a bus from anywhere else is left alone.
    const uint64_t off = caller_off(ra);
    if (off == submix_off::global_ob_ret) {
        // The first global bus is kept. A second one would replace A while record pointers from it
        // may still be in use.
        if (g.ob.load()) {
            zov_log("submix: WARNING second global OB ctor ob=0x%lx (first 0x%lx) -- ignored\n",
                    (unsigned long)ob, (unsigned long)g.ob.load());
            return r;
        }
        const uint32_t frames = zov_peek_u32(config + 168, 0);
        const uint64_t set = make_set(k_submix_buses, frames);
        if (!set) {
            zov_log("submix: calloc failed -- no extra submixes\n");
            return r;
        }
        const uint64_t a = set_records(set);
        g.fg.store(set);
        // A is stored before ob, so a hook that reads ob and then A does not see the new bus
        // without its records.
        g.a.store(a, std::memory_order_release);
        g.ob.store(ob, std::memory_order_release);
        zov_log("submix: global OB=0x%lx F_g=0x%lx A=0x%lx K=%d frames=%d tid=%ld\n",
                (unsigned long)ob, (unsigned long)set, (unsigned long)a, k_submix_buses,
                (int)frames_of(a), tid());
    } else if (off == submix_off::local_ob_ret1 || off == submix_off::local_ob_ret2) {
        const uint32_t frames = zov_peek_u32(config + 168, 0);
        // Seven, not eight: Submix 1 stays with stock, so record 0 is Submix 2 and record 6 is
        // Submix 8. The set is made before the lock is taken, which keeps the larger allocation
        // out of it.
        const uint64_t set = make_set(7, frames);
        if (!set) {
            zov_log("submix: F_p calloc failed ob=0x%lx -- pads of this program keep stock routes\n",
                    (unsigned long)ob);
            return r;
        }
        pthread_mutex_lock(&g_table_lock);
        reap_locked();
        const int hwm = g.hwm.load();
        // Ends at the first free place below the mark, or at the mark itself when there is none,
        // and that second case is what makes the table grow.
        int i = 0;
        while (i < hwm && g.table[i].key.load()) i++;
        // The bus itself is already built, so the program goes on with stock routes. The set made
        // for it was never published and can be freed at once.
        if (i >= k_submix_table) {
            pthread_mutex_unlock(&g_table_lock);
            if (g.refused++ == 0)
                zov_log("submix: table full (%d) -- new programs keep stock routes\n", k_submix_table);
            free_set(set, 7);
            return r;
        }
        // Set, key and mark go out in this order. Until the key is stored, a scan for this bus
        // passes the place over.
        g.table[i].set.store(set, std::memory_order_release);
        g.table[i].key.store(ob, std::memory_order_release);
        if (i == hwm) g.hwm.store(hwm + 1, std::memory_order_release);
        const int progs = ++g.live;
        pthread_mutex_unlock(&g_table_lock);
        if (g.debug)
            zov_log("submix: local OB=0x%lx F_p=0x%lx slot=%d progs=%u tid=%ld\n", (unsigned long)ob,
                    (unsigned long)set, i, (unsigned)progs, tid());
    }
    return r;
}

uint64_t submix_dtor_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3,
                          uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{object, a1, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_DTOR, r, submix_dtor_before, submix_dtor_after);
}

// Runs before the host destroys the program and takes its key away, so that later lookups miss it.
// s0 carries the set and s1 the remaining number of programs to the after step.
int submix_dtor_before(wrap_regs* r) {
    r->s0 = r->s1 = 0;
    if (!g.on.load()) return 0;
    // The local bus lies inside the program object, so the key follows from the program's address.
    const uint64_t ob = r->x[0] + k_prog_ob;
    zov_guard lock(g_table_lock);
    const int n = g.hwm.load();
    for (int i = 0; i < n && !r->s0; i++)
        if (g.table[i].key.load() == ob) {
            r->s0 = g.table[i].set.load();
            g.table[i].key.store(0, std::memory_order_release);
            g.live--;
        }
    r->s1 = (uint64_t)g.live;
    return 0;
}

// The set is retired only when the stock destructor has returned, since stock may still work with
// the records until then.
uint64_t submix_dtor_after(wrap_regs* r, uint64_t result) {
    const uint64_t set = r->s0;
    if (set) {
        {
            zov_guard lock(g_table_lock);
            retire_locked(set);
        }
        if (g.debug)
            zov_log("submix: dtor local OB=0x%lx F_p freed progs=%u tid=%ld\n",
                    (unsigned long)(r->x[0] + k_prog_ob), (unsigned)r->s1, tid());
    }
    return result;
}

uint64_t submix_resize_hook(uint64_t ob, uint64_t n, uint64_t a2, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = submix_stock[W_RESIZE] ? submix_stock[W_RESIZE](ob, n, a2, a3, a4, a5, a6, a7) : 0;
    return submix_resize_after(ob, n, a2, a3, a4, a5, r);
}

uint64_t submix_resize_after(uint64_t ob, uint64_t n, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t r) {
    // Stock has already resized the bus by now; what follows gives our own records the same frame
    // count.
    const uint64_t gob = g.ob.load(std::memory_order_acquire);
    if (!gob) return r;
    if (ob == gob) {
        const uint64_t fg = g.fg.load();
        if (submix_stock[W_RESIZE]) submix_stock[W_RESIZE](fg, n, 0, 0, 0, 0, 0, 0);
        // The resize may have moved the records: the audio side must see where they are now.
        if (fg) g.a.store(set_records(fg), std::memory_order_release);
        zov_log("submix: resize n=%u tid=%ld\n", (unsigned)n, tid());
    } else if (g.on.load()) {
        // Nothing needs publishing for a local set: its users read the record address from the set
        // each time, whereas A's address is kept in g.a.
        const uint64_t set = lookup(ob);
        if (set && submix_stock[W_RESIZE]) submix_stock[W_RESIZE](set, n, 0, 0, 0, 0, 0, 0);
    }
    return r;
}

uint64_t submix_clear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = submix_stock[W_CLEAR] ? submix_stock[W_CLEAR](mixer, a1, a2, a3, a4, a5, a6, a7) : 0;
    return submix_clear_after(mixer, a1, a2, a3, a4, a5, r);
}

uint64_t submix_clear_after(uint64_t mixer, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t r) {
    // Counted on every call, before clear_a makes its tests, because the retire list measures its
    // waiting time by this number.
    g.clears.fetch_add(1, std::memory_order_acq_rel);
    clear_a(mixer, C_CLEAR);
    return r;
}

uint64_t submix_eclear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = submix_stock[W_ECLEAR] ? submix_stock[W_ECLEAR](mixer, a1, a2, a3, a4, a5, a6, a7) : 0;
    return submix_eclear_after(mixer, a1, a2, a3, a4, a5, r);
}

uint64_t submix_eclear_after(uint64_t mixer, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t r) {
    // Empties A as the main clear does, but leaves g.clears alone, so it does not shorten the wait
    // of a retired set.
    clear_a(mixer, C_ECLEAR);
    return r;
}

uint64_t submix_resolve_hook(uint64_t ob, uint64_t route, uint64_t a2, uint64_t a3,
                             uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{ob, route, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_RESOLVE, r, submix_resolve_before, submix_keep_result);
}

// Answers a route of type 1 with one of our records and skips stock. Anything it does not know
// returns 0 and goes to stock unchanged, including every route asked for before A exists.
int submix_resolve_before(wrap_regs* r) {
    const uint64_t ob = r->x[0], route = r->x[1];
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || !route) return 0;
    int32_t type, b;
    memcpy(&type, (void*)route, 4);
    memcpy(&b, (void*)(route + 4), 4);
    if (type != 1) return 0;
    // On the global bus the index is the record number, 0 included: route (1, 3) gives A[3].
    if (ob == g.ob.load() && b >= 0 && b <= 7) {
        bump(C_RESOLVE);
        r->x[0] = (uint64_t)rec(a, b);
        return 1;
    }
    // On a local bus index 0 is left to stock and the rest move down by one: route (1, 3) gives
    // record 2 of the program's set.
    if (g.on.load() && b >= 1 && b <= 7) {
        const uint64_t set = lookup(ob);
        if (set) {
            bump(C_LRESOLVE);
            r->x[0] = (uint64_t)rec(set_records(set), b - 1);
            return 1;
        }
    }
    return 0;
}

uint64_t submix_psum_hook(uint64_t object, uint64_t ob, uint64_t frames, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = submix_stock[W_PSUM] ? submix_stock[W_PSUM](object, ob, frames, a3, a4, a5, a6, a7) : 0;
    return submix_psum_after(object, ob, frames, a3, a4, a5, r);
}

// Passes on what a program's pads wrote into its own set, once stock has made its sum. It acts
// only when the sum goes to the global bus and the program has a set.
uint64_t submix_psum_after(uint64_t object, uint64_t ob, uint64_t frames, uint64_t, uint64_t,
                           uint64_t, uint64_t r) {
    if (g.debug) note_tid(g.psum_tids);
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || ob != g.ob.load()) return r;
    const uint64_t set = lookup(object + k_prog_ob);
    if (!set) return r;
    const uint64_t fp = set_records(set);
    // Takes at least one frame, and either a non-zero stock result or a route at ob + k_ob_route
    // that resolves. The resolve hook is called directly, so our own answer for that route counts
    // too.
    const bool folding = (uint32_t)frames >= 1 &&
                         (r || submix_resolve_hook(ob, ob + k_ob_route, 0, 0) != 0);
    for (int j = 0; j < 7; j++) {
        const uint64_t src = (uint64_t)rec(fp, j);
        if (is_clear(src)) continue;
        if (folding) {
            // Record j lands in A[j + 1], which undoes the shift made on resolving: a pad on route
            // (1, 3) wrote to record 2 and arrives in A[3].
            fold((uint64_t)rec(a, j + 1), src, (uint32_t)frames);
            bump(C_ESUM);
        }
        // Done even when nothing was folded, so that this block's sound is not added to the next
        // one.
        zero_record(src);
    }
    return r;
}

uint64_t submix_issue_hook(uint64_t a, uint64_t code, uint64_t name, uint64_t d,
                           uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{a, code, name, d, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_ISSUE, r, submix_issue_before, submix_keep_result);
}

int submix_issue_before(wrap_regs* r) {
    const uint64_t code = r->x[1], name = r->x[2];
    // Codes other than 4 go straight to stock, without the name being read.
    if ((uint32_t)code != 4) return 0;
    char text[64] = "?";
    const uint64_t p = name ? zov_peek_ptr(name) : 0;
    if (p) {
        // Copied byte by byte, so unreadable memory just ends the text, and the n + 1 test keeps
        // room for the closing zero.
        size_t n = 0;
        while (n + 1 < sizeof text && zov_peek_mem(p + n, text + n, 1) == 0 && text[n]) n++;
        text[n] = 0;
    }
    // Dropped only when the mixer really has eight buses. "Submix 2" to "Submix 8" match; "Submix
    // 1", "Submix 9" and "Submix 22" are left to stock, the last because text[8] is not the end.
    const bool ours = mixer_buses() == 8 && !strncmp(text, "Submix ", 7) && text[7] >= '2' &&
                      text[7] <= '8' && !text[8];
    // Leaves room for four output characters for each byte of the name.
    char shown[4 * sizeof text];
    log_text_escape(text, shown, sizeof shown);
    if (ours) {
        zov_log("submix: load issue 4 \"%s\" dropped tid=%ld\n", shown, tid());
        r->x[0] = 0;
        return 1;
    }
    zov_log("submix: load issue 4 \"%s\" kept\n", shown);
    return 0;
}

// -1 means that no list was found, which is not the same as an empty list: submix_topup gives up
// on the first and adds tracks on the second.
int submix_bus_tracks(uint64_t project) {
    const uint64_t list = project ? zov_peek_ptr(project + k_proj_list) : 0;
    if (!list) return -1;
    const uint64_t b = zov_peek_ptr(list + 0x240), e = zov_peek_ptr(list + 0x248);
    return e >= b ? (int)((e - b) / 8) : -1;
}

namespace {
void log_loaded_routes();
} // namespace

// Brings a project up to eight bus tracks. The loop starts at the present count, so a project with
// one track gets buses 1 to 7 and one that already has eight is left as it is.
void submix_topup(uint64_t project) {
    if (!g.on.load() || mixer_buses() != 8) return;
    const int n = submix_bus_tracks(project);
    if (n < 0) return;
    if (n < 8) {
        auto add = reinterpret_cast<addtrack_fn>(g.base + submix_off::add_bus_track);
        for (int bus = n; bus < 8; bus++) add(project, bus, 0);
        zov_log("submix: topup bus tracks %ld -> %ld tid=%ld\n", (long)n,
                (long)submix_bus_tracks(project), tid());
    }
    if (g.debug) log_loaded_routes();
}

// The bus processing of the mixer's member at +256: it runs on A, with the bus's own Submix 1
// folded into A[0] first, so the eight records it works through are ours.
uint64_t submix_bus_hook(uint64_t frames, uint64_t list, uint64_t ob, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{frames, list, ob, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_BUS, r, submix_bus_before, submix_bus_after);
}

int submix_bus_before(wrap_regs* r) {
    const uint64_t frames = r->x[0], list = r->x[1], ob = r->x[2];
    r->s0 = 0;
    const uint64_t gob = g.ob.load(std::memory_order_acquire);
    const uint64_t a = g.a.load(std::memory_order_acquire);
    const uint64_t mixer = g.mixer;
    // Takes part only when the list is the remembered mixer's own bus vector. Another bus
    // processed with that list is counted as C_BUS_BAD and left to stock.
    if (!gob || !a || !mixer || list != mixer + k_mixer_vec) return 0;
    if (ob != gob) {
        bump(C_BUS_BAD);
        return 0;
    }
    const uint64_t own = ob + k_ob_records;
    // Stock is about to read A instead of the bus, so whatever was written to the bus's own first
    // record would go missing without this fold.
    if (!is_clear(own)) {
        fold(a, own, (uint32_t)frames);
        bump(C_FOLD);
    }
    // Stock looks for the records at bus + 16, so it is given A less 16 and finds A[0] where it
    // expects the first record.
    r->x[2] = a - k_ob_records; // stock works through A's eight records
    // Tells the after step that the call ran on A, so the peak is not measured for calls that were
    // left alone.
    r->s0 = 1;
    return 0;
}

uint64_t submix_bus_after(wrap_regs* r, uint64_t result) {
    if (r->s0 && g.debug) peak_a0();
    return result;
}

// The first argument is the bus the call works for (its byte at +0xD48 tells a local one); the
// second is the record it reads.
uint64_t submix_v57_hook(uint64_t bus, uint64_t record, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{bus, record, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_V57, r, submix_v57_before, submix_keep_result);
}

// Only the record argument is changed. The flag byte of the bus does no more than split the debug
// count into global and local calls.
int submix_v57_before(wrap_regs* r) {
    const uint64_t bus = r->x[0];
    int k = -1;
    r->x[1] = redirect_record(r->x[1], &k);
    if (k >= 0) {
        bump(C_V57);
        uint8_t flags = 0;
        // A pointer at or below the limit is not read; flags then stays 0 and the call is counted
        // as local.
        if (bus > k_peek_null_limit) flags = *reinterpret_cast<const uint8_t*>(bus + 0xd48);
        if (!(flags & 1)) bump(C_V57_LOCAL);
    }
    return 0;
}

uint64_t submix_tap_hook(uint64_t bus, uint64_t record, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{bus, record, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_TAP, r, submix_tap_before, submix_keep_result);
}

int submix_tap_before(wrap_regs* r) {
    int k = -1;
    // Submix sound is gathered in A, so a tap left on the bus's own record would miss it.
    r->x[1] = redirect_record(r->x[1], &k);
    if (k >= 0) bump(C_TAP);
    return 0;
}

// The stem writer: writer, record, stem index. Only Submix 1 of the global bus is redirected.
uint64_t submix_stem_hook(uint64_t writer, uint64_t record, uint64_t idx, uint64_t a3,
                          uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{writer, record, idx, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_STEM, r, submix_stem_before, submix_keep_result);
}

int submix_stem_before(wrap_regs* r) {
    const uint64_t gob = g.ob.load(std::memory_order_acquire), a = g.a.load(std::memory_order_acquire);
    // An exact match with the first record, so the other records pass through untouched, unlike in
    // the v57 and tap wraps.
    if (gob && a && r->x[1] == gob + k_ob_records) {
        r->x[1] = a;
        bump(C_STEM);
        // The exchange lets one call alone write the line, however often the stem writer runs.
        if (!g.stem_seen.exchange(1))
            zov_log("submix: stem writer reached idx=%lu tid=%ld\n", (unsigned long)r->x[2], tid());
    }
    return 0;
}

// The recorder's constructor: recorder, source record.
uint64_t submix_rec_hook(uint64_t recorder, uint64_t record, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{recorder, record, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_REC, r, submix_rec_before, submix_keep_result);
}

int submix_rec_before(wrap_regs* r) {
    const uint64_t gob = g.ob.load(std::memory_order_acquire), a = g.a.load(std::memory_order_acquire);
    if (gob && a && r->x[1] == gob + k_ob_records) {
        // Changed before the stock constructor runs, so the recorder is given A[0] as its source
        // from the start.
        r->x[1] = a;
        bump(C_REC);
        zov_log("submix: recorder ctor on Submix 1 rec=0x%lx tid=%ld -> A[0]\n",
                (unsigned long)r->x[0], tid());
    }
    return 0;
}

namespace {

void heap_rss(long* heap_kb, long* rss_kb) {
    const struct mallinfo2 mi = mallinfo2();
    *heap_kb = (long)(mi.hblkhd >> 10) + (long)(mi.uordblks >> 10);
    *rss_kb = 0;
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return;
    long size = 0, rss = 0;
    // The second number in statm is the resident size in pages: with 4096-byte pages, 1000 pages
    // are 4000 KB. When the read fails the result stays 0.
    if (fscanf(f, "%ld %ld", &size, &rss) == 2) *rss_kb = rss * (sysconf(_SC_PAGESIZE) / 1024);
    fclose(f);
}

} // namespace

void submix_heap_rss(long* heap_kb, long* rss_kb) { heap_rss(heap_kb, rss_kb); }

uint64_t submix_create_buses(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r =
        submix_stock[W_CREATE] ? submix_stock[W_CREATE](mixer, a1, a2, a3, a4, a5, a6, a7) : 0;
    return submix_create_after(mixer, a1, a2, a3, a4, a5, r);
}

uint64_t submix_create_after(uint64_t mixer, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t r) {
    const uint64_t gob = g.ob.load();
    const uint64_t mob = zov_peek_ptr(mixer + k_mixer_ob);
    const uint64_t begin = zov_peek_ptr(mixer + k_mixer_vec), end = zov_peek_ptr(mixer + k_mixer_vec + 8);
    const long count = begin && end >= begin ? (long)((end - begin) / 8) : 0;
    // Buses are added only to the mixer of the global output bus, and only while it holds exactly
    // one, so a second call on the same mixer adds nothing.
    if (!g.on.load() || !gob || mob != gob || count != 1) {
        zov_log("submix: no extra buses (on=%d ob=0x%lx mixer ob=0x%lx count=%ld)\n", g.on.load(),
                (unsigned long)gob, (unsigned long)mob, count);
        return r;
    }
    // Both functions are needed, and both are checked before the first change: the vector's old
    // storage goes back through op_delete, and its new storage must come from the matching op_new.
    if (!g_hc.op_new) return r;
    if (!g_hc.op_delete) {
        zov_log("submix: dlsym _Znwm/_ZdlPvm failed\n");
        return r;
    }
    uint64_t* vec = reinterpret_cast<uint64_t*>(mixer + k_mixer_vec);
    // Room for eight pointers at once, so the loop below can append without growing the vector
    // again.
    auto* store = static_cast<uint64_t*>(g_hc.op_new(8 * sizeof(uint64_t)));
    if (!store) return r;
    memset(store, 0, 8 * sizeof(uint64_t));
    const uint64_t old = vec[0], old_cap = vec[2];
    store[0] = zov_peek_ptr(old);
    // The three words are the begin, the end and the end of storage. The end is set just behind
    // the one bus carried over, and the loop moves it on from there.
    vec[0] = (uint64_t)store;
    vec[1] = (uint64_t)(store + 1);
    vec[2] = (uint64_t)(store + 8);
    // The sized delete needs the bytes that were allocated, hence the old capacity and not the
    // number of entries in use.
    g_hc.op_delete(reinterpret_cast<void*>(old), (size_t)(old_cap - old));

    const uint64_t vt = zov_peek_ptr(g.base + submix_off::bus_vt);
    auto ctor = reinterpret_cast<busctor_fn>(g.base + submix_off::bus_ctor);
    auto reg = reinterpret_cast<register_fn>(g.base + submix_off::bus_register);
    // Each pair is a place in the bus object and the offset, within the table at vt, of the
    // address to store there.
    static const uint64_t vt_place[][2] = {{0x0, 0x10},    {0x78, 0x1f0},  {0x90, 0x288},
                                           {0x370, 0x2b8}, {0x458, 0x2e0}, {0x528, 0x310},
                                           {0xdd0, 0x340}, {0xdf0, 0x380}, {0x10d8, 0x3c0}};
    long heap0 = 0, rss0 = 0;
    if (g.debug) heap_rss(&heap0, &rss0);
    auto at = [mixer](uint64_t off) { return zov_peek_ptr(mixer + off); };
    for (int n = 2; n <= k_submix_buses; n++) {
        void* mem = g_hc.op_new(submix_bus_size);
        // Buses made so far stay in use. With fewer than eight, the tests on mixer_buses() keep
        // submix_topup and the issue wrap from acting.
        if (!mem) break;
        const uint64_t bus = (uint64_t)mem;
        char text[16];
        snprintf(text, sizeof text, "Submix %d", n);
        host_string name;
        hostcall_string_make(&name, text);
        ctor(bus, at(0x58), at(0x60), at(0x68), at(0x70), at(0xd8), at(0x78), a1, mixer + 0x80,
             &name, k_submix_buses, zov_peek_u32(mixer + 0x50, 0));
        // Has to follow the constructor, which may write to these same places; done earlier, the
        // pointers could be lost again.
        for (auto& p : vt_place) *reinterpret_cast<uint64_t*>(bus + p[0]) = vt + p[1];
        hostcall_string_free(&name);
        *reinterpret_cast<uint64_t*>(vec[1]) = bus;
        // The end moves only after the pointer is in place, and the bus is registered once it is
        // part of the vector.
        vec[1] += 8;
        reg(bus + 0x20, mixer, 1);
        const uint32_t type = zov_peek_u32(bus + 0x1234, 0);
        if (g.debug) {
            long heap, rss;
            heap_rss(&heap, &rss);
            zov_log("submix: created Submix %d bus=0x%lx type=%u heap +%ld KB rss +%ld KB\n", n,
                    (unsigned long)bus, type, heap - heap0, rss - rss0);
            heap0 = heap;
            rss0 = rss;
        } else {
            zov_log("submix: created Submix %d bus=0x%lx type=%u\n", n, (unsigned long)bus, type);
        }
    }
    g.vec = mixer + k_mixer_vec;
    zov_log("submix: mixer=0x%lx buses=%ld tid=%ld\n", (unsigned long)mixer,
            (long)((vec[1] - vec[0]) / 8), tid());
    return r;
}

// Debug: the audio side sees the mixer's first bus only, for as long as the stock call runs.
uint64_t submix_hide_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                          uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{mixer, a1, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_HIDE, r, submix_hide_before, submix_hide_after);
}

// Moves the vector's end back to just behind the first bus. s0 keeps the true end and s1 records
// whether there was anything to hide, as with a single bus nothing changes.
int submix_hide_before(wrap_regs* r) {
    const uint64_t mixer = r->x[0];
    uint64_t* vec = mixer ? reinterpret_cast<uint64_t*>(mixer + k_mixer_vec) : nullptr;
    r->s0 = vec ? vec[1] : 0;
    r->s1 = vec && vec[0] && r->s0 > vec[0] + 8;
    if (r->s1) vec[1] = vec[0] + 8;
    return 0;
}

uint64_t submix_hide_after(wrap_regs* r, uint64_t result) {
    // Without this the later buses would be gone for every caller after this one. It is skipped
    // when the before step changed nothing.
    if (r->s1) reinterpret_cast<uint64_t*>(r->x[0] + k_mixer_vec)[1] = r->s0;
    return result;
}

uint64_t submix_probe_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                           uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    wrap_regs r{{a0, a1, a2, a3, a4, a5, a6, a7, 0}, 0, 0, 0};
    return run_wrap(W_PROBE, r, submix_probe_before, submix_keep_result);
}

int submix_probe_before(wrap_regs*) {
    note_tid(g.render_tids);
    return 0;
}

namespace {

void format_tids(const tid_list& l, char* out, size_t size) {
    size_t n = 0;
    out[0] = 0;
    for (const auto& t : l.id) {
        const long v = t.load(std::memory_order_relaxed);
        if (!v) continue;
        const int w = snprintf(out + n, size - n, "%ld ", v);
        if (w < 0 || (size_t)w >= size - n) break;
        n += (size_t)w;
    }
}

} // namespace

void submix_stats_line() {
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a) return;
    // Takes the peak and sets it back to 0 in one step, so each line shows the loudest sample
    // since the line before.
    const uint32_t bits = g.a0peak.exchange(0, std::memory_order_relaxed);
    float peak;
    memcpy(&peak, &bits, 4);
    char clear[k_submix_buses + 1];
    for (int k = 0; k < k_submix_buses; k++) clear[k] = is_clear((uint64_t)rec(a, k)) ? '1' : '0';
    clear[k_submix_buses] = 0;
    char render[128], psum[128];
    format_tids(g.render_tids, render, sizeof render);
    format_tids(g.psum_tids, psum, sizeof psum);
    long heap, rss;
    heap_rss(&heap, &rss);
    int progs, hwm, full;
    {
        zov_guard lock(g_table_lock);
        progs = g.live;
        hwm = g.hwm.load();
        full = g.refused;
    }
    auto c = [](counter_id i) { return (unsigned)g.count[i].load(std::memory_order_relaxed); };
    zov_log("submix: heap=%ldK rss=%ldK clear=%u resolve=%u fold=%u v57=%u v57_local=%u tap=%u "
            "eclear=%u stem=%u rec=%u bus_bad=%u A0peak=%.4f isClear=%s frames=%d lresolve=%u "
            "esum=%u progs=%u hwm=%d full=%u render_tids=[%s] psum_tids=[%s]\n",
            heap, rss, c(C_CLEAR), c(C_RESOLVE), c(C_FOLD), c(C_V57), c(C_V57_LOCAL), c(C_TAP),
            c(C_ECLEAR), c(C_STEM), c(C_REC), c(C_BUS_BAD), (double)peak, clear,
            (int)frames_of(a), c(C_LRESOLVE), c(C_ESUM), (unsigned)progs, hwm, (unsigned)full,
            render, psum);
}

namespace {

void* stats_thread(void*) {
    for (;;) {
        sleep(1);
        submix_stats_line();
    }
    return nullptr;
}

struct wrap_row {
    const char* name;
    uint64_t off;
    void* handler;
};

} // namespace

// Runs once for the process: the exchange makes a second call return even if the first one failed.
// submix_attach_for_test sets inited too, so this does nothing after it.
void submix_init(uint64_t base, int debug) {
    if (g.inited.exchange(1)) return;
    g.debug = debug;
    g.base = base;
    g.zero = reinterpret_cast<buf1_fn>(base + submix_off::buf_zero);
    g.copy = reinterpret_cast<buf2_fn>(base + submix_off::buf_copy);
    g.add = reinterpret_cast<buf2_fn>(base + submix_off::buf_add);
#if defined(__aarch64__)
    // These host functions take more arguments than their wraps name: entries that pass them all.
    void* const resize_h = (void*)submix_resize_entry;
    void* const clear_h = (void*)submix_clear_entry;
    void* const eclear_h = (void*)submix_eclear_entry;
    void* const create_h = (void*)submix_create_entry;
    void* const psum_h = (void*)submix_psum_entry;
    void* const obctor_h = (void*)submix_obctor_entry;
    void* const resolve_h = (void*)submix_resolve_entry;
    void* const bus_h = (void*)submix_bus_entry;
    void* const v57_h = (void*)submix_v57_entry;
    void* const tap_h = (void*)submix_tap_entry;
    void* const stem_h = (void*)submix_stem_entry;
    void* const rec_h = (void*)submix_rec_entry;
    void* const dtor_h = (void*)submix_dtor_entry;
    void* const issue_h = (void*)submix_issue_entry;
    void* const hide_h = (void*)submix_hide_entry;
    void* const probe_h = (void*)submix_probe_entry;
#else
    void* const resize_h = (void*)submix_resize_hook;
    void* const clear_h = (void*)submix_clear_hook;
    void* const eclear_h = (void*)submix_eclear_hook;
    void* const create_h = (void*)submix_create_buses;
    void* const psum_h = (void*)submix_psum_hook;
    void* const obctor_h = (void*)submix_obctor_hook;
    void* const resolve_h = (void*)submix_resolve_hook;
    void* const bus_h = (void*)submix_bus_hook;
    void* const v57_h = (void*)submix_v57_hook;
    void* const tap_h = (void*)submix_tap_hook;
    void* const stem_h = (void*)submix_stem_hook;
    void* const rec_h = (void*)submix_rec_hook;
    void* const dtor_h = (void*)submix_dtor_hook;
    void* const issue_h = (void*)submix_issue_hook;
    void* const hide_h = (void*)submix_hide_hook;
    void* const probe_h = (void*)submix_probe_hook;
#endif
    const wrap_row rows[] = {
        {"submix_resize", submix_off::resize, resize_h},
        {"submix_clear", submix_off::clear, clear_h},
        {"submix_resolve", submix_off::resolve, resolve_h},
        {"submix_bus", submix_off::bus, bus_h},
        {"submix_v57", submix_off::v57, v57_h},
        {"submix_tap", submix_off::tap, tap_h},
        {"submix_eclear", submix_off::eclear, eclear_h},
        {"submix_stem", submix_off::stem, stem_h},
        {"submix_rec", submix_off::rec, rec_h},
        {"submix_create", submix_off::create, create_h},
        {"submix_psum", submix_off::psum, psum_h},
        {"submix_dtor", submix_off::dtor, dtor_h},
        {"submix_issue", submix_off::issue, issue_h},
        {"submix_obctor", submix_off::obctor, obctor_h},
    };
    // The assert covers the number of rows, not their order. A row out of place would store its
    // stock pointer under another wrap's id, and that wrap would then call the wrong host
    // function.
    static_assert(sizeof rows / sizeof rows[0] == W_HIDE, "one wrap per handler, in order");
    for (int i = 0; i < W_HIDE; i++) {
        void* stock = zov_hook_wrap(base + rows[i].off, rows[i].handler, rows[i].name);
        if (!stock) {
            zov_log("submix: wrap %s failed -- no extra submixes\n", rows[i].name);
            // Wraps already in place stay installed. With g.on still 0 the constructor hook does
            // not create A, and without A the others hand their calls to stock.
            return;
        }
        submix_stock[i] = reinterpret_cast<fn8>(stock);
    }
    g.ui_post = g_hc.ui_post;
    g.route_set = g_hc.route_set;
    g.on.store(1);
    zov_log("submix: step A + C + 4c armed, K=%d table=%d\n", k_submix_buses, k_submix_table);
    if (!debug) return;
    // Extra help for debug runs. Neither wrap below is needed for the submixes, so a failure here
    // leaves g.on at 1.
    const char* hide = getenv("BRINZO_SUBMIX_HIDE");
    if (hide && hide[0] == '1') {
        void* stock = zov_hook_wrap(base + submix_off::hide, hide_h, "submix_hide");
        if (stock) {
            submix_stock[W_HIDE] = reinterpret_cast<fn8>(stock);
            zov_log("submix: isolation guard on: audio sees bus 0 only\n");
        }
    }
    void* probe = zov_hook_wrap(base + submix_off::probe_render, probe_h,
                                "submix_probe_render");
    if (probe) submix_stock[W_PROBE] = reinterpret_cast<fn8>(probe);
    if (!g_no_thread_for_test && zov_thread_start(stats_thread, nullptr, "submix") != 0)
        zov_log("submix: thread not started\n");
}

void submix_tracks_for_test(int (*fn)(uint64_t*)) { g_tracks_for_test = fn; }
void submix_no_thread_for_test(int on) { g_no_thread_for_test = on; }

// Debug route commands: one job word track | pad << 8 | k << 16, bit 23 for "padout".
namespace {

// The top bit of the byte that holds k, which is why the job masks k with 0x7f.
constexpr uint32_t k_padout_bit = 0x800000;
// A program and a pad hold the same three things at equal distances: the holder given to route_set
// is 0x20 before the route, and the route resolved for audio is 0x70 behind it.
constexpr uint64_t k_prog_route = 0x568, k_prog_holder = 0x548, k_prog_audio = 0x5d8;
constexpr uint64_t k_pad_route = 0x4f0, k_pad_holder = 0x4d0, k_pad_audio = 0x560;
constexpr uint64_t k_pads = 0x2808, k_track_prog = 0xbb8, k_drum_local_ob = 0xc10;

// Read whole from the host and handed back with only type and index changed, so that the gain and
// the other fields go back as they came.
struct route_rec {
    int32_t type, index, three;
    uint32_t pad;
    uint64_t object;
    float gain;
    uint32_t tail;
};
static_assert(sizeof(route_rec) == 32, "the host's route record");

int32_t peek_i32(uint64_t addr) { return (int32_t)zov_peek_u32(addr, 0); }

// Gives 0 for a pad past the end of the vector. A negative pad turns into a huge unsigned number
// and fails the same test.
uint64_t pad_at(uint64_t prog, int pad) {
    const uint64_t b = zov_peek_ptr(prog + k_pads), e = zov_peek_ptr(prog + k_pads + 8);
    if (!b || e < b || (uint64_t)pad >= (e - b) / 8) return 0;
    return zov_peek_ptr(b + 8 * (uint64_t)pad);
}

// What a load left routed to Submix 2-8: each drum track's program and pads, with the route
// the host resolved for their audio.
void log_loaded_routes() {
    uint64_t tracks[k_drum_tracks_max] = {};
    const int n = g_tracks_for_test ? g_tracks_for_test(tracks) : padroute_drum_tracks(tracks);
    for (int t = 0; t < n && t < k_drum_tracks_max; t++) {
        const uint64_t prog = zov_peek_ptr(tracks[t] + k_track_prog);
        // The first word of the object is its virtual table. Only a drum program has pads at these
        // offsets, so a program of another class is skipped.
        if (!prog || zov_peek_ptr(prog) != g.base + k_drum_program_vt) continue;
        // Index 0 is Submix 1, which stock already offers, so only higher ones are logged.
        if (peek_i32(prog + k_prog_route) == 1 && peek_i32(prog + k_prog_route + 4) > 0)
            zov_log("submix: loaded track %d route (1,%d) audio (%d,%d)\n", t,
                    peek_i32(prog + k_prog_route + 4), peek_i32(prog + k_prog_audio),
                    peek_i32(prog + k_prog_audio + 4));
        const uint64_t b = zov_peek_ptr(prog + k_pads), e = zov_peek_ptr(prog + k_pads + 8);
        const uint64_t count = b && e > b ? (e - b) / 8 : 0;
        for (uint64_t i = 0; i < count && i < 128; i++) {
            const uint64_t pad = zov_peek_ptr(b + 8 * i);
            if (!pad || peek_i32(pad + k_pad_route) != 1 || peek_i32(pad + k_pad_route + 4) <= 0)
                continue;
            zov_log("submix: loaded track %d pad %ld route (1,%d) audio (%d,%d)\n", t, (long)i,
                    peek_i32(pad + k_pad_route + 4), peek_i32(pad + k_pad_audio),
                    peek_i32(pad + k_pad_audio + 4));
        }
    }
}

int post_route(uint32_t word) {
    if (!g.ui_post) return -1;
    ui_job job{};
    // The whole command travels in this one word, so the job needs no memory that outlives the
    // call.
    job.data[0] = word;
    job.manager = submix_job_manager;
    job.invoker = submix_route_job;
    g.ui_post(&job);
    return 0;
}

} // namespace

uint32_t submix_job_manager(void* dst, const void* src, int op) {
    // Operation 2 is the copy. The others need no work, because the job holds just a number and
    // two function pointers.
    if (op == 2) memcpy(dst, src, sizeof(ui_job));
    return 0;
}

void submix_route_job(void* data) {
    uint64_t word;
    memcpy(&word, data, 8);
    // The word 0x20A03 unpacks to track 3, pad 10 and k 2.
    const int track = (int)(word & 0xff), pad = (int)((word >> 8) & 0xff), k = (int)((word >> 16) & 0x7f);
    const bool padout = word & k_padout_bit;
    uint64_t tracks[k_drum_tracks_max] = {};
    const int n = g_tracks_for_test ? g_tracks_for_test(tracks) : padroute_drum_tracks(tracks);
    // Looked up again here, because the job runs after the command was checked and the list of
    // tracks may be shorter by then.
    const uint64_t prog = track < n ? zov_peek_ptr(tracks[track] + k_track_prog) : 0;
    if (!prog || zov_peek_ptr(prog) != g.base + k_drum_program_vt) {
        zov_log("submix: subroute: track %d is not a drum track (%d drum tracks)\n", track, n);
        return;
    }
    route_rec r;
    // Pad 255 means the track itself, so the program's own route is changed and no pad is looked
    // up.
    if (pad == 255) {
        if (zov_peek_mem(prog + k_prog_route, &r, sizeof r) != 0) return;
        const int t0 = r.type, i0 = r.index;
        // The type is set along with the index, so a track can be moved to a submix from any route
        // it had, unlike a pad below.
        r.type = 1;
        r.index = k;
        if (g.route_set) g.route_set(prog + k_prog_holder, &r);
        zov_log("submix: subtrack: track %d (%d,%d) -> (1,%d), now value (%d,%d) audio (%d,%d) "
                "tid=%ld\n",
                track, t0, i0, k, peek_i32(prog + k_prog_route), peek_i32(prog + k_prog_route + 4),
                peek_i32(prog + k_prog_audio), peek_i32(prog + k_prog_audio + 4), tid());
        return;
    }
    const uint64_t p = pad_at(prog, pad);
    if (!p || zov_peek_mem(p + k_pad_route, &r, sizeof r) != 0) {
        zov_log("submix: subroute: no pad %d on track %d\n", pad, track);
        return;
    }
    const int t0 = r.type, i0 = r.index;
    if (padout) {
        // With the padout bit set, k carries the route type instead of a submix index, and the
        // index starts again at 0.
        r.type = k;
        r.index = 0;
        if (g.route_set) g.route_set(p + k_pad_holder, &r);
        zov_log("submix: padout: track %d pad %d (%d,%d) -> (%d,0), now (%d,%d)\n", track, pad, t0,
                i0, k, peek_i32(p + k_pad_route), peek_i32(p + k_pad_route + 4));
        return;
    }
    // For a pad only the index is changed, so its route must already be of type 1; otherwise k
    // would be stored as the index of some other kind of route.
    if (t0 != 1) {
        zov_log("submix: subroute: pad %d route type %d idx %d is not a submix -- route it to "
                "Submix 1 first\n",
                pad, t0, i0);
        return;
    }
    r.index = k;
    if (g.route_set) g.route_set(p + k_pad_holder, &r);
    zov_log("submix: subroute: track %d pad %d (1,%d) -> (1,%d), now (%d,%d) audio (%d,%d), "
            "F_p=0x%lx tid=%ld\n",
            track, pad, i0, k, peek_i32(p + k_pad_route), peek_i32(p + k_pad_route + 4),
            peek_i32(p + k_pad_audio), peek_i32(p + k_pad_audio + 4),
            (unsigned long)lookup(prog + k_drum_local_ob), tid());
}

void submix_debug_route(int track, int pad, int k) {
    // The ranges also protect the packing: each number has eight bits, and a pad of 300 would
    // spill into the bits of k.
    if (track < 0 || track > 15 || !((pad >= 0 && pad <= 127) || pad == 255) || k < 0 || k > 7 ||
        !g.on.load() || !g.ui_post) {
        zov_log("submix: subroute: bad args (track 0-15, pad 0-127 or 255, k 0-%d) or not armed\n", 7);
        return;
    }
    post_route((uint32_t)track | (uint32_t)pad << 8 | (uint32_t)k << 16);
}

void submix_debug_out(int track, int pad, int type) {
    // Pad 255 is not accepted here: the job tests for it before the padout bit and would take the
    // type for a submix index of the whole track.
    if (type < 0 || type > 2 || pad < 0 || pad > 127 || track < 0 || track > 15 || !g.on.load() ||
        !g.ui_post) {
        zov_log("submix: padout: bad args (track 0-15, pad 0-127, type 0-2) or not armed\n");
        return;
    }
    post_route((uint32_t)track | (uint32_t)pad << 8 | (uint32_t)type << 16 | k_padout_bit);
}
