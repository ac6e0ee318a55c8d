// After each project load: the Knob FX placement from the side file, the move of a stock
// project's Knob FX from Submix 1 onto the master, the hidden effects re-created, and the
// stock LP Filter refill in Submix 1 cleared.
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"
#include "files/sidecar.h"
#include "padmix/submix.h"
#include "tracks/trkname.h"
#include "tracks/undogrp.h"

#include <algorithm>

namespace {

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

using sync_fn = void (*)(uint64_t, uint64_t);
using route_fn = void (*)(uint64_t, const route_record*);

// The pad vector of a track's drum program: its begin and pad count, 0 when it is none.
int drum_pads(uint64_t track, uint64_t* begin) {
    // Returns -1 when the track has no program of the drum class, which is told by comparing the
    // program's first word with the expected vtable address, and begin is then left unwritten. 0
    // means a drum program whose pad vector is empty or unreadable. Callers rely on the
    // difference: the route job counts a 0 as a drum track but skips a -1.
    const uint64_t base = g_kfx.base.load();
    const uint64_t program = track ? ptr(track + 0xbb8) : 0;
    if (!program || ptr(program) != base + kfx_off::drum_program_vt) return -1;
    const uint64_t b = ptr(program + 0x2808), e = ptr(program + 0x2810);
    *begin = b;
    // A drum program has 128 pads; a longer vector is a torn end pointer, not more pads.
    constexpr uint64_t k_pads_max = 128;
    // The vector holds 8-byte pad pointers, so a span of 0x400 bytes gives 128 pads, and a span of
    // 0x800 would give 256 and is cut to 128.
    return b && b < e ? (int)std::min<uint64_t>((e - b) / 8, k_pads_max) : 0;
}

// Both route words must match, 1 at 0x4f0 and 0 at 0x4f4. A failed read yields 0xffffffff, which
// matches neither, so an unreadable pad counts as not on Submix 1 and is never rerouted.
int on_submix1(uint64_t pad) {
    return pad && zov_peek_u32(pad + 0x4f0, 0xffffffffu) == 1 &&
           zov_peek_u32(pad + 0x4f4, 0xffffffffu) == 0;
}

// Only logs: the effect is already in place or has failed to load. It reads the slot word, so that
// must be stored first, and it prints the slot counted from 1 (word 4 shows as slot 5).
void hidden_back(uint64_t chain) {
    const int w = g_kfx.slot.load();
    zov_log("knobfx: hidden Knob FX back in slot %d (fx %p)\n", w + 1,
            reinterpret_cast<void*>(chain ? kfx_get(chain, w) : 0));
}

// Moves the effect in steps that can stop without loss: load the same row on the master, check
// that it arrived, copy the parameters, and only then clear Submix 1 slot 0 and post the route
// job.
void migrate(uint64_t object, uint64_t master, uint64_t mc) {
    const uint64_t sub1 = knobfx_submix1();
    if (!master || !sub1) return;
    const uint64_t sc = kfx_chain_of(sub1);
    const uint64_t s0 = kfx_get(sc, 0);
    const uint64_t m3 = kfx_get(mc, 3);
    // An occupied master slot 3 is never overwritten, and an empty Submix 1 slot 0 leaves nothing
    // to move.
    if (!mc || m3 || !s0) {
        if (g_kfx.debug.load())
            zov_log("knobfx: migrate: skip (master slot %d %p, Submix 1 slot 0 %p)\n", 3,
                    reinterpret_cast<void*>(m3), reinterpret_cast<void*>(s0));
        return;
    }
    const int row = kfx_row_of(object, s0);
    if (row < 0) {
        zov_log("knobfx: migrate: Submix 1 slot 0 is no Knob FX -- left as is\n");
        return;
    }
    // One drum track with all its pads on Submix 1 is enough to carry the old enable state over.
    // Otherwise the effect is loaded bypassed, even if it was enabled before.
    const int all = knobfx_all_pads_on_submix1();
    const int enable = all ? kfx_enabled(sc, 0) : 0;
    kfx_load_row(object, row, enable);
    const uint64_t now = kfx_get(mc, 3);
    // The load returns no result, so the slot itself is read back. Leaving here keeps the old
    // effect and the pad routes as they were.
    if (!now) {
        zov_log("knobfx: migrate: load into master slot %d failed -- Submix 1 kept\n", 3);
        return;
    }
    // The new effect may have fewer parameters than the old one: write none past its own.
    const int n = std::min(kfx_param_count(s0), kfx_param_count(now));
    // The values are read from the old effect, so this must come before slot 0 is cleared. With 5
    // old and 3 new parameters, indices 0 to 2 are copied.
    for (int i = 0; i < n; i++) kfx_set_param(now, i, kfx_get_param(s0, i));
    kfx_set(sc, 0, 0, 0);
    zov_log("knobfx: migrate: row %d -> master slot %d, %d params, enable %u (%s), Submix 1 "
            "slot 0 cleared (tid %ld)\n",
            row, 3, n, (unsigned)enable, all ? "all pads selected" : "not all pads: bypassed",
            kfx_tid());
    ui_job_post(knobfx_migrate_routes);
}

// Makes master slots 4 to 6 match the side file, one slot per kind 1 to 3, then empties the hidden
// Knob FX slot if the slot word does not point at it. The caller must have stored the slot word
// and checked that the master has eight slots.
void hidden_perf(uint64_t master, uint64_t mc) {
    for (int kind = 1; kind <= 3; kind++) {
        const int slot = kind + 3;
        // Row value 2 asks for the hidden slot, and only while the kind is not found on a row
        // already. In the other cases whatever sits in the slot is cleared. Only kind 3 has a
        // saved record; kinds 1 and 2, or a missing record, load enabled and keep their loaded
        // parameters.
        if (sidecar_row(kind) == 2 && !kfx_perf_on_row(mc, kind)) {
            const sidecar_fx_record* rec = kind == 3 ? sidecar_fx(1) : nullptr;
            const uint64_t fx = kfx_perf_load(master, kind, slot, rec ? rec->enable : 1);
            if (fx && rec) kfx_put_params(fx, rec, rec->count);
        } else if (kfx_get(mc, slot)) {
            kfx_set(mc, slot, 0, 0);
        }
    }
    if (g_kfx.slot.load() != k_kfx_hidden_slot && kfx_get(mc, k_kfx_hidden_slot))
        kfx_set(mc, k_kfx_hidden_slot, 0, 0);
}

// Clears the LP Filter only when a Knob FX is found on the master and some drum track has all its
// pads on Submix 1. If either is missing, the filter stays.
void lp_repair(uint64_t object, uint64_t mc) {
    const uint64_t sc = kfx_chain_of(knobfx_submix1());
    const uint64_t s0 = kfx_get(sc, 0);
    if (!s0 || knobfx_uid(s0) != fx_uid::lp_filter) return;
    const int n = kfx_count(mc);
    int found = -1;
    // The limit of 64 bounds the scan should the chain report an absurd slot count.
    for (int s = 0; s < n && s < 64 && found < 0; s++) {
        const uint64_t fx = kfx_get(mc, s);
        if (fx && kfx_row_of(object, fx) >= 0) found = s;
    }
    if (found < 0) {
        zov_log("knobfx: repair: LP Filter in Submix 1 slot 0 kept (master Knob FX %s)\n", "none");
        return;
    }
    if (!knobfx_all_pads_on_submix1()) {
        zov_log("knobfx: repair: LP Filter in Submix 1 slot 0 kept (master Knob FX %s)\n",
                "found, pads not all on Submix 1");
        return;
    }
    kfx_set(sc, 0, 0, 0);
    zov_log("knobfx: repair: stock LP Filter refill in Submix 1 slot 0 cleared, Knob FX in "
            "master slot %d (tid %ld)\n",
            found + 1, kfx_tid());
    ui_job_post(knobfx_migrate_routes);
}

} // namespace

// Returns 1 as soon as one drum track has every pad on Submix 1. Tracks without a drum program or
// with no pads are passed over, since an empty track would otherwise count as "all".
int knobfx_all_pads_on_submix1() {
    uint64_t tracks[k_drum_tracks_max];
    const int nt = padroute_drum_tracks(tracks);
    for (int t = 0; t < nt; t++) {
        uint64_t b = 0;
        const int n = drum_pads(tracks[t], &b);
        if (n < 1) continue;
        bool all = true;
        for (int p = 0; p < n && all; p++) all = on_submix1(ptr(b + (uint64_t)p * 8));
        if (all) return 1;
    }
    return 0;
}

// Runs later as a posted UI job, so it collects tracks and pads afresh and uses no pointers from
// the load. Pads with another route are left alone.
void knobfx_migrate_routes(void*) {
    uint64_t tracks[k_drum_tracks_max];
    const int nt = padroute_drum_tracks(tracks);
    auto set = kfx_call<route_fn>(KF_ROUTE_SET);
    int moved = 0, drums = 0;
    for (int t = 0; t < nt; t++) {
        uint64_t b = 0;
        const int n = drum_pads(tracks[t], &b);
        if (n < 0) continue;
        drums++;
        for (int p = 0; p < n; p++) {
            const uint64_t pad = ptr(b + (uint64_t)p * 8);
            if (!on_submix1(pad) || !set) continue;
            route_record rec;
            knobfx_route(&rec, 0, 0);
            set(pad + 0x4d0, &rec);
            moved++;
        }
    }
    zov_log("knobfx: migrate: %d pad route(s) Submix 1 -> Track (%d drum tracks, tid %ld)\n",
            moved, drums, kfx_tid());
}

// Decides the slot word from the side file first, then changes the chains, and calls the stock
// sync and the listener check last. The stock sync is called on the null-object path too.
void knobfx_sync_hook(uint64_t object, uint64_t flag) {
    if (object) g_kfx.object.store(object);
    // -1 is kept as no slot, -2 means there is no side file, 0 to 3 name a visible row and 4 or
    // more a hidden slot.
    const int kfx = sidecar_kfx();
    const uint64_t master = object ? knobfx_master() : 0;
    const uint64_t mc = kfx_chain_of(master);
    const int n = kfx_count(mc);
    int word = 3, held = 3;
    if (kfx == -1) {
        word = -1;
    } else if (kfx == -2) {
        const int k3 = n > 3 ? kfx_kind(kfx_get(mc, 3)) : 0;
        word = k3 >= 1 ? -1 : 3;
    } else if (kfx >= 4) {
        // A hidden slot exists only on an eight-slot master. With a saved 7 and a four-slot master
        // the word becomes -1, while held stays at 3.
        if (n == k_master_slots) word = held = kfx;
        else word = -1;
    } else if (kfx >= 0) {
        const uint64_t fx = kfx < n ? kfx_get(mc, kfx) : 0;
        if (fx && kfx_row_of(object, fx) >= 0) {
            word = held = kfx;
        } else {
            zov_log("knobfx: sidecar row %d holds no Knob FX -- the xpj wins, row %d\n", kfx, 3);
        }
    }
    // Stored before any chain work, because hidden_perf and hidden_back read the slot word from
    // here.
    g_kfx.slot.store(word);
    g_kfx.held_slot.store(held);
    // A removal recorded in the previous project is never re-adopted.
    g_kfx.forgotten.store(undo_knobfx_removal_group());
    if (trkname_history) trkname_history(0, -1);
    if (newtrack_history) newtrack_history(0, -1);
    const long c = submix_bus_tracks ? submix_bus_tracks(sidecar_project()) : -1;
    if (g_kfx.debug.load())
        zov_log("knobfx: load sync flag %u row %d tid %ld, submix tracks %ld\n",
                (unsigned)(flag & 1), word, kfx_tid(), c);
    // Without the submix helper the count is -1, which also passes, so migration then depends on
    // the missing side file alone.
    const bool gate = kfx == -2 && c <= 1;
    if (kfx == -2 && c > 1)
        zov_log("knobfx: no sidecar, %ld submix tracks: a mod project, no migration\n", c);
    auto stock = kfx_call<sync_fn>(KF_SYNC_STOCK);
    if (!object) {
        if (word > 3) {
            g_kfx.slot.store(word);
            hidden_back(0);
        }
        if (stock) stock(object, flag);
        return;
    }
    if (gate) migrate(object, master, mc);
    if (mc && n == k_master_slots) hidden_perf(master, mc);
    if (word > 3) {
        const sidecar_fx_record* rec = sidecar_fx(0);
        if (n == k_master_slots && rec) {
            // The saved row may not exist in the current table, so it is checked before the load.
            if (!table_has(object, rec->row)) {
                zov_log("knobfx: hidden Knob FX row %d out of the table -- not loaded\n",
                        rec->row);
            } else {
                g_kfx.slot.store(word);
                kfx_load_row(object, rec->row, rec->enable);
                kfx_put_params(kfx_get(mc, word), rec, rec->count);
            }
        }
        g_kfx.slot.store(word);
        hidden_back(mc);
        // A hidden word over an empty slot would make every later add refuse until the next
        // load; the side file keeps its hidden word and record 0 for the next save.
        if (!kfx_get(mc, word)) {
            g_kfx.slot.store(-1);
            zov_log("knobfx: hidden Knob FX not loaded -- slot word -1\n");
        }
    }
    // Runs after the hidden reload, so a Knob FX just put back in a hidden slot is found by the
    // search.
    if (mc) lp_repair(object, mc);
    if (stock) stock(object, flag);
    kfx_listen_if_current(object, mc);
}
