// The export chain's renders: one job at a time through the host's render engine, the other drum
// tracks muted for a stem, every file checked after its render, and the closing report.
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/export_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace export_field;

namespace {

// Deadlines are measured on the monotonic clock, so setting the time of day during a render
// neither ends it early nor keeps it waiting.
int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*g_clock)() = monotonic_ms;

// A posted job carries its render number in its first 64-bit word. Null gives 0, a number claim
// refuses.
int number_of(void* data) { return data ? (int)static_cast<const uint64_t*>(data)[0] : 0; }
void done_job(void* data) { export_job_done(number_of(data)); }
void failed_job(void* data) { export_job_failed(number_of(data)); }
void timeout_job(void* data) { export_job_timed_out(number_of(data)); }
void resume_job(void* data);
void held_job(void* data);

// The first end of render n to get here owns it: a late or stale one changes nothing, so a
// failure reported after its completion can never stop (or name) the render after it.
bool claim(int n, const char* kind) {
    int expect = n;
    // Completion, failure and deadline may arrive on different threads, and the exchange lets one
    // of them through. If render 3 completes, open_render goes from 3 to 0, and a deadline for 3
    // arriving later fails here.
    if (n > 0 && g_xc.open_render.compare_exchange_strong(expect, 0, std::memory_order_acq_rel))
        return true;
    zov_log("export: late %s of render %d ignored\n", kind,
            n > 0 ? n : g_xc.last_render.load(std::memory_order_acquire));
    return false;
}

// Only tracks still in the drum-track list are unmuted: one deleted while its stem rendered is
// freed memory by now.
void unmute_remembered() {
    uint64_t tracks[k_drum_tracks_max];
    const int tn = g_xc.muted_count > 0 ? padroute_drum_tracks(tracks) : 0;
    for (int i = 0; i < g_xc.muted_count; i++) {
        bool listed = false;
        for (int t = 0; t < tn && !listed; t++) listed = tracks[t] == g_xc.muted[i];
        if (!listed)
            zov_log("export: muted track %p is gone -- not unmuted\n",
                    reinterpret_cast<void*>(g_xc.muted[i]));
        else if (g_xh.set_bool)
            g_xh.set_bool(reinterpret_cast<void*>(g_xc.muted[i] + trk_mute_prop), false);
    }
    // Makes a second call harmless: the job handlers can unmute first and check for staleness
    // afterwards.
    g_xc.muted_count = 0;
}

// False before the first render, when no mode manager has been stored.
bool in_render_mode() {
    const uint64_t modes = g_xc.modes.load(std::memory_order_acquire);
    return modes && zov_peek_u32(modes + mm_top_mode, 0) == k_export_render_mode;
}

// A track counts as muted through its own flag or through its program's. Such tracks are not muted
// again for a stem, so they are not remembered and keep the user's mute afterwards.
bool track_muted(uint64_t track) {
    if (zov_peek_u32(track + trk_muted, 0) & 1) return true;
    const uint64_t program = zov_peek_ptr(track + trk_program);
    return program && (zov_peek_u32(program + prog_muted, 0) & 1);
}

// lstat does not follow links, so a link at the name is not taken for a file and is neither moved
// nor deleted.
bool regular_file(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Takes away what a render left at a path; the old file (if one was moved aside) comes back.
void put_back(const char* path, const char* copy) {
    if (regular_file(path) && unlink(path) == 0) zov_log("export: removed %s\n", path);
    if (rename(copy, path) == 0)
        zov_log("export: old %s put back\n", path);
    else
        zov_log("export: cannot put back %s (%s)\n", path, strerror(errno));
}

// The end of job i: "ok" keeps the new file and drops the old one's copy; any other end takes
// the new file away and puts the old one back, so nothing written over an old file is kept
// unless it was judged good.
void settle(int i, bool ok) {
    // current is -1 before the first render, so the index is checked before the job is used.
    if (i < 0 || i >= g_xc.job_count) return;
    const char* path = g_xc.jobs[i].path;
    char copy[k_export_path];
    // One flag is enough because one render runs at a time; the copy's name is worked out again
    // from the job's path. The flag is cleared at once, so the same copy is not settled twice.
    const bool had = g_xc.has_copy && export_copy_name(path, copy, sizeof copy);
    g_xc.has_copy = 0;
    if (ok) {
        if (had && unlink(copy) != 0) zov_log("export: cannot delete %s (%s)\n", copy, strerror(errno));
        return;
    }
    if (had)
        put_back(path, copy);
    else if (regular_file(path) && unlink(path) == 0)
        zov_log("export: removed %s\n", path);
}

// An existing target waits beside it until its render is judged. False when it cannot.
bool move_aside(const char* path) {
    g_xc.has_copy = 0;
    if (!regular_file(path)) return true;
    char copy[k_export_path];
    // The copy stays in the same folder, so this is a plain rename with no data copied, and
    // put_back can reverse it the same way.
    if (!export_copy_name(path, copy, sizeof copy) || rename(path, copy) != 0) {
        zov_log("export: cannot move %s aside (%s)\n", path, strerror(errno));
        return false;
    }
    g_xc.has_copy = 1;
    return true;
}

// The last two parts of a path ("Export/My Song").
const char* last_two(const char* path) {
    const char* end = path + strlen(path);
    // Walks back from the end to the second slash: "/data/Export/My Song" gives "Export/My Song".
    // A path with fewer than two slashes comes back whole.
    int seen = 0;
    for (const char* c = end; c > path; c--)
        if (c[-1] == '/' && ++seen == 2) return c;
    return path;
}

void report() {
    export_back_to_sequence();
    const int mix = g_xc.mix_ok;
    const int good = g_xc.good;
    // good counts the mix too. Four good files with a mix read "Mix + 3 stems", and one stem alone
    // reads "1 stem". With no good file this summary is dropped for the silent message.
    const int stems = good - mix;
    char summary[48];
    if (mix && good > 1)
        snprintf(summary, sizeof summary, "Mix + %d stem%s", stems, stems == 1 ? "" : "s");
    else if (mix)
        snprintf(summary, sizeof summary, "Mix");
    else
        snprintf(summary, sizeof summary, "%d stem%s", stems, stems == 1 ? "" : "s");
    char place[k_export_path + 8];
    snprintf(place, sizeof place, "%s: %s", fpick_is_ext(g_xc.folder) ? "SD" : "Int",
             last_two(g_xc.folder));
    char text[k_export_path + 64];
    snprintf(text, sizeof text, "%s -> %s", summary, place);
    zov_log("export: done, %d file(s) in %s\n", good, g_xc.folder);
    export_message("Export", good == 0 ? "Nothing to export (silent)" : text);
}

} // namespace

// Starts the next job or, when none is left, reports. The chain is not a loop: each call starts
// one render and returns, and the end of that render leads back here through export_job_done or
// resume_job.
void export_run_next() {
    if (g_xc.next >= g_xc.job_count) {
        report();
        return;
    }
    const uint64_t screen = export_q_screen(export_off::render_screen_vt);
    const uint64_t gen = screen ? zov_peek_ptr(screen + scr_generator) : 0;
    const uint64_t modes = screen ? zov_peek_ptr(screen + scr_modes) : 0;
    // Checked before a track is muted or a file moved, so this way out has nothing to undo.
    if (!gen || !modes || !g_xh.start_render || !g_xh.settings_make || !g_xh.string_make ||
        !g_xh.path_make) {
        zov_log("export: no generator (%p) or mode manager (%p)\n", reinterpret_cast<void*>(gen),
                reinterpret_cast<void*>(modes));
        export_back_to_sequence();
        export_message("Export Failed", "Render engine not found");
        return;
    }
    // next moves on now, while current keeps naming this job for the handlers that judge it later.
    const int i = g_xc.next++;
    g_xc.current = i;
    const export_job& job = g_xc.jobs[i];
    const bool mix = job.track == 0;

    g_xc.muted_count = 0;
    if (!mix) {
        uint64_t tracks[k_drum_tracks_max];
        const int tn = padroute_drum_tracks(tracks);
        for (int t = 0; t < tn && g_xc.muted_count < 16; t++) {
            // A stem is made by silencing the other drum tracks. With tracks A, B and C and C
            // already muted, the stem of A mutes and remembers B alone.
            if (tracks[t] == job.track || track_muted(tracks[t])) continue;
            g_xh.set_bool(reinterpret_cast<void*>(tracks[t] + trk_mute_prop), true);
            g_xc.muted[g_xc.muted_count++] = tracks[t];
        }
    }

    host_string text{};
    alignas(16) uint8_t path_obj[64] = {};
    g_xh.string_make(&text, job.path);
    g_xh.path_make(path_obj, &text);
    alignas(16) uint8_t rec[rs_size];
    memset(rec, 0, sizeof rec);
    g_xh.settings_make(rec);
    const int32_t start = g_xc.start, end = g_xc.end;
    g_xh.set_bool(rec + rs_flag_b, false);
    g_xh.set_int_prop(rec + rs_start, &start);
    g_xh.set_int_prop(rec + rs_end, &end);
    g_xh.set_int(rec + rs_tail, g_xc.tail);
    // Master FX go to the mix when chosen; a stem is rendered without them whatever the setting.
    g_xh.set_bool(rec + rs_master_fx, mix ? g_xc.master_fx != 0 : false);
    g_xh.set_bool(rec + rs_mixdown, mix);
    g_xh.set_bool(rec + rs_flag_a, false);
    g_xh.set_path(rec + rs_output, path_obj);
    g_xh.clear[0](rec + rs_clear_a, 0);
    g_xh.clear[1](rec + rs_clear_b, 0);
    g_xh.clear[2](rec + rs_clear_c, 0);
    zov_log("export: render %d/%d %s seq %d bars %d..%d tail %d, %d track(s) muted -> %s\n", i + 1,
            g_xc.job_count, mix ? "mix" : "stem", g_xc.sequence, start, end, g_xc.tail,
            g_xc.muted_count, job.path);
    // The last step that can fail before the render starts. No completion will follow, so the host
    // objects are freed and the tracks unmuted here.
    if (!move_aside(job.path)) {
        g_xh.settings_free(rec);
        g_xh.destroy(path_obj);
        g_xh.destroy(&text);
        unmute_remembered();
        export_back_to_sequence();
        export_message("Export Failed", "Cannot replace the file");
        return;
    }
    // The number goes with the completion and is open before the render can end.
    const int n = g_xc.last_render.load() + 1;
    // Number and deadline are stored before open_render: once that is nonzero the watch may
    // compare against the deadline, and an old one would end this render at once.
    g_xc.last_render.store(n, std::memory_order_release);
    // One minute plus ten times the length: 12.5 seconds of music give 60000 + 125000 = 185000 ms.
    g_xc.deadline_ms.store(g_clock() + 60000 + (int64_t)(g_xc.seconds * 10000.0));
    g_xc.open_render.store(n, std::memory_order_release);
    const ui_job done{{(uint64_t)n, 0}, zov_job_copy, export_render_finished};
    // Kept for in_render_mode, which is asked after the render when the screen is not looked up
    // again.
    g_xc.modes.store(modes, std::memory_order_release);
    g_xh.start_render(gen, rec, g_xc.sequence, &done);
    g_xh.settings_free(rec);
    g_xh.destroy(path_obj);
    g_xh.destroy(&text);
    g_xh.switch_mode(modes, 0, k_export_render_mode);
}

// Claims the render and posts a job; muting, file checks and the next render are left to that job
// on the UI thread.
void export_render_finished(void* data) {
    const int n = number_of(data);
    if (claim(n, "completion")) ui_job_post(done_job, (uint64_t)n);
}

void export_job_done(int render) {
    // Comes before the stale check, so the tracks get their sound back even if the chain has
    // stopped.
    unmute_remembered();
    // A chain already stopped takes no further step.
    if (!g_xp.running.load() || render != g_xc.last_render.load()) return;
    const int i = g_xc.current;
    if (i < 0 || i >= g_xc.job_count) return;
    const export_job& job = g_xc.jobs[i];
    struct stat st;
    int64_t size = 0, want = 0;
    const char* result;
    if (lstat(job.path, &st) != 0) {
        char dir[k_export_path];
        snprintf(dir, sizeof dir, "%s", job.path);
        char* slash = strrchr(dir, '/');
        if (slash) *slash = 0;
        struct stat ds;
        // No file in an existing folder means the render had nothing to write, and the chain goes
        // on. If the folder itself is gone, for example with the card, it is a write error.
        result = slash && stat(dir, &ds) == 0 && S_ISDIR(ds.st_mode) ? "silent" : "WRITE ERROR";
    } else if (!S_ISREG(st.st_mode)) {
        // A folder or a link at the name is nothing the render wrote.
        result = "WRITE ERROR";
    } else {
        size = (int64_t)st.st_size;
        // The jobs share one bar range and tail, so once a file is good the others must reach 99%
        // of its size: 1,000,000 bytes ask for 990,000. Before that a quarter of the estimate is
        // enough. Under 45 bytes a file fails in either case.
        want = g_xc.first_good_size > 0 ? g_xc.first_good_size * 99 / 100 : g_xc.estimate / 4;
        result = size >= want && size >= 45 ? "ok" : "WRITE ERROR";
    }
    zov_log("export: render %d/%d done (%s) size %lld want >= %lld -> %s\n", i + 1, g_xc.job_count,
            job.track ? "stem" : "mix", (long long)size, (long long)want, result);
    const bool good = result[0] == 'o';
    // Must come before export_run_next, which sets current and has_copy for the next job. A silent
    // result settles as not ok, so an older file of that name comes back.
    settle(i, good);
    if (strcmp(result, "WRITE ERROR") != 0) {
        if (good) {
            g_xc.good++;
            if (g_xc.first_good_size == 0) g_xc.first_good_size = size;
            if (!job.track) g_xc.mix_ok = 1;
        }
        if (in_render_mode()) {
            zov_log("export: render %d/%d: the host is still in render mode -- next render waits\n",
                    i + 1, g_xc.job_count);
            // The next render must not start while the host is still in render mode. The number is
            // left for export_deadline_watch, which posts the job that goes on or gives up.
            g_xc.waits_for_mode.store(render, std::memory_order_release);
            return;
        }
        export_run_next();
        return;
    }
    // A write error ends the chain, since the next file would go to the same place. Files already
    // judged good stay, and the dialog gives their number.
    export_back_to_sequence();
    char what[48], ok[32];
    if (job.track)
        snprintf(what, sizeof what, "Stem Tr%02d not saved.", job.number);
    else
        snprintf(what, sizeof what, "Mixdown not saved.");
    snprintf(ok, sizeof ok, "%d file%s OK.", g_xc.good, g_xc.good == 1 ? "" : "s");
    dialog_request q{};
    q.title = "EXPORT FAILED";
    q.line1 = "SD card write error.";
    q.line2 = what;
    q.line3 = ok;
    q.b3_label = "OK";
    q.no_cancel = 1;
    // If the dialog cannot be shown, the short message still tells the user.
    if (export_q_dialog(&q) != 0) export_message("Export Failed", "Card write error. Check the SD card.");
}

void export_done_wrap(uint64_t object, uint32_t status, uint64_t pointer, float value) {
    // A failure carries no render: it can only be the one still open.
    if ((status & 0xff) == 2 && g_xp.running.load()) {
        const int n = g_xc.open_render.load(std::memory_order_acquire);
        if (claim(n, "failure")) ui_job_post(failed_job, (uint64_t)n);
    }
    // The host's own handler runs for every status, whoever owned the render, because the host
    // relies on it for its own clean-up of the screen.
    if (g_xh.render_done) g_xh.render_done(object, status, pointer, value);
}

void export_job_failed(int render) {
    unmute_remembered();
    if (!g_xp.running.load() || render != g_xc.last_render.load()) return;
    const int i = g_xc.current;
    zov_log("export: render %d/%d failed -- chain stopped\n", i + 1, g_xc.job_count);
    // Removes the partial file and puts back the one it was replacing before the user is told.
    settle(i, false);
    export_back_to_sequence();
    const int shown = i >= 0 && i < g_xc.job_count ? i : 0;
    export_message("Export Failed", g_xc.job_count > 0 ? g_xc.jobs[shown].path : "");
}

void export_job_timed_out(int render) {
    unmute_remembered();
    if (!g_xp.running.load() || render != g_xc.last_render.load()) return;
    const int i = g_xc.current;
    zov_log("export: render %d/%d did not report back -- chain stopped\n", i + 1,
            g_xc.job_count);
    settle(i, false);
    export_back_to_sequence();
    export_message("Export Failed", "Render did not finish");
}

namespace {
void resume_job(void* data) {
    const int n = number_of(data);
    // The chain may have stopped between the post and this job, or another render may have
    // started; both make the number stale.
    if (!g_xp.running.load() || n != g_xc.last_render.load()) return;
    export_run_next();
}

// The host never left render mode after a judged render: its file stays, the chain ends.
void held_job(void* data) {
    const int n = number_of(data);
    if (!g_xp.running.load() || n != g_xc.last_render.load()) return;
    zov_log("export: render %d/%d: the host stayed in render mode -- chain stopped\n",
            g_xc.current + 1, g_xc.job_count);
    export_back_to_sequence();
    export_message("Export Failed", "Render did not finish");
}
} // namespace

// Two separate waits: a judged render waiting for the host to leave render mode, and an open
// render that has not reported. Both use the deadline set when the render started.
void export_deadline_watch() {
    int w = g_xc.waits_for_mode.load(std::memory_order_acquire);
    if (w) {
        const bool left = !in_render_mode();
        const int n = w;
        if ((left || g_clock() > g_xc.deadline_ms.load()) &&
            g_xc.waits_for_mode.compare_exchange_strong(w, 0))
            ui_job_post(left ? resume_job : held_job, (uint64_t)n);
    }
    const int n = g_xc.open_render.load(std::memory_order_acquire);
    if (!n || g_clock() <= g_xc.deadline_ms.load()) return;
    if (claim(n, "deadline")) ui_job_post(timeout_job, (uint64_t)n);
}

bool export_copy_name(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    if (!slash || !slash[1]) return false;
    // "/a/Mix.wav" becomes "/a/.Mix.wav.replaced". A name that does not fit returns false, so a
    // cut-off path is not used for a rename or a delete.
    const int w = snprintf(out, size, "%.*s/.%s.replaced", (int)(slash - path), path, slash + 1);
    return w >= 0 && (size_t)w < size;
}

void export_restore_copies() {
    for (int i = 0; i < g_xc.job_count; i++) {
        char copy[k_export_path];
        // settle deletes or renames each copy, so one still here belongs to a render that was not
        // judged. The file at its target is then unfinished, and put_back swaps the old one in.
        if (!export_copy_name(g_xc.jobs[i].path, copy, sizeof copy) || !regular_file(copy)) continue;
        zov_log("export: %s left by an unfinished export\n", copy);
        put_back(g_xc.jobs[i].path, copy);
    }
}

int64_t export_now_ms() { return g_clock(); }

void export_set_clock_for_test(int64_t (*now_ms)()) { g_clock = now_ms ? now_ms : monotonic_ms; }

void export_message(const char* title, const char* text) {
    const uint64_t screen = export_q_screen(export_off::render_screen_vt);
    const uint64_t svc = screen ? zov_peek_ptr(screen + scr_messages) : 0;
    zov_log("export: message '%s' / '%s' (svc %p)\n", title, text, reinterpret_cast<void*>(svc));
    // Without the message service the text is in the log alone, and the export code carries on.
    if (!svc || !g_xh.show_message || !g_xh.string_make || !g_xh.destroy) return;
    host_string t{}, x{};
    g_xh.string_make(&t, title);
    g_xh.string_make(&x, text);
    g_xh.show_message(svc, &t, &x);
    g_xh.destroy(&t);
    g_xh.destroy(&x);
}

// The fields are loaded one after another, not as one snapshot, so a test should look while
// nothing is changing.
export_view export_view_for_test() {
    export_view v{};
    v.on = g_xp.on.load();
    v.page_open = g_xp.open.load();
    v.picker_open = g_xp.picker_open.load();
    v.running = g_xp.running.load();
    v.ready = g_xp.ready.load();
    v.cursor = g_xp.cursor.load();
    v.top = g_xp.top.load();
    v.selected = g_xp.selected.load();
    v.row_count = g_xp.row_count.load();
    v.start_bar = g_xp.start_bar.load();
    v.end_bar = g_xp.end_bar.load();
    v.redraw = g_xp.redraw.load();
    v.job_count = g_xc.job_count;
    v.next_job = g_xc.next;
    v.good_files = g_xc.good;
    v.muted_count = g_xc.muted_count;
    v.back_to = g_xc.back_to.load();
    v.switch_to = g_xc.switch_to.load();
    v.jobs = g_xc.jobs;
    v.notice = g_xp.picker.notice;
    v.picker_path = g_xp.picker.path;
    return v;
}
