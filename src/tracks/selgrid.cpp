// Selection grids: the drum tracks while PAD BANK is held, a page of sequences while SEQ is held.
// Their own 30 ms thread also runs the polls that end a queued sequence and refresh SEQ mode.
#include "tracks/selgrid.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/thread.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "tracks/seqpads.h"
#include "tracks/tmscr.h"
#include "tracks/trksel.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

// Other threads hand over records through selgrid_set, which copies them under g_lock and counts
// g_changes. The drawing thread compares that count, redraws, and publishes g_shown and g_toggle
// for the callers of selgrid_shown and selgrid_note.
constexpr int k_w = 320, k_h = 240;
constexpr int k_row_top = 44, k_row_tab = 45, k_row_mid = 46, k_row_bottom = 47;
constexpr int k_note_b2 = 13;

selgrid_peers P;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
track_grid g_records[2];
std::atomic<uint32_t> g_changes{0};
// g_toggle is the kind B2 may switch right now, or 0. g_swallow is 1 from a consumed B2 press
// until its release.
std::atomic<int> g_shown{0}, g_toggle{0}, g_swallow{0}, g_started{0};

// Thread-only state.
uint32_t g_frame[k_w * k_h];
uint32_t g_top[k_w * 31], g_tab[107 * 31], g_mid[k_w * 160], g_bottom[k_w * 40];
uint32_t g_drawn_changes = 0; // top bit always set once drawn
int g_drawn_e = 0, g_drawn_v = 0;
int g_row_on[4];

template <typename F> F pick(F test, F real) { return test ? test : real; }

void fill_peers(const selgrid_peers* t) {
    static const selgrid_peers none{};
    if (!t) t = &none;
    P.next_poll = pick(t->next_poll, trksel_next_poll);
    P.seqpads_poll = pick(t->seqpads_poll, seqpads_poll);
    P.grid_kind = pick(t->grid_kind, trksel_grid_kind);
    P.grid_mode = pick(t->grid_mode, settings_grid);
    P.grid_shown = pick(t->grid_shown, settings_grid_shown);
    P.set_grid_shown = pick(t->set_grid_shown, settings_set_grid_shown);
    P.grid_used = pick(t->grid_used, trksel_grid_used);
    P.message = pick(t->message, context_message_active);
    P.note_repeat = pick(t->note_repeat, context_note_repeat_active);
    P.knob_fx = pick(t->knob_fx, context_knob_fx_active);
    P.overlay = pick(t->overlay, overlay_update);
}

const char* kind_name(const track_grid& g, int kind) {
    if (g.title[0]) return g.title;
    return kind == 2 ? "Sequences" : "Tracks";
}

void copy_rect(uint32_t* dst, int x, int y, int w, int h) {
    for (int r = 0; r < h; r++) memcpy(dst + r * w, g_frame + (y + r) * k_w + x, sizeof(uint32_t) * w);
}

// Works on a copy of the record, so selgrid_set waits only for the copy and not for the drawing. e
// must be 1 or 2, since it indexes g_records.
void redraw(int e, int v, int toggle_mode) {
    track_grid g;
    {
        zov_guard lk(g_lock);
        g = g_records[e - 1];
    }
    g.title[sizeof g.title - 1] = 0;
    const char* name = kind_name(g, e);
    const char* what = e == 2 ? "sequences" : "tracks";
    if (v) {
        tmscr_draw(g_frame, &g);
        if (toggle_mode) {
            tmscr_tab(g_frame, "", 0);
            text_toggle_b2(g_frame, k_w, k_h, 0, 0, name, 1);
        }
        copy_rect(g_top, 0, 9, k_w, 31);
        copy_rect(g_mid, 0, 40, k_w, 160);
        copy_rect(g_bottom, 0, 200, k_w, 40);
        zov_log("selgrid: %s %s\n", what, "grid");
    } else {
        tmscr_tab(g_frame, "", 0);
        text_toggle_b2(g_frame, k_w, k_h, 0, 0, name, 0);
        copy_rect(g_tab, 106, 9, 107, 31);
        zov_log("selgrid: %s %s\n", what, "tab");
    }
}

// Calls the overlay to show a row when it was hidden or its pixels changed, and to hide it only
// when it was on. A steady screen therefore makes no overlay calls.
void row(int idx, int want, int redrawn) {
    static const int rows[4] = {k_row_top, k_row_tab, k_row_mid, k_row_bottom};
    static const uint32_t* const bufs[4] = {g_top, g_tab, g_mid, g_bottom};
    if (want) {
        if (redrawn || !g_row_on[idx]) P.overlay(rows[idx], bufs[idx], 1);
    } else if (g_row_on[idx]) {
        P.overlay(rows[idx], nullptr, 0);
    }
    g_row_on[idx] = want;
}

void pass() {
    P.next_poll();
    P.seqpads_poll();
    int kind = P.grid_kind();
    if (kind != 1 && kind != 2) kind = 0;
    // Mode 2 means no grid, 1 always the full grid, and 0 lets B2 choose between grid and tab. The
    // peers take 0 for tracks and 1 for sequences, hence kind == 2.
    const int mode = kind ? P.grid_mode(kind == 2) : 2;
    const int e = kind && mode != 2 && !P.message() ? kind : 0;
    const int v = e && (mode == 1 || P.grid_shown(kind == 2));
    const int note_repeat = e ? P.note_repeat() : 0;
    const int knob_fx = e ? P.knob_fx() : 0;
    g_toggle.store(e && mode == 0 && !note_repeat ? e : 0);
    g_shown.store(e);
    // Read before redraw copies the record, so a record set during drawing causes another redraw
    // on the next pass. The top bit keeps the value apart from the initial 0 of g_drawn_changes,
    // which forces the first draw.
    const uint32_t changes = g_changes.load() | 0x80000000u;
    int redrawn = 0;
    if (e && (changes != g_drawn_changes || e != g_drawn_e || v != g_drawn_v)) {
        redraw(e, v, mode == 0);
        g_drawn_changes = changes;
        g_drawn_v = v;
        redrawn = 1;
    }
    // Updated even when nothing is shown, so reopening the same kind after a pause draws it
    // afresh.
    g_drawn_e = e;
    // Note repeat takes away the top strip or the tab, and knob FX takes away the bottom strip;
    // the middle depends on v alone.
    row(0, v && !note_repeat, redrawn);
    row(2, v, redrawn);
    row(3, v && !knob_fx, redrawn);
    row(1, e && !v && !note_repeat, redrawn);
}

void* thread_main(void*) {
    for (;;) {
        struct timespec ts{0, 30 * 1000000L};
        nanosleep(&ts, nullptr);
        pass();
    }
    return nullptr;
}

} // namespace

void selgrid_init() {
    if (g_started.exchange(1)) return;
    // The peers must be filled before the thread starts, because its first pass calls them without
    // null tests.
    fill_peers(nullptr);
    if (zov_thread_start(thread_main, nullptr, "selgrid") != 0)
        zov_log("selgrid: thread failed -- no selection grids\n");
}

ZOV_REPLACEABLE void selgrid_set(int kind, const track_grid* record) {
    if ((kind != 1 && kind != 2) || !record) return;
    zov_guard lk(g_lock);
    // An identical record returns before the count moves, so a caller may send the same one
    // repeatedly without causing redraws.
    if (memcmp(&g_records[kind - 1], record, sizeof *record) == 0) return;
    g_records[kind - 1] = *record;
    g_changes.fetch_add(1);
}

int selgrid_shown() { return g_shown.load(); }

int selgrid_note(int note, int velocity) {
    if (note != k_note_b2) return 0;
    // A release is consumed only if its press was: after a consumed press the first release
    // returns 1 and a second one returns 0.
    if (velocity <= 0) return g_swallow.exchange(0);
    const int t = g_toggle.load();
    // P.grid_shown is null until the peers are filled, and B2 then passes through.
    if (!t || !P.grid_shown) return 0;
    // Only the setting changes here; the thread sees the new v on its next pass and redraws.
    const int now = !P.grid_shown(t == 2);
    P.set_grid_shown(t == 2, now);
    P.grid_used(t);
    g_swallow.store(1);
    zov_log("selgrid: B2 %s grid %s\n", t == 2 ? "sequence" : "track", now ? "on" : "off");
    return 1;
}

// Clears the drawn and row state too, so the next pass redraws and hides no row left over from an
// earlier test. It starts no thread.
void selgrid_attach_for_test(const selgrid_peers* peers) {
    fill_peers(peers);
    {
        zov_guard lk(g_lock);
        memset(g_records, 0, sizeof g_records);
    }
    g_changes.store(0);
    g_shown.store(0);
    g_toggle.store(0);
    g_swallow.store(0);
    g_drawn_changes = 0;
    g_drawn_e = g_drawn_v = 0;
    memset(g_row_on, 0, sizeof g_row_on);
    memset(g_frame, 0, sizeof g_frame);
}

void selgrid_pass_for_test() { pass(); }
const uint32_t* selgrid_frame_for_test() { return g_frame; }
