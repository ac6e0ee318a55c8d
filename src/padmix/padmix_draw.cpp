// Pad Mix drawing thread: every 50 ms the periodic duties (edit end, close on a mode change,
// the pad mute-group commit, pick colours) and the main page, the insert list, the B2 label and
// the Fixed key.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/log.h"
#include "screen/knobval.h"
#include "screen/padled.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace {

// Colours are written as they stand into the pixel buffers. Plain 0 serves as black and equals a
// cleared buffer, so black text shows up because a white tab is filled first.
constexpr uint32_t k_white = 0xFFFFFF, k_grey = 0x808080, k_dark = 0x45454D, k_band = 0x2E2E33,
                   k_edge = 0x17171A, k_shadow = 0xA6A6A6, k_blue = 0x36B2FF, k_red = 0xD31145;

// One buffer per overlay row: 26 starts at screen y 9, 27 at y 40 and 28 at y 200, each 320 wide.
// Rows 29 and 42 are small labels with origins (106, 9) and (213, 9). The pages share the first
// three, so each drawing function has to clear or fully repaint what it uses.
uint32_t g_top[320 * 31], g_body[320 * 160], g_knobs[320 * 40], g_b2[107 * 28], g_b3[107 * 28];

// Remembers what the overlay rows show, so that a pass can skip unchanged ones. The last_* values
// are meaningful only together with drawn: a different page in drawn forces a full redraw, which
// lets pages share last_shift and the key values.
struct draw_state {
    int shown26 = 0, shown27 = 0, shown28 = 0, shown29 = 0, shown42 = 0;
    // What was drawn last: 0 main page, -2 effect page, -3 insert list, -4 mixer view, -1 nothing.
    int drawn = -1;
    int spectrum = 0; // the previous pass pointed the spectrum at an effect
    padmix_effect_snapshot last_fx{};
    int last_focus = -1;
    int last_cursor = -1, last_group = -1;
    // Counts the updates sent to the overlay. Code that bypasses update() must raise it itself.
    unsigned updates = 0;
    padmix_snapshot last{};
    int last_shift = -1, last_row = -1, last_vkey = -1, last_akey = -1;
    // A last_fixed of -1 means no Fixed key is drawn. last_pick holds level + 1, so that level 0
    // stays distinct from 0, which means no picking.
    int last_b2 = 0, last_cc = -1, last_fixed = -1, last_pick = 0;
    unsigned pass = 0;
} g_d;

// Takes screen coordinates with both corners inclusive, and (ox, oy) is the screen position of the
// buffer's first pixel. Pixels outside the buffer are skipped, so x 116 with ox 106 lands in
// column 10, and a shape may hang over the edge.
void fill(uint32_t* buf, int bw, int bh, int ox, int oy, int x0, int y0, int x1, int y1,
          uint32_t c) {
    for (int y = y0; y <= y1; y++) {
        const int ry = y - oy;
        if (ry < 0 || ry >= bh) continue;
        for (int x = x0; x <= x1; x++) {
            const int rx = x - ox;
            if (rx >= 0 && rx < bw) buf[ry * bw + rx] = c;
        }
    }
}

// The two axes differ: base is a screen y and is shifted by oy here, while cx must already be
// relative to the buffer. Callers for the B2 label therefore pass 160 - 106 = 54.
void centred(uint32_t* buf, int bw, int bh, int oy, int cx, int base, const char* t, uint32_t c,
             int size) {
    const int w = text_width(t, size);
    text_draw(buf, bw, bh, cx - w / 2, base - oy, t, c, size);
}

void update(int row, const uint32_t* pixels, int show) {
    g_d.updates++;
    overlay_update(row, pixels, show);
}

// Sends nothing when the row is already hidden, so it can be called on each pass. Clearing the
// flag makes the next page draw the row again.
void hide(int row, int& shown) {
    if (!shown) return;
    update(row, nullptr, 0);
    shown = 0;
}

// Setting drawn to -1 makes whichever page comes next redraw in full. Rows 29 and 42 are left
// alone, because row29_42() manages them even while the pages are hidden.
void hide_pages() {
    hide(26, g_d.shown26);
    hide(27, g_d.shown27);
    hide(28, g_d.shown28);
    g_d.drawn = -1;
    if (mixview_hide) mixview_hide();
}

// Slot rows are 26 pixels high from y 50, so slot index 3 covers 128 to 153 and the EQ row follows
// at 154 as row 4. The buffer starts at screen y 40, hence the - 40 in the text baselines.
void draw_body(const padmix_snapshot& s, int row) {
    memset(g_body, 0, sizeof g_body);
    for (int p = 0; p < s.slot_count && p < 4; p++) {
        const int top = 50 + 26 * p;
        const bool cur = p == row;
        if (cur) {
            // The band is one pixel narrower on each side than the edge fill beneath it, which
            // leaves a thin darker line at its left and right.
            fill(g_body, 320, 160, 0, 40, 4, top, 295, top + 25, k_edge);
            fill(g_body, 320, 160, 0, 40, 5, top, 294, top + 25, k_band);
        }
        char n[8];
        snprintf(n, sizeof n, "%d", p + 1);
        text_draw(g_body, 320, 160, 16, 67 + 26 * p - 40, n, k_grey, k_size_list);
        const padmix_row_info& r = s.rows[p];
        text_draw(g_body, 320, 160, 52, 67 + 26 * p - 40, r.present ? r.name : "Empty",
                  r.present ? k_white : k_dark, k_size_list);
        if (r.present) {
            const int by = 57 + 26 * p;
            fill(g_body, 320, 160, 0, 40, 280, by, 290, by + 10, k_white);
            // A disabled slot gets a hollow box: the inner 9 by 9 pixels of the 11 by 11 square
            // are repainted in the row's background, which is the band colour under the cursor.
            if (!r.enabled)
                fill(g_body, 320, 160, 0, 40, 281, by + 1, 289, by + 9, cur ? k_band : 0);
        }
    }
    if (s.eq_flag && s.level == PM_PAD) {
        if (row == 4) {
            fill(g_body, 320, 160, 0, 40, 4, 154, 295, 179, k_edge);
            fill(g_body, 320, 160, 0, 40, 5, 154, 294, 179, k_band);
        }
        if (fxfilter_icon) fxfilter_icon(g_body, 320, 160, 0, 40, 3, 4, 154, k_white);
        text_draw(g_body, 320, 160, 52, 171 - 40, "EQ", k_white, k_size_list);
        // Widths of seven one-pixel lines that form a small triangle pointing right.
        static const int widths[7] = {1, 2, 3, 4, 3, 2, 1};
        for (int i = 0; i < 7; i++)
            fill(g_body, 320, 160, 0, 40, 278, 163 + i, 278 + widths[i] - 1, 163 + i, k_grey);
    }
    if (s.hidden[0]) {
        char l1[96], l2[96] = {};
        snprintf(l1, sizeof l1, "%s", s.hidden);
        // Text wider than 288 pixels (320 less 16 on each side) is split at a comma. Without a
        // comma it stays on one line.
        if (text_width(l1, k_size_list) > 288 && strchr(l1, ',')) {
            char* cut = strrchr(l1, ',');
            while (cut) {
                *cut = 0;
                // Tries the last comma first and moves left until the first line fits. For "A, B,
                // C" it measures "A, B" and then "A".
                if (text_width(l1, k_size_list) <= 288) break;
                // Has to run while the current comma is still zeroed; otherwise strrchr would find
                // that same comma again.
                char* prev = strrchr(l1, ',');
                *cut = ',';
                // No earlier comma is left, so cut stays at the first one and the text is split
                // there even if the first line is still too wide.
                if (!prev) break;
                cut = prev;
            }
            if (cut) {
                *cut = 0;
                // l1 is a copy of the start of s.hidden, so an offset in one is valid in the
                // other. Reading from s.hidden recovers the text after the cut, including commas
                // overwritten in l1.
                const char* rest = s.hidden + (cut - l1) + 1;
                if (*rest == ' ') rest++;
                snprintf(l2, sizeof l2, "%s", rest);
            }
        }
        text_draw(g_body, 320, 160, 16, 171 - 40, l1, k_grey, k_size_list);
        if (l2[0]) text_draw(g_body, 320, 160, 16, 187 - 40, l2, k_grey, k_size_list);
    }
}

// Draws the level tab on the left, the fixed "Ch. Mixer" label in the middle and the action for
// the selected row on the right. Shift turns the first into "Rename" on levels up to PM_SUBMIX and
// changes the third.
void draw_top(const padmix_snapshot& s, int row, int shift) {
    memset(g_top, 0, sizeof g_top);
    const int level = s.level;
    char title[48];
    snprintf(title, sizeof title, "%s", s.title[0] ? s.title : pm_level_name(level));
    if (shift && level <= PM_SUBMIX) snprintf(title, sizeof title, "Rename");
    // Characters are dropped until the title is at most 79 pixels wide, which fits the 88-pixel
    // tab (x 10 to 97). Trailing spaces then go too, since they would push the centred text to the
    // left.
    size_t len = strlen(title);
    while (len > 0 && text_width(title, k_size_small) > 79) title[--len] = 0;
    while (len > 0 && title[len - 1] == ' ') title[--len] = 0;
    if (shift && level <= PM_SUBMIX) {
        centred(g_top, 320, 31, 9, 54, 23, title, k_white, k_size_small);
    } else {
        fill(g_top, 320, 31, 0, 9, 10, 9, 97, 28, k_white);
        fill(g_top, 320, 31, 0, 9, 10, 29, 97, 29, k_shadow);
        centred(g_top, 320, 31, 9, 54, 23, title, 0, k_size_small);
        int x = 31;
        // The mark of the current level is 13 pixels wide and the others 7, with gaps of 4. The
        // total is 13 + 21 + 12 = 46 pixels from x 31, which centres the marks under the title at
        // x 54.
        for (int i = 0; i < 4; i++) {
            const int w = i == level ? 13 : 7;
            fill(g_top, 320, 31, 0, 9, x, 33, x + w - 1, 35, i == level ? k_white : k_dark);
            x += w + 4;
        }
    }
    centred(g_top, 320, 31, 9, 160, 23, "Ch. Mixer", k_white, k_size_small);
    fill(g_top, 320, 31, 0, 9, 151, 33, 157, 35, k_dark);
    fill(g_top, 320, 31, 0, 9, 162, 33, 168, 35, k_dark);
    const bool eq = row == 4 && s.eq_flag;
    // The bounds are tested before rows[row] is read, because row can be 4 for the EQ. With shift
    // held, an EQ or empty row therefore gets no label on the right.
    const bool present = row >= 0 && row < s.slot_count && row < 4 && s.rows[row].present;
    if (!shift) {
        centred(g_top, 320, 31, 9, 265, 23, eq || present ? "Edit" : "Insert", k_blue,
                k_size_small);
    } else if (present) {
        bool remove = false;
        // On the master, the slot used by knobfx or an effect known to knobfx_perf_of is labelled
        // "Remove" instead of "Delete". This changes the label alone.
        if (level == PM_MASTER)
            remove = (knobfx_slot() == row) || (knobfx_perf_of(s.rows[row].uid) != 0);
        centred(g_top, 320, 31, 9, 265, 23, remove ? "Remove" : "Delete", k_red, k_size_small);
    }
}

void draw_knobs(const padmix_snapshot& s, int shift) {
    memset(g_knobs, 0, sizeof g_knobs);
    char text[24] = {};
    // Gain is linear and shown in decibels: 1.0 gives "+0.0" and 0.5 gives "-6.0". Zero is handled
    // apart because its logarithm is minus infinity, and a negative gain leaves the text empty.
    if (s.gain > 0)
        snprintf(text, sizeof text, "%+.1f", 20.0 * log10((double)s.gain));
    else if (s.gain == 0)
        snprintf(text, sizeof text, "-inf");
    text_knob(g_knobs, 320, 40, 200, 0, "Vol", text, 0, s.volume < 0 ? 0 : s.volume, k_white,
              k_white);
    // With shift on a track, the third knob shows the MIDI channel in place of the output. A
    // negative channel keeps the output display.
    if (shift && s.level == PM_TRACK && s.midi_channel >= 0) {
        const int c = s.midi_channel;
        if (c == 0)
            snprintf(text, sizeof text, "Glob.");
        else if (c == 17)
            snprintf(text, sizeof text, "Off");
        else
            snprintf(text, sizeof text, "Ch %d", c);
        // Spreads the choices over the ring in 17 steps: Off is 0, Glob. is 1/17, channel 1 is
        // 2/17 and channel 16 is 17/17, a full ring.
        const float ring = (float)(c == 17 ? 0 : (c == 0 ? 1 : c + 1)) / 17.0f;
        text_knob_info(g_knobs, 320, 40, 200, 2, "MIDI", text, 0, ring, k_white, k_white);
    } else {
        // Shortens the prefix and keeps the rest as it is, so "Track 3" becomes "Trk 3".
        if (strncmp(s.output, "Track", 5) == 0)
            snprintf(text, sizeof text, "Trk%s", s.output + 5);
        else
            snprintf(text, sizeof text, "%s", s.output);
        text_knob_info(g_knobs, 320, 40, 200, 2, "Out", text, 0, s.zone < 0 ? 0 : s.zone, k_white,
                       k_white);
    }
    // group_range is the divisor for the ring below, so a range of zero must leave the knob out.
    const bool k2 = s.mute_group >= 0 && s.group_range > 0;
    if (k2) {
        if (s.mute_group == 0)
            snprintf(text, sizeof text, "-");
        else
            snprintf(text, sizeof text, "%d", s.mute_group);
        const char* label = s.level == PM_PAD ? "Pad Grp" : (s.level == PM_TRACK ? "Trk Grp" : "Sub Grp");
        text_knob(g_knobs, 320, 40, 200, 1, label, text, 0,
                  (float)s.mute_group / (float)s.group_range, k_white, k_white);
    }
    for (int k = 0; k < 3; k++) {
        // The middle knob is not drawn without a mute group, so it must not get a pickup arrow
        // either.
        if (k == 1 && !k2) continue;
        const float d = padmix_pickup(k);
        if (d != 0) text_knob_arrow(g_knobs, 320, 40, 200, k, k_white, d);
    }
}

// Copies a snapshot and redraws only the strips whose inputs differ from the last pass. Kind 1
// gives up the top strip and kind 2 the knob strip; their shown flags drop to 0, so they are
// redrawn once the kind changes back.
void main_page(int kind) {
    if (g_d.pass % 4 == 0) padmix_post_rebuild();
    padmix_snapshot s;
    padmix_snapshot_copy(&s);
    // The snapshot may still belong to the level just left. Returning here keeps the previous
    // picture and the saved state, and a later pass tries again.
    if (s.level != g_pm.level.load()) return;
    const int row = g_pm.row.load(), shift = g_pm.shift.load();
    // The comparison is by bytes, so every field of the snapshot counts as a change. Testing drawn
    // as well is needed because another page may have overwritten the shared buffers.
    const bool changed = g_d.drawn != 0 || memcmp(&s, &g_d.last, sizeof s) != 0;
    if (changed || row != g_d.last_row || !g_d.shown27) {
        draw_body(s, row);
        update(27, g_body, 1);
        g_d.shown27 = 1;
    }
    if (kind == 1) {
        hide(26, g_d.shown26);
    } else if (changed || row != g_d.last_row || shift != g_d.last_shift || !g_d.shown26) {
        draw_top(s, row, shift);
        update(26, g_top, 1);
        g_d.shown26 = 1;
    }
    // These keys are not part of the snapshot and are compared separately. A change in either
    // redraws the knob strip alone.
    const int vkey = knobval_key(), akey = padmix_arrow_key();
    if (kind == 2) {
        hide(28, g_d.shown28);
    } else if (changed || shift != g_d.last_shift || vkey != g_d.last_vkey ||
               akey != g_d.last_akey || !g_d.shown28) {
        draw_knobs(s, shift);
        update(28, g_knobs, 1);
        g_d.shown28 = 1;
    }
    // Saved after all three strips have been compared; storing it earlier would hide the change
    // from the strips below.
    g_d.last = s;
    g_d.last_row = row;
    g_d.last_shift = shift;
    g_d.last_vkey = vkey;
    g_d.last_akey = akey;
    g_d.drawn = 0;
}

// The list's body spans rows 27 and 28 (y 40-239): everything goes into both, each clipped.
struct canvas {
    uint32_t* buf;
    // h is the buffer's height and oy the screen y of its first line.
    int h, oy;
};
const canvas k_canvas[2] = {{g_body, 160, 40}, {g_knobs, 40, 200}};

void canvas_fill(int x0, int y0, int x1, int y1, uint32_t c) {
    for (const canvas& cv : k_canvas) fill(cv.buf, 320, cv.h, 0, cv.oy, x0, y0, x1, y1, c);
}
// Text more than about 20 pixels outside a buffer is skipped. Baseline 191 is drawn in both: at
// 151 in the body and at -9 in the knob strip, so parts reaching below y 199 are not lost.
void canvas_text(int x, int base, const char* t, uint32_t c) {
    for (const canvas& cv : k_canvas)
        if (base - cv.oy > -20 && base - cv.oy < cv.h + 20)
            text_draw(cv.buf, 320, cv.h, x, base - cv.oy, t, c, k_size_list);
}
void canvas_icon(int group, int x, int y) {
    if (!fxfilter_icon || group < 1 || group > 6) return; // icons exist for groups 1-6 only
    for (const canvas& cv : k_canvas) fxfilter_icon(cv.buf, 320, cv.h, 0, cv.oy, group, x, y, k_white);
}

const char* group_name(int g) {
    // Index 0 is a blank so that group numbers 1 to 6 can be used directly.
    static const char* const names[7] = {"",         "Delay/Reverb", "Dynamics",  "EQ/Filter",
                                         "Harmonic", "Modulation",   "Vintage"};
    return g >= 1 && g <= 6 ? names[g] : "";
}

} // namespace

// The back chevron and "Back" of the insert list and the effect page.
void pm_draw_back(uint32_t* top) {
    for (int c = 0; c <= 5; c++) {
        const int x0 = 14 + c, x1 = x0 + (c == 5 ? 1 : 2);
        fill(top, 320, 31, 0, 9, x0, 22 - c, x1, 22 - c, k_white);
        fill(top, 320, 31, 0, 9, x0, 23 + c, x1, 23 + c, k_white);
    }
    text_draw(top, 320, 31, 44, 27 - 9, "Back", k_white, k_size_small);
}

namespace {

void list_top(const pm_list_model& l) {
    memset(g_top, 0, sizeof g_top);
    pm_draw_back(g_top);
    char label[32], title[48];
    snprintf(label, sizeof label, "%s", l.title);
    size_t len = strlen(label);
    // Shortens the label rather than the finished title, so the slot number survives however long
    // the name is. The slot index counts from 0, hence the + 1.
    for (;;) {
        snprintf(title, sizeof title, "%s Slot %d", label, l.slot + 1);
        if (len == 0 || text_width(title, k_size_small) < 137) break;
        label[--len] = 0;
        while (len > 0 && label[len - 1] == ' ') label[--len] = 0;
    }
    // With the label used up, the format above would leave a leading space and shift the centred
    // text.
    if (!len) snprintf(title, sizeof title, "Slot %d", l.slot + 1);
    centred(g_top, 320, 31, 9, 160, 27, title, k_grey, k_size_small);
    centred(g_top, 320, 31, 9, 266, 27, "Select", k_white, k_size_small);
}

// Draws up to seven rows into the body and knob buffers together. Row tops are 44 + 26 * r, so the
// seventh starts at y 200, in the knob strip.
void list_body(const pm_list_model& l, int cursor, int open_group) {
    memset(g_body, 0, sizeof g_body);
    memset(g_knobs, 0, sizeof g_knobs);
    int order[k_list_order_max];
    const int n = padmix_list_order(&l, open_group, order);
    // Keeps the cursor on the fourth visible row where possible. With n = 20, cursor 10 gives
    // first = 7; cursor 19 gives 13, the last full window; cursor 1 gives -2, raised to 0 below,
    // as are lists shorter than seven.
    int first = cursor - 3 < n - 7 ? cursor - 3 : n - 7;
    if (first < 0) first = 0;
    for (int r = 0; r < 7 && first + r < n; r++) {
        const int at = first + r, top = 44 + 26 * r, base = 61 + 26 * r;
        if (at == cursor) {
            canvas_fill(4, top, 295, top + 25, k_edge);
            canvas_fill(5, top, 294, top + 25, k_band);
        }
        const int item = order[at];
        // A negative value is a group header holding minus the group number; zero and above index
        // l.entries.
        if (item < 0) {
            const int g = -item;
            canvas_icon(g, 4, top);
            canvas_text(52, base, group_name(g), k_white);
            if (g == open_group) {
                for (int i = 0; i < 4; i++)
                    canvas_fill(275 + i, 55 + 26 * r + i, 281 - i, 55 + 26 * r + i, k_grey);
            } else {
                static const int widths[7] = {1, 2, 3, 4, 3, 2, 1};
                for (int i = 0; i < 7; i++)
                    canvas_fill(278, 53 + 26 * r + i, 278 + widths[i] - 1, 53 + 26 * r + i, k_grey);
            }
            continue;
        }
        const fx_pick_item& e = l.entries[item];
        // Entries with an index below l.hidden are treated as ungrouped even when categories are
        // on. Grouped ones are indented and have no icon, since their header already shows it.
        const bool grouped = l.categories && item >= l.hidden && e.group >= 1 && e.group <= 6;
        if (grouped) {
            canvas_text(64, base, e.name, k_white);
        } else {
            canvas_icon((int)e.group, 4, top);
            canvas_text(52, base, e.name, k_white);
        }
    }
}

void list_page(int kind) {
    pm_list_model l;
    pm_list_copy(&l);
    const int cursor = g_pm.list_cursor.load(), group = g_pm.list_open_group.load();
    const bool fresh = g_d.drawn != -3;
    // Row 28 counts here because list_body fills both buffers at once: when the knob strip is free
    // again, the whole list is redrawn to fill it.
    if (cursor != g_d.last_cursor || group != g_d.last_group || fresh || !g_d.shown27 ||
        (!g_d.shown28 && kind != 2)) {
        list_body(l, cursor, group);
        update(27, g_body, 1);
        g_d.shown27 = 1;
        if (kind == 2) {
            hide(28, g_d.shown28);
        } else {
            update(28, g_knobs, 1);
            g_d.shown28 = 1;
        }
    }
    if (kind == 1) {
        hide(26, g_d.shown26);
    } else if (fresh || !g_d.shown26) {
        list_top(l);
        update(26, g_top, 1);
        g_d.shown26 = 1;
    }
    g_d.last_cursor = cursor;
    g_d.last_group = group;
    g_d.drawn = -3;
}

// Aims the spectrum at the current source and records whether one is set, so that padmix_draw_pass
// or effect_page can release it later. A source of 0 means none.
void point_spectrum() {
    const uint64_t fx = g_pm.spectrum_source.load();
    if (eq_vis_target) eq_vis_target(fx);
    g_d.spectrum = fx != 0;
    eq_spectrum_tick();
}

// Handles three kinds of page. The killeq and filter pages follow the spectrum and are repainted
// on each pass; the others are repainted on a change. Slow values are refreshed every fourth pass,
// meters on each pass that shows them.
void effect_page(int kind) {
    if (g_d.pass % 4 == 0) ui_once_post(g_pj.page_refresh, padmix_effect_page_refresh);
    padmix_effect_snapshot s;
    pm_effect_snapshot_copy(&s);
    if (s.limiter || s.gr_readout) ui_once_post(g_pj.meters, padmix_meter_refresh);
    const bool fresh = g_d.drawn != -2;
    const bool changed = fresh || memcmp(&s, &g_d.last_fx, sizeof s) != 0;
    const int shift = g_pm.shift.load(), focus = g_pm.focus_column.load();
    const int vkey = knobval_key(), akey = padmix_arrow_key();
    if (s.valid && s.killeq) {
        point_spectrum();
        const uint64_t k = g_pm.page_killeq.load();
        // The ops carry the page's handle as their context, and the five knob positions are read
        // through them now instead of from the snapshot.
        eq_knob_ops ops{reinterpret_cast<void*>(k), padmix_killeq_get, padmix_killeq_set, nullptr};
        float knobs[5];
        for (int i = 0; i < 5; i++) knobs[i] = eq_knob_cur(&ops, i);
        eq_draw(g_body, 320, 160, 40, 88, knobs, shift, !s.enabled); // it clears the buffer first
        padmix_draw_effect_header(g_body, s);
        if (g_pm.page_level == PM_MASTER && padmix_take_test(pm_cmd_target())) {
            const char* t = "No automation on the master";
            text_draw(g_body, 320, 160, 160 - text_width(t, k_size_small) / 2, 104 - 40, t,
                      k_white, k_size_small);
        }
        update(27, g_body, 1);
        g_d.shown27 = 1;
        if (kind == 2) {
            hide(28, g_d.shown28);
        } else {
            // The same drawing call as for the body, with origin y 200 instead of 40, so the two
            // strips form one continuous picture.
            eq_draw(g_knobs, 320, 40, 200, 88, knobs, shift, !s.enabled);
            update(28, g_knobs, 1);
            g_d.shown28 = 1;
        }
    } else if (s.valid && pm_filter_page(s)) {
        point_spectrum();
        padmix_draw_effect_page(g_body, s, shift);
        // A row already on screen gets its pixels replaced through the rectangle call; a hidden
        // one needs the full update, which also shows it. The counter is raised by hand because
        // update() is bypassed.
        if (g_d.shown27) {
            g_d.updates++;
            overlay_update_rect(27, g_body, 0, 40, 320, 160);
        } else {
            update(27, g_body, 1);
            g_d.shown27 = 1;
        }
    } else {
        // Leaving a spectrum page for a plain one releases the target once; the flag keeps later
        // passes from repeating it.
        if (g_d.spectrum && eq_vis_target) eq_vis_target(0);
        g_d.spectrum = 0;
        if (changed || shift != g_d.last_shift || !g_d.shown27) {
            padmix_draw_effect_page(g_body, s, shift);
            update(27, g_body, 1);
            g_d.shown27 = 1;
        }
    }
    if (kind == 1) {
        hide(26, g_d.shown26);
    } else if (changed || !g_d.shown26) {
        pm_draw_effect_top(g_top, s);
        update(26, g_top, 1);
        g_d.shown26 = 1;
    }
    // The killeq branch has already dealt with row 28, so drawing the ordinary knobs here would
    // overwrite it.
    if (!(s.valid && s.killeq)) {
        if (kind == 2) {
            hide(28, g_d.shown28);
        } else if (changed || shift != g_d.last_shift || focus != g_d.last_focus ||
                   vkey != g_d.last_vkey || akey != g_d.last_akey || !g_d.shown28) {
            pm_draw_effect_knobs(g_knobs, s, shift, focus);
            update(28, g_knobs, 1);
            g_d.shown28 = 1;
        }
    }
    g_d.last_fx = s;
    g_d.last_shift = shift;
    g_d.last_focus = focus;
    g_d.last_vkey = vkey;
    g_d.last_akey = akey;
    g_d.drawn = -2;
}

// State 0 shows no B2 label, 1 shows "Flex Beat", 2 "Pad FX" and 3 the text from colorcomp_label.
// The Fixed key on row 42 accompanies state 2 alone.
void row29_42() {
    const int st = pm_padfx_state();
    char label[16] = {};
    // The returned counter is compared instead of the text to notice a new label. Without the
    // function the label stays empty and the counter 0.
    const int counter = colorcomp_label ? colorcomp_label(label, 12) : 0;
    if (st == 0) {
        hide(29, g_d.shown29);
    } else if (st != g_d.last_b2 || !g_d.shown29 || (st == 3 && counter != g_d.last_cc)) {
        memset(g_b2, 0, sizeof g_b2);
        if (st == 3) {
            label[11] = 0;
            centred(g_b2, 107, 28, 9, 160 - 106, 23, label, k_white, k_size_small);
        } else {
            fill(g_b2, 107, 28, 106, 9, 116, 9, 203, 28, k_white);
            fill(g_b2, 107, 28, 106, 9, 116, 29, 203, 29, k_shadow);
            centred(g_b2, 107, 28, 9, 160 - 106, 23, st == 1 ? "Flex Beat" : "Pad FX", 0,
                    k_size_small);
            // The wide mark changes sides with the state: 148-160 and 165-171 for state 1, 148-154
            // and 159-171 for state 2. Both end at the same x.
            const int w1 = st == 1 ? 13 : 7, w2 = st == 1 ? 7 : 13;
            fill(g_b2, 107, 28, 106, 9, 148, 33, 148 + w1 - 1, 35, st == 1 ? k_white : k_dark);
            fill(g_b2, 107, 28, 106, 9, 148 + w1 + 4, 33, 148 + w1 + 3 + w2, 35,
                 st == 2 ? k_white : k_dark);
        }
        update(29, g_b2, 1);
        g_d.shown29 = 1;
    }
    g_d.last_b2 = st;
    g_d.last_cc = counter;
    if (st == 2) {
        const int v = settings_padfx_fixed();
        if (v != g_d.last_fixed || !g_d.shown42) {
            memset(g_b3, 0, sizeof g_b3);
            text_toggle_b3(g_b3, 107, 28, 213, 9, "Fixed", v);
            update(42, g_b3, 1);
            g_d.shown42 = 1;
            g_d.last_fixed = v;
        }
    } else if (g_d.last_fixed >= 0 || g_d.shown42) {
        // Resetting last_fixed as well as the shown flag forces a fresh drawing when state 2
        // returns.
        hide(42, g_d.shown42);
        g_d.last_fixed = -1;
    }
}

// Repeats the screen test made before posting, because the screen may have changed by the time the
// job runs. The exchange means the end is logged once, even if editing was cleared in between.
void edit_end_job(void*) {
    ui_once_begin(g_pj.edit_end);
    const uint64_t m = g_pm.mode_manager.load();
    const uint32_t base = pm_base_mode(m);
    const uint32_t eff = pm_current_screen(m);
    if (base == k_mode_fxselect || eff == k_mode_colorcomp || eff == k_mode_padfx ||
        eff == k_top_flexbeat)
        return;
    if (g_pm.editing.exchange(0)) zov_log("padmix: edit screen closed -- edit ended\n");
}

} // namespace

// One pass of the drawing thread (the thread sleeps 50 ms between passes).
void padmix_draw_pass() {
    // The batch is closed at the very end, so this function must not return early; a page that
    // gives up returns from its own function.
    overlay_batch_begin();
    // The spectrum follows an effect only while its page is up.
    if (g_d.spectrum && !(g_pm.page_open.load() && g_pm.open.load())) {
        if (eq_vis_target) eq_vis_target(0);
        g_d.spectrum = 0;
    }
    const uint64_t m = g_pm.mode_manager.load();
    if (g_pm.editing.load()) {
        const uint32_t base = pm_base_mode(m);
        const uint32_t eff = pm_current_screen(m);
        if (base != k_mode_fxselect && eff != k_mode_colorcomp && eff != k_mode_padfx &&
            eff != k_top_flexbeat)
            ui_once_post(g_pj.edit_end, edit_end_job);
    }
    // The exchange makes sure that just one thread that clears the flag here sees the old value,
    // so the message is not logged for a close made elsewhere.
    if (g_pm.open.load() && pm_base_mode(m) != k_mode_riruve && g_pm.open.exchange(0))
        zov_log("padmix: closed by a mode change\n");
    // Zero means no commit is waiting. Otherwise it is posted once 500 ms have passed, or at once
    // when the page is closed. Standing after the mode check, it also catches a close made in this
    // same pass.
    const int64_t since = g_pm.commit_ms.load();
    if (since && (pm_now_ms() - since > 499 || !g_pm.open.load()))
        ui_once_post(g_pj.commit, padmix_mute_commit_job);
    const bool open = g_pm.open.load();
    const int level = g_pm.level.load();
    const int view = !open ? 0 : (level == PM_CHMIX ? 1 : (level == PM_PADMIX ? 2 : 0));
    if (mixmeter_tick) mixmeter_tick(view);
    padled_padfx_mode(open);
    const int pick = pm_pick_ok() ? level + 1 : 0;
    // Posts the colour refresh on a change of level or when picking starts or stops, not on each
    // pass.
    if (pick != g_d.last_pick) {
        g_d.last_pick = pick;
        ui_once_post(g_pj.colours, pm_refresh_colours_job);
    }
    if (g_d.pass % 4 == 0 && colorcomp_tick) colorcomp_tick();
    row29_42();
    const int kind = pm_screen_kind();
    // These conditions take precedence over all pages: closed, another base mode, an open question
    // or screen kind 3.
    if (!open || pm_base_mode(m) != k_mode_riruve || g_psvc.question() || kind == 3) {
        hide_pages();
    } else if (g_pm.generation.load() >= g_pm.wanted_generation.load()) {
        // Reached once the built generation has caught up with the wanted one; until then the last
        // picture stays up. The list is tested before the effect page, so it wins when both are
        // open.
        if (g_pm.list_open.load()) {
            // The mixer view has to be taken down before another page draws. The page then finds
            // drawn at -4 and redraws everything.
            if (g_d.drawn == -4 && mixview_hide) mixview_hide();
            list_page(kind);
        } else if (g_pm.page_open.load()) {
            if (g_d.drawn == -4 && mixview_hide) mixview_hide();
            effect_page(kind);
        } else if (level == PM_CHMIX || level == PM_PADMIX) {
            // Receives the addresses of the shown flags so that it and the other pages work on the
            // same record of visible rows. The comparison with -4 tells it that this is its first
            // frame.
            if (mixview_frame)
                mixview_frame(view, kind, "Pad", g_pm.shift.load(), g_d.drawn != -4, &g_d.shown26,
                              &g_d.shown27, &g_d.shown28);
            g_d.drawn = -4;
        } else {
            if (g_d.drawn == -4 && mixview_hide) mixview_hide();
            main_page(kind);
        }
    }
    // Counted at the end, so the very first pass has number 0 and already runs the duties done
    // every fourth pass.
    g_d.pass++;
    overlay_batch_end();
}

// Returns the live buffer, not a copy, so later passes change its contents. Rows not drawn here
// give a null pointer.
const uint32_t* padmix_draw_buffer_for_test(int row) {
    return row == 26 ? g_top : row == 27 ? g_body : row == 28 ? g_knobs : row == 29 ? g_b2
                                                                  : row == 42 ? g_b3 : nullptr;
}
int padmix_draw_shown_for_test(int row) {
    return row == 26 ? g_d.shown26 : row == 27 ? g_d.shown27 : row == 28 ? g_d.shown28
                                   : row == 29 ? g_d.shown29 : row == 42 ? g_d.shown42 : 0;
}
unsigned padmix_draw_updates_for_test() { return g_d.updates; }

void* padmix_draw_thread(void*) {
    for (;;) {
        // The sleep comes on top of the time the pass takes, so the period is at least 50 ms and
        // the every-fourth-pass duties run about every 200 ms or slower.
        usleep(50000);
        padmix_draw_pass();
    }
    return nullptr;
}
