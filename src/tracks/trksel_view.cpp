// Track selection's view: the grid records, the SEQ pad colours and LED override, the track pick
// colours, the Riruve screen's label and name field, and the PAD BANK LED rule.
#include "tracks/trksel_mod.h"

#include "core/log.h"
#include "core/peek.h"
#include "core/context.h"
#include "core/padroute.h"
#include "padmix/padmix.h"
#include "screen/padled.h"
#include "tracks/selgrid.h"
#include "tracks/trkmute.h"

#include <cstdio>
#include <cstring>


namespace {

// A function that is absent (null) counts as a no.
bool yes(int (*fn)()) { return fn && fn(); }

// Copies at most size - 1 characters and ends the text.
void put(char* dst, size_t size, const char* a, const char* b = "") {
    size_t i = 0;
    for (; *a && i + 1 < size; a++) dst[i++] = *a;
    for (; *b && i + 1 < size; b++) dst[i++] = *b;
    dst[i] = 0;
}

int seq_count(uint64_t project) {
    if (!project) return 0;
    const int n = (int)zov_peek_u32(project + trksel_f::proj_nseq, 0);
    // A negative count is treated as an empty project, so the loops and page sums never see it.
    return n < 0 ? 0 : n;
}

uint64_t sequence(uint64_t project, int index) {
    return g_ts.seq_by_index && project ? g_ts.seq_by_index(project, index) : 0;
}

void seq_grid(uint64_t project) {
    const int s = trksel_seq_index(project);
    const int n = seq_count(project);
    int p = trksel_seq_preview_for_view(s, n);
    // With no known sequence the grid shows the first page.
    if (p < 0) p = 0;
    track_grid g;
    memset(&g, 0, sizeof g);
    // The first index of the page of 16 that holds the preview: p = 37 gives b = 32 and white cell
    // 6. With 40 sequences that page has 8 cells.
    const int b = p / 16 * 16;
    int count = n - b;
    if (count < 0) count = 0;
    if (count > 16) count = 16;
    g.count = count;
    // Counted from 0, with -1 when the current sequence is on another page. The white and red
    // cells count from 1, with 0 for none.
    g.current = s >= b && s < b + 16 ? s - b : -1;
    g.white_cell = p % 16 + 1;
    const int q = g_ts.queued_seq.load();
    g.red_cell = q >= b && q < b + 16 ? q - b + 1 : 0;
    g.number_base = b;
    put(g.title, sizeof g.title, "Sequences");
    for (int i = 0; i < count; i++) {
        const uint64_t sq = sequence(project, b + i);
        char name[64];
        trksel_seq_name(sq, name, sizeof name);
        // Missing sequences and those named "(unused)" stay black.
        g.colour[i] = sq && strcmp(name, "(unused)") != 0 ? 0x45454d : 0;
        if (!name[0])
            put(g.name[i], sizeof g.name[i], "-");
        else if (!strncmp(name, "Sequence ", 9))
            put(g.name[i], sizeof g.name[i], "S", name + 9);
        else
            put(g.name[i], sizeof g.name[i], name);
    }
    if (selgrid_set) selgrid_set(2, &g);
}

void track_grid_fill() {
    track_grid g;
    memset(&g, 0, sizeof g);
    // Stays -1 when there is no snapshot function, which gives the plain "Tracks" title and no
    // white cell.
    g.current = -1;
    if (trkmute_snap) trkmute_snap(&g);
    int t = g.current;
    if (g.count > 0) {
        const int p = trksel_preview(g.current, g.count);
        if (p >= 0) t = p;
    }
    g.white_cell = t >= 0 && t <= 15 ? t + 1 : 0;
    char title[32];
    // An index equal to the track count is the place after the last track, where a new one would
    // go.
    if (t < 0)
        snprintf(title, sizeof title, "Tracks");
    else if (t < g.count)
        snprintf(title, sizeof title, "Track %02d", t + 1);
    else
        snprintf(title, sizeof title, "New Track");
    put(g.title, sizeof g.title, title);
    if (selgrid_set) selgrid_set(1, &g);
}

void seq_leds() {
    // The mixer and mute views have their own pad colours, so while either is on, SEQ colours are
    // neither set nor removed.
    const bool others = yes(padmix_leds_on) || yes(trkmute_leds_on);
    uint32_t rgb[16];
    if (ts_load(trksel_state.seq_held) && !others && trksel_seq_rgb(rgb)) {
        const int r = padled_override(rgb);
        g_ts.led_held.store(r ? 1 : 0);
        if (trksel_verbose())
            zov_log("trksel: SEQ pad LEDs %s: %06x %06x %06x %06x\n", r ? "on" : "refused",
                    rgb[0], rgb[1], rgb[2], rgb[3]);
        return;
    }
    if (ts_load(g_ts.led_held) && !others) {
        padled_override(nullptr);
        if (trksel_verbose()) zov_log("trksel: SEQ pad LEDs off\n");
    }
    // Also cleared when another view has the LEDs: the override is no longer this module's, and a
    // later refresh must not remove it.
    g_ts.led_held.store(0);
}

void screen_widgets() {
    const uint64_t smode = context_smode_object();
    if (!smode) return;
    using namespace trksel_f;
    if (g_ts.widget_update) {
        // Each widget is updated with the word it already holds, so its value stays the same while
        // its text is drawn anew.
        g_ts.widget_update(smode + label_widget, 0, zov_peek_u32(smode + label_word, 0));
        g_ts.widget_update(smode + name_widget, 0, zov_peek_u32(smode + name_word, 0));
    }
    if (trksel_verbose()) {
        char text[128];
        trksel_name_field_text(text, sizeof text);
        zov_log("trksel: name field: %s\n", text);
    }
    if (yes(context_riruve_mode_active) && g_ts.label_update) g_ts.label_update(smode);
}

} // namespace

void trksel_refresh() {
    const uint64_t project = padroute_project();
    if (project) {
        if (ts_load(trksel_state.seq_held))
            seq_grid(project);
        else if (trksel_really_held())
            track_grid_fill();
    }
    // These two run whether or not a button is held, because the refresh after a release has to
    // take the colours away and restore the texts.
    seq_leds();
    screen_widgets();
}

int trksel_seq_rgb(uint32_t* rgb) {
    // Cleared before the early return too, so the caller never gets leftover colours.
    for (int i = 0; i < 16; i++) rgb[i] = 0;
    const uint64_t project = padroute_project();
    const int bank = trksel_bank_no(trksel_padbank());
    if (!project || bank < 0) return 0;
    const int n = seq_count(project);
    const int s = trksel_seq_index(project);
    const int q = g_ts.queued_seq.load();
    for (int i = 0; i < 16; i++) {
        // Pads follow the chosen bank: in bank 2, pad 5 (from 0) is sequence 37.
        const int idx = bank * 16 + i;
        if (idx >= n) break;
        // Tested before the current one, so a sequence that is both queued and current shows red.
        if (idx == q) {
            rgb[i] = 0xff0000;
        } else if (idx == s) {
            rgb[i] = 0x00ff00;
        } else {
            const uint64_t sq = sequence(project, idx);
            char name[64];
            // A sequence whose name can't be read still counts as used and lights yellow; only
            // "(unused)" stays dark.
            if (sq && (!trksel_seq_name(sq, name, sizeof name) || strcmp(name, "(unused)") != 0))
                rgb[i] = 0xffff00;
        }
    }
    return 1;
}

int trksel_bank_rgb(uint32_t* rgb) {
    if (!trksel_really_held() ||
        !(ts_load(trksel_state.shift) || ts_load(g_ts.bank_wheel_moved)))
        return 0;
    const uint64_t project = padroute_project();
    const uint64_t cur = project ? zov_peek_ptr(project + trksel_f::proj_track) : 0;
    const int c = trkmute_pick_rgb ? trkmute_pick_rgb(rgb, cur) : 0;
    if (c > 0) {
        uint64_t tracks[16] = {};
        int n = project ? padroute_drum_tracks(tracks) : 0;
        // The search is held to the 16 array entries, the picker's count and the tracks really
        // listed, whichever is least.
        int lim = c < 16 ? c : 16;
        if (lim > n) lim = n;
        // When the current track is not in the list, the preview starts from the first one.
        int pos = 0;
        for (int i = 0; i < lim; i++)
            if (cur && tracks[i] == cur) pos = i;
        const int p = trksel_preview(pos, c);
        // p may equal c, the place of a new track, so a pad beyond the existing tracks can turn
        // white.
        if (p >= 0 && p < 16) rgb[p] = 0xffffff;
    }
    return 1;
}

void trksel_set_current(int index) {
    const uint64_t project = padroute_project();
    uint64_t tracks[16] = {};
    int count = 0;
    const int cur = trksel_tracks(project, tracks, &count);
    // Picking the current track again changes nothing and causes no refresh.
    if (index < 0 || index >= count || index == cur || !g_ts.set_track) return;
    g_ts.set_track(project, tracks[index]);
    trksel_refresh();
}

namespace {
void pad_bank_led(uint64_t o) {
    const uint64_t a = zov_peek_ptr(o + 24);
    const uint64_t b = zov_peek_ptr(o + 48);
    if (!a || !b || !g_ts.led_set) return;
    uint8_t fb = 0, f1 = 0, f2 = 0;
    zov_peek_mem(b + 315, &fb, 1);
    int level = 0;
    // Bit 0 of this flag decides whether the LED is lit at all; either of the two flags in a then
    // raises the level from 1 to 2.
    if (fb & 1) {
        zov_peek_mem(a + 8864, &f1, 1);
        zov_peek_mem(a + 9040, &f2, 1);
        level = ((f1 | f2) & 1) ? 2 : 1;
    }
    g_ts.led_set(a + 9048, (uint64_t)level);
}
} // namespace

int trksel_pbled_hook(uint64_t object) {
    pad_bank_led(object);
    return 1;
}

uint64_t trksel_shiftled_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3) {
    ts_fn4 stock = g_ts.stock_shiftled.load();
    // The stock function goes first, so that the PAD BANK level set afterwards is the one that
    // stays.
    const uint64_t r = stock ? stock(object, a1, a2, a3) : 0;
    pad_bank_led(object);
    return r;
}
