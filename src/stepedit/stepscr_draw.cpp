// Step screen painting into overlay row 23's canvas: soft keys, header, the Pad View and Track
// View grids with their notes, playhead and cursor, and the knob columns.
#include "stepedit/stepscr_mod.h"

#include "core/lock.h"
#include "screen/knobval.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/text.h"
#include "stepedit/recq.h"
#include "tracks/trksel.h"

#include <cmath>
#include <cstdio>
#include <cstring>


// Draws one full frame from the snapshot g_wsnap, the live atomics in g_ss and a locked copy of
// the current gesture. stepscr_paint clears the canvas and picks a view; that view then draws
// keys, header, cells, grid lines, notes and knob columns, and later fills cover earlier ones, so
// the call order is the layering. A gesture shows before it is written: the painters add to each
// covered note the part of the change its commits have not yet applied. Boxes of covered notes
// gather in g_outlines, which each view empties before its note loop. The header leaves the place
// of the position text in g_pos_x and g_pos_w.
int g_pos_x = 0, g_pos_w = 0;
// In ticks, 960 to a beat and 3840 to a bar. The header shows a negative value as the start.
int64_t g_pos_value = 0;

namespace {

constexpr uint32_t WHITE = 0xFFFFFF, GREY = 0x808080, DARK = 0x45454D, ODD = 0x252529,
                   EVEN = 0x2E2E33, SEL = 0x304F66, STRIP = 0x457A9E, RED = 0xD31145,
                   AMBER = 0xFFBB00;
// Used for tracks whose snapshot colour is 0, repeating every eight tracks.
constexpr uint32_t k_tv_default[8] = {0xD9944E, 0x4FA3A0, 0x6C8CC7, 0x9A7CC4,
                                      0xC77A92, 0x93A85A, 0xC2A66A, 0x5E9FB8};
// The grid covers y 52 to 203. Eight equal rows come to 19 pixels each.
constexpr int GRID_Y = 52, GRID_H = 152;

// Takes screen coordinates; the canvas begins at k_canvas_y, hence the subtraction. Anything
// outside is dropped, so shapes may run over the edge.
void px(int x, int y, uint32_t c) {
    if (x < 0 || x >= k_canvas_w || y < k_canvas_y || y >= k_canvas_y + k_canvas_h) return;
    g_canvas[(y - k_canvas_y) * k_canvas_w + x] = c;
}
// Both corners are included, and a reversed range draws nothing.
void fill(int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) px(x, y, c);
}
void frame(int x0, int y0, int x1, int y1, uint32_t c) {
    fill(x0, y0, x1, y0, c);
    fill(x0, y1, x1, y1, c);
    fill(x0, y0, x0, y1, c);
    fill(x1, y0, x1, y1, c);
}
// Returns the text's width so that the header can move its left edge along.
int text(int x, int y, const char* s, uint32_t c, int size) {
    text_draw(g_canvas, k_canvas_w, k_canvas_h, x, y - k_canvas_y, s, c, size);
    return text_width(s, size);
}
uint32_t scale(uint32_t c, double f) {
    auto ch = [&](int sh) {
        double v = ((c >> sh) & 0xff) * f;
        int r = (int)std::lround(v);
        return (uint32_t)(r < 0 ? 0 : r > 255 ? 255 : r);
    };
    return ch(16) << 16 | ch(8) << 8 | ch(0);
}
// Blends four colours over three equal parts of the velocity range. For 0.5, p is 1.5, so the
// result lies halfway between the second and third colours: 0xFF9D00.
uint32_t note_colour(float v) {
    static const uint32_t k[4] = {0xFFF0A0, 0xFFBB00, 0xFF7F00, 0xE02020};
    double p = 3.0 * (v < 0 ? 0 : v > 1 ? 1 : v);
    int seg = (int)std::floor(p);
    // Velocity 1 gives p = 3. Holding seg at 2 makes f = 1, which is the last colour, and keeps
    // k[seg + 1] inside the table.
    if (seg > 2) seg = 2;
    const double f = p - seg;
    auto ch = [&](int sh) {
        const double a = (k[seg] >> sh) & 0xff, b = (k[seg + 1] >> sh) & 0xff;
        return (uint32_t)std::lround(a + (b - a) * f);
    };
    return ch(16) << 16 | ch(8) << 8 | ch(0);
}
// Each head is three columns, 1, 3 and 5 pixels high, growing inward from its tip. They show that
// the selection goes on before or after the window.
void arrowheads(int before, int after) {
    if (before)
        for (int k = 0; k < 3; k++) fill(30 + k, 49 - k, 30 + k, 49 + k, WHITE);
    if (after)
        for (int k = 0; k < 3; k++) fill(316 - k, 49 - k, 316 - k, 49 + k, WHITE);
}
void dotted(int x0, int y0, int x1, int y1) {
    // The pattern depends on screen position, not on the cell, so its diagonals line up across
    // neighbouring cells. The other pixels are painted black, covering what was there.
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) px(x, y, (x + y) % 5 == 0 ? DARK : 0);
}

struct outline_box {
    int x0, y0, x1, y1;
};
// Filled while notes are painted and drawn after the loop, so a later note cannot cover the
// outline of an earlier one.
outline_box g_outlines[k_snap_events];
int g_outline_count;

void soft_keys(const char* b1, uint32_t c1, const char* b2, const char* b3) {
    const char* l[3] = {b1, b2, b3};
    const uint32_t c[3] = {c1, WHITE, WHITE};
    const int xs[3] = {9, 116, 223};
    for (int i = 0; i < 3; i++) {
        // A null label leaves the slot free. The Pad View uses this under SHIFT, where it draws
        // its own "Steps" key in the middle.
        if (!l[i]) continue;
        const int w = text_width(l[i], 768);
        text(xs[i] + (88 - w) / 2, 28, l[i], c[i], 768);
    }
}

// Names the step as a part of a bar. 240 ticks gives d = 16 and "1/16"; 160 gives d = 24, which
// divides by 3, so it is the triplet "1/16T". Steps that do not divide a bar, or exceed it, are
// shown in ticks.
void grid_text(int64_t s, char* out, size_t n, int prefix) {
    char g[24];
    if (s > 0 && s <= 3840 && 3840 % s == 0) {
        const long d = (long)(3840 / s);
        if (d % 3)
            snprintf(g, sizeof g, "1/%ld", d);
        else
            snprintf(g, sizeof g, "1/%ldT", 2 * d / 3);
    } else {
        snprintf(g, sizeof g, "%ld t", (long)s);
    }
    snprintf(out, n, prefix ? "Grid %s" : "%s", g);
}

// Applied values of the gesture serial's commits (0 for another serial).
void applied_of(const stepscr_applied& a, int serial, int64_t* n, int64_t* l, int* final_) {
    const bool same = a.serial == serial;
    *n = same ? a.nudge : 0;
    *l = same ? a.length : 0;
    *final_ = same && a.final_commit;
}

// Length counted in steps: 480 ticks at 240 gives "2", 360 gives "1.50". A unit of zero gives
// "0.00" and avoids the division.
void fmt_len(char* b, size_t n, int64_t len, int64_t unit) {
    if (unit > 0 && len % unit == 0)
        snprintf(b, n, "%ld", (long)(len / unit));
    else
        snprintf(b, n, "%.2f", unit > 0 ? (double)len / (double)unit : 0.0);
}

} // namespace

void stepscr_outline(int x0, int y0, int x1, int y1) {
    // The outline lies one pixel outside the box, so this limit keeps its left edge at x 29, clear
    // of the row labels.
    if (x0 < 30) x0 = 30;
    fill(x0 - 1, y0 - 1, x1 + 1, y0 - 1, WHITE);
    fill(x0 - 1, y1 + 1, x1 + 1, y1 + 1, WHITE);
    fill(x0 - 1, y0 - 1, x0 - 1, y1 + 1, WHITE);
    fill(x1 + 1, y0 - 1, x1 + 1, y1 + 1, WHITE);
}

void stepscr_header(const char* view_name, int64_t window_start) {
    const stepscr_snapshot_record& s = g_wsnap;
    int L = 2 + text(2, 47, view_name, WHITE, 768);
    if (s.sequence >= 0) {
        const int held = g_ss.seq_held.load();
        // While held, the number previews the sequence being dialled. With 10 sequences, index 8
        // and a delta of 5, it stops at index 9 and reads S10. The zero limit comes second, so an
        // empty list gives 0.
        int seq = s.sequence + (held ? g_ss.seq_delta.load() : 0);
        if (seq > s.sequence_count - 1) seq = s.sequence_count - 1;
        if (seq < 0) seq = 0;
        char b[16];
        snprintf(b, sizeof b, "S%02d", seq + 1);
        const int x = text_width(view_name, 768) + 8;
        L = x + text(x, 47, b, held ? RED : AMBER, 768);
        if (g_ss.view.load() == 0 && s.current_track > 0) {
            snprintf(b, sizeof b, "  T%02d", s.current_track);
            const int bank = trksel_held ? trksel_held() : 0;
            L += text(L, 47, b, bank ? RED : AMBER, 768);
        }
    }
    const int64_t st = s.step;
    char grid[40], bars[48], pos[64];
    grid_text(st, grid, sizeof grid, 1);
    const int64_t first = window_start / 3840;
    // The end is exclusive, and a sequence that stops inside the window shortens it. The 1
    // subtracted below keeps a window of 0 to 3840 at "Bar 1" instead of "Bar 1-2".
    int64_t end = window_start + 16 * st;
    if (s.length > window_start && s.length < end) end = s.length;
    const int64_t last = (end - 1) / 3840;
    if (last <= first)
        snprintf(bars, sizeof bars, "Bar %ld", (long)first + 1);
    else
        snprintf(bars, sizeof bars, "Bar %ld-%ld", (long)first + 1, (long)last + 1);
    // Shown as bar, beat and tick, with bar and beat counted from 1: tick 5000 reads 002.02.200.
    const int64_t p = g_pos_value < 0 ? 0 : g_pos_value;
    snprintf(pos, sizeof pos, "%03ld.%02ld.%03ld", (long)(p / 3840 + 1), (long)(p % 3840 / 960 + 1),
             (long)(p % 960));
    const int bw = text_width(bars, 704), pw = text_width(pos, 704);
    int gx = 317 - text_width(grid, 704);
    // F is the room left over, shared as three gaps between the four texts. At 17 pixels or less
    // the word "Grid" is dropped and the room measured again.
    int F = gx - L - bw - pw;
    if (F <= 17) {
        grid_text(st, grid, sizeof grid, 0);
        gx = 317 - text_width(grid, 704);
        F = gx - L - bw - pw;
    }
    text(gx, 47, grid, WHITE, 704);
    text(L + F / 3, 47, bars, WHITE, 704);
    g_pos_x = gx - pw - F / 3;
    g_pos_w = pw;
    text(g_pos_x, 47, pos, WHITE, 704);
}

// Draws a label or value over a 74-pixel bar. A negative fraction leaves the bar empty, which is
// how callers say there is nothing to show; above 1 it is held at full.
void stepscr_knob_column(int knob, const char* label, const char* value, int bipolar,
                         float fraction) {
    static const int xs[3] = {15, 121, 228};
    const int x = xs[knob];
    const int a = g_arrow[knob].load();
    if (a >= 0 && a < KT_COUNT)
        text_knob_arrow(g_canvas, k_canvas_w, k_canvas_h, k_canvas_y, knob, 0,
                        ktake_indicator(&g_kt[a]));
    if (!value || !value[0]) {
        text(x + 1, 222, label, WHITE, 768);
    } else {
        // 2 shows the value alone and 1 the label alone. Otherwise both are drawn if they fit, and
        // if not the value wins.
        const int show = knobval_show(knob);
        if (show == 2) {
            text(x + 1, 222, value, WHITE, 768);
        } else if (show == 1) {
            text(x + 1, 222, label, WHITE, 768);
        } else {
            // Only this label has a short form, tried before the label is given up.
            if (!strcmp(label, "Velocity") && !text_knob_fits(label, value)) label = "Vel";
            if (text_knob_fits(label, value)) {
                text(x + 1, 222, label, WHITE, 768);
                text(x + 73 - text_width(value, 768), 222, value, GREY, 768);
            } else {
                text(x + 1, 222, value, WHITE, 768);
            }
        }
    }
    fill(x, 230, x + 73, 233, DARK);
    if (fraction >= 0) {
        const float f = fraction > 1 ? 1 : fraction;
        // A fraction of 0.5 rounds to 37, the centre of a bipolar bar, which then shows one pixel
        // column. 0.25 gives 18, filled from there up to the centre.
        const int g = (int)std::floor(f * 73 + 0.5f);
        if (!bipolar)
            fill(x, 230, x + g, 233, WHITE);
        else if (g >= 37)
            fill(x + 37, 230, x + g, 233, WHITE);
        else
            fill(x + g, 230, x + 37, 233, WHITE);
    }
}

namespace {

void column_lines(int64_t wstart, int64_t c, int64_t length, int valid, int every_bar_only_beats,
                  int bottom) {
    // Cells are 17 pixels wide on an 18-pixel pitch, and the line falls in the free column between
    // two. With the beats flag and 240-tick steps, just k = 4, 8 and 12 remain.
    for (int k = 1; k < 16; k++) {
        const int64_t t = wstart + k * c;
        if (every_bar_only_beats && t % 960 != 0) continue;
        if (valid && t > length) continue;
        fill(29 + 18 * k, GRID_Y, 29 + 18 * k, bottom - 2, t % 3840 == 0 ? GREY : DARK);
    }
}

void end_marker(int64_t wstart, int64_t c, int64_t length, int bottom) {
    // An end exactly on either window edge is not drawn. An end 8 steps in gives e = 144, so the
    // mark covers x 172 and 173, just before the ninth cell.
    if (length <= wstart || length >= wstart + 16 * c) return;
    const int e = (int)(18 * (length - wstart) / c);
    fill(28 + e, GRID_Y, 29 + e, bottom - 2, RED);
}

void playhead_col(int64_t wstart, int64_t c, int bottom) {
    const int64_t ph = g_ss.playhead.load();
    // Nothing is drawn while the playhead is outside the window. The position is not rounded to
    // steps: tick 360 at 240 per step lands at x 57, inside the second cell.
    if (ph < wstart || ph >= wstart + 16 * c) return;
    const int x = (int)(30 + 18 * (ph - wstart) / c);
    fill(x - 1, GRID_Y, x, bottom - 2, WHITE);
}

void paint_track_view() {
    const stepscr_snapshot_record& s = g_wsnap;
    const int shift = g_ss.shift.load();
    // SHIFT wins over a held copy, as it does for the presses.
    const int copy = g_ss.tv_copy.load();
    soft_keys(shift ? "Delete" : copy ? "Cancel" : "Copy", shift ? RED : WHITE,
              shift ? "Automate" : "Sel. Row",
              shift ? "Dupl/Expl" : copy ? "Paste" : "Duplicate");
    // The soft keys are already drawn, so they stay visible while there is no valid snapshot.
    if (!s.valid) return;
    // The fallback keeps the divisions by c below from dividing by zero.
    const int64_t c = s.step > 0 ? s.step : 240;
    // page_start counts beats in this view; paint_pad_view multiplies it by the step instead.
    const int64_t ws = (int64_t)s.page_start * 960, we = ws + 16 * c;
    stepscr_header("TRK", ws);
    const int rows_cfg = g_ss.tv_rows.load();
    int n = s.track_count - s.first_row;
    if (n > rows_cfg) n = rows_cfg;
    // A preview just past the last track gets a row of its own, labelled with a plus: with 10
    // tracks, "T11+".
    if (n < rows_cfg && s.preview_row == s.track_count) n++;
    if (n < 1) n = 1;
    // The arrays below hold eight rows, plus one closing entry in top.
    if (n > 8) n = 8;
    const int focus = (s.preview_row >= 0 ? s.preview_row : g_ss.tv_row.load()) - s.first_row;
    int top[9], h[8];
    // Above six rows the focused one gets 22 pixels and the others share 130: with 8 rows that is
    // 18 each, 148 in all, which fits the grid. If the focus is off screen, all rows are equal.
    const int tall = n > 6 && focus >= 0 && focus < n;
    int y = GRID_Y;
    for (int i = 0; i < n; i++) {
        h[i] = tall ? (i == focus ? 22 : 130 / (n - 1)) : GRID_H / n;
        top[i] = y;
        y += h[i];
    }
    // The closing entry lets the last row find its lower edge in top[i + 1] like the others.
    top[n] = y;
    const int bottom = GRID_Y + GRID_H;
    const int sel_state = g_ss.tv_sel_state.load();
    const int64_t ss = g_ss.tv_sel_start.load(), se = g_ss.tv_sel_end.load();
    const int mask = sel_state ? g_ss.tv_sel_mask.load() : 1 << (g_ss.tv_row.load() & 15);
    if (sel_state) {
        // The selection is cut to the window. At 240 per step, 0 to 960 covers x 30 to 100, the
        // outer edges of the first four cells.
        const int64_t a = ss > ws ? ss : ws, b = se < we ? se : we;
        if (b > a)
            fill((int)(30 + 18 * (a - ws) / c), 48, (int)(28 + 18 * (b - ws) / c), 50, STRIP);
        arrowheads(ss < ws, se > we);
    }
    const int bank_held = trksel_held ? trksel_held() : 0;
    for (int i = 0; i < n; i++) {
        const int track = s.first_row + i;
        char label[16];
        if (track >= s.track_count)
            snprintf(label, sizeof label, "T%02d+", track + 1);
        else if (s.names[i][0])
            snprintf(label, sizeof label, "%.4s", s.names[i]);
        else
            snprintf(label, sizeof label, "T%02d", track + 1);
        if (i == focus) {
            fill(1, top[i] + 2, 27, top[i] + 15, bank_held ? RED : WHITE);
            text(2, top[i] + 14, label, 0, 704);
        } else {
            text(2, top[i] + 14, label, s.has_sound[i] ? GREY : DARK, 704);
        }
        for (int k = 0; k < 16; k++) {
            const int64_t t = ws + k * c;
            const int x0 = 30 + 18 * k, x1 = 46 + 18 * k;
            if (t < s.length) {
                // A cell counts when it overlaps the selection at all, even if it is only partly
                // inside. The mask has one bit for each of 16 tracks, so later tracks are never
                // tinted.
                const bool in = (mask >> (track & 15) & 1) && track < 16 && t < se && t + c > ss;
                fill(x0, top[i], x1, top[i + 1] - 2, in ? SEL : (i & 1) ? ODD : EVEN);
            } else {
                dotted(x0, top[i], x1, top[i + 1] - 2);
            }
        }
    }
    column_lines(ws, c, s.length, 0, 0, bottom);
    end_marker(ws, c, s.length, bottom);
    tv_gesture g;
    {
        zov_guard l(g_gesture_lock);
        g = g_tvg;
    }
    int64_t an, al;
    int fin;
    applied_of(s.tv_applied, g.serial, &an, &al, &fin);
    // Once commits have marked the notes they hold, the marks decide coverage, because a moved
    // note may no longer lie inside the gesture's time range.
    const bool by_mark = s.tv_applied.serial == g.serial && s.tv_applied.marked && !fin;
    g_outline_count = 0;
    float first_vel = -1;
    int64_t longest = 0;
    for (int i = 0; i < s.event_count && i < k_snap_events; i++) {
        const stepscr_snap_event& e = s.events[i];
        if (e.row < 0 || e.row >= n) continue;
        const int track = e.row + s.first_row;
        // Event ticks count from the window start, while the gesture's range is absolute.
        const int64_t abs_t = e.tick + ws;
        bool covered = false;
        if (g.active)
            covered = by_mark ? e.marked != 0
                              : (track < 16 && (g.mask >> track & 1) && abs_t >= g.start &&
                                 abs_t < g.end);
        int64_t tick = e.tick, len = e.length;
        float v = e.velocity;
        // The snapshot may already hold part of the gesture. With a length change of 100 and 60
        // applied, 40 is added here. After the final commit the snapshot has it all, and adding
        // again would count it twice.
        if (covered && !fin) {
            len += g.length - al;
            if (len < 1) len = 1;
            // each track's own written nudge: a track whose move failed lags the others
            const int64_t written = s.tv_applied.serial == g.serial && track >= 0 && track < 16
                                        ? s.tv_applied.track_nudge[track]
                                        : 0;
            tick += g.nudge - written;
            // Values from 1000 up carry a new velocity: 1100 means 100 of 127. Below that the note
            // keeps its own.
            if (g.vel >= 1000) v = (float)(g.vel - 1000) / 127.0f;
        }
        if (v < 1.0f / 127.0f) v = 1.0f / 127.0f;
        if (v > 1) v = 1;
        // Tested after the nudge, so a note moved across a window edge comes or goes during the
        // gesture. A note starting left of the window is not drawn, even if it reaches in.
        if (tick < 0 || tick >= 16 * c) continue;
        const uint32_t base = s.colours[e.row] ? s.colours[e.row] : k_tv_default[track % 8];
        // In the focused row brightness follows velocity, from 0.4 up to 1; 0.5 gives 0.7. Other
        // rows use a flat 0.55.
        const uint32_t col = scale(base, e.row == focus ? 0.4 + 0.6 * v : 0.55);
        const int H = h[e.row] - 1, L = s.lanes[e.row];
        int by, bh;
        // Lanes under 5 pixels are given up for one centred 10-pixel bar. An 18-pixel row with 4
        // lanes has 15 / 4 = 3 and falls back; a 22-pixel row with 3 lanes has 19 / 3 = 6 and
        // keeps them. Testing L first also avoids a division by zero.
        if (L < 2 || (H - 2) / L < 5) {
            bh = 10;
            by = top[e.row] + (H - 10) / 2;
        } else {
            const int lh = (H - 2) / L;
            bh = (lh < 11 ? lh : 11) - 1;
            by = top[e.row] + lh * e.lane + (lh - bh) / 2 + 1;
        }
        const int x0 = (int)(30 + 18 * tick / c);
        // A one-step note on the grid spans x 30 to 46, exactly its cell. The limits below keep
        // very short notes two pixels wide and stop long ones at the last cell.
        int x1 = (int)(28 + 18 * (tick + len) / c);
        if (x1 < x0 + 1) x1 = x0 + 1;
        if (x1 > 316) x1 = 316;
        fill(x0, by, x1, by + bh - 1, col);
        if (covered) {
            if (g_outline_count < k_snap_events)
                g_outlines[g_outline_count++] = {x0, by, x1, by + bh - 1};
            // The knob columns take their velocity from the first covered note and their length
            // from the longest.
            if (first_vel < 0) first_vel = v;
            if (len > longest) longest = len;
        }
    }
    for (int i = 0; i < g_outline_count; i++)
        stepscr_outline(g_outlines[i].x0, g_outlines[i].y0, g_outlines[i].x1, g_outlines[i].y1);
    playhead_col(ws, c, bottom);
    const int64_t cur = g_ss.tv_cursor.load();
    if (focus >= 0 && focus < n && cur >= ws && cur < we) {
        const int x = (int)(30 + 18 * (cur - ws) / c);
        frame(x, top[focus], x + 16, top[focus + 1] - 2, sel_state == 1 ? AMBER : WHITE);
    }
    char v1[24] = "", v2[24] = "", v3[24] = "";
    // After the final commit the move is part of the notes, so the knob goes back to zero.
    const int64_t nudge = g.active && !fin ? g.nudge : 0;
    if (nudge) snprintf(v1, sizeof v1, "%+ld", (long)nudge);
    // The centre is no nudge and one whole step reaches the end: +120 at 240 per step gives 0.75.
    stepscr_knob_column(0, shift ? "Fine" : "Nudge", v1, 1,
                        (float)(0.5 + (double)nudge / (2.0 * (double)c)));
    if (first_vel >= 0) {
        fmt_len(v2, sizeof v2, longest, c);
        stepscr_knob_column(1, shift ? "Ticks" : "Length", v2, 0,
                            (float)((double)longest / (16.0 * (double)c)));
    } else {
        stepscr_knob_column(1, shift ? "Ticks" : "Length", "", 0, -1);
    }
    if (shift) {
        // Sixteen columns of 240 ticks make one bar, so c / 240 is the number of bars in the
        // window: 960 gives 4.
        snprintf(v3, sizeof v3, "%d", (int)(c / 240));
        stepscr_knob_column(2, "Bars", v3, 0, (float)(g_ss.tv_zoom.load() & 3) / 3.0f);
    } else if (first_vel >= 0) {
        snprintf(v3, sizeof v3, "%d", (int)std::lround(first_vel * 127));
        stepscr_knob_column(2, "Velocity", v3, 0, first_vel);
    } else {
        stepscr_knob_column(2, "Velocity", "", 0, -1);
    }
}

void paint_pad_view(int focused_row, int zoom) {
    const stepscr_snapshot_record& s = g_wsnap;
    const int shift = g_ss.shift.load();
    const int copy = g_ss.pv_copy.load();
    // Here a held copy wins over SHIFT for the first key, the reverse of the Track View.
    soft_keys(copy ? "Cancel" : shift ? "Cut" : "Copy", WHITE, shift ? nullptr : "Sel. Row",
              copy ? "Paste" : "Duplicate");
    if (shift) {
        const int w = text_width("Steps", 768);
        if (zoom) {
            fill(116, 15, 203, 32, WHITE);
            text(116 + (88 - w) / 2, 28, "Steps", 0, 768);
        } else {
            frame(116, 15, 203, 32, WHITE);
            text(116 + (88 - w) / 2, 28, "Steps", WHITE, 768);
        }
    }
    const int64_t c = s.step > 0 ? s.step : 240;
    const int ps = s.page_start;
    // page_start counts steps in this view, so its tick depends on the step size.
    const int64_t ws = (int64_t)ps * c;
    stepscr_header("PAD", ws);
    const int rows = s.rows > 0 ? s.rows : 8;
    const int r = GRID_H / rows;
    const int bottom = GRID_Y + GRID_H;
    // A range is shown only in the bank it was made in, since its mask holds pad numbers within a
    // bank.
    const int counts = g_ss.range_state.load() && g_ss.range_bank.load() == s.bank &&
                       g_ss.range_mask.load() != 0;
    const int rf = g_ss.range_first.load(), rl = g_ss.range_last.load(), rm = g_ss.range_mask.load();
    const uint32_t fcol = g_ss.range_state.load() == 1 ? AMBER : WHITE;
    if (counts) {
        // range_last is included in the range, hence the 1 added. Steps 2 to 5 give a = 2 and b =
        // 6, a strip from x 66 to 136.
        const int a = rf > ps ? rf : ps, b = rl + 1 < ps + 16 ? rl + 1 : ps + 16;
        if (b > a) fill(30 + 18 * (a - ps), 48, 28 + 18 * (b - ps), 50, STRIP);
        arrowheads(rf < ps, rl + 1 > ps + 16);
    }
    const int first_pad = s.window * rows;
    for (int i = 0; i < rows; i++) {
        const int y0 = GRID_Y + r * i;
        char label[8];
        snprintf(label, sizeof label, "%c%02d", 'A' + (s.bank & 7), (first_pad + i) % 16 + 1);
        const int ly = y0 + (r - 19) / 2 + 14;
        if (i == focused_row) {
            fill(1, ly - 12, 27, ly + 1, WHITE);
            text(2, ly, label, 0, 704);
        } else {
            text(2, ly, label, s.has_sound[i] ? GREY : DARK, 704);
        }
        const int pad = (s.window * rows + i) & 15;
        for (int k = 0; k < 16; k++) {
            const int step = ps + k;
            const int x0 = 30 + 18 * k, x1 = 46 + 18 * k;
            // Without a valid snapshot the length cannot be used, so the cells are drawn plain.
            if (s.valid && (int64_t)step * c >= s.length) {
                dotted(x0, y0, x1, y0 + r - 2);
                continue;
            }
            const bool in = counts && (rm >> pad & 1) && step >= rf && step <= rl;
            fill(x0, y0, x1, y0 + r - 2, in ? SEL : (i & 1) ? ODD : EVEN);
        }
    }
    column_lines(ws, c, s.length, s.valid, 1, bottom);
    if (s.valid) end_marker(ws, c, s.length, bottom);
    if (zoom) {
        // The frame runs in the pixel lines just outside the focused row: row 2 of 8 covers y 90
        // to 107 and is framed at 89 and 108.
        const int a = 51 + r * focused_row, b = 51 + r * (focused_row + 1);
        fill(0, a, 317, a, fcol);
        fill(0, b, 317, b, fcol);
        fill(0, a, 0, b, fcol);
        fill(317, a, 317, b, fcol);
    }
    pv_gesture g;
    {
        zov_guard l(g_gesture_lock);
        g = g_pvg;
    }
    // The final commit job clears the shared flag once it has written the gesture.
    if (!g_ss.pv_active.load() || g_ss.pv_serial.load() != g.serial) g.active = 0;
    int64_t an, al;
    int fin;
    applied_of(s.pv_applied, g.serial, &an, &al, &fin);
    const bool by_mark = s.pv_applied.serial == g.serial && s.pv_applied.marked && !fin;
    // The gesture counts pages of 16 steps. Its step outlines are drawn only while its own page is
    // the one on screen.
    const bool drawn = g.active && g.page * 16 == ps;
    const int cur = g_ss.cursor_step.load();
    const int fy0 = GRID_Y + r * focused_row, fy1 = fy0 + r - 2;
    // A gesture on single steps gives each one a frame two pixels thick. For a range, or with no
    // gesture here, the usual cursor frame is drawn instead.
    if (drawn && !g.range_mask && g.row == focused_row) {
        for (int k = 0; k < 16; k++)
            if (g.outline_mask >> k & 1) {
                frame(30 + 18 * k - 1, fy0 - 1, 46 + 18 * k + 1, fy1 + 1, WHITE);
                frame(30 + 18 * k, fy0, 46 + 18 * k, fy1, WHITE);
            }
    } else if (cur >= ps && cur < ps + 16) {
        frame(30 + 18 * (cur - ps), fy0, 46 + 18 * (cur - ps), fy1, fcol);
    }
    g_outline_count = 0;
    // The bar takes a little over half the row: 10 of 19 pixels.
    const int b = (int)((int64_t)r * 34500 / 65536);
    float kvel = -1;
    int64_t klen = 0, knudge = 0;
    int have = 0;
    for (int i = 0; i < s.event_count && i < k_snap_events; i++) {
        const stepscr_snap_event& e = s.events[i];
        if (e.row < 0 || e.row >= rows) continue;
        bool covered = false;
        if (g.active && by_mark) {
            // the notes the commits hold, never another note of the pad the shift brought in
            covered = e.marked != 0;
        } else if (g.active) {
            // Taking off the nudge already applied gives the place where the note began, so a note
            // stays covered while it moves away from its step.
            const int64_t base_abs = e.tick + ws - an;
            // A gesture begun by knob takes the step the note lies in; others take the nearest. At
            // 240 per step, tick 230 is step 0 for the first and step 1 for the second. Negative
            // ticks need the -1, because division would round them up to step 0.
            const int64_t st = g.knob_started ? (base_abs >= 0 ? base_abs / c : -1)
                                              : (base_abs + c / 2) / c;
            if (g.range_mask) {
                const int pad = (e.row + s.window * rows) & 15;
                covered = (g.range_mask >> pad & 1) && st >= g.range_first && st <= g.range_last;
            } else {
                const int64_t k = st - (int64_t)g.page * 16;
                covered = e.row == focused_row && k >= 0 && k < 16 && (g.outline_mask >> k & 1);
            }
        }
        int64_t tick = e.tick, len = e.length;
        float v = e.velocity;
        if (covered && !fin) {
            len += g.length - al;
            if (len < 1) len = 1;
            // Only the unwritten part of the nudge is added, and the result is kept inside the
            // sequence: with a length of 3840, a note at 3800 moved by 60 is drawn at 3839.
            int64_t abs_t = tick + ws + (g.nudge - an);
            if (s.length > 0 && abs_t > s.length - 1) abs_t = s.length - 1;
            if (abs_t < 0) abs_t = 0;
            tick = abs_t - ws;
            if (g.vel >= 1000) v = (float)(g.vel - 1000) / 127.0f;
        }
        if (tick < 0 || tick >= 16 * c) continue;
        const uint32_t col = scale(note_colour(v), e.row == focused_row ? 1.0 : 0.55);
        const int y0 = GRID_Y + r * e.row + (r - b - 1) / 2;
        const int x0 = (int)(30 + 18 * tick / c);
        int x1 = (int)(28 + 18 * (tick + len) / c);
        if (x1 < x0 + 1) x1 = x0 + 1;
        if (x1 > 316) x1 = 316;
        fill(x0, y0, x1, y0 + b - 1, col);
        if (covered) {
            if (g_outline_count < k_snap_events) g_outlines[g_outline_count++] = {x0, y0, x1, y0 + b - 1};
            // The first covered note sets the velocity shown, and the nudge is the gesture's own,
            // or zero once the final commit is in.
            if (!have) {
                have = 1;
                kvel = v < 0 ? 0 : v;
                knudge = fin ? 0 : g.nudge;
            }
            if (len > klen) klen = len;
        } else if (!have && !drawn && e.row == focused_row && e.tick + ws >= (int64_t)cur * c &&
                   e.tick + ws < (int64_t)(cur + 1) * c && kvel < 0) {
            // With no gesture on this page, the knobs describe the first note starting in the
            // cursor's step of the focused row. Nudge is then its distance from the step start: at
            // step 4 of 240 ticks, a note at 970 shows +10.
            kvel = v;
            klen = len;
            knudge = e.tick + ws - (int64_t)cur * c;
        }
    }
    for (int i = 0; i < g_outline_count; i++)
        stepscr_outline(g_outlines[i].x0, g_outlines[i].y0, g_outlines[i].x1, g_outlines[i].y1);
    playhead_col(ws, c, bottom);
    char v1[24] = "", v2[24] = "", v3[24] = "";
    if (kvel >= 0) {
        snprintf(v1, sizeof v1, "%+ld", (long)knudge);
        fmt_len(v2, sizeof v2, klen, c);
        snprintf(v3, sizeof v3, "%d", (int)std::lround(kvel * 127));
    }
    const float f1 = kvel >= 0 ? (float)(0.5 + (double)knudge / (2.0 * (double)c)) : -1;
    // A nudge of more than one step to the left gives a fraction below 0, which would empty the
    // bar. With a note present it is held at 0, full left.
    stepscr_knob_column(0, shift ? "Fine" : "Nudge", v1, 1, f1 < 0 && kvel >= 0 ? 0 : f1);
    stepscr_knob_column(1, shift ? "Ticks" : "Length", v2, 0,
                        kvel >= 0 ? (float)((double)klen / (16.0 * (double)c)) : -1);
    if (!shift) {
        stepscr_knob_column(2, "Velocity", v3, 0, kvel >= 0 ? kvel : -1);
    } else if (zoom) {
        int list[16];
        int count = 0;
        // The step list may be absent from the build; then all Time Correct values are offered in
        // index order.
        if (recq_step_list) {
            count = recq_step_list(list);
        } else {
            for (int i = 0; i < k_tc_count; i++) list[i] = i;
            count = k_tc_count;
        }
        int tc = -1;
        // Looks up the host's own step, not the one on screen. With no match tc stays -1, and the
        // column has neither value nor bar.
        for (int i = 0; i < k_tc_count; i++)
            if (tc_ticks(i) == s.host_step) tc = i;
        float f = -1;
        // Two entries are needed because the position is divided by count - 1: place 2 of 5 gives
        // 0.5.
        if (tc >= 0 && count >= 2) {
            int pos = 0;
            if (recq_pos) {
                pos = recq_pos(list, count, tc);
            } else {
                for (int i = 0; i < count; i++)
                    if (tc_ticks(list[i]) >= tc_ticks(tc)) pos = i;
            }
            if (pos >= 0) f = (float)pos / (float)(count - 1);
        }
        stepscr_knob_column(2, "Grid", tc >= 0 ? tc_names[tc] : "", 0, f);
    } else {
        // The index runs from 0 to 3 and stands for 1, 2, 4 or 8 bars.
        const int oi = g_ss.overview_index.load() & 3;
        snprintf(v3, sizeof v3, "%d", 1 << oi);
        stepscr_knob_column(2, "Bars", v3, 0, (float)oi / 3.0f);
    }
}

} // namespace

void stepscr_paint(int, int focused_row, int zoom) {
    // Nothing is kept from the last frame, so whatever a view leaves unpainted is 0.
    memset(g_canvas, 0, sizeof g_canvas);
    overlay_shift_arrow(g_canvas, k_canvas_w, k_canvas_h, 309, 217);
    if (g_ss.view.load() == 1)
        paint_track_view();
    else
        paint_pad_view(focused_row, zoom);
}
