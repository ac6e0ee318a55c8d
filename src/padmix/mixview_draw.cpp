// Drawing of the channel and pad mixer views: top bar (row 26), strips (27), meters (33) and the
// knob row of the selected strip (28). Each row is redrawn only when what it shows changed.
#include "padmix/mixview.h"

#include "padmix/mixview_int.h"
#include "padmix/strip_svc.h"
#include "screen/overlay.h"
#include "screen/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Paints the mixer views into four static pixel buffers and hands them to the overlay layer.
// mixview_frame takes a snapshot and selection from mixview_select, compares them with the caches
// of what was last drawn, repaints the rows that differ and finishes with mixview_selected_done.
// Strips go first, because repainting them also forces the top and knob rows. Meters have their
// own buffer over the middle of the strips, so moving levels leave the strip row untouched.
constexpr int W = 320;
constexpr uint32_t k_white = 0xffffff, k_grey = 0x808080, k_dark = 0x45454d,
                   k_sel_border = 0x17171a, k_sel_body = 0x2e2e33, k_yellow = 0xffc800,
                   k_red = 0xe02020, k_purple = 0xa000ff, k_key_shadow = 0xa6a6a6;
constexpr int k_size = 704;

// A row's buffer in screen coordinates.
struct rowbuf {
    uint32_t* px;
    int top, h;
    void clear() const { memset(px, 0, sizeof(uint32_t) * W * (size_t)h); }
    // Both edges are inclusive, so x to x + 13 paints 14 pixels. Clipping happens here, which lets
    // callers pass strips partly off screen; a rectangle wholly outside paints nothing.
    void fill(int x0, int x1, int y0, int y1, uint32_t c) const {
        if (x0 < 0) x0 = 0;
        if (x1 > W - 1) x1 = W - 1;
        if (y0 < top) y0 = top;
        if (y1 > top + h - 1) y1 = top + h - 1;
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) px[(y - top) * W + x] = c;
    }
    void text(int x, int baseline, const char* t, uint32_t c) const {
        text_draw(px, W, h, x, baseline - top, t, c, k_size);
    }
    void centred(int x, int baseline, const char* t, uint32_t c) const {
        text(x - text_width(t, k_size) / 2, baseline, t, c);
    }
};

uint32_t g_px26[W * 31], g_px27[W * 160], g_px33[W * 106], g_px28[W * 40];
const rowbuf R26{g_px26, 9, 31}, R27{g_px27, 40, 160}, R33{g_px33, 70, 106}, R28{g_px28, 200, 40};

strip_snapshot g_frame_snap;
mixer_strip g_page[8];
// -1 means no page has been drawn, which forces the strip row to repaint.
int g_page_n = -1;
// One header entry plus four for each of eight strips makes 33.
int g_meter_key[33];
int g_meter_len = 0;
int g_shown33 = 0;
struct knob_vals {
    int valid;
    float gain, volume, zone, pan, group;
    bool operator==(const knob_vals&) const = default;
};
knob_vals g_knob_cache{};
char g_out_cache[12];
int g_knobval_key = 0, g_arrow_key = 0;

// Kinds 0 and 3 count as one class, so no gap or divider separates them.
int kind_class(int kind) { return kind == 3 ? 0 : kind; }

// The x of page position i, with 8-px gaps where the kind changes and the page centred.
void strip_xs(const strip_snapshot& s, int page, int xs[8], int* n_out) {
    int n = s.count - page;
    if (n > 8) n = 8;
    if (n < 0) n = 0;
    int k = 0;
    for (int i = 1; i < n; i++)
        k += kind_class(s.strips[page + i].kind) != kind_class(s.strips[page + i - 1].kind);
    // Eight strips with one kind change leave 320 - 304 - 8 = 8 pixels, so the page starts at x =
    // 4. With three changes the remainder is -8 and the page starts at -4, clipped at both ends.
    const int num = W - 38 * n - 8 * k;
    const int off = num >= 0 ? num / 2 : -((-num + 1) / 2);
    int gaps = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && kind_class(s.strips[page + i].kind) != kind_class(s.strips[page + i - 1].kind))
            gaps++;
        xs[i] = 38 * i + 8 * gaps + off;
    }
    *n_out = n;
}

// The index is relative to the page, and its first strip reports no change even when the page
// before ended with another kind.
bool kind_changed(const strip_snapshot& s, int page, int i) {
    return i > 0 && kind_class(s.strips[page + i].kind) != kind_class(s.strips[page + i - 1].kind);
}

// Levels, gain and pan are left out on purpose, since other rows show them. A new field drawn by
// draw_strips needs comparing here, or its changes will not appear.
bool same_strip_look(const mixer_strip& a, const mixer_strip& b) {
    return a.kind == b.kind && a.number == b.number && strcmp(a.name, b.name) == 0 &&
           a.colour == b.colour && a.muted == b.muted && a.soloed == b.soloed &&
           a.dimmed == b.dimmed && a.has_mute == b.has_mute && a.has_solo == b.has_solo;
}

void button(int x, const char* letter, int on, uint32_t on_colour, uint32_t letter_colour) {
    if (on) {
        R27.fill(x, x + 13, 180, 193, on_colour);
        R27.centred(x + 7, 190, letter, letter_colour);
    } else {
        R27.fill(x, x + 13, 180, 180, k_dark);
        R27.fill(x, x + 13, 193, 193, k_dark);
        R27.fill(x, x, 180, 193, k_dark);
        R27.fill(x + 13, x + 13, 180, 193, k_dark);
        R27.centred(x + 7, 190, letter, k_grey);
    }
}

uint32_t scale(uint32_t c, float f) {
    // The fallback scales each colour byte, drops the fraction and caps at 255: 255 at 0.85
    // becomes 216.
    if (g_strip.colour_scale) return g_strip.colour_scale(c, f);
    uint32_t out = 0;
    for (int sh = 0; sh <= 16; sh += 8) {
        int v = (int)((float)((c >> sh) & 0xff) * f);
        out |= (uint32_t)(v > 255 ? 255 : v) << sh;
    }
    return out;
}

uint32_t strip_colour(const mixer_strip& m) {
    // Dimming outranks the strip's own colour. A kind 0 strip whose colour is 0 falls through to
    // white.
    if (m.dimmed) return k_grey;
    if (m.kind == 1) return scale(k_purple, 0.85f);
    if (m.kind == 0 && m.colour) return scale(m.colour, 0.85f);
    return k_white;
}

void draw_strips(const strip_snapshot& s, const mixview_frame_sel& sel) {
    R27.clear();
    int xs[8], n;
    strip_xs(s, sel.page, xs, &n);
    for (int i = 0; i < n; i++) {
        const mixer_strip& m = s.strips[sel.page + i];
        const int x = xs[i];
        if (sel.page + i == sel.selected) {
            // The body is painted over the border one pixel in from each side, leaving the border
            // visible as two vertical lines.
            R27.fill(x + 1, x + 36, 42, 197, k_sel_border);
            R27.fill(x + 2, x + 35, 42, 197, k_sel_body);
            if (sel.wheel) {
                R27.fill(x + 1, x + 36, 41, 41, k_yellow);
                R27.fill(x + 1, x + 36, 198, 198, k_yellow);
                R27.fill(x + 1, x + 1, 41, 198, k_yellow);
                R27.fill(x + 36, x + 36, 41, 198, k_yellow);
            }
        }
        const uint32_t c = strip_colour(m);
        R27.centred(x + 19, 55, m.label, c);
        R27.fill(x + 3, x + 34, 42, 44, c);
        // The 8-pixel gap spans x - 8 to x - 1, so the divider lands inside it.
        if (kind_changed(s, sel.page, i)) R27.fill(x - 5, x - 5, 46, 194, k_dark);
        if (m.name[0] && strcmp(m.name, m.label) != 0) {
            char name[24];
            snprintf(name, sizeof name, "%s", m.name);
            // Shortens a local copy from the end until it fits 34 pixels, leaving the snapshot's
            // name whole.
            for (size_t len = strlen(name); len > 0 && text_width(name, k_size) > 34; len--)
                name[len - 1] = 0;
            R27.centred(x + 19, 67, name, k_grey);
        }
        if (m.has_mute) button(x + 5, "M", m.muted, k_red, k_white);
        if (m.has_solo) button(x + 21, "S", m.soloed, k_yellow, 0);
    }
}

int meter_row(float v) {
    if (!(v > 0)) return 171;
    if (v >= 1.99526f) return 72;
    return 171 - (int)std::trunc(99.0 * std::sqrt(v / 1.99526) + 0.5);
}

int meter_code(float peak, float hold) {
    return meter_row(peak) | meter_row(hold) << 8 | (hold >= 1.0f ? 0x10000 : 0);
}

void draw_meter(int x0, float peak, float hold, uint32_t m) {
    R33.fill(x0, x0 + 4, 72, 171, k_dark);
    const int p = meter_row(peak);
    if (p < 171) {
        R33.fill(x0, x0 + 4, p, 171, m);
        if (p < 101) R33.fill(x0, x0 + 4, p, 100, k_red);
    }
    const int h = meter_row(hold);
    if (h < 171) R33.fill(x0, x0 + 4, h, h + 1, hold >= 1.0f ? k_red : m);
}

void draw_meters(const strip_snapshot& s, const mixview_frame_sel& sel) {
    R33.clear();
    int xs[8], n;
    strip_xs(s, sel.page, xs, &n);
    for (int i = 0; i < n; i++) {
        const mixer_strip& m = s.strips[sel.page + i];
        const int x = xs[i];
        const bool selected = sel.page + i == sel.selected;
        // This buffer covers the strip row's middle, so the selected body, its edges and the
        // dividers are drawn again here to join up with row 27.
        R33.fill(x + 2, x + 35, 70, 175, selected ? k_sel_body : 0);
        if (selected) {
            const uint32_t e = sel.wheel ? k_yellow : k_sel_border;
            R33.fill(x + 1, x + 1, 70, 175, e);
            R33.fill(x + 36, x + 36, 70, 175, e);
        }
        if (kind_changed(s, sel.page, i)) R33.fill(x - 5, x - 5, 70, 175, k_dark);
        const uint32_t mc = m.dimmed ? k_grey : k_white;
        draw_meter(x + 15, m.peak_l, m.hold_l, mc);
        draw_meter(x + 21, m.peak_r, m.hold_r, mc);
        R33.fill(x + 27, x + 29, 101, 101, k_grey);
        // A negative gain means there is none to show, so no marker is drawn.
        if (m.gain >= 0) {
            const int g = meter_row(m.gain);
            R33.fill(x + 8, x + 12, g - 1, g + 1, k_white);
        }
    }
    // An index of 8 or more means there are pages to the left. Line lengths run 1, 2, 3, 4, 3, 2,
    // 1 from a fixed right edge at x = 3, so the tip touches x = 0.
    if (sel.selected >= 8)
        for (int r = 0; r < 7; r++) {
            const int len = r < 4 ? r + 1 : 7 - r;
            R33.fill(4 - len, 3, 117 + r, 117 + r, k_grey);
        }
    if (sel.page + 8 < s.count)
        for (int r = 0; r < 7; r++) {
            const int len = r < 4 ? r + 1 : 7 - r;
            R33.fill(316, 315 + len, 117 + r, 117 + r, k_grey);
        }
}

// Stores pixel lines rather than levels, so a change too small to move a pixel causes no repaint.
// Whatever draw_meters shows has to be part of the key.
int build_meter_key(const strip_snapshot& s, const mixview_frame_sel& sel, int key[33]) {
    int n = 0;
    key[n++] = sel.page | (sel.wheel ? 1 << 16 : 0);
    for (int i = 0; i < 8; i++) {
        const int at = sel.page + i;
        if (at >= s.count) {
            // An absent strip takes one entry instead of four: three strips give 1 + 12 + 5 = 18.
            // Lengths therefore differ between pages and must be compared before the contents.
            key[n++] = -1;
            continue;
        }
        const mixer_strip& m = s.strips[at];
        key[n++] = meter_code(m.peak_l, m.hold_l);
        key[n++] = meter_code(m.peak_r, m.hold_r);
        key[n++] = m.gain < 0 ? -1 : meter_row(m.gain);
        // Kind is included because it decides the gaps and thus every strip's x. The packing
        // relies on dimmed being 0 or 1.
        key[n++] = m.dimmed | (at == sel.selected ? 2 : 0) | m.kind << 2;
        if (n > 33 - 1) break;
    }
    return n;
}

void draw_top(const strip_snapshot& s, const mixview_frame_sel& sel, int view,
              const char* b1_label, int shift) {
    R26.clear();
    // Shift changes the first label only with a valid strip, since there is nothing to open
    // inserts for otherwise.
    const bool shift_sel = shift && sel.valid;
    R26.centred(54, 23, shift_sel ? "Inserts" : (b1_label ? b1_label : ""), k_white);
    if (!shift_sel)
        for (int x : {34, 45, 56, 67}) R26.fill(x, x + 6, 33, 35, k_dark);
    if (shift) {
        R26.centred(160, 23, "Clear M/S", k_white);
    } else {
        R26.fill(116, 203, 9, 28, k_white);
        R26.fill(116, 203, 29, 29, k_key_shadow);
        R26.centred(160, 23, view == 1 ? "Ch. Mixer" : "Pad Mixer", 0);
        // The longer white bar marks the view being shown and the shorter dark one the other view.
        if (view == 1) {
            R26.fill(148, 160, 33, 35, k_white);
            R26.fill(165, 170, 33, 35, k_dark);
        } else {
            R26.fill(148, 154, 33, 35, k_dark);
            R26.fill(159, 170, 33, 35, k_white);
        }
    }
    // Validity must be checked before indexing the strips. The label follows note 14 in
    // mixview_note: mute without shift, solo with it.
    if (sel.valid) {
        const mixer_strip& m = s.strips[sel.selected];
        if (!shift && m.has_mute) R26.centred(265, 23, "Mute", k_white);
        if (shift && m.has_solo) R26.centred(265, 23, "Solo", k_white);
    }
}

void draw_knobs(const strip_snapshot& s, const mixview_frame_sel& sel, int shift) {
    R28.clear();
    if (!sel.valid) return;
    const mixer_strip& m = s.strips[sel.selected];
    auto pick = [](int k) { return g_strip.pickup ? g_strip.pickup(k) : 0.0f; };
    char text[24] = "";
    // Gain becomes decibels: 1.0 reads +0.0 and 2.0 reads +6.0. Zero is handled apart because its
    // logarithm is infinite, and a negative gain leaves the text empty.
    if (m.gain > 0)
        snprintf(text, sizeof text, "%+.1f", 20.0 * std::log10((double)m.gain));
    else if (m.gain == 0)
        snprintf(text, sizeof text, "-inf");
    text_knob(R28.px, W, R28.h, R28.top, 0, "Vol", text, 0, m.volume, k_white, k_grey);
    text_knob_arrow(R28.px, W, R28.h, R28.top, 0, 0, pick(0));
    // The same condition decides in mixview_cc what the second knob changes; the two must stay in
    // step.
    if (!shift || m.kind == 2) {
        text[0] = 0;
        if (m.pan >= 0) {
            // Pan runs from 0 to 1 with the centre at 0.5: 0.25 reads L25, 1.0 reads R50, and
            // 0.503 rounds to 0 and reads C.
            const int v = (int)std::lround((m.pan - 0.5) * 100.0);
            if (v == 0)
                snprintf(text, sizeof text, "C");
            else
                snprintf(text, sizeof text, "%c%d", v < 0 ? 'L' : 'R', v < 0 ? -v : v);
        }
        text_knob(R28.px, W, R28.h, R28.top, 1, "Pan", text, 1, m.pan, k_white, k_grey);
    } else {
        text[0] = 0;
        if (m.group >= 0 && m.range >= 1) {
            if (m.group == 0)
                snprintf(text, sizeof text, "-");
            else
                snprintf(text, sizeof text, "%d", m.group);
        }
        const char* label = m.kind == 3 ? "Pad Grp" : m.kind == 0 ? "Trk Grp" : "Sub Grp";
        // The range test prevents a division by zero. Group 8 of 32 fills a quarter of the bar.
        const float bar = m.range >= 1 ? (float)m.group / (float)m.range : 0;
        text_knob_info(R28.px, W, R28.h, R28.top, 1, label, text, 0, bar, k_white, k_grey);
    }
    text_knob_arrow(R28.px, W, R28.h, R28.top, 1, 0, pick(1));
    if (m.output[0]) {
        char out[24];
        // Shortens the prefix to save width, so "Track 05" becomes "Trk 05".
        if (strncmp(m.output, "Track", 5) == 0)
            snprintf(out, sizeof out, "Trk%s", m.output + 5);
        else
            snprintf(out, sizeof out, "%s", m.output);
        text_knob_info(R28.px, W, R28.h, R28.top, 2, "Out", out, 0, m.zone, k_white, k_grey);
        text_knob_arrow(R28.px, W, R28.h, R28.top, 2, 0, pick(2));
    }
}

} // namespace

void mixview_frame(int view, int state, const char* b1_label, int shift, int first, int* shown26,
                   int* shown27, int* shown28) {
    if (view != 1 && view != 2) return;
    // A missing flag is replaced by a zero, so that row counts as not shown and is repainted on
    // each call unless the state hides it.
    int dummy26 = 0, dummy27 = 0, dummy28 = 0;
    if (!shown26) shown26 = &dummy26;
    if (!shown27) shown27 = &dummy27;
    if (!shown28) shown28 = &dummy28;
    strip_snapshot& s = g_frame_snap;
    mixview_frame_sel sel{};
    mixview_select(view, first, &s, &sel);
    // A snapshot of another view is drawn as an empty list, because the drawing helpers read the
    // count from the snapshot itself.
    if (s.view != view) s.count = 0;
    if (g_mvl.forget_meters) {
        // A key has at least nine entries, so length 0 matches none and forces the meters to
        // repaint.
        g_meter_len = 0;
        g_mvl.forget_meters = 0;
    }

    // Row 27.
    bool same = sel.selected == g_mvl.index && sel.count == g_mvl.count &&
                sel.wheel == g_mvl.wheel && *shown27 && g_page_n >= 0;
    // Compares only occupied positions; a strip that appeared or vanished has already shown up as
    // a changed count.
    for (int i = 0; same && i < 8; i++) {
        const int at = sel.page + i;
        if (at < sel.count) same = same_strip_look(s.strips[at], g_page[i]);
    }
    const bool drew27 = !same;
    if (drew27) {
        draw_strips(s, sel);
        overlay_update(27, g_px27, 1);
        *shown27 = 1;
        memset(g_page, 0, sizeof g_page);
        for (int i = 0; i < 8 && sel.page + i < sel.count; i++) g_page[i] = s.strips[sel.page + i];
        g_page_n = sel.count - sel.page;
    }

    // Row 33.
    int key[33];
    const int klen = build_meter_key(s, sel, key);
    if (!(g_shown33 && klen == g_meter_len && memcmp(key, g_meter_key, sizeof(int) * klen) == 0)) {
        draw_meters(s, sel);
        overlay_update(33, g_px33, 1);
        g_shown33 = 1;
        memcpy(g_meter_key, key, sizeof(int) * klen);
        g_meter_len = klen;
    }

    // Row 26.
    if (state == 1) {
        // Row 26 gives way while Note Repeat is on top. Clearing the caller's flag makes it
        // repaint once that state ends.
        if (*shown26) overlay_update(26, nullptr, 0);
        *shown26 = 0;
    } else if (!(shift == g_mvl.shift && !drew27 && *shown26)) {
        draw_top(s, sel, view, b1_label, shift);
        overlay_update(26, g_px26, 1);
        *shown26 = 1;
    }

    // Row 28.
    if (state == 2) {
        // Knob FX takes this row over, with the same hide and later repaint as row 26.
        if (*shown28) overlay_update(28, nullptr, 0);
        *shown28 = 0;
    } else {
        knob_vals now{};
        char out[12] = "";
        if (sel.valid) {
            const mixer_strip& m = s.strips[sel.selected];
            now = {1, m.gain, m.volume, m.zone, m.pan, (float)m.group};
            // Copies a fixed 12 bytes, so the strip's output field must be at least that long; the
            // last byte is then forced to zero for strcmp.
            memcpy(out, m.output, sizeof out);
            out[11] = 0;
        }
        // These keys let pickup arrows and knob value display trigger a repaint when the strip
        // itself has not changed. An absent service gives a constant 0.
        const int kv = g_strip.knobval_key ? g_strip.knobval_key() : 0;
        const int ak = g_strip.arrow_key ? g_strip.arrow_key() : 0;
        const bool skip = !drew27 && *shown28 && shift == g_mvl.shift && now == g_knob_cache &&
                          strcmp(out, g_out_cache) == 0 && kv == g_knobval_key &&
                          ak == g_arrow_key;
        if (!skip) {
            g_knobval_key = kv;
            g_arrow_key = ak;
            draw_knobs(s, sel, shift);
            overlay_update(28, g_px28, 1);
            *shown28 = 1;
            g_knob_cache = now;
            memcpy(g_out_cache, out, sizeof out);
        }
    }

    // Runs last because the comparisons above need the previous frame's values. Shift is recorded
    // here too, after rows 26 and 28 have both tested it.
    mixview_selected_done(view, &s, sel);
    g_mvl.shift = shift;
}

void mixview_hide() {
    // Takes down only the meter row, whose visibility is tracked here; the other rows' flags
    // belong to the caller. Calling it again does nothing.
    if (!g_shown33) return;
    overlay_update(33, nullptr, 0);
    g_shown33 = 0;
}

// Tests: the row buffers as last drawn, and the caches forgotten.
const uint32_t* mixview_test_pixels(int row) {
    return row == 26 ? g_px26 : row == 27 ? g_px27 : row == 33 ? g_px33 : row == 28 ? g_px28 : nullptr;
}
void mixview_test_forget() {
    // Drops the cached comparisons so the next frame repaints, but leaves the pixels and the
    // overlay as they are.
    g_page_n = -1;
    g_meter_len = 0;
    g_shown33 = 0;
    g_knob_cache = {};
    g_out_cache[0] = 0;
}
