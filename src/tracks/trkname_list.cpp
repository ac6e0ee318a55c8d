// Name presets and the colour swatch of a renaming: the preset list opened with SHIFT+B3, its
// buttons and wheel, K1 stepping the colour, and the thread that draws list and swatch.
#include "tracks/trkname_mod.h"

#include "core/log.h"
#include "core/thread.h"
#include "screen/text.h"
#include "tracks/trkcolour.h"

#include <cstring>
#include <unistd.h>

// Offers ready-made names and palette colours while the renaming's name screen is shown. Button
// and wheel handlers update the atomics in g_ls and post jobs for the heavier steps: filling the
// list, writing the picked name into the entry, stepping the colour. A polling thread compares
// g_ls and g_rn with what it last sent, kept in g_draw, and redraws only the overlay rows that
// changed. Input and drawing therefore meet only through shared state, and the open flag decides
// whether the list or the colour knob is live.
list_state g_ls;

namespace {

const char* const k_trk_full[11] = {"Drums", "Perc",  "Bass",   "Keys", "Synth", "Pad",
                                    "Lead",  "Vocal", "Riruve", "Loop", "FX"};
// Parallel to the full names: the same index must mean the same preset in both arrays, because a
// pick is remembered and hidden by index and only the text switches with Abbreviate.
const char* const k_trk_abbr[11] = {"Drm", "Perc", "Bass", "Keys", "Syn", "Pad",
                                    "Lead", "Vox", "Smpl", "Loop", "FX"};
const char* const k_sub_full[10] = {"Drums",  "Perc", "Bass",   "Keys",  "Synths",
                                    "Vocals", "FX",   "Reverb", "Delay", "Bus"};
const char* const k_sub_abbr[10] = {"Drm", "Perc", "Bass", "Keys", "Syn",
                                    "Vox", "FX",   "Rvb",  "Dly",  "Bus"};
const char* const k_seq_full[12] = {"Intro", "Verse",    "Chorus", "Pre-Chorus",
                                    "Bridge", "Breakdown", "Drop",  "Build-Up",
                                    "Hook",  "Interlude", "Break", "Outro"};
const char* const k_pad_full[26] = {"Kick",  "Snare", "Clap",   "Hihat", "Open Hat", "Cymbal", "Perc",
                                    "Tom",   "Bass",  "Vocal",  "Riruve", "FX",      "Rim",    "Shaker",
                                    "Ride",  "Crash", "808",    "Sub",   "Keys",     "Chord",  "Synth",
                                    "Lead",  "Pad",   "Stab",   "Vox Chop", "Riser"};
const char* const k_pad_abbr[26] = {"Kick", "Snr",  "Clap", "HH",   "OH",   "Cym",  "Perc",
                                    "Tom",  "Bass", "Vox",  "Smpl", "FX",   "Rim",  "Shkr",
                                    "Ride", "Crsh", "808",  "Sub",  "Keys", "Chrd", "Syn",
                                    "Lead", "Pad",  "Stab", "VxCh", "Rise"};

// Capacity of g_ls.items. The longest preset table has 26 entries, so a longer one would need both
// this and the array raised.
constexpr int k_list_max = 32;
constexpr int k_bar_w = 320, k_bar_h = 27;
constexpr int k_list_w = 320, k_list_h = 200;
constexpr int k_sw_w = 100, k_sw_h = 32;
constexpr int k_row_bar = 34, k_row_list = 35, k_row_list2 = 36, k_row_swatch = 37;
constexpr uint32_t k_white = 0xffffff;

// A service pointer that is null counts as off, here and in the three helpers below.
bool knob_fx() { return g_tn_svc.knob_fx && g_tn_svc.knob_fx(); }
bool note_repeat() { return g_tn_svc.note_repeat && g_tn_svc.note_repeat(); }
bool question() { return g_tn_svc.question && g_tn_svc.question(); }
bool abbrev_on() { return g_tn_svc.abbrev && g_tn_svc.abbrev(); }

// Text of a preset in the form now in force. Kinds outside 0 to 3 and bad indexes give an empty
// string; a kind without short forms falls back to the full ones.
const char* preset_text(int kind, int index) {
    if (kind < 0 || kind > 3) return "";
    const trkname_preset_list& l = trkname_presets[kind];
    if (index < 0 || index >= l.count) return "";
    return abbrev_on() && l.abbrev ? l.abbrev[index] : l.full[index];
}

// Fills g_ls.items with the table indexes of the presets that are not hidden. With entries 0 and 2
// hidden, items starts 1, 3, 4, so sel is a position in items and not a table index.
void open_job(void*) {
    const int kind = g_rn.kind.load();
    if (!tn_screen_shown() || kind < 0 || kind > 3 || g_ls.open.load()) return;
    const trkname_preset_list& l = trkname_presets[kind];
    int n = 0;
    for (int i = 0; i < l.count && n < k_list_max; i++)
        if (!(g_tn_svc.name_hidden && g_tn_svc.name_hidden(kind, i))) g_ls.items[n++].store(i);
    if (n == 0) {
        zov_log("trkname: every %s preset is Off in Settings\n", tn_title(kind));
        return;
    }
    // Starts on the preset picked last for this kind; if there is none, or it is now hidden, the
    // first row is selected.
    int sel = 0;
    const int last = g_ls.last_pick[kind].load();
    for (int k = 0; k < n; k++)
        if (g_ls.items[k].load() == last) sel = k;
    g_ls.n.store(n);
    g_ls.sel.store(sel);
    g_ls.kind.store(kind);
    // Set last, so that the drawing thread and the wheel handler find the items, count and
    // selection already filled in once they see the list open.
    g_ls.open.store(1);
    zov_log("trkname: preset list (%s, %d presets)\n", tn_title(kind), n);
}

void pick_job(void*) {
    ui_once_begin(g_ls.pick_job);
    // The exchange closes the list and claims the pick in one step: a job that runs after Cancel,
    // or after another pick, finds 0 and leaves the name alone.
    if (!tn_screen_shown() || !g_ls.open.exchange(0)) return;
    const int kind = g_ls.kind.load();
    const int n = g_ls.n.load(), sel = g_ls.sel.load();
    if (sel < 0 || sel >= n || kind < 0 || kind > 3) return;
    const int index = g_ls.items[sel].load();
    const char* text = preset_text(kind, index);
    tn_set_entry_text(g_rn.screen.load(), text);
    g_ls.last_pick[kind].store(index);
    zov_log("trkname: preset \"%s\" picked\n", text);
}

void colour_job(void*) {
    ui_once_begin(g_ls.colour_job);
    // Takes all the clicks gathered since the last run at once, and drops them if the checks below
    // fail, so they can't leak into a later renaming.
    const int s = g_ls.accum.exchange(0);
    const int kind = g_rn.kind.load();
    if (s == 0 || (kind != 0 && kind != 3) || !tn_screen_shown()) return;
    int i = g_rn.colour_index.load();
    // With no palette colour chosen yet, start just outside the palette: one click up gives -1 + 1
    // = 0, the first colour, and one click down gives k_palette_size - 1, the last.
    if (i < 0) i = s > 0 ? -1 : k_palette_size;
    int next = (i + s) % k_palette_size;
    // The remainder of a negative number is negative in C++, so stepping down past 0 has to be
    // brought back into range.
    if (next < 0) next += k_palette_size;
    g_rn.colour_index.store(next);
}

// What the drawing thread last sent.
struct draw_state {
    bool list_shown = false, bar_shown = false, list2_shown = false, swatch_shown = false;
    int sel = -1, abbrev = -1, kind = -1, n = -1;
    // Wider than a colour so that -1 differs from every 32-bit value and forces the first drawing.
    int64_t swatch_colour = -1;
    uint32_t bar[k_bar_w * k_bar_h];
    uint32_t list[k_list_w * k_list_h];
    uint32_t swatch[k_sw_w * k_sw_h];
} g_draw;

void send(int row, const uint32_t* px, int show) {
    if (g_tn_svc.overlay) g_tn_svc.overlay(row, px, show);
}

// Both ends are inclusive and nothing is clipped, so callers must stay inside the buffer.
void fill(uint32_t* buf, int w, int x0, int x1, int y0, int y1, uint32_t c) {
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) buf[y * w + x] = c;
}

void draw_bar(int kind, int abbrev) {
    memset(g_draw.bar, 0, sizeof g_draw.bar);
    text_draw(g_draw.bar, k_bar_w, k_bar_h, 32, 15, "Cancel", k_white, 768);
    text_draw(g_draw.bar, k_bar_w, k_bar_h, 284 - text_width("Select", 768), 15, "Select", k_white,
              768);
    // Kind 2, the sequences, has no short forms, so its bar carries no Abbreviate toggle.
    if (kind != 2) text_toggle_b2(g_draw.bar, k_bar_w, k_bar_h, 0, 13, "Abbreviate", abbrev);
}

void draw_list(int kind, int n, int sel) {
    memset(g_draw.list, 0, sizeof g_draw.list);
    // Keeps the selection on the fourth of seven visible rows, except near the ends. With n = 11
    // and sel = 9, first goes from 6 down to 4, showing 4 to 10 with the selection on the sixth
    // row. The clamp to 0 comes last because n - 7 is negative for short lists.
    int first = sel - 3;
    if (n - 7 < first) first = n - 7;
    if (first < 0) first = 0;
    for (int k = 0; k < 7 && first + k < n; k++) {
        const int top = 4 + 26 * k; // screen row 44 + 26 k in the buffer that starts at row 40
        if (first + k == sel) {
            fill(g_draw.list, k_list_w, 5, 294, top, top + 25, 0x2e2e33);
            fill(g_draw.list, k_list_w, 4, 4, top, top + 25, 0x17171a);
            fill(g_draw.list, k_list_w, 295, 295, top, top + 25, 0x17171a);
        }
        text_draw(g_draw.list, k_list_w, k_list_h, 16, 21 + 26 * k,
                  preset_text(kind, g_ls.items[first + k].load()), k_white, 679);
    }
}

void draw_swatch(uint32_t colour) {
    memset(g_draw.swatch, 0, sizeof g_draw.swatch);
    text_knob(g_draw.swatch, k_sw_w, k_sw_h, 206, 0, "Color", "", 0, -1.0f, k_white, k_white);
    // Colour 0 would be invisible on the cleared buffer, so a grey bar stands in for it.
    fill(g_draw.swatch, k_sw_w, 15, 88, 24, 27, colour ? colour : 0x45454d);
}

// Sends pixels when the row appears or was redrawn, and a hide just once when it goes; shown is
// updated through the reference for the next pass.
void show_row(int row, const uint32_t* px, bool want, bool& shown, bool redrawn) {
    if (want && (redrawn || !shown)) send(row, px, 1);
    if (!want && shown) send(row, nullptr, 0);
    shown = want;
}

void* list_thread(void*) {
    for (;;) {
        trkname_list_tick();
        usleep(30000);
    }
    return nullptr;
}

} // namespace

// Indexed by kind, 0 to 3. Each count must match the length of its arrays, since loops and bounds
// checks rely on it.
extern "C" const trkname_preset_list trkname_presets[4] = {
    {11, k_trk_full, k_trk_abbr},
    {10, k_sub_full, k_sub_abbr},
    {12, k_seq_full, nullptr},
    {26, k_pad_full, k_pad_abbr},
};

// Forgets the picks, pending jobs and knob position. The -1 values in g_draw match no real state,
// so the next pass draws afresh.
void tn_list_reset() {
    g_ls.open.store(0);
    g_ls.n.store(0);
    g_ls.sel.store(0);
    for (auto& p : g_ls.last_pick) p.store(-1);
    g_ls.pick_job.posted.store(0);
    g_ls.colour_job.posted.store(0);
    g_ls.accum.store(0);
    g_ls.k1_last.store(-1);
    g_ls.k1_time.store(0);
    g_draw.list_shown = g_draw.bar_shown = g_draw.list2_shown = g_draw.swatch_shown = false;
    g_draw.sel = g_draw.abbrev = g_draw.kind = g_draw.n = -1;
    g_draw.swatch_colour = -1;
}

void tn_list_open_post() {
    // Kind 4 has no preset table, so no list is opened for it.
    if (g_rn.kind.load() != 4) ui_job_post(open_job);
}

// Returns 1 for a button the list takes and 0 for one it leaves. It doesn't check that the list is
// open, so that is up to the caller. Buttons 12 to 14 are left alone during note repeat, when the
// bar that labels them is hidden too.
int tn_list_note(int note, int) {
    const bool nr = note_repeat();
    switch (note) {
    case 12:
        if (nr) return 0;
        g_ls.open.store(0);
        zov_log("trkname: preset list cancelled\n");
        return 1;
    case 13:
        if (nr) return 0;
        if (g_ls.kind.load() != 2 && g_tn_svc.set_abbrev) {
            const int on = abbrev_on() ? 0 : 1;
            g_tn_svc.set_abbrev(on);
            zov_log("trkname: Abbreviate %s\n", on ? "on" : "off");
        }
        return 1;
    case 14:
    // Unlike 14, button 111 still picks during note repeat.
    case 111:
        if (note == 14 && nr) return 0;
        ui_once_post(g_ls.pick_job, pick_job);
        return 1;
    case 54:
    case 55: return 1;
    default: return 0;
    }
}

int trkname_cc(int controller, int value) {
    if (!g_rn.on.load() || !tn_screen_shown() || question()) return 0;
    if (g_ls.open.load()) {
        if (controller == 100) {
            const int n = g_ls.n.load();
            if (n <= 0) return 1;
            // Values from 65 up mean a turn back, lower ones a turn forward. The selection wraps:
            // from row 0, a value of 127 lands on n - 1.
            int sel = g_ls.sel.load() + (value >= 65 ? -1 : 1);
            if (sel < 0) sel = n - 1;
            if (sel >= n) sel = 0;
            g_ls.sel.store(sel);
            return 1;
        }
        // While the list is open these three knobs are swallowed, unless the knob effects are
        // using them.
        if (controller >= 16 && controller <= 18) return knob_fx() ? 0 : 1;
        return 0;
    }
    const int kind = g_rn.kind.load();
    if (controller != 16 || (kind != 0 && kind != 3) || knob_fx()) return 0;
    const int64_t now = g_tn_svc.now_ms ? g_tn_svc.now_ms() : 0;
    const int last = g_ls.k1_last.exchange(value);
    const int64_t then = g_ls.k1_time.exchange(now);
    // The knob sends positions, so a direction needs a recent earlier value. The first move, or
    // one after a gap of over 999 ms, only records the position and changes no colour.
    if (last < 0 || now - then > 999) return 1;
    if (value == last) return 1;
    // Counts one step per message whatever the distance: 60 to 61 and 60 to 70 both add 1.
    g_ls.accum.fetch_add(value > last ? 1 : -1);
    ui_once_post(g_ls.colour_job, colour_job);
    return 1;
}

void trkname_list_tick() {
    const bool screen = tn_screen_shown() && !question();
    const bool list = screen && g_ls.open.load();
    if (list) {
        const int kind = g_ls.kind.load(), n = g_ls.n.load(), sel = g_ls.sel.load();
        const int ab = abbrev_on() ? 1 : 0;
        const bool first = !g_draw.list_shown;
        // Toggling Abbreviate changes the preset texts as well as the bar, so a bar redraw also
        // forces a list redraw.
        const bool bar_redraw = first || ab != g_draw.abbrev || kind != g_draw.kind;
        const bool list_redraw = bar_redraw || sel != g_draw.sel || n != g_draw.n;
        if (bar_redraw) draw_bar(kind, ab);
        if (list_redraw) draw_list(kind, n, sel);
        g_draw.abbrev = ab;
        g_draw.kind = kind;
        g_draw.sel = sel;
        g_draw.n = n;
        show_row(k_row_bar, g_draw.bar, !note_repeat(), g_draw.bar_shown, bar_redraw);
        show_row(k_row_list, g_draw.list, true, g_draw.list_shown, list_redraw);
        // The list goes out as two overlays. The second starts at pixel row 160, the top of the
        // seventh entry (4 + 26 * 6), so that strip alone can give way to the knob effects.
        show_row(k_row_list2, g_draw.list + 160 * k_list_w, !knob_fx(), g_draw.list2_shown,
                 list_redraw);
    } else {
        show_row(k_row_bar, nullptr, false, g_draw.bar_shown, false);
        show_row(k_row_list, nullptr, false, g_draw.list_shown, false);
        show_row(k_row_list2, nullptr, false, g_draw.list2_shown, false);
        g_draw.sel = g_draw.kind = g_draw.abbrev = g_draw.n = -1;
    }
    const int kind = g_rn.kind.load();
    const bool swatch = screen && !g_ls.open.load() && (kind == 0 || kind == 3) && !knob_fx();
    if (swatch) {
        const int ci = g_rn.colour_index.load();
        // Until the knob has chosen a palette entry the index is negative, and the swatch shows
        // the colour the renaming started with.
        const uint32_t c = ci >= 0 ? track_colour_rgb(ci) : g_rn.start_colour.load();
        const bool redraw = !g_draw.swatch_shown || (int64_t)c != g_draw.swatch_colour;
        if (redraw) draw_swatch(c);
        g_draw.swatch_colour = c;
        show_row(k_row_swatch, g_draw.swatch, true, g_draw.swatch_shown, redraw);
    } else {
        show_row(k_row_swatch, nullptr, false, g_draw.swatch_shown, false);
        g_draw.swatch_colour = -1;
    }
}

int tn_list_thread_start() { return zov_thread_start(list_thread, nullptr, "trkname"); }
