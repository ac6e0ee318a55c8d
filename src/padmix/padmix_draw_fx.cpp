// Pad Mix effect page pictures: the body (header, readouts, filter curve, limiter meters or the
// parameter list), the top bar with its Bypass key and the knob strip.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "screen/px_run.h"
#include "screen/text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns one effect snapshot into pixels on three canvases, each 320 wide and cleared before it is
// painted. The body goes from header to GR readout to source text, because the readout decides how
// much width the source text may use, and then to one of three layouts: filter, limiter or list.
// The local helpers take screen y coordinates and subtract the canvas's first row themselves.
// Which layout fits is decided from the snapshot's name, flags and present rows, and the knob
// strip repeats the filter test so that both agree. The one thing kept between calls is the filter
// curve in g_curve.
constexpr uint32_t k_white = 0xFFFFFF, k_grey = 0x808080, k_dark = 0x45454D, k_band = 0x2E2E33,
                   k_orange = 0xFF7F00;
constexpr int k_size_name = 896;

// The body canvas is row 27: 320 x 160 from y 40.
constexpr int k_bw = 320, k_bh = 160, k_by = 40;

// Clipped once, so each row is a plain run of stores (the page is drawn every pass).
void fill(uint32_t* buf, int bh, int oy, int x0, int y0, int x1, int y1, uint32_t c) {
    // Both ends are inclusive, so a run is x1 - x0 + 1 pixels. oy is the screen row of the
    // buffer's first line: with oy 40 and bh 160, rows 40 to 199 survive the clip.
    if (x0 < 0)
        x0 = 0;
    if (x1 > 319)
        x1 = 319;
    if (y0 < oy)
        y0 = oy;
    if (y1 > oy + bh - 1)
        y1 = oy + bh - 1;
    for (int y = y0; y <= y1; y++)
        px_run(buf + (y - oy) * 320 + x0, x1 - x0 + 1, c);
}
// One column of the body from y0 to y1, both inside the graph (100-194), so unclipped.
void column(uint32_t* buf, int x, int y0, int y1, uint32_t c) {
    // Screen row 100 starts at index (100 - 40) * 320 = 19200. Nothing is checked here, so a
    // caller must keep x within 0-319 and both rows on the canvas.
    for (uint32_t* p = buf + (y0 - k_by) * k_bw + x; y0 <= y1; y0++, p += k_bw)
        *p = c;
}
void put(uint32_t* buf, int bh, int oy, int x, int y, uint32_t c) {
    fill(buf, bh, oy, x, y, x, y, c);
}

void text_at(uint32_t* buf, int x, int base, const char* t, uint32_t c, int size) {
    text_draw(buf, k_bw, k_bh, x, base - k_by, t, c, size);
}
void text_right(uint32_t* buf, int right, int base, const char* t, uint32_t c, int size) {
    text_at(buf, right - text_width(t, size), base, t, c, size);
}

// The part of a source text that stays when it is shortened: " +n" or " (Bypass)".
const char* keep_tail(const char* s) {
    // Returns a pointer into s. With no tail to keep it points at the terminator, so the caller
    // sees an empty tail and the whole text as head.
    const size_t n = strlen(s);
    if (n >= 9 && !strcmp(s + n - 9, " (Bypass)"))
        return s + n - 9;
    const char* p = s + n;
    while (p > s && p[-1] >= '0' && p[-1] <= '9')
        p--;
    // At least one digit is required, and the distance test keeps p[-2] inside the string. For
    // "Kick +2" p stops at the 2 and the result is " +2".
    if (p < s + n && p - s >= 2 && p[-1] == '+' && p[-2] == ' ')
        return p - 2;
    return s + n;
}

void source_text(uint32_t* buf, const padmix_effect_snapshot& s, int avail) {
    if (!s.source[0])
        return;
    char text[64];
    snprintf(text, sizeof text, "%s", s.source);
    const char* tail = keep_tail(s.source);
    int head = (int)(tail - s.source);
    // The head is cut again from the untouched source on each turn, so the dots are not stacked.
    // "Input: Kick +2" first becomes "Input: Kic.. +2". The loop also ends at an empty head, even
    // if the tail alone is still too wide.
    while (head > 0 && text_width(text, k_size_list) + 15 > avail) {
        head--;
        snprintf(text, sizeof text, "%.*s..%s", head, s.source, tail);
    }
    text_at(buf, 15, 86, text, s.source_found && s.enabled ? k_white : k_grey, k_size_list);
}

void gr_readout(uint32_t* buf, const padmix_effect_snapshot& s) {
    const float gr = s.gr;
    char text[16];
    // From -9.95 on, one decimal would round to "-10.0" and widen the text, so whole numbers take
    // over: -12.4 gives "GR -12". The cap at 999 keeps the text within the "GR -999" width that
    // the layout reserves.
    if (gr <= -9.95f) {
        long v = lroundf(-gr);
        snprintf(text, sizeof text, "GR -%ld", v > 999 ? 999L : v);
    } else {
        // Values closer to zero than 0.05 are printed as plain 0.0, which avoids "-0.0".
        snprintf(text, sizeof text, "GR %.1f", gr > -0.05f ? 0.0 : (double)gr);
    }
    text_right(buf, 304, 86, text, s.enabled ? k_white : k_grey, k_size_list);
    // The bar is placed by the widest possible text, not the current one, so it stays still while
    // the digits change. It ends 8 pixels before that widest text.
    const int x = 256 - text_width("GR -999", k_size_list);
    fill(buf, k_bh, k_by, x, 80, x + 39, 85, k_dark);
    // Full scale is 60 over 40 pixels: gr -15 gives 0.25 and a bar 10 pixels wide.
    float f = -gr / 60.0f;
    f = f < 0 ? 0 : (f > 1 ? 1 : f);
    const int w = (int)(f * 40.0f);
    if (w > 0)
        fill(buf, k_bh, k_by, x, 80, x + w - 1, 85, s.enabled ? k_orange : k_grey);
}

const char* filter_type(const padmix_effect_snapshot& s) {
    // The result is either a literal or points into the snapshot, so it must not outlive s. Its
    // text must be a type that padmix_filter_response knows; filter_body tests that before
    // drawing.
    if (!strcmp(s.name, "LP Filter"))
        return "LP2";
    if (!strcmp(s.name, "HP Filter"))
        return "HP2";
    return s.filter_mode;
}

// The curve's y per column 15-304. The page is drawn every pass for its live spectrum while the
// curve only follows the cutoff and resonance: it is kept until they change (drawing thread only).
struct curve_cache {
    char type[16];
    double fc;
    float reso;
    bool valid;
    int y[290];
} g_curve;

const int* curve_of(const char* type, double fc, float reso) {
    curve_cache& k = g_curve;
    // A NaN resonance is unequal even to itself, so it misses the cache and the curve is computed
    // again on each call.
    if (k.valid && k.fc == fc && k.reso == reso && !strcmp(k.type, type))
        return k.y;
    const double q = 9.3 * (double)reso + 0.707;
    for (int x = 15; x <= 304; x++) {
        // The 290 columns span three decades: x 15 is 20 Hz and x 304 is 20 * 10^3 = 20000 Hz.
        // Dividing by fc makes the response relative to the cutoff.
        const double f = pow(10.0, (x - 15) * 3.0 / 289.0) * 20.0 / fc;
        const double g = padmix_filter_response(type, f, q);
        // The graph runs from +12 dB at y 100 down 36 dB to y 194. The factor 10 treats g as a
        // power ratio, and the 1e-12 keeps log10 away from zero. A response of 1 gives 12 / 36 *
        // 94 = 31.3, so y 131, the row of filter_body's horizontal line.
        double v = (12.0 - 10.0 * log10(g + 1e-12)) / 36.0 * 94.0;
        // A NaN response (a NaN resonance from the host) goes to the floor: casting it is undefined.
        v = std::isnan(v) ? 94 : v < 0 ? 0 : (v > 94 ? 94 : v);
        k.y[x - 15] = 100 + (int)v;
    }
    snprintf(k.type, sizeof k.type, "%s", type);
    k.fc = fc;
    k.reso = reso;
    k.valid = true;
    return k.y;
}

void filter_body(uint32_t* buf, const padmix_effect_snapshot& s) {
    double fc = 0;
    const char* type = filter_type(s);
    // The cutoff is read back from the displayed text, not from the row's value. Unreadable text,
    // a cutoff of zero or less and an unknown type (negative response) leave the graph area empty.
    if (!pm_filter_cutoff(s.rows[0].text, &fc) || fc <= 0 ||
        padmix_filter_response(type, 1.0, 0.7071) < 0)
        return;
    // Painted from back to front: spectrum, 0 dB line, cutoff line, curve. Another order would let
    // the spectrum cover the lines.
    eq_spectrum_draw(buf, k_bw, k_bh, k_by, 15, 304, 100, 194, 20.0f, 20000.0f);
    fill(buf, k_bh, k_by, 15, 131, 304, 131, k_dark);
    // Same scale as the curve: 200 Hz is one decade above 20, so 1 / 3 * 289 = 96 and the line
    // stands at x 111.
    const int offset = (int)(log10(fc / 20.0) / 3.0 * 289.0);
    // Under 20 Hz the offset is negative: no line left of the graph.
    if (offset >= 0 && offset < 290)
        column(buf, 15 + offset, 100, 194, k_grey);
    const uint32_t c = s.enabled ? k_orange : k_grey;
    // Each column joins the curve's last y to its own (the first is a point).
    const int* ys = curve_of(type, fc, s.rows[1].value);
    for (int x = 15; x <= 304; x++) {
        const int y = ys[x - 15], last = x == 15 ? y : ys[x - 16];
        column(buf, x, last < y ? last : y, last < y ? y : last, c);
    }
}

void limiter_body(uint32_t* buf, const padmix_effect_snapshot& s) {
    const uint32_t c = s.enabled ? k_white : k_grey;
    const struct {
        int x;
        const char* caption;
        float v;
    } io[2] = {{80, "In", s.in}, {240, "Out", s.out}};
    for (const auto& m : io) {
        // The meter value is offset by one and scaled by 100: 0.94 is -6 dB, which fills (-6 + 60)
        // / 60 = 0.9 of the bar. At -60 dB and below the caption reads -inf and the bar is empty.
        const float db = (m.v - 1.0f) * 100.0f;
        char text[24];
        if (db <= -60.0f)
            snprintf(text, sizeof text, "%s -inf", m.caption);
        else
            snprintf(text, sizeof text, "%s %.1f", m.caption, (double)db);
        padmix_draw_meter(buf, m.x, 0, text, c, (db + 60.0f) / 60.0f);
    }
    // The snapshot's gr is scaled by -100 here, while gr_readout uses it as it is. A value of
    // -0.06 becomes 6, shown as "GR -6.0" with 6 / 24 = a quarter of the bar, growing from the
    // top.
    const float gr = s.gr * -100.0f;
    char text[24];
    snprintf(text, sizeof text, "GR %.1f", gr < 0.05f ? 0.0 : (double)-gr);
    padmix_draw_meter(buf, 160, 1, text, s.enabled ? k_orange : k_grey, gr / 24.0f);
}

void param_list(uint32_t* buf, const padmix_effect_snapshot& s, int shift) {
    static const int base[6] = {108, 124, 140, 160, 176, 192};
    static const char* const knob[6] = {"K1", "K2", "K3", "SK1", "SK2", "SK3"};
    // Rows 0-2 belong to the plain knobs and 3-5 to the shifted ones. An absent parameter still
    // shows its knob's name, so the list keeps its shape.
    for (int i = 0; i < 6; i++) {
        text_at(buf, 15, base[i], knob[i], k_grey, k_size_list);
        const padmix_effect_row& r = s.rows[i];
        if (!r.present)
            continue;
        // White marks the half that the knobs turn at present: with shift held, rows 3-5 are white
        // and 0-2 grey.
        const uint32_t c = (i >= 3) == (shift != 0) ? k_white : k_grey;
        text_at(buf, 52, base[i], r.label, c, k_size_list);
        text_right(buf, 304, base[i], r.text, c, k_size_list);
    }
}

// The dark key frame's corner, rows from the outer edge (grey level, 0 leaves black).
constexpr uint8_t k_corner[5][5] = {{0, 76, 177, 205, 205},
                                    {45, 239, 80, 51, 51},
                                    {112, 144, 0, 0, 0},
                                    {123, 129, 0, 0, 0},
                                    {123, 129, 0, 0, 0}};

void key_frame(uint32_t* top) {
    constexpr int oy = 9, h = 31;
    // The straight edges stop where the 5 x 5 corners begin: columns 226-305 and rows 14-31.
    // Moving one edge means moving its corners too.
    fill(top, h, oy, 226, 9, 305, 9, 0xCDCDCD);
    fill(top, h, oy, 226, 10, 305, 10, 0x333333);
    fill(top, h, oy, 226, 35, 305, 35, 0x333333);
    fill(top, h, oy, 226, 36, 305, 36, 0xCDCDCD);
    fill(top, h, oy, 221, 14, 221, 31, 0x7B7B7B);
    fill(top, h, oy, 222, 14, 222, 31, 0x818181);
    fill(top, h, oy, 309, 14, 309, 31, 0x818181);
    fill(top, h, oy, 310, 14, 310, 31, 0x7B7B7B);
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++) {
            const uint32_t v = k_corner[r][c];
            if (!v)
                continue;
            // Copies the grey level into all three colour bytes: 76 is 0x4C and becomes 0x4C4C4C.
            const uint32_t col = v * 0x010101u;
            // One table serves four corners by mirroring about columns 221 and 310 and rows 9 and
            // 36.
            put(top, h, oy, 221 + c, 9 + r, col);
            put(top, h, oy, 310 - c, 9 + r, col);
            put(top, h, oy, 221 + c, 36 - r, col);
            put(top, h, oy, 310 - c, 36 - r, col);
        }
}

} // namespace

int pm_filter_cutoff(const char* text, double* hz) {
    const char* p = text;
    while (*p == ' ')
        p++;
    char* end = nullptr;
    const double v = strtod(p, &end);
    // No digits, as in an empty text, count as failure. On failure *hz is left unwritten, so
    // callers must test the result or preset it.
    if (end == p)
        return 0;
    while (*end == ' ')
        end++;
    // The unit must match exactly, including case, with nothing after it. "1.2 kHz" gives 1200,
    // and a bare number is taken as Hz.
    if (!*end || !strcmp(end, "Hz"))
        *hz = v;
    else if (!strcmp(end, "kHz"))
        *hz = v * 1000.0;
    else
        return 0;
    return 1;
}

int pm_filter_page(const padmix_effect_snapshot& s) {
    // The filter graph replaces the list, so rows 3-5 must be absent or their values would be
    // hidden. Row 2 is not tested.
    if (!s.rows[0].present || !s.rows[1].present || s.rows[3].present || s.rows[4].present ||
        s.rows[5].present)
        return 0;
    return !strcmp(s.name, "LP Filter") || !strcmp(s.name, "HP Filter") ||
           (!strcmp(s.name, "BP Filter") && s.filter_mode[0]);
}

void padmix_draw_meter(uint32_t* buf, int cx, int from_top, const char* caption, uint32_t colour,
                       float fraction) {
    fill(buf, k_bh, k_by, cx - 12, 104, cx + 11, 182, k_dark);
    const float f = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    // The bar covers the 79 rows 104-182. A fraction of 0.5 gives 39 rows: 104-142 from the top,
    // or 144-182 from the bottom.
    const int rows = (int)(f * 79.0f);
    if (rows > 0) {
        if (from_top)
            fill(buf, k_bh, k_by, cx - 12, 104, cx + 11, 104 + rows - 1, colour);
        else
            fill(buf, k_bh, k_by, cx - 12, 183 - rows, cx + 11, 182, colour);
    }
    if (from_top)
        fill(buf, k_bh, k_by, cx - 15, 102, cx + 14, 102, k_white);
    const int w = text_width(caption, k_size_list);
    text_at(buf, cx - w / 2, 196, caption, k_white, k_size_list);
}

void padmix_draw_effect_header(uint32_t* buf, const padmix_effect_snapshot& s) {
    fill(buf, k_bh, k_by, 4, 44, 315, 70, k_band);
    char name[32], head[64], title[80];
    snprintf(name, sizeof name, "%s", s.name);
    // The title is "<target>  Slot n": the target loses characters first, then the name.
    const char* slot = strstr(s.title, "  Slot ");
    snprintf(head, sizeof head, "%.*s", slot ? (int)(slot - s.title) : (int)strlen(s.title),
             s.title);
    const char* tail = slot ? slot : "";
    size_t hl = strlen(head);
    const int nw = text_width(name, k_size_name);
    for (;;) {
        if (hl)
            snprintf(title, sizeof title, "%s%s", head, tail);
        else
            snprintf(title, sizeof title, "%s", slot ? slot + 2 : "");
        // The limit matches the name loop below: 305 - 27 = 278. Once the head is empty the loop
        // must end, whatever the width.
        if (!hl || text_width(title, k_size_small) <= 278 - nw)
            break;
        // Trailing spaces go together with the cut character, so no extra gap opens before the
        // slot part. When no target is left, slot + 2 skips the two separating spaces and "Slot 3"
        // stands alone.
        head[--hl] = 0;
        while (hl && head[hl - 1] == ' ')
            head[--hl] = 0;
    }
    const int tw = text_width(title, k_size_small);
    size_t nl = strlen(name);
    // Runs after the title has its final width, so the name is shortened just when losing the
    // whole target was not enough.
    while (nl && text_width(name, k_size_name) + tw + 27 > 305)
        name[--nl] = 0;
    const int w = text_width(name, k_size_name);
    text_at(buf, 15, 62, name, k_orange, k_size_name);
    text_at(buf, w + 27, 62, title, k_grey, k_size_small);
}

void padmix_draw_effect_page(uint32_t* buf, const padmix_effect_snapshot& s, int shift) {
    memset(buf, 0, sizeof(uint32_t) * k_bw * k_bh);
    if (!s.valid)
        return;
    padmix_draw_effect_header(buf, s);
    int avail = 304;
    if (s.gr_readout) {
        gr_readout(buf, s);
        // Leaves 8 pixels between the source text and the GR bar, which starts at 256 minus the
        // same width.
        avail = 248 - text_width("GR -999", k_size_list);
    }
    source_text(buf, s, avail);
    // The order matters: a filter page wins over the limiter flag, and a limiter with any of rows
    // 3-5 present falls back to the list so that those values stay visible.
    if (pm_filter_page(s))
        filter_body(buf, s);
    else if (s.limiter && !s.rows[3].present && !s.rows[4].present && !s.rows[5].present)
        limiter_body(buf, s);
    else
        param_list(buf, s, shift);
}

void pm_draw_effect_top(uint32_t* top, const padmix_effect_snapshot& s) {
    memset(top, 0, sizeof(uint32_t) * 320 * 31);
    // Drawn before the valid test, so the bar has its back key even without an effect.
    pm_draw_back(top);
    if (!s.valid)
        return;
    const int w = text_width("Bypass", k_size_small);
    // An active effect gets a framed dark key with white text; a bypassed one gets a filled white
    // key with black text.
    if (s.enabled) {
        key_frame(top);
        text_draw(top, 320, 31, 266 - w / 2, 27 - 9, "Bypass", k_white, k_size_small);
    } else {
        fill(top, 31, 9, 222, 10, 309, 35, k_white);
        text_draw(top, 320, 31, 266 - w / 2, 27 - 9, "Bypass", 0, k_size_small);
    }
}

void pm_draw_effect_knobs(uint32_t* knobs, const padmix_effect_snapshot& s, int shift, int focus) {
    memset(knobs, 0, sizeof(uint32_t) * 320 * 40);
    text_knob_focus(knobs, 320, 40, 200, focus, k_white, k_grey);
    // The filter and limiter pictures have no parameter list, so there the knobs carry the value
    // text themselves.
    const bool texts = pm_filter_page(s) || s.limiter;
    const uint32_t c = s.enabled ? k_white : k_grey;
    for (int k = 0; k < 3; k++) {
        const padmix_effect_row& r = s.rows[k + (shift ? 3 : 0)];
        if (r.present) {
            // A text such as "Bus 3" would repeat the label, so the four leading characters are
            // skipped and "3" is shown.
            if (!strcmp(r.label, "Bus") && !strncmp(r.text, "Bus ", 4))
                text_knob_info(knobs, 320, 40, 200, k, "Bus", r.text + 4, 0, r.value, c, c);
            else
                text_knob(knobs, 320, 40, 200, k, r.label, texts ? r.text : "", 0, r.value, c, c);
        }
        // Asked by knob position 0-2 whatever the shift state, and outside the present test, so an
        // arrow can appear on a knob without a parameter.
        const float d = padmix_pickup(k);
        if (d != 0)
            text_knob_arrow(knobs, 320, 40, 200, k, k_white, d);
    }
}
