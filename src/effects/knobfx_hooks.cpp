// The hooks that turn the host's Knob FX reads, loads, bypass and refresh towards the master
// slot, watch every insert-slot set, hold a freshly loaded effect's start, and silence the
// host's route writers. The same init places the undo and redo wraps of the core.
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/undo.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"
#include "files/sidecar.h"
#include "padmix/colorcomp.h"

#include <cstdlib>
#include <cstring>


extern "C" {
// The wraps that call on to a stock entry must keep the same parameters and result as the matching
// function type below; a change to one side needs the same change on the other.
ZOV_API uint64_t knobfx_getfx_hook(uint64_t chain, uint64_t slot);
ZOV_API uint32_t knobfx_geten_hook(uint64_t chain, uint64_t slot);
ZOV_API void knobfx_setslot_hook(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
ZOV_API uint64_t knobfx_load_hook(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                                  uint64_t name, uint64_t b, uint64_t enable);
ZOV_API void knobfx_bypass_hook(uint64_t object, uint64_t bypass);
ZOV_API void knobfx_recin_hook(uint64_t object, uint64_t on);
ZOV_API uint32_t knobfx_bypassed_hook(uint64_t object);
ZOV_API void knobfx_knobs_hook(uint64_t arg);
ZOV_API uint64_t knobfx_padsel_hook(uint64_t object, uint64_t mask, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API void knobfx_routes_hook(uint64_t writer);
ZOV_API void knobfx_v16_hook(uint64_t writer, uint64_t pad);
ZOV_API void knobfx_plv10_hook(uint64_t writer, uint64_t pad);
}

namespace {

using get_fn = uint64_t (*)(uint64_t, uint64_t);
using en_fn = uint32_t (*)(uint64_t, uint64_t);
using set_fn = void (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using load_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t);
using two_fn = void (*)(uint64_t, uint64_t);
using one_q_fn = uint32_t (*)(uint64_t);
using one_fn = void (*)(uint64_t);
using eight_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t);
using fx_fn = void (*)(uint64_t);
using fx_on_fn = void (*)(uint64_t, uint32_t);

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

// The stand-in answered for an empty row 2 to the stock refill. Only the method at +0x198 is
// known to be called; every entry is a stub giving x0 = x1 = 0, so any other virtual call the
// host makes on it returns nothing instead of jumping to 0 or past the table.
struct zero16 {
    // A struct of two 64-bit integers comes back in x0 and x1 under the AArch64 calling
    // convention, so one stub serves callers that read one result word or two.
    uint64_t a, b;
};
zero16 placeholder_method(uint64_t) { return {0, 0}; }
// 0x198 / 8 = 51, so the known method needs 52 entries; 128 entries reach up to offset 0x3f8.
constexpr int k_placeholder_entries = 128; // more than the 0x198 / 8 + 1 known; the real count is unknown
struct placeholder_vtable {
    const void* entry[k_placeholder_entries];
};
placeholder_vtable make_placeholder_vt() {
    placeholder_vtable v{};
    for (auto& e : v.entry) e = reinterpret_cast<const void*>(placeholder_method);
    return v;
}
const placeholder_vtable k_placeholder_vt = make_placeholder_vt();
struct placeholder_effect {
    const placeholder_vtable* vt;
    uint8_t body[0x400];
};
// Static storage keeps the pointer valid after knobfx_getfx_hook has handed it to the host. The
// table pointer has to stay the first member, where a virtual call looks for it; direct reads of
// the zeroed body give 0.
placeholder_effect g_placeholder = {&k_placeholder_vt, {}};

// The all-pads selection handed to the host: writable, as the caller's own mask is, and set
// again before every call.
uint8_t g_all_pads[16];

// Passes a freshly set effect from knobfx_setslot_hook to knobfx_fresh. The two atomics are the
// handover; the plain fields belong to knobfx_fresh alone, apart from the test reset, and must not
// be touched by the set hook.
struct hold_record {
    std::atomic<uint64_t> effect{0};
    // Low bit of the set call's flag argument: 1 asks for the hold, 0 for the start alone.
    std::atomic<int> flag{0};
    // The effect whose start has already been done; 0 makes the next call begin afresh, even for
    // the same effect.
    uint64_t seen = 0;
    int64_t frames = 0;
    int holding = 0;
    // Latches once the word at +0x2f8 has been seen with a value other than 1, which switches the
    // hold from its short limit to its long one.
    int left_one = 0;
};
hold_record g_hold[2]; // the master's Knob FX slot, Submix 1 slot 0

uint64_t model() {
    const uint64_t o = kfx_object();
    return o ? ptr(o + 0x130) : 0;
}

// Bypassed by the query's rule, with the forcing flag left aside.
int real_bypassed(uint64_t mc) {
    // An empty Knob FX slot (-1) counts as bypassed, so callers need no check of their own for it.
    const int w = g_kfx.slot.load();
    return w < 0 ? 1 : !kfx_enabled(mc, w);
}

// Sets Submix 1's first slot to the enable state of the Knob FX slot on the master, or to off when
// `on` is 0 or no Knob FX is placed. It reads the master's state back, so change that state before
// calling this.
void submix1_follow(uint64_t mc, int on) {
    const uint64_t sc = kfx_chain_of(knobfx_submix1());
    if (!sc) return;
    const int w = g_kfx.slot.load();
    kfx_set_enable(sc, 0, on && w >= 0 ? kfx_enabled(mc, w) : 0);
}

// Counts the pads whose route differs from the one the stock writer would have set, and writes
// nothing. A set mask bit stands for stock route 1/0, a clear one for 2/0. one_pad of -1 covers
// pads 0 to 127; a program without the drum program's vtable gives 0.
int count_kept(uint64_t holder, uint64_t mask_at, int one_pad) {
    const uint64_t base = g_kfx.base.load();
    const uint64_t program = holder ? ptr(holder + 0xb8) : 0;
    if (!program || ptr(program) != base + kfx_off::drum_program_vt) return 0;
    const uint64_t b = ptr(program + 0x2808), e = ptr(program + 0x2810);
    // The program holds its pads as a begin and end pair of 8-byte pointers, so a span of 0x400
    // bytes is 128 pads; an empty or reversed pair gives 0.
    const int n = b && b < e ? (int)((e - b) / 8) : 0;
    const int lo = one_pad >= 0 ? one_pad : 0;
    const int hi = one_pad >= 0 ? one_pad : 127;
    int kept = 0;
    for (int pad = lo; pad <= hi && pad < n; pad++) {
        const uint64_t p = ptr(b + (uint64_t)pad * 8);
        const int type = p ? (int)zov_peek_u32(p + 0x4f0, 0xffffffffu) : -1;
        const int index = p ? (int)zov_peek_u32(p + 0x4f4, 0xffffffffu) : -1;
        // The mask is two 64-bit words: pad 70 is read from the word at byte 8, bit 6.
        uint64_t word = 0;
        zov_peek_mem(mask_at + (uint64_t)(pad / 64) * 8, &word, 8);
        const int stock_type = (word >> (pad % 64)) & 1 ? 1 : 2;
        if (type == stock_type && index == 0) continue;
        kept++;
        if (g_kfx.debug.load())
            zov_log("knobfx: pad %d route %d/%d kept (stock: %d/0)\n", pad, type, index,
                    stock_type);
    }
    return kept;
}

// Fills the call table with host entries. KF_SET_SLOT and KF_SET_SLOT_STOCK start out equal, but
// knobfx_init replaces only the second, so a set made through the first still passes through the
// hook. The other _STOCK entries are not filled here; they come from their wraps.
void fill_fns(uint64_t base) {
    const uint64_t plain[][2] = {
        {KF_SLOT_COUNT, kfx_off::slot_count}, {KF_GET_FX, kfx_off::get_fx},
        {KF_GET_EN, kfx_off::get_en},         {KF_SET_EN, kfx_off::set_en},
        {KF_SET_SLOT, kfx_off::set_slot},     {KF_SET_SLOT_STOCK, kfx_off::set_slot},
        {KF_PARAM_COUNT, kfx_off::param_count}, {KF_GET_PARAM, kfx_off::get_param},
        {KF_ROW_OF, kfx_off::kfx_row_of},     {KF_LOAD_ROW, kfx_off::load_row},
        {KF_REFRESH, kfx_off::refresh},       {KF_ADD_LISTENER, kfx_off::add_listener},
        {KF_PADFX_DESC, kfx_off::padfx_desc}, {KF_FLEXBEAT_DESC, kfx_off::flexbeat_desc},
        {KF_UID_DESC, kfx_off::uid_desc},     {KF_TEXT_ASSIGN, kfx_off::text_assign},
        {KF_TEXT_RELEASE, kfx_off::text_release}, {KF_ROUTE_SET, kfx_off::route_set},
        {KF_HOLD_BEGIN, kfx_off::hold_begin}, {KF_HOLD_KEEP, kfx_off::hold_keep},
    };
    for (auto& p : plain) g_kfx.fn[p[0]].store(base + p[1]);
}

void put(kfx_fn which, void* stock) { g_kfx.fn[which].store(reinterpret_cast<uint64_t>(stock)); }

} // namespace

uint64_t knobfx_getfx_hook(uint64_t chain, uint64_t slot) {
    // The return place is compared with plain host offsets, so it has to be relative to the host's
    // base.
    const uint64_t ret = KFX_CALLER();
    auto stock = kfx_call<get_fn>(KF_GET_FX);
    if (!stock) return 0;
    // hooks_in is set only when both getters are wrapped. Without this test, a lone effect getter
    // would read the master while the enable state still came from the stock chain.
    if (g_kfx.hooks_in.load() && (ret == kfx_off::read_fx_a || ret == kfx_off::read_fx_b)) {
        const uint64_t mc = kfx_object() ? kfx_master_chain() : 0;
        if (mc) {
            const int w = g_kfx.slot.load();
            return w < 0 ? 0 : stock(mc, (uint64_t)w);
        }
        return stock(chain, slot);
    }
    const uint64_t fx = stock(chain, slot);
    if (!fx && ret == kfx_off::refill_row2) {
        zov_log("knobfx: refill reads empty row 2 -- stand-in\n");
        return reinterpret_cast<uint64_t>(&g_placeholder);
    }
    return fx;
}

// The partner of knobfx_getfx_hook for the enable state: both pick the slot by the same rule, so
// the host sees the effect and its state from the same place. No placed Knob FX reads as disabled.
uint32_t knobfx_geten_hook(uint64_t chain, uint64_t slot) {
    const uint64_t ret = KFX_CALLER();
    auto stock = kfx_call<en_fn>(KF_GET_EN);
    if (!stock) return 0;
    if (ret == kfx_off::read_en_a || ret == kfx_off::read_en_b) {
        const uint64_t mc = kfx_object() ? kfx_master_chain() : 0;
        if (mc) {
            const int w = g_kfx.slot.load();
            return w < 0 ? 0 : stock(mc, (uint64_t)w);
        }
    }
    return stock(chain, slot);
}

// Wraps each insert-slot set. What depends on the old content is read first, then the stock set
// runs, then the sidecar rows, the Knob FX slot and the host's view are brought in line. Sets on
// chains other than the master's end after the stock call.
void knobfx_setslot_hook(uint64_t chain, uint64_t slot_arg, uint64_t effect, uint64_t flag) {
    const uint64_t ret = KFX_CALLER();
    auto stock = kfx_call<set_fn>(KF_SET_SLOT_STOCK);
    // Only the low 32 bits carry the slot; the stock call still gets the argument untouched.
    const int slot = (int)(uint32_t)slot_arg;
    const uint64_t object = kfx_object();
    if (!object) {
        if (colorcomp_slot_pre) colorcomp_slot_pre(chain, slot, effect);
        if (stock) stock(chain, slot_arg, effect, flag);
        return;
    }
    const uint64_t master = knobfx_master();
    const uint64_t mc = kfx_chain_of(master);
    const bool on_master = mc && mc == chain;
    int busy = 0, old_kind = 0;
    uint32_t old_uid = 0;
    if (on_master) {
        // Must be read before the stock call, after which the slot holds the new effect. While the
        // sidecar is busy the old kind stays 0 and the row words below are left alone.
        busy = sidecar_busy();
        const uint64_t old = kfx_get(chain, slot);
        old_uid = old ? knobfx_uid(old) : 0;
        if (!busy) old_kind = knobfx_perf_of(old_uid);
    }
    const int w = g_kfx.slot.load();
    // With dry_next set, an effect going into the master's Knob FX slot or Submix 1's first slot
    // is noted for knobfx_fresh. This comes before the stock set, so the record is ready by the
    // time the effect is in the chain.
    if (effect && g_kfx.dry_next.load()) {
        const uint64_t m = model();
        const uint64_t s1 = m ? kfx_chain_of(ptr(m + 0xe0)) : 0;
        hold_record* r = nullptr;
        if (on_master && slot == w)
            r = &g_hold[0];
        else if (slot == 0 && s1 && chain == s1)
            r = &g_hold[1];
        if (r) {
            // The flag goes in before the effect: knobfx_fresh finds the record by its effect with
            // an acquire load, and so also sees the flag that belongs to it.
            r->flag.store((int)(flag & 1));
            r->effect.store(effect);
        }
    }
    // perffx_pre and perffx_post bracket the stock call on the master's chain; the stock set has
    // to stay between them.
    if (on_master)
        perffx_pre(chain, slot, effect);
    else if (colorcomp_slot_pre)
        colorcomp_slot_pre(chain, slot, effect);
    if (stock) stock(chain, slot_arg, effect, flag);
    if (g_kfx.debug.load() && slot == 0 && chain && chain == kfx_chain_of(knobfx_submix(0)))
        zov_log("knobfx: Submix 1 slot 0 set (fx %p, caller 0x%lx)\n",
                reinterpret_cast<void*>(effect), (unsigned long)ret);
    if (!on_master) return;
    perffx_post(chain, master);
    perffx_flexbeat_keep(chain, master, slot);
    // Slots 0 to 3 are the visible rows; a set on a hidden slot leaves the sidecar's row words as
    // they are.
    if (slot >= 0 && slot <= 3 && !busy) {
        const int nk = kfx_kind(effect);
        if (nk >= 1 && nk <= 3) {
            sidecar_set_row(nk, 1);
            // The hidden place of kind n is index n + 3: kind 2 sits at index 5, which the log
            // counts from 1 as slot 6. Once the kind is on a row, its hidden copy is cleared so
            // the effect is not in the chain twice.
            if (kfx_count(chain) > nk + 3 && kfx_kind(kfx_get(chain, nk + 3)) == nk) {
                kfx_set(chain, nk + 3, 0, 0);
                zov_log("knobfx: hidden copy of perf effect %d (slot %d) dropped: it is on a "
                        "row\n",
                        nk, nk + 4);
            }
        }
        // The replaced kind loses its row word only when no row holds it any more, so a second
        // copy on another row keeps the word set.
        if (old_kind >= 1 && old_kind != nk && !kfx_perf_on_row(chain, old_kind))
            sidecar_set_row(old_kind, 0);
    }
    bool refresh = false;
    // Emptying the Knob FX slot takes the Knob FX off the master. The slot and the effect's uid
    // are kept in held_slot and held_uid, so that an undo of this removal can be recognised below.
    if (slot == w && !effect) {
        g_kfx.last_row.store((int)zov_peek_u32(object + 0x98, 0xffffffffu));
        g_kfx.slot.store(-1);
        g_kfx.held_slot.store(slot);
        g_kfx.held_uid.store(old_uid);
        sidecar_set_kfx(-1);
        refresh = true;
    } else if (w < 0 && effect && slot == g_kfx.held_slot.load() && !g_kfx.list_insert.load()) {
        bool excluded = false;
        for (uint64_t off : kfx_off::no_adopt) excluded = excluded || ret == off;
        // An effect set into the held slot becomes the Knob FX again only if the undo now running
        // is that of the removal itself. After removing it from slot 2, undoing that step gives
        // slot 2 back, while loading the same effect there by hand leaves the slot at -1. The test
        // for a nonzero group keeps two zeros from passing as a match.
        const uint64_t removal = undo_knobfx_removal_group();
        if (!excluded && knobfx_uid(effect) == g_kfx.held_uid.load() && removal &&
            removal != g_kfx.forgotten.load() && undo_group_being_undone() == removal &&
            kfx_row_of(object, effect) >= 0) {
            g_kfx.slot.store(slot);
            kfx_store_slot(slot);
            refresh = true;
        }
    } else {
        // In the remaining cases the placement stays, and the host needs a refresh only when the
        // Knob FX slot itself got a new effect.
        refresh = slot == w;
    }
    if (!refresh) return;
    // The slot must be stored before this call: the refresh reads the effect through
    // knobfx_getfx_hook (read_fx_a lies 0x44 bytes past the refresh entry), which answers from
    // g_kfx.slot.
    auto f = kfx_call<two_fn>(KF_REFRESH);
    if (f) f(object, master);
    kfx_listen_if_current(object, chain);
    if (g_kfx.debug.load())
        zov_log("knobfx: master slot %d set (fx %p, caller 0x%lx) -> Knob FX row %d, +0xa0 %p\n",
                slot, reinterpret_cast<void*>(effect), (unsigned long)ret, g_kfx.slot.load(),
                reinterpret_cast<void*>(ptr(object + 0xc0)));
}

// Runs repeatedly for an effect with the frames of each pass. The first call does the start, later
// ones carry on the hold, and the record is released when the hold ends. An effect without a
// record returns at once, and one set without the flag is done after a single call.
void knobfx_fresh(uint64_t effect, int64_t frames) {
    if (!effect) return;
    hold_record* r = nullptr;
    for (auto& h : g_hold)
        if (h.effect.load(std::memory_order_acquire) == effect) r = &h;
    if (!r) return;
    // A record can be given a new effect before the old one is finished; the counters then start
    // from zero again.
    if (r->seen != effect) {
        r->frames = 0;
        r->holding = 0;
        r->left_one = 0;
        r->seen = effect;
        *reinterpret_cast<volatile uint8_t*>(effect + 0x163) = 0;
        auto begin = kfx_call<fx_fn>(KF_HOLD_BEGIN);
        if (begin) begin(effect);
        if (r->flag.load()) {
            auto keep = kfx_call<fx_on_fn>(KF_HOLD_KEEP);
            if (keep) keep(effect, 1);
            r->holding = 1;
        }
    }
    bool go_on = false;
    if (r->holding) {
        if (zov_peek_u32(effect + 0x124, 0) == 1)
            *reinterpret_cast<volatile uint32_t*>(effect + 0x170) = 0;
        r->frames += frames > 0 ? frames : 0;
        const uint32_t word = zov_peek_u32(effect + 0x2f8, 1);
        if (word != 1) r->left_one = 1;
        // The hold lasts under 882 frames while the word at +0x2f8 stays 1. Once it has changed,
        // the hold goes on until the word is 1 again or 11025 frames are reached. With passes of
        // 128 frames the first limit ends it on the 7th call (896), the second on the 87th
        // (11136).
        go_on = (!r->left_one && r->frames < 882) ||
                (r->left_one && word != 1 && r->frames < 11025);
    }
    if (!go_on) {
        // Clears the record only if it still names this effect, so one stored by a set in the
        // meantime is not lost.
        uint64_t expect = effect;
        r->effect.compare_exchange_strong(expect, 0);
        r->seen = 0;
    }
}

// Sorts loads by their caller: the three performance-effect refills may be blocked on the master,
// an FX Select choice is sent to the Knob FX slot, and the rest pass through. A return of 0 means
// that nothing was loaded.
uint64_t knobfx_load_hook(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                          uint64_t name, uint64_t b, uint64_t enable) {
    const uint64_t ret = KFX_CALLER();
    auto stock = kfx_call<load_fn>(KF_LOAD_STOCK);
    if (!stock) return 0;
    const int kind = ret == kfx_off::refill_padfx      ? 1
                     : ret == kfx_off::refill_flexbeat ? 2
                     : ret == kfx_off::refill_colorcomp ? 3
                                                        : 0;
    if (kind) {
        const uint64_t master = kfx_object() ? knobfx_master() : 0;
        // The holder handed to a load lies 0x78 into its channel, so this matches refills of the
        // master only; other channels are refilled as stock.
        if (master && holder == master + 0x78) {
            const int word = sidecar_row(kind);
            // Row words 0 and 2 block the refill outright. With other values it is still blocked
            // if the kind already sits in another slot, hidden ones included, as the refill would
            // add a second copy.
            bool blocked = word == 0 || word == 2;
            const uint64_t mc = kfx_chain_of(master);
            const int n = kfx_count(mc) < 64 ? kfx_count(mc) : 64;
            for (int s = 0; s < n && !blocked; s++)
                if (s != kind - 1 && kfx_kind(kfx_get(mc, s)) == kind) blocked = true;
            if (blocked) {
                zov_log("knobfx: refill of master row %d blocked (sidecar %d, or on another "
                        "row)\n",
                        kind, word);
                return 0;
            }
        }
        return stock(holder, slot, desc, a, name, b, enable);
    }
    if (ret == kfx_off::fx_select) {
        const uint64_t master = kfx_object() ? knobfx_master() : 0;
        if (!master) {
            zov_log("knobfx: load: no master -- stock Submix 1 slot %d\n", (int)(uint32_t)slot);
            return stock(holder, slot, desc, a, name, b, enable);
        }
        const int w = g_kfx.slot.load();
        if (w < 0) {
            zov_log("knobfx: no Knob FX on the master -- FX Select choice not loaded\n");
            return 0;
        }
        // The caller's holder and slot are dropped for the master's holder and the Knob FX slot;
        // the effect description, name and enable flag go through unchanged.
        const uint64_t fx = stock(master + 0x78, (uint64_t)w, desc, a, name, b, enable);
        zov_log("knobfx: effect loaded into master slot %d (fx %p, enable %u)\n", w,
                reinterpret_cast<void*>(fx), (unsigned)(enable & 1));
        return fx;
    }
    return stock(holder, slot, desc, a, name, b, enable);
}

// Replaces the stock bypass as soon as the master has a chain; before that the stock function
// runs. Only the low bit of the argument counts, and it is inverted, because the slot stores
// enabled rather than bypassed.
void knobfx_bypass_hook(uint64_t object, uint64_t bypass) {
    const uint64_t mc = object ? kfx_master_chain() : 0;
    if (!mc) {
        auto stock = kfx_call<two_fn>(KF_BYPASS_STOCK);
        if (stock) stock(object, bypass);
        return;
    }
    const int w = g_kfx.slot.load();
    if (w < 0) {
        zov_log("knobfx: bypass: no Knob FX on the master\n");
        return;
    }
    kfx_set_enable(mc, w, !(bypass & 1));
    // Bit 24 of this word decides whether Submix 1 follows; if the flags cannot be reached it
    // reads as 0 and Submix 1's slot is switched off. The master slot was set above because
    // submix1_follow reads it.
    const uint64_t flags = ptr(object + 0x138);
    const uint32_t word = flags ? zov_peek_u32(flags + 0x18, 0) : 0;
    submix1_follow(mc, (word >> 24) & 1);
    zov_log("knobfx: bypass %u (master slot %d)\n", (unsigned)(bypass & 1), w);
}

void knobfx_recin_hook(uint64_t object, uint64_t on) {
    const uint64_t mc = object ? kfx_master_chain() : 0;
    if (!mc) {
        auto stock = kfx_call<two_fn>(KF_RECIN_STOCK);
        if (stock) stock(object, on);
        return;
    }
    submix1_follow(mc, (int)(on & 1));
}

// While knobfx_knobs_hook is forcing, a placed Knob FX is reported as not bypassed; otherwise the
// answer is the real state of its slot.
uint32_t knobfx_bypassed_hook(uint64_t object) {
    const uint64_t mc = kfx_master_chain();
    if (!mc) {
        auto stock = kfx_call<one_q_fn>(KF_BYPASSED_STOCK);
        return stock ? stock(object) : 0;
    }
    if (g_kfx.forcing.load() && g_kfx.slot.load() >= 0) return 0;
    return (uint32_t)real_bypassed(mc);
}

// For a bypassed Knob FX the stock refresh runs twice: first with the bypass query forced to 0, so
// it takes its path for an active effect, then with the true answer, so the last pass reflects the
// real state. A nested call during the forced pass runs the stock refresh once.
void knobfx_knobs_hook(uint64_t arg) {
    auto stock = kfx_call<one_fn>(KF_KNOBS_STOCK);
    if (!stock) return;
    const uint64_t mc = kfx_object() ? kfx_master_chain() : 0;
    if (mc && !g_kfx.forcing.load() && g_kfx.slot.load() >= 0 && real_bypassed(mc)) {
        g_kfx.forcing.store(1);
        stock(arg);
        g_kfx.forcing.store(0);
    }
    stock(arg);
}

uint64_t knobfx_padsel_hook(uint64_t object, uint64_t mask, uint64_t a2, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    auto stock = kfx_call<eight_fn>(KF_PADSEL_STOCK);
    if (!stock) return 0;
    const uint64_t base = g_kfx.base.load();
    // The argument points 200 bytes into the object, so its vtable is read 200 bytes earlier; the
    // size test keeps the subtraction from wrapping. Objects of another class keep the caller's
    // mask.
    if (object > 200 && ptr(object - 200) == base + kfx_off::knobfx_vt) {
        memset(g_all_pads, 0xff, sizeof g_all_pads);
        mask = reinterpret_cast<uint64_t>(g_all_pads);
    }
    return stock(object, mask, a2, a3, a4, a5, a6, a7);
}

// Leaves the pad routes as they stand and does not call the stock writer. The count serves the
// debug log alone.
void knobfx_routes_hook(uint64_t writer) {
    const int kept = writer ? count_kept(ptr(writer + 0x128), writer + 0x118, -1) : 0;
    if (g_kfx.debug.load())
        zov_log("knobfx: route writer (all pads) suppressed, %d route(s) kept\n", kept);
}

void knobfx_v16_hook(uint64_t writer, uint64_t pad) {
    // Keeps the pad within 0 to 127, the range of the 16-byte mask; 130 becomes 2.
    const int p = (int)(pad & 0x7f);
    const int kept = writer ? count_kept(ptr(writer + 0x128), writer + 0x118, p) : 0;
    if (g_kfx.debug.load())
        zov_log("knobfx: route writer v16 pad %d suppressed, %d kept\n", p, kept);
}

void knobfx_plv10_hook(uint64_t writer, uint64_t pad) {
    const int p = (int)(pad & 0x7f);
    // In this writer the holder and the mask both lie 0x20 lower than in the other two, at 0x108
    // and 0xf8.
    const int kept = writer ? count_kept(ptr(writer + 0x108), writer + 0xf8, p) : 0;
    if (g_kfx.debug.load())
        zov_log("knobfx: route writer PL_v10 pad %d suppressed, %d kept\n", p, kept);
}

// The set hook reads this flag without clearing it, so it applies to every matching set until it
// is called again with 0.
void knobfx_dry_next(int flag) { g_kfx.dry_next.store(flag ? 1 : 0); }

// The base and the call table are filled before the first wrap, since a hook can run as soon as it
// is in place and needs both.
void knobfx_init(uint64_t base) {
    const char* env = getenv("BRINZO_DEBUG");
    const int debug = env && env[0] == '1';
    g_kfx.debug.store(debug);
    g_kfx.base.store(base);
    fxdump_set_base(base);
    fill_fns(base);
    undo_hooks_init(base, debug);
    auto wrap = [base](uint64_t off, void* handler, const char* name) {
        return zov_hook_wrap(base + off, handler, name);
    };
    void* getfx = wrap(kfx_off::get_fx, reinterpret_cast<void*>(knobfx_getfx_hook), "knobfx_getfx");
    if (getfx) put(KF_GET_FX, getfx);
    void* geten = getfx ? wrap(kfx_off::get_en, reinterpret_cast<void*>(knobfx_geten_hook),
                               "knobfx_geten")
                        : nullptr;
    // Reads turned only halfway would mix two chains, so without both getters the remaining wraps,
    // those for undo and the route writers included, are not placed.
    if (!getfx || !geten) {
        zov_log("knobfx: getter wraps failed -- Knob FX stays stock\n");
        return;
    }
    put(KF_GET_EN, geten);
    g_kfx.hooks_in.store(1);
    // From here each wrap stands alone: if one fails, its stock pointer is not replaced and the
    // others are still tried.
    if (void* s = wrap(kfx_off::set_slot, reinterpret_cast<void*>(knobfx_setslot_hook),
                       "knobfx_setslot"))
        put(KF_SET_SLOT_STOCK, s);
    if (void* s = wrap(kfx_off::load, reinterpret_cast<void*>(knobfx_load_hook), "knobfx_load"))
        put(KF_LOAD_STOCK, s);
    if (void* s = wrap(kfx_off::bypass, reinterpret_cast<void*>(knobfx_bypass_hook),
                       "knobfx_bypass"))
        put(KF_BYPASS_STOCK, s);
    if (void* s = wrap(kfx_off::recin, reinterpret_cast<void*>(knobfx_recin_hook), "knobfx_recin"))
        put(KF_RECIN_STOCK, s);
    if (void* s = wrap(kfx_off::bypassed, reinterpret_cast<void*>(knobfx_bypassed_hook),
                       "knobfx_bypassed"))
        put(KF_BYPASSED_STOCK, s);
    if (void* s = wrap(kfx_off::knobs_refresh, reinterpret_cast<void*>(knobfx_knobs_hook),
                       "knobfx_knobs_refresh"))
        put(KF_KNOBS_STOCK, s);
    if (void* s = wrap(kfx_off::padsel, reinterpret_cast<void*>(knobfx_padsel_hook),
                       "knobfx_padsel"))
        put(KF_PADSEL_STOCK, s);
    if (void* s = wrap(kfx_off::sync, reinterpret_cast<void*>(knobfx_sync_hook), "knobfx_sync"))
        put(KF_SYNC_STOCK, s);
    void* undo = wrap(undo_off::undo, reinterpret_cast<void*>(knobfx_undo_entry), "knobfx_undo");
    void* redo = wrap(undo_off::redo, reinterpret_cast<void*>(knobfx_redo_entry), "knobfx_redo");
    undo_set_stock(undo, redo);
    // Placed on two single calls of the popup rather than on its entry, so the title hook does not
    // run for the popup's other callers.
    zov_hook_call_pre(base + undo_off::undocount_site, base + undo_off::popup_show,
                      reinterpret_cast<void*>(undocount_title_hook), "undocount");
    zov_hook_call_pre(base + undo_off::redocount_site, base + undo_off::popup_show,
                      reinterpret_cast<void*>(undocount_title_hook), "redocount");
    zov_hook_entry(base + undo_off::recundo_undo, reinterpret_cast<void*>(recundo_listener_hook),
                   "recundo_undo");
    zov_hook_entry(base + undo_off::recundo_redo, reinterpret_cast<void*>(recundo_listener_hook),
                   "recundo_redo");
    // The host's route writers never run again: their stock entries are not kept.
    wrap(kfx_off::routes, reinterpret_cast<void*>(knobfx_routes_hook), "knobfx_routes");
    wrap(kfx_off::v16, reinterpret_cast<void*>(knobfx_v16_hook), "knobfx_v16");
    wrap(kfx_off::plv10, reinterpret_cast<void*>(knobfx_plv10_hook), "knobfx_plv10");
}

// Sets up the same tables as knobfx_init without placing wraps. The stock pointers are therefore
// the plain entries at base, and KF_SET_SLOT has to name the hook directly, as nothing at the
// entry would lead there.
void knobfx_attach_for_test(uint64_t base) {
    g_kfx.base.store(base);
    fxdump_set_base(base);
    fill_fns(base);
    g_kfx.fn[KF_SET_SLOT].store(reinterpret_cast<uint64_t>(knobfx_setslot_hook));
    const uint64_t stocks[][2] = {
        {KF_LOAD_STOCK, kfx_off::load},        {KF_BYPASS_STOCK, kfx_off::bypass},
        {KF_RECIN_STOCK, kfx_off::recin},      {KF_BYPASSED_STOCK, kfx_off::bypassed},
        {KF_KNOBS_STOCK, kfx_off::knobs_refresh}, {KF_PADSEL_STOCK, kfx_off::padsel},
        {KF_SYNC_STOCK, kfx_off::sync},
    };
    for (auto& s : stocks) g_kfx.fn[s[0]].store(base + s[1]);
    g_kfx.hooks_in.store(1);
    undo_hooks_init(base, 0);
    undo_set_stock(reinterpret_cast<void*>(base + undo_off::undo),
                   reinterpret_cast<void*>(base + undo_off::redo));
}

// Puts the Knob FX on the fourth row (index 3) with nothing held or forgotten. The base, the call
// table and hooks_in stay, so knobfx_attach_for_test need not be repeated.
void knobfx_reset_for_test() {
    g_kfx.slot.store(3);
    g_kfx.last_row.store(-1);
    g_kfx.held_slot.store(3);
    g_kfx.held_uid.store(0);
    g_kfx.object.store(0);
    g_kfx.forgotten.store(0);
    g_kfx.list_insert.store(0);
    g_kfx.dry_next.store(0);
    g_kfx.forcing.store(0);
    for (auto& h : g_hold) {
        h.effect.store(0);
        h.flag.store(0);
        h.seen = 0;
        h.frames = 0;
        h.holding = 0;
        h.left_one = 0;
    }
    knobfx_test_caller(0);
}

// Gives the handler that belongs to a host offset, so a test can call it without a wrap in place;
// an offset not listed gives null. A hook added to knobfx_init needs its own case here to be
// reachable this way.
void* knobfx_test_entry(uint64_t off) {
    switch (off) {
    case kfx_off::get_fx: return reinterpret_cast<void*>(knobfx_getfx_hook);
    case kfx_off::get_en: return reinterpret_cast<void*>(knobfx_geten_hook);
    case kfx_off::set_slot: return reinterpret_cast<void*>(knobfx_setslot_hook);
    case kfx_off::load: return reinterpret_cast<void*>(knobfx_load_hook);
    case kfx_off::bypass: return reinterpret_cast<void*>(knobfx_bypass_hook);
    case kfx_off::recin: return reinterpret_cast<void*>(knobfx_recin_hook);
    case kfx_off::bypassed: return reinterpret_cast<void*>(knobfx_bypassed_hook);
    case kfx_off::knobs_refresh: return reinterpret_cast<void*>(knobfx_knobs_hook);
    case kfx_off::padsel: return reinterpret_cast<void*>(knobfx_padsel_hook);
    case kfx_off::sync: return reinterpret_cast<void*>(knobfx_sync_hook);
    case kfx_off::routes: return reinterpret_cast<void*>(knobfx_routes_hook);
    case kfx_off::v16: return reinterpret_cast<void*>(knobfx_v16_hook);
    case kfx_off::plv10: return reinterpret_cast<void*>(knobfx_plv10_hook);
    case master_off::master_ctor: return reinterpret_cast<void*>(master_ctor_hook);
    case master_off::inserts_ctor: return reinterpret_cast<void*>(master_inserts_hook);
    default: return nullptr;
    }
}
