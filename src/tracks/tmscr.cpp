// The track grid: one cell per drum track or sequence, in pad order (cell 0 bottom left).
#include "tracks/tmscr.h"

#include "screen/text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int k_w = 320, k_h = 240;
constexpr int k_px11 = 704, k_px14 = 896;
constexpr uint32_t k_white = 0xffffff, k_dim = 0xa6a6a6, k_edge = 0x2e2e33, k_red = 0xff0000,
                   k_unused = 0x45454d;

// Both corners are inclusive and are clipped to the buffer, so callers may pass boxes that reach
// outside it. A box wholly outside ends with x0 > x1 or y0 > y1 and draws nothing.
void fill(uint32_t* b, int x0, int y0, int x1, int y1, uint32_t c) {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > k_w - 1) x1 = k_w - 1;
    if (y1 > k_h - 1) y1 = k_h - 1;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) b[y * k_w + x] = c;
}

void outline(uint32_t* b, int x0, int y0, int x1, int y1, uint32_t c) {
    fill(b, x0, y0, x1, y0, c);
    fill(b, x0, y1, x1, y1, c);
    fill(b, x0, y0, x0, y1, c);
    fill(b, x1, y0, x1, y1, c);
}

// The rings grow inwards: with x0 = 3 the left edge covers columns 3, 4 and 5, so the frame stays
// within the cell.
void frame3(uint32_t* b, int x0, int y0, int x1, int y1, uint32_t c) {
    for (int k = 0; k < 3; k++) outline(b, x0 + k, y0 + k, x1 - k, y1 - k, c);
}

// cx is the middle of the text: at cx 41 a text 20 pixels wide starts at x 31.
void centred(uint32_t* b, const char* text, int cx, int baseline, uint32_t c, int size) {
    text_draw(b, k_w, k_h, cx - text_width(text, size) / 2, baseline, text, c, size);
}

void cell(uint32_t* b, const track_grid& g, int i) {
    // Columns step 79 pixels to the right and rows 49 pixels up from the bottom row. Cell 5 has x0
    // = 79 and y0 = -49, so its box spans x 82 to 157 and y 140 to 185.
    const int x0 = 79 * (i % 4), y0 = -49 * (i / 4);
    const int bx0 = x0 + 3, bx1 = x0 + 78, by0 = y0 + 189, by1 = y0 + 234;
    // At most three characters, as the cell has room for.
    char num[12];
    snprintf(num, sizeof num, "%d", g.number_base + i + 1);
    num[3] = 0;
    if (i >= g.count) {
        outline(b, bx0, by0, bx1, by1, k_edge);
        // white_cell and red_cell count from 1, which leaves 0 for "no such cell". A white cell
        // past the last track is drawn as the place for a new one.
        if (i + 1 == g.white_cell) {
            frame3(b, bx0, by0, bx1, by1, k_white);
            centred(b, "+", x0 + 41, y0 + 209, k_white, k_px14);
            centred(b, "New track", x0 + 41, y0 + 227, k_white, k_px11);
        } else {
            centred(b, num, x0 + 41, y0 + 209, k_unused, k_px11);
        }
        return;
    }
    const uint32_t colour = (uint32_t)g.colour[i] & 0xffffff;
    const uint32_t text = colour ? k_white : k_dim;
    // Colour 0 means an outline with dim text instead of a filled box, which is how the mute
    // mode's record shows a muted track.
    if (colour)
        fill(b, bx0, by0, bx1, by1, colour);
    else
        outline(b, bx0, by0, bx1, by1, k_edge);
    // Drawn in this order so that, on the shared outer ring, red covers the current track's
    // outline and white covers red.
    if (i == g.current) outline(b, bx0, by0, bx1, by1, k_white);
    if (i + 1 == g.red_cell) frame3(b, bx0, by0, bx1, by1, k_red);
    if (i + 1 == g.white_cell) frame3(b, bx0, by0, bx1, by1, k_white);
    const int ch = g.midi_channel[i];
    const bool has_ch = ch >= 1 && ch <= 16;
    // With a channel label in the top right corner the number is centred 8 pixels further left to
    // make room.
    centred(b, num, x0 + (has_ch ? 33 : 41), y0 + 209, text, k_px14);
    char small[8];
    if (has_ch) {
        snprintf(small, sizeof small, "Ch %d", ch);
        text_draw(b, k_w, k_h, x0 + 75 - text_width(small, k_px11), y0 + 202, small, text, k_px11);
    }
    if (g.mute_group[i]) {
        snprintf(small, sizeof small, "G%d", g.mute_group[i]);
        text_draw(b, k_w, k_h, x0 + 7, y0 + 202, small, text, k_px11);
    }
    char label[24];
    if (g.name[i][0])
        snprintf(label, sizeof label, "%.23s", g.name[i]);
    else
        snprintf(label, sizeof label, "Track %d", i + 1);
    // 70 pixels leave a small margin inside the 76 pixel wide box.
    tmscr_fit(label, 70, k_px11);
    centred(b, label, x0 + 41, y0 + 227, text, k_px11);
}

} // namespace

// Shortens text in place, so the caller must own a writable, terminated buffer. Trailing spaces
// left at the end are removed too, which keeps a centred label centred.
void tmscr_fit(char* text, int px, int size) {
    size_t n = strlen(text);
    // A stored name may itself end in a partial character (cut elsewhere): drop it first.
    size_t lead = n;
    while (lead && ((unsigned char)text[lead - 1] & 0xc0) == 0x80) lead--;
    // Compares the length the lead byte promises with the bytes present. For "ab" plus a lone
    // 0xc3, two bytes are wanted and one is there, so the text is cut to "ab".
    if (lead) {
        const unsigned char c = (unsigned char)text[lead - 1];
        const size_t want = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (n - (lead - 1) < want) text[n = lead - 1] = 0;
    }
    while (n && text_width(text, size) > px) {
        // Steps back over continuation bytes to the lead byte, so the cut falls between whole
        // characters.
        n--;
        while (n && ((unsigned char)text[n] & 0xc0) == 0x80) n--;
        text[n] = 0;
    }
    while (n && text[n - 1] == ' ') text[--n] = 0;
}

void tmscr_tab(uint32_t* buffer, const char* title, int filled) {
    if (!buffer) return;
    // Clears the whole tab area first, so a longer title drawn earlier leaves nothing behind at
    // the sides.
    fill(buffer, 106, 9, 212, 39, 0);
    if (filled) {
        fill(buffer, 116, 9, 203, 28, k_white);
        fill(buffer, 116, 29, 203, 29, k_dim);
    }
    const char* t = title ? title : "";
    text_draw(buffer, k_w, k_h, 160 - text_width(t, k_px11) / 2, 23, t, filled ? 0 : k_white,
              k_px11);
}

void tmscr_draw(uint32_t* buffer, const track_grid* record) {
    if (!buffer || !record) return;
    // Rows 0 to 8 are left as they are; the clear starts at row 9, where the title tab begins.
    memset(buffer + 9 * k_w, 0, sizeof(uint32_t) * k_w * (k_h - 9));
    // Works on a copy because the record is const and its strings get a forced terminator below
    // before anything reads them as text.
    track_grid g = *record;
    g.title[sizeof g.title - 1] = 0;
    for (auto& n : g.name) n[sizeof n - 1] = 0;
    tmscr_tab(buffer, g.title[0] ? g.title : "Track Mute", 1);
    for (int i = 0; i < 16; i++) cell(buffer, g, i);
}
