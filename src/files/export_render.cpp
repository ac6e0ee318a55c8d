// The export chain's renders: one job at a time through the host's render engine, the other drum
// tracks muted for a stem, every file checked after its render, and the closing report.
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/export_state.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace export_field;

namespace {

void done_job(void*) { export_job_done(); }
void failed_job(void*) { export_job_failed(); }

void unmute_remembered() {
    for (int i = 0; i < g_xc.muted_count; i++)
        if (g_xh.set_bool) g_xh.set_bool(reinterpret_cast<void*>(g_xc.muted[i] + trk_mute_prop), false);
    g_xc.muted_count = 0;
}

bool track_muted(uint64_t track) {
    if (zov_peek_u32(track + trk_muted, 0) & 1) return true;
    const uint64_t program = zov_peek_ptr(track + trk_program);
    return program && (zov_peek_u32(program + prog_muted, 0) & 1);
}

// A file the failed render left half-written is taken away, unless a file of that name was
// there before (the user chose Replace and the host may have kept it).
void drop_torn(int i) {
    if (i < 0 || i >= g_xc.job_count || g_xc.existed[i]) return;
    struct stat st;
    if (lstat(g_xc.jobs[i].path, &st) == 0 && S_ISREG(st.st_mode) && unlink(g_xc.jobs[i].path) == 0)
        zov_log("export: removed %s\n", g_xc.jobs[i].path);
}

// The last two parts of a path ("Export/My Song").
const char* last_two(const char* path) {
    const char* end = path + strlen(path);
    int seen = 0;
    for (const char* c = end; c > path; c--)
        if (c[-1] == '/' && ++seen == 2) return c;
    return path;
}

void report() {
    export_back_to_sequence();
    struct stat st;
    const int mix = g_xc.job_count > 0 && g_xc.jobs[0].track == 0 && stat(g_xc.jobs[0].path, &st) == 0;
    const int good = g_xc.good;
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

void export_run_next() {
    if (g_xc.next >= g_xc.job_count) {
        report();
        return;
    }
    const uint64_t screen = export_q_screen(export_off::render_screen_vt);
    const uint64_t gen = screen ? zov_peek_ptr(screen + scr_generator) : 0;
    const uint64_t modes = screen ? zov_peek_ptr(screen + scr_modes) : 0;
    if (!gen || !modes || !g_xh.start_render || !g_xh.settings_make || !g_xh.string_make ||
        !g_xh.path_make) {
        zov_log("export: no generator (%p) or mode manager (%p)\n", reinterpret_cast<void*>(gen),
                reinterpret_cast<void*>(modes));
        export_back_to_sequence();
        export_message("Export Failed", "Render engine not found");
        return;
    }
    const int i = g_xc.next++;
    g_xc.current = i;
    const export_job& job = g_xc.jobs[i];
    const bool mix = job.track == 0;

    g_xc.muted_count = 0;
    if (!mix) {
        uint64_t tracks[k_drum_tracks_max];
        const int tn = padroute_drum_tracks(tracks);
        for (int t = 0; t < tn && g_xc.muted_count < 16; t++) {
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
    const ui_job done{{0, 0}, zov_job_copy, export_render_finished};
    g_xh.start_render(gen, rec, g_xc.sequence, &done);
    g_xh.settings_free(rec);
    g_xh.destroy(path_obj);
    g_xh.destroy(&text);
    g_xh.switch_mode(modes, 0, k_export_render_mode);
}

void export_render_finished(void*) { ui_job_post(done_job); }

void export_job_done() {
    unmute_remembered();
    // A chain already stopped (a failed render reported first) takes no further step.
    if (!g_xp.running.load()) return;
    const int i = g_xc.current;
    if (i < 0 || i >= g_xc.job_count) return;
    const export_job& job = g_xc.jobs[i];
    struct stat st;
    int64_t size = 0, want = 0;
    const char* result;
    if (stat(job.path, &st) != 0) {
        char dir[k_export_path];
        snprintf(dir, sizeof dir, "%s", job.path);
        char* slash = strrchr(dir, '/');
        if (slash) *slash = 0;
        struct stat ds;
        result = slash && stat(dir, &ds) == 0 && S_ISDIR(ds.st_mode) ? "silent" : "WRITE ERROR";
    } else {
        size = (int64_t)st.st_size;
        want = g_xc.first_good_size > 0 ? g_xc.first_good_size * 99 / 100 : g_xc.estimate / 4;
        result = size >= want && size >= 45 ? "ok" : "WRITE ERROR";
    }
    zov_log("export: render %d/%d done (%s) size %lld want >= %lld -> %s\n", i + 1, g_xc.job_count,
            job.track ? "stem" : "mix", (long long)size, (long long)want, result);
    if (strcmp(result, "WRITE ERROR") != 0) {
        if (result[0] == 'o') {
            g_xc.good++;
            if (g_xc.first_good_size == 0) g_xc.first_good_size = size;
        }
        export_run_next();
        return;
    }
    drop_torn(i);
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
    if (export_q_dialog(&q) != 0) export_message("Export Failed", "Card write error. Check the SD card.");
}

void export_done_wrap(uint64_t object, uint32_t status, uint64_t pointer, float value) {
    if ((status & 0xff) == 2 && g_xp.running.load()) ui_job_post(failed_job);
    if (g_xh.render_done) g_xh.render_done(object, status, pointer, value);
}

void export_job_failed() {
    unmute_remembered();
    if (!g_xp.running.load()) return;
    const int i = g_xc.current;
    zov_log("export: render %d/%d failed -- chain stopped\n", i + 1, g_xc.job_count);
    drop_torn(i);
    export_back_to_sequence();
    const int shown = i >= 0 && i < g_xc.job_count ? i : 0;
    export_message("Export Failed", g_xc.job_count > 0 ? g_xc.jobs[shown].path : "");
}

void export_message(const char* title, const char* text) {
    const uint64_t screen = export_q_screen(export_off::render_screen_vt);
    const uint64_t svc = screen ? zov_peek_ptr(screen + scr_messages) : 0;
    zov_log("export: message '%s' / '%s' (svc %p)\n", title, text, reinterpret_cast<void*>(svc));
    if (!svc || !g_xh.show_message || !g_xh.string_make || !g_xh.destroy) return;
    host_string t{}, x{};
    g_xh.string_make(&t, title);
    g_xh.string_make(&x, text);
    g_xh.show_message(svc, &t, &x);
    g_xh.destroy(&t);
    g_xh.destroy(&x);
}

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
