// The EQ page over the host's Riruve screen: B3 on its page 1 opens it, the knob engine edits
// the selected pad's EQ (also Pad Mix's Kill EQ through its own operations), and the page
// thread draws the response curve over the spectrum.
#include "effects/eq.h"
#include "effects/killeq.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/thread.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "padmix/padmix.h"
#include "sampling/extract.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <time.h>
#include <unistd.h>


namespace {
// Byte offset of the 32-bit page number inside the object that page_word reads.
constexpr uint64_t k_page_word = 0x1068;

std::atomic<int> g_open{0};
// Set when a B3 press was handled here, so that its release is handled too.
std::atomic<int> g_b3_consumed{0};
std::atomic<int> g_shift{0};
// Monotonic milliseconds by which a requested goto must succeed; 0 means none is pending.
std::atomic<int64_t> g_goto_deadline{0};
std::atomic<int> g_focus{0};

// Knob engine.
std::atomic<void*> g_written_target{nullptr};
// Float bits of the last value written per control. With the write time and target they let
// eq_knob_cur answer for a short while after a write.
std::atomic<uint32_t> g_last_value[5];
std::atomic<int64_t> g_write_ms[5];
std::atomic<int64_t> g_erase_ms{0};
// The target that the takeover records in g_take belong to. Records go by control (five), g_phys
// and g_active by physical knob (three).
std::atomic<void*> g_take_owner{nullptr};
knob_takeover g_take[5];
knob_phys g_phys[3];
std::atomic<knob_takeover*> g_active[3];
// Last raw position of the shifted middle knob, or -1 when the next message should only set a
// starting point.
std::atomic<int> g_last_k2{-1};

// Pixel buffers for overlay rows 6 (title), 7 (plot and knobs) and 8 (page indicator).
uint32_t g_row6[106 * 27], g_row7[320 * 164], g_row8[52 * 5];

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
// NaN fails the first comparison and becomes 0.
float clamp01(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }

// Gives -1 both without an object and when the read fails.
int page_word() {
    const uint64_t s = context_smode_object();
    return s ? (int)zov_peek_u32(s + k_page_word, (uint32_t)-1) : -1;
}
int other_screen() { return context_other_screen_active(context_smode_object()); }
int pm_open() { return padmix_open(); }

// The EQ page's operations on a parameter block.
float page_get(void* target, int control) {
    float v = 0.0f;
    // An unknown control or unreadable block reads as knob centre, which is 0 dB for the three
    // bands.
    if (!target || control < 0 || control > 4 ||
        zov_peek_mem((uint64_t)target + k_eq_param_off[control], &v, 4) != 0)
        return 0.5f;
    return eq_knob_from_value(control, v);
}
void page_set(void*, int control, float k) {
    // The target is not used here: the change is posted by parameter id, converted from knob
    // position to parameter value.
    if (control >= 0 && control <= 4) eq_set_post(k_eq_ids[control], eq_value_from_knob(control, k));
}
void page_erase(int control) {
    if (control >= 0 && control <= 4) eq_erase_post(k_eq_ids[control]);
}
eq_knob_ops page_ops() { return eq_knob_ops{reinterpret_cast<void*>(eq_current_params()), page_get, page_set, page_erase}; }

void write(const eq_knob_ops* ops, int control, float v) {
    g_written_target.store(ops->target, std::memory_order_release);
    // The value is stored before its time, so a reader that sees the new time also sees the new
    // value. All of it is in place before set is called.
    g_last_value[control].store(bits(v), std::memory_order_release);
    g_write_ms[control].store(now_ms(), std::memory_order_release);
    ops->set(ops->target, control, v);
}

// Clearing the owner makes the next unshifted or single-crossover knob message start its takeover
// afresh.
void reset_knobs() {
    for (int i = 0; i < 5; i++) ktake_reset(&g_take[i], i);
    for (auto& a : g_active) a.store(nullptr, std::memory_order_release);
    g_take_owner.store(nullptr, std::memory_order_release);
    g_last_k2.store(-1, std::memory_order_release);
}

void move_both(const eq_knob_ops* ops, float step) {
    for (int c = 3; c <= 4; c++) write(ops, c, clamp01(eq_knob_cur(ops, c) + step));
}

void open_page(const char* line) {
    g_open.store(1, std::memory_order_release);
    zov_log("%s", line);
}

// Pills of the page indicator: highlighted one 13 wide, the others 6, 5 apart.
void pills(uint32_t* buf, int w, int h, int x0, int y0, int hi) {
    // One colour per pixel row of a pill; the darker first and last rows soften its edges.
    static const uint32_t on[5] = {0x595959, 0xffffff, 0xffffff, 0xffffff, 0xa6a6a6};
    static const uint32_t off[5] = {0x18181b, 0x45454d, 0x45454d, 0x45454d, 0x2d2d32};
    int x = x0;
    for (int i = 0; i < 3; i++) {
        const int pw = i == hi ? 13 : 6;
        for (int r = 0; r < 5; r++)
            for (int c = x; c < x + pw; c++)
                if (c >= 0 && c < w && y0 + r >= 0 && y0 + r < h)
                    buf[(y0 + r) * w + c] = i == hi ? on[r] : off[r];
        x += pw + 5;
    }
}

void put(uint32_t* buf, int w, int h, int y0, int x, int y, uint32_t colour) {
    const int r = y - y0;
    if (x >= 0 && x < w && r >= 0 && r < h) buf[r * w + x] = colour;
}
void vline(uint32_t* buf, int w, int h, int y0, int x, int ya, int yb, uint32_t colour) {
    if (ya > yb) {
        const int t = ya;
        ya = yb;
        yb = t;
    }
    for (int y = ya; y <= yb; y++) put(buf, w, h, y0, x, y, colour);
}
// Logarithmic axis: 6.3969297 is ln 600, so 30 Hz falls on column 15, 1 kHz on 173 and 18 kHz on
// 304. eq_draw uses the inverse for its curve.
int x_of(double f) { return 15 + (int)(log(f / 30.0) / 6.3969297 * 289); }

void freq_text(char* out, size_t n, float f) {
    if (f < 1000.0f) snprintf(out, n, "%.0fHz", (double)f);
    else snprintf(out, n, "%.1fk", (double)f / 1000.0);
}

// What is on screen now. These are plain fields because the page cycle and its helpers are their
// only users, apart from the test reset.
struct page_view {
    int shown;       // rows 6 and 7 are up
    int drawn_prev;  // the page was drawn in the previous cycle
    uint64_t instr;  // the instrument drawn last
    int title;       // 0 "EQ", 1 "Bypass", -1 none yet
    // -2 is hidden and -1 shows three pills with none highlighted; otherwise it is the page
    // number. Starting at -3 makes the first hide_indicator really send its update.
    int indicator;   // -3 never drawn
};
page_view g_view{0, 0, 0, -1, -3};

// Cheap to call every cycle, since it returns at once when nothing is up. Resetting the title
// forces row 6 to be redrawn next time.
void hide_page() {
    if (!g_view.shown) return;
    overlay_update(6, nullptr, 0);
    overlay_update(7, nullptr, 0);
    eq_vis_target(0);
    g_view.shown = 0;
    g_view.title = -1;
}

void hide_indicator() {
    if (g_view.indicator != -2) overlay_update(8, nullptr, 0);
    g_view.indicator = -2;
}

void draw_page(uint64_t params) {
    hide_indicator();
    const uint64_t instr = eq_current_instr();
    // After a break or a change of instrument the old spectrum would show levels of something
    // else, so it is cleared before the tick.
    if (!g_view.drawn_prev || instr != g_view.instr) eq_spectrum_clear();
    g_view.instr = instr;
    eq_vis_target(instr);
    eq_spectrum_tick();
    float knobs[5];
    for (int i = 0; i < 5; i++) {
        float v = 0.0f;
        if (zov_peek_mem(params + k_eq_param_off[i], &v, 4) != 0) v = 0.0f;
        knobs[i] = eq_knob_from_value(i, v);
    }
    const int bypass = eq_bypass();
    const int shift = g_shift.load(std::memory_order_acquire);
    // Holding shift already shows "Bypass", because shift with B3 is what toggles it.
    const int title = bypass || shift ? 1 : 0;
    eq_draw(g_row7, 320, 164, 76, 88, knobs, shift, bypass);
    // Row 6 is rebuilt only when its title changes or the page was down; row 7 is sent every
    // cycle.
    if (title != g_view.title || !g_view.shown) {
        memset(g_row6, 0, sizeof g_row6);
        for (int r = 0; r <= 16; r++)
            for (int c = 8; c <= 95; c++) g_row6[r * 106 + c] = r < 16 ? 0xffffff : 0xa6a6a6;
        const char* text = title ? "Bypass" : "EQ";
        text_draw(g_row6, 106, 27, 52 - text_width(text, 704) / 2, 10, text, 0, 704);
        pills(g_row6, 106, 27, 35, 19, 2);
        overlay_update(6, g_row6, 1);
        g_view.title = title;
    }
    overlay_update(7, g_row7, 1);
    g_view.shown = 1;
}

// Only drops the flag. The next cycle of the page thread takes the drawing down and ends bypass.
void close_page() { g_open.store(0, std::memory_order_release); }

void* page_thread(void*) {
    for (;;) {
        eq_ui_tick();
        usleep(50000);
    }
    return nullptr;
}
} // namespace

// One cycle of the page thread.
void eq_ui_tick() {
    int drawn = 0;
    eq_log_audio_notes();
    // This tests the function's address, not a result, so the call is made only if the function is
    // linked in.
    if (killeq_log_audio_notes) killeq_log_audio_notes();
    const int64_t deadline = g_goto_deadline.load(std::memory_order_acquire);
    // Bypass must not outlast the page. A pending goto holds this off, since the page may be about
    // to open.
    if (!g_open.load() && !deadline && eq_bypass()) {
        eq_bypass_set(0);
        zov_log("equi: bypass off (page closed)\n");
    }
    if (deadline) {
        // A goto completes here, once the host has really arrived on page 1 with nothing on top,
        // and not when the button presses are sent.
        if (!pm_open() && context_riruve_mode_active() && page_word() == 1 && !other_screen()) {
            g_goto_deadline.store(0);
            open_page("equi: EQ page open (goto)\n");
        } else if (now_ms() > deadline) {
            g_goto_deadline.store(0);
            zov_log("equi: goto timed out (B3 page %d) -- Riruve screen stays\n", page_word());
        }
    }
    if (other_screen() || pm_open()) {
        // Another screen on top only hides the page, which returns afterwards. It is closed for
        // good when Riruve mode has ended and no question is showing.
        if (!context_riruve_mode_active() && !context_question_active()) close_page();
        hide_page();
        hide_indicator();
        g_view.drawn_prev = 0;
        return;
    }
    if (g_open.load()) {
        const uint64_t params = eq_current_params();
        // If any of these conditions has gone, the page closes and the same cycle falls through to
        // the indicator.
        if (params && settings_kill_eq() && context_riruve_mode_active() && page_word() == 1) {
            draw_page(params);
            g_view.drawn_prev = 1;
            return;
        }
        close_page();
    }
    hide_page();
    g_view.drawn_prev = drawn;
    const uint64_t smode = context_smode_object();
    int state;
    if (!context_riruve_mode_active() || !settings_kill_eq() ||
        (g_shift.load() && extract_chop_active && extract_chop_active(smode)))
        state = -2;
    else if (!smode)
        state = -1;
    else
        state = page_word();
    // Comparing first avoids sending the same overlay again in every cycle.
    if (state == g_view.indicator) return;
    if (state == -2) {
        hide_indicator();
        return;
    }
    memset(g_row8, 0, sizeof g_row8);
    // Centres the pills in 52 pixels: three short ones take 6 + 5 + 6 + 5 + 6 = 28 and start at
    // 12; with one highlighted it is 35 and they start at 9.
    pills(g_row8, 52, 5, state == -1 ? 12 : 9, 0, state);
    overlay_update(8, g_row8, 1);
    g_view.indicator = state;
}

void eq_ui_init() {
    // Knob records and spectrum are prepared before the thread that draws from them starts.
    reset_knobs();
    eq_spectrum_clear();
    if (zov_thread_start(page_thread, nullptr, "equi") != 0) zov_log("equi: no page thread\n");
}

int eq_ui_open() { return g_open.load(std::memory_order_acquire); }

void eq_focus_step(int back) {
    // A step back adds 2 modulo 3, which avoids a negative remainder: from 0 it goes to 2.
    g_focus.store((g_focus.load() + 1 + (back != 0 ? 1 : 0)) % 3, std::memory_order_release);
}

void eq_knobs_open() {
    reset_knobs();
    g_focus.store(0, std::memory_order_release);
}

int eq_ui_note(int note, int pressed, int shift) {
    // Stored for every note, before any return, because the page thread picks the shifted view
    // from it.
    g_shift.store(shift ? 1 : 0, std::memory_order_release);
    const bool down = pressed > 0;
    if (note == 14) {
        if (other_screen()) return 0;
        // The release gets the same answer as its press, and the exchange clears the mark for the
        // next one.
        if (!down) return g_b3_consumed.exchange(0);
        if (g_open.load()) {
            if (shift) {
                eq_bypass_set(!eq_bypass());
                g_b3_consumed.store(1);
                zov_log("equi: bypass %d\n", eq_bypass());
                return 1;
            }
            // A plain B3 closes the page but returns 0, leaving the press to the caller.
            close_page();
            return 0;
        }
        if (shift || !settings_kill_eq() || !context_riruve_mode_active() || page_word() != 1 ||
            !eq_current_params())
            return 0;
        eq_knobs_open();
        g_b3_consumed.store(1);
        open_page("equi: EQ page open\n");
        return 1;
    }
    if (note == 111 && g_open.load() && !context_question_active() && !other_screen()) {
        // Only the press moves the focus, but press and release both count as handled.
        if (down) eq_focus_step(shift);
        return 1;
    }
    return 0;
}

int eq_ui_cc(int cc, int value, int shift, int erase) {
    if (!g_open.load()) return 0;
    // While a question is up, the three knobs are swallowed without effect and other controllers
    // are passed on.
    if (context_question_active()) return cc >= 16 && cc <= 18 ? 1 : 0;
    if (other_screen()) return 0;
    const eq_knob_ops ops = page_ops();
    return eq_knobs_cc(&ops, cc, value, shift, erase);
}

void eq_ui_goto() {
    if (!settings_kill_eq() || !eq_current_params()) return;
    const int page = page_word();
    // B3 presses needed to get to page 1: none from 1, one from 0, two from anything else,
    // including an unreadable page (-1).
    const int presses = page == 1 ? 0 : page == 0 ? 1 : 2;
    const uint64_t parser = zov_parser();
    if (presses > 0 && !parser) {
        zov_log("equi: goto -- no parser yet\n");
        return;
    }
    // An already open page keeps its focus and takeover state.
    if (!g_open.load()) eq_knobs_open();
    for (int i = 0; i < presses; i++) {
        zov_button_to_stock(parser, 14, 127);
        zov_button_to_stock(parser, 14, 0);
    }
    // eq_ui_tick opens the page when page 1 shows up within this second, and gives up after it.
    g_goto_deadline.store(now_ms() + 1000, std::memory_order_release);
    zov_log("equi: goto EQ page (B3 page %d, %d stock B3)\n", page, presses);
}

float eq_knob_cur(const eq_knob_ops* ops, int control) {
    if (!ops || control < 0 || control > 4) return 0.0f;
    // For 500 ms after a write the written value is returned, not the block's, which may still
    // hold the old one. Quick successive steps therefore add up and do not restart from a stale
    // value.
    if (ops->target && ops->target == g_written_target.load(std::memory_order_acquire) &&
        now_ms() - g_write_ms[control].load(std::memory_order_acquire) < 500)
        return from_bits(g_last_value[control].load(std::memory_order_acquire));
    return ops->get(ops->target, control);
}

int eq_knobs_cc(const eq_knob_ops* ops, int cc, int value, int shift, int erase) {
    if (cc == 100) {
        // Seven-bit two's complement: 1 is one step up, 127 is one step down.
        const int delta = value < 64 ? value : value - 128;
        if (erase || !ops->target || delta == 0) return 1;
        const float step = (float)delta / 127.0f;
        const int focus = g_focus.load();
        if (shift && focus == 1) {
            move_both(ops, step);
        } else {
            // With shift, focus 0 edits the low crossover (3) and focus 2 the high one (4).
            const int control = !shift ? focus : focus == 0 ? 3 : 4;
            float v = clamp01(eq_knob_cur(ops, control) + step);
            // The window is half a step of 1/127, so the value settles on exact centre when it
            // passes close by, yet a single step still leaves it.
            if (fabsf(v - 0.5f) < 0.003937008f) v = 0.5f;
            write(ops, control, v);
        }
        // The controls may have moved without the middle knob, so its next shifted message only
        // sets a new starting point.
        g_last_k2.store(-1);
        return 1;
    }
    if (cc < 16 || cc > 18) return 0;
    const int c = cc - 16;
    if (!ops->target) return 1;
    if (erase) {
        const int64_t t = now_ms();
        // The time is renewed by every message, so one continuous turn erases once; another erase
        // needs more than a second without such messages.
        if (t - g_erase_ms.load() > 1000 && ops->erase) ops->erase(!shift ? c : c == 2 ? 4 : 3);
        g_erase_ms.store(t);
        return 1;
    }
    g_focus.store(c);
    if (shift && c == 1) {
        // The shifted middle knob works by differences: the first message only records its
        // position, then 60 to 64 moves both crossovers by 4/127.
        const int last = g_last_k2.exchange(value);
        if (last >= 0) move_both(ops, (float)(value - last) / 127.0f);
        return 1;
    }
    g_last_k2.store(-1);
    // Takeover records describe one target's values, so a new target starts clean. The owner is
    // stored after the reset because the reset clears it.
    if (ops->target != g_take_owner.load()) {
        reset_knobs();
        g_take_owner.store(ops->target);
    }
    const int control = !shift ? c : c == 0 ? 3 : 4;
    knob_takeover* rec = &g_take[control];
    const float cur = eq_knob_cur(ops, control);
    kphys_cc(&g_phys[c], c);
    g_active[c].store(rec);
    ktake_outside(rec, cur);
    float v = 0.0f;
    if (ktake_knob(rec, context_param_takeover(), &g_phys[c], value, 0, &v, cur)) {
        // No seven-bit position is exactly half: 63/127 is 0.496 and 64/127 is 0.504. This window
        // turns both into centre, while 62/127 (0.488) stays as it is.
        if (fabsf(v - 0.5f) < 0.005905512f) v = 0.5f;
        // Changes too small to matter are not written, and the takeover record only learns of
        // values that were.
        if (fabsf(v - cur) >= 0.0001f) {
            write(ops, control, v);
            ktake_wrote(rec, v);
        }
    }
    return 1;
}

// Layers are painted back to front: frame and grid, crossover lines, spectrum, curve, then knobs.
// All y values are screen lines, shifted by y0 inside the helpers.
void eq_draw(uint32_t* buffer, int width, int height, int y0, int top, const float knobs[5],
             int shift, int dim) {
    if (!buffer || width <= 0 || height <= 0) return;
    for (int i = 0; i < width * height; i++) buffer[i] = 0;
    text_knob_focus(buffer, width, height, y0, g_focus.load(), 0xffffff, 0x808080);
    for (int y = top; y <= 189; y++)
        for (int x = 14; x <= 305; x++) put(buffer, width, height, y0, x, y, 0x0b0b0d);
    vline(buffer, width, height, y0, 14, top + 1, 188, 0x523e0d);
    vline(buffer, width, height, y0, 305, top + 1, 188, 0x523e0d);
    for (double f : {100.0, 1000.0, 10000.0}) {
        const int x = x_of(f);
        vline(buffer, width, height, y0, x, top + 1, 188, 0x2e2e33);
        for (int dx = 0; dx < 2; dx++) {
            vline(buffer, width, height, y0, x + dx, top - 10, top - 8, 0xffffff);
            vline(buffer, width, height, y0, x + dx, 196, 198, 0xffffff);
        }
    }
    const int zero = top + 1 + (int)((187 - top) * 0.14285715f);
    for (int x = 15; x <= 304; x++) put(buffer, width, height, y0, x, zero, 0x2e2e33);
    const float hi_hz = eq_freq_from_knob(4, knobs[4]);
    // The low crossover is shown no higher than the high one, in the lines, the curve and the
    // label alike.
    const float lo_hz = fminf(eq_freq_from_knob(3, knobs[3]), hi_hz);
    if (top <= 187)
        for (int x : {x_of(lo_hz), x_of(hi_hz)})
            for (int y = top + 1; y <= 188; y += 3) put(buffer, width, height, y0, x, y, 0x45454d);
    const float* bands = eq_spectrum_bands();
    const float* peaks = eq_spectrum_peaks();
    for (int i = 0; i < 72; i++) {
        const float b = (bands[i] + 66.0f) / 66.0f, p = (peaks[i] + 66.0f) / 66.0f;
        // Each band is three columns wide with a gap of one: band 0 covers columns 16 to 18, band
        // 71 columns 300 to 302. Levels run from -66 to 0 dB, so -33 dB fills half the height.
        for (int x = 16 + 4 * i; x <= 18 + 4 * i; x++) {
            if (b > 0.0f) {
                const int h = (int)(fminf(b, 1.0f) * (187 - top));
                vline(buffer, width, height, y0, x, 189 - h, 188, 0x8b690d);
                put(buffer, width, height, y0, x, 188 - h, 0xffbb00);
            }
            if (p > 0.0f) put(buffer, width, height, y0, x, 188 - (int)(fminf(p, 1.0f) * (187 - top)), 0xffbb00);
        }
    }
    const float gains[3] = {eq_gain_from_knob(knobs[0]), eq_gain_from_knob(knobs[1]),
                            eq_gain_from_knob(knobs[2])};
    const uint32_t curve = dim ? 0x808080 : 0xffffff;
    int prev = -1;
    for (int x = 15; x <= 304; x++) {
        const double f = 30.0 * pow(600.0, (x - 15) / 289.0);
        const double h = eq_response(gains, lo_hz, hi_hz, f);
        // The small addend keeps the logarithm finite when all bands are killed; the clamp then
        // puts the curve on the bottom line.
        double t = (6.0 - 20.0 * log10(h + 1e-9)) / 42.0;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const int y = top + 1 + (int)(t * (186 - top));
        // Joining each column to the previous height keeps steep slopes unbroken. The first column
        // has no predecessor and draws a single point.
        vline(buffer, width, height, y0, x, prev < 0 ? y : prev, y, curve);
        prev = y;
    }
    const uint32_t colour = dim ? 0x808080 : 0xffffff;
    char text[3][16];
    if (!shift) {
        static const char* const labels[3] = {"Low", "Mid", "High"};
        for (int i = 0; i < 3; i++) {
            if (gains[i] < 0.000001f) snprintf(text[i], 16, "Kill");
            else snprintf(text[i], 16, "%+.1f", 20.0 * log10((double)gains[i]));
            text_knob(buffer, width, height, y0, i, labels[i], text[i], 1, knobs[i], colour, 0x808080);
        }
    } else {
        freq_text(text[0], 16, lo_hz);
        freq_text(text[2], 16, hi_hz);
        text_knob(buffer, width, height, y0, 0, "Lo X", text[0], 0, knobs[3], colour, 0x808080);
        // The middle knob moves both crossovers, so it shows their average position.
        text_knob(buffer, width, height, y0, 1, "Shift", "", 0, (knobs[3] + knobs[4]) * 0.5f, colour, 0x808080);
        text_knob(buffer, width, height, y0, 2, "Hi X", text[2], 0, knobs[4], colour, 0x808080);
    }
    for (int i = 0; i < 3; i++) {
        knob_takeover* a = g_active[i].load();
        text_knob_arrow(buffer, width, height, y0, i, 0, a ? ktake_indicator(a) : 0.0f);
    }
    overlay_shift_arrow(buffer, width, height, 309, 230 - y0);
}

int eq_ui_focus() { return g_focus.load(); }

// g_last_value can stay, since without a written target it is not read. g_view is not atomic, so
// the page thread must not be running.
void eq_ui_reset_for_test() {
    g_open.store(0);
    g_b3_consumed.store(0);
    g_shift.store(0);
    g_goto_deadline.store(0);
    g_focus.store(0);
    g_written_target.store(nullptr);
    for (auto& w : g_write_ms) w.store(0);
    g_erase_ms.store(0);
    reset_knobs();
    g_view = page_view{0, 0, 0, -1, -3};
}
