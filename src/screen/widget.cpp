// Widgets in the host's style: B2/B3 button boxes, knob captions with value bars, the focus
// frame of a knob column and the soft-takeover arrows. Coordinates are screen coordinates.
#include "screen/text.h"
#include "screen/knobval.h"

#include <cstdlib>


namespace {
// Left edges of the three knob columns in screen x. A column is 74 pixels wide with both ends
// counted, so column 0 covers 15 to 88.
constexpr int k_col_x[3] = {15, 121, 228};
constexpr uint32_t k_white = 0xffffff, k_black = 0, k_unlit = 0x45454d;

// A window onto a pixel buffer whose top left corner sits at screen position (ox, oy). Drawing
// code passes screen coordinates throughout, and put moves them into the buffer and drops what
// falls outside.
struct canvas {
    uint32_t* buf;
    int w, h, ox, oy;
    void put(int sx, int sy, uint32_t c) const {
        // With oy at 200, screen row 230 lands in buffer row 30; a row above 200 turns negative
        // and is clipped.
        int x = sx - ox, y = sy - oy;
        if (!buf || x < 0 || y < 0 || x >= w || y >= h) return;
        buf[(size_t)y * w + x] = c;
    }
    void hline(int x0, int x1, int y, uint32_t c) const {
        for (int x = x0; x <= x1; x++) put(x, y, c);
    }
    void vline(int x, int y0, int y1, uint32_t c) const {
        for (int y = y0; y <= y1; y++) put(x, y, c);
    }
    // text_draw works in buffer coordinates, so the origin is taken off going in, and ox is added
    // to the result to make it a screen x again.
    int text(int sx, int sy, const char* t, uint32_t c, int size) const {
        return text_draw(buf, w, h, sx - ox, sy - oy, t, c, size) + ox;
    }
};

bool empty(const char* s) { return !s || !*s; }

// The top and bottom edges run between the sides, not over them. A side range shorter than the box
// therefore leaves the corners open, as B3 does with sides 10 to 35 in a box of rows 9 to 36.
int toggle(const canvas& cv, int l, int r, int top, int bottom, int side_top, int side_bottom,
           int centre, int base, const char* label, int on) {
    cv.vline(l, side_top, side_bottom, k_white);
    cv.vline(r, side_top, side_bottom, k_white);
    cv.hline(l + 1, r - 1, top, k_white);
    cv.hline(l + 1, r - 1, bottom, k_white);
    // The fill has to come before the label, which is then drawn in black on white.
    if (on)
        for (int y = top; y <= bottom; y++) cv.hline(l + 1, r - 1, y, k_white);
    if (empty(label)) return centre;
    int x = centre - text_width(label, k_size_caption) / 2;
    return cv.text(x, base, label, on ? k_black : k_white, k_size_caption);
}

void knob_common(uint32_t* buffer, int w, int h, int oy, int column, const char* label,
                 const char* value, int bipolar, float level, uint32_t colour,
                 uint32_t value_colour, int ask_setting) {
    if (column < 0 || column > 2) return;
    const canvas cv{buffer, w, h, 0, oy};
    const int c = k_col_x[column];
    const bool has_label = !empty(label), has_value = !empty(value);
    int mode = 0;
    // The setting is asked only when both texts exist, so a lone label or value is shown whatever
    // it says.
    if (ask_setting && has_label && has_value) mode = knobval_show(column);
    if (mode == 2) {
        cv.text(c + 1, 222, value, colour, k_size_caption);
    } else if (mode == 1) {
        cv.text(c + 1, 222, label, colour, k_size_caption);
    } else if (has_label && has_value && !text_knob_fits(label, value)) {
        // Without room for both, the value wins and takes the label's place and colour.
        cv.text(c + 1, 222, value, colour, k_size_caption);
    } else {
        if (has_label) cv.text(c + 1, 222, label, colour, k_size_caption);
        // Right-aligned: the value's width is taken off so that it ends at c + 73.
        if (has_value)
            cv.text(c + 73 - text_width(value, k_size_caption), 222, value, value_colour,
                    k_size_caption);
    }
    // A negative level means no bar at all, not even the unlit track.
    if (level < 0) return;
    // Rounds to the nearest pixel after capping at 1. A level of 0.5 gives 36.5 + 0.5 = 37,
    // exactly the centre tick.
    int f = (int)((level > 1 ? 1.0f : level) * 73 + 0.5f);
    int lo = c, hi = c + f;
    if (bipolar) {
        // A bipolar bar grows from the centre towards the level: 0.25 gives f = 18 and lights c +
        // 18 to c + 37.
        lo = c + f < c + 37 ? c + f : c + 37;
        hi = c + f > c + 37 ? c + f : c + 37;
    }
    for (int y = 230; y <= 233; y++)
        for (int x = c; x <= c + 73; x++) cv.put(x, y, x >= lo && x <= hi ? colour : k_unlit);
    if (bipolar) cv.vline(c + 37, 228, 229, value_colour);
}

// Coverage of each arrow pixel: 0 leaves the background, 255 replaces it. text_knob_arrow mirrors
// the columns for the left arrow.
const uint8_t k_arrow[10][7] = {
    {171, 5, 0, 0, 0, 0, 0},         {255, 221, 56, 0, 0, 0, 0},
    {255, 255, 255, 126, 0, 0, 0},   {255, 255, 255, 255, 195, 31, 0},
    {255, 255, 255, 255, 255, 246, 82}, {255, 255, 255, 255, 255, 246, 82},
    {255, 255, 255, 255, 195, 31, 0}, {255, 255, 255, 126, 0, 0, 0},
    {255, 221, 56, 0, 0, 0, 0},      {171, 5, 0, 0, 0, 0, 0},
};
} // namespace

int text_toggle_b2(uint32_t* buffer, int w, int h, int ox, int oy, const char* label, int on) {
    return toggle(canvas{buffer, w, h, ox, oy}, 116, 203, 15, 32, 15, 32, 160, 28, label, on);
}

int text_toggle_b3(uint32_t* buffer, int w, int h, int ox, int oy, const char* label, int on) {
    return toggle(canvas{buffer, w, h, ox, oy}, 223, 310, 9, 36, 10, 35, 267, 27, label, on);
}

ZOV_REPLACEABLE void text_knob(uint32_t* buffer, int w, int h, int oy, int column,
                               const char* label, const char* value, int bipolar, float level,
                               uint32_t colour, uint32_t value_colour) {
    knob_common(buffer, w, h, oy, column, label, value, bipolar, level, colour, value_colour, 1);
}

ZOV_REPLACEABLE void text_knob_info(uint32_t* buffer, int w, int h, int oy, int column,
                                    const char* label, const char* value, int bipolar, float level,
                                    uint32_t colour, uint32_t value_colour) {
    knob_common(buffer, w, h, oy, column, label, value, bipolar, level, colour, value_colour, 0);
}

// Label, a gap of 5 pixels and value must fit in 74 pixels: widths 30 and 38 make 73 and fit, 30
// and 39 do not.
int text_knob_fits(const char* label, const char* value) {
    return text_width(label, k_size_caption) + 5 + text_width(value, k_size_caption) < 74;
}

// Draws two nested frames, open at the bottom. The frame for column 0 runs from 4 to 101, around
// the caption's 15 to 88.
void text_knob_focus(uint32_t* buffer, int w, int h, int oy, int column, uint32_t outer,
                     uint32_t inner) {
    const canvas cv{buffer, w, h, 0, oy};
    const int o = 106 * column;
    cv.hline(o + 4, o + 101, 202, outer);
    cv.vline(o + 4, 202, 213, outer);
    cv.vline(o + 101, 202, 213, outer);
    cv.hline(o + 5, o + 100, 203, inner);
    cv.vline(o + 5, 203, 213, inner);
    cv.vline(o + 100, 203, 213, inner);
}

void text_knob_arrow(uint32_t* buffer, int w, int h, int oy, int column, uint32_t colour,
                     float distance) {
    if (column < 0 || column > 2 || distance == 0 || !buffer) return;
    const int c = k_col_x[column];
    float mag = distance < 0 ? -distance : distance;
    if (!colour) {
        // Colour 0 asks for a grey that brightens with distance: 0.5 gives 92 + 81 = 173, and 1 or
        // more gives 255.
        uint32_t g = 92 + (uint32_t)(int)((mag > 1 ? 1.0f : mag) * 163);
        colour = g << 16 | g << 8 | g;
    }
    const bool right = distance > 0;
    // The right arrow starts past the bar's last pixel, c + 73; the left one covers c - 11 to c -
    // 5.
    const int x0 = right ? c + 78 : c - 11;
    const int cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
    for (int r = 0; r < 10; r++) {
        int y = 216 + r - oy;
        if (y < 0 || y >= h) continue;
        for (int k = 0; k < 7; k++) {
            int x = x0 + k;
            if (x < 0 || x >= w) continue;
            int a = k_arrow[r][right ? k : 6 - k];
            uint32_t& px = buffer[(size_t)y * w + x];
            int orr = (px >> 16) & 0xff, og = (px >> 8) & 0xff, ob = px & 0xff;
            // Blends by coverage in integers, so this loop reads the pixel first and clips for
            // itself instead of using canvas.
            orr = (orr * (255 - a) + cr * a) / 255;
            og = (og * (255 - a) + cg * a) / 255;
            ob = (ob * (255 - a) + cb * a) / 255;
            px = (uint32_t)orr << 16 | (uint32_t)og << 8 | (uint32_t)ob;
        }
    }
}
