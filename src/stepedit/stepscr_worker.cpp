// Step screen snapshot (UI thread) and worker (every 30 ms): open and close, the zoom grid,
// idle commits, the ERASE question's timing, playhead following, pad LEDs, redraw and band.
#include "stepedit/stepscr_mod.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/sidecar.h"
#include "padmix/padmix.h"
#include "screen/btnled.h"
#include "screen/knobval.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/padled.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "tracks/trkcolour.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "stepedit/tvloop.h"
#include "tracks/trksel.h"

#include <cstring>


// Keeps the step screen's picture, pad LEDs and pending edits in line with the host.
// stepscr_snapshot runs on the UI thread, reads the host's notes into a private record and copies
// it to g_snap under g_snap_lock; stepscr_worker_pass copies that to g_wsnap and works from the
// copy. A pass settles whether the screen is open, commits idle gestures, requests the next
// snapshot, corrects page, cursor and track, and paints when the snapshot matches the current
// view. Changes made elsewhere reach it through the dirty counter in g_ss.
stepscr_snapshot_record g_wsnap;
uint32_t g_canvas[k_canvas_w * k_canvas_h];

namespace {

stepscr_snapshot_record g_build; // UI thread only
stepscr_snapshot_record g_drawn; // worker only: the last one painted


// In-order successor in the host's event tree; the header node ends the walk.
uint64_t tree_next(uint64_t x) {
    // With a right child, the successor is that subtree's leftmost node; otherwise it is the first
    // ancestor reached from its left side. Both loops stop after 64 steps, so links that change
    // during the walk cannot hang the thread.
    uint64_t r = zov_peek_ptr(x + stepscr_fld::node_right);
    if (r) {
        for (int i = 0; i < 64; i++) {
            const uint64_t l = zov_peek_ptr(r + stepscr_fld::node_left);
            if (!l) break;
            r = l;
        }
        return r;
    }
    uint64_t y = zov_peek_ptr(x + stepscr_fld::node_parent);
    for (int i = 0; i < 64 && y && x == zov_peek_ptr(y + stepscr_fld::node_right); i++) {
        x = y;
        y = zov_peek_ptr(y + stepscr_fld::node_parent);
    }
    // When the root is itself the largest node, the climb ends with x on the header and y back on
    // the root. Keeping x then returns the header, which ends the walk.
    if (zov_peek_ptr(x + stepscr_fld::node_right) != y) x = y;
    return x;
}

struct host_event {
    int64_t tick;
    int kind;
    float velocity;
    int64_t length;
    int note;
};

// Walks a list in order; fn returns 0 to stop.
template <typename F> void walk(uint64_t list, F fn) {
    if (!list) return;
    const uint64_t header = list + stepscr_fld::list_end;
    uint64_t node = zov_peek_ptr(list + stepscr_fld::list_first);
    const uint64_t count = zov_peek_ptr(list + stepscr_fld::list_count);
    // The host's own count and the limit of 100000 end the walk if the links form a loop or the
    // header is not met.
    for (uint64_t n = 0; node && node != header && n <= count && n < 100000; n++) {
        uint8_t raw[56];
        // The event is copied out before it is decoded. A failed read ends the walk, and events
        // already passed to fn stay in the snapshot.
        if (zov_peek_mem(node + stepscr_fld::node_event, raw, sizeof raw) != 0) return;
        host_event e;
        memcpy(&e.tick, raw, 8);
        e.kind = raw[stepscr_fld::ev_kind];
        memcpy(&e.velocity, raw + stepscr_fld::ev_velocity, 4);
        memcpy(&e.length, raw + stepscr_fld::ev_length, 8);
        // Signed, so bytes from 128 up turn negative and the callers' test for note < 0 keeps
        // their 128-entry tables in bounds.
        e.note = (int8_t)raw[stepscr_fld::ev_note];
        if (!fn(e)) return;
        node = tree_next(node);
    }
}

int has_sample(uint64_t program, int pad) {
    // The low byte of the host's reply alone decides. A missing function or program counts as no
    // sound.
    return g_sh.pad_has_sample && program && (g_sh.pad_has_sample(program, (uint64_t)pad) & 0xff);
}

// Gives the track's place among the drum tracks, or -1 when it is not one of them. The clamped
// count keeps the loops here and in the callers inside the array.
int drum_position(uint64_t track, uint64_t* tracks, int* count) {
    *count = padroute_drum_tracks(tracks);
    if (*count > k_drum_tracks_max) *count = k_drum_tracks_max;
    if (*count < 0) *count = 0;
    for (int i = 0; i < *count; i++)
        if (tracks[i] == track) return i;
    return -1;
}

// Fills one row per drum track with the notes in the 16 visible columns. The record arrives
// cleared from stepscr_snapshot, so rows without a track stay zero.
void build_track_view(stepscr_snapshot_record& r, const stepscr_context& ctx) {
    uint64_t tracks[k_drum_tracks_max] = {};
    int count = 0;
    const int pos = drum_position(ctx.track, tracks, &count);
    r.track_count = count;
    r.preview_row = trksel_preview ? trksel_preview(pos, count) : -1;
    const int focus = r.preview_row >= 0 ? r.preview_row : g_ss.tv_row.load();
    // Scrolls just far enough to keep the focused track on the last row: with 8 rows, focus 9
    // starts the view at track 2.
    r.first_row = focus < r.rows ? 0 : focus - r.rows + 1;
    r.step = step_column_ticks[g_ss.tv_zoom.load() & 3];
    r.length = zov_peek_i64(ctx.controller + stepscr_fld::ctl_length, 0);
    r.valid = 1;
    // Counted in 960-tick beats, four to a 3840-tick bar. Pad View counts columns here instead, so
    // readers must know which view built the record.
    r.page_start = g_ss.tv_first_bar.load() * 4;
    const int64_t w0 = (int64_t)g_ss.tv_first_bar.load() * 3840, w1 = w0 + 16 * r.step;
    const int names = settings_tv_names();
    for (int j = 0; j < r.rows && j < 8 && r.first_row + j < count; j++) {
        const uint64_t track = tracks[r.first_row + j];
        const uint64_t list = g_sh.event_list ? g_sh.event_list(ctx.sequence, track, 0) : 0;
        r.has_sound[j] = list != 0;
        r.colours[j] = track_colour(track);
        if (names) {
            const uint64_t text = zov_peek_ptr(track + stepscr_fld::track_name);
            char b[4];
            if (text && zov_peek_mem(text, b, 4) == 0)
                for (int k = 0; k < 4 && b[k]; k++) r.names[j][k] = b[k];
        }
        if (track == ctx.track) r.current_track = r.first_row + j + 1;
        // One bit for each note number from 0 to 127.
        uint64_t set[2] = {0, 0};
        const int first_ev = r.event_count;
        walk(list, [&](const host_event& e) {
            if (e.kind != 3 || e.note < 0) return true;
            // Recorded before the window test, so lanes cover the whole sequence and a note keeps
            // its lane while the view scrolls. For the same reason the walk does not stop at the
            // window's end.
            set[e.note >> 6] |= 1ull << (e.note & 63);
            if (e.tick >= w0 && e.tick < w1 && r.event_count < k_snap_events) {
                stepscr_snap_event& s = r.events[r.event_count++];
                s.row = j;
                s.tick = e.tick - w0;
                s.length = e.length;
                s.velocity = e.velocity;
                s.lane = e.note;
                s.marked = r.tv_applied.marked && stepscr_tv_marked &&
                           stepscr_tv_marked(r.first_row + j, e.note, e.tick);
            }
            return true;
        });
        r.lanes[j] = __builtin_popcountll(set[0]) + __builtin_popcountll(set[1]);
        // Lanes need the full note set, so this runs after the walk. It replaces the stored note
        // number with the count of used notes below it: with 36, 38 and 42 in use, 42 becomes lane
        // 2.
        for (int k = first_ev; k < r.event_count; k++) {
            const int n = r.events[k].lane;
            int below = 0;
            for (int b = 0; b < n; b++) below += (set[b >> 6] >> (b & 63)) & 1;
            r.events[k].lane = below;
        }
    }
}

void build_pad_view(stepscr_snapshot_record& r, const stepscr_context& ctx) {
    uint64_t tracks[k_drum_tracks_max] = {};
    int count = 0;
    const int pos = drum_position(ctx.track, tracks, &count);
    r.current_track = pos >= 0 ? pos + 1 : 0;
    // Zero marks a Pad View record; the worker tells the two kinds apart by it.
    r.track_count = 0;
    r.host_step = zov_peek_i64(ctx.controller + stepscr_fld::ctl_step_ticks, 0);
    r.step = g_ss.zoom.load() ? r.host_step : step_column_ticks[g_ss.overview_index.load() & 3];
    r.length = zov_peek_i64(ctx.controller + stepscr_fld::ctl_length, 0);
    r.bank = ctx.bank;
    r.window = ctx.window;
    // sel_row keeps its -1 when the selected pad is outside the shown window.
    const int sel = ctx.selected_pad - ctx.first_pad;
    if (ctx.selected_pad >= 0 && sel >= 0 && sel < r.rows) r.sel_row = sel;
    // Reverse map from note number to shown row. Entries left at -1 drop notes that belong to no
    // shown pad.
    int8_t row_of[128];
    memset(row_of, -1, sizeof row_of);
    for (int i = 0; i < r.rows && i < 8; i++) {
        const int pad = ctx.first_pad + i;
        r.has_sound[i] = has_sample(ctx.program, pad);
        const int note = (int)zov_peek_u32(ctx.program + stepscr_fld::prog_pad_note + 4 * (uint64_t)(pad & 127), 0xffffffffu);
        // If two shown pads share a note, the first one keeps it, so the note appears on one row.
        if (note >= 0 && note < 128 && row_of[note] < 0) row_of[note] = (int8_t)i;
    }
    r.valid = r.step > 0;
    r.page_start = g_ss.page.load() * 16;
    // Without a step size the page has no time span, so no notes are read.
    if (!r.valid) return;
    const uint64_t list = g_sh.event_list ? g_sh.event_list(ctx.sequence, ctx.track, 0) : 0;
    const int64_t from = (int64_t)r.page_start * r.step, to = ((int64_t)r.page_start + 16) * r.step;
    walk(list, [&](const host_event& e) {
        if (e.kind != 3) return true;
        // The list is in tick order, so nothing later can belong to this page and the walk can
        // stop.
        if (e.tick >= to) return false;
        if (e.note < 0 || row_of[e.note] < 0 || e.tick < from) return true;
        if (r.event_count >= k_snap_events) return true;
        stepscr_snap_event& s = r.events[r.event_count++];
        s.row = row_of[e.note];
        s.tick = e.tick - from;
        s.length = e.length;
        s.velocity = e.velocity;
        s.marked = r.pv_applied.marked && stepscr_pv_marked && stepscr_pv_marked(e.note, e.tick);
        return true;
    });
}

void snapshot_job(void*) { stepscr_snapshot(); }
void leds_job(void*) { stepscr_pad_leds_job(nullptr); }

} // namespace

// The record is built without the lock and copied in one go, so readers wait for a memcpy and not
// for the walk through host memory. If the context cannot be gathered, a record without notes and
// with sequence -1 is published.
void stepscr_snapshot() {
    stepscr_snapshot_record& r = g_build;
    // Clears padding as well, which matters because the worker compares whole records with memcmp;
    // leftover bytes there would cause needless repaints.
    memset(&r, 0, sizeof r);
    // Zero is a real row or sequence number for these fields, so -1 stands for none.
    r.sel_row = -1;
    r.preview_row = -1;
    r.sequence = -1;
    const int track_view = g_ss.view.load() == 1;
    r.rows = track_view ? g_ss.tv_rows.load() : g_ss.pv_rows.load();
    if (r.rows < 1 || r.rows > 8) r.rows = 8;
    if (stepscr_pv_applied_get) stepscr_pv_applied_get(&r.pv_applied);
    if (stepscr_tv_applied_get) stepscr_tv_applied_get(&r.tv_applied);
    stepscr_context ctx;
    memset(&ctx, 0, sizeof ctx);
    if (stepscr_gather(&ctx)) {
        // The worker ends a knob gesture when this no longer equals the bank the gesture started
        // in.
        g_ss.last_bank.store(ctx.bank);
        r.sequence = (int)zov_peek_u32(ctx.sequence + stepscr_fld::seq_index, 0xffffffffu);
        r.sequence_count = (int)zov_peek_u32(ctx.project + stepscr_fld::project_seq_count, 0);
        if (track_view)
            build_track_view(r, ctx);
        else
            build_pad_view(r, ctx);
        r.pad_bank = ctx.bank;
        for (int i = 0; i < 16; i++)
            if (has_sample(ctx.program, ctx.bank * 16 + i)) r.pads_with_sound |= (uint16_t)(1 << i);
    }
    {
        zov_guard g(g_snap_lock);
        memcpy(&g_snap, &r, sizeof r);
    }
    // Cleared after the copy, so the worker does not request another build before this one can be
    // read.
    g_ss.snapshot_pending.store(0);
}

// ---- worker ----

namespace {

// What the worker remembers between passes. Requests and paints keep separate dirty marks, because
// a change is requested some passes before a matching snapshot can be painted.
struct worker_mem {
    int close_count = 0, zoom_retry = 0, was_visible = 0, was_shown = 0, first_visible = 1;
    int last_dirty_req = -1, passes_since_req = 0, last_dirty_paint = -1;
    int last_sequence = -1, seen_sequence = 0, last_current = 0, last_held = -1, last_kv = -1;
    int arrow_key = 0, label_shown = 0, log_playhead = 0, playhead_valid = 0;
    int band_first = 0, band_last = 0, band_top = 0, published = 0, last_log_count = -1,
        last_log_valid = -1, last_log_start = -1;
    int last_x = -1;
    int64_t last_pos = -1;
    int zoom_tries = 0, zoom_key = -1, project_epoch = 0;
};
worker_mem g_wm;

// Matched against the visible screen's vt by the close counter: while one of these is in front,
// the step screen stays open.
const uint64_t k_keep_open[] = {0x6e1cab8, 0x6e1cfb8, 0x6e1e9e8, 0x6e1f400,
                                0x6e1f788, 0x6e1faa0, 0x6e20070, 0x6e25470};

// Centres the text in an 88 pixel wide label; the null buffer takes the label away again.
void show_page_label(int show) {
    static uint32_t label[88 * 18];
    if (show) {
        memset(label, 0, sizeof label);
        const int w = text_width("Page", 768);
        text_draw(label, 88, 18, (88 - w) / 2, 13, "Page", 0xFFFFFF, 768);
        overlay_update(24, label, 1);
    } else {
        overlay_update(24, nullptr, 0);
    }
}

int focused_row_of(const stepscr_snapshot_record& s) {
    const int ro = g_ss.row_override.load();
    // An override wins over the host's selection, and without a selected row the first one is
    // used.
    if (ro >= 0) return ro;
    return s.sel_row < 0 ? 0 : s.sel_row;
}

// Bits of the pad LED word (see the LED job).
uint64_t led_word(const stepscr_snapshot_record& s, int fits, int visible, int knob_fx, int nr) {
    // Zero hands the pads back, since the other results have bit 0 set. A snapshot that does not
    // fit the view also ends here, so its notes are not lit on the wrong steps.
    if (!visible || g_ss.view.load() != 0 || knob_fx || !fits || !g_ss.zoom.load() || nr ||
        padmix_leds_on())
        return 0;
    // Bit 22 switches the job from steps to pads with sound, and bits 23 to 26 carry the focused
    // pad.
    if (g_ss.riruve_held.load())
        return 1ull | 1ull << 22 | (uint64_t)(stepscr_focused_pad() & 15) << 23;
    // Bit 0 means on, 1 to 16 are steps with a note, 17 to 21 the playhead column, 32 to 47 held
    // steps and 48 to 63 steps past the end. A single atomic word hands the UI thread a complete
    // picture without a lock.
    uint64_t w = 1ull | (uint64_t)(g_ss.held_steps.load() & 0xffff) << 32;
    const int64_t st = s.step;
    if (st <= 0) return w;
    const int row = focused_row_of(s);
    for (int i = 0; i < s.event_count && i < k_snap_events; i++) {
        if (s.events[i].row != row) continue;
        const int64_t k = s.events[i].tick / st;
        if (k >= 0 && k < 16) w |= 1ull << (1 + k);
    }
    // A step counts as past the end when it starts at or after the length: with 240-tick steps and
    // length 3600, step 15 starts at 3600 and sets bit 63.
    if (s.valid)
        for (int k = 0; k < 16; k++)
            if (st * (s.page_start + k) >= s.length) w |= 1ull << (48 + k);
    const int64_t ph = g_ss.playhead.load();
    // Stored plus one, so that zero means no playhead on this page. The largest value, 16, still
    // fits in the five bits below bit 22.
    if (ph >= 0) {
        const int64_t k = ph / st - s.page_start;
        if (k >= 0 && k < 16) w |= (uint64_t)(k + 1) << 17;
    }
    return w;
}

} // namespace

void stepscr_worker_reset() {
    g_wm = worker_mem{};
    memset(&g_wsnap, 0, sizeof g_wsnap);
    memset(&g_drawn, 0, sizeof g_drawn);
}

void stepscr_pad_leds_job(void*) {
    // Cleared before the word is read, so a word stored after the read posts a new job and is not
    // lost.
    g_ss.led_pending.store(0);
    const uint64_t w = g_ss.led_word.load();
    if (!(w & 1)) {
        padled_override(nullptr);
        return;
    }
    uint32_t c[16] = {};
    if (w >> 22 & 1) {
        stepscr_context ctx;
        memset(&ctx, 0, sizeof ctx);
        if (!stepscr_gather(&ctx)) {
            padled_override(nullptr);
            return;
        }
        const int focus = (int)(w >> 23 & 15);
        for (int i = 0; i < 16; i++)
            c[i] = i == focus ? 0xFE7600 : has_sample(ctx.program, ctx.bank * 16 + i) ? 0x061E28 : 0;
        padled_override(c);
        return;
    }
    const int p = (int)(w >> 17 & 31) - 1;
    // The first match wins: playhead, held step, note, past the end. The playhead is white on a
    // step with a note and grey on one without.
    for (int i = 0; i < 16; i++) {
        if (i == p)
            c[i] = (w >> (1 + i) & 1) ? 0xFFFFFF : 0x555555;
        else if (w >> (32 + i) & 1)
            c[i] = 0x99C8FF;
        else if (w >> (1 + i) & 1)
            c[i] = 0xFFB060;
        else if (w >> (48 + i) & 1)
            c[i] = 0x300000;
    }
    if (g_ss.debug.load()) zov_log("stepscr: pads past the end 0x%04lx\n", (unsigned long)(w >> 48));
    padled_override(c);
}

// The order of steps matters. Visibility comes before the open and close decisions, the snapshot
// copy before the clamps that use its length, and the fit test after them, so a page changed in
// this pass is not painted with the old page's notes.
void stepscr_worker_pass() {
    worker_mem& m = g_wm;
    const int64_t now = stepscr_now_ms();
    // 1. Takeover arrows.
    const knob_takeover* ar[3];
    for (int i = 0; i < 3; i++) {
        // An index outside the takeover records, such as -1, means no arrow for that column.
        const int a = g_arrow[i].load();
        ar[i] = a >= 0 && a < KT_COUNT ? &g_kt[a] : nullptr;
    }
    const int key = ktake_arrow_key(ar[0], ar[1], ar[2]);
    if (key != m.arrow_key) {
        m.arrow_key = key;
        ss_dirty();
    }
    // 2. Screen state.
    const uint64_t se = context_step_edit_screen();
    const int active = se && context_step_edit_active();
    const int knob_fx = active ? context_knob_fx_active() : 0;
    const int nr = active ? context_note_repeat_active() : 0;
    const int visible = active ? context_visible_screen(se) == 0 : 0;
    // 3. A project load makes the next open fresh, also while shown: the copies, selections
    // and gestures belong to the old project (its gestures end without a commit).
    if (g_ss.project_changed.exchange(0)) {
        {
            zov_guard g(g_gesture_lock);
            g_pvg.state = 0;
            g_pvg.step_mask = 0;
            g_pvg.active = 0;
            g_ss.pv_active.store(0);
            g_tvg.active = g_tvg.nudge_ready = g_tvg.edit_ready = 0;
        }
        // Clearing open lets the fresh open below run in this same pass if the screen is visible.
        // The new epoch gives the zoom grid another set of tries.
        g_ss.open.store(0);
        m.project_epoch++;
    }
    // 4. Fresh open.
    if (visible && !g_ss.open.load()) {
        if (g_ss.debug.load()) zov_log("stepscr: opens fresh\n");
        g_ss.pv_rows.store(settings_pv_rows());
        g_ss.tv_rows.store(settings_tv_rows());
        g_ss.grid_tc.store(settings_pv_grid());
        // The screen opens in the overview, with the column width from overview_index and not the
        // host's step.
        g_ss.zoom.store(0);
        g_ss.page.store(0);
        g_ss.cursor_step.store(0);
        g_ss.tv_first_bar.store(0);
        g_ss.tv_cursor.store(0);
        g_ss.range_state.store(0);
        g_ss.window_override.store(-1);
        g_ss.row_override.store(-1);
        g_ss.last_bank.store(-1);
        g_ss.pv_copy.store(0);
        g_ss.tv_copy.store(0);
        g_ss.tv_sel_state.store(0);
        g_ss.tv_sel_mask.store(0);
        g_ss.tv_sel_extra.store(0);
        g_ss.tv_sel_start.store(0);
        const int64_t c = step_column_ticks[g_ss.tv_zoom.load() & 3], len = g_ss.seq_len.load();
        // Selects one column, or the whole sequence when that is shorter than a column.
        g_ss.tv_sel_end.store(c < len ? c : len);
        // Makes the track step further down move the row to the host's current track, even if that
        // track has not changed since the last pass.
        g_ss.tv_sync_row.store(1);
        {
            zov_guard g(g_gesture_lock);
            // Tells the takeover code that the knob's position before its next turn is unknown.
            for (auto& k : g_ss.last_knob) k.store(-1);
        }
        g_ss.open.store(1);
        m.first_visible = 1;
    }
    // 5. Close counter.
    if (active || context_question_active()) {
        // An open question does not count as leaving the screen.
        m.close_count = 0;
    } else {
        const uint64_t vt = context_visible_screen_vt(se);
        int keep = padmix_open() || padmix_editing();
        for (uint64_t k : k_keep_open) keep |= vt == k;
        // The screen closes on the tenth pass in a row without a reason to stay, about 300 ms, so
        // a short detour keeps page, cursor and selection.
        m.close_count = keep ? 0 : m.close_count + 1;
    }
    if (!visible && g_ss.open.load() && m.close_count > 9) {
        g_ss.open.store(0);
        if (g_ss.debug.load())
            zov_log("stepscr: closed, screen vt 0x%lx\n", (unsigned long)context_visible_screen_vt(se));
    }
    const int open = g_ss.open.load();
    // 6. The zoom grid in the host follows the open Pad View with zoom on.
    const int want = open && g_ss.view.load() == 0 && g_ss.zoom.load() && sidecar_save_hooked();
    // Three pushes without effect stop the retries until something they depend on changes.
    const int zoom_key = (g_ss.view.load() & 1) | (g_ss.zoom.load() ? 2 : 0) |
                         (g_ss.grid_tc.load() & 0xff) << 2 | (m.project_epoch & 0xffff) << 10;
    if (zoom_key != m.zoom_key) {
        // The key packs view, zoom, grid and project epoch into separate bits, so a change in one
        // of them allows three new tries.
        m.zoom_key = zoom_key;
        m.zoom_tries = 0;
    }
    // zoom_in_host tells what the host has now. While that differs from what is wanted, the job is
    // pushed again after a wait of 10 passes, which also covers a push that failed.
    if (want != (g_ss.zoom_in_host.load() ? 1 : 0)) {
        if (m.zoom_retry > 0) m.zoom_retry--;
        if (m.zoom_retry == 0 && m.zoom_tries < 3) {
            stepscr_job j{};
            j.type = 19;
            j.value = want ? g_ss.grid_tc.load() : -1;
            stepscr_job_push(&j);
            m.zoom_tries++;
            m.zoom_retry = 10;
        } else if (m.zoom_retry == 0 && m.zoom_tries == 3) {
            zov_log("stepscr: zoom grid: %d tries failed -- stopped\n", m.zoom_tries);
            // Counting on to 4 keeps the message above from repeating on later passes.
            m.zoom_tries++;
        }
    } else {
        m.zoom_retry = 0;
        m.zoom_tries = 0;
    }
    // 7.
    const int shown = visible && !knob_fx && !nr;
    g_ss.shown.store(shown);
    // stepscr_cc accepts controls in this state too, so knob edits go on while note repeat is
    // active over the step screen.
    g_ss.nr_over.store(nr && visible && !knob_fx);
    // 8.
    if (visible) {
        btnled_override(g_ss.view.load() == 0);
    } else {
        btnled_override(0);
        // Runs on the pass that leaves the screen, so unsent knob edits are committed and not left
        // waiting. A state 1 gesture is not ended here.
        if (m.was_visible) {
            zov_guard g(g_gesture_lock);
            if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
            stepscr_tv_commit_end();
        }
    }
    // 9. Idle commits.
    {
        zov_guard g(g_gesture_lock);
        if (g_pvg.state == 2 || g_pvg.state == 3) {
            // A gesture belongs to the bank it started in, so a bank change ends it at once,
            // without waiting for the idle time.
            if (g_pvg.bank != g_ss.last_bank.load())
                stepscr_pv_end();
            else if (now - g_pvg.last_turn > 499 &&
                     (g_pvg.nudge != g_pvg.nudge_sent || g_pvg.length != g_pvg.length_sent ||
                      g_pvg.vel != g_pvg.vel_sent))
                stepscr_pv_commit(0);
        }
        // After half a second without a turn the totals are sent, but the gesture stays open and
        // further turning continues from the same base. stepscr_tv_commit itself checks whether
        // anything is unsent.
        if (g_tvg.active && now - g_tvg.last_turn > 499) stepscr_tv_commit(0);
    }
    // 10. ERASE + pad question.
    {
        int q = g_ss.erase_q_state.load();
        // States 1 and 2 lapse after two seconds. State 3 has no time limit here and lasts as long
        // as the question is on screen.
        if ((q == 1 || q == 2) && now - g_ss.erase_q_time.load() > 2000) {
            // Compare and exchange keeps a state that another thread has set since the load,
            // instead of overwriting it.
            g_ss.erase_q_state.compare_exchange_strong(q, 0);
        } else if (q == 2 && context_question_active()) {
            g_ss.erase_q_state.compare_exchange_strong(q, 3);
        } else if (q == 3 && !context_question_active()) {
            g_ss.erase_q_state.compare_exchange_strong(q, 0);
        }
        const int label = g_ss.erase_q_state.load() == 3;
        if (label != m.label_shown) {
            show_page_label(label);
            m.label_shown = label;
        }
    }
    // 11. Snapshot request.
    if (visible) {
        // Read before the post, so a change made while the job runs still differs from
        // last_dirty_req and brings another request.
        const int d = g_ss.dirty.load();
        m.passes_since_req++;
        // Apart from the first visible pass and dirty changes, the fifth pass since the last
        // request asks again. That picks up edits made in the host, which do not touch the dirty
        // counter.
        if (!g_ss.snapshot_pending.load() &&
            (m.first_visible || d != m.last_dirty_req || m.passes_since_req > 4)) {
            g_ss.snapshot_pending.store(1);
            // A failed post has to clear the flag, or the test above would block later requests.
            if (ui_job_post(snapshot_job) != 0) g_ss.snapshot_pending.store(0);
            m.first_visible = 0;
            m.last_dirty_req = d;
            m.passes_since_req = 0;
            m.log_playhead = 1;
        }
    }
    // 12.
    {
        // Held for the copy alone, so painting from g_wsnap does not make the UI thread wait.
        zov_guard g(g_snap_lock);
        memcpy(&g_wsnap, &g_snap, sizeof g_snap);
    }
    stepscr_snapshot_record& s = g_wsnap;
    // 13. Sequence change.
    if (s.sequence >= 0) {
        // The first sequence seen is not a change. On a real one, page, cursor and range are
        // reset, as they refer to steps of the previous sequence.
        if (m.seen_sequence && s.sequence != m.last_sequence) {
            if (tvloop_restore) tvloop_restore();
            g_ss.page.store(0);
            g_ss.cursor_step.store(0);
            g_ss.range_state.store(0);
            ss_dirty();
        }
        m.last_sequence = s.sequence;
        m.seen_sequence = 1;
    }
    // 14.
    if (s.track_count > 0) {
        const int old = g_ss.tv_track_count.load();
        // Masks and copies name tracks by position, so after a change in the track count they
        // could point at other tracks.
        if (old && old != s.track_count) {
            zov_log("stepscr: tracks %d -> %d: selection + copy dropped\n", old, s.track_count);
            g_ss.tv_copy.store(0);
            g_ss.tv_sel_state.store(0);
            g_ss.tv_sel_mask.store(0);
            g_ss.tv_sel_extra.store(0);
            stepscr_tv_refresh();
            ss_dirty();
        }
        g_ss.tv_track_count.store(s.track_count);
        g_ss.seq_len.store(s.length);
        // While a pick is pending the row is left alone, and the sync request stays set for a
        // later pass.
        if (s.current_track > 0 && !g_ss.tv_pick_pending.load()) {
            const int sync = g_ss.tv_sync_row.exchange(0);
            if ((sync || s.current_track != m.last_current) &&
                s.current_track - 1 != g_ss.tv_row.load()) {
                g_ss.tv_row.store(s.current_track - 1);
                stepscr_tv_refresh();
                ss_dirty();
            }
        }
        m.last_current = s.current_track;
        // The list may have become shorter than the row number.
        if (g_ss.tv_row.load() > s.track_count - 1) g_ss.tv_row.store(s.track_count - 1);
    } else if (s.valid && s.step > 0 && s.length > 0) {
        // Both round up, so a partial page or step can still be reached: length 4000 at 240 ticks
        // gives 2 pages and 17 steps. Page and cursor are then pulled back inside.
        const int pages = (int)((s.length + 16 * s.step - 1) / (16 * s.step));
        const int steps = (int)((s.length + s.step - 1) / s.step);
        g_ss.pv_pages.store(pages);
        g_ss.pv_steps.store(steps);
        if (g_ss.page.load() > pages - 1) g_ss.page.store(pages - 1);
        if (g_ss.cursor_step.load() > steps - 1) g_ss.cursor_step.store(steps - 1);
    }
    // 15.
    if (visible) {
        const int held = trksel_held ? trksel_held() : 0, kv = knobval_key();
        // The start value of -1 keeps the first visible pass from counting as a change.
        if ((m.last_held >= 0 && held != m.last_held) || (m.last_kv >= 0 && kv != m.last_kv))
            ss_dirty();
        m.last_held = held;
        m.last_kv = kv;
    }
    // 16. Band.
    int bf = 0, bl = 0, bt = 0;
    if (nr) {
        bf = 13, bl = 48;
    } else if (knob_fx) {
        bf = 202, bl = 240, bt = 35;
    }
    // 17. Does the snapshot fit the view?
    const int tv = g_ss.view.load() == 1;
    // The snapshot was built earlier and may show another page, zoom or row count. Until one
    // matches, neither the canvas nor the step LEDs use its notes, which avoids a flash of wrong
    // ones.
    int fits;
    if (tv) {
        const int rows = g_ss.tv_rows.load();
        const int focus = s.preview_row >= 0 ? s.preview_row : g_ss.tv_row.load();
        fits = s.track_count >= 1 && s.page_start == g_ss.tv_first_bar.load() * 4 &&
               s.step == step_column_ticks[g_ss.tv_zoom.load() & 3] && s.rows == rows &&
               s.first_row == (focus < rows ? 0 : focus - rows + 1);
    } else {
        const int64_t want_step =
            g_ss.zoom.load() ? s.host_step : step_column_ticks[g_ss.overview_index.load() & 3];
        fits = s.track_count == 0 && s.page_start == g_ss.page.load() * 16 &&
               s.rows == g_ss.pv_rows.load() && s.step == want_step;
    }
    // 18. Playhead.
    if (visible) {
        int playing = 0;
        const int64_t t = context_playhead(&playing);
        // A stopped transport gives -1, which hides the playhead and stops following.
        const int64_t ph = playing && t >= 0 ? t : -1;
        g_ss.playhead.store(ph);
        // Starting playback lifts an earlier pause of following; during playback the pause is
        // kept.
        if (ph >= 0 && !m.playhead_valid) g_ss.follow_paused.store(0);
        m.playhead_valid = ph >= 0;
        if (m.log_playhead && g_ss.debug.load()) {
            zov_log("stepscr: playhead %ld run %d\n", (long)t, playing);
            m.log_playhead = 0;
        }
        if (ph >= 0 && s.valid && s.step > 0 && settings_follow_playhead() &&
            !g_ss.follow_paused.load()) {
            if (tv) {
                const int bps = (int)(step_column_ticks[g_ss.tv_zoom.load() & 3] / 240);
                const int bar = (int)(ph / 3840), first = g_ss.tv_first_bar.load();
                if (bar < first || bar >= first + bps) {
                    // Moves by whole screens: with 2 bars shown, a playhead in bar 5 brings up the
                    // view from bar 4.
                    g_ss.tv_first_bar.store(bar / bps * bps);
                    ss_dirty();
                }
            } else {
                // At 240 ticks per step a page is 3840 ticks long, so tick 8000 lies on page 2. A
                // page beyond the sequence is ignored.
                const int page = (int)(ph / (16 * s.step));
                if (page < g_ss.pv_pages.load() && page != g_ss.page.load()) {
                    g_ss.page.store(page);
                    ss_dirty();
                }
            }
        }
    }
    // 19. Playhead column and pad LEDs.
    const int64_t col = s.step > 0 ? s.step : 240;
    // page_start counts beats in Track View and columns in Pad View, hence the two factors.
    const int64_t wstart = tv ? (int64_t)s.page_start * 960 : (int64_t)s.page_start * col;
    const int64_t ph = g_ss.playhead.load();
    int x = -1;
    // Columns are 18 pixels wide and begin at x = 30: 360 ticks into the page at 240 ticks per
    // column gives 30 + 27 = 57.
    if (ph >= 0 && ph >= wstart && ph < wstart + 16 * col) x = (int)(30 + 18 * (ph - wstart) / col);
    const uint64_t word = led_word(s, fits, visible, knob_fx, nr);
    if (word != g_ss.led_word.load()) {
        g_ss.led_word.store(word);
        // The new word is stored first, and a job still pending reads it when it runs, so one
        // queued job is enough. A failed post clears the flag so that a later change can post
        // again.
        if (!g_ss.led_pending.exchange(1) && ui_job_post(leds_job) != 0) g_ss.led_pending.store(0);
    }
    padled_play_pads(s.valid && visible, s.pad_bank, s.pads_with_sound);
    padled_pv_pad(!tv && visible && s.valid ? s.bank * 16 + stepscr_focused_pad() : -1);
    // 20. Position in the header.
    const int64_t pos = ph >= 0 && !settings_step_pos_cursor()
                            ? ph
                            : tv ? g_ss.tv_cursor.load() : g_ss.cursor_step.load() * col;
    g_pos_value = pos;
    // 21. Redraw.
    const int d = g_ss.dirty.load();
    const int band_changed = bf != m.band_first || bl != m.band_last || bt != m.band_top;
    int painted = 0;
    if (fits && visible) {
        // Comparing with the last painted record catches host edits, which arrive in a snapshot
        // without raising the dirty counter.
        if (d != m.last_dirty_paint || memcmp(&s, &g_drawn, sizeof s) != 0 || !m.was_shown ||
            band_changed) {
            stepscr_paint(tv ? 0 : g_ss.page.load(), focused_row_of(s), g_ss.zoom.load());
            painted = 1;
            m.last_dirty_paint = d;
            if (s.event_count != m.last_log_count || s.valid != m.last_log_valid ||
                s.page_start != m.last_log_start)
                zov_log("stepscr: bank %d window %d/%d sel %d page %d step %ld len %ld notes %d\n",
                        s.bank, s.window, s.rows, s.sel_row, g_ss.page.load(), (long)s.step,
                        (long)s.length, s.event_count);
            m.last_log_count = s.event_count;
            m.last_log_valid = s.valid;
            m.last_log_start = s.page_start;
            memcpy(&g_drawn, &s, sizeof s);
            m.last_x = x;
            m.last_pos = pos;
        } else if (x != m.last_x || pos != m.last_pos) {
            // Kept from before the repaint, because the old playhead column and position text have
            // to be refreshed on the display as well as the new ones.
            const int old_x = m.last_x, old_pos_x = g_pos_x, old_pos_w = g_pos_w;
            // The canvas is repainted in full, but just narrow strips at the old and new playhead
            // and the position text are sent. Without the old strip, the former line would stay
            // visible.
            stepscr_paint(tv ? 0 : g_ss.page.load(), focused_row_of(s), g_ss.zoom.load());
            if (m.published) {
                if (old_x >= 0) overlay_update_rect(23, g_canvas, old_x - 1, 52, 2, 152);
                if (x >= 0) overlay_update_rect(23, g_canvas, x - 1, 52, 2, 152);
                if (pos != m.last_pos) {
                    const int px = old_pos_x < g_pos_x ? old_pos_x : g_pos_x;
                    const int pw = (old_pos_w > g_pos_w ? old_pos_w : g_pos_w) + 1;
                    overlay_update_rect(23, g_canvas, px, 37, pw, 13);
                }
            }
            m.last_x = x;
            m.last_pos = pos;
        }
    }
    // 22. Publish.
    if (painted || (!visible && m.was_visible) || (band_changed && shown == m.was_shown && visible)) {
        g_ss.band_first.store(bf);
        g_ss.band_last.store(bl);
        g_ss.band_top.store(bt);
        // A published picture stays up when this pass painted nothing, so waiting for a fitting
        // snapshot does not blank the screen.
        const int show = visible && (painted || m.published);
        overlay_update(23, show ? g_canvas : nullptr, show);
        if (show != m.published || bf != m.band_first)
            zov_log("stepscr: %s band %d..%d top %d\n", show ? "shown" : "hidden", bf, bl, bt);
        m.published = show;
        m.band_first = bf, m.band_last = bl, m.band_top = bt;
    }
    m.was_visible = visible;
    m.was_shown = visible;
}
