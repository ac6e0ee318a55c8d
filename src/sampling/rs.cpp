// Resample to a pad: the source pad is set up to sound alone for the render, the kind-2 render
// start is swapped for kind 3 with the tail, and everything changed is put back at the finish.
#include "sampling/rs.h"

#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "sampling/rschops.h"
#include "sampling/rsui.h"
#include "core/padroute.h"
#include "effects/knobfx.h"
#include "effects/padfxfix.h"
#include "sampling/tail.h"
#include "screen/settings.h"

#include <atomic>
#include <cstring>


namespace {

using u64 = uint64_t;


// One insert record whose mask word was changed. The word's address is kept with its old value, so
// the restore writes to the same place without following the record again.
struct saved_set {
    u64 record;
    u64 bits_ptr;
    u64 old_bits;
};

// The source pad's settings as they were before the set-up. The same values are put back on the
// source and, after a good render, given to the destination.
struct saved_pad {
    int32_t trigger;
    route_record route;
    uint32_t send_a[4], send_b[4];
    float param;
    uint32_t prop_5512, prop_5776;
    float level;
};

// armed in the low half, started in the high half: the kind-2 hook swaps both in one store.
constexpr u64 k_armed = 1, k_started = 1ull << 32;

// State of the one resample in progress. pending spans the time from set-up to restore, while
// armed_started follows the render start within it. saved and sets are plain fields, filled before
// the render is armed.
struct render_state {
    std::atomic<int> pending{0};
    std::atomic<u64> armed_started{0};
    std::atomic<uint32_t> tail{0};
    std::atomic<int> fx_print{0}, mute_ovr{0}, prog_muted{0};
    std::atomic<u64> source{0}, program{0}, press_track{0};
    std::atomic<int> source_pad{-1};
    saved_pad saved{};
    // Set when a render with FX print starts, and taken by the first pad event that follows.
    std::atomic<int> first_event{0};
    // Number of used entries in sets, at most 10. It is also the guard against writing past the
    // array.
    int set_count = 0;
    saved_set sets[10] = {};
    // What the render thread's hooks did, for the finish to log: they run where the host
    // renders and write nothing to the log themselves.
    std::atomic<int> swapped{0}, swap_fx{0};
    std::atomic<uint32_t> swap_tail{0}, swap_a{0};
    std::atomic<int> rerouted{0}, reroute_scope{0}, reroute_bus{0};
};
render_state g_rs;

bool ok_ptr(u64 p) { return p > k_peek_null_limit; }
u64 fn(int i) { return g_rs_state.fn[i]; }

// The call helpers do nothing when their table entry is 0, so a host function that was not found
// turns its step into a no-op.
void call_ptr_u32(int i, u64 holder, uint32_t v) {
    if (fn(i)) reinterpret_cast<void (*)(u64, uint32_t)>(fn(i))(holder, v);
}
void call_ptr_float(int i, u64 holder, float v) {
    if (fn(i)) reinterpret_cast<void (*)(u64, float)>(fn(i))(holder, v);
}
void call_send(int i, u64 instrument, int index, uint32_t v) {
    if (fn(i)) reinterpret_cast<void (*)(u64, int, uint32_t)>(fn(i))(instrument, index, v);
}
void call_route(u64 instrument, const route_record* r) {
    if (fn(RS_FN_ROUTE)) reinterpret_cast<void (*)(u64, const void*)>(fn(RS_FN_ROUTE))(
        instrument + 1232, r);
}
// Passes the record's own enabled bit back to the host, so a mask change does not switch the whole
// record on or off.
void call_apply(u64 record) {
    if (!fn(RS_FN_APPLY)) return;
    uint32_t on = zov_peek_u32(record + 80, 0) & 1;
    reinterpret_cast<void (*)(u64, uint32_t)>(fn(RS_FN_APPLY))(record, on);
}

float peek_float(u64 addr, float dflt) {
    float f;
    if (zov_peek_mem(addr, &f, 4) != 0 || addr <= k_peek_null_limit) return dflt;
    return f;
}
int read_route(u64 instrument, route_record* out) {
    if (!ok_ptr(instrument)) return -1;
    return zov_peek_mem(instrument + 1264, out, sizeof *out);
}
// Compares addresses only and never reads through the track, so a remembered track that is gone
// from the list can be tested here.
bool track_listed(u64 track) {
    if (!track) return false;
    uint64_t tracks[16] = {};
    int n = padroute_drum_tracks(tracks);
    for (int i = 0; i < n && i < 16; i++)
        if (tracks[i] == track) return true;
    return false;
}

// A value lies 80 bytes past the holder its setter is given: the trigger is read at 5688 and set
// through 5608, and 5512 goes with 5432. The caller has already checked the route and the block at
// 9024.
void save_pad(u64 in, const route_record& route) {
    saved_pad& s = g_rs.saved;
    s.route = route;
    s.trigger = (int32_t)zov_peek_u32(in + 5688, 0);
    for (int i = 0; i < 4; i++) {
        s.send_a[i] = zov_peek_u32(in + 3400 + 88 * i, 0);
        s.send_b[i] = zov_peek_u32(in + 3752 + 88 * i, 0);
    }
    s.param = peek_float(zov_peek_ptr(in + 9024) + 616, 1.0f);
    s.level = peek_float(in + 2304, k_rs_level_default);
    s.prop_5512 = zov_peek_u32(in + 5512, 0);
    s.prop_5776 = zov_peek_u32(in + 5776, 1);
}

// Step 9 and 10 of the start: which master slots stay on, and the masks for the render.
int mask_for_print(u64 program) {
    // Returns 1 when at least one master effect slot stays on for the render, and 0 with no mask
    // touched otherwise. Each wanted slot becomes one bit of keep: slots 2 and 5 give 4 + 32 = 36.
    int pfx_slot = -1;
    if (settings_resample_pfx && settings_resample_pfx() && padfxfix_on && padfxfix_on() &&
        knobfx_perf_slot)
        pfx_slot = knobfx_perf_slot(1);
    u64 keep = 0, master = 0;
    int kslot = -1;
    if (settings_resample_kfx && settings_resample_kfx()) {
        master = rs_kfx_master_inserts(&kslot);
        if (master && kslot >= 0 && kslot < 64) keep |= 1ull << kslot;
    }
    if (pfx_slot >= 0 && pfx_slot < 64) {
        // Pad effects need the master's record even if the knob effect gave none. Both read it
        // from the same offset, so one mask serves both slots.
        u64 m = zov_peek_ptr(knobfx_master() + 2440);
        if (m) master = m;
        keep |= 1ull << pfx_slot;
    }
    zov_log("rs: master keep %llx (pad fx slot %d)\n", (unsigned long long)keep, pfx_slot);
    // This must come before the first mask call, or a render without FX print would lose its
    // inserts.
    if (!keep || !master) return 0;
    rs_mask_inserts(master, keep);
    // A keep of 0 switches off every insert of the program and, below, of each submix, leaving
    // only the chosen master slots to colour the sound.
    if (program) rs_mask_inserts(zov_peek_ptr(program + 2440), 0);
    int n = knobfx_submix_count();
    for (int i = 0; i < n; i++) {
        u64 sub = knobfx_submix(i);
        if (sub) rs_mask_inserts(zov_peek_ptr(sub + 2440), 0);
    }
    return 1;
}

// Makes the pad sound plain and alone. It reads fx_print, mute_ovr, prog_muted and the saved
// route, so those must be stored before it is called.
void set_up_source(u64 in, u64 program) {
    call_ptr_u32(RS_FN_TRIGGER, in + 5608, 0);
    const route_record& r = g_rs.saved.route;
    // A route that already has the default form is left as it is, which spares a host call.
    if (!(r.type == 0 && r.index == 0 && r.three == 3 && r.pad0 == 0)) {
        route_record t{0, 0, 3, 0, zov_peek_ptr(g_rs_state.base + rs_off::default_route), 1.0f, 0};
        call_route(in, &t);
    }
    for (int i = 0; i < 4; i++) call_send(RS_FN_SEND_A, in, i, 0);
    for (int i = 0; i < 4; i++) call_send(RS_FN_SEND_B, in, i, 0);
    if (g_rs.mute_ovr.load()) call_ptr_u32(RS_FN_MUTE_OVR, in + 152, 1);
    // Without FX print the render runs at the default level and the destination later takes the
    // saved one. With FX print the pad keeps its own level, which then becomes part of the
    // recorded sound.
    if (!g_rs.fx_print.load()) call_ptr_float(RS_FN_LEVEL, in, k_rs_level_default);
    if (g_rs.prog_muted.load() && program) call_ptr_u32(RS_FN_PROG_MUTE, program + 160, 0);
}

} // namespace

uint64_t rs_kfx_master_inserts(int* slot) {
    // Cleared before the checks, so a caller never finds an old slot number next to a result of 0.
    if (slot) *slot = -1;
    u64 master = knobfx_master();
    int s = knobfx_slot();
    // The slot has to fit a 64-bit mask, hence the upper limit of 63.
    if (!master || s < 0 || s > 63 || !knobfx_master_on()) return 0;
    u64 record = zov_peek_ptr(master + 2440);
    if (!record) return 0;
    if (slot) *slot = s;
    return record;
}

// Prefers the track noted at the button press as long as it is still listed. Otherwise it takes
// the first track in the context's list. Returns 0 unless that track carries a drum program.
uint64_t rs_program_of(uint64_t context) {
    u64 track = g_rs.press_track.load();
    if (!track_listed(track)) {
        track = 0;
        u64 holder = zov_peek_ptr(context + 4744);
        u64 cur = holder ? zov_peek_ptr(holder + 384) : 0;
        u64 end = holder ? zov_peek_ptr(holder + 392) : 0;
        // With cur equal to end the list is empty and there is no first entry to read.
        if (cur && cur < end) track = zov_peek_ptr(cur);
    }
    if (!track) return 0;
    u64 program = zov_peek_ptr(track + 3000);
    // The first word of the object is its vtable address; comparing it tells a drum program from
    // other kinds before pad offsets are used on it.
    if (!program || zov_peek_ptr(program) != g_rs_state.base + rs_off::drum_program_vt) return 0;
    return program;
}

uint64_t rs_instrument_of_pad(uint64_t context, int pad) {
    if (pad < 0) return 0;
    u64 program = rs_program_of(context);
    if (!program) return 0;
    u64 begin = zov_peek_ptr(program + 10248), end = zov_peek_ptr(program + 10256);
    // The list holds 8-byte pointers, so 1024 bytes make 128 pads and pad 128 is refused.
    if (!begin || begin >= end || (u64)pad >= (end - begin) / 8) return 0;
    return zov_peek_ptr(begin + 8 * (u64)pad);
}

// Switches off the slots that are not in keep and remembers the old mask for rs_restore. Nothing
// is changed once ten sets are saved, since a further change could not be undone.
void rs_mask_inserts(uint64_t record, uint64_t keep) {
    if (!ok_ptr(record) || g_rs.set_count >= 10) return;
    u64 bits_ptr = zov_peek_ptr(record + 360);
    u64 old;
    if (!bits_ptr || zov_peek_mem(bits_ptr, &old, 8) != 0) return;
    // Only clears bits: old 1011 with keep 0110 gives 0010, so a slot that was off stays off even
    // if keep names it.
    u64 now = old & keep;
    if (now == old) return;
    // Only real changes are recorded, so the restore leaves untouched records alone.
    g_rs.sets[g_rs.set_count++] = {record, bits_ptr, old};
    *reinterpret_cast<volatile u64*>(bits_ptr) = now;
    call_apply(record);
    zov_log("rs: inserts %p bits %llx -> %llx for the render\n", (void*)record,
            (unsigned long long)old, (unsigned long long)now);
}

// Puts the saved settings on a pad, be it the source getting its own back or the destination
// inheriting them. with_level is 0 when the level is already in the recorded sound.
void rs_apply(uint64_t in, int with_level) {
    if (!ok_ptr(in)) return;
    const saved_pad& s = g_rs.saved;
    call_ptr_u32(RS_FN_TRIGGER, in + 5608, (uint32_t)s.trigger);
    route_record cur;
    // The route is sent again only if it cannot be read or its first 16 bytes differ from the
    // saved ones.
    if (read_route(in, &cur) != 0 || memcmp(&cur, &s.route, 16) != 0) call_route(in, &s.route);
    for (int i = 0; i < 4; i++) call_send(RS_FN_SEND_A, in, i, s.send_a[i]);
    for (int i = 0; i < 4; i++) call_send(RS_FN_SEND_B, in, i, s.send_b[i]);
    u64 block = zov_peek_ptr(in + 9024);
    if (block) call_ptr_float(RS_FN_FLOAT_PROP, block + 536, s.param);
    call_ptr_u32(RS_FN_PROP_5432, in + 5432, s.prop_5512);
    call_ptr_u32(RS_FN_PROP_5696, in + 5696, s.prop_5776);
    if (with_level) call_ptr_float(RS_FN_LEVEL, in, s.level);
}

// Undoes the whole set-up: inserts first, then pads, then mutes. pending is cleared last, so
// rs_pending stays 1 until everything is back. A destination of 0 with ok 0 restores the source
// alone.
void rs_restore(uint64_t destination, int ok) {
    g_rs.first_event.store(0);
    // The exchange makes each hook's report appear once, for the resample it belongs to.
    if (g_rs.swapped.exchange(0))
        zov_log("rs: render swap kind2 -> kind3 (tail=%u, A=%u, B=0, fx=%d)\n",
                g_rs.swap_tail.load(), g_rs.swap_a.load(), g_rs.swap_fx.load());
    if (g_rs.rerouted.exchange(0))
        zov_log("rs: pad render -> master tap (scope %d->0, bus %d->%d)\n",
                g_rs.reroute_scope.load(), g_rs.reroute_bus.load(), 2);
    int n = g_rs.set_count;
    for (int i = 0; i < n; i++) {
        const saved_set& s = g_rs.sets[i];
        *reinterpret_cast<volatile u64*>(s.bits_ptr) = s.old_bits;
        call_apply(s.record);
    }
    if (n) zov_log("rs: %d insert set(s) restored\n", n);
    g_rs.set_count = 0;
    const u64 src = g_rs.source.load();
    // A failed render leaves the destination's own settings untouched.
    if (destination && ok) rs_apply(destination, !g_rs.fx_print.load());
    // When a good render lands on its own source pad, the call above has already put the settings
    // back, so this one is skipped.
    if (!ok || destination != src) rs_apply(src, 1);
    if (g_rs.mute_ovr.load() && ok_ptr(src)) call_ptr_u32(RS_FN_MUTE_OVR, src + 152, 0);
    const u64 program = g_rs.program.load();
    if (g_rs.prog_muted.load() && program) call_ptr_u32(RS_FN_PROG_MUTE, program + 160, 1);
    g_rs.mute_ovr.store(0);
    g_rs.prog_muted.store(0);
    // The chops belong to this resample only; a later one must not find them.
    rschops_clear();
    zov_log("rs: finish ok=%d src=%p dest=%p\n", ok, (void*)src, (void*)destination);
    g_rs.pending.store(0);
}

int rs_pending() { return g_rs.pending.load(); }

// Checks pending as well, because the started bit stays set after the finish until the next
// resample clears it.
int rs_render_started() {
    return g_rs.pending.load() && (g_rs.armed_started.load() & k_started) ? 1 : 0;
}

void rs_restore_pending(const char* reason) {
    if (!g_rs.pending.load()) return;
    zov_log("rs: %s with the set-up pending -- restoring source\n", reason ? reason : "?");
    rs_restore(0, 0);
}

// Start of a resample to a pad. With the setting on, it saves and prepares the source pad, arms
// the swap and runs the stock handler, within which rs_kind2_hook is to take the arming. If that
// did not happen, the set-up is undone before returning.
uint64_t rs_pad_hook(uint64_t R, uint64_t dest_pad, uint64_t a2, uint64_t a3, uint64_t a4,
                     uint64_t a5, uint64_t a6, uint64_t a7) {
    using stock_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
    auto stock = reinterpret_cast<stock_fn>(g_rs_state.pad_stock);
    // A set-up still pending is put back first. Otherwise save_pad would record the altered pad as
    // the original and the real settings would be lost.
    if (g_rs.pending.load()) rs_restore(0, 0);
    const u64 ctx = zov_peek_ptr(R + 232);
    // Noted even when pad mode is off, because rs_track_hook uses the press track for stock
    // resamples too.
    if (g_rs_state.track_placed) g_rs.press_track.store(ctx ? zov_peek_ptr(ctx + 320) : 0);
    if (!settings_resample_pad || !settings_resample_pad())
        return stock ? stock(R, dest_pad, a2, a3, a4, a5, a6, a7) : 0;

    // An unreadable selection becomes -1, which rs_instrument_of_pad turns into no instrument.
    const int sel = ctx ? (int)zov_peek_u32(ctx + 1280, (uint32_t)-1) : -1;
    const u64 in = ctx ? rs_instrument_of_pad(ctx, sel) : 0;
    route_record route;
    // Checked before anything is changed, so giving up here needs no restore. The stock handler is
    // not run either.
    if (!in || read_route(in, &route) != 0 || !zov_peek_ptr(in + 9024)) {
        zov_log("rs: pad mode: no source instrument (sel=%d) -- ignored\n", sel);
        return 0;
    }
    save_pad(in, route);
    const u64 holder = zov_peek_ptr(R + 312);
    const uint32_t stock_tail = holder ? zov_peek_u32(holder + 272, 0) : 0;
    uint32_t tail = stock_tail;
    // The set-up forces trigger mode 0, so a pad in another mode renders differently from how it
    // plays.
    if (g_rs.saved.trigger != 0) rsui_warn("Rendered as one hit (One Shot)");
    const u64 program = rs_program_of(ctx);
    uint8_t muted_byte = 0;
    if (zov_peek_mem(in + 499, &muted_byte, 1) != 0) muted_byte = 0;
    // Either of the two mute flags calls for the override, which rs_restore takes off again.
    const int mute_ovr = ((zov_peek_u32(in + 120, 0) & 1) || (muted_byte & 1)) ? 1 : 0;
    const int prog_muted = program ? (int)(zov_peek_u32(program + 240, 0) & 1) : 0;
    g_rs.source.store(in);
    g_rs.program.store(program);
    g_rs.source_pad.store(sel);
    g_rs.mute_ovr.store(mute_ovr);
    g_rs.prog_muted.store(prog_muted);
    zov_log("rs: pad mode src pad=%d instr=%p dest pad=%d trigger=%d tail=%u (stock %d) "
            "mute_ovr=%d prog_muted=%d route=%u/%u\n",
            sel, (void*)in, (int)dest_pad, g_rs.saved.trigger, tail, (int)stock_tail, mute_ovr,
            prog_muted, (unsigned)route.type, (unsigned)route.index);

    // Comes before set_up_source, which needs to know whether the pad keeps its level.
    const int fx_print = mask_for_print(program);
    g_rs.fx_print.store(fx_print);
    const int pad_insert =
        knobfx_any_insert_on ? knobfx_any_insert_on(zov_peek_ptr(in + 2320)) : 0;
    // The tail setting counts only if an effect can ring on. The longest tail wins: stock 2,
    // setting 5 and sample 3 give 5.
    if (fx_print || pad_insert) {
        int t = settings_resample_tail ? settings_resample_tail() : 0;
        if (t > 0 && (uint32_t)t > tail) tail = (uint32_t)t;
    }
    const int sample_tail = tail_render_seconds ? tail_render_seconds(in) : 0;
    if (sample_tail > 0 && (uint32_t)sample_tail > tail) tail = (uint32_t)sample_tail;
    g_rs.tail.store(tail);
    zov_log("rs: knob FX print %s, pad insert %s, sample tail %d s (tail %u)\n",
            fx_print ? "on" : "off", pad_insert ? "on" : "off", sample_tail, tail);
    // The chops are read before the render starts, as the destination may be the source pad itself
    // and its sample would then be replaced.
    rschops_snapshot(in);
    set_up_source(in, program);

    // The old started bit goes first, then pending is set, then the render is armed. Once the hook
    // can take the arming, every value it reads is in place.
    g_rs.armed_started.store(0);
    g_rs.pending.store(1);
    g_rs.armed_started.store(k_armed);
    u64 r = stock ? stock(R, dest_pad, a2, a3, a4, a5, a6, a7) : 0;
    // Withdraws an arming nobody took, so that a later, unrelated kind-2 render is not swapped.
    g_rs.armed_started.fetch_and(~k_armed);
    // pending may already be 0 here if the render finished within the stock call; then there is
    // nothing left to undo.
    if (g_rs.pending.load() && !(g_rs.armed_started.load() & k_started)) {
        zov_log("rs: render did not start -- restoring source\n");
        rs_restore(0, 0);
    }
    return r;
}

// Passes the call on to the kind-2 start unless a resample is armed. The compare-and-swap turns
// armed into started in one step, so one arming swaps exactly one render.
uint64_t rs_kind2_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                       uint64_t g) {
    u64 expect = k_armed;
    if (!g_rs.armed_started.compare_exchange_strong(expect, k_started)) {
        using stock_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64);
        auto stock = reinterpret_cast<stock_fn>(g_rs_state.kind2_stock);
        return stock ? stock(a, b, c, d, e, f, g) : 0;
    }
    const int fx = g_rs.fx_print.load();
    uint32_t A = fx ? 1u : (g_rs_state.flag_a.load() ? 1u : 0u);
    // Set before the render starts, so its first pad event finds the flag.
    if (fx) g_rs.first_event.store(1);
    const uint32_t tail = g_rs.tail.load();
    g_rs.swap_tail.store(tail);
    g_rs.swap_a.store(A);
    g_rs.swap_fx.store(fx);
    // Stored after the details with release order, so a finish that sees the flag logs matching
    // values.
    g_rs.swapped.store(1, std::memory_order_release);
    using kind3_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, uint32_t, uint32_t);
    auto k3 = reinterpret_cast<kind3_fn>(fn(RS_FN_KIND3));
    // The tail takes the place of the fourth argument d; the others keep their order and two flags
    // follow.
    return k3 ? k3(a, b, c, tail, e, f, g, A, 0) : 0;
}

// Sends the source pad's first event of an FX-printed render to the master, so that the kept
// master slots process it. Other events go to the stock handler unchanged.
uint64_t rs_pad_event_hook(uint64_t event, uint64_t a, uint64_t b, uint64_t c, uint64_t target,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    using stock_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
    auto stock = reinterpret_cast<stock_fn>(g_rs_state.pad_event_stock);
    if (!stock) return 0;
    // Taken whether or not the event matches, so a later event cannot be rerouted by mistake.
    const int first = g_rs.first_event.exchange(0);
    if (!first || !ok_ptr(event) || (int32_t)zov_peek_u32(event + 1008, 0) != 4 ||
        (int32_t)zov_peek_u32(event + 1976, (uint32_t)-1) != g_rs.source_pad.load())
        return stock(event, a, b, c, target, a5, a6, a7);
    // This local slot is filled by the host and replaces the target argument, so it must stay
    // alive until the stock call returns.
    alignas(8) uint8_t slot[8] = {};
    using fill_fn = void (*)(void*, u64, u64, u64, u64);
    reinterpret_cast<fill_fn>(g_rs_state.base + rs_off::event_target)(slot, a, b, c, target);
    auto* scope = reinterpret_cast<volatile int32_t*>(event + 1008);
    auto* bus = reinterpret_cast<volatile int32_t*>(event + 1096);
    // The event's own scope and bus are altered only for the length of the stock call and written
    // back afterwards.
    const int32_t old_scope = *scope, old_bus = *bus;
    *scope = 0;
    *bus = 2;
    g_rs.reroute_scope.store(old_scope);
    g_rs.reroute_bus.store(old_bus);
    g_rs.rerouted.store(1, std::memory_order_release);
    u64 r = stock(event, a, b, c, (u64)slot, a5, a6, a7);
    *scope = old_scope;
    *bus = old_bus;
    return r;
}

// Picks the destination track. The stock lookup runs in any case, and its answer is used when the
// pressed track is missing from the list.
uint64_t rs_track_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                       uint64_t a5, uint64_t a6, uint64_t a7) {
    using lookup_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
    auto lookup = reinterpret_cast<lookup_fn>(g_rs_state.track_callee);
    const u64 stock = lookup ? lookup(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
    const u64 press = g_rs.press_track.load();
    const bool use = track_listed(press);
    zov_log("rs: dest track %p (press %p, stock %p)%s\n", (void*)(use ? press : stock),
            (void*)press, (void*)stock, use ? "" : " -- fallback stock");
    return use ? press : stock;
}

// Finish of a resample. With no set-up pending it only runs the stock handler. Otherwise it adds
// the chops to the new sample and restores the pads.
uint64_t rs_done_hook(uint64_t job_slot, uint64_t result_slot, uint64_t a2, uint64_t a3,
                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    using stock_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
    auto stock = reinterpret_cast<stock_fn>(g_rs_state.done_stock);
    u64 r = 0;
    if (!g_rs.pending.load()) {
        r = stock ? stock(job_slot, result_slot, a2, a3, a4, a5, a6, a7) : 0;
    } else {
        // Read before the stock finish gets the same slot. A null sample means the render failed.
        const u64 sample = zov_peek_ptr(result_slot);
        const int ok = sample ? 1 : 0;
        // The undo label is switched on only around the stock call, so other undo steps keep their
        // own text.
        rsui_undo_label(1);
        r = stock ? stock(job_slot, result_slot, a2, a3, a4, a5, a6, a7) : 0;
        rsui_undo_label(0);
        const u64 R = zov_peek_ptr(job_slot);
        const int pad = R ? (int)zov_peek_u32(R + 336, (uint32_t)-1) : -1;
        const u64 ctx = R ? zov_peek_ptr(R + 232) : 0;
        // Looked up after the stock finish and while press_track is still set, since the track
        // decides which program the pad number refers to.
        const u64 dest = ctx ? rs_instrument_of_pad(ctx, pad) : 0;
        // Has to come before rs_restore, which throws the chop snapshot away.
        if (ok) rschops_write(dest, sample, g_rs.tail.load());
        rs_restore(dest, ok);
    }
    g_rs.press_track.store(0);
    return r;
}

rs_view rs_view_for_test() {
    // The low bit is armed and the upper half started: 0x100000000 reads as armed 0, started 1.
    u64 as = g_rs.armed_started.load();
    return {g_rs.pending.load(),     (int)(as & 1),         (int)(as >> 32),
            g_rs.fx_print.load(),    g_rs.mute_ovr.load(),  g_rs.prog_muted.load(),
            g_rs.set_count,          g_rs.first_event.load(), g_rs.tail.load(),
            g_rs.source.load(),      g_rs.program.load(),   g_rs.press_track.load(),
            g_rs.source_pad.load()};
}

void rs_reset_for_test() {
    g_rs.pending.store(0);
    g_rs.armed_started.store(0);
    g_rs.tail.store(0);
    g_rs.fx_print.store(0);
    g_rs.mute_ovr.store(0);
    g_rs.prog_muted.store(0);
    g_rs.source.store(0);
    g_rs.program.store(0);
    g_rs.press_track.store(0);
    g_rs.source_pad.store(-1);
    g_rs.saved = saved_pad{};
    g_rs.first_event.store(0);
    g_rs.set_count = 0;
    for (auto* a : {&g_rs.swapped, &g_rs.swap_fx, &g_rs.rerouted, &g_rs.reroute_scope,
                    &g_rs.reroute_bus})
        a->store(0);
    g_rs.swap_tail.store(0);
    g_rs.swap_a.store(0);
}
