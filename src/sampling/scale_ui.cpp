// The Scale page over the Riruve screen: knobs and wheel for the Scale settings, the Grid
// button, and the drawing of the knob row, the Grid label and the 4 x 4 note grid.
#include "sampling/scale.h"

#include "core/peek.h"
#include "core/records.h"
#include "core/context.h"
#include "effects/eq.h"
#include "sampling/tail.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <cstdio>
#include <cstring>


// Turns knob, wheel and button events into Scale settings and draws those settings as overlay
// rows. The input functions test scale_page_active before they change a setting. scale_page_draw
// reads the settings back, paints into pixel buffers and hands over a row whose pixels changed or
// that was hidden. Both sides share the page state p: input stores focus, shift and each knob's
// takeover record as atomics, and drawing loads them. A change also stamps the time, which brings
// up the note grid for a short while.
const chord_quality k_chord_qualities[22] = {
    {0x091, ""},     {0x089, "m"},     {0x049, "dim"},  {0x111, "aug"},   {0x085, "sus2"},
    {0x0a1, "sus4"}, {0x081, "5"},     {0x891, "maj7"}, {0x489, "m7"},    {0x491, "7"},
    {0x449, "m7b5"}, {0x249, "dim7"},  {0x889, "mM7"},  {0x4a1, "7sus4"}, {0x291, "6"},
    {0x289, "m6"},   {0x095, "add9"},  {0x08d, "madd9"}, {0x895, "maj9"}, {0x48d, "m9"},
    {0x495, "9"},    {0x295, "6/9"},
};

namespace {
// The buffer holds exactly 4 columns of 80 and 4 rows of 31 pixels. draw_grid has those cell sizes
// written into its arithmetic, so change them together.
constexpr int k_grid_row = 20, k_grid_w = 320, k_grid_h = 124;
constexpr int k_label_row = 21, k_label_w = 107, k_label_h = 32;
constexpr int k_knob_row = 16, k_knob_w = 320, k_knob_h = 40;
constexpr uint32_t k_orange = 0xff7f00;

// take has one record for each of the settings 1 to 6, indexed by setting - 1; knob k switches
// between records k and k + 3 with shift.
struct page_state {
    std::atomic<int> shift{0};
    std::atomic<int> focus{0};
    std::atomic<int64_t> changed{0};
    // Set when a Grid press was taken, so that its release is taken too.
    std::atomic<int> latch{0};
    knob_phys phys[3];
    knob_takeover take[6];
    std::atomic<int> current[3]{{0}, {1}, {2}}; // takeover record (setting - 1) each knob used last
    // The root and four settings the grid was last painted from. -2 can't be a key index, so the
    // first compare always differs and paints.
    int drawn[5] = {-2, -2, -2, -2, -2};
    int grid_shown = 0, label_shown = 0, knob_shown = 0;
    uint32_t grid[k_grid_w * k_grid_h];
    uint32_t grid_sent[k_grid_w * k_grid_h];
    uint32_t label[k_label_w * k_label_h];
    uint32_t label_sent[k_label_w * k_label_h];
    uint32_t knob[k_knob_w * k_knob_h];
    uint32_t knob_sent[k_knob_w * k_knob_h];
};
page_state p;

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Both corners are inclusive and nothing is clipped, so callers must stay inside the buffer. The
// last grid cell spans x 242 to 317 and y 94 to 122 of 320 x 124.
void fill(uint32_t* buf, int w, int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) buf[y * w + x] = c;
}

// m must not be negative, or the name index would be too. 60 gives name 0 with octave 60 / 12 - 2
// = 3.
void note_text(int m, char* out, int size) {
    snprintf(out, (size_t)size, "%s%d", k_scale_note_names[m % 12], m / 12 - 2);
}

// Hands a row over when its pixels differ from what it shows (or it is hidden).
void send(int row, const uint32_t* px, uint32_t* sent, size_t n, int& shown) {
    if (shown && memcmp(px, sent, n * 4) == 0) return;
    memcpy(sent, px, n * 4);
    overlay_update(row, sent, 1);
    shown = 1;
}
// Clearing shown makes the next send hand the row over even if its pixels are the same as before.
void hide(int row, int& shown) {
    if (shown) overlay_update(row, nullptr, 0);
    shown = 0;
}

bool nr_shown() { return context_note_repeat_active(); }

void draw_grid() {
    for (int i = 0; i < k_grid_w * k_grid_h; i++) p.grid[i] = 0;
    const bool chorded = scale_setting(SC_CHORD) != 0;
    for (int i = 0; i < 16; i++) {
        // Pad 0 sits bottom left, so rows count upwards: pad 0 gets row 3 (y0 = 94) and pad 15
        // gets column 3, row 0 (y0 = 1).
        const int col = i % 4, row = 3 - i / 4;
        const int x0 = 80 * col + 2, y0 = 31 * row + 1;
        int m;
        char chord[32], note[16];
        scale_cell_texts(i, &m, chord, sizeof chord, note, sizeof note);
        fill(p.grid, k_grid_w, x0, y0, x0 + 75, y0 + 28,
             m % 12 == scale_setting(SC_KEY) ? 0x804000 : 0x2e2e33);
        auto centred = [&](const char* t, int size) {
            // Text 40 wide starts 20 into the 80-pixel cell. From 76 on, it starts at the box's
            // left edge instead, so a long chord name loses no leading characters to the cell on
            // its left.
            const int w = text_width(t, size);
            return w >= 76 ? 80 * col + 2 : 80 * col + (80 - w) / 2;
        };
        if (!chorded) {
            text_draw(p.grid, k_grid_w, k_grid_h, centred(note, 768), y0 + 20, note, 0xffffff,
                      768);
        } else {
            text_draw(p.grid, k_grid_w, k_grid_h, centred(chord, 768), y0 + 14, chord, 0xffffff,
                      768);
            text_draw(p.grid, k_grid_w, k_grid_h, centred(note, 704), y0 + 26, note, 0xffffff,
                      704);
        }
    }
}

void draw_label() {
    memset(p.label, 0, sizeof p.label);
    const bool grid = scale_setting(SC_GRID) != 0;
    if (grid) fill(p.label, k_label_w, 10, 4, 95, 22, k_orange);
    // The box runs from x 10 to 95, 86 pixels, so a 30-wide text starts at 38.
    const int w = text_width("Grid", 768);
    text_draw(p.label, k_label_w, k_label_h, (86 - w) / 2 + 10, 18, "Grid",
              grid ? 0x000000 : k_orange, 768);
}

void draw_knobs() {
    memset(p.knob, 0, sizeof p.knob);
    fill(p.knob, k_knob_w, 0, 2, k_knob_w - 1, k_knob_h - 1, k_orange);
    text_knob_focus(p.knob, k_knob_w, k_knob_h, 0, p.focus.load(), 0, 0x803f00);
    const int root = scale_root();
    char v0[32], v2[16];
    const char* labels[3];
    const char* values[3];
    float rings[3];
    if (!p.shift.load()) {
        const int key = scale_setting(SC_KEY);
        if (root >= 0)
            snprintf(v0, sizeof v0, "%s (%s%d)", k_scale_note_names[key],
                     k_scale_note_names[root % 12], root / 12 - 2);
        else
            snprintf(v0, sizeof v0, "%s", k_scale_note_names[key]);
        // The setting counts from 0 with 2 as the middle: 1 shows as -1 and 3 as +1. Zero has its
        // own case because %+d would print +0.
        const int oct = scale_setting(SC_OCT);
        if (oct == 2) snprintf(v2, sizeof v2, "0");
        else snprintf(v2, sizeof v2, "%+d", oct - 2);
        // Each ring divides by the highest index, so the last choice gives a full 1.0. Scale,
        // chord and arp names go in the label slot with an empty value.
        labels[0] = "Key", values[0] = v0, rings[0] = (float)key / 11.0f;
        labels[1] = k_scales[scale_setting(SC_TYPE)].name, values[1] = "",
        rings[1] = (float)scale_setting(SC_TYPE) / 9.0f;
        labels[2] = "Octave", values[2] = v2, rings[2] = (float)oct * 0.25f;
    } else {
        snprintf(v2, sizeof v2, "%d", scale_setting(SC_ARPOCTS) + 1);
        labels[0] = k_chords[scale_setting(SC_CHORD)].name, values[0] = "",
        rings[0] = (float)scale_setting(SC_CHORD) / 9.0f;
        labels[1] = k_arp_names[scale_setting(SC_ARP)], values[1] = "",
        rings[1] = (float)scale_setting(SC_ARP) / 8.0f;
        labels[2] = "Arp Oct", values[2] = v2, rings[2] = (float)scale_setting(SC_ARPOCTS) / 3.0f;
    }
    for (int k = 0; k < 3; k++) {
        text_knob(p.knob, k_knob_w, k_knob_h, 0, k, labels[k], values[k], 0, rings[k], 0, 0);
        // The arrow follows the record the knob last moved. After a shift change it can still
        // belong to the knob's other setting until the knob turns again.
        text_knob_arrow(p.knob, k_knob_w, k_knob_h, 0, k, 0,
                        ktake_indicator(&p.take[p.current[k].load()]));
    }
}
} // namespace

int64_t scale_last_change() { return p.changed.load(); }
void scale_mark_change() { p.changed.store(scale_now_ms()); }

// The note is root plus tune, held to 0-127, with 60 standing in for an unknown root: root 60 and
// tune 7 give 67. Chord intervals are measured from the unclamped tune, so a clamped note doesn't
// alter the chord's quality.
void scale_cell_texts(int i, int* note, char* chord, int chord_size, char* note_out, int size) {
    const int root = scale_root();
    const int b = scale_base(i);
    const int m = clampi((root < 0 ? 60 : root) + clampi(b, -120, 120), 0, 127);
    *note = m;
    note_text(m, note_out, size);
    chord[0] = 0;
    const chord_type& ch = k_chords[scale_setting(SC_CHORD)];
    if (ch.count == 0) return;
    // Bit n means a tone n semitones above the pad's note, octaves folded away; bit 0 is the note
    // itself. Tones at +4 and +7 give 0x091, the entry with the empty suffix. The double modulo
    // brings a tone below the note into range: -5 becomes 7.
    uint32_t mask = 1;
    int q[4];
    for (int t = 0; t < ch.count; t++) {
        q[t] = ((scale_chord_tone_tune(i, ch.steps[t]) - b) % 12 + 12) % 12;
        mask |= 1u << q[t];
    }
    for (const chord_quality& c : k_chord_qualities) {
        if (c.mask == mask) {
            snprintf(chord, (size_t)chord_size, "%s%s", k_scale_note_names[m % 12], c.suffix);
            return;
        }
    }
    // No quality matched, so the tones are listed by name in chord order. snprintf always
    // terminates, so len stays below the buffer size and the space left never wraps.
    char out[24];
    snprintf(out, sizeof out, "%s", k_scale_note_names[m % 12]);
    for (int t = 0; t < ch.count; t++) {
        const size_t len = strlen(out);
        snprintf(out + len, sizeof out - len, " %s", k_scale_note_names[(m + q[t]) % 12]);
    }
    snprintf(chord, (size_t)chord_size, "%s", out);
}

bool scale_page_active() {
    const uint64_t lv = scale_levels_page();
    if (!lv || !scale_setting(SC_ON)) return false;
    if (zov_peek_u32(lv + scale_off::lv_word52, 0) != 1) return false;
    if (!(zov_peek_u32(lv + scale_off::lv_flags, 0) & (1u << 24))) return false;
    if (!context_riruve_mode_active()) return false;
    // These functions are tested for presence first; an absent one counts as a closed page.
    if (eq_ui_open && eq_ui_open()) return false;
    if (tail_ui_open && tail_ui_open()) return false;
    if (context_knob_fx_active()) return false;
    if (context_question_active()) return false;
    const uint64_t smode = context_smode_object();
    const bool over = context_other_screen_active(smode);
    // Another screen hides the page, except while note repeat is active.
    return !over || nr_shown();
}

// Only draw_knobs reads this flag; scale_ui_cc picks its setting from its own shift argument.
void scale_ui_shift(int held) { p.shift.store(held ? 1 : 0); }

int scale_ui_cc(int controller, int value, int shift) {
    if (!scale_page_active()) return 0;
    if (controller >= 16 && controller <= 18) {
        const int k = controller - 16;
        // Controller 17 is knob 1: setting 2 (scale type) without shift, 5 (arp) with it.
        const int j = shift ? k + 4 : k + 1;
        p.focus.store(k);
        kphys_cc(&p.phys[k], k);
        p.current[k].store(j - 1);
        const int mode = context_param_takeover();
        const int r = ktake_index(&p.take[j - 1], mode, &p.phys[k], value, scale_setting(j),
                                  k_scale_counts[j]);
        // A negative index leaves the setting alone, but the event still counts as handled and the
        // focus has moved.
        if (r >= 0) {
            scale_setting_store(j, r);
            scale_mark_change();
        }
        return 1;
    }
    // The wheel moves the focused knob's setting by one whatever the size of the value: 1-63 up,
    // 64 and above down. At either end the event is taken without a change or a new time stamp.
    if (controller == 100) {
        const int j = p.focus.load() + (shift ? 4 : 1);
        if (value == 0) return 1;
        const int next = scale_setting(j) + (value >= 64 ? -1 : 1);
        if (next < 0 || next >= k_scale_counts[j]) return 1;
        scale_setting_store(j, next);
        scale_mark_change();
        return 1;
    }
    return 0;
}

int scale_note(int note, int velocity, int shift) {
    const bool pressed = velocity > 0;
    if (note == 13) {
        // This comes before the page test, so the release of a taken press is taken even if the
        // page has closed meanwhile. Other releases return 0.
        if (!pressed) return p.latch.exchange(0) ? 1 : 0;
        if (shift || !scale_page_active() || nr_shown()) return 0;
        const int v = scale_setting(SC_GRID) ? 0 : 1;
        // No change is marked here, so switching Grid off hides the note grid at once unless a
        // knob or wheel change is still recent.
        scale_setting_store(SC_GRID, v);
        if (settings_set_scale) settings_set_scale(SC_GRID, v);
        p.latch.store(1);
        return 1;
    }
    if (note == 111) {
        if (!scale_page_active() || (context_question_active()))
            return 0;
        // With shift, adding 2 modulo 3 steps back by one: 0 goes to 2. A release is taken without
        // moving the focus.
        if (pressed) p.focus.store((p.focus.load() + (shift ? 2 : 1)) % 3);
        return 1;
    }
    return 0;
}

void scale_page_draw() {
    const bool active = scale_page_active();
    const int64_t since = scale_now_ms() - scale_last_change();
    // Without the Grid setting, the grid stays up for just under two seconds after the last
    // change.
    if (active && (scale_setting(SC_GRID) || since <= 1999)) {
        // The cell texts depend on these values. Anything new that affects the cells must join
        // this list, or the grid keeps showing old notes.
        const int now[5] = {scale_root(), scale_setting(SC_KEY), scale_setting(SC_TYPE),
                            scale_setting(SC_OCT), scale_setting(SC_CHORD)};
        if (memcmp(now, p.drawn, sizeof now) != 0) {
            draw_grid();
            memcpy(p.drawn, now, sizeof now);
        }
        // Runs even when nothing was repainted, since a hidden row has to be handed over again.
        send(k_grid_row, p.grid, p.grid_sent, k_grid_w * k_grid_h, p.grid_shown);
    } else {
        hide(k_grid_row, p.grid_shown);
    }
    if (active && !nr_shown()) {
        draw_label();
        send(k_label_row, p.label, p.label_sent, k_label_w * k_label_h, p.label_shown);
    } else {
        hide(k_label_row, p.label_shown);
    }
    if (active) {
        draw_knobs();
        send(k_knob_row, p.knob, p.knob_sent, k_knob_w * k_knob_h, p.knob_shown);
    } else {
        hide(k_knob_row, p.knob_shown);
    }
}

void scale_page_reset_for_test() {
    p.shift.store(0);
    p.focus.store(0);
    p.changed.store(0);
    p.latch.store(0);
    for (int k = 0; k < 3; k++) {
        p.phys[k].valid.store(0);
        p.current[k].store(k);
    }
    for (int j = 0; j < 6; j++) {
        p.take[j] = knob_takeover{};
        ktake_reset(&p.take[j], j + 1);
    }
    for (int& d : p.drawn) d = -2;
    p.grid_shown = p.label_shown = p.knob_shown = 0;
}
