// The crash guard of the performance effects: host objects that keep raw pointers to an
// effect on the master are tracked, cleared before that effect leaves the master and
// refreshed after the set; the Flex Beat timer follows the Flex Beat wherever it sits.
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "effects/knobfx_mod.h"

#include <atomic>
#include <cstdlib>

extern "C" {
// The eight-argument hooks hand every argument to the stock function unchanged and return its
// result, so the host sees no difference.
ZOV_API uint64_t perffx_hctor_hook(uint64_t h, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                   uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t perffx_hdtor0_hook(uint64_t h);
ZOV_API uint64_t perffx_hdtor1_hook(uint64_t h);
ZOV_API uint64_t perffx_pctor_hook(uint64_t p, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                   uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t perffx_pdtor0_hook(uint64_t p);
ZOV_API uint64_t perffx_pdtor1_hook(uint64_t p);
ZOV_API uint64_t perffx_csetup_hook(uint64_t s, uint64_t a1, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t perffx_fbctor_hook(uint64_t p, uint64_t a1, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
}

namespace {

namespace off {
// Offsets from the base given to perffx_init. The *_vt values are vtable offsets, compared with an
// object's first word to confirm its type.
constexpr uint64_t hctor = 0x1556560, hdtor0 = 0x1555fe0, hdtor1 = 0x1556150;
constexpr uint64_t pctor = 0x2032e70, pdtor0 = 0x2032920, pdtor1 = 0x2032b80;
constexpr uint64_t csetup = 0x15ee860, fbctor = 0x1565bc0;
constexpr uint64_t get_fx = 0x275ff40, slot_count = 0x2760d20;
constexpr uint64_t props_clear = 0x2032e00, props_refresh = 0x2032bf0;
constexpr uint64_t cache_reset = 0x1556ac0, handler_refresh = 0x1556440;
constexpr uint64_t fb_restart = 0x15650d0;
constexpr uint64_t cscreen_vt = 0x6e1bf30, meter_vt = 0x6d8fac0, fbprops_vt = 0x6d8e360;
} // namespace off

using eight_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t);
using one_fn = uint64_t (*)(uint64_t);
using get_fn = uint64_t (*)(uint64_t, uint32_t);
using count_fn = uint32_t (*)(uint64_t);

// Indexes g_stock, k_offs, k_handlers and k_names, which must keep this order. W_FBCTOR stays last
// before W_COUNT, because perffx_init loops up to it and wraps it separately.
enum { W_HCTOR, W_HDTOR0, W_HDTOR1, W_PCTOR, W_PDTOR0, W_PDTOR1, W_CSETUP, W_FBCTOR, W_COUNT };

std::atomic<uint64_t> g_base{0};
std::atomic<uint64_t> g_stock[W_COUNT];
std::atomic<uint64_t> g_props{0}, g_fbprops{0}, g_cscreen{0};
// A zero entry is free. The position in this list also picks the handler's bit in g_mask.
std::atomic<uint64_t> g_handlers[8];
// What perffx_pre cleared, for perffx_post to refresh: bit 0 is the Pad FX properties, bit i + 1
// the handler in entry i. Properties plus entry 0 give 0x3; entry 2 alone gives 0x8.
std::atomic<uint32_t> g_mask{0};
std::atomic<uint64_t> g_guard{0};  // effect-in-slot, set once the guard is armed
std::atomic<uint64_t> g_keeper{0}; // Flex Beat timer restart, set once the keeper is armed
std::atomic<int> g_debug{0};

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }
uint64_t B() { return g_base.load(); }

template <typename F> F stock(int w) { return reinterpret_cast<F>(g_stock[w].load()); }

int count(uint64_t chain) {
    return chain ? (int)reinterpret_cast<count_fn>(B() + off::slot_count)(chain) : 0;
}
// Gives 0 while the guard is not armed, so without the guard no slot appears to hold an effect.
uint64_t fx_in(uint64_t chain, int slot) {
    const uint64_t g = g_guard.load();
    return g && chain ? reinterpret_cast<get_fn>(g)(chain, (uint32_t)slot) : 0;
}

void untrack(uint64_t h) {
    for (auto& s : g_handlers) {
        // A failed exchange overwrites the expected value, so it is set again for each entry.
        uint64_t e = h;
        s.compare_exchange_strong(e, 0);
    }
}

// The handler leaves the list before the stock destructor runs, so perffx_pre and perffx_post no
// longer pick up a pointer to an object being torn down.
uint64_t dtor(int w, uint64_t h) {
    untrack(h);
    auto f = stock<one_fn>(w);
    return f ? f(h) : 0;
}

uint64_t pdtor(int w, uint64_t p) {
    // Cleared only if it still names this object. If a newer properties object has been
    // constructed meanwhile, its pointer stays.
    uint64_t e = p;
    g_props.compare_exchange_strong(e, 0);
    auto f = stock<one_fn>(w);
    return f ? f(p) : 0;
}

const uint64_t k_offs[W_COUNT] = {off::hctor,  off::hdtor0, off::hdtor1, off::pctor,
                                  off::pdtor0, off::pdtor1, off::csetup, off::fbctor};
void* const k_handlers[W_COUNT] = {
    reinterpret_cast<void*>(perffx_hctor_hook),  reinterpret_cast<void*>(perffx_hdtor0_hook),
    reinterpret_cast<void*>(perffx_hdtor1_hook), reinterpret_cast<void*>(perffx_pctor_hook),
    reinterpret_cast<void*>(perffx_pdtor0_hook), reinterpret_cast<void*>(perffx_pdtor1_hook),
    reinterpret_cast<void*>(perffx_csetup_hook), reinterpret_cast<void*>(perffx_fbctor_hook)};
const char* const k_names[W_COUNT] = {"perffx_hctor",  "perffx_hdtor0", "perffx_hdtor1",
                                      "perffx_pctor",  "perffx_pdtor0", "perffx_pdtor1",
                                      "perffx_csetup", "perffx_fbctor"};

} // namespace

uint64_t perffx_hctor_hook(uint64_t h, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    // The stock constructor runs first, so a handler is listed only once its fields are set up;
    // perffx_pre reads h + 0x48 from any listed entry.
    auto f = stock<eight_fn>(W_HCTOR);
    const uint64_t r = f ? f(h, a1, a2, a3, a4, a5, a6, a7) : 0;
    for (int i = 0; i < 8; i++) {
        // Claims the first free entry in one atomic step, so two constructors cannot take the same
        // one.
        uint64_t e = 0;
        if (g_handlers[i].compare_exchange_strong(e, h)) {
            zov_log("perffx: insert handler %d = %p (uid 0x%08x)\n", i, reinterpret_cast<void*>(h),
                    (unsigned)a3);
            return r;
        }
    }
    // A ninth live handler works as in stock, but its cached pointer is neither cleared nor
    // refreshed.
    zov_log("perffx: insert handler %p not tracked (list full)\n", reinterpret_cast<void*>(h));
    return r;
}
uint64_t perffx_hdtor0_hook(uint64_t h) { return dtor(W_HDTOR0, h); }
uint64_t perffx_hdtor1_hook(uint64_t h) { return dtor(W_HDTOR1, h); }

uint64_t perffx_pctor_hook(uint64_t p, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    auto f = stock<eight_fn>(W_PCTOR);
    const uint64_t r = f ? f(p, a1, a2, a3, a4, a5, a6, a7) : 0;
    // The latest constructed object wins; perffx_pdtor0_hook and perffx_pdtor1_hook take it out
    // again.
    g_props.store(p);
    zov_log("perffx: Pad FX properties = %p\n", reinterpret_cast<void*>(p));
    return r;
}
uint64_t perffx_pdtor0_hook(uint64_t p) { return pdtor(W_PDTOR0, p); }
uint64_t perffx_pdtor1_hook(uint64_t p) { return pdtor(W_PDTOR1, p); }

uint64_t perffx_csetup_hook(uint64_t s, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7) {
    auto f = stock<eight_fn>(W_CSETUP);
    const uint64_t r = f ? f(s, a1, a2, a3, a4, a5, a6, a7) : 0;
    // No destructor wrap clears this pointer, which is why perffx_pre compares the vtable before
    // it uses the screen.
    g_cscreen.store(s);
    zov_log("perffx: COMPRESSOR screen = %p\n", reinterpret_cast<void*>(s));
    return r;
}

uint64_t perffx_fbctor_hook(uint64_t p, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7) {
    auto f = stock<eight_fn>(W_FBCTOR);
    const uint64_t r = f ? f(p, a1, a2, a3, a4, a5, a6, a7) : 0;
    // Also kept without a destructor wrap; perffx_flexbeat_keep checks the vtable before it
    // follows the object.
    g_fbprops.store(p);
    zov_log("perffx: Flex Beat properties = %p\n", reinterpret_cast<void*>(p));
    return r;
}

void perffx_init(uint64_t base) {
    const char* env = getenv("BRINZO_DEBUG");
    g_debug.store(env && env[0] == '1');
    g_base.store(base);
    int failed = -1;
    // All seven guard wraps are tried even after one fails, and the first failure is the one
    // logged. The Flex Beat constructor is left out, so its failure costs only the timer keeper.
    for (int w = 0; w < W_FBCTOR; w++) {
        void* s = zov_hook_wrap(base + k_offs[w], k_handlers[w], k_names[w]);
        g_stock[w].store(reinterpret_cast<uint64_t>(s));
        if (!s && failed < 0) failed = w;
    }
    if (failed >= 0) {
        // Wraps already placed stay and keep forwarding to stock. With g_guard at 0, perffx_pre
        // returns early and the mask stays empty, so perffx_post does nothing either.
        zov_log("perffx: wrap %d failed -- crash guard off\n", failed);
        return;
    }
    // Stored after every guard wrap is in place, since a nonzero g_guard is what lets perffx_pre
    // act.
    g_guard.store(base + off::get_fx);
    void* fb = zov_hook_wrap(base + off::fbctor, k_handlers[W_FBCTOR], k_names[W_FBCTOR]);
    g_stock[W_FBCTOR].store(reinterpret_cast<uint64_t>(fb));
    if (!fb) {
        zov_log("perffx: Flex Beat ctor wrap failed -- no timer keeper\n");
        return;
    }
    g_keeper.store(base + off::fb_restart);
}

// Call before the slot is set, with the effect about to go in, and follow with perffx_post. It
// finds host objects that point at the leaving effect and makes them drop it while the effect is
// still in its slot.
void perffx_pre(uint64_t chain, int slot, uint64_t incoming) {
    // Cleared first, so that each early return leaves perffx_post with nothing to do.
    g_mask.store(0);
    if (!g_guard.load() || !chain) return;
    const uint64_t leaving = fx_in(chain, slot);
    // An empty slot, or the same effect set again, means nothing leaves.
    if (!leaving || leaving == incoming) return;
    const int n = count(chain);
    // If the effect also sits in another slot it remains on the master, and pointers to it stay
    // valid. At most 64 slots are searched.
    for (int s = 0; s < n && s < 64; s++)
        if (s != slot && fx_in(chain, s) == leaving) return;
    const uint64_t base = B();
    uint32_t mask = 0;
    const uint64_t props = g_props.load();
    if (props && ptr(props + 0x88) == leaving) {
        reinterpret_cast<void (*)(uint64_t, uint64_t)>(base + off::props_clear)(props, 0);
        mask |= 1;
    }
    for (int i = 0; i < 8; i++) {
        const uint64_t h = g_handlers[i].load();
        // Only handlers whose cached effect is the leaving one are touched; those of other effects
        // keep their caches.
        if (!h || ptr(h + 0x48) != leaving) continue;
        reinterpret_cast<void (*)(uint64_t, uint64_t)>(base + off::cache_reset)(h + 0x28, 0);
        mask |= 1u << (i + 1);
        const uint64_t cs = g_cscreen.load();
        // The screen counts only if its vtable matches and it shows this very handler. The
        // short-circuit order matters: the vtable check comes before the read at + 0x2690.
        if (!cs || ptr(cs) != base + off::cscreen_vt || ptr(cs + 0x2690) != h) continue;
        const uint64_t meter = ptr(cs + 0x2698);
        // The meter holds its own pointer to the effect, which the handler's cache reset is not
        // relied on to clear. It is zeroed directly, once the meter's vtable matches.
        if (meter && ptr(meter) == base + off::meter_vt && ptr(meter + 0x80)) {
            *reinterpret_cast<volatile uint64_t*>(meter + 0x80) = 0;
            zov_log("perffx: COMPRESSOR meter %p dropped its effect\n",
                    reinterpret_cast<void*>(meter));
        }
    }
    g_mask.store(mask);
    if (mask || g_debug.load())
        zov_log("perffx: fx %p leaves master slot %d, caches cleared 0x%x\n",
                reinterpret_cast<void*>(leaving), slot + 1, mask);
}

void perffx_post(uint64_t chain, uint64_t master) {
    // Taking the mask with an exchange makes one perffx_pre serve one perffx_post; a second call
    // finds 0 and returns.
    const uint32_t mask = g_mask.exchange(0);
    if (!mask) return;
    const uint64_t base = B();
    const uint64_t props = g_props.load();
    // The object is loaded again because it may have been destroyed since perffx_pre, in which
    // case its destructor hook has left 0.
    if ((mask & 1) && props) {
        const int n = count(chain);
        // The refresh works slot by slot, so it is called for each slot index of the chain.
        for (int s = 0; s < n; s++)
            reinterpret_cast<void (*)(uint64_t, uint64_t, uint32_t)>(base + off::props_refresh)(
                props, master, (uint32_t)s);
    }
    for (int i = 0; i < 8; i++) {
        const uint64_t h = g_handlers[i].load();
        // An entry emptied by a destructor since perffx_pre is skipped even though its bit is set.
        if (!(mask & (1u << (i + 1))) || !h) continue;
        reinterpret_cast<void (*)(uint64_t, uint64_t)>(base + off::handler_refresh)(
            h, ptr(h + 0xc8));
    }
}

void perffx_flexbeat_keep(uint64_t chain, uint64_t master, int slot) {
    const uint64_t base = B();
    const uint64_t fb = g_fbprops.load();
    // Only a change of slot index 1, shown as row 2, matters here. The guard must be armed too,
    // because fx_in returns 0 without it and the search below would find nothing.
    if (slot != 1 || !g_guard.load() || !g_keeper.load() || !fb ||
        ptr(fb) != base + off::fbprops_vt)
        return;
    // Follows the properties object to its holder and on to the effect it tracks. Either pointer
    // being 0 means no Flex Beat to restart.
    const uint64_t holder = ptr(fb + 0x50);
    const uint64_t followed = holder ? ptr(holder + 0x48) : 0;
    if (!followed) {
        if (g_debug.load())
            zov_log("perffx: row 2 changed, Flex Beat %p %s: no restart\n", nullptr,
                    "not on the master");
        return;
    }
    // A Flex Beat in row 2 itself is left alone, so its timer is not started twice.
    if (followed == fx_in(chain, 1)) {
        if (g_debug.load())
            zov_log("perffx: row 2 changed, Flex Beat %p %s: no restart\n",
                    reinterpret_cast<void*>(followed), "on row 2 (stock started its timer)");
        return;
    }
    const int n = count(chain);
    for (int s = 0; s < n; s++) {
        // The first slot holding the followed effect gets the restart, with its zero-based index:
        // index 3 is passed as 3 and logged as slot 4. If no slot holds it, nothing is restarted.
        if (fx_in(chain, s) != followed) continue;
        reinterpret_cast<void (*)(uint64_t, uint64_t, uint32_t, uint32_t)>(g_keeper.load())(
            fb, master, 0, (uint32_t)s);
        zov_log("perffx: row 2 changed, Flex Beat in slot %d: its timer restarted\n", s + 1);
        return;
    }
}

// The last COMPRESSOR screen set up, or 0 if there was none. The object may be gone, so compare
// its vtable before reading through it.
uint64_t perffx_cscreen() { return g_cscreen.load(); }

// Forgets the tracked objects only; the base, the stock pointers and the armed guard and keeper
// stay.
void perffx_reset_for_test() {
    g_props.store(0);
    g_fbprops.store(0);
    g_cscreen.store(0);
    for (auto& h : g_handlers) h.store(0);
    g_mask.store(0);
}

// Points each stock entry at the host function itself and places no wrap, so a test calls the
// hooks directly and they reach the host's code.
void perffx_attach_for_test(uint64_t base) {
    g_base.store(base);
    for (int w = 0; w < W_COUNT; w++) g_stock[w].store(base + k_offs[w]);
    g_guard.store(base + off::get_fx);
    g_keeper.store(base + off::fb_restart);
}
