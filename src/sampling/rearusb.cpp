// Rear+USB source: the knob's ninth position, its text, the mappings to and from the host's
// source number, and the input tap that sums the USB channels into the rear pair.
#include "sampling/rearusb.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "sampling/pcmtap.h"
#include "core/context.h"
#include "screen/settings.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unistd.h>


namespace {

using fmt_fn = rearusb_text (*)(uint64_t, double);
using c2p_fn = uint64_t (*)(uint64_t, float);
using p2c_fn = uint64_t (*)(uint64_t, int);
using bind_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using tap_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using buffer_get_fn = host_audio_buffer* (*)(uint64_t, int);
using render_fn = uint64_t (*)(uint64_t, host_audio_buffer*, uint64_t);
using samples_fn = void (*)(float*, const float*, uint64_t);
using set_value_fn = void (*)(uint64_t target, double value);
using make_text_fn = void (*)(rearusb_text* dst, const char* text);
using set_range_fn = void (*)(uint64_t knob, const double* range);
using mapper_fn = float (*)(uint64_t mapper, float* value);

// Everything the handlers share. The function pointers are set during init: those from fmt_ic to
// tap, except for the plain host calls, are continuations of hooked functions. The atomics carry
// the flag and the buffer records between the UI, audio and check threads.
struct module {
    std::atomic<int> inited{0};
    std::atomic<int> on{0};
    uint64_t base = 0;
    fmt_fn fmt_ic = nullptr, fmt_sr = nullptr;
    c2p_fn c2p = nullptr;
    p2c_fn p2c = nullptr;
    bind_fn bind_ic = nullptr, bind_sr = nullptr;
    tap_fn tap = nullptr;
    buffer_get_fn buffer_get = nullptr;
    render_fn render = nullptr;
    samples_fn copy = nullptr, add = nullptr;
    set_value_fn set_value = nullptr;
    make_text_fn make_text = nullptr;
    set_range_fn set_range = nullptr;
    // The input record and the rear pair record P the tap last met (pointers only), and what
    // the module's pass found readable behind them; the audio thread uses only the latter.
    std::atomic<uint64_t> seen_in{0}, seen_p{0};
    std::atomic<uint64_t> pub_in{0}, pub_p{0};
    // The input needs four channels, two for the rear pair and two for USB, while P needs two.
    std::atomic<uint64_t> pub_in_ch[4] = {}, pub_p_ch[2] = {};
    std::atomic<uint64_t> pub_in_arr{0}, pub_p_arr{0};
};

module g;

// The live records against what the pass published: the host may renew a buffer's storage at
// any time, and a write through a pointer the pass saw 50 ms ago could land in freed memory.
// The records themselves are the host's live arguments and return values, so reading their
// channel arrays here is safe; only matching arrays and channel pointers are used.
bool live_matches(const host_audio_buffer* in, const host_audio_buffer* p) {
    // The counts come first because the loops below read chan[3] and chan[1]. The array pointers
    // are compared next, before anything is read through them.
    if (in->channels < 4 || p->channels < 2) return false;
    if ((uint64_t)in->chan != g.pub_in_arr.load(std::memory_order_relaxed) ||
        (uint64_t)p->chan != g.pub_p_arr.load(std::memory_order_relaxed))
        return false;
    for (int i = 0; i < 4; i++)
        if ((uint64_t)in->chan[i] != g.pub_in_ch[i].load(std::memory_order_relaxed)) return false;
    for (int i = 0; i < 2; i++)
        if ((uint64_t)p->chan[i] != g.pub_p_ch[i].load(std::memory_order_relaxed)) return false;
    return true;
}

// Callers pass -1 as the default, which matches none of the expected ranges, so an unreadable knob
// is treated like an unknown one.
double peek_double(uint64_t addr, double dflt) {
    double v;
    return zov_peek_mem(addr, &v, sizeof v) == 0 ? v : dflt;
}

// The flag; the setting and the log line follow only real changes.
void set_flag(int v) {
    // Reduced to 0 or 1 first, so that setting 5 while the flag is 1 does not count as a change.
    v = v ? 1 : 0;
    if (g.on.exchange(v) == v) return;
    if (settings_set_rearusb) settings_set_rearusb(v);
    zov_log("rearusb: %s\n", v ? "on" : "off");
}

// Sets a knob to a position through its value mapper (when not the host's default).
void set_knob(uint64_t mapper, uint64_t target, float position) {
    float v = position;
    // The first word of the mapper is its method table, and the entry at 0x10 turns a position
    // into a value. With no mapper, or the host's default one, the position itself is the value.
    const uint64_t vt = mapper ? zov_peek_ptr(mapper) : 0;
    const uint64_t method = vt ? zov_peek_ptr(vt + 0x10) : 0;
    if (method && method != g.base + rearusb_off::default_mapper)
        v = reinterpret_cast<mapper_fn>(method)(mapper, &v);
    if (g.set_value) g.set_value(target, (double)v);
}

// After a binding: put the knob on Rear+USB when the host's source is Rear, else drop the flag.
void follow_source(uint64_t self, uint64_t mapper, uint64_t target) {
    if (!g.on.load()) return;
    const uint64_t model = zov_peek_ptr(self);
    // A missing model gives -1, which is not Rear, so the flag is dropped in that case too.
    const int src = model ? (int)zov_peek_u32(model + 0x34, (uint32_t)-1) : -1;
    if (src == 1) set_knob(mapper, target, 8.0f);
    else set_flag(0);
}

rearusb_text fmt(fmt_fn stock, uint64_t self, double value) {
    // Positions are whole numbers in a double, so 7.5 splits the host's last one, 7, from the
    // added one, 8.
    if (value > 7.5 && g.make_text) {
        rearusb_text r;
        g.make_text(&r, "Rear+USB");
        return r;
    }
    if (stock) return stock(self, value);
    return rearusb_text();
}

} // namespace

// A short text points into its own record's inline_buf. The copy must point into its own buffer,
// or it would read the old record after that is gone. A text kept elsewhere is shared by both
// records, not duplicated.
rearusb_text::rearusb_text(const rearusb_text& o) : text(o.text), len(o.len) {
    memcpy(inline_buf, o.inline_buf, sizeof inline_buf);
    if (o.text == o.inline_buf) text = inline_buf;
}

rearusb_text rearusb_fmt_ic(uint64_t self, double value) { return fmt(g.fmt_ic, self, value); }
rearusb_text rearusb_fmt_sr(uint64_t self, double value) { return fmt(g.fmt_sr, self, value); }

// The host has no source for position 8, so it is told 1 (Rear) and the flag holds the difference.
// A real position 1 also gives Rear but clears the flag, which is how the two are told apart.
uint64_t rearusb_c2p(uint64_t self, float position) {
    if ((int)position == 8) {
        set_flag(1);
        return g.c2p ? g.c2p(self, 1.0f) : 0;
    }
    set_flag(0);
    return g.c2p ? g.c2p(self, position) : 0;
}

// The way back: source 1 stands for two positions, and the flag picks 8 or 1. Another source means
// the user or the host has left Rear, so the flag is dropped.
uint64_t rearusb_p2c(uint64_t self, int source) {
    if (source == 1) return g.p2c ? g.p2c(self, g.on.load() ? 8 : 1) : 0;
    set_flag(0);
    return g.p2c ? g.p2c(self, source) : 0;
}

uint64_t rearusb_bind_ic(uint64_t self, uint64_t a1, uint64_t a2, uint64_t a3) {
    // The host binds first; the range is read, and the knob moved, on what that binding left
    // behind.
    const uint64_t r = g.bind_ic ? g.bind_ic(self, a1, a2, a3) : 0;
    const uint64_t k = self ? zov_peek_ptr(self + 8) : 0;
    if (!k) return r;
    const double lo = peek_double(k + 0x90, -1), hi = peek_double(k + 0x98, -1);
    // Widened just when the range is exactly {0, 7}. A maximum of 8 means an earlier binding has
    // done it, so that case passes without a log line.
    if (lo == 0 && hi == 7) {
        *reinterpret_cast<double*>(k + 0x98) = 8.0;
    } else if (hi != 8) {
        zov_log("rearusb: %s range is {%g, %g}, not {0, 7} -- not changed\n", "Input Config", lo,
                hi);
    }
    follow_source(self, k, k + 0x30);
    return r;
}

uint64_t rearusb_bind_sr(uint64_t self, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t r = g.bind_sr ? g.bind_sr(self, a1, a2, a3) : 0;
    const uint64_t k = self ? zov_peek_ptr(self + 8) : 0;
    if (!k) return r;
    double range[4];
    // Four doubles in a row, from k + 0x250 to k + 0x268. All four must match before the host's
    // own setter is given the widened range.
    for (int i = 0; i < 4; i++) range[i] = peek_double(k + 0x250 + 8 * i, -1);
    if (range[0] == 0 && range[1] == 7 && range[2] == 1 && range[3] == 1) {
        const double widened[4] = {0.0, 8.0, 1.0, 1.0};
        if (g.set_range) g.set_range(k, widened);
    } else if (range[1] != 8) {
        zov_log("rearusb: Riruve Record knob range is {%g, %g, %g, %g}, not {0, 7, 1, 1} -- not "
                "changed\n",
                range[0], range[1], range[2], range[3]);
        // A knob with an unknown range has no position 8 to go to, so the source is not followed.
        return r;
    }
    follow_source(self, k + 0x168, k + 0x198);
    return r;
}

// Takes over a period when the low 40 bits of route are 0 and the byte above them is 2, as in
// 0x20000000000; bits above that byte are ignored. In other cases the stock tap gets the call
// unchanged.
uint64_t rearusb_tap(uint64_t ctx, uint64_t buffer, uint64_t frames, uint64_t a3, uint64_t route) {
    if ((route & 0xffffffffffull) == 0 && ((route >> 40) & 0xff) == 2 &&
        g.on.load(std::memory_order_relaxed) && frames >= 1 && frames <= 4096 && buffer &&
        g.buffer_get && g.copy && g.add && g.render) {
        host_audio_buffer* p = g.buffer_get(ctx + 0x78, 0);
        // Noted before any check, so that rearusb_pass can look at a new pair. Until it has, the
        // periods go to the stock tap and the USB channels are not added.
        g.seen_in.store(buffer, std::memory_order_relaxed);
        g.seen_p.store((uint64_t)p, std::memory_order_relaxed);
        // Only a pair the module's pass checked is read here.
        if (p && g.pub_in.load(std::memory_order_acquire) == buffer &&
            g.pub_p.load(std::memory_order_acquire) == (uint64_t)p) {
            const host_audio_buffer* in = reinterpret_cast<const host_audio_buffer*>(buffer);
            if (!(in->silent & 1) && live_matches(in, p)) {
                float* const* ch = in->chan;
                float* l = p->chan[0];
                float* r = p->chan[1];
                // The rear pair may be marked silent from an earlier period; the mark is cleared
                // because samples are about to be written.
                p->silent = 0;
                // The copies must come before the adds, because they replace what the pair held.
                // Left becomes channel 0 + 2 and right 1 + 3: 0.2 and 0.3 give 0.5, with no
                // limiting here.
                g.copy(l, ch[0], frames);
                g.copy(r, ch[1], frames);
                g.add(l, ch[2], frames);
                g.add(r, ch[3], frames);
                // The summed pair goes straight to the host's render call, in place of the stock
                // tap for this period.
                return g.render(ctx, p, frames);
            }
        }
    }
    return g.tap ? g.tap(ctx, buffer, frames, a3, route) : 0;
}

void rearusb_pass() {
    const uint64_t in = g.seen_in.load(std::memory_order_relaxed);
    const uint64_t p = g.seen_p.load(std::memory_order_relaxed);
    // Withdrawn first, so a return at any check below leaves nothing published and the tap falls
    // back to the stock one.
    g.pub_in.store(0, std::memory_order_release);
    g.pub_p.store(0, std::memory_order_release);
    host_audio_buffer bi, bp;
    if (!in || !p || zov_peek_mem(in, &bi, sizeof bi) != 0 || zov_peek_mem(p, &bp, sizeof bp) != 0)
        return;
    if (bi.channels < 4 || bp.channels < 2) return;
    uint64_t ci[4], cp[2];
    // A channel pointer is 8 bytes, so channel 3 is read at chan + 24. One null pointer rejects
    // the whole pair.
    for (int i = 0; i < 4; i++) {
        ci[i] = zov_peek_ptr((uint64_t)bi.chan + 8ull * i);
        if (!ci[i]) return;
    }
    for (int i = 0; i < 2; i++) {
        cp[i] = zov_peek_ptr((uint64_t)bp.chan + 8ull * i);
        if (!cp[i]) return;
    }
    for (int i = 0; i < 4; i++) g.pub_in_ch[i].store(ci[i], std::memory_order_relaxed);
    for (int i = 0; i < 2; i++) g.pub_p_ch[i].store(cp[i], std::memory_order_relaxed);
    g.pub_in_arr.store((uint64_t)bi.chan, std::memory_order_relaxed);
    g.pub_p_arr.store((uint64_t)bp.chan, std::memory_order_relaxed);
    // The two record addresses are stored last with release. The tap loads them with acquire
    // before it compares the channel pointers, so those are in place by then.
    g.pub_p.store(p, std::memory_order_release);
    g.pub_in.store(in, std::memory_order_release);
}

namespace {

void* rearusb_thread(void*) {
    for (;;) {
        rearusb_pass();
        // A renewed buffer goes without USB until the next pass, about 50 ms at most plus the time
        // of the pass.
        usleep(50000);
    }
    return nullptr;
}

// Turns offsets into callable addresses and calls nothing, so base must be the host's load address
// that the offsets count from.
void keep_host(uint64_t base) {
    g.base = base;
    g.buffer_get = reinterpret_cast<buffer_get_fn>(base + rearusb_off::buffer_get);
    g.render = reinterpret_cast<render_fn>(base + rearusb_off::input_render);
    g.copy = reinterpret_cast<samples_fn>(base + rearusb_off::sample_copy);
    g.add = reinterpret_cast<samples_fn>(base + rearusb_off::sample_add);
    g.set_value = reinterpret_cast<set_value_fn>(base + rearusb_off::set_knob_value);
    g.make_text = reinterpret_cast<make_text_fn>(base + rearusb_off::make_text);
    g.set_range = reinterpret_cast<set_range_fn>(base + rearusb_off::set_knob_range);
}

// Keeps the continuation that the handler calls for the stock behaviour. A null result means the
// hook failed.
template <typename F> bool wrap(F& out, uint64_t base, uint64_t off, void* handler, const char* name) {
    out = reinterpret_cast<F>(zov_hook_wrap(base + off, handler, name));
    return out != nullptr;
}

} // namespace

void rearusb_init(uint64_t base) {
    // The base is tested first, so a call with 0 does not use up the single run.
    if (!base || g.inited.exchange(1)) return;
    // Host calls and the saved flag are in place before the first hook, because a handler may run
    // as soon as its hook is set.
    keep_host(base);
    g.on.store(settings_rearusb && settings_rearusb() ? 1 : 0);
    // The value-text handlers return a record by the indirect-result register: take their
    // addresses as plain code pointers.
    rearusb_text (*fic)(uint64_t, double) = rearusb_fmt_ic;
    rearusb_text (*fsr)(uint64_t, double) = rearusb_fmt_sr;
    // The chain stops at the first failure, and the hooks after it are not tried.
    const bool ui = wrap(g.fmt_ic, base, rearusb_off::fmt_ic, reinterpret_cast<void*>(fic),
                         "rearusb_fmt_ic") &&
                    wrap(g.fmt_sr, base, rearusb_off::fmt_sr, reinterpret_cast<void*>(fsr),
                         "rearusb_fmt_sr") &&
                    wrap(g.c2p, base, rearusb_off::c2p, reinterpret_cast<void*>(rearusb_c2p),
                         "rearusb_c2p") &&
                    wrap(g.p2c, base, rearusb_off::p2c, reinterpret_cast<void*>(rearusb_p2c),
                         "rearusb_p2c") &&
                    wrap(g.bind_ic, base, rearusb_off::bind_ic,
                         reinterpret_cast<void*>(rearusb_bind_ic), "rearusb_bind_ic") &&
                    wrap(g.bind_sr, base, rearusb_off::bind_sr,
                         reinterpret_cast<void*>(rearusb_bind_sr), "rearusb_bind_sr");
    if (!ui) {
        // Stored directly, not through set_flag, so the user's saved setting survives a failed
        // start.
        g.on.store(0);
        zov_log("rearusb: a UI hook failed -- no Rear+USB in the Source list\n");
        return;
    }
    if (!wrap(g.tap, base, rearusb_off::tap, reinterpret_cast<void*>(rearusb_tap), "rearusb_tap")) {
        zov_log("rearusb: tap hook failed -- Rear+USB adds no USB\n");
        return;
    }
    // Without the thread nothing is published, so rearusb_tap passes each period on to the stock
    // tap.
    if (zov_thread_start(rearusb_thread, nullptr, "rearusb") != 0)
        zov_log("rearusb: no check thread -- Rear+USB adds no USB\n");
    zov_log("rearusb: on=%d\n", g.on.load());
}

int rearusb_on() { return g.on.load(); }

void rearusb_set(int on) { set_flag(on); }

void rearusb_refresh(int source) {
    // The knob needs moving just for source 1, the one that has two positions. A null bind_sr
    // means its hook is not in place, so the range was not widened.
    if (source != 1 || !g.bind_sr) return;
    const uint64_t screen =
        context_screen_object(rearusb_off::record_screen_vt);
    if (!screen) {
        zov_log("rearusb: refresh: no Riruve Record screen\n");
        return;
    }
    // The offsets here are those of rearusb_bind_sr plus 0x1208: 0x1460 = 0x1208 + 0x258, and
    // likewise 0x1370 for 0x168 and 0x13a0 for 0x198. If one set changes, so must the other.
    const double hi = peek_double(screen + 0x1460, -1);
    if (hi != 8) {
        zov_log("rearusb: refresh: knob max %g\n", hi);
        return;
    }
    const int pos = g.on.load() ? 8 : 1;
    zov_log("rearusb: refresh knob -> %d\n", pos);
    set_knob(screen + 0x1370, screen + 0x13a0, (float)pos);
}

// Points the continuations at the functions under base without hooks, thread or saved flag, so
// tests call the handlers themselves.
void rearusb_attach_for_test(uint64_t base) {
    keep_host(base);
    g.fmt_ic = reinterpret_cast<fmt_fn>(base + rearusb_off::fmt_ic);
    g.fmt_sr = reinterpret_cast<fmt_fn>(base + rearusb_off::fmt_sr);
    g.c2p = reinterpret_cast<c2p_fn>(base + rearusb_off::c2p);
    g.p2c = reinterpret_cast<p2c_fn>(base + rearusb_off::p2c);
    g.bind_ic = reinterpret_cast<bind_fn>(base + rearusb_off::bind_ic);
    g.bind_sr = reinterpret_cast<bind_fn>(base + rearusb_off::bind_sr);
    g.tap = reinterpret_cast<tap_fn>(base + rearusb_off::tap);
}

void rearusb_reset_for_test() {
    // The atomics cannot be assigned, so the object is destroyed and built again in the same
    // storage, which brings back its initial values.
    g.~module();
    new (&g) module();
}
