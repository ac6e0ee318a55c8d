/*
 * Lights the pads and a few button LEDs of the host in colours chosen here, by hooking its paint
 * functions and by repainting from the audio tick. Callers on other threads only change the colour
 * table or raise request flags; padled_audio_tick picks those up and writes the pads. The hooks
 * remember the host objects they are handed, swap colours on the way through, or draw again after
 * the host has painted. padled_init must run first, because without the LED setter the override
 * and the tick do nothing. One flag byte in the host's controls object tells both sides who
 * painted last.
 */
#include "screen/padled.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"
#include "tracks/trkcolour.h"
#include "tracks/trksel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>


namespace {

using led_set_fn = void (*)(uint64_t led, const led_colour* c);
// The wrapped host functions get every argument register the caller set.
using host8_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t);
using pv_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t);
using button_fn = void (*)(uint64_t object, uint32_t state);
using dimmer_fn = uint32_t (*)(uint32_t colour, uint32_t zero, uint32_t word, float factor);
using method_fn = void (*)(uint64_t object);

// Host fields.
constexpr uint64_t k_controls_at = 368;    // PadBankControls -> pad-bank controls object
constexpr uint64_t k_leds_at = 6848;       // controls -> object whose +40 is the LED holder
constexpr uint64_t k_select_shown = 6864;  // bit 0: the host's pad-bank selection is shown
constexpr uint64_t k_we_painted = 6865;    // bit 0: this module painted the pads
// Pad p's LED object sits at holder + 32 + 296 * p, so pad 0 is at +32, pad 1 at +328 and pad 15
// at +4472.
constexpr uint64_t k_led0 = 32, k_led_stride = 296;
constexpr uint32_t k_pv_focus = 0xff7600, k_pv_sound = 0x061e28, k_pv_marked = 0xcc2244;
// The top bit keeps an active play word non-zero even for bank 0 with an empty mask, so it differs
// from 0, which means off.
constexpr uint32_t k_play_on = 0x80000000u;

uint64_t g_base;
int g_debug;
led_set_fn g_led_set;
// Holds the raw host address until the wrap succeeds, then the pointer the wrap returned. Calling
// it therefore paints without entering padled_pbs_hook.
host8_fn g_paint;       // the host's pad-bank paint (through the wrap when placed)
host8_fn g_mode_stock;
host8_fn g_ssjob_stock;
host8_fn g_refresh_stock;
pv_fn g_pv_callee;
button_fn g_button_set;
dimmer_fn g_dimmer;
int g_pbs_placed, g_pv_placed;

// The table: written under the mutex, read by the audio tick through the counter only.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
// Even at rest, odd during a write. It also serves as the table's version: the tick compares it
// with g_last_applied to see whether anything changed.
std::atomic<uint32_t> g_seq{0};
std::atomic<int> g_enabled{0};
std::atomic<uint32_t> g_colours[16];

// Audio-tick state.
std::atomic<int> g_applied{0}, g_reapply{0};
// An odd start value can't match an accepted counter, which is even, so the first tick always
// looks at the table.
uint32_t g_last_applied = ~0u;
std::atomic<uint64_t> g_controls{0}, g_holder{0};

// One-shot requests, each consumed with an exchange in the tick. Several requests raised between
// two ticks collapse into one repaint.
std::atomic<int> g_req_bank{0}, g_req_riruve{0}, g_req_relight{0};
// The pad that padled_pv_hook treats as the focus; -1 means none is set.
std::atomic<int> g_pv_pad{-1};
// Packed so the hook reads on, bank and mask in one load: bit 31 is on, bits 16 to 18 the bank,
// bits 0 to 15 the pads. Bank 2 with pads 0 and 3 gives 0x80020009.
std::atomic<uint32_t> g_play{0};
// The colour last given to the focus pad. The tick clears it before a relight and reads it back
// for the debug line.
std::atomic<uint32_t> g_lit{0};
std::atomic<int> g_padfx_shown{0};
std::atomic<int> g_stock_select{0};
std::atomic<uint64_t> g_riruve_obj{0}, g_stepedit_obj{0}, g_refresh_obj{0};
// Passes the object from padled_se_hook to the next padled_pv_hook call on the same thread, which
// clears it.
thread_local uint64_t t_stepedit;
// Set while padled_audio_tick runs, so hooks reached from inside it store their debug line instead
// of logging.
thread_local int t_audio;

// The audio thread never logs: its debug lines wait here for the next call on another thread.
enum { NOTE_LIT = 1, NOTE_OFF = 2, NOTE_BANK = 3 };
std::atomic<int> g_note_kind{0};
std::atomic<int> g_note_pad{0};
std::atomic<uint32_t> g_note_rgb[4];
std::atomic<int> g_note_dimmed{-1}; // a Pad View pad dimmed during a relight, -1: none

// n may be at most 4, the size of g_note_rgb. There is one slot, so a newer note replaces one that
// was not yet printed.
void note_debug(int kind, int pad, const uint32_t* rgb, int n) {
    for (int i = 0; i < n; i++) g_note_rgb[i].store(rgb[i], std::memory_order_relaxed);
    g_note_pad.store(pad, std::memory_order_relaxed);
    // Stored last with release, so a thread that sees the kind also sees the pad and colours
    // stored before it.
    g_note_kind.store(kind, std::memory_order_release);
}

void flush_debug() {
    if (!g_debug || t_audio) return;
    // The exchange takes the note, so it is printed once even when several threads flush at the
    // same time.
    const int dimmed = g_note_dimmed.exchange(-1, std::memory_order_acquire);
    if (dimmed >= 0)
        zov_log("padled: Pad View pad %u dimmed (stock selected, not the row)\n", (unsigned)dimmed);
    const int kind = g_note_kind.exchange(0, std::memory_order_acquire);
    const int pad = g_note_pad.load(std::memory_order_relaxed);
    uint32_t c[4];
    for (int i = 0; i < 4; i++) c[i] = g_note_rgb[i].load(std::memory_order_relaxed);
    if (kind == NOTE_LIT) zov_log("padled: Pad View pad %d lit 0x%06x\n", pad, c[0]);
    if (kind == NOTE_OFF) zov_log("padled: Pad View pad %d: Step Edit lighting off\n", pad);
    if (kind == NOTE_BANK)
        zov_log("padled: SHIFT+PAD BANK track LEDs %06x %06x %06x %06x\n", c[0], c[1], c[2],
                c[3]);
}

// A failed read counts as 0, so callers that test a flag bit take it as off.
int byte_at(uint64_t addr) {
    uint8_t b = 0;
    return zov_peek_mem(addr, &b, 1) == 0 ? b : 0;
}
// The controls object lives for the process once found (with safe reads): its flag bytes are
// read straight, so the audio tick makes no system call for them.
int ctl_byte(uint64_t controls, uint64_t at) {
    return __atomic_load_n(reinterpret_cast<const uint8_t*>(controls + at), __ATOMIC_RELAXED);
}
// Replaces the whole byte, not just bit 0.
void set_painted(uint64_t controls, int on) {
    *reinterpret_cast<volatile uint8_t*>(controls + k_we_painted) = (uint8_t)on;
}
// Object pointers are kept between calls, so the first word is compared with the expected table in
// the host image before a virtual method is called through them.
bool has_vtable(uint64_t obj, uint64_t vt) { return obj && zov_peek_ptr(obj) == g_base + vt; }
// slot is a byte offset into the table: with 8-byte pointers, 32 picks the fifth entry. An empty
// entry is skipped.
void call_method(uint64_t obj, uint64_t slot) {
    auto fn = reinterpret_cast<method_fn>(zov_peek_ptr(zov_peek_ptr(obj) + slot));
    if (fn) fn(obj);
}

// The chain is walked until it succeeds once, and then the cached pair is used. Any null link
// leaves both unset, so the next tick tries again.
bool find_objects() {
    if (g_holder.load(std::memory_order_acquire)) return true;
    const uint64_t pbc = context_padbank_object();
    const uint64_t controls = pbc ? zov_peek_ptr(pbc + k_controls_at) : 0;
    if (!controls) return false;
    const uint64_t holder = zov_peek_ptr(zov_peek_ptr(controls + k_leds_at) + 40);
    if (!holder) return false;
    g_controls.store(controls, std::memory_order_release);
    // The holder is published after the controls, because the early return above tests only the
    // holder: whoever sees it set must also find g_controls filled.
    g_holder.store(holder, std::memory_order_release);
    return true;
}

void write_pads(uint64_t holder, const uint32_t* colours) {
    for (int p = 0; p < 16; p++) {
        const led_colour c{colours[p], 1.0f};
        g_led_set(holder + k_led0 + k_led_stride * (uint64_t)p, &c);
    }
}

// The Riruve screen without a top mode: what Pad Mix is drawn over.
bool padmix_screen() {
    const uint64_t obj = g_refresh_obj.load(std::memory_order_acquire);
    const uint64_t screen = obj ? zov_peek_ptr(obj + 64) : 0;
    return screen && zov_peek_u32(screen + 216, 0) == 0x3080 &&
           zov_peek_u32(screen + 128, 0) == 0x20a7;
}

// The job's first data word is the refresh object. Going through the hook and not the stock
// function lets the Pad Mix LED be set after the host's refresh.
void refresh_job(void* data) {
    padled_refresh_hook(*static_cast<uint64_t*>(data), 0, 0, 0, 0, 0, 0, 0);
}

} // namespace

void padled_init(uint64_t base) {
    const char* v = getenv("BRINZO_DEBUG");
    g_debug = v && v[0] == '1';
    g_base = base;
    // With no base, g_led_set stays null, and that turns padled_override and padled_audio_tick
    // into no-ops.
    if (!base) return;
    g_led_set = reinterpret_cast<led_set_fn>(base + padled_off::led_set);
    g_button_set = reinterpret_cast<button_fn>(base + padled_off::button_led_set);
    g_dimmer = reinterpret_cast<dimmer_fn>(base + padled_off::dimmer);
    g_pv_callee = reinterpret_cast<pv_fn>(base + padled_off::pv_callee);
    g_paint = reinterpret_cast<host8_fn>(base + padled_off::bank_paint);

    zov_hook_entry(base + padled_off::ppl, reinterpret_cast<void*>(padled_ppl_hook),
                   "padled_ppl");
    // The mode hook is placed only when the paint wrap holds, since the stock selection it
    // announces is drawn through padled_pbs_hook.
    if (void* s = zov_hook_wrap(base + padled_off::bank_paint,
                                reinterpret_cast<void*>(padled_pbs_hook), "padled_pbs")) {
        g_paint = reinterpret_cast<host8_fn>(s);
        g_pbs_placed = 1;
        g_mode_stock = reinterpret_cast<host8_fn>(zov_hook_wrap(
            base + padled_off::bank_mode, reinterpret_cast<void*>(padled_pbsmode_hook),
            "padled_pbsmode"));
    }
    // The call redirect needs the entry hook: without the object left in t_stepedit,
    // padled_pv_hook would pass each call on unchanged.
    if (zov_hook_entry(base + padled_off::se, reinterpret_cast<void*>(padled_se_hook),
                       "padled_se") == 0)
        g_pv_placed = install_call_redirect(base + padled_off::pv_site,
                                            base + padled_off::pv_callee,
                                            reinterpret_cast<void*>(padled_pv_hook),
                                            "padled_pv") == 0;
    g_ssjob_stock = reinterpret_cast<host8_fn>(zov_hook_wrap(
        base + padled_off::ssjob, reinterpret_cast<void*>(padled_ssjob_hook), "padled_ssjob"));
    if (!g_ssjob_stock) return;
    g_refresh_stock = reinterpret_cast<host8_fn>(
        zov_hook_wrap(base + padled_off::refresh, reinterpret_cast<void*>(padled_refresh_hook),
                      "padled_refresh"));
}

// Publishes 16 colours, or switches the override off for null, and returns 0 only when there is no
// LED setter. The pads change at a later tick, not here.
int padled_override(const uint32_t* colours) {
    flush_debug();
    if (!g_led_set) return 0;
    pthread_mutex_lock(&g_table_lock);
    const int on = colours != nullptr;
    // An identical request leaves the counter alone, so callers may repeat it freely without
    // causing a repaint.
    bool same = g_enabled.load(std::memory_order_relaxed) == on;
    for (int p = 0; same && on && p < 16; p++)
        same = g_colours[p].load(std::memory_order_relaxed) == colours[p];
    if (!same) {
        g_seq.fetch_add(1, std::memory_order_relaxed); // odd: a write is in progress
        // Keeps the stores below from becoming visible before the odd count, which would let the
        // tick accept a half-written table.
        std::atomic_thread_fence(std::memory_order_release);
        g_enabled.store(on, std::memory_order_relaxed);
        for (int p = 0; on && p < 16; p++) g_colours[p].store(colours[p], std::memory_order_relaxed);
        g_seq.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_table_lock);
    return 1;
}

// Runs the table first, then the bank, relight and Riruve requests. It never takes the table
// mutex, so a writer can't block it; a table caught in mid-write is left for the next tick.
void padled_audio_tick() {
    if (!g_led_set || !find_objects()) return;
    t_audio = 1;
    const uint64_t controls = g_controls.load(std::memory_order_relaxed);
    const uint64_t holder = g_holder.load(std::memory_order_relaxed);
    // Both are needed: the mode hook saw the selection switched on, and the host's own flag says
    // it is showing. While they hold, the override stays off the pads.
    if (g_stock_select.load(std::memory_order_acquire) &&
        (ctl_byte(controls, k_select_shown) & 1)) {
        if (g_applied.load(std::memory_order_relaxed)) {
            // Must come before the hook call, because padled_pbs_hook returns without painting
            // while g_applied is set. The painted bit is set for the same call, since the hook
            // adds the track colours only with it.
            g_applied.store(0, std::memory_order_relaxed);
            g_reapply.store(1, std::memory_order_relaxed);
            set_painted(controls, 1);
            padled_pbs_hook(controls, 0, 0, 0, 0, 0, 0, 0);
        }
    } else {
        const uint32_t c = g_seq.load(std::memory_order_acquire);
        const int applied = g_applied.load(std::memory_order_relaxed);
        // The override was on the pads but the painted bit has been cleared since, so the colours
        // are written again although the table is unchanged.
        const bool force = applied && !(ctl_byte(controls, k_we_painted) & 1);
        if (!(c & 1) && (c != g_last_applied || g_reapply.load(std::memory_order_relaxed) || force)) {
            const int on = g_enabled.load(std::memory_order_relaxed);
            uint32_t colours[16];
            for (int p = 0; p < 16; p++) colours[p] = g_colours[p].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The second read proves the copy. If the counter was 4 at the start and is now 5 or
            // 6, a writer got in between; the copy is dropped, and as g_last_applied is unchanged
            // the next tick retries.
            if (g_seq.load(std::memory_order_relaxed) == c) {
                if (!on) {
                    g_reapply.store(0, std::memory_order_relaxed);
                    if (applied) {
                        g_applied.store(0, std::memory_order_relaxed);
                        // Cleared before the host paints, so the flag no longer claims the pads
                        // when g_paint draws them.
                        set_painted(controls, 0);
                        g_paint(controls, 0, 0, 0, 0, 0, 0, 0);
                    }
                    g_last_applied = c;
                } else if (!(ctl_byte(controls, k_we_painted) & 1) || applied) {
                    set_painted(controls, 1);
                    write_pads(holder, colours);
                    g_applied.store(1, std::memory_order_relaxed);
                    g_reapply.store(0, std::memory_order_relaxed);
                    g_last_applied = c;
                }
            }
        }
    }
    // The exchange comes first, so the request is used up even if the other tests fail: a bank
    // repaint asked for under an active override is dropped, not kept.
    if (g_req_bank.exchange(0, std::memory_order_acq_rel) && g_pbs_placed &&
        (ctl_byte(controls, k_we_painted) & 1) && !g_applied.load(std::memory_order_relaxed))
        padled_pbs_hook(controls, 0, 0, 0, 0, 0, 0, 0);
    if (g_req_relight.exchange(0, std::memory_order_acq_rel)) {
        const uint64_t se = g_stepedit_obj.load(std::memory_order_acquire);
        const int pad = g_pv_pad.load(std::memory_order_relaxed);
        // Bit 0 of the byte at +43 must be set as well, or the lighting method isn't called and
        // only the off note is left.
        if (has_vtable(se, padled_off::vt_stepedit) && (byte_at(se + 43) & 1)) {
            g_lit.store(0, std::memory_order_relaxed);
            call_method(se, 32);
            // Still 0 here if the call never reached the focus pad in padled_pv_hook.
            const uint32_t lit = g_lit.load(std::memory_order_relaxed);
            if (g_debug) note_debug(NOTE_LIT, pad, &lit, 1);
        } else if (g_debug) {
            note_debug(NOTE_OFF, pad, nullptr, 0);
        }
    }
    if (g_req_riruve.exchange(0, std::memory_order_acq_rel)) {
        const uint64_t obj = g_riruve_obj.load(std::memory_order_acquire);
        if (has_vtable(obj, padled_off::vt_riruve_pads)) call_method(obj, 32);
    }
    t_audio = 0;
}

// Lets the host paint first and then lays the track colours over it. That happens only for the
// known controls object, with the painted bit set and no override on the pads; otherwise the
// host's picture stands.
uint64_t padled_pbs_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    flush_debug();
    const uint64_t controls = g_controls.load(std::memory_order_acquire);
    const int applied = g_applied.load(std::memory_order_relaxed);
    if (applied && object == controls) return 0; // the host may not paint over the override
    const uint64_t r = g_paint ? g_paint(object, a1, a2, a3, a4, a5, a6, a7) : 0;
    const uint64_t holder = g_holder.load(std::memory_order_acquire);
    if (!g_pbs_placed || !controls || object != controls || !holder || applied ||
        !(ctl_byte(controls, k_we_painted) & 1) || !trksel_bank_rgb || !g_led_set)
        return r;
    uint32_t colours[16] = {};
    // When no bank colours are supplied, the host's paint is left as it is.
    if (!trksel_bank_rgb(colours)) return r;
    write_pads(holder, colours);
    if (g_debug) {
        if (t_audio)
            note_debug(NOTE_BANK, 0, colours, 4);
        else
            zov_log("padled: SHIFT+PAD BANK track LEDs %06x %06x %06x %06x\n", colours[0],
                    colours[1], colours[2], colours[3]);
    }
    return r;
}

uint64_t padled_pbsmode_hook(uint64_t object, uint64_t mode, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    flush_debug();
    // Read before the host call, which may change the flag, so the steps before and after the call
    // follow one decision.
    const bool ours = object && (byte_at(object + k_select_shown) & 1);
    // Raised before the host switches on and dropped after it has switched off, so the flag covers
    // the whole of both host calls and the tick can't put the override back in the middle of one.
    if (ours && (mode & 1)) g_stock_select.store(1, std::memory_order_release);
    const uint64_t r = g_mode_stock ? g_mode_stock(object, mode, a2, a3, a4, a5, a6, a7) : 0;
    if (ours && !(mode & 1)) g_stock_select.store(0, std::memory_order_release);
    if (ours && g_debug) zov_log("padled: stock bank select %s\n", (mode & 1) ? "on" : "off");
    return r;
}

// Objects with another vtable pass by here too; they are ignored and the last matching one is kept
// for the tick.
int padled_ppl_hook(uint64_t object) {
    if (has_vtable(object, padled_off::vt_riruve_pads))
        g_riruve_obj.store(object, std::memory_order_release);
    return 0;
}

int padled_se_hook(uint64_t object) {
    t_stepedit = object;
    g_stepedit_obj.store(object, std::memory_order_release);
    return 0;
}

uint64_t padled_pv_hook(uint64_t led, uint64_t pad_in, uint64_t colour) {
    const uint64_t se = t_stepedit;
    // Taken once, so a later call without a fresh padled_se_hook before it goes to the host
    // unchanged.
    t_stepedit = 0;
    if (!se) return g_pv_callee(led, pad_in, colour);
    flush_debug();
    const int pad = (int)(uint32_t)pad_in;
    const int o = g_pv_pad.load(std::memory_order_relaxed);
    const uint32_t w = g_play.load(std::memory_order_relaxed);
    const uint32_t given = (uint32_t)colour;
    uint32_t out = given;
    if (pad >= 0 && pad <= 127 && (w & k_play_on)) {
        // With no focus pad set, the object's own value at +400 is used. A failed read gives -1,
        // which matches no pad.
        const int u = o >= 0 ? o : (int)zov_peek_u32(se + 400, 0xffffffffu);
        if (pad == u)
            out = k_pv_focus;
        else if (pad / 16 == (int)((w >> 16) & 7) && (w & (1u << (pad % 16))))
            out = k_pv_sound;
        else
            out = 0;
    } else if (!(w & k_play_on) && o >= 0 && pad == o) {
        uint64_t bits = 0;
        // The marks are a bit set in 64-bit words: pad 70 is bit 6 of the word at +224. If the
        // read fails, bits stays 0 and the pad turns white.
        zov_peek_mem(se + 216 + 8 * (uint64_t)(pad / 64), &bits, 8);
        out = ((bits >> (pad % 64)) & 1) ? k_pv_marked : 0xffffff;
    } else if (!(w & k_play_on) && o >= 0 && given == k_pv_marked) {
        // Marked pads other than the focus are dimmed to a factor of 0.4 so the focus stands out.
        // Without the dimmer they keep the given colour.
        out = g_dimmer ? g_dimmer(given, 0, given, 0.4f) : given;
        if (g_debug) {
            if (t_audio)
                g_note_dimmed.store(pad, std::memory_order_release); // its own word: the lit line follows
            else
                zov_log("padled: Pad View pad %u dimmed (stock selected, not the row)\n",
                        (unsigned)pad);
        }
    }
    if (o >= 0 && pad == o) g_lit.store(out, std::memory_order_relaxed);
    // Only the low 32 bits carry the replaced colour; the upper half of the argument goes on as
    // the caller set it.
    return g_pv_callee(led, pad_in, (colour & ~0xffffffffull) | out);
}

uint64_t padled_ssjob_hook(uint64_t job, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    flush_debug();
    if (g_padfx_shown.load(std::memory_order_acquire) && padmix_screen()) {
        // Changed before the stock job runs, so the host itself acts on 1 where it was given 2.
        // Other values are left alone.
        if (zov_peek_u32(job + 16, 0) == 2) *reinterpret_cast<volatile uint32_t*>(job + 16) = 1;
        if (g_debug) zov_log("padled: RIRUVE LED %d (Pad Mix)\n", (int)zov_peek_u32(job + 16, 0));
    }
    return g_ssjob_stock ? g_ssjob_stock(job, a1, a2, a3, a4, a5, a6, a7) : 0;
}

uint64_t padled_refresh_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    flush_debug();
    // Stored before padmix_screen is asked, because that check starts from this object.
    g_refresh_obj.store(object, std::memory_order_release);
    // The stock refresh goes first; the button state set below would otherwise be open to being
    // overwritten by it.
    const uint64_t r = g_refresh_stock ? g_refresh_stock(object, a1, a2, a3, a4, a5, a6, a7) : 0;
    if (!padmix_screen() || !g_padfx_shown.load(std::memory_order_acquire)) return r;
    if (!(byte_at(zov_peek_ptr(object + 48) + 475) & 1)) return r;
    const uint64_t o = zov_peek_ptr(object + 24);
    if (!o || !g_button_set) return r;
    // Gives 2 or 3, depending on bit 0 of the byte at +8864.
    const uint32_t state = 2 + (uint32_t)(byte_at(o + 8864) & 1);
    g_button_set(o + 8520, state);
    if (g_debug) zov_log("padled: PAD FX LED %d (Pad Mix)\n", (int)state);
    return r;
}

// Only raises the flag; the painting is left to the next audio tick, so this can be called from
// other threads.
void padled_bank_repaint() { g_req_bank.store(1, std::memory_order_release); }

void padled_riruve_repaint() {
    flush_debug();
    g_req_riruve.store(1, std::memory_order_release);
    if (g_debug)
        zov_log("padled: RIRUVE pads repaint (%s)\n",
                g_riruve_obj.load() ? "next block" : "not seen yet");
}

void padled_padfx_mode(int shown) {
    flush_debug();
    // Reduced to 0 or 1 so that the comparison works: 5 after 1 is no change.
    shown = shown ? 1 : 0;
    if (g_padfx_shown.exchange(shown) == shown) return;
    const uint64_t obj = g_refresh_obj.load(std::memory_order_acquire);
    // The new mode is already stored, so even when no job can be posted the next refresh by the
    // host picks it up.
    if (!g_hc.ui_post || !obj) return;
    ui_job job{{obj, 0}, zov_job_copy_all, refresh_job};
    g_hc.ui_post(&job);
}

void padled_pv_pad(int pad) {
    flush_debug();
    // The pad is remembered even if the redirect isn't placed, but a relight is asked for only
    // when the hook can act on it and the pad really changed.
    if (g_pv_pad.exchange(pad) != pad && g_pv_placed)
        g_req_relight.store(1, std::memory_order_release);
}

void padled_play_pads(int on, int bank, int mask) {
    flush_debug();
    // Off is always 0 whatever the bank and mask, so repeated off calls compare equal and cause no
    // relight.
    const uint32_t w = on ? k_play_on | ((uint32_t)(bank & 7) << 16) | (uint32_t)(mask & 0xffff)
                          : 0;
    if (g_play.exchange(w) == w) return;
    g_req_relight.store(1, std::memory_order_release);
    if (g_debug) zov_log("padled: play pads %s bank %d %04x\n", on ? "on" : "off", bank, mask);
}

// Shows one of three sets of eight track colours, bright on the first eight pads and dim on the
// other eight. A set outside 0 to 2 switches the override off.
void padled_palette(int set, int bright, int dim) {
    if (set < 0 || set >= 3) {
        zov_log("ledpal: off\n");
        padled_override(nullptr);
        return;
    }
    uint32_t colours[16];
    for (int t = 1; t <= 8; t++) {
        // Tracks count from 1 and the colour index from 0: set 1, track 3 gives 10.
        const int index = set * 8 + t - 1;
        const uint32_t c = track_colour_rgb(index);
        // The levels are percentages, so 40 scales by 0.4. Without colour_scale both rows show the
        // plain colour.
        const uint32_t hi = colour_scale ? colour_scale(c, (float)bright / 100.0f) : c;
        const uint32_t lo = colour_scale ? colour_scale(c, (float)dim / 100.0f) : c;
        colours[t - 1] = hi;
        colours[t + 7] = lo;
        zov_log("ledpal: pad %d/%d %s %06x -> %06x / %06x\n", t, t + 8,
                track_colour_name(index), c, hi, lo);
    }
    padled_override(colours);
}

void padled_reset_for_test() {
    // Blocks if a test write is still open, so padled_end_write_for_test has to come first.
    pthread_mutex_lock(&g_table_lock);
    g_enabled.store(0);
    for (auto& c : g_colours) c.store(0);
    g_seq.store(0);
    pthread_mutex_unlock(&g_table_lock);
    g_applied.store(0);
    g_reapply.store(0);
    g_last_applied = ~0u;
    g_controls.store(0);
    g_holder.store(0);
    g_req_bank.store(0);
    g_req_riruve.store(0);
    g_req_relight.store(0);
    g_pv_pad.store(-1);
    g_play.store(0);
    g_lit.store(0);
    g_padfx_shown.store(0);
    g_stock_select.store(0);
    g_riruve_obj.store(0);
    g_stepedit_obj.store(0);
    g_refresh_obj.store(0);
    g_note_kind.store(0);
    g_note_dimmed.store(-1);
    t_stepedit = 0;
    g_base = 0;
    g_led_set = nullptr;
    g_paint = g_mode_stock = g_ssjob_stock = g_refresh_stock = nullptr;
    g_pv_callee = nullptr;
    g_button_set = nullptr;
    g_dimmer = nullptr;
    g_pbs_placed = g_pv_placed = 0;
}

// Four separate loads, so the values need not belong to one moment if a tick runs meanwhile.
padled_view padled_state() {
    return {g_applied.load(), g_controls.load(), g_holder.load(), g_stock_select.load()};
}

// Takes the function addresses straight from base without patching anything and marks the hooks as
// placed, so a test calls the hook functions itself.
void padled_attach_for_test(uint64_t base) {
    const char* v = getenv("BRINZO_DEBUG");
    g_debug = v && v[0] == '1';
    g_base = base;
    g_led_set = reinterpret_cast<led_set_fn>(base + padled_off::led_set);
    g_button_set = reinterpret_cast<button_fn>(base + padled_off::button_led_set);
    g_dimmer = reinterpret_cast<dimmer_fn>(base + padled_off::dimmer);
    g_pv_callee = reinterpret_cast<pv_fn>(base + padled_off::pv_callee);
    g_paint = reinterpret_cast<host8_fn>(base + padled_off::bank_paint);
    g_mode_stock = reinterpret_cast<host8_fn>(base + padled_off::bank_mode);
    g_ssjob_stock = reinterpret_cast<host8_fn>(base + padled_off::ssjob);
    g_refresh_stock = reinterpret_cast<host8_fn>(base + padled_off::refresh);
    g_pbs_placed = g_pv_placed = 1;
}

// Returns with the mutex held and the counter odd, which lets a test run the tick in the middle of
// a write. n may be at most 16. The same thread must then call padled_end_write_for_test;
// padled_override blocks until it does.
void padled_begin_write_for_test(const uint32_t* colours, int n) {
    pthread_mutex_lock(&g_table_lock);
    g_seq.fetch_add(1);
    g_enabled.store(1);
    for (int p = 0; p < n; p++) g_colours[p].store(colours[p]);
}

void padled_end_write_for_test(const uint32_t* colours) {
    for (int p = 0; p < 16; p++) g_colours[p].store(colours[p]);
    // Makes the counter even again after all 16 colours are in, so the next tick accepts the
    // table.
    g_seq.fetch_add(1);
    pthread_mutex_unlock(&g_table_lock);
}
