// SEQ-mode pads: two call sites inside the host's SEQ-pad painter ask for sequences by index;
// they get one of two stand-in records (empty / has events) from a 128-entry cache instead, so
// the painter lights only sequences with events and never walks event lists itself.
#include "tracks/seqpads.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"

#include <atomic>
#include <cstdlib>
#include <ctime>


namespace {

namespace off {
// The hook learns the painter from the painter's own calls; until then the poll does nothing. The
// poll posts refill_job, which updates g_has and raises g_repaint, and the audio tick then runs
// the painter, whose calls reach the hook again and read the new flags.
constexpr uint64_t painter = 0x2105860;
constexpr uint64_t site1 = 0x2105924, site2 = 0x21059a4;
constexpr uint64_t seq_by_index = 0x2909be0;
constexpr uint64_t event_list = 0x2957ae0;
} // namespace off
namespace fld {
constexpr uint64_t p_project = 544, p_open = 584, p_clear = 596;
constexpr uint64_t seqs = 4688, nseq = 4700, track_list = 4744, nb_begin = 224, nb_end = 232;
constexpr uint64_t ev_count = 136;
constexpr uint64_t pb_bank = 320, bank_no = 344;
} // namespace fld

constexpr int k_seqs = 128;
constexpr size_t k_record = 1176;

using event_list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, uint64_t zero);
using painter_fn = void (*)(uint64_t painter);

std::atomic<uint8_t> g_has[k_seqs];
// Record 0 stays all zero and record 1 differs only in byte 1168, which bind sets. The hook hands
// out their addresses, so they must stay in place.
alignas(16) uint8_t g_records[2][k_record];
std::atomic<uint64_t> g_painter{0};
uint64_t g_reg_slot = 0; // x28 of the painter, stored by the redirect's veneer
std::atomic<int> g_full{0};
// 0 is no request, 1 a tick over part of the cache, 2 a full refill that repaints in any case, 3 a
// full refill that repaints only on a change.
std::atomic<int32_t> g_request{0};
int g_open = 0;
long g_bank = -1;
int g_logged_open = -1;
// Starts at -2 because pad_bank can return -1, which would otherwise look already logged.
long g_logged_bank = -2;
std::atomic<int64_t> g_last_post{0};
int64_t g_last_throttle = 0;
int g_cursor = 0;
std::atomic<int> g_repaint{0};
int g_verbose = 0;
event_list_fn g_event_list = nullptr;
painter_fn g_paint = nullptr;
std::atomic<int> g_inited{0};

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Returns -1 if the bank cannot be read. The mask keeps the result within 0 to 7, and eight banks
// of 16 pads match the 128 cache entries.
long pad_bank() {
    const uint64_t pb = context_padbank_object();
    const uint64_t bank = pb ? zov_peek_ptr(pb + fld::pb_bank) : 0;
    uint32_t v;
    if (!bank || zov_peek_mem(bank + fld::bank_no, &v, 4) != 0) return -1;
    return (long)(v & 7);
}

// Sequence g of project p has events on one of its first 128 non-bus tracks.
uint8_t has_events(uint64_t p, int g) {
    // A failed read gives a count of 0, so the sequence is treated as empty.
    const int n = (int)zov_peek_u32(p + fld::nseq, 0);
    if (g >= n || !g_event_list) return 0;
    const uint64_t arr = zov_peek_ptr(p + fld::seqs);
    const uint64_t seq = arr ? zov_peek_ptr(arr + 8 * (uint64_t)g) : 0;
    const uint64_t list = zov_peek_ptr(p + fld::track_list);
    if (!seq || !list) return 0;
    const uint64_t b = zov_peek_ptr(list + fld::nb_begin);
    const uint64_t e = zov_peek_ptr(list + fld::nb_end);
    if (!b || e < b) return 0;
    // Entries are 8-byte pointers, so the byte distance is divided by 8. The cap bounds the number
    // of host calls for one sequence.
    uint64_t count = (e - b) / 8;
    if (count > 128) count = 128;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t t = zov_peek_ptr(b + 8 * i);
        if (!t) continue;
        const uint64_t ev = g_event_list(seq, t, 0);
        if (ev && (int32_t)zov_peek_u32(ev + fld::ev_count, 0) > 0) return 1;
    }
    return 0;
}

void refill_job(void*) {
    // Taking the request at the start lets the poll file a new one while this job works. A job
    // that finds 0, because an earlier one took the request, does a full refill without a forced
    // repaint.
    const int32_t req = g_request.exchange(0);
    const uint64_t painter = g_painter.load();
    const uint64_t p = painter ? zov_peek_ptr(painter + fld::p_project) : 0;
    const long bank = pad_bank();
    const int c = bank >= 0 ? (int)bank * 16 : 0;
    int list[k_seqs];
    int n = 0;
    if (req == 1) {
        for (int i = 0; i < 16; i++) list[n++] = c + i;
        // Adds 16 sequences from outside the visible bank, going round with g_cursor. In bank 2 it
        // skips 32 to 47; the other 112 are covered in seven ticks while the bank stays the same.
        for (int k = 0; k < 16;) {
            const int g = g_cursor;
            g_cursor = (g_cursor + 1) % k_seqs;
            if (g >= c && g < c + 16) continue;
            list[n++] = g;
            k++;
        }
    } else {
        for (int i = 0; i < k_seqs; i++) list[n++] = i;
    }
    int changed = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t v = p ? has_events(p, list[i]) : 0;
        // The exchange stores the new value and shows in one step whether it differs from the old
        // one.
        if (g_has[list[i]].exchange(v) != v) changed++;
    }
    // A request of 2 goes on without changes, since a new bank needs painting even if the cache is
    // already right.
    if (!changed && req != 2) return;
    g_repaint.store(1);
    if (g_verbose)
        zov_log("seqpads: bank %ld refill %s, %d changed%s\n", bank, req == 1 ? "tick" : "full",
                changed, req == 2 ? ", repaint" : "");
}

void bind(uint64_t base) {
    const char* d = getenv("BRINZO_DEBUG");
    g_verbose = d && d[0] == '1';
    g_event_list = reinterpret_cast<event_list_fn>(base + off::event_list);
    g_paint = reinterpret_cast<painter_fn>(base + off::painter);
    g_records[1][1168] = 1;
    // Each sequence counts as having events until a refill has looked, so existing ones are lit at
    // first rather than dark.
    for (auto& h : g_has) h.store(1);
}

} // namespace

void seqpads_init(uint64_t base) {
    if (g_inited.exchange(1)) return;
    // Must precede the redirects: the hook reads g_has and g_records from its first call on.
    bind(base);
    install_call_redirect_reg(base + off::site1, base + off::seq_by_index,
                              reinterpret_cast<void*>(seqpads_seq_hook), &g_reg_slot, 28,
                              "seqpads1");
    install_call_redirect_reg(base + off::site2, base + off::seq_by_index,
                              reinterpret_cast<void*>(seqpads_seq_hook), &g_reg_slot, 28,
                              "seqpads2");
}

uint64_t seqpads_seq_hook(uint64_t project, int64_t index) {
    const uint64_t painter = __atomic_load_n(&g_reg_slot, __ATOMIC_RELAXED);
    if (painter > k_peek_null_limit) {
        g_painter.store(painter, std::memory_order_release);
        *reinterpret_cast<volatile int32_t*>(painter + fld::p_clear) = 0;
    }
    const int i = (int)index;
    // The range is tested on the 64-bit index before the narrowed i is used; an index of
    // 0x100000000 would otherwise pass as 0.
    bool yes = index >= 0 && index < k_seqs && project &&
               i < (int)zov_peek_u32(project + fld::nseq, 0);
    if (yes) {
        const uint64_t arr = zov_peek_ptr(project + fld::seqs);
        // A null slot in the sequence array gets the empty record even if its cache entry is still
        // 1.
        yes = arr && zov_peek_ptr(arr + 8 * (uint64_t)i) && g_has[i].load() == 1;
    }
    return (uint64_t)g_records[yes ? 1 : 0];
}

void seqpads_poll() {
    const uint64_t painter = g_painter.load(std::memory_order_acquire);
    if (!painter || !g_hc.ui_post) return;
    const int open = zov_peek_u32(painter + fld::p_open, 0) & 1;
    const long bank = pad_bank();
    const int64_t now = now_ms();
    const bool full = g_full.exchange(0) != 0;
    if (g_verbose && (open != g_logged_open || bank != g_logged_bank)) {
        zov_log("seqpads: SEQ mode %s, bank %ld\n", open ? "open" : "closed", bank);
        g_logged_open = open;
        g_logged_bank = bank;
    }
    if (!open) {
        g_open = 0;
        // Keeps a load that came while SEQ mode was closed: bank -1 differs from any readable
        // bank, so the next opening asks for a full refill with repaint.
        if (full) g_bank = -1;
        return;
    }
    const bool was_open = g_open != 0;
    g_open = 1;
    // With mode and bank unchanged, refills are at least 200 ms apart. Opening, a bank change or a
    // load skips the wait.
    if (was_open && bank == g_bank && !full && now - g_last_throttle < 200) return;
    // Going from bank 2 to 3 gives 2, staying in the same bank gives 1, and reopening in the bank
    // last used gives 3.
    const int32_t kind = full || bank != g_bank ? 2 : was_open ? 1 : 3;
    int32_t pending = 0;
    // Fails while an earlier request is still waiting. That one is then raised, never lowered: 2
    // replaces whatever is there, and 3 replaces only a 1.
    if (!g_request.compare_exchange_strong(pending, kind)) {
        if (kind == 2)
            g_request.store(2);
        else if (pending == 1 && !was_open)
            g_request.compare_exchange_strong(pending, 3);
        const int64_t age = now - g_last_post.load();
        // g_bank and g_last_throttle stay as they were, so a bank change is noticed again on the
        // next poll. After 2000 ms the job is posted once more in case the first post was lost.
        if (age < 2000) return;
        if (g_verbose) zov_log("seqpads: refill waits %ld ms, post again\n", (long)age);
    }
    g_bank = bank;
    g_last_post.store(now);
    g_last_throttle = now;
    ui_job_post(refill_job);
}

// Only sets flags, leaving the reading of the new project to the job that the next poll posts.
void seqpads_loaded() {
    for (auto& h : g_has) h.store(1);
    g_full.store(1);
}

void seqpads_audio_tick() {
    const uint64_t painter = g_painter.load(std::memory_order_acquire);
    // The repaint flag is tested last, so it is not used up before the painter is known. If SEQ
    // mode has closed meanwhile, the flag is dropped without painting.
    if (!painter || !g_paint || !g_repaint.exchange(0)) return;
    if (zov_peek_u32(painter + fld::p_open, 0) & 1) g_paint(painter);
}

void seqpads_test_bind(uint64_t base) { bind(base); }
int seqpads_has_events(int index) { return index >= 0 && index < k_seqs ? g_has[index].load() : -1; }
int seqpads_request() { return g_request.load(); }
// As the redirect's trampoline leaves it: the painter in the kept register.
void seqpads_set_painter(uint64_t painter) {
    g_painter.store(painter);
    __atomic_store_n(&g_reg_slot, painter, __ATOMIC_RELAXED);
}
// Moves both time marks into the past, so tests can cross the 200 ms and 2000 ms limits without
// waiting.
void seqpads_age_for_test(int64_t ms) {
    g_last_post.store(g_last_post.load() - ms);
    g_last_throttle -= ms;
}
// Leaves what bind set up, namely the function pointers, the records and g_verbose, so tests need
// not bind again.
void seqpads_reset_for_test() {
    g_painter.store(0);
    g_reg_slot = 0;
    g_full.store(0);
    g_request.store(0);
    g_open = 0;
    g_bank = -1;
    g_logged_open = -1;
    g_logged_bank = -2;
    g_last_post.store(0);
    g_last_throttle = 0;
    g_cursor = 0;
    g_repaint.store(0);
    for (auto& h : g_has) h.store(1);
}
