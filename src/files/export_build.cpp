// The export chain's first step on the UI thread: the checks, the sequence switch, the job list
// with its file names, the folders, the space estimate and the question about existing files.
#include "core/log.h"
#include "core/padroute.h"
#include "core/paths.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/export_state.h"
#include "screen/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace export_field;

// Turns the chosen sequence and the export settings into a checked list of render jobs in g_xc,
// then starts the renders or first asks about files already there. export_build_jobs may run twice
// for one export: when another sequence is current it asks the host to select the chosen one and
// returns, export_switch_watch counts page-thread passes until the host shows it, and a posted UI
// job builds again. The answer about existing files comes back through a posted job too. A refused
// build passes through export_back_to_sequence, which reselects the earlier sequence and clears
// running.
export_chain_state g_xc;

namespace {

void stop(const char* title, const char* text) {
    export_back_to_sequence();
    export_message(title, text);
}

void answer_job(void*) { export_file_exists_answer(); }
void build_again_job(void*) { export_build_jobs(); }
void timeout_job(void*) { export_switch_timeout(); }

// A file name, a dangling link included: a link in the folder must never be written through.
bool path_taken(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// The host string at addr (its first word points to the characters), cut to size - 1.
void host_text(uint64_t addr, char* out, size_t size) {
    out[0] = 0;
    const uint64_t text = zov_peek_ptr(addr);
    if (!text) return;
    for (size_t i = 0; i + 1 < size; i++) {
        // Read one byte at a time, so the text ends at its NUL or at the first byte that cannot be
        // read, without touching memory beyond it. With size 64 at most 63 characters are kept.
        if (zov_peek_mem(text + i, &out[i], 1) != 0) out[i] = 0;
        if (!out[i]) return;
    }
    out[size - 1] = 0;
}

bool track_muted(uint64_t track) {
    if (zov_peek_u32(track + trk_muted, 0) & 1) return true;
    const uint64_t program = zov_peek_ptr(track + trk_program);
    return program && (zov_peek_u32(program + prog_muted, 0) & 1);
}

bool has_events(uint64_t sequence, uint64_t track) {
    if (!g_xh.track_data) return false;
    const uint64_t data = g_xh.track_data(sequence, track, 0);
    return data && zov_peek_ptr(data + data_events) != 0;
}

// The project-name file's first line; false when the project was never saved.
bool project_name(char* out, size_t size) {
    char path[300];
    snprintf(path, sizeof path, "%s/original_project_data.txt", zov_path(ZOV_PATH_TEMP_PROJECTS));
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[128];
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return false;
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) return false;
    snprintf(out, size, "%s", line);
    return true;
}

// The made folder must be a real one: through a link the files would land elsewhere.
int make_folder(const char* path) {
    if (export_mkdir_p(path) != 0) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}

// snprintf returns the length it wanted: with 384 bytes a result of 383 fits, while 384 means the
// last character was lost to the NUL. A negative result is an error.
bool fits(int n, size_t size) { return n >= 0 && (size_t)n < size; }

// Clears the results of the previous run but keeps the job list, which must be complete before
// this call.
void start_renders() {
    g_xc.mix_ok = 0;
    g_xc.has_copy = 0;
    g_xc.next = 0;
    g_xc.current = -1;
    g_xc.good = 0;
    g_xc.first_good_size = 0;
    g_xc.muted_count = 0;
    export_run_next();
}

} // namespace

int export_current_index(uint64_t project) {
    const uint64_t cur = project ? zov_peek_ptr(project + prj_current) : 0;
    return cur ? (int)zov_peek_u32(cur + seq_index, 0xffffffffu) : -1;
}

void export_build_jobs() {
    const uint64_t project = padroute_project();
    const int n = g_xp.row_count.load();
    const int sel = g_xp.selected.load();
    if (!project || !g_xp.ready.load(std::memory_order_acquire) || sel < 0 || sel >= n) {
        stop("Export", "No sequence to export");
        return;
    }
    const export_sequence_row row = g_xp.rows[sel];
    const uint64_t seq = export_sequence_of(project, row.index);
    if (!seq) {
        stop("Export", "No sequence to export");
        return;
    }

    const uint64_t sqr = export_q_sequencer();
    const uint64_t transport = sqr ? zov_peek_ptr(sqr + sqr_transport) : 0;
    // No transport pointer is treated like a running transport: the export is refused.
    if (!transport || (zov_peek_u32(transport + transport_flags, 0) & 1)) {
        stop("Export", "Stop the sequence first");
        return;
    }

    char name[128];
    if (!project_name(name, sizeof name)) {
        stop("Export", "Please save your project before exporting.");
        return;
    }
    export_clean_name(name);

    if (zov_peek_ptr(project + prj_current) != seq) {
        const int cur = export_current_index(project);
        // The first word of the sequencer object must be the expected vtable address before the
        // host function is called with it.
        const bool vt_ok = g_export_base && zov_peek_ptr(sqr) == g_export_base + export_off::sequencer_vt;
        if (cur != -1 && g_xc.switch_to.load() < 0 && vt_ok && g_xh.select_sequence) {
            g_xh.select_sequence(sqr, row.index, -1, 0, 0);
            // Only the first switch records where to return: going from sequence 3 to 7 stores
            // index 2, and a later build for the same export leaves that in place.
            if (g_xc.back_to.load() < 0) g_xc.back_to.store(cur);
            g_xc.switch_match.store(0);
            g_xc.switch_miss.store(0);
            // Stored last: a value of 0 or more sets export_switch_watch counting on the page
            // thread, so both counters must be zero by then.
            g_xc.switch_to.store(row.index);
            zov_log("export: select sequence %d (from %d), then the jobs\n", row.index + 1, cur + 1);
            return;
        }
        zov_log("export: cannot select sequence %d (current %d, back %d)\n", row.index + 1, cur + 1,
                g_xc.back_to.load() + 1);
        stop("Export Failed", "Cannot select the sequence");
        return;
    }

    int bars = (int)zov_peek_u32(seq + seq_bars, 1);
    if (bars < 1) bars = 1;
    // Start becomes 0-based while end keeps its number, which makes the range half-open: bars 3 to
    // 6 give start 2 and end 6, so 4 bars. Cutting end to the sequence length can leave the range
    // empty, which the check below refuses.
    const int start = g_xp.start_bar.load() - 1;
    int end = g_xp.end_bar.load();
    if (end > bars) end = bars;
    if (!(start < end)) {
        stop("Export", "Start is after End");
        return;
    }

    char folder[k_export_path];
    if (!export_folder(folder, sizeof folder)) {
        stop("Export", "Export folder not found");
        return;
    }

    char F[k_export_path];
    if (!fits(snprintf(F, sizeof F, "%s/%s", folder, name), sizeof F)) {
        zov_log("export: name too long in %s\n", folder);
        stop("Export Failed", "File name too long");
        return;
    }
    char label[96];
    export_sequence_label(&row, label, sizeof label);
    export_clean_name(label);
    const char* S = settings_export(EXPORT_SEP) ? "_" : " - ";
    char R[48] = "";
    // Only a partial range is named: start 2 and end 6 of 8 bars with the underscore separator
    // give _b3-6, the whole sequence gives nothing.
    if (start > 0 || end < bars) snprintf(R, sizeof R, "%sb%d-%d", S, start + 1, end);
    const double tempo = export_tempo(project, seq);
    char B[48];
    export_bpm_text(S, tempo, B, sizeof B);
    // 1 puts the tempo in the mixdown name only, 2 in the stem names as well.
    const int bpm = settings_export(EXPORT_BPM);
    const char* D = settings_export(EXPORT_SAME) == 1 ? "" : "/Stems";
    const int stems = settings_export(EXPORT_STEMS);

    int jobs = 0;
    bool too_long = false;
    if (settings_export(EXPORT_MIX)) {
        export_job& j = g_xc.jobs[jobs++];
        j.track = 0;
        j.number = 0;
        too_long |= !fits(snprintf(j.path, sizeof j.path, "%s/%s%s%s.wav", F, name,
                                   bpm >= 1 ? B : "", R),
                          sizeof j.path);
    }
    if (stems) {
        uint64_t tracks[k_drum_tracks_max];
        const int tn = padroute_drum_tracks(tracks);
        for (int t = 0; t < tn && jobs < k_export_jobs_max; t++) {
            // Skipped tracks leave gaps in the numbering, as t + 1 is the place in the whole
            // drum-track list: with track 2 muted the files run Tr01, Tr03. The number also keeps
            // tracks of the same name in separate files.
            if (track_muted(tracks[t]) || !has_events(seq, tracks[t])) continue;
            char tname[64];
            host_text(tracks[t] + trk_name, tname, sizeof tname);
            if (!tname[0]) snprintf(tname, sizeof tname, "Track");
            export_clean_name(tname);
            export_job& j = g_xc.jobs[jobs++];
            j.track = tracks[t];
            j.number = t + 1;
            too_long |= !fits(snprintf(j.path, sizeof j.path, "%s%s/%s%s%s%sTr%02d%s%s.wav", F, D,
                                       name, bpm == 2 ? B : "", R, S, t + 1, S, tname),
                              sizeof j.path);
        }
    }
    if (jobs == 0) {
        g_xc.job_count = 0;
        stop("Export", "All tracks are muted");
        return;
    }
    // An old file waits under a longer name while its replacement renders: that name must fit
    // too, before anything is rendered.
    for (int i = 0; i < jobs; i++) {
        char copy[k_export_path];
        too_long |= !export_copy_name(g_xc.jobs[i].path, copy, sizeof copy);
    }
    if (too_long) {
        // A cut name could land on another file's name: nothing is rendered.
        g_xc.job_count = 0;
        zov_log("export: name too long in %s\n", F);
        stop("Export Failed", "File name too long");
        return;
    }

    char second[k_export_path + 8];
    // F holds at most 383 characters and /Stems adds 6, so the 8 spare bytes are enough. Without
    // stems this is F again, and making it twice does no harm.
    snprintf(second, sizeof second, "%s%s", F, stems ? D : "");
    const int made = make_folder(F);
    const int made2 = make_folder(second);
    if (made != 0 || made2 != 0) {
        zov_log("export: cannot make %s (%s)\n", second, strerror(errno));
        stop("Export Failed", "Cannot make the Export folder");
        return;
    }

    const int tail = settings_export(EXPORT_TAIL);
    // Counts four beats to the bar. Four bars at 120 BPM with a tail of 2 give 4 * 4 * 60 / 120 +
    // 2 = 10 seconds, thus 2646000 bytes. Three jobs then need 2 * 2646000 * 3 + 1000000 =
    // 16876000 bytes, and 200000000 more when fpick_is_ext says no. An unknown tempo counts as 20
    // BPM, the slowest accepted, so the estimate errs on the large side.
    const double seconds = (double)(end - start) * 4 * 60 / export_render_tempo(project, seq) + tail;
    const double bytes = seconds * 44100 * 6;
    double need = 2 * bytes * jobs + 1000000;
    if (!fpick_is_ext(F)) need += 200000000;
    struct statvfs vfs;
    // A failed statvfs leaves 0 free bytes, so the export is refused as out of space.
    const double avail = statvfs(F, &vfs) == 0 ? (double)vfs.f_bavail * (double)vfs.f_frsize : 0;
    zov_log("export: project '%s' seq %s bars %d..%d of %d, %.1f BPM, %d job(s), need %.0f MB, "
            "free %.0f MB\n",
            name, label, start, end, bars, export_render_tempo(project, seq), jobs, need / 1e6,
            avail / 1e6);
    if (avail < need) {
        stop("Export", "Not enough space");
        return;
    }

    g_xc.job_count = jobs;
    g_xc.estimate = tempo > 0 ? (int64_t)bytes : 0;
    g_xc.seconds = seconds;
    g_xc.sequence = row.index;
    g_xc.start = start;
    g_xc.end = end;
    g_xc.tail = tail;
    g_xc.master_fx = settings_export(EXPORT_MASTER_FX);
    snprintf(g_xc.folder, sizeof g_xc.folder, "%s", F);

    export_restore_copies();
    int taken = 0;
    for (int i = 0; i < jobs; i++) taken += path_taken(g_xc.jobs[i].path) ? 1 : 0;
    if (taken == 0) {
        start_renders();
        return;
    }
    char line1[64];
    snprintf(line1, sizeof line1, "%d file%s already exist%s", taken, taken == 1 ? "" : "s",
             taken == 1 ? "s" : "");
    dialog_request q{};
    q.title = "FILE EXISTS";
    q.line1 = line1;
    q.line2 = "in this Export folder.";
    q.b2_label = "Keep Both";
    q.b3_label = "Replace";
    q.answer = export_file_exists_reply;
    if (export_q_dialog(&q) != 0) export_back_to_sequence();
}

void export_file_exists_reply(int answer) {
    g_xc.exists_answer.store(answer);
    // The answer is only stored here and is handled in a UI job. If that job cannot be posted,
    // running is cleared at once.
    if (ui_job_post(answer_job) != 0) g_xp.running.store(0);
}

void export_file_exists_answer() {
    // Taking the answer leaves 0 behind, and 0 counts as cancel. 3 and 2 match the B3 and B2
    // labels of the question.
    const int answer = g_xc.exists_answer.exchange(0);
    if (answer == 3) {
        zov_log("export: file exists -> %s\n", "replace");
        // The host writes over a file in place; a link is taken away so it is not followed.
        for (int i = 0; i < g_xc.job_count; i++) {
            struct stat st;
            if (lstat(g_xc.jobs[i].path, &st) == 0 && S_ISLNK(st.st_mode)) unlink(g_xc.jobs[i].path);
        }
        start_renders();
        return;
    }
    if (answer == 2) {
        for (int i = 0; i < g_xc.job_count; i++) {
            export_job& j = g_xc.jobs[i];
            if (!path_taken(j.path)) continue;
            const size_t len = strlen(j.path);
            // The length without .wav, so the number goes before the extension: Song.wav becomes
            // Song-2.wav, or Song-3.wav when that is taken too. Numbers stop at 99, and a name
            // that no longer fits ends the search early as not found.
            const size_t stem = len >= 4 && strcmp(j.path + len - 4, ".wav") == 0 ? len - 4 : len;
            char next[k_export_path];
            bool found = false;
            for (int k = 2; k <= 99 && !found; k++) {
                if (!fits(snprintf(next, sizeof next, "%.*s-%d.wav", (int)stem, j.path, k), sizeof next))
                    break;
                found = !path_taken(next);
            }
            if (!found) {
                // Every number is taken: nothing may be replaced, so nothing is rendered.
                zov_log("export: no free name for %s\n", j.path);
                export_back_to_sequence();
                export_message("Export Failed", "No free file name");
                return;
            }
            snprintf(j.path, sizeof j.path, "%s", next);
        }
        zov_log("export: file exists -> %s\n", "keep both");
        start_renders();
        return;
    }
    zov_log("export: file exists -> cancel\n");
    export_back_to_sequence();
}

void export_switch_watch() {
    const int to = g_xc.switch_to.load();
    if (to < 0) return;
    const uint64_t project = padroute_project();
    if (project && export_current_index(project) == to) {
        // Matches and misses are added up separately and neither resets the other. Ten matching
        // passes at 30 ms, about 300 ms, must be seen before the build resumes; 70 misses make the
        // 2100 ms of the log line. A missing project counts as a miss.
        if (g_xc.switch_match.fetch_add(1) + 1 >= 10) {
            // Cleared before posting, so the watch stops and the next build may ask for a switch
            // again.
            g_xc.switch_to.store(-1);
            ui_job_post(build_again_job);
        }
    } else if (g_xc.switch_miss.fetch_add(1) + 1 >= 70) {
        g_xc.switch_to.store(-1);
        ui_job_post(timeout_job);
    }
}

void export_switch_timeout() {
    zov_log("export: sequence switch not seen in %d ms -- stop\n", 2100);
    stop("Export Failed", "Cannot select the sequence");
}

void export_back_to_sequence() {
    // Taking the value leaves -1, so a second call does not switch again.
    const int back = g_xc.back_to.exchange(-1);
    if (back >= 0) {
        const uint64_t project = padroute_project();
        if (export_current_index(project) != back) {
            const uint64_t sqr = export_q_sequencer();
            const bool ok = sqr && g_export_base && g_xh.select_sequence &&
                            zov_peek_ptr(sqr) == g_export_base + export_off::sequencer_vt;
            if (ok) g_xh.select_sequence(sqr, back, -1, 0, 0);
            zov_log("export: back to sequence %d: %s\n", back + 1, ok ? "ok" : "no Sequencer");
        }
    }
    // Cleared on each path, even when no switch back was needed or possible, so the B3 label can
    // return.
    g_xp.running.store(0);
}
