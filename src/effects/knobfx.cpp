// Where the Knob FX and the three performance effects sit on the eight-slot master, and the
// moves between the four rows and the hidden slots.
#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/uijob.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"
#include "core/patch.h"
#include "files/sidecar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

// State shared by the functions here. slot is the zero-based master slot of the Knob FX, or -1
// when it has none; the moves below set it before they load the effect. The host functions are
// reached through its table, and the callers check for a missing one in most wrappers.
kfx_module g_kfx;

namespace {

// When not zero, stands in for the real caller offset on this thread only.
thread_local uint64_t t_test_caller = 0;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

using count_fn = uint32_t (*)(uint64_t);
using get_fn = uint64_t (*)(uint64_t, uint32_t);
using en_fn = uint32_t (*)(uint64_t, uint32_t);
using set_en_fn = void (*)(uint64_t, uint32_t, uint32_t);
using set_fn = void (*)(uint64_t, uint32_t, uint64_t, uint32_t);
using pcount_fn = uint32_t (*)(uint64_t);
using gparam_fn = float (*)(uint64_t, uint32_t);
using sparam_fn = void (*)(uint64_t, uint32_t, float);
using rowof_fn = int32_t (*)(uint64_t, uint64_t);
using loadrow_fn = void (*)(uint64_t, int32_t, uint32_t);
using load_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t);
using text_fn = void (*)(host_string*, const char*);
using release_fn = void (*)(void*);
using route_fn = void (*)(uint64_t, const route_record*);
using refresh_fn = void (*)(uint64_t, uint64_t);
using listen_fn = void (*)(uint64_t, uint64_t, uint32_t);


// Takes everything needed to rebuild the effect elsewhere. n gets the host's own param count,
// while rec->count is limited to what a record can hold.
void record_state(uint64_t chain, int slot, uint64_t effect, int row, sidecar_fx_record* rec,
                  int* n) {
    memset(rec, 0, sizeof *rec);
    rec->row = row;
    rec->enable = kfx_enabled(chain, slot);
    kfx_save_params(effect, rec, n);
}


void out_of_table(int row) {
    zov_log("knobfx: hidden Knob FX row %d out of the table -- not loaded\n", row);
}

// What a move may change before its load: the placement and the side-file words.
struct moved_state {
    int slot, held_slot, last_row;
    uint32_t held_uid;
    int kfx, row[3];
    bool present[2];
    sidecar_fx_record fx[2];
};

void keep_state(moved_state* m) {
    m->slot = g_kfx.slot.load();
    m->held_slot = g_kfx.held_slot.load();
    m->last_row = g_kfx.last_row.load();
    m->held_uid = g_kfx.held_uid.load();
    m->kfx = sidecar_kfx();
    for (int k = 1; k <= 3; k++) m->row[k - 1] = sidecar_row(k);
    for (int i = 0; i < 2; i++) {
        const sidecar_fx_record* r = sidecar_fx(i);
        m->present[i] = r != nullptr;
        if (r) m->fx[i] = *r;
    }
}

void restore_state(const moved_state& m) {
    // Rows before records: a Color Comp row word other than hidden drops record 1.
    sidecar_set_kfx(m.kfx);
    for (int k = 1; k <= 3; k++) sidecar_restore_row(k, m.row[k - 1]);
    // A record that was absent before is passed as null, so one written during the failed move
    // does not stay behind.
    for (int i = 0; i < 2; i++) sidecar_set_fx(i, m.present[i] ? &m.fx[i] : nullptr);
    g_kfx.held_slot.store(m.held_slot);
    g_kfx.last_row.store(m.last_row);
    g_kfx.held_uid.store(m.held_uid);
    g_kfx.slot.store(m.slot);
}

// A move whose load failed after its source slot was cleared: the effect goes back where it
// was, from the state saved before, so a failed load loses nothing. 0 when it is back.
int put_back(const char* what, uint64_t object, uint64_t master, uint64_t chain, int kind,
             int source, int trow, const sidecar_fx_record* rec, int n, const moved_state& m) {
    uint64_t fx = 0;
    if (kind == 4) {
        if (table_has(object, trow)) {
            // kfx_load_row takes no slot number, so g_kfx.slot has to name the source before the
            // load; the effect is then looked for in that slot.
            g_kfx.slot.store(source);
            kfx_load_row(object, trow, rec->enable);
            fx = kfx_get(chain, source);
        }
    } else {
        fx = kfx_perf_load(master, kind, source, rec->enable);
    }
    // On this path the side-file state is not restored and g_kfx.slot may still name the source,
    // so the caller sets it to -1 for a lost Knob FX.
    if (!fx) return -1;
    kfx_put_params(fx, rec, n);
    // Comes after the load and the params, so that changes the load made to the placement or the
    // side-file words are overwritten.
    restore_state(m);
    zov_log("knobfx: %s: load failed -- put back in slot %d\n", what, source + 1);
    return 0;
}

} // namespace

// Calls the effect's own setter through its vtable; a null effect or an unreadable pointer makes
// this do nothing.
void kfx_set_param(uint64_t effect, int index, float v) {
    const uint64_t vt = effect ? ptr(effect) : 0;
    const uint64_t m = vt ? ptr(vt + 0x140) : 0;
    if (m) reinterpret_cast<sparam_fn>(m)(effect, (uint32_t)index, v);
}

float kfx_get_param(uint64_t effect, int index) {
    auto get = kfx_call<gparam_fn>(KF_GET_PARAM);
    return effect && get ? get(effect, (uint32_t)index) : 0.0f;
}

// Turns a return address into an offset in the host image: the pointer authentication bits are
// stripped, then the load base is taken off.
uint64_t kfx_caller_off(uint64_t ra) {
    if (t_test_caller) return t_test_caller;
    return zov_strip_pac(ra) - g_kfx.base.load();
}
void knobfx_test_caller(uint64_t off) { t_test_caller = off; }

long kfx_tid() { return (long)syscall(SYS_gettid); }

int table_has(uint64_t object, int row) { return row >= 0 && row < fx_table_rows(object); }

// Prefers the object already held in g_kfx and asks the context only when there is none.
uint64_t kfx_object() {
    const uint64_t o = g_kfx.object.load();
    return o ? o : context_knobfx_object();
}

uint64_t kfx_chain_of(uint64_t channel) { return channel ? ptr(channel + k_chain_at) : 0; }
uint64_t kfx_master_chain() { return kfx_chain_of(knobfx_master()); }
// Gives the chain only when it has the full slot count, so callers can use the hidden slots beyond
// the four rows without checking again.
uint64_t kfx_master_chain8() {
    const uint64_t c = kfx_master_chain();
    return c && kfx_count(c) == k_master_slots ? c : 0;
}

int kfx_count(uint64_t chain) {
    auto f = kfx_call<count_fn>(KF_SLOT_COUNT);
    return chain && f ? (int)f(chain) : 0;
}
// A negative slot gives 0, so a caller may pass -1 for no slot.
uint64_t kfx_get(uint64_t chain, int slot) {
    auto f = kfx_call<get_fn>(KF_GET_FX);
    return chain && f && slot >= 0 ? f(chain, (uint32_t)slot) : 0;
}
int kfx_enabled(uint64_t chain, int slot) {
    auto f = kfx_call<en_fn>(KF_GET_EN);
    return chain && f && slot >= 0 ? (int)(f(chain, (uint32_t)slot) & 1) : 0;
}
void kfx_set_enable(uint64_t chain, int slot, int on) {
    auto f = kfx_call<set_en_fn>(KF_SET_EN);
    if (chain && f) f(chain, (uint32_t)slot, on ? 1 : 0);
}
void kfx_set(uint64_t chain, int slot, uint64_t effect, uint32_t flag) {
    auto f = kfx_call<set_fn>(KF_SET_SLOT);
    if (chain && f) f(chain, (uint32_t)slot, effect, flag);
}
// Knows only the three performance effects, as kinds 1 to 3. Kind 4, the Knob FX, is recognised by
// its slot number instead, because any effect in its table may be loaded there.
int kfx_kind(uint64_t effect) { return effect ? knobfx_perf_of(knobfx_uid(effect)) : 0; }
// -1 means no row, also when the object, the effect or the host function is missing.
int kfx_row_of(uint64_t object, uint64_t effect) {
    auto f = kfx_call<rowof_fn>(KF_ROW_OF);
    return object && effect && f ? (int)f(object, effect) : -1;
}
void kfx_load_row(uint64_t object, int row, int enable) {
    auto f = kfx_call<loadrow_fn>(KF_LOAD_ROW);
    if (object && f) f(object, row, enable ? 1 : 0);
}
int kfx_param_count(uint64_t effect) {
    auto f = kfx_call<pcount_fn>(KF_PARAM_COUNT);
    return effect && f ? (int)f(effect) : 0;
}

// n_read gets the count before clamping, and may be null when the caller does not need it.
void kfx_save_params(uint64_t effect, sidecar_fx_record* rec, int* n_read) {
    const int n = kfx_param_count(effect);
    const int count = std::clamp(n, 0, k_sidecar_params);
    auto get = kfx_call<gparam_fn>(KF_GET_PARAM);
    rec->count = count;
    for (int i = 0; i < count && get; i++) rec->params[i] = get(effect, (uint32_t)i);
    if (n_read) *n_read = n;
}

// Writes no more params than both sides have: with 40 saved and 35 on the new effect, 35 are set.
// A count below 1 on either side leaves the effect as loaded.
void kfx_put_params(uint64_t effect, const sidecar_fx_record* rec, int n_saved) {
    if (!effect || !rec) return;
    const int now = kfx_param_count(effect);
    if (n_saved < 1 || now < 1) return;
    const int n = std::min(rec->count, now);
    for (int i = 0; i < n; i++) kfx_set_param(effect, i, rec->params[i]);
}

// Looks only at the four visible rows; a hidden effect does not count.
int kfx_perf_on_row(uint64_t chain, int kind) {
    const int n = std::min(kfx_count(chain), 4);
    for (int s = 0; s < n; s++)
        if (kfx_kind(kfx_get(chain, s)) == kind) return 1;
    return 0;
}

// Loads kind 1, 2 or 3 (Pad FX, Flex Beat, Color Comp) into a zero-based slot and returns the new
// effect, or 0. The host fills in a descriptor for the kind, which goes to its loader with an
// empty name.
uint64_t kfx_perf_load(uint64_t master, int kind, int slot, int enable) {
    auto load = kfx_call<load_fn>(KF_LOAD_STOCK);
    uint64_t fx = 0;
    if (load && master) {
        alignas(16) uint8_t desc[k_fx_descriptor_bytes];
        memset(desc, 0, sizeof desc);
        if (kind == 1)
            zov_call_sret(g_kfx.fn[KF_PADFX_DESC].load(), desc, 0);
        else if (kind == 2)
            zov_call_sret(g_kfx.fn[KF_FLEXBEAT_DESC].load(), desc, 0);
        else
            zov_call_sret(g_kfx.fn[KF_UID_DESC].load(), desc, fx_uid::color_comp);
        host_string name{};
        kfx_call<text_fn>(KF_TEXT_ASSIGN)(&name, "");
        fx = load(master + 0x78, (uint64_t)slot, (uint64_t)desc, 0, (uint64_t)&name, 0,
                  enable ? 1 : 0);
        auto release = kfx_call<release_fn>(KF_TEXT_RELEASE);
        // The name and the seven pointer-sized fields at the start of the descriptor are released
        // only after the load has used them, whether or not it succeeded.
        release(&name);
        for (int i = 0; i < 7; i++) release(desc + 8 * i);
        if (fx && kind == 2) {
            // Starting values for a new Flex Beat: param 2 at 1 and the sixteen params 19 to 34 at
            // 0.5. In a move, kfx_put_params then writes the saved values over them.
            kfx_set_param(fx, 2, 1.0f);
            for (int p = 19; p <= 34; p++) kfx_set_param(fx, p, 0.5f);
        }
    }
    zov_log("knobfx: perf effect %d loaded into slot %d (fx %p)\n", kind, slot + 1,
            reinterpret_cast<void*>(fx));
    return fx;
}

void kfx_store_slot(int slot) {
    // Row 4, slot 3, is written to the side file as -2; the other slots keep their number, so slot
    // 0 is 0 and the hidden slot 7 is 7.
    sidecar_set_kfx(slot == 3 ? -2 : slot);
}

void kfx_listen_if_current(uint64_t object, uint64_t chain) {
    const uint64_t cur = object ? ptr(object + 0xc0) : 0;
    const int w = g_kfx.slot.load();
    // Adds the listener only when the object's current effect is the very one in the Knob FX slot,
    // so an effect elsewhere is left alone.
    if (!cur || w < 0 || cur != kfx_get(chain, w)) return;
    auto f = kfx_call<listen_fn>(KF_ADD_LISTENER);
    if (f) f(cur + 8, object + 0x30, 1);
    if (g_kfx.debug.load())
        zov_log("knobfx: copy sync listener on fx %p (tid %ld)\n", reinterpret_cast<void*>(cur),
                kfx_tid());
}

int knobfx_slot() { return g_kfx.slot.load(); }

uint64_t knobfx_fx() {
    const int w = g_kfx.slot.load();
    const uint64_t c = w >= 0 ? kfx_master_chain() : 0;
    return c ? kfx_get(c, w) : 0;
}

int knobfx_master_on() {
    const int w = g_kfx.slot.load();
    const uint64_t c = w >= 0 ? kfx_master_chain() : 0;
    return c ? kfx_enabled(c, w) : 0;
}

// Moves the effect on a visible row to its fixed hidden slot and returns 0, or -1. Kinds 1 to 3 go
// to slots 4 to 6 and the Knob FX to slot 7, so Color Comp ends in slot 6, which the log calls
// slot 7.
int knobfx_hide(int row) {
    const uint64_t object = kfx_object();
    const uint64_t master = object ? knobfx_master() : 0;
    const uint64_t chain = kfx_chain_of(master);
    const uint64_t c8 = chain && kfx_count(chain) == k_master_slots ? chain : 0;
    const uint64_t fx = c8 && row >= 0 && row <= 3 ? kfx_get(c8, row) : 0;
    int kind = 0, target = -1, trow = -1;
    if (fx) {
        if (row == g_kfx.slot.load()) {
            kind = 4;
            target = k_kfx_hidden_slot;
            trow = kfx_row_of(object, fx);
        } else {
            kind = kfx_kind(fx);
            target = kind ? kind + 3 : -1;
        }
    }
    // Each refusal comes before anything is changed: no effect on the row, an unknown kind, a
    // hidden slot already in use, or a Knob FX without a table row to load it from again.
    if (!fx || kind == 0 || kfx_get(c8, target) || (kind == 4 && trow < 0)) {
        zov_log("knobfx: hide row %d refused (ins %p, fx %p, kind %d)\n", row + 1,
                reinterpret_cast<void*>(c8), reinterpret_cast<void*>(fx), kind);
        return -1;
    }
    sidecar_fx_record rec;
    int n = 0;
    // Params, enable and side-file state must be read before the slot is cleared, since the effect
    // may be gone afterwards and clearing can change the words.
    record_state(c8, row, fx, trow, &rec, &n);
    moved_state before;
    keep_state(&before);
    kfx_set(c8, row, 0, 0);
    uint64_t now = 0;
    if (kind == 4) {
        if (!table_has(object, trow)) {
            out_of_table(trow);
        } else {
            // Set before the load, which takes its destination from here rather than from an
            // argument.
            g_kfx.slot.store(k_kfx_hidden_slot);
            kfx_load_row(object, trow, rec.enable);
            now = kfx_get(c8, k_kfx_hidden_slot);
        }
    } else {
        now = kfx_perf_load(master, kind, kind + 3, rec.enable);
    }
    if (!now) {
        char what[32];
        snprintf(what, sizeof what, "hide row %d", row + 1);
        if (put_back(what, object, master, c8, kind, row, trow, &rec, n, before) == 0) return -1;
        zov_log("knobfx: hide row %d: load into slot %d failed -- the effect is off\n", row + 1,
                kind + 4);
        // Neither the move nor the return worked, so no slot holds the Knob FX any more.
        if (kind == 4) g_kfx.slot.store(-1);
        return -1;
    }
    // The new effect starts with its own values, so the saved ones are written once the load has
    // succeeded. The side file is changed only from here on, so that it does not name a place the
    // effect never reached.
    kfx_put_params(now, &rec, n);
    if (kind == 4) {
        sidecar_set_kfx(k_kfx_hidden_slot);
        sidecar_set_fx(0, &rec);
    } else {
        // Word 2 marks a performance effect as hidden. Only the Knob FX and Color Comp also keep
        // their params in a side-file record, 0 and 1.
        sidecar_set_row(kind, 2);
        if (kind == 3) sidecar_set_fx(1, &rec);
    }
    zov_log("knobfx: row %d hidden in slot %d (kind %d, %d params, enable %d)\n", row + 1,
            kind + 4, kind, rec.count, rec.enable);
    return 0;
}

// The reverse of knobfx_hide: takes the effect from slot kind + 3 to an empty row, with the same
// order of save, clear, load and put back.
int knobfx_unhide(int kind, int row) {
    const uint64_t object = kfx_object();
    const uint64_t master = object ? knobfx_master() : 0;
    const uint64_t chain = kfx_chain_of(master);
    const uint64_t c8 = chain && kfx_count(chain) == k_master_slots ? chain : 0;
    const bool args = kind >= 1 && kind <= 4 && row >= 0 && row <= 3;
    const uint64_t hidden = c8 && args ? kfx_get(c8, kind + 3) : 0;
    bool ok = hidden && !kfx_get(c8, row);
    int trow = -1;
    if (ok && kind == 4) {
        trow = kfx_row_of(object, hidden);
        // For the Knob FX, both the tracked slot and a valid table row must agree with what is in
        // the hidden slot; for the others the effect's own kind is checked.
        ok = g_kfx.slot.load() == k_kfx_hidden_slot && trow >= 0;
    } else if (ok) {
        ok = kfx_kind(hidden) == kind;
    }
    if (!ok) {
        zov_log("knobfx: unhide %d to row %d refused (ins %p, fx %p)\n", kind, row + 1,
                reinterpret_cast<void*>(c8), reinterpret_cast<void*>(hidden));
        return -1;
    }
    sidecar_fx_record rec;
    int n = 0;
    record_state(c8, kind + 3, hidden, trow, &rec, &n);
    // Kept while the side file still says hidden, so a failed load can return both the effect and
    // its words to that state.
    moved_state before;
    keep_state(&before);
    kfx_set(c8, kind + 3, 0, 0);
    uint64_t now = 0;
    if (kind == 4) {
        if (!table_has(object, trow)) {
            out_of_table(trow);
        } else {
            g_kfx.slot.store(row);
            kfx_load_row(object, trow, rec.enable);
            now = kfx_get(c8, row);
        }
    } else {
        now = kfx_perf_load(master, kind, row, rec.enable);
    }
    if (!now) {
        char what[32];
        snprintf(what, sizeof what, "unhide %d", kind);
        // The source here is the hidden slot, so a failed load puts the effect back there and the
        // call still returns -1.
        if (put_back(what, object, master, c8, kind, kind + 3, trow, &rec, n, before) == 0)
            return -1;
        zov_log("knobfx: unhide %d: load into row %d failed -- the effect is off\n", kind,
                row + 1);
        if (kind == 4) g_kfx.slot.store(-1);
        return -1;
    }
    // The hidden word goes only once the effect is on its row (the set-slot wrap may already
    // have marked it inserted).
    if (kind != 4 && sidecar_row(kind) != 1) sidecar_set_row(kind, 0);
    kfx_put_params(now, &rec, n);
    // The Knob FX has no row word; its place is the stored slot, which now changes from the hidden
    // slot to the row.
    if (kind == 4) kfx_store_slot(row);
    zov_log("knobfx: hidden %d moved to row %d (%d params, enable %d)\n", kind, row + 1,
            rec.count, rec.enable);
    return 0;
}

// Adds an effect that is not yet on the master. Row 0 to 3 is a visible row and -1 the kind's
// hidden slot. Returns 0 when loaded, -2 when the slot is taken and -1 for any other refusal or a
// failed load.
int knobfx_add(int kind, int row) {
    const uint64_t object = kfx_object();
    const uint64_t master = object ? knobfx_master() : 0;
    const uint64_t chain = kfx_chain_of(master);
    const uint64_t c8 = chain && kfx_count(chain) == k_master_slots ? chain : 0;
    const int target = row == -1 ? kind + 3 : row;
    // For kinds 1 to 3 both the four rows and the kind's hidden slot are searched, so a second
    // copy is refused. A missing eight-slot chain counts as on and is refused as well.
    int on = 0;
    if (kind == 4)
        on = g_kfx.slot.load() >= 0;
    else if (kind >= 1 && kind <= 3)
        on = !c8 || kfx_perf_on_row(c8, kind) || kfx_get(c8, kind + 3);
    if (row > 3 || row < -1 || kind < 1 || kind > 4 || !c8 || on) {
        zov_log("knobfx: add %d on row %d refused (ins %p, on the master %d)\n", kind, row + 1,
                reinterpret_cast<void*>(c8), on);
        return -1;
    }
    if (kfx_get(c8, target)) {
        zov_log("knobfx: add %d: slot %d is taken\n", kind, target + 1);
        return -2;
    }
    uint64_t fx = 0;
    if (kind == 4) {
        const int last = g_kfx.last_row.load();
        int trow = last;
        // Uses the table row last seen for the Knob FX; if there is none, the first valid row of
        // the low-pass filter.
        if (trow < 0) {
            int rows[8];
            const int n = fxmap_rows(object, fx_uid::lp_filter, rows, 8);
            trow = -1;
            for (int i = 0; i < n; i++)
                if (rows[i] >= 0) {
                    trow = rows[i];
                    break;
                }
        }
        zov_log("knobfx: add Knob FX: table row %d (last seen %d)\n", trow, last);
        if (table_has(object, trow)) {
            g_kfx.slot.store(target);
            kfx_load_row(object, trow, 1);
            fx = kfx_get(c8, target);
            // The place reaches the side file only when the effect is really in the slot;
            // otherwise the slot goes back to -1, the value it had to have on entry.
            if (fx)
                kfx_store_slot(target);
            else
                g_kfx.slot.store(-1);
        } else {
            out_of_table(trow);
            g_kfx.slot.store(-1);
        }
    } else {
        fx = kfx_perf_load(master, kind, target, 1);
        // Marks it as hidden only after a successful load; the refresh below needs this word
        // before it will save a Color Comp's params.
        if (row == -1 && fx) sidecar_set_row(kind, 2);
    }
    if (row == -1 && fx) knobfx_hidden_refresh();
    zov_log("knobfx: add %d into slot %d: fx %p\n", kind, target + 1, reinterpret_cast<void*>(fx));
    return fx ? 0 : -1;
}

// n is a one-based preferred row, and anything outside 1 to 4 means row 4. The result is
// zero-based: with n 2 and row 2 taken, the lowest free row is returned, or -1 when all four are
// full.
int knobfx_free_row(int n) {
    const uint64_t chain = kfx_master_chain();
    if (!chain || kfx_count(chain) < 4) return -1;
    const int pref = n >= 1 && n <= 4 ? n - 1 : 3;
    if (!kfx_get(chain, pref)) return pref;
    for (int r = 0; r < 4; r++)
        if (!kfx_get(chain, r)) return r;
    return -1;
}

// Searches the hidden slots as well as the rows, unlike kfx_perf_on_row, and returns the first
// match or -1.
int knobfx_perf_slot(int kind) {
    const uint64_t chain = kfx_master_chain();
    const int n = std::min(kfx_count(chain), 64);
    for (int s = 0; s < n; s++)
        if (kfx_kind(kfx_get(chain, s)) == kind) return s;
    return -1;
}

// Also answers 0 until the hooks are in, whatever the chain holds.
int knobfx_any_insert_on(uint64_t chain) {
    if (!chain || !g_kfx.hooks_in.load()) return 0;
    const int n = std::min(kfx_count(chain), 64);
    for (int s = 0; s < n; s++)
        if (kfx_get(chain, s) && kfx_enabled(chain, s)) return 1;
    return 0;
}

// A neighbour's test binary may stand in for it with its own.
ZOV_REPLACEABLE void knobfx_hidden_refresh() {
    // Saves the current params of a hidden Knob FX and a hidden Color Comp, so the side file
    // follows changes made since they were hidden. On a master without the full slot count nothing
    // is written.
    const uint64_t c8 = kfx_master_chain8();
    if (!c8) return;
    const uint64_t object = kfx_object();
    if (g_kfx.slot.load() == k_kfx_hidden_slot) {
        const uint64_t fx = kfx_get(c8, k_kfx_hidden_slot);
        const int row = fx ? kfx_row_of(object, fx) : -1;
        if (fx && row >= 0) {
            sidecar_fx_record rec;
            record_state(c8, k_kfx_hidden_slot, fx, row, &rec, nullptr);
            sidecar_set_fx(0, &rec);
        }
    }
    if (sidecar_row(3) == 2) {
        const uint64_t fx = kfx_get(c8, 6);
        const uint32_t uid = fx ? knobfx_uid(fx) : 0;
        // Slot 6 is saved only if it still holds one of the two Color Comp effects, so another
        // effect's params cannot replace the record.
        if (uid == fx_uid::color_comp || uid == fx_uid::color_comp2) {
            sidecar_fx_record rec;
            record_state(c8, 6, fx, -1, &rec, nullptr);
            sidecar_set_fx(1, &rec);
        }
    }
}

// Fills a route record at unity gain with the host's default object and returns that object. A
// null record just asks for the object, which is 0 while the base is not set.
uint64_t knobfx_route(route_record* record, int type, int index) {
    const uint64_t base = g_kfx.base.load();
    const uint64_t def = base ? ptr(base + kfx_off::default_obj) : 0;
    if (record) {
        memset(record, 0, sizeof *record);
        record->type = type;
        record->index = index;
        record->three = 3;
        record->default_object = def;
        record->gain = 1.0f;
    }
    return def;
}

void knobfx_list_insert(int flag) { g_kfx.list_insert.store(flag ? 1 : 0); }

namespace {
// Without a chain the count is logged as -1 and the slot loop does not run. Slots are numbered
// from 1 in the lines below, but the Knob FX slot in the header line is zero-based.
void mslots_job(void*) {
    const uint64_t chain = kfx_master_chain();
    const int n = chain ? kfx_count(chain) : -1;
    zov_log("knobfx: mslots: %d slots, Knob FX slot %d, keys padfx %d flexbeat %d colorcomp %d "
            "kfx %d (tid %ld)\n",
            n, g_kfx.slot.load(), sidecar_row(1),
            sidecar_row(2), sidecar_row(3),
            sidecar_kfx(), kfx_tid());
    for (int s = 0; s < n && s < 64; s++) {
        const uint64_t fx = kfx_get(chain, s);
        zov_log("knobfx: mslots:   slot %d fx %p uid 0x%08x enable %u params %d\n", s + 1,
                reinterpret_cast<void*>(fx), fx ? knobfx_uid(fx) : 0u,
                (unsigned)kfx_enabled(chain, s), fx ? kfx_param_count(fx) : 0);
    }
}
} // namespace

// Posts the dump as a UI job instead of reading the chain on the caller's thread; the log shows
// the thread it ran on.
void knobfx_mslots() { ui_job_post(mslots_job); }
