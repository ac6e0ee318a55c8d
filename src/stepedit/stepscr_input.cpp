// Step screen buttons, pads, the held SEQ and RIRUVE buttons, ERASE and the ERASE + pad
// question: they change the screen state and push jobs, never the host model.
#include "stepedit/stepscr_mod.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/peek.h"
#include "files/sidecar.h"
#include "stepedit/tvloop.h"
#include "tracks/explode.h"

#include <cstring>


namespace {

// Note numbers that the handlers below compare with their note argument. A velocity above zero is
// a press, and the button handlers treat zero or less as the release.
enum : int {
    N_RIRUVE = 6, N_SEQ = 7, N_B1 = 12, N_B2 = 13, N_B3 = 14, N_SHIFT = 49,
    N_NEXT = 54, N_PREV = 55, N_LOOP = 82, N_WHEEL = 111
};

// Gives the top row of a selection, which a duplicate uses as its paste row: mask 0x0c gives 2. An
// empty mask also gives 0, so the result alone can't tell it from a mask with bit 0 set.
int lowest_bit(int mask) {
    for (int i = 0; i < 16; i++)
        if (mask & (1 << i)) return i;
    return 0;
}

// The low bound is tested first, so callers keep hi at or above lo by passing 0 when a count is
// empty.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int64_t col_ticks() { return step_column_ticks[g_ss.tv_zoom.load() & 3]; }

void push(const stepscr_job& j) { stepscr_job_push(&j); }

// Handed to explode_ask as a callback. It reads the state at the moment it is called, so it turns
// false once the screen is hidden or Track View (view 1) is left.
int explode_check() { return g_ss.shown.load() && g_ss.view.load() == 1; }

// A held step makes B1-B3 and the page buttons inert.
int steps_held() { return g_ss.held_steps.load() != 0; }

// The lock covers just this one read. The value may be zero or less, and zoom_toggle replaces that
// with 240.
int64_t snap_host_step() {
    zov_guard g(g_snap_lock);
    return g_snap.host_step;
}

} // namespace

// Width of one Pad View step in ticks, sent with jobs as step_ticks. Zero means the view is zoomed
// in and no overview width applies.
int64_t stepscr_overview_ticks() {
    return g_ss.zoom.load() ? 0 : step_column_ticks[g_ss.overview_index.load() & 3];
}

// An override below zero means "follow the snapshot", and each of the two falls back on its own.
// The lock is taken only when one is missing. With 8 rows, window 1 and row 3 give pad 11, the
// reverse of the pad / rows and pad % rows stores made elsewhere here.
int stepscr_focused_pad() {
    int window = g_ss.window_override.load(), row = g_ss.row_override.load();
    if (window < 0 || row < 0) {
        zov_guard g(g_snap_lock);
        if (window < 0) window = g_snap.window;
        if (row < 0) row = g_snap.sel_row < 0 ? 0 : g_snap.sel_row;
    }
    return (window * g_ss.pv_rows.load() + row) & 15;
}

// range_state is 0 for no range, 1 while the range follows the cursor and 2 once it is fixed.
// Asking has a side effect: a range made in another bank is dropped here, so call this before
// reading any range field.
int stepscr_range_counts() {
    const int state = g_ss.range_state.load();
    if (!state) return 0;
    if (g_ss.range_bank.load() != g_ss.last_bank.load()) {
        g_ss.range_state.store(0);
        return 0;
    }
    return g_ss.range_mask.load() != 0;
}

// Moves only from 1 to 2, in one atomic step, and returns non-zero only when it did so. No range
// and an already fixed range stay as they are.
int stepscr_range_fix() {
    int one = 1;
    return g_ss.range_state.compare_exchange_strong(one, 2);
}

// Redraws a following range as the rectangle between the anchor and the present cursor and pad, in
// whichever direction they lie. Both last_step and the last pad are inclusive.
void stepscr_range_extend() {
    if (g_ss.range_state.load() != 1) return;
    const int a = g_ss.range_anchor_step.load(), c = g_ss.cursor_step.load();
    g_ss.range_first.store(a < c ? a : c);
    g_ss.range_last.store(a < c ? c : a);
    const int ap = g_ss.range_anchor_pad.load(), fp = stepscr_focused_pad();
    const int lo = ap < fp ? ap : fp, hi = ap < fp ? fp : ap;
    int span = 0;
    for (int p = lo; p <= hi; p++) span |= 1 << p;
    // Pads toggled by hand are kept in range_extra and flip the span. Anchor pad 2 and focus pad 4
    // span 0x1c; with 0x08 in range_extra the mask becomes 0x14.
    g_ss.range_mask.store((g_ss.range_extra.load() ^ span) & 0xffff);
}

void stepscr_range_start(int state) {
    const int fp = stepscr_focused_pad(), c = g_ss.cursor_step.load();
    g_ss.range_anchor_pad.store(fp);
    g_ss.range_anchor_step.store(c);
    g_ss.range_first.store(c);
    g_ss.range_last.store(c);
    g_ss.range_mask.store(1 << fp);
    g_ss.range_extra.store(0);
    g_ss.range_bank.store(g_ss.last_bank.load());
    // The state goes in last, so a thread that sees the range as present also finds its fields
    // filled in.
    g_ss.range_state.store(state);
}

// Takes the focused pad over the whole pattern as a fixed range. With no steps known the range is
// just step 0, not a negative end.
static void select_row() {
    stepscr_range_start(2);
    g_ss.range_first.store(0);
    const int steps = g_ss.pv_steps.load();
    g_ss.range_last.store(steps > 0 ? steps - 1 : 0);
}

int stepscr_tv_fix() {
    int one = 1;
    return g_ss.tv_sel_state.compare_exchange_strong(one, 2);
}

// Keeps tv_sel_start and tv_sel_end usable even without a selection: in state 0 they cover the one
// column under the cursor. A fixed selection (2) is left untouched. Call it after each change of
// cursor, row or state.
void stepscr_tv_refresh() {
    const int state = g_ss.tv_sel_state.load();
    if (state == 2) return;
    const int64_t cur = g_ss.tv_cursor.load();
    int64_t end = cur;
    if (state == 1) {
        const int ar = g_ss.tv_anchor_row.load(), r = g_ss.tv_row.load();
        int span = 0;
        // The row bounds are checked inside the loop because a shift by a negative or large row
        // would not be valid.
        for (int i = (ar < r ? ar : r); i <= (ar < r ? r : ar) && i < 16; i++)
            if (i >= 0) span |= 1 << i;
        g_ss.tv_sel_mask.store(g_ss.tv_sel_extra.load() ^ span);
        const int64_t at = g_ss.tv_anchor_tick.load();
        g_ss.tv_sel_start.store(at < cur ? at : cur);
        end = at < cur ? cur : at;
    } else {
        g_ss.tv_sel_start.store(cur);
    }
    // The end is exclusive and takes in the whole last column, cut at the sequence length. With
    // 240-tick columns, anchor 960 and cursor 480 select 480 up to 1200.
    const int64_t e = end + col_ticks(), len = g_ss.seq_len.load();
    g_ss.tv_sel_end.store(e < len ? e : len);
}

void stepscr_tv_cursor_move(int columns) {
    g_ss.follow_paused.store(1);
    const int64_t c = col_ticks(), len = g_ss.seq_len.load();
    // Start of the last column, the furthest place the cursor may go. A length of 7680 with
    // 240-tick columns gives 240 * (7679 / 240) = 7440; the -1 stops an exact length from adding a
    // column past the end.
    const int64_t last = len > c ? c * ((len - 1) / c) : 0;
    const int64_t cur = clamp64(g_ss.tv_cursor.load() + columns * c, 0, last);
    g_ss.tv_cursor.store(cur);
    // Bars on one screen: 16 columns of c ticks divided by 3840 ticks a bar is c / 240. When the
    // cursor leaves the window, the first bar snaps to a multiple of this, so bar 5 with two bars
    // a screen shows from bar 4.
    const int bps = (int)(c / 240);
    const int bar = (int)(cur / 3840), first = g_ss.tv_first_bar.load();
    if (bar < first || bar >= first + bps) g_ss.tv_first_bar.store(bar / bps * bps);
    stepscr_tv_refresh();
}

// The B1 copy record of Pad View: the range, or the focused pad at the cursor.
static stepscr_job pv_copy_job(int kind) {
    stepscr_job j{};
    j.type = 5;
    j.kind = kind;
    // This test also drops a range from another bank, and the record then falls back to the single
    // pad and step.
    if (stepscr_range_counts()) {
        j.pad_mask = g_ss.range_mask.load();
        j.first_step = g_ss.range_first.load();
        j.last_step = g_ss.range_last.load();
        j.bank = g_ss.range_bank.load();
    } else {
        j.pad_mask = 1 << stepscr_focused_pad();
        j.first_step = j.last_step = g_ss.cursor_step.load();
        j.bank = g_ss.last_bank.load();
    }
    j.step_ticks = stepscr_overview_ticks();
    return j;
}

// Pushes copy and paste as a pair, pasting right after the copied steps, then moves the range onto
// the pasted part so that a repeated press continues from there.
static void pv_duplicate() {
    const int old_state = g_ss.range_state.load();
    stepscr_range_fix();
    // With nothing selected, a one-step range is made at the cursor so there is something to move
    // along afterwards.
    if (!stepscr_range_counts()) stepscr_range_start(2);
    stepscr_job c = pv_copy_job(1);
    stepscr_job p{};
    p.type = 6;
    p.step = c.last_step + 1;
    p.row = lowest_bit(c.pad_mask);
    p.kind = 1;
    p.step_ticks = c.step_ticks;
    g_ss.pv_copy.store(1); // before the copy can run and clear it again
    if (!stepscr_job_push_pair(&c, &p)) {
        g_ss.pv_copy.store(0);
        g_ss.range_state.store(old_state); // the range made for the copy goes with it
        return;
    }
    const int steps = g_ss.pv_steps.load();
    // Steps 4 to 7 move the range to 8 to 11; in a pattern of 10 steps the end is cut to 9. A
    // range that already ends on the last step stays where it is.
    if (stepscr_range_counts() && c.last_step < steps - 1) {
        g_ss.range_first.store(c.last_step + 1);
        const int64_t to = c.last_step + (c.last_step - c.first_step + 1);
        g_ss.range_last.store((int)(to < steps - 1 ? to : steps - 1));
    }
}

// In state 0 the mask field may be stale, since the refresh leaves it alone, so the cursor row
// stands in. The start and end fields can be read directly in either case.
static int tv_sel_mask_or_row() {
    return g_ss.tv_sel_state.load() ? g_ss.tv_sel_mask.load() : 1 << (g_ss.tv_row.load() & 15);
}

static void tv_whole_row() {
    g_ss.tv_sel_mask.store(1 << (g_ss.tv_row.load() & 15));
    g_ss.tv_sel_extra.store(0);
    g_ss.tv_sel_start.store(0);
    g_ss.tv_sel_end.store(g_ss.seq_len.load());
    g_ss.tv_sel_state.store(2);
}

// Both jobs must be usable before anything changes, otherwise the selection would be altered for a
// press that does nothing.
static void tv_duplicate() {
    if (!stepscr_job_usable(12) || !stepscr_job_usable(13)) return;
    const int old_state = g_ss.tv_sel_state.load(), old_mask = g_ss.tv_sel_mask.load(),
              old_extra = g_ss.tv_sel_extra.load();
    stepscr_tv_fix();
    // Only the rows and the state need setting here, because start and end already cover the
    // cursor's column.
    if (!g_ss.tv_sel_state.load()) {
        g_ss.tv_sel_mask.store(1 << (g_ss.tv_row.load() & 15));
        g_ss.tv_sel_extra.store(0);
        g_ss.tv_sel_state.store(2);
    }
    const int64_t s = g_ss.tv_sel_start.load(), e = g_ss.tv_sel_end.load();
    stepscr_job c{};
    c.type = 12;
    c.kind = 1;
    c.mask = g_ss.tv_sel_mask.load();
    c.start = s;
    c.end = e;
    stepscr_job p{};
    p.type = 13;
    p.row = lowest_bit(c.mask);
    p.start = e;
    p.kind = 1;
    g_ss.tv_copy.store(1);
    if (!stepscr_job_push_pair(&c, &p)) {
        g_ss.tv_copy.store(0);
        // The time span has not been changed yet, so restoring rows, extras and state is enough to
        // undo the press.
        g_ss.tv_sel_mask.store(old_mask);
        g_ss.tv_sel_extra.store(old_extra);
        g_ss.tv_sel_state.store(old_state);
        return;
    }
    const int64_t len = g_ss.seq_len.load();
    // The selection moves along by its own length: 960 to 1920 becomes 1920 to 2880, cut at the
    // sequence end.
    if (e < len) {
        g_ss.tv_sel_start.store(e);
        g_ss.tv_sel_end.store(2 * e - s < len ? 2 * e - s : len);
    }
}

// Switches between the overview and the zoomed grid and keeps the cursor at the same musical time,
// by converting its step number from the old step width to the new one.
static void zoom_toggle() {
    const int zoom = g_ss.zoom.load(), grid = g_ss.grid_tc.load();
    int64_t host = snap_host_step();
    if (host <= 0) host = 240;
    const int64_t grid_ticks = grid >= 0 && grid < k_tc_count ? tc_ticks(grid) : host;
    const int64_t over = step_column_ticks[g_ss.overview_index.load() & 3];
    int64_t old_w, new_w;
    if (zoom) {
        // The width being left is chosen by the recorded zoom_in_host flag, while the width being
        // entered depends on whether the sidecar save hook is in place.
        old_w = g_ss.zoom_in_host.load() ? grid_ticks : host;
        new_w = over;
    } else {
        old_w = over;
        new_w = sidecar_save_hooked() ? grid_ticks : host;
    }
    g_ss.zoom.store(!zoom);
    // Step 8 at 240 ticks becomes step 32 at 60 ticks, on page 2. The division rounds down to the
    // step that holds the old position. The range is dropped because its step numbers count in the
    // old width.
    if (old_w != new_w && old_w >= 1 && new_w >= 1) {
        const int cur = (int)(old_w * g_ss.cursor_step.load() / new_w);
        g_ss.cursor_step.store(cur);
        g_ss.page.store(cur / 16);
        g_ss.range_state.store(0);
    }
}

static void pv_page(int delta) {
    stepscr_pv_end_knob();
    g_ss.follow_paused.store(1);
    const int pages = g_ss.pv_pages.load();
    const int page = clampi(g_ss.page.load() + delta, 0, pages > 0 ? pages - 1 : 0);
    g_ss.page.store(page);
    const int steps = g_ss.pv_steps.load();
    // The cursor keeps its column on the new page: step 21 going to page 2 becomes 5 + 32 = 37. It
    // is then pulled back if the pattern ends earlier.
    int cur = g_ss.cursor_step.load() % 16 + page * 16;
    if (steps > 0 && cur > steps - 1) cur = steps - 1;
    g_ss.cursor_step.store(cur);
    stepscr_range_extend();
}

// Shifts the view by one whole screen. Going past the end lands on the screen that holds the last
// bar, and a shift that changes nothing returns before the cursor is touched.
static void tv_window(int dir) {
    const int64_t c = col_ticks();
    const int bps = (int)(c / 240);
    const int old = g_ss.tv_first_bar.load();
    int first = old + dir * bps;
    if (first < 0) first = 0;
    const int64_t len = g_ss.seq_len.load();
    const int last_bar = len > 0 ? (int)((len - 1) / 3840) : 0;
    if (first > last_bar) first = bps * (last_bar / bps);
    if (first == old) return;
    g_ss.tv_first_bar.store(first);
    // Bars turned into columns. Two bars at 480 ticks a column are 2 * 3840 / 480 = 16 columns,
    // one full screen.
    const int cols = (int)((int64_t)(first - old) * 3840 / c);
    // The cursor keeps its place on screen: move it by the shift, then keep the new window.
    stepscr_tv_cursor_move(cols);
    g_ss.tv_first_bar.store(first);
}

// Plays the selection as a loop, or asks for the previous loop again when nothing is selected or
// the screen is hidden. The tvloop hooks may be null, so each is tested before its call.
static int loop_range(int track_view) {
    if (!track_view) {
        if (!g_ss.shown.load() || !stepscr_range_counts()) return tvloop_again && tvloop_again();
        stepscr_range_fix();
        int64_t step;
        {
            zov_guard g(g_snap_lock);
            step = g_snap.step;
        }
        if (step <= 0) step = 240;
        if (tvloop_play)
            tvloop_play(step * g_ss.range_first.load(), step + step * g_ss.range_last.load(),
                        3840);
        return 1;
    }
    if (!g_ss.shown.load() || !g_ss.tv_sel_state.load()) return tvloop_again && tvloop_again();
    stepscr_tv_fix();
    if (tvloop_play) tvloop_play(g_ss.tv_sel_start.load(), g_ss.tv_sel_end.load(), 3840);
    return 1;
}

// Returns 1 when the press is taken, which includes presses ignored because a step is held, and 0
// to let it pass on.
static int pad_view_button(int note, int shift) {
    const int held = steps_held();
    switch (note) {
    case N_B1:
        if (held) return 1;
        // A second press while a copy is pending just cancels it.
        if (g_ss.pv_copy.load()) {
            g_ss.pv_copy.store(0);
            return 1;
        }
        {
            const stepscr_job j = pv_copy_job(shift ? 2 : 0);
            // With shift this is a cut: the clear reuses the copy's own record, so both jobs cover
            // exactly the same pads and steps, and the pair is queued together or not at all.
            stepscr_job clear = j;
            clear.type = 3;
            g_ss.pv_copy.store(1);
            if (!(shift ? stepscr_job_push_pair(&j, &clear) : stepscr_job_push(&j)))
                g_ss.pv_copy.store(0);
        }
        return 1;
    case N_B2:
        if (shift) {
            zoom_toggle();
            return 1;
        }
        if (held) return 1;
        if (stepscr_range_counts()) {
            const int bit = 1 << stepscr_focused_pad();
            g_ss.range_extra.fetch_xor(bit);
            // fetch_xor returns the old mask, so the second xor gives the new one. Removing the
            // only pad, such as pad 2 from mask 0x04, leaves zero and drops the range.
            if (!(g_ss.range_mask.fetch_xor(bit) ^ bit)) g_ss.range_state.store(0);
        } else {
            select_row();
        }
        return 1;
    case N_B3:
        if (held) return 1;
        if (g_ss.pv_copy.load()) {
            stepscr_job j{};
            j.type = 6;
            j.step = g_ss.cursor_step.load();
            j.row = stepscr_focused_pad();
            j.step_ticks = stepscr_overview_ticks();
            push(j);
        } else {
            pv_duplicate();
        }
        return 1;
    case N_NEXT:
    case N_PREV:
        // Returning 0 leaves the shifted press unconsumed, so it passes on after the drop.
        if (shift) {
            stepscr_pv_drop();
            return 0;
        }
        if (!held) pv_page(note == N_NEXT ? 1 : -1);
        return 1;
    case N_WHEEL:
        if (held) return 1;
        if (!shift) {
            stepscr_pv_end_knob();
            // The wheel press toggles: it drops an existing range, or anchors one in state 1 that
            // later cursor moves stretch.
            if (stepscr_range_counts())
                g_ss.range_state.store(0);
            else
                stepscr_range_start(1);
            return 1;
        }
        stepscr_range_fix();
        // Shift and wheel press select all 16 pads and keep the steps of an existing range. A
        // press when all are already selected clears it.
        if (stepscr_range_counts() && g_ss.range_mask.load() == 0xffff) {
            g_ss.range_state.store(0);
        } else if (stepscr_range_counts()) {
            g_ss.range_mask.store(0xffff);
        } else {
            select_row();
            g_ss.range_mask.store(0xffff);
        }
        return 1;
    }
    return 0;
}

// Same return rule as pad_view_button. A press whose job is not usable is still taken, so it does
// not reach the host as a plain button.
static int track_view_button(int note, int shift) {
    switch (note) {
    case N_B1:
        if (shift) {
            if (!stepscr_job_usable(16)) return 1;
            stepscr_job j{};
            j.type = 16;
            j.row = g_ss.tv_row.load();
            push(j);
        } else if (g_ss.tv_copy.load()) {
            g_ss.tv_copy.store(0);
        } else if (stepscr_job_usable(12)) {
            stepscr_job j{};
            j.type = 12;
            j.mask = tv_sel_mask_or_row();
            j.start = g_ss.tv_sel_start.load();
            j.end = g_ss.tv_sel_end.load();
            g_ss.tv_copy.store(1);
            if (!stepscr_job_push(&j)) g_ss.tv_copy.store(0);
        }
        return 1;
    case N_B2:
        if (shift) {
            if (!stepscr_job_usable(15)) return 1;
            stepscr_job j{};
            j.type = 15;
            j.mask = tv_sel_mask_or_row();
            j.start = g_ss.tv_sel_start.load();
            j.end = g_ss.tv_sel_end.load();
            push(j);
        } else if (g_ss.tv_sel_state.load()) {
            const int bit = 1 << (g_ss.tv_row.load() & 15);
            g_ss.tv_sel_extra.fetch_xor(bit);
            if (!(g_ss.tv_sel_mask.fetch_xor(bit) ^ bit)) {
                g_ss.tv_sel_state.store(0);
                // Once the selection is gone, the start and end must go back to the cursor column,
                // because later jobs read them without a selection too.
                stepscr_tv_refresh();
            }
        } else {
            tv_whole_row();
        }
        return 1;
    case N_B3:
        if (shift) {
            if (explode_ask) explode_ask(explode_check);
        } else if (g_ss.tv_copy.load()) {
            if (!stepscr_job_usable(13)) return 1;
            stepscr_job j{};
            j.type = 13;
            j.row = g_ss.tv_row.load();
            j.start = g_ss.tv_cursor.load();
            push(j);
        } else {
            tv_duplicate();
        }
        return 1;
    case N_NEXT:
    case N_PREV:
        if (shift) return 0;
        tv_window(note == N_NEXT ? 1 : -1);
        return 1;
    case N_WHEEL:
        if (!shift) {
            if (g_ss.tv_sel_state.load()) {
                g_ss.tv_sel_state.store(0);
                stepscr_tv_refresh();
            } else {
                g_ss.tv_anchor_row.store(g_ss.tv_row.load());
                g_ss.tv_anchor_tick.store(g_ss.tv_cursor.load());
                g_ss.tv_sel_extra.store(0);
                g_ss.tv_sel_state.store(1);
                // The refresh must follow the state change: only in state 1 does it work out the
                // row mask from the anchor.
                stepscr_tv_refresh();
            }
            return 1;
        }
        {
            stepscr_tv_fix();
            const int n = g_ss.tv_track_count.load();
            // One bit for each track: 5 tracks give 0x1f. Sixteen or more are capped at 0xffff,
            // and a negative count counts as none.
            const int all = n >= 16 ? 0xffff : (1 << (n < 0 ? 0 : n)) - 1;
            if (g_ss.tv_sel_state.load() && g_ss.tv_sel_mask.load() == all) {
                g_ss.tv_sel_state.store(0);
                stepscr_tv_refresh();
            } else {
                // Without a selection this first takes the full length of the sequence. An
                // existing selection keeps its time span and only gains rows.
                if (!g_ss.tv_sel_state.load()) tv_whole_row();
                g_ss.tv_sel_mask.store(all);
            }
        }
        return 1;
    }
    return 0;
}

// Returns 1 when the event is taken. The range check also guards the index into consumed.
int stepscr_note(int note, int velocity, int shift) {
    if (note < 0 || note > 127) return 0;
    // A release is taken only if its press was, even when the view has changed in between, so the
    // host never gets half of a press.
    if (velocity <= 0) return g_ss.consumed[note].exchange(0) ? 1 : 0;
    const int track_view = g_ss.view.load() == 1;
    if (note == N_LOOP) {
        // LOOP is handled before the shown test, so shift and LOOP can bring back the last loop
        // while the screen is hidden. Plain LOOP restores only on the shown screen and always
        // passes on.
        if (shift) {
            if (!loop_range(track_view)) return 0;
            g_ss.consumed[note].store(1);
            ss_dirty();
            return 1;
        }
        if (g_ss.shown.load() && tvloop_restore) tvloop_restore();
        return 0;
    }
    if (!g_ss.shown.load()) return 0;
    const bool softkey = note == N_B1 || note == N_B2 || note == N_B3;
    const bool pager = note == N_NEXT || note == N_PREV;
    if (!track_view) {
        // A following range is fixed before the button acts, so copy, paste or paging work on a
        // settled range. The wheel press is left out because it starts or ends the following
        // itself.
        if (softkey || pager) stepscr_range_fix();
        if (softkey) stepscr_pv_end_knob();
    } else {
        if (softkey || pager || note == N_WHEEL) {
            // The first guard ends with this block, before the same lock is taken again below.
            if (pager && shift) {
                zov_guard g(g_gesture_lock);
                stepscr_tv_drop();
            }
            zov_guard g(g_gesture_lock);
            stepscr_tv_commit_end();
        }
        if (softkey || pager) stepscr_tv_fix();
    }
    const int r = track_view ? track_view_button(note, shift) : pad_view_button(note, shift);
    if (!r) return 0;
    g_ss.consumed[note].store(1);
    ss_dirty();
    return 1;
}

// The note-entry test: the host's recorder objects say a pad press may write a note.
static int note_entry_allowed() {
    const uint64_t ctl = context_stepedit_object();
    if (!ctl || !g_sh.base) return 0;
    const uint64_t writer = zov_peek_ptr(ctl + stepscr_fld::ctl_writer);
    const uint64_t seq = writer ? zov_peek_ptr(writer + 80) : 0;
    const uint64_t obj = seq ? zov_peek_ptr(seq + 1896) : 0;
    if (!obj) return 0;
    const uint64_t a = zov_peek_ptr(obj + 392), b = zov_peek_ptr(obj + 328);
    if (!a || !b) return 0;
    if (zov_peek_u32(a + 2536, 0) == 0) return 0;
    const uint64_t vt = zov_peek_ptr(b);
    // The function pointer in the object's table must be the expected one before its flag byte is
    // read, since other kinds of object may lay out that byte differently.
    if (!vt || zov_peek_ptr(vt + 24) != g_sh.base + stepscr_off::note_entry_vfn) return 0;
    // Starts as 1, the "not allowed" value. Entry is allowed only when the byte is read and its
    // low bit is clear.
    uint8_t flags = 1;
    if (zov_peek_mem(b + 496, &flags, 1) != 0) return 0;
    return (flags & 1) == 0;
}

static float host_velocity(int velocity) {
    const float v = (float)velocity / 127.0f;
    return context_pad_vel(v);
}

// Returns 1 when the screen keeps the pad event and 0 when it passes on. Above zero is a press and
// zero a release; a negative value is neither and ends no hold. The order of the tests sets the
// priority: swallowed pads, RIRUVE, SEQ, then the view's own use.
int stepscr_pad(int pad, int velocity) {
    if (pad < 0 || pad > 15) return 0;
    const int bit = 1 << pad;
    if (velocity <= 0 && (g_ss.swallow_pads.load() & bit)) {
        // Only a true release frees the pad. Negative values in between are kept back but leave
        // the bit set.
        if (velocity == 0) g_ss.swallow_pads.fetch_and(~bit);
        return 1;
    }
    const int shown = g_ss.shown.load();
    if (velocity > 0) {
        // Marks ERASE as used in a combination, so letting it go later does not also clear the
        // selection.
        if (g_ss.erase_held.load()) g_ss.erase_used.store(1);
        if (g_ss.swallow_pads.load() & bit) return 1;
        if (g_ss.riruve_held.load()) {
            // While steps are held the focus stays put, but the pad is still swallowed and RIRUVE
            // still counts as used.
            if (!steps_held()) {
                stepscr_pv_end_knob();
                const int rows = g_ss.pv_rows.load() > 0 ? g_ss.pv_rows.load() : 8;
                g_ss.window_override.store(pad / rows);
                g_ss.row_override.store(pad % rows);
                stepscr_range_extend();
                ss_dirty();
            }
            g_ss.riruve_used.store(1);
            g_ss.swallow_pads.fetch_or(bit);
            return 1;
        }
        if (g_ss.seq_held.load()) {
            stepscr_job j{};
            j.type = 9;
            j.pad = pad;
            push(j);
            // The pad names its target directly, so wheel turns gathered so far are thrown away
            // rather than sent on SEQ release.
            g_ss.seq_delta.store(0);
            g_ss.seq_used.store(1);
            g_ss.swallow_pads.fetch_or(bit);
            return 1;
        }
    }
    const int track_view = g_ss.view.load() == 1;
    // A pad that went down as a step stays in this branch after a switch to Track View, so its
    // release can still end the step.
    if (!track_view || (g_ss.step_pads_down.load() & bit)) {
        if (velocity < 0) return (g_ss.step_pads_down.load() & bit) ? 1 : 0;
        if (velocity > 0 && shown && g_ss.erase_held.load() && !track_view) {
            g_ss.erase_q_pad.store(pad);
            g_ss.erase_q_page.store(g_ss.page.load());
            g_ss.erase_q_ticks.store(stepscr_overview_ticks());
            g_ss.erase_q_time.store(stepscr_now_ms());
            // The pad, page and width are stored before the state, so whoever sees state 1 finds
            // the details of this question. The press itself passes on.
            g_ss.erase_q_state.store(1);
            return 0;
        }
        if (velocity > 0 && shown && !track_view) {
            if (g_ss.range_state.exchange(0)) ss_dirty();
            const int rows = g_ss.pv_rows.load() > 0 ? g_ss.pv_rows.load() : 8;
            if (g_ss.zoom.load()) {
                zov_guard g(g_gesture_lock);
                // Gestures in state 2 or 3 are ended first. One in state 1 stays open, so further
                // pads join the same held group.
                if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
                if (g_pvg.state == 0) stepscr_pv_start(1, 0);
                g_ss.held_steps.fetch_or(bit);
                g_pvg.step_mask |= bit;
                g_pvg.outline_mask |= bit;
                stepscr_job j{};
                j.type = 0;
                j.pad = pad;
                // Page 2 and pad 5 give step 37. The page and row come from the gesture record,
                // which the release reads too, not from the page on screen.
                j.step = g_pvg.page * 16 + pad;
                j.row = g_pvg.row;
                j.velocity = host_velocity(velocity);
                push(j);
                g_ss.step_pads_down.fetch_or(bit);
                ss_dirty();
                return 1;
            }
            if (note_entry_allowed()) {
                stepscr_job j{};
                j.type = 4;
                j.pad = pad;
                j.step = g_ss.cursor_step.load();
                j.velocity = host_velocity(velocity);
                j.step_ticks = stepscr_overview_ticks();
                // Set before the push, so the pad's release is kept back even when the job is
                // refused.
                g_ss.swallow_pads.fetch_or(bit);
                if (!stepscr_job_push(&j)) return 1; // the cursor stays on the step not written
                g_ss.window_override.store(pad / rows);
                g_ss.row_override.store(pad % rows);
                const int steps = g_ss.pv_steps.load();
                int cur = g_ss.cursor_step.load() + 1;
                // Entry wraps round: in a 16-step pattern the step after 15 is 0.
                if (steps <= 0 || cur >= steps) cur = 0;
                g_ss.cursor_step.store(cur);
                g_ss.page.store(cur / 16);
                ss_dirty();
                return 1;
            }
            // With no note to write, the focus follows the snapshot again and the pad goes on to
            // the host.
            g_ss.window_override.store(-1);
            g_ss.row_override.store(-1);
            ss_dirty();
            return 0;
        }
        if (velocity == 0 && (g_ss.step_pads_down.load() & bit)) {
            g_ss.step_pads_down.fetch_and(~bit);
            zov_guard g(g_gesture_lock);
            // fetch_and returns the mask from before, so the bit is removed again to see which
            // pads remain. The gesture ends only with the last of them.
            const int left = g_ss.held_steps.fetch_and(~bit) & ~bit;
            stepscr_job j{};
            j.type = 1;
            j.pad = pad;
            j.step = g_pvg.page * 16 + pad;
            j.row = g_pvg.row;
            // Tells the job that the hold was used for a change or an erase, not just a tap.
            j.moved = (g_pvg.changed || g_pvg.erased) ? 1 : 0;
            push(j);
            if (!left && g_pvg.state == 1) stepscr_pv_end();
            ss_dirty();
            return 1;
        }
        if (!track_view) return 0;
    }
    if (track_view && velocity > 0 && shown && !g_ss.erase_held.load() && note_entry_allowed()) {
        g_ss.swallow_pads.fetch_or(bit);
        if (!stepscr_job_usable(18)) return 1;
        stepscr_job j{};
        j.type = 18;
        j.pad = pad;
        j.row = g_ss.tv_row.load();
        j.velocity = host_velocity(velocity);
        j.start = g_ss.tv_cursor.load();
        if (!stepscr_job_push(&j)) return 1;
        const int64_t before = g_ss.tv_cursor.load();
        stepscr_tv_cursor_move(1);
        // The cursor is clamped at the last column, so an unchanged position means the end was
        // reached, and it goes back to the start: from 7440 with 240-tick columns it moves by -31.
        if (g_ss.tv_cursor.load() == before) {
            const int64_t c = col_ticks();
            stepscr_tv_cursor_move((int)(-(before / c)));
        }
        ss_dirty();
        return 1;
    }
    return 0;
}

int stepscr_seq_held() { return g_ss.seq_held.load(); }

// Returns 0 when the event is not taken, 1 for a press or a used or shifted release, 2 for a
// release with nothing done, and 3 when another button ends an unused hold.
int stepscr_seq_note(int note, int velocity, int shift) {
    const int press = velocity > 0;
    if (note == N_SEQ) {
        if (press) {
            if (!g_ss.shown.load()) return 0;
            g_ss.seq_held.store(1);
            g_ss.seq_used.store(0);
            g_ss.seq_delta.store(0);
            g_ss.seq_shift.store(shift ? 1 : 0);
            ss_dirty();
            return 1;
        }
        if (!g_ss.seq_held.load()) return 0;
        // Wheel turns add up during the hold and go out as one job. Here value 1 marks the pad
        // field as a relative amount; turns that cancel out send nothing.
        const int delta = g_ss.seq_delta.exchange(0);
        if (delta) {
            stepscr_job j{};
            j.type = 9;
            j.pad = delta;
            j.value = 1;
            push(j);
        }
        g_ss.seq_held.store(0);
        ss_dirty();
        return (g_ss.seq_shift.load() || g_ss.seq_used.load()) ? 1 : 2;
    }
    // Another button before any use gives up the hold, so the later SEQ release finds nothing held
    // and returns 0. Shift does not break the hold.
    if (press && note != N_SHIFT && g_ss.seq_held.load() && !g_ss.seq_used.load()) {
        g_ss.seq_delta.store(0);
        g_ss.seq_held.store(0);
        ss_dirty();
        return 3;
    }
    return 0;
}

// Works only in the zoomed Pad View without shift. It uses the same return codes as
// stepscr_seq_note, except that an unused hold counts as a tap (2) only if it lasted under 300 ms.
int stepscr_riruve_note(int note, int velocity, int shift) {
    const int press = velocity > 0;
    if (note == N_RIRUVE) {
        if (press) {
            if (shift || !g_ss.shown.load() || g_ss.view.load() == 1 || !g_ss.zoom.load())
                return 0;
            g_ss.riruve_used.store(0);
            g_ss.riruve_time.store(stepscr_now_ms());
            g_ss.riruve_held.store(1);
            ss_dirty();
            return 1;
        }
        if (!g_ss.riruve_held.exchange(0)) return 0;
        ss_dirty();
        if (g_ss.riruve_used.load()) return 1;
        return stepscr_now_ms() - g_ss.riruve_time.load() < 300 ? 2 : 1;
    }
    if (press && note != N_SHIFT && g_ss.riruve_held.load() && !g_ss.riruve_used.load()) {
        g_ss.riruve_held.store(0);
        ss_dirty();
        return 3;
    }
    return 0;
}

// ERASE in Pad View: the held steps, else the range or the focused pad at the cursor.
static void erase_clear() {
    zov_guard g(g_gesture_lock);
    // Held steps win over any range. The gesture stays open, and erased makes the pads' release
    // jobs report a change.
    if (g_pvg.state == 1 && g_ss.held_steps.load()) {
        stepscr_job j{};
        j.type = 3;
        j.row = g_pvg.row;
        j.page = g_pvg.page;
        j.mask = g_pvg.step_mask;
        push(j);
        g_pvg.erased = 1;
        ss_dirty();
        return;
    }
    // Any other open gesture is closed before the clear is queued.
    if (g_pvg.state) stepscr_pv_end();
    stepscr_job j{};
    j.type = 3;
    if (stepscr_range_counts()) {
        j.pad_mask = g_ss.range_mask.load();
        j.first_step = g_ss.range_first.load();
        j.last_step = g_ss.range_last.load();
        j.bank = g_ss.range_bank.load();
    } else {
        j.pad_mask = 1 << stepscr_focused_pad();
        j.first_step = j.last_step = g_ss.cursor_step.load();
        j.bank = g_ss.last_bank.load();
    }
    j.step_ticks = stepscr_overview_ticks();
    push(j);
    ss_dirty();
}

// The clear normally waits for the release, because a pad pressed meanwhile turns ERASE into a
// combination. Only held steps are cleared at once.
void stepscr_erase(int down) {
    if (down) {
        g_ss.erase_held.store(1);
        if (g_ss.shift.load() || !g_ss.shown.load()) {
            g_ss.erase_used.store(1);
        } else if (g_ss.view.load() == 0 && g_ss.held_steps.load()) {
            erase_clear();
            g_ss.erase_used.store(1);
        } else {
            g_ss.erase_used.store(0);
        }
        return;
    }
    g_ss.erase_held.store(0);
    // exchange(1) makes a second release harmless. Nothing is cleared either while a question is
    // open, when its answer belongs to that question.
    if (g_ss.erase_used.exchange(1) || !g_ss.shown.load() || context_question_active()) return;
    if (g_ss.view.load() == 0) {
        erase_clear();
        return;
    }
    if (!stepscr_job_usable(10)) return;
    stepscr_tv_fix();
    stepscr_job j{};
    j.type = 10;
    j.mask = tv_sel_mask_or_row();
    j.start = g_ss.tv_sel_start.load();
    j.end = g_ss.tv_sel_end.load();
    push(j);
    ss_dirty();
}

void stepscr_erase_combo() { g_ss.erase_used.store(1); }

// Passes the text through unchanged and just notes that the question was built, moving the state
// from 1 to 2 and from no other value.
uint64_t stepscr_erase_q_built(uint64_t text, uint64_t) {
    int one = 1;
    g_ss.erase_q_state.compare_exchange_strong(one, 2);
    return text;
}

int stepscr_erase_q_note(int note, int velocity) {
    if (note != N_B2) return 0;
    if (velocity <= 0) return g_ss.erase_q_consumed.exchange(0);
    if (g_ss.erase_q_state.load() != 3 || !context_question_active()) return 0;
    stepscr_job j{};
    j.type = 8;
    // The job uses the values saved at the pad press, so changing page or zoom while the question
    // is open does not change what gets erased.
    j.pad = g_ss.erase_q_pad.load();
    j.page = g_ss.erase_q_page.load();
    j.step_ticks = g_ss.erase_q_ticks.load();
    push(j);
    g_ss.erase_q_state.store(0);
    g_ss.erase_q_consumed.store(1);
    return 1;
}

// The wheel (controller 100: 1 = +1, 127 = -1), while the screen takes knobs.
int stepscr_wheel(int value, int shift) {
    const int step = value == 1 ? 1 : value == 127 ? -1 : 0;
    const int track_view = g_ss.view.load() == 1;
    if (g_ss.seq_held.load()) {
        // Turns are only counted while SEQ is held: three up and one down leave 2 for the release
        // to send.
        g_ss.seq_delta.fetch_add(step);
        g_ss.seq_used.store(1);
        ss_dirty();
        return 1;
    }
    if (!step) {
        if (track_view) {
            zov_guard g(g_gesture_lock);
            stepscr_tv_commit_end();
        }
        return 1;
    }
    if (!track_view) {
        if (steps_held()) return 1;
        stepscr_pv_end_knob();
        if (!shift) {
            g_ss.follow_paused.store(1);
            const int steps = g_ss.pv_steps.load();
            const int cur = clampi(g_ss.cursor_step.load() + step, 0, steps > 0 ? steps - 1 : 0);
            g_ss.cursor_step.store(cur);
            g_ss.page.store(cur / 16);
        } else {
            const int rows = g_ss.pv_rows.load() > 0 ? g_ss.pv_rows.load() : 8;
            // Adding 16 before the remainder keeps it positive, so one step down from pad 0 gives
            // 15.
            const int p = (step + stepscr_focused_pad() + 16) % 16;
            g_ss.window_override.store(p / rows);
            g_ss.row_override.store(p % rows);
        }
        stepscr_range_extend();
        ss_dirty();
        return 1;
    }
    {
        zov_guard g(g_gesture_lock);
        stepscr_tv_commit_end();
    }
    if (!shift) {
        stepscr_tv_cursor_move(step);
    } else {
        const int n = g_ss.tv_track_count.load();
        // With fewer than two tracks the row is 0, so an empty list cannot give an upper bound of
        // -1.
        g_ss.tv_row.store(n < 2 ? 0 : clampi(g_ss.tv_row.load() + step, 0, n - 1));
        stepscr_tv_refresh();
        // The flag keeps one pick job waiting at a time however fast the wheel turns. If the push
        // fails it is cleared, otherwise later turns would never queue one.
        if (!g_ss.tv_pick_pending.exchange(1)) {
            stepscr_job j{};
            j.type = 14;
            if (!stepscr_job_push(&j)) g_ss.tv_pick_pending.store(0);
        }
    }
    ss_dirty();
    return 1;
}
