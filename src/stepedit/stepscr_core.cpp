// Step screen spine: module state, the job queue and its UI-thread runner, start-up, and the
// small services for the view, the band, the Time Correct kept aside, project change and save.
#include "stepedit/stepscr_mod.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "screen/overlay.h"
#include "stepedit/stepjobs.h"
#include "tracks/trksel.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

// Job bodies and shared helpers of the edit jobs (their own files).
// Bodies of every job type but 0, 1 and 14, and the hand-over of the state they use.

stepscr_state g_ss;
time_correct_aside g_tca;
stepscr_host_fns g_sh;
// Held for use of g_pvg and g_tvg. The painters copy the gesture under it and draw from the copy,
// so the lock is not held while pixels are written.
pthread_mutex_t g_gesture_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_snap_lock = PTHREAD_MUTEX_INITIALIZER;
pv_gesture g_pvg;
tv_gesture g_tvg;
knob_takeover g_kt[KT_COUNT];
// One entry per knob column: an index into g_kt, with -1 for no takeover arrow.
std::atomic<int> g_arrow[3] = {{-1}, {-1}, {-1}};
stepscr_snapshot_record g_snap;

namespace {

constexpr int k_queue_slots = 32;
pthread_mutex_t g_queue_lock = PTHREAD_MUTEX_INITIALIZER;
stepscr_job g_queue[k_queue_slots];
int g_queue_count = 0;

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
std::atomic<int64_t (*)()> g_clock{real_now_ms};

// The pause comes after the pass, so a round takes the pass's own time plus 30 ms.
void* worker_main(void*) {
    for (;;) {
        stepscr_worker_pass();
        usleep(30000);
    }
    return nullptr;
}

// The posted job carries no data. Each post runs one entry of g_queue, so posts and entries must
// stay one to one.
void run_invoker(void*) { stepscr_job_run(); }

// A zero base gives null instead of a bare offset, so a caller can test the pointer before a host
// call.
template <typename T> T fn_at(uint64_t base, uint64_t off) {
    return base ? reinterpret_cast<T>(base + off) : nullptr;
}

// Step Edit can take an edit now: a gathered context, a screen and the page active.
int edit_ready(stepscr_context& ctx, const char* what) {
    memset(&ctx, 0, sizeof ctx);
    if (!stepscr_gather(&ctx) || zov_peek_ptr(ctx.controller + stepscr_fld::ctl_screen) == 0 ||
        !context_step_edit_active()) {
        zov_log("stepscr: %s: Step Edit not ready\n", what);
        return 0;
    }
    return 1;
}

// Returns 128, one above the highest note, for a pad outside 0..127. Callers drop 128 and above.
// Entries are 4 bytes wide, so pad 5 is read 20 bytes into the table.
int pad_note(const stepscr_context& ctx, int row) {
    const int pad = ctx.first_pad + row;
    if (pad < 0 || pad > 127) return 128;
    return (int)zov_peek_u32(ctx.program + stepscr_fld::prog_pad_note + 4 * (uint64_t)pad, 128);
}

// Adds a note when the step is empty. When it already holds one, the press only marks the pad and
// run_release does the clearing, so a press that turns into a move keeps its note.
void run_press(const stepscr_job& j) {
    stepscr_context ctx;
    if (!edit_ready(ctx, "press")) return;
    const int64_t s = zov_peek_i64(ctx.controller + stepscr_fld::ctl_step_ticks, 0);
    const int64_t len = zov_peek_i64(ctx.controller + stepscr_fld::ctl_length, 0);
    if (s <= 0 || len <= 0) return;
    const int note = pad_note(ctx, j.row);
    const int pad = j.pad & 15;
    // Cleared before the later returns, so a mark left by an earlier press cannot make this
    // press's release clear a note.
    g_ss.pad_marked[pad].store(0);
    const int64_t t = s * j.step;
    if (t >= len || note < 0 || note >= 128) return;
    // A bar is 3840 ticks, so from there up a cell is a whole bar or more. Returning before the
    // note lookup also leaves the pad unmarked, and the release then does nothing.
    if (s > 3839) {
        zov_log("stepscr: zoom Bar: overview, no add\n");
        return;
    }
    host_event found;
    if (stepscr_notes_at_step(&ctx, note, j.step, s, &found, 1) > 0) {
        g_ss.pad_marked[pad].store(1);
        return;
    }
    if (!g_sh.set_cursor || !g_sh.add_note) return;
    // add_note takes a pad and a velocity but no time, so the cursor has to be placed first. The
    // step is then read back, and a note goes in only if the host really landed on j.step.
    g_sh.set_cursor(ctx.controller, t);
    const int now = (int)zov_peek_u32(ctx.controller + stepscr_fld::ctl_cur_step, 0xffffffffu);
    if (now == j.step) {
        g_sh.add_note(ctx.controller, (uint64_t)(ctx.first_pad + j.row), 0, j.velocity);
        zov_log("stepscr: step %d pad %d note %d: added (vel %.2f)\n", j.step,
                ctx.first_pad + j.row + 1, note, (double)j.velocity);
    } else {
        zov_log("stepscr: press step %d: stock is at step %d -- no edit\n", j.step, now);
    }
}

void run_release(const stepscr_job& j) {
    const int pad = j.pad & 15;
    // The exchange takes the mark and clears it in one go, even for a press that moved, so one
    // mark leads to one clear at most.
    if (!g_ss.pad_marked[pad].exchange(0) || j.moved) return;
    stepscr_context ctx;
    if (!edit_ready(ctx, "release")) return;
    const int64_t s = zov_peek_i64(ctx.controller + stepscr_fld::ctl_step_ticks, 0);
    const int64_t len = zov_peek_i64(ctx.controller + stepscr_fld::ctl_length, 0);
    if (s <= 0 || len <= 0) return;
    const int note = pad_note(ctx, j.row);
    if (note < 0 || note >= 128) return;
    if (stepscr_clear_at_cursor(&ctx, j.step, ctx.first_pad + j.row, note, s) > 0)
        zov_log("stepscr: step %d pad %d note %d: cleared\n", j.step, ctx.first_pad + j.row + 1,
                note);
}

} // namespace

int64_t stepscr_now_ms() { return g_clock.load()(); }
void stepscr_set_clock_for_test(int64_t (*now)()) { g_clock.store(now ? now : real_now_ms); }

const stepscr_host_fns* stepscr_host() { return &g_sh; }

namespace {

// Types whose missing body was already reported (bit 63 stands for every type above 62).
std::atomic<uint64_t> g_no_body_said{0};

// Queues n jobs as one: all of them or, when the queue has no room for all, none.
int push_jobs(const stepscr_job* jobs, int n) {
    // Only noted under the lock; the log call waits until the lock is released.
    bool full = false;
    {
        zov_guard g(g_queue_lock);
        // With 31 jobs waiting, a single job still fits but a pair is refused (33 > 32).
        if (g_queue_count + n > k_queue_slots)
            full = true;
        else
            for (int i = 0; i < n; i++) g_queue[g_queue_count++] = jobs[i];
    }
    if (full) {
        zov_log("stepscr: job queue full -- dropped\n");
        return 0;
    }
    // Posting follows the unlock, and the entries are already stored, so a runner that starts at
    // once finds its job and can take the lock.
    if (g_sh.ui_post)
        for (int i = 0; i < n; i++) {
            ui_job post{{0, 0}, zov_job_copy_all, run_invoker};
            g_sh.ui_post(&post);
        }
    return 1;
}

} // namespace

int stepscr_job_push(const stepscr_job* job) { return push_jobs(job, 1); }

// Both go in under one lock, so no other job lands between them and the first is never queued
// without the second.
int stepscr_job_push_pair(const stepscr_job* first, const stepscr_job* second) {
    const stepscr_job both[2] = {*first, *second};
    return push_jobs(both, 2);
}

// Tells whether a job type can run here. The function name is tested first because it may be null
// in a build without the job bodies.
int stepscr_job_usable(int type) {
    if (stepscr_job_has_body && stepscr_job_has_body(type)) return 1;
    // Type 5 uses bit 5; type 70 and type -1 both fall on bit 63, which keeps the shift in range.
    // fetch_or returns the old bits, so just the first caller for a bit logs.
    const uint64_t bit = 1ull << (type >= 0 && type < 63 ? type : 63);
    if (!(g_no_body_said.fetch_or(bit) & bit)) zov_log("stepscr: job %d: not in this build\n", type);
    return 0;
}

// Takes the oldest job and runs it after the lock is released, so a job body may push further jobs
// without blocking on g_queue_lock.
void stepscr_job_run() {
    stepscr_job j;
    {
        zov_guard g(g_queue_lock);
        if (g_queue_count == 0) return;
        j = g_queue[0];
        // Lowered first so that memmove shifts just the entries that remain: with 3 queued, 2 move
        // down.
        g_queue_count--;
        memmove(&g_queue[0], &g_queue[1], sizeof(stepscr_job) * (size_t)g_queue_count);
    }
    switch (j.type) {
    case 0:
        run_press(j);
        // Taken right after the edit, so the screen data reflects it without waiting for the
        // worker.
        stepscr_snapshot();
        break;
    case 1:
        run_release(j);
        stepscr_snapshot();
        break;
    case 14:
        // Cleared before tv_row is read. A row chosen after this point can raise the flag again;
        // clearing it afterwards could lose that choice.
        g_ss.tv_pick_pending.store(0);
        if (trksel_set_current) trksel_set_current(g_ss.tv_row.load());
        break;
    default:
        if (stepscr_job_body) stepscr_job_body(&j);
        break;
    }
}

int stepscr_live() {
    const uint64_t se = context_step_edit_screen();
    if (!se || !context_step_edit_active()) return 0;
    return context_visible_screen(se) ? 0 : 1;
}

// The host table, the state and the links to the edit jobs are filled before the worker starts,
// because its first pass may use them at once.
void stepscr_init(uint64_t base) {
    g_sh = stepscr_host_fns{};
    g_sh.base = base;
    g_sh.ui_post = fn_at<void (*)(const void*)>(base, stepscr_off::ui_post);
    g_sh.event_list = fn_at<uint64_t (*)(uint64_t, uint64_t, uint64_t)>(base, stepscr_off::event_list);
    g_sh.pad_has_sample = fn_at<uint64_t (*)(uint64_t, uint64_t)>(base, stepscr_off::pad_has_sample);
    g_sh.set_cursor = fn_at<void (*)(uint64_t, int64_t)>(base, stepscr_off::set_cursor);
    g_sh.add_note = fn_at<void (*)(uint64_t, uint64_t, uint64_t, float)>(base, stepscr_off::add_note);
    g_sh.set_tc = fn_at<void (*)(uint64_t, uint64_t)>(base, stepscr_off::set_tc);
    // These are plain addresses. With no base they stay 0, where adding the offset would give a
    // nonzero but meaningless value.
    if (base) {
        g_sh.select_pad_row = base + stepscr_off::select_pad_row;
        g_sh.delete_selected = base + stepscr_off::delete_selected;
        g_sh.replace_event = base + stepscr_off::replace_event;
        g_sh.release = base + stepscr_off::release;
        g_sh.undo_begin = base + stepscr_off::undo_begin;
        g_sh.undo_end = base + stepscr_off::undo_end;
        g_sh.str_make = base + stepscr_off::str_make;
        g_sh.str_free = base + stepscr_off::str_free;
        g_sh.erase_pred = base + stepscr_off::erase_pred;
        g_sh.erase_filter = base + stepscr_off::erase_filter;
    }
    const char* dbg = getenv("BRINZO_DEBUG");
    g_ss.debug.store(dbg && dbg[0] == '1');
    for (auto& k : g_ss.last_knob) k.store(-1);
    if (stepscr_jobs_bind) {
        // Static, so the pointer stays good after this call returns. The initialisers are
        // positional and must follow the field order of stepscr_jobs_link.
        static const stepscr_jobs_link link = {
            &g_ss.dirty, &g_ss.pv_copy, &g_ss.tv_copy, &g_ss.zoom, &g_ss.pv_rows,
            &g_ss.window_override, &g_ss.last_bank, &g_ss.pad_window, &g_ss.shown, &g_ss.view,
            &g_ss.tv_zoom, &g_ss.zoom_in_host, &g_tca.user, &g_tca.ours_a, &g_tca.ours_b,
            &g_tca.user_saved, &g_tca.zoom_value, &g_tca.holder, &g_tca.save_holder,
            &g_ss.pv_serial, &g_ss.pv_active, &g_ss.held_steps};
        stepscr_jobs_bind(&link);
    }
    overlay_set_live(23, stepscr_live);
    const int rc = zov_thread_start(worker_main, nullptr, "stepscr");
    if (rc != 0) zov_log("stepscr: worker not started (%d)\n", rc);
}

void stepscr_band(int* first, int* last, int* top) {
    if (first) *first = g_ss.band_first.load();
    if (last) *last = g_ss.band_last.load();
    if (top) *top = g_ss.band_top.load();
}

void stepscr_shift(int down) {
    // The exchange yields the previous state, so a repeated report of the same state asks for no
    // repaint.
    const int old = g_ss.shift.exchange(down ? 1 : 0);
    if (old != (down ? 1 : 0) && g_ss.shown.load()) ss_dirty();
}

void stepscr_view(int track_view) {
    const int v = track_view ? 1 : 0;
    if (g_ss.view.load() != v) {
        // An open gesture is ended while the old view is still current. Both end calls run with
        // g_gesture_lock held, so they must not take it again.
        zov_guard g(g_gesture_lock);
        if (g_pvg.state == 2 || g_pvg.state == 3) stepscr_pv_end();
        stepscr_tv_commit_end();
    }
    if (g_ss.view.exchange(v) != v) ss_dirty();
}

int stepscr_tc_user() { return g_tca.user.load(); }
uint64_t stepscr_tc_holder() { return g_tca.holder.load(); }
int stepscr_tc_ours(int tc) {
    // The test for tc >= 0 is needed because unset values are -1, and a query for -1 would
    // otherwise match.
    return tc >= 0 && (tc == g_tca.ours_a.load() || tc == g_tca.ours_b.load()) ? 1 : 0;
}

int stepscr_tc_set_user(int tc) {
    // A negative user_saved means no Time Correct is kept aside, so there is nothing to replace
    // and the call returns 0.
    if (tc > 10 || tc < 0 || g_tca.user_saved.load() < 0) return 0;
    g_tca.user_saved.store(tc);
    g_tca.user.store(tc);
    zov_log("stepscr: Time Correct %d per bar aside (the zoom stays)\n", tc_divisions[tc]);
    return 1;
}

void stepscr_project_change(uint64_t, uint64_t) {
    // With the values back at -1, stepscr_tc_set_user and stepscr_save_begin both refuse, so the
    // old project's Time Correct cannot reach the new one.
    g_ss.project_changed.store(1);
    g_tca.user_saved.store(-1);
    g_tca.user.store(-1);
    g_tca.zoom_value.store(-1);
    g_tca.ours_a.store(-1);
    g_tca.ours_b.store(-1);
    g_ss.zoom_in_host.store(0);
}

// Puts the user's Time Correct into the host for the save and returns the zoom value to restore.
// With 3 aside and a zoom of 5, the host gets 3 and 5 is returned; stepscr_save_end(5) puts it
// back. A result of -1 means nothing was swapped.
int stepscr_save_begin() {
    const int saved = g_tca.user_saved.load(), zoom = g_tca.zoom_value.load();
    if (saved < 0 || saved > 10 || saved == zoom) return -1;
    const uint64_t holder = g_tca.save_holder.load();
    if (!holder || !g_sh.set_tc) return -1;
    // The swap goes ahead only while the host still holds the zoom value. Any other value was set
    // by someone else and is left alone.
    const uint32_t now = zov_peek_u32(holder + stepscr_fld::tc_current, 0xffffffffu);
    if ((int)now != zoom) return -1;
    g_sh.set_tc(holder + stepscr_fld::tc_setter, (uint64_t)saved);
    zov_log("stepscr: save: Time Correct %d per bar in the project\n", tc_divisions[saved]);
    return zoom;
}

void stepscr_save_end(int value) {
    const uint64_t holder = g_tca.save_holder.load();
    // Rejecting negative values lets a caller pass on the result of stepscr_save_begin without
    // testing it.
    if (value < 0 || value > 10 || !holder || !g_sh.set_tc) return;
    g_sh.set_tc(holder + stepscr_fld::tc_setter, (uint64_t)value);
}

void stepscr_reset_for_test() {
    {
        zov_guard g(g_queue_lock);
        // A zero count is enough, since slots at or above the count are never read.
        g_queue_count = 0;
    }
    g_no_body_said.store(0);
    // Destroyed and built again in place, because the atomics inside cannot be assigned from a
    // fresh object.
    g_ss.~stepscr_state();
    new (&g_ss) stepscr_state();
    g_tca.~time_correct_aside();
    new (&g_tca) time_correct_aside();
    for (auto& k : g_ss.last_knob) k.store(-1);
    g_pvg = pv_gesture{};
    g_tvg = tv_gesture{};
    for (auto& k : g_kt) k = knob_takeover{};
    for (auto& a : g_arrow) a.store(-1);
    memset(&g_snap, 0, sizeof g_snap);
    // Zero would name a real row or sequence, so "none" has to be set to -1 after the memset.
    g_snap.sel_row = -1;
    g_snap.preview_row = -1;
    g_snap.sequence = -1;
    stepscr_worker_reset();
}
