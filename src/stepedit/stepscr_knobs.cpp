// Step screen knobs and fader: live nudge, length and velocity gestures with soft takeover,
// their commit jobs, and the grid, overview and Track View zoom choices.
#include "stepedit/stepscr_mod.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/peek.h"
#include "screen/knobval.h"
#include "screen/ktake.h"
#include "stepedit/recq.h"
#include "stepedit/stepmap.h"

#include <cmath>
#include <cstring>


namespace {

// Turns knob and fader messages into step edits and queues them as jobs. stepscr_cc sends a
// message to the Pad View or Track View handler, which opens a gesture record on the first turn,
// moves one of its integer counters through stepscr_knob_take and works out the nudge, length and
// velocity from the counters. Those totals are relative to a base read from the shared snapshot,
// and the commit functions remember what they last sent. Gestures live under g_gesture_lock; the
// snapshot lock is taken inside it, not the other way round.
enum : int { C_K1 = 16, C_K2 = 17, C_K3 = 18, C_FADER = 20, C_WHEEL = 100 };

// Refreshed once per knob or fader message, so one turn snaps by a single value even if the host's
// flag changes meanwhile.
std::atomic<int> g_quantize{0};

// Rounds toward minus infinity, where C++ division rounds toward zero: floordiv(-1, 240) is -1,
// not 0. Ticks before a start point thus fall in the column to its left. b must not be zero.
int64_t floordiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b) && ((a < 0) != (b < 0))) q--;
    return q;
}
int64_t mn(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t mx(int64_t a, int64_t b) { return a < b ? b : a; }

uint64_t grid_object() {
    const uint64_t ctl = context_stepedit_object();
    return ctl ? zov_peek_ptr(ctl + stepscr_fld::ctl_grid) : 0;
}

// The host's grid in ticks, or the view's column width without a readable grid.
int64_t grid_unit(int64_t column) {
    const uint64_t grid = grid_object();
    if (grid) {
        float div = 0;
        // The range test keeps zero and NaN out of the division; a value outside it, or a failed
        // read, falls through to the column width. A value of 16 gives 3840 / 16 = 240 ticks, 12
        // gives 320.
        if (zov_peek_mem(grid + 260, &div, sizeof div) == 0 && div >= 1.0f && div <= 96.0f)
            return (int64_t)std::lround(3840.0 / div);
    }
    // The result is above zero on both paths, so callers can divide by it.
    return column > 0 ? column : 240;
}

// A null pointer or a failed read counts as quantize off, and nudges then move by plain units.
int quantize_flag() {
    const uint64_t grid = grid_object();
    const uint64_t obj = grid ? zov_peek_ptr(grid + 2376) : 0;
    uint8_t b = 0;
    if (!obj || zov_peek_mem(obj + 120, &b, 1) != 0) return 0;
    return b & 1;
}

// Turns a count of grid units into an offset from base_tick. With quantize on, the result lands on
// a grid line: from tick 100 with unit 240, n = 1 gives 240 - 100 = +140 and n = -1 gives 0 - 100
// = -100. With it off, the note keeps its distance to the grid.
int64_t snap_nudge(int64_t base_tick, int64_t n, int64_t unit) {
    if (n == 0) return 0;
    if (!g_quantize.load()) return n * unit;
    // For an off-grid start the line found by floordiv is already one step to the left. Without
    // the extra 1, a single step left from tick 100 would aim at -240 instead of 0.
    const int64_t off = base_tick % unit != 0 && n < 1 ? 1 : 0;
    return unit * (n + floordiv(base_tick, unit) + off) - base_tick;
}

// Local stand-ins for Record Quantize's grid list when that module is absent.
int step_list(int* out) {
    if (recq_step_list) return recq_step_list(out);
    for (int i = 0; i < k_tc_count; i++) out[i] = i;
    return k_tc_count;
}
// Gives the last entry whose ticks are at least those of the index, so a grid missing from the
// list still gets a place. An index above 14 gives -1, which pad_view_cc treats as no known
// position.
int list_pos(const int* list, int count, int index) {
    if (recq_pos) return recq_pos(list, count, index);
    if (index > 14) return -1;
    if (count <= 0 || index < 0 || index >= k_tc_count) return 0;
    int pos = 0;
    for (int i = 0; i < count; i++)
        if (tc_ticks(list[i]) >= tc_ticks(index)) pos = i;
    return pos;
}

// Joins gesture serial and record number into an id that is new for a new gesture: serial 3 and
// record 2 give 50. Call it after the new serial is in g_pvg.
void reset_rec(int which) { ktake_reset(&g_kt[which], g_pvg.serial * 16 + which); }

// Reads the shared snapshot, so the caller holds g_snap_lock.
int64_t snap_step() { return g_snap.step > 0 ? g_snap.step : 240; }

} // namespace

// Length counterpart of snap_nudge, returning the change to add to base. With quantize on, base
// 300 and unit 240, one unit gives 480 - 300 = +180 and minus one gives 240 - 300 = -60. Zero
// units leave an off-grid length as it is.
int64_t stepscr_snap_length(int64_t base, int64_t units, int64_t unit, int floor_on) {
    if (units == 0 || unit <= 0) return 0;
    if (!g_quantize.load()) return units * unit;
    const int64_t off = units <= 0 && base % unit != 0 ? 1 : 0;
    const int64_t target = unit * (units + floordiv(base, unit) + off);
    // Shrinking stops at one grid unit, but a shorter note is not lengthened to reach it: base 500
    // stops at -260, while base 100 gives min(140, 0) = 0.
    if (floor_on && target < unit) return mn(unit - base, 0);
    return target - base;
}

// One knob onto an integer value with soft takeover; 1 when the value changed.
static int stepscr_knob_take(int which, int knob, int raw, int32_t* value, int64_t low,
                             int64_t high) {
    // Widening the range to hold the current value keeps cur between 0 and 1, even when a new page
    // or grid has left the value outside the bounds.
    low = mn(low, *value);
    high = mx(*value, high);
    // An empty range would divide by zero below.
    if (low >= high) return 0;
    knob_takeover* rec = &g_kt[which];
    const int last = g_ss.last_knob[knob].load();
    // The position before this turn, or -1 when none is known. Callers store last_knob after this
    // call for that reason; stored earlier, the old position would be lost.
    rec->last_pos = last < 0 ? -1.0f : (float)last / 127.0f;
    // Index 3 is the fader, which shares the first knob's column and has its own takeover setting.
    const int column = knob == 3 ? 0 : knob;
    g_arrow[column].store(which);
    knobval_turned(column);
    const int mode = knob == 3 ? context_fader_takeover() : context_param_takeover();
    float out = 0;
    const float cur = (float)(*value - low) / (float)(high - low);
    // A zero result leaves the value alone. The step count includes both ends, so -4..4 passes 9,
    // and out = 0.75 becomes -4 + lround(6) = 2.
    const int r = ktake_apply(rec, mode, (int)(high - low + 1), &out, (float)raw / 127.0f, cur);
    int64_t nv = *value;
    if (r) nv = low + std::lround(out * (float)(high - low));
    if (g_ss.debug.load())
        zov_log("stepscr: K%d %d take %d mode %d: %ld -> %ld in [%ld, %ld] (rec quantize %d)\n",
                knob + 1, raw, r, mode, (long)*value, (long)nv, (long)low, (long)high,
                g_quantize.load());
    if (!r || nv == *value) return 0;
    *value = (int32_t)nv;
    return 1;
}

// Opens a Pad View gesture; the caller holds g_gesture_lock. State 1 takes the steps in step_mask
// on the shown page, 2 the cursor step and 3 the selected range. Later totals are measured from
// the base tick, length and velocity found here.
void stepscr_pv_start(int state, int step_mask) {
    pv_gesture& g = g_pvg;
    // The serial outlives the wipe and grows by one, so jobs and takeover records can tell this
    // gesture from the last.
    const int serial = g.serial + 1;
    g = pv_gesture{};
    g.serial = serial;
    g.state = state;
    g.step_mask = step_mask;
    const int ro = g_ss.row_override.load();
    int sel;
    int64_t col;
    int valid, window, rows, page_start;
    {
        zov_guard s(g_snap_lock);
        sel = g_snap.sel_row;
        col = g_snap.step;
        valid = g_snap.valid;
        window = g_snap.window;
        rows = g_snap.rows > 0 ? g_snap.rows : 8;
        page_start = g_snap.page_start;
    }
    g.row = ro >= 0 ? ro : (sel < 0 ? 0 : sel);
    g.page = state == 2 ? g_ss.cursor_step.load() / 16 : g_ss.page.load();
    g.outline_mask = step_mask;
    g.range_mask = state == 3 ? g_ss.range_mask.load() : 0;
    g.range_first = g_ss.range_first.load();
    g.range_last = g_ss.range_last.load();
    g.knob_started = state != 1;
    g.bank = g_ss.last_bank.load();
    g.active = 1;
    g_ss.pv_serial.store(g.serial);
    g_ss.pv_active.store(1);
    if (col <= 0) col = 240;
    g.base_tick = g_ss.cursor_step.load() * col;
    int64_t longest = 0;
    int first_vel = -1;
    {
        zov_guard s(g_snap_lock);
        for (int i = 0; i < g_snap.event_count && i < k_snap_events; i++) {
            const stepscr_snap_event& e = g_snap.events[i];
            const int64_t abs_tick = e.tick + col * page_start;
            // State 1 gives a note to the nearest step, the others to the step it starts in: tick
            // 230 with 240-tick columns is step 1 in state 1 and step 0 otherwise.
            const int64_t st = state == 1 ? floordiv(abs_tick + col / 2, col) : floordiv(abs_tick, col);
            bool covered;
            if (g.range_mask) {
                // range_mask has a bit per pad of a bank, so the row in the shown window is turned
                // into a pad number first.
                const int pad = (e.row + window * rows) & 15;
                covered = (g.range_mask >> pad & 1) && st >= g.range_first && st <= g.range_last;
            } else {
                const int64_t in_page = st - (int64_t)g.page * 16;
                covered = e.row == g.row && in_page >= 0 && in_page < 16 &&
                          (g.step_mask >> in_page & 1);
            }
            if (!covered) continue;
            // Pad View events arrive in tick order, so the first match is the earliest covered
            // note.
            if (first_vel < 0) {
                g.base_tick = abs_tick;
                first_vel = (int)std::lround(e.velocity * 127.0f);
            }
            if (e.length > longest) longest = e.length;
        }
    }
    // Length counts from the longest covered note, so the knob stops when that one reaches its
    // limit; without a note it is one column.
    g.base_length = valid && longest > 0 ? longest : col;
    // The counters restart at zero, so takeover state from the previous gesture must not carry
    // over.
    for (int k = KT_PV_NUDGE; k <= KT_PV_ZOOM; k++) reset_rec(k);
    g.vel_value = first_vel < 0 ? 100 : first_vel;
}

// Queues the running totals, not the change since the last commit. The sent copies move after a
// successful push, so a failed one leaves the difference in place for a later commit.
int stepscr_pv_commit(int final_commit) {
    pv_gesture& g = g_pvg;
    stepscr_job j{};
    j.type = 2;
    j.row = g.row;
    j.page = g.page;
    j.mask = g.step_mask;
    j.serial = g.serial;
    j.start = g.nudge;
    j.end = g.length;
    j.vel_change = g.vel;
    j.range_gesture = g.knob_started;
    j.value = final_commit;
    j.pad_mask = g.range_mask;
    j.first_step = g.range_first;
    j.last_step = g.range_last;
    // A range stays tied to the bank it was made in, even if another is shown now.
    j.bank = g.range_mask ? g_ss.range_bank.load() : g.bank;
    j.step_ticks = stepscr_overview_ticks();
    if (!stepscr_job_push(&j)) return 0;
    g.nudge_sent = g.nudge;
    g.length_sent = g.length;
    g.vel_sent = g.vel;
    g.committed = 1;
    return 1;
}

// Ends the gesture; the caller holds g_gesture_lock. After a queued final commit, active and
// pv_active stay set for the job; they are cleared here when nothing changed, the gesture was
// erased or the push failed.
void stepscr_pv_end() {
    pv_gesture& g = g_pvg;
    // A gesture that has committed before still needs its final commit, even when its totals are
    // back at zero.
    const bool nothing = !g.changed && !g.committed;
    int ok = 1;
    if (!nothing && !g.erased) ok = stepscr_pv_commit(1);
    if (nothing || g.erased || !ok) {
        g.active = 0;
        g_ss.pv_active.store(0);
    }
    g.state = 0;
    g.step_mask = 0;
    ss_dirty();
}

void stepscr_pv_end_knob() {
    zov_guard l(g_gesture_lock);
    if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
}

// Rolls the totals back to what was last sent, then ends the gesture. If an idle commit went out,
// the final job repeats that state; if none did, nothing is queued.
void stepscr_pv_drop() {
    zov_guard l(g_gesture_lock);
    if (g_pvg.state != 2 && g_pvg.state != 3) return;
    g_pvg.nudge = g_pvg.nudge_sent;
    g_pvg.length = g_pvg.length_sent;
    g_pvg.vel = g_pvg.vel_sent;
    g_pvg.changed = 0;
    stepscr_pv_end();
}

// Sends the nudge as a type 11 job and length with velocity as type 17; the caller holds
// g_gesture_lock. In a final commit the last job sent carries the final flag, so a changed nudge
// and length give type 11 with value 0, then type 17 with value 1.
void stepscr_tv_commit(int final_commit) {
    tv_gesture& g = g_tvg;
    if (!g.active) return;
    const bool n_same = g.nudge == g.nudge_sent;
    const bool lv_same = g.length == g.length_sent && g.vel == g.vel_sent;
    // An untouched gesture ends silently. Once something was committed, a final call goes on
    // without a difference, so that a job with the final flag still goes out.
    if (n_same && lv_same && !g.committed) return;
    g.committed = 1;
    if (!n_same || (lv_same && final_commit)) {
        stepscr_job j{};
        j.type = 11;
        j.mask = g.mask;
        j.serial = g.serial;
        j.start = g.start;
        j.end = g.end;
        j.amount = g.nudge;
        j.value = final_commit && lv_same;
        if (stepscr_job_push(&j)) g.nudge_sent = g.nudge; // else the next commit sends it again
    }
    if (!lv_same) {
        stepscr_job j{};
        j.type = 17;
        j.mask = g.mask;
        j.serial = g.serial;
        j.start = g.start;
        j.end = g.end;
        j.vel_change = g.vel;
        j.amount = g.length;
        j.value = final_commit;
        if (stepscr_job_push(&j)) {
            g.length_sent = g.length;
            g.vel_sent = g.vel;
        }
    }
}

// The final commit must come before active is cleared, because stepscr_tv_commit returns at once
// on an inactive gesture.
void stepscr_tv_commit_end() {
    if (!g_tvg.active) return;
    stepscr_tv_commit(1);
    g_tvg.nudge_ready = g_tvg.edit_ready = g_tvg.active = 0;
    ss_dirty();
}

void stepscr_tv_drop() {
    g_tvg.nudge = g_tvg.nudge_sent;
    g_tvg.length = g_tvg.length_sent;
    g_tvg.vel = g_tvg.vel_sent;
}

// The selection's first note, its velocity and its longest note, from the shared snapshot.
static void stepscr_tv_base(int64_t* base_tick, int64_t* base_length, int* velocity) {
    const int64_t c = step_column_ticks[g_ss.tv_zoom.load() & 3];
    const int64_t s = g_ss.tv_sel_start.load(), e = g_ss.tv_sel_end.load();
    int64_t first = -1, longest = 0;
    int vel = 100;
    zov_guard l(g_snap_lock);
    const stepscr_applied& ap = g_snap.tv_applied;
    // After a commit the notes may have left the selected time, so this gesture's own marks are
    // followed instead of the selection. Marks of another serial or of a final commit are ignored.
    const bool by_mark = ap.serial == g_tvg.serial && ap.marked && !ap.final_commit;
    for (int i = 0; i < g_snap.event_count && i < k_snap_events; i++) {
        const stepscr_snap_event& ev = g_snap.events[i];
        const int track = ev.row + g_snap.first_row;
        bool covered;
        if (by_mark) {
            covered = ev.marked != 0;
        } else {
            // Snapshot ticks count from the first shown bar and page_start counts 960-tick beats:
            // a page_start of 8 adds 7680.
            const int64_t t = ev.tick + 960 * (int64_t)g_snap.page_start;
            covered = track >= 0 && track < 16 && (g_tvg.mask >> track & 1) && t >= s && t < e;
        }
        if (!covered) continue;
        const int64_t t = ev.tick + 960 * (int64_t)g_snap.page_start;
        // Track View events are stored track by track, so the earliest has to be searched for.
        if (first < 0 || t < first) {
            first = t;
            vel = (int)std::lround(ev.velocity * 127.0f);
        }
        if (ev.length > longest) longest = ev.length;
    }
    *base_tick = first < 0 ? s : first;
    *base_length = first < 0 ? c : longest;
    *velocity = vel;
}

// K1's coarse nudge bounds over covered ticks [from, to) on a page [p, q) of a sequence end.
static void nudge_bounds(int64_t from, int64_t to, int64_t p, int64_t q, int64_t end, int64_t u,
                         int64_t* low, int64_t* high) {
    // a and e are the free units left and right of the covered ticks on the page, b and f those up
    // to the sequence's start and end; the tighter limit wins. With u = 240, page 0..3840, covered
    // 480..720 and end 7680 they are 2, 13, 2 and 29, so the range is -2 to 13.
    int64_t a = floordiv(from - p, u);
    int64_t e = floordiv(q - p, u) - 1 - floordiv(to - 1 - p, u);
    const int64_t b = floordiv(from, u), f = floordiv(end - to, u);
    // Ticks reaching outside the shown page have no room to measure there, so one page width is
    // allowed each way, still limited by the sequence.
    if (a < 0 || to > q) a = e = floordiv(q - p, u);
    *low = -mn(a, b);
    *high = mn(e, f);
}

static int pad_view_cc(int c, int raw, int shift) {
    zov_guard l(g_gesture_lock);
    const int knob = c == C_FADER ? 3 : c - C_K1;
    int64_t host_step, m;
    {
        zov_guard s(g_snap_lock);
        host_step = g_snap.host_step;
        m = snap_step();
    }
    if (c == C_K3 && shift && g_ss.zoom.load()) {
        int list[16];
        const int count = step_list(list);
        int tc = -1;
        for (int i = 0; i < k_tc_count; i++)
            if (tc_ticks(i) == host_step) tc = i;
        int pos = tc >= 0 ? list_pos(list, count, tc) : -1;
        const int last = g_ss.grid_pick_pos.load();
        const float span = count > 1 ? (float)(count - 1) : 1.0f;
        // The host's step lags behind a pick, which goes through a job. For one second the last
        // picked position is used instead, so quick turns build on it and not on the old grid.
        if (stepscr_now_ms() - g_ss.grid_pick_ms.load() < 1000 && last >= 0 && last < count) {
            pos = last;
        } else if (pos < 0) {
            g_ss.last_knob[2].store(raw);
            return 1;
        } else {
            ktake_outside(&g_kt[KT_PV_GRID], (float)pos / span);
        }
        int32_t v = pos;
        if (stepscr_knob_take(KT_PV_GRID, 2, raw, &v, 0, count - 1)) {
            // The gesture counts in units of the old grid, so it is ended before the grid changes.
            if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
            g_ss.grid_pick_pos.store(v);
            g_ss.grid_pick_ms.store(stepscr_now_ms());
            ktake_wrote(&g_kt[KT_PV_GRID], (float)v / span);
            stepscr_job j{};
            j.type = 7;
            j.value = list[v];
            if (stepscr_job_push(&j)) {
                // Local state follows a successful push alone. The range goes because its step
                // numbers belong to the old grid.
                g_ss.grid_tc.store(list[v]);
                g_ss.range_state.store(0);
                ss_dirty();
            }
        }
        g_ss.last_knob[2].store(raw);
        return 1;
    }
    if (c == C_K3 && shift) {
        const int old = g_ss.overview_index.load() & 3;
        ktake_outside(&g_kt[KT_PV_ZOOM], (float)old / 3.0f);
        int32_t v = old;
        if (stepscr_knob_take(KT_PV_ZOOM, 2, raw, &v, 0, 3)) {
            if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
            ktake_wrote(&g_kt[KT_PV_ZOOM], (float)v / 3.0f);
            g_ss.overview_index.store(v);
            const int64_t ot = step_column_ticks[old], nt = step_column_ticks[v & 3];
            if (ot != nt) {
                // Keeps the cursor's time, rounded down to a new column: step 9 of 240 ticks is
                // tick 2160, which is step 4 of 480.
                const int cur = (int)(ot * g_ss.cursor_step.load() / nt);
                g_ss.cursor_step.store(cur);
                g_ss.page.store(cur / 16);
                g_ss.range_state.store(0);
            }
            ss_dirty();
        }
        g_ss.last_knob[2].store(raw);
        return 1;
    }
    // Without a usable commit job no gesture opens, as its edits could not be applied. The turn is
    // still consumed and its position kept for takeover.
    if (!stepscr_job_usable(2)) {
        g_ss.last_knob[knob].store(raw);
        return 1;
    }
    if (g_pvg.state == 0) {
        if (stepscr_range_counts()) {
            stepscr_range_fix();
            stepscr_pv_start(3, 0);
        } else {
            // The mask is relative to the page: cursor step 18 sets bit 2, and stepscr_pv_start
            // takes page 1 from the same cursor.
            stepscr_pv_start(2, 1 << (g_ss.cursor_step.load() % 16));
        }
    }
    pv_gesture& g = g_pvg;
    const int64_t u = grid_unit(m);
    if (c == C_K1 && !shift) {
        int first, last;
        if (g.state == 1) {
            // The outermost steps of the mask set the bounds, so the group stops together when
            // either end meets an edge.
            int lo = 16, hi = -1;
            for (int i = 0; i < 16; i++)
                if (g.step_mask >> i & 1) {
                    if (lo == 16) lo = i;
                    hi = i;
                }
            if (hi < 0) lo = hi = 0;
            first = g.page * 16 + lo;
            last = g.page * 16 + hi;
        } else if (g.state == 3) {
            first = g.range_first;
            last = g.range_last;
        } else {
            first = last = g_ss.cursor_step.load();
        }
        const int64_t page = g_ss.page.load(), steps = g_ss.pv_steps.load();
        const int64_t p = page * 16 * m, q = mn((page * 16 + 16) * m, steps * m);
        int64_t low, high;
        nudge_bounds(first * m, (last + 1) * m, p, q, steps * m, u, &low, &high);
        stepscr_knob_take(KT_PV_NUDGE, knob, raw, &g.nudge_steps, low, high);
    } else if (c == C_K1 || c == C_FADER) {
        // Fine movement is in ticks, up to one grid unit each way, and has its own counter so that
        // it survives coarse turns.
        stepscr_knob_take(KT_PV_FINE, knob, raw, &g.nudge_fine, -u, u);
    } else if (c == C_K2 && !shift) {
        // With quantize off, the bounds leave at least one tick and at most 16 columns: length 500
        // with unit 240 can lose floordiv(499, 240) = 2 units, leaving 20.
        const int64_t len = g.base_length + g.length_fine;
        stepscr_knob_take(KT_PV_LENGTH, knob, raw, &g.length_steps, -floordiv(len - 1, u),
                          floordiv(16 * m - len, u));
    } else if (c == C_K2) {
        stepscr_knob_take(KT_PV_LFINE, knob, raw, &g.length_fine,
                          mx(1 - g.base_length - u * g.length_steps, -u), u);
    } else if (c == C_K3) {
        // The offset separates a chosen velocity from no change: 0 means untouched, 1000 velocity
        // 0 and 1127 velocity 127.
        if (stepscr_knob_take(KT_PV_VEL, knob, raw, &g.vel_value, 0, 127))
            g.vel = g.vel_value + 1000;
    }
    g_ss.last_knob[knob].store(raw);
    g.last_turn = stepscr_now_ms();
    // Rebuilt from the base on each turn, so coarse and fine parts add up without drift and
    // turning back to zero undoes the move.
    g.nudge = snap_nudge(g.base_tick, g.nudge_steps, u) + g.nudge_fine;
    g.length = stepscr_snap_length(g.base_length, g.length_steps, u, 1) + g.length_fine;
    g.changed = g.nudge || g.length || g.vel;
    ss_dirty();
    return 1;
}

static int track_view_cc(int c, int raw, int shift) {
    stepscr_tv_fix();
    zov_guard l(g_gesture_lock);
    const int knob = c == C_FADER ? 3 : c - C_K1;
    const int64_t col = step_column_ticks[g_ss.tv_zoom.load() & 3];
    if (c == C_K3 && shift) {
        const int old = g_ss.tv_zoom.load() & 3;
        ktake_outside(&g_kt[KT_TV_ZOOM], (float)old / 3.0f);
        int32_t v = old;
        if (stepscr_knob_take(KT_TV_ZOOM, 2, raw, &v, 0, 3)) {
            ktake_wrote(&g_kt[KT_TV_ZOOM], (float)v / 3.0f);
            // The gesture's counters and bounds use the old column width, so it is committed
            // before the zoom changes.
            stepscr_tv_commit_end();
            g_ss.tv_zoom.store(v);
            const int64_t nc = step_column_ticks[v & 3];
            // Cursor and anchor drop to a column start of the new zoom: tick 2160 with 480-tick
            // columns becomes 1920.
            const int64_t cur = g_ss.tv_cursor.load() / nc * nc;
            g_ss.tv_cursor.store(cur);
            g_ss.tv_anchor_tick.store(g_ss.tv_anchor_tick.load() / nc * nc);
            // Sixteen columns of nc ticks span nc / 240 bars. At 480 ticks that is 2, so a cursor
            // in bar 5 shows the view from bar 4.
            const int bps = (int)(nc / 240);
            g_ss.tv_first_bar.store((int)(cur / 3840) / bps * bps);
            stepscr_tv_refresh();
            ss_dirty();
        }
        g_ss.last_knob[2].store(raw);
        return 1;
    }
    if (!stepscr_job_usable(c == C_K1 || c == C_FADER ? 11 : 17)) {
        g_ss.last_knob[knob].store(raw);
        return 1;
    }
    tv_gesture& g = g_tvg;
    if (!g.active) {
        const int serial = g.serial + 1;
        g = tv_gesture{};
        g.active = 1;
        g.serial = serial;
        // Tracks and time span are fixed here, so later cursor moves do not redirect an open
        // gesture. Without a selection the cursor's row is used.
        g.mask = g_ss.tv_sel_state.load() ? g_ss.tv_sel_mask.load()
                                          : 1 << (g_ss.tv_row.load() & 15);
        g.start = g_ss.tv_sel_start.load();
        g.end = g_ss.tv_sel_end.load();
    }
    int64_t bt, bl;
    int vel;
    // Nudge and the length and velocity pair become ready separately. Each reads its base at its
    // own first turn, so it can start from notes the other half has already changed.
    if ((c == C_K1 || c == C_FADER) && !g.nudge_ready) {
        stepscr_tv_base(&bt, &bl, &vel);
        g.base_tick = bt;
        ktake_reset(&g_kt[KT_TV_NUDGE], g.serial * 16 + KT_TV_NUDGE);
        ktake_reset(&g_kt[KT_TV_FINE], g.serial * 16 + KT_TV_FINE);
        g.nudge_units = g.nudge_fine = 0;
        g.nudge_ready = 1;
    }
    if ((c == C_K2 || c == C_K3) && !g.edit_ready) {
        stepscr_tv_base(&bt, &bl, &vel);
        g.base_length = bl;
        ktake_reset(&g_kt[KT_TV_LENGTH], g.serial * 16 + KT_TV_LENGTH);
        ktake_reset(&g_kt[KT_TV_LFINE], g.serial * 16 + KT_TV_LFINE);
        ktake_reset(&g_kt[KT_TV_VEL], g.serial * 16 + KT_TV_VEL);
        g.length_units = g.length_fine = 0;
        g.vel_value = vel;
        g.edit_ready = 1;
    }
    const int64_t w = grid_unit(col);
    if (c == C_K3) {
        if (stepscr_knob_take(KT_TV_VEL, knob, raw, &g.vel_value, 0, 127)) g.vel = g.vel_value + 1000;
    } else if (c == C_K2) {
        if (!shift) {
            const int64_t len = g.base_length + g.length_fine;
            stepscr_knob_take(KT_TV_LENGTH, knob, raw, &g.length_units, -floordiv(len - 1, w),
                              floordiv(16 * col - len, w));
        } else {
            stepscr_knob_take(KT_TV_LFINE, knob, raw, &g.length_fine,
                              mx(1 - g.base_length - w * g.length_units, -w), w);
        }
        g.length = stepscr_snap_length(g.base_length, g.length_units, w, 1) + g.length_fine;
    } else {
        if (c == C_K1 && !shift) {
            const int64_t p = (int64_t)g_ss.tv_first_bar.load() * 3840, len = g_ss.seq_len.load();
            const int64_t q = mn(p + 16 * col, len);
            int64_t low, high;
            nudge_bounds(g.start, g.end, p, q, len, w, &low, &high);
            stepscr_knob_take(KT_TV_NUDGE, knob, raw, &g.nudge_units, low, high);
        } else {
            stepscr_knob_take(KT_TV_FINE, knob, raw, &g.nudge_fine, -w, w);
        }
        g.nudge = snap_nudge(g.base_tick, g.nudge_units, w) + g.nudge_fine;
    }
    g_ss.last_knob[knob].store(raw);
    g.last_turn = stepscr_now_ms();
    ss_dirty();
    return 1;
}

// Returns 1 when the message is used up and 0 when it is left to others.
int stepscr_cc(int controller, int value, int shift) {
    if (!g_ss.shown.load() && !g_ss.nr_over.load()) return 0;
    if (controller == C_WHEEL) return stepscr_wheel(value, shift);
    const int track_view = g_ss.view.load() == 1;
    if (controller == C_FADER) {
        const int follow = faderstep_follow ? faderstep_follow() : 0;
        // A following fader is passed on, while one switched off is swallowed below so that it
        // edits nothing.
        if (follow) return 0;
        const int on = faderstep_fader_on ? faderstep_fader_on() : 1;
        if (!on) return 1;
        if (g_ss.debug.load())
            zov_log("stepscr: FADER %d view %d follow %d on %d\n", value, track_view, follow, on);
    } else if (controller < C_K1 || controller > C_K3) {
        return 0;
    } else if (g_ss.debug.load()) {
        zov_log("stepscr: K%d %d view %d\n", controller - C_K1 + 1, value, track_view);
    }
    g_quantize.store(quantize_flag());
    return track_view ? track_view_cc(controller, value, shift)
                      : pad_view_cc(controller, value, shift);
}
