// Sequence-select race fix: remembers the newest direct select; a select job that no longer
// matches it is dropped, and the job's own select call is turned to the pending newer sequence.
// Runs on host threads: atomics only, the pending sequence is cleared only by compare-and-swap.
#include "tracks/selrace.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <atomic>

namespace {
// selrace_cts records each select in g_owner, g_newest and g_pending, and selrace_job judges a
// queued job against them. In g_newest and g_pending, -1 means no sequence.
std::atomic<uint64_t> g_base{0};
std::atomic<uint64_t> g_owner{0};
std::atomic<int32_t> g_newest{-1};
std::atomic<int32_t> g_pending{-1};
std::atomic<uint32_t> g_reasserts{0};
std::atomic<selrace_select_fn> g_sel{nullptr};
std::atomic<selrace_job_fn> g_job{nullptr};
std::atomic<uint8_t> g_once{0};
} // namespace

uint64_t selrace_cts_from(uint64_t ra, uint64_t owner, int64_t seq, uint64_t a, uint64_t b,
                          uint64_t c, uint64_t d) {
    int32_t s = (int32_t)seq;
    // A pending sequence belongs to one owner, so a change of owner discards it before it can
    // replace the new owner's select.
    if (g_owner.exchange(owner) != owner) g_pending.store(-1);
    const uint64_t base = g_base.load(std::memory_order_relaxed);
    // A call from the job returns to the instruction after job_call, four bytes on. Any other
    // return address counts as a direct select and becomes the pending sequence.
    if (base && ra == base + selrace_off::job_call + 4) {
        const int32_t p = g_pending.load();
        // With 5 pending, a job that selects 3 is turned to 5. Without a pending sequence the
        // job's own one stands.
        if (p >= 0 && p != s) {
            g_reasserts.fetch_add(1);
            s = p;
        }
    } else {
        g_pending.store(s);
    }
    g_newest.store(s);
    selrace_select_fn stock = g_sel.load(std::memory_order_acquire);
    // The index register keeps its upper half as the caller gave it when it is not changed.
    const int64_t pass = s == (int32_t)seq ? seq : (int64_t)s;
    return stock ? stock(owner, pass, a, b, c, d) : 0;
}

// The return address identifies the caller, so this must keep a frame of its own. Pointer
// authentication bits are stripped because the comparison is with a plain address.
__attribute__((noinline)) uint64_t selrace_cts(uint64_t owner, int64_t seq, uint64_t a,
                                               uint64_t b, uint64_t c, uint64_t d) {
    const uint64_t ra = zov_strip_pac((uint64_t)__builtin_return_address(0));
    return selrace_cts_from(ra, owner, seq, a, b, c, d);
}

uint64_t selrace_job(uint64_t job) {
    const uint64_t o = zov_peek_ptr(job + selrace_off::job_owner);
    const uint32_t t = zov_peek_u32(job + selrace_off::job_stamp, 0);
    const int32_t s = (int32_t)zov_peek_u32(job + selrace_off::job_seq, 0xffffffffu);
    const uint64_t last = g_owner.load();
    // The fallback ~t can never equal t, so an unreadable owner stamp makes the job not current.
    bool current = o > k_peek_null_limit && o == last &&
                   zov_peek_u32(o + selrace_off::owner_stamp, ~t) == t;
    const int32_t newest = g_newest.load();
    // Only a job whose stamp still matches is flipped. Flipping one that already differs could
    // make it match: owner stamp 6 and job stamp 7 would become equal.
    if (current && s != newest) {
        // A flipped stamp makes the stock job drop itself.
        reinterpret_cast<std::atomic<uint32_t>*>(job + selrace_off::job_stamp)->fetch_xor(1);
        zov_log("selrace: dropped stale select of seq %d (newest %d)\n", s, newest);
        current = false;
    }
    const uint32_t n = g_reasserts.exchange(0);
    if (n) zov_log("selrace: %u reassert(s) kept the pending select of seq %d\n", n, g_newest.load());
    selrace_job_fn stock = g_job.load(std::memory_order_acquire);
    const uint64_t r = stock ? stock(job) : 0;
    if (current) {
        // Clears the pending sequence only if it is still this job's. If 5 was selected while the
        // job for 3 ran, the exchange fails and 5 stays pending.
        int32_t want = s;
        g_pending.compare_exchange_strong(want, -1);
    }
    return r;
}

void selrace_init(uint64_t base) {
    if (g_once.exchange(1)) return;
    // The fallback 0 matches none of the expected words, so unreadable code also leaves both
    // functions unwrapped.
    if (zov_peek_u32(base + selrace_off::select, 0) != insn::paciasp ||
        zov_peek_u32(base + selrace_off::job, 0) != insn::paciasp ||
        zov_peek_u32(base + selrace_off::job_call, 0) != selrace_off::job_call_word) {
        zov_log("selrace: stock code differs -- off\n");
        return;
    }
    // Needed before the wraps go in: with a zero base the job's own call would count as a direct
    // select.
    g_base.store(base);
    void* job = zov_hook_wrap(base + selrace_off::job, reinterpret_cast<void*>(selrace_job),
                              "selrace_job");
    if (!job) {
        zov_log("selrace: job wrap failed -- off\n");
        return;
    }
    g_job.store(reinterpret_cast<selrace_job_fn>(job), std::memory_order_release);
    // If this wrap fails, g_owner stays 0, no job is ever current, and selrace_job just forwards
    // to the stock job.
    void* sel = zov_hook_wrap(base + selrace_off::select, reinterpret_cast<void*>(selrace_cts),
                              "selrace_cts");
    g_sel.store(reinterpret_cast<selrace_select_fn>(sel), std::memory_order_release);
    zov_log("selrace: select race fix %s\n", sel ? "on" : "half (cts wrap failed)");
}

void selrace_test_set(uint64_t base, selrace_select_fn sel, selrace_job_fn job) {
    g_base.store(base);
    g_sel.store(sel);
    g_job.store(job);
    g_owner.store(0);
    g_newest.store(-1);
    g_pending.store(-1);
    g_reasserts.store(0);
}

selrace_state selrace_peek_state() {
    return {g_owner.load(), g_newest.load(), g_pending.load(), g_reasserts.load()};
}
