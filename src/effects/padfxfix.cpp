// Pad FX Fixed. The handler wraps run on the thread that drives the Pad FX handler, the process
// wrap on the audio thread: neither allocates nor locks; shared words are atomics.
#include "effects/padfxfix.h"

#include "core/context.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "screen/ktake.h"
#include "screen/settings.h"
#include "padmix/padmix.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>


namespace {
// The stock pointers below stay null until their wrap is placed, and each wrap returns 0 while its
// own is null.
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_debug{0};
std::atomic<padfxfix_release_fn> g_release{nullptr};
std::atomic<padfxfix_value_fn> g_pressure{nullptr};
std::atomic<padfxfix_value_fn> g_press{nullptr};
std::atomic<padfxfix_leave_fn> g_leave{nullptr};
std::atomic<padfxfix_process_fn> g_process{nullptr};

// One bit per pad. g_passed marks pads whose press went to the stock handler, g_held the pads
// latched by Fixed, and g_active the pads whose effect was running at the last rebuild.
std::atomic<uint32_t> g_passed{0};
std::atomic<uint32_t> g_held{0};
std::atomic<uint32_t> g_active{0};
std::atomic<float> g_level[16];
// The fixed level from 0 to 127, or -1 while none has been set, in which case each press keeps its
// own value.
std::atomic<int> g_fixed{-1};
// This and g_release_all are requests left for the process wrap, which takes each one with an
// exchange so that it is carried out once.
std::atomic<int> g_level_changed{0};
std::atomic<int> g_release_all{0};
// Stays 0 until a press under Fixed or a leave has supplied a handler; until then the process wrap
// only calls the stock function.
std::atomic<uint64_t> g_handler{0};
std::atomic<uint32_t> g_calls{0};
std::atomic<int (*)()> g_shown_fn{nullptr};

knob_takeover g_take;
knob_phys g_phys;

// Pad numbers wrap at 16, so pad 17 shares bit 1 with pad 1 and the shift stays in range.
uint32_t bit(int pad) { return 1u << ((unsigned)pad % 16u); }
// The process wrap is placed last and the chain stops at the first refusal, so this one pointer
// tells that all five are in.
int installed() { return g_process.load(std::memory_order_acquire) != nullptr; }
int fixed_on() { return settings_padfx_fixed(); }

// The host's per-pad effect table from the handler, or 0 when a link is missing or not of the
// expected class.
uint64_t pad_table(uint64_t handler) {
    const uint64_t base = g_base.load(std::memory_order_relaxed);
    if (!base || handler <= k_peek_null_limit) return 0;
    const uint64_t owner = zov_peek_ptr(handler + 0x40);
    if (!owner) return 0;
    const uint64_t engine = zov_peek_ptr(owner + 0x88);
    if (!engine || zov_peek_ptr(engine) != base + padfxfix_off::vt_engine) return 0;
    const uint64_t pads = zov_peek_ptr(engine + 0xd0);
    if (!pads || zov_peek_ptr(pads) != base + padfxfix_off::vt_pads) return 0;
    return pads;
}

// Unlike bit, this rejects pads outside 0 to 15 instead of wrapping them. The table holds 8-byte
// pointers from 0x1d0, so pad 3 is read at 0x1e8.
uint64_t pad_effect(uint64_t handler, int pad) {
    if (pad < 0 || pad > 15) return 0;
    const uint64_t t = pad_table(handler);
    return t ? zov_peek_ptr(t + 0x1d0 + 8 * (uint64_t)pad) : 0;
}

// An effect of the kind that keeps its stock behaviour.
bool passes_through(uint64_t effect) {
    uint8_t b = 0;
    return effect && zov_peek_mem(effect + 0x10, &b, 1) == 0 && (b & 1);
}

// Every 32nd process call: which pads' effects run, and drop latches the host has ended.
void rebuild_active(uint64_t handler) {
    const uint64_t t = pad_table(handler);
    if (!t) return;
    uint64_t fx[16];
    if (zov_peek_mem(t + 0x1d0, fx, sizeof fx) != 0) return;
    uint32_t active = 0;
    int any = 0;
    for (int p = 0; p < 16; p++) {
        if (fx[p] <= k_peek_null_limit) continue;
        float v = 0;
        if (zov_peek_mem(fx[p] + 0x14, &v, 4) != 0) continue;
        any = 1;
        if (v > 0) active |= 1u << p;
    }
    g_active.store(active, std::memory_order_relaxed);
    // Skipped when no pad's effect was readable, since an empty result would then drop every
    // latch. Otherwise held pads 1 and 2 with only pad 2 running leave just pad 2 held.
    if (any) g_held.fetch_and(active);
}

float level_of(int fixed, float own) { return fixed >= 0 ? (float)fixed / 127.0f : own; }
} // namespace

// Under Fixed a press works as a toggle: the first one latches the pad at the fixed level, the
// next one releases it through the stock release.
uint64_t padfxfix_press(uint64_t handler, int pad, float value) {
    auto press = g_press.load(std::memory_order_acquire);
    if (!press) return 0;
    const uint32_t b = bit(pad);
    if (!fixed_on() || passes_through(pad_effect(handler, pad))) {
        // Remembers that the stock handler got this press, so its release and pressure also go
        // there even if Fixed is turned on before the finger lifts.
        g_passed.fetch_or(b);
        return press(handler, pad, value);
    }
    g_handler.store(handler);
    uint64_t r = 0;
    const bool was_held = g_held.load() & b;
    if (was_held) {
        g_held.fetch_and(~b);
        if (auto rel = g_release.load()) r = rel(handler, pad);
    } else {
        g_held.fetch_or(b);
        const float v = level_of(g_fixed.load(), value);
        g_level[(unsigned)pad % 16u].store(v);
        r = press(handler, pad, v);
    }
    if (g_debug.load()) zov_log("padfxfix: pad %d %s\n", pad, was_held ? "off" : "held");
    return r;
}

// A release belonging to a passed press goes to the stock handler and clears its mark in the same
// atomic step. Under Fixed other releases are swallowed, which is what keeps the pad sounding.
uint64_t padfxfix_release(uint64_t handler, int pad) {
    auto rel = g_release.load(std::memory_order_acquire);
    if (!rel) return 0;
    const uint32_t b = bit(pad);
    if (g_passed.fetch_and(~b) & b) return rel(handler, pad);
    // Dropping releases is only safe when our press wrap decides the latching.
    if (fixed_on() && installed()) return 0;
    return rel(handler, pad);
}

// While Fixed is on, finger pressure is dropped unless the press was passed through, so it cannot
// move a latched pad away from its stored level.
uint64_t padfxfix_pressure(uint64_t handler, int pad, float value) {
    auto pr = g_pressure.load(std::memory_order_acquire);
    if (!pr) return 0;
    if ((g_passed.load() & bit(pad)) || !fixed_on() || !installed())
        return pr(handler, pad, value);
    return 0;
}

uint64_t padfxfix_leave(uint64_t handler) {
    auto leave = g_leave.load(std::memory_order_acquire);
    if (!leave) return 0;
    // With Fixed off nothing is kept, and the leave acts as the stock one.
    const uint32_t keep = fixed_on() ? g_held.load() : 0;
    if (g_debug.load())
        zov_log("padfxfix: leave (held %x, keep %x)\n", (unsigned)g_held.load(), (unsigned)keep);
    g_held.store(keep);
    g_passed.store(0);
    // The kept pads get their stored level again after the stock leave has run. The calls use the
    // stock pressure pointer, since the wrap would drop them while Fixed is on.
    const uint64_t r = leave(handler);
    if (auto pr = g_pressure.load())
        for (int p = 0; p < 16; p++)
            if (keep & (1u << p)) pr(handler, p, g_level[p].load());
    g_handler.store(handler);
    return r;
}

// Carries out pending releases and level changes on the audio thread before the stock processing
// of the same call.
uint64_t padfxfix_process(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    const uint64_t h = g_handler.load(std::memory_order_acquire);
    if (h) {
        const uint32_t prev = g_calls.fetch_add(1, std::memory_order_relaxed);
        // prev is the count before the increment, so calls 1 to 31 see 0 to 30 and the 32nd sees
        // 31, rebuilds and starts again.
        if (prev >= 31) {
            g_calls.store(0, std::memory_order_relaxed);
            rebuild_active(h);
        }
        const uint32_t held = g_held.load();
        // The request is taken even when no pad is held, so it cannot hit a pad latched later. A
        // level change is different: it is only taken while a pad is held, and waits until then.
        if (g_release_all.exchange(0) && held) {
            if (auto rel = g_release.load())
                for (int p = 0; p < 16; p++)
                    if (held & (1u << p)) rel(h, p);
            g_held.store(0);
        } else if (held && g_level_changed.exchange(0)) {
            // g_fixed is 0 or more here, because padfxfix_cc stores the level before it raises the
            // change flag.
            const float v = (float)g_fixed.load() / 127.0f;
            auto pr = g_pressure.load();
            for (int p = 0; p < 16; p++) {
                if (!(held & (1u << p))) continue;
                g_level[p].store(v);
                if (pr) pr(h, p, v);
            }
        }
    }
    auto stock = g_process.load(std::memory_order_acquire);
    return stock ? stock(a, b, c, d) : 0;
}

// Returns 1 when the knob move was taken here, even if takeover held it back, and 0 when the
// controller, the setting or the shown screen does not fit.
int padfxfix_cc(int controller, int value) {
    if (controller != 20 || !installed() || !fixed_on()) return 0;
    int (*shown)() = g_shown_fn.load();
    if (!shown) shown = padmix_padfx_shown;
    if (!shown || !shown()) return 0;
    kphys_cc(&g_phys, 3);
    const int mode = context_fader_takeover();
    float out = 0;
    const int fixed = g_fixed.load();
    if (fixed < 0) {
        // With no earlier level there is nothing to pick up, so the knob's value counts at once.
        // The call's result is ignored; the knob's own position is given as the current value.
        ktake_knob(&g_take, mode, &g_phys, value, 128, &out, (float)value / 127.0f);
        g_fixed.store(value < 0 ? 0 : value > 127 ? 127 : value);
    } else {
        // The takeover may refuse a move, and the level and the held pads then stay as they are.
        if (!ktake_knob(&g_take, mode, &g_phys, value, 128, &out, (float)fixed / 127.0f))
            return 1;
        // Rounds to the nearest step: 0.5 gives 63.5 and is stored as 64.
        const long lv = std::lround(out * 127.0f);
        g_fixed.store(lv < 0 ? 0 : lv > 127 ? 127 : (int)lv);
    }
    g_level_changed.store(1);
    return 1;
}

// Turning Fixed off only asks for the release of held pads; the next process call with a known
// handler carries it out.
void padfxfix_toggle() {
    const int on = !settings_padfx_fixed();
    settings_set_padfx_fixed(on);
    // Turning it back on withdraws a release that no process call has carried out yet, so pads
    // latched afterwards are not dropped by a stale request.
    g_release_all.store(on ? 0 : 1);
    zov_log("padfxfix: Fixed %s\n", on ? "on" : "off");
}

// Reflects the last rebuild, so it can lag behind the pads by up to 32 process calls.
int padfxfix_on() { return g_active.load(std::memory_order_relaxed) != 0; }

void padfxfix_init(uint64_t base) {
    if (installed()) return;
    g_base.store(base);
    const char* e = getenv("BRINZO_DEBUG");
    g_debug.store(e && e[0] == '1');
    ktake_reset(&g_take, 0);
    g_phys.index = 3;
    const struct {
        uint64_t off;
        void* handler;
        const char* name;
    } chain[5] = {
        {padfxfix_off::release, reinterpret_cast<void*>(padfxfix_release), "padfxfix_release"},
        {padfxfix_off::pressure, reinterpret_cast<void*>(padfxfix_pressure), "padfxfix_pressure"},
        {padfxfix_off::press, reinterpret_cast<void*>(padfxfix_press), "padfxfix_press"},
        {padfxfix_off::leave, reinterpret_cast<void*>(padfxfix_leave), "padfxfix_leave"},
        {padfxfix_off::process, reinterpret_cast<void*>(padfxfix_process), "padfxfix_process"},
    };
    // The first refusal ends the chain; what was placed stays, the rest keeps no stock pointer.
    void* stock[5] = {};
    // If the third wrap is refused, release and pressure have stock pointers and the other three
    // stay null. installed() is then false, and those two wraps pass their calls on.
    for (int i = 0; i < 5; i++) {
        stock[i] = zov_hook_wrap(base + chain[i].off, chain[i].handler, chain[i].name);
        if (!stock[i]) break;
    }
    // The process pointer is stored last with release order, so a thread that sees installed() as
    // true also sees the other four.
    g_release.store(reinterpret_cast<padfxfix_release_fn>(stock[0]), std::memory_order_release);
    g_pressure.store(reinterpret_cast<padfxfix_value_fn>(stock[1]), std::memory_order_release);
    g_press.store(reinterpret_cast<padfxfix_value_fn>(stock[2]), std::memory_order_release);
    g_leave.store(reinterpret_cast<padfxfix_leave_fn>(stock[3]), std::memory_order_release);
    g_process.store(reinterpret_cast<padfxfix_process_fn>(stock[4]), std::memory_order_release);
}

void padfxfix_reset_for_test() {
    g_base.store(0);
    g_debug.store(0);
    g_release.store(nullptr);
    g_pressure.store(nullptr);
    g_press.store(nullptr);
    g_leave.store(nullptr);
    g_process.store(nullptr);
    g_passed.store(0);
    g_held.store(0);
    g_active.store(0);
    for (auto& l : g_level) l.store(0);
    g_fixed.store(-1);
    g_level_changed.store(0);
    g_release_all.store(0);
    g_handler.store(0);
    g_calls.store(0);
    g_shown_fn.store(nullptr);
    ktake_reset(&g_take, 0);
    g_phys.valid.store(0);
    g_phys.last_raw = 0;
    g_phys.snapshot = 0;
    g_phys.index = 3;
}

// Setting the process pointer makes installed() true, so a later padfxfix_init returns without
// patching. Latches and levels are not touched; the reset does that.
void padfxfix_attach_for_test(uint64_t base, int debug) {
    g_base.store(base);
    g_debug.store(debug);
    g_release.store(reinterpret_cast<padfxfix_release_fn>(base + padfxfix_off::release));
    g_pressure.store(reinterpret_cast<padfxfix_value_fn>(base + padfxfix_off::pressure));
    g_press.store(reinterpret_cast<padfxfix_value_fn>(base + padfxfix_off::press));
    g_leave.store(reinterpret_cast<padfxfix_leave_fn>(base + padfxfix_off::leave));
    g_process.store(reinterpret_cast<padfxfix_process_fn>(base + padfxfix_off::process));
}

// Passing null goes back to padmix_padfx_shown.
void padfxfix_set_padfx_shown_for_test(int (*fn)()) { g_shown_fn.store(fn); }

// Each word is loaded by itself, so while other threads run the view may mix values from slightly
// different moments.
padfxfix_view padfxfix_state() {
    padfxfix_view v{g_passed.load(), g_held.load(), g_active.load(), g_fixed.load(), {}};
    for (int p = 0; p < 16; p++) v.level[p] = g_level[p].load();
    return v;
}
