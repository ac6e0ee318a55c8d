// The Out 1/2 master built with eight insert slots, and the accessors of the host's mixer model.
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using ctor_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using ins_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t);

// Set by the first master_init and kept even when a wrap fails, so a failed placement is not tried
// again.
std::atomic<int> g_done{0};
// Stays 0 until init or a test attach, and the model lookups then return nothing.
std::atomic<uint64_t> g_base{0};
std::atomic<ctor_fn> g_ctor_stock{nullptr};
std::atomic<ins_fn> g_ins_stock{nullptr};
// Carries the decision from the master constructor wrap down to the inserts wrap it triggers.
// Being per thread, it leaves chains that other threads build at the same time untouched.
thread_local int t_armed = 0;
thread_local int t_hits = 0;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

// Element i of the model's vector whose accessor sits at vt_entry, when both checks hold.
struct vec_view {
    uint64_t begin;
    uint64_t count;
};
// Confirms the model's class by comparing one vtable entry with a known function address before
// trusting the vector offset. The count is in 8-byte pointers: a span of 0x40 bytes is 8 elements.
// A broken link or an empty or reversed span gives a count of 0.
vec_view model_vector(uint64_t vt_entry, uint64_t fn_off, uint64_t vec_at) {
    const uint64_t base = g_base.load();
    const uint64_t obj = kfx_object();
    const uint64_t model = obj && base ? ptr(obj + 0x130) : 0;
    const uint64_t vt = model ? ptr(model) : 0;
    if (!vt || ptr(vt + vt_entry) != base + fn_off) return {0, 0};
    const uint64_t b = ptr(model + vec_at), e = ptr(model + vec_at + 8);
    if (!b || b >= e) return {0, 0};
    return {b, (e - b) / 8};
}

// Returns 0 for an index out of range and for an element whose vtable is not the expected one, so
// callers need only test for 0.
uint64_t element(vec_view v, int i, uint64_t vt_off) {
    if (i < 0 || (uint64_t)i >= v.count) return 0;
    const uint64_t el = ptr(v.begin + (uint64_t)i * 8);
    if (!el || ptr(el) != g_base.load() + vt_off) return 0;
    return el;
}

vec_view submixes() { return model_vector(0x80, master_off::submix_model_fn, 0x100); }

} // namespace

// The inserts wrap goes in first. If the constructor wrap then fails, the inserts wrap stays but
// only passes calls through, because nothing else sets t_armed.
void master_init(uint64_t base) {
    if (g_done.exchange(1)) return;
    g_base.store(base);
    fxdump_set_base(base);
    void* ins = zov_hook_wrap(base + master_off::inserts_ctor,
                              reinterpret_cast<void*>(master_inserts_hook), "master_ins");
    if (!ins) {
        zov_log("master: inserts wrap failed -- master stays at 4 slots\n");
        return;
    }
    g_ins_stock.store(reinterpret_cast<ins_fn>(ins));
    void* mp = zov_hook_wrap(base + master_off::master_ctor,
                             reinterpret_cast<void*>(master_ctor_hook), "master_mp");
    if (!mp) {
        zov_log("master: MasterProgram wrap failed -- master stays at 4 slots\n");
        return;
    }
    g_ctor_stock.store(reinterpret_cast<ctor_fn>(mp));
    zov_log("master: armed for Out 1/2 -> %d slots\n", k_master_slots);
}

uint64_t master_ctor_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                          uint64_t a10, uint64_t a11) {
    // The macro reads the return address of the function it stands in, so it must stay in the wrap
    // itself. In a helper it would name the wrap as the caller.
    const uint64_t ret = KFX_CALLER();
    const int out12 = ret == master_off::out12_ret ? 1 : 0;
    // Saved and put back around the stock call so that a nested construction gets its own flag and
    // count and the outer one carries on with its own afterwards.
    const int saved_armed = t_armed, saved_hits = t_hits;
    t_hits = 0;
    t_armed = out12;
    ctor_fn stock = g_ctor_stock.load();
    const uint64_t result = stock ? stock(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) : 0;
    const int hits = t_hits;
    t_armed = saved_armed;
    t_hits = saved_hits;
    // Read only after the stock constructor has run, since that is what builds the chain. Without
    // a chain the log shows -1 slots.
    const uint64_t chain = a0 ? ptr(a0 + k_chain_at) : 0;
    const int slots = chain ? kfx_count(chain) : -1;
    zov_log("master: MasterProgram ctor this=0x%lx ret=base+0x%lx type=%u arg4=%u out12=%d "
            "inserts=0x%lx slots=%d hits=%d pid=%d tid=%ld\n",
            (unsigned long)a0, (unsigned long)ret, (unsigned)a10, (unsigned)a11, out12,
            (unsigned long)chain, slots, hits, (int)getpid(), kfx_tid());
    // Only reports: the constructed object is returned either way. The check wants exactly one
    // inserts call while armed and eight slots in the finished chain.
    if (out12 && (hits != 1 || slots != k_master_slots))
        zov_log("master: WARNING Out 1/2 expected hits=1 slots=%d, got hits=%d slots=%d\n",
                k_master_slots, hits, slots);
    return result;
}

// Changes nothing but the slot count, and only while the Out 1/2 master is being built on this
// thread.
uint64_t master_inserts_hook(uint64_t chain, uint64_t a1, uint64_t a2, uint64_t a3,
                             uint64_t count, uint64_t a5, uint64_t a6, uint64_t a7) {
    ins_fn stock = g_ins_stock.load();
    if (!t_armed) return stock ? stock(chain, a1, a2, a3, count, a5, a6, a7) : 0;
    const uint64_t ret = KFX_CALLER();
    const int expected = ret == master_off::from_mixable ? 1 : 0;
    uint64_t pass = count;
    // Three conditions guard the change from 4 to 8: the known call site, a stock count of 4 and
    // the first call while armed. A call from elsewhere also raises t_hits, so if it comes first,
    // later ones keep their count too.
    if (expected && count == 4 && t_hits == 0) pass = k_master_slots;
    t_hits++;
    zov_log("master: inserts ctor #%d while armed: this=0x%lx count=%lu ret=base+0x%lx "
            "from_mixable=%d -> count %d\n",
            t_hits, (unsigned long)chain, (unsigned long)count, (unsigned long)ret, expected,
            (int)pass);
    return stock ? stock(chain, a1, a2, a3, pass, a5, a6, a7) : 0;
}

// The master is element 0 of its model vector, and the class check in element guards against a
// different layout.
uint64_t knobfx_master() {
    return element(model_vector(0x88, master_off::master_model_fn, 0x118), 0,
                   master_off::master_vt);
}

// The index counts from 0, so Submix 1 is index 0.
uint64_t knobfx_submix(int i) { return element(submixes(), i, master_off::submix_vt); }
uint64_t knobfx_submix1() { return knobfx_submix(0); }

// A neighbour's test binary may stand in for the mixer with its own.
ZOV_REPLACEABLE int knobfx_submix_count() {
    // Keeps the result between 1 and 8: no model gives 1, and 12 entries give 8. Entries are
    // counted without a class check, so knobfx_submix can still return 0 for an index below this
    // count.
    const uint64_t n = submixes().count;
    return n < 1 ? 1 : n > 8 ? 8 : (int)n;
}

void master_reset_for_test() {
    g_done.store(0);
    g_base.store(0);
    g_ctor_stock.store(nullptr);
    g_ins_stock.store(nullptr);
}

// Native tests: the stock constructors without patching, and the master's base.
void master_attach_for_test(uint64_t base) {
    // Marks init as done, so a later master_init returns at once and does not patch the host.
    g_done.store(1);
    g_base.store(base);
    fxdump_set_base(base);
    g_ins_stock.store(reinterpret_cast<ins_fn>(base + master_off::inserts_ctor));
    g_ctor_stock.store(reinterpret_cast<ctor_fn>(base + master_off::master_ctor));
}
