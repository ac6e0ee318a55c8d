// Track View edit jobs on a selection of drum tracks and a tick range: erase, record a note, copy
// and paste with its question. Every change goes through the host's own edit functions so that
// it lands in the host's undo history.
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "sampling/tseq.h"
#include "screen/dialog.h"
#include "tracks/newtrack.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using namespace stepjobs_off;

// Capacity of the clipboard and of the paste work lists. A copy that fills it is refused, so 8191
// notes is the largest copy that can be pasted.
constexpr int k_tclip_max = 8192;
// Sizes g_scratch, which has one spare entry: the gesture's marking asks for k_marks + 1 = 513
// notes there, and a 513th tells it the selection is too big.
constexpr int k_target_max = 512;

// The events and track arrays run in parallel, with count giving the filled part; count 0 is an
// empty clipboard. Ticks are stored relative to the start of the copied range, and track holds the
// row among the drum tracks, not a host pointer.
struct tv_clipboard {
    host_event events[k_tclip_max];
    uint8_t track[k_tclip_max];
    int32_t count;
    uint32_t source_mask;
    int64_t source_from;
    // Length of the copied range itself, not of the notes in it. A paste checks and clears this
    // whole stretch, so empty steps at the end of the range count too.
    int64_t span;
    // Compared at paste time to tell whether the target is the very place the notes came from. A
    // copy resets it to -1 before it reads the host.
    int32_t source_sequence = -1;
};
tv_clipboard g_tclip;
host_event g_scratch[k_target_max + 1];
// The paste job that raised the open question. The answer pushes it again with a mode in value, so
// the paste runs from its start against the host's state at that moment.
stepscr_job g_saved_tv_paste;



// Keeps the count within the 16 slots of out and turns a negative result into no tracks, so
// callers can loop to the result without a check of their own.
int drum_tracks(uint64_t out[16]) {
    const int n = padroute_drum_tracks(out);
    return n < 0 ? 0 : n > 16 ? 16 : n;
}

// Gives 0 when the host function, the sequence or the track is missing. The walkers below treat a
// 0 list as one without notes.
uint64_t list_of(const stepscr_context& c, uint64_t track) {
    return g_sj.event_list && c.sequence && track ? g_sj.event_list(c.sequence, track, 0) : 0;
}

// A predicate function object for the host's erase: notes with a tick in [from, to).
struct note_range {
    int64_t from, to;
};
// The storage holds the address of the range, not the range itself, hence the double indirection;
// it matches the first word host_erase fills in. The upper bound is exclusive, so a note exactly
// on `to` stays.
bool note_range_invoke(const void* storage, const void* event) {
    const auto* r = *reinterpret_cast<note_range* const*>(storage);
    const auto* e = reinterpret_cast<const host_event*>(event);
    return (e->kind & 0xff) == 3 && e->tick >= r->from && e->tick < r->to;
}

// The four words are the function object handed to the host: two of storage, then the copy
// function and the invoker. Only the address of r is stored, so the range must live until
// erase_pred returns. The name string is made for this one call and freed after it.
void host_erase(uint64_t writer, uint64_t clip, note_range* r, const char* name) {
    uint64_t fo[4] = {reinterpret_cast<uint64_t>(r), 0, reinterpret_cast<uint64_t>(&zov_job_copy),
                      reinterpret_cast<uint64_t>(&note_range_invoke)};
    host_string n{};
    hostcall_string_make(&n, name);
    g_sj.erase_pred(writer, clip, fo, &n);
    hostcall_string_free(&n);
}

// The push function may be null; the job is then dropped without a message.
void push(const stepscr_job& j) {
    if (stepscr_job_push) stepscr_job_push(&j);
}

// The Track View PASTE question.
int paste_check() {
    // Returns 1 only while the screen is shown and its view is 1. The delete question below uses
    // the same check.
    const auto& l = stepjobs_link();
    return l.shown->load() && l.view->load() == 1;
}
void paste_answer(int answer) {
    const auto& l = stepjobs_link();
    // Answer 1 cancels. A cancelled duplicate (kind set) also ends the copy mode, while a
    // cancelled plain paste leaves the clipboard ready for another target.
    if (answer == 1) {
        if (g_saved_tv_paste.kind) {
            l.tv_copy->store(0);
            stepjobs_dirty();
        }
        return;
    }
    stepscr_job j = g_saved_tv_paste;
    // Value 0 means not asked yet, so the repeated job must carry something else: answer 2 becomes
    // 1, which keeps the notes already there, and the remaining answers become 2, which erases the
    // range first.
    j.value = answer == 2 ? 1 : 2;
    push(j);
}

// The paste's work lists: per clipboard note its state and target track, and the probes of one
// target track in tick order (clipboard index, tick, note; found flag and image).
enum : uint8_t { paste_skip, paste_try, paste_added };
// g_pstate and g_ptrack are indexed by clipboard note. The g_pidx, g_pticks, g_pnotes, g_pfound
// and g_pimages lists are indexed by probe and refilled for each target track; g_pidx leads from a
// probe back to its clipboard note.
uint8_t g_pstate[k_tclip_max];
int8_t g_ptrack[k_tclip_max];
int g_pidx[k_tclip_max];
int64_t g_pticks[k_tclip_max];
int8_t g_pnotes[k_tclip_max];
uint8_t g_pfound[k_tclip_max];
host_event g_pimages[k_tclip_max];
// Must be set before paste_probes runs, which adds it to the clipboard's relative ticks.
int64_t g_paste_at;

// The probes of one target track for the clipboard notes in a state, in tick order. The copy
// takes a track's notes in list order, so they come sorted; the sort only guards that.
int paste_probes(int track, uint8_t state) {
    int n = 0;
    // Picks by both state and track, so the same function serves the search before the adds
    // (paste_try) and the one after them (paste_added).
    for (int k = 0; k < g_tclip.count; k++)
        if (g_pstate[k] == state && g_ptrack[k] == track) g_pidx[n++] = k;
    bool sorted = true;
    for (int i = 1; i < n && sorted; i++)
        sorted = g_tclip.events[g_pidx[i - 1]].tick <= g_tclip.events[g_pidx[i]].tick;
    if (!sorted)
        std::sort(g_pidx, g_pidx + n, [](int a, int b) {
            const int64_t ta = g_tclip.events[a].tick, tb = g_tclip.events[b].tick;
            return ta != tb ? ta < tb : a < b; // in place, ties in clipboard order
        });
    for (int i = 0; i < n; i++) {
        // Back from relative to sequence ticks: a note stored at 960 and pasted at 3840 is probed
        // at 4800. The same offset goes on each note, so the order found above still holds.
        g_pticks[i] = g_paste_at + g_tclip.events[g_pidx[i]].tick;
        g_pnotes[i] = g_tclip.events[g_pidx[i]].note;
    }
    return n;
}

// For each note, the first pad of the program that plays it (-1 none): one pass over the
// program's pads rather than one per pasted note.
void pads_of_notes(uint64_t program, int out[128]) {
    for (int n = 0; n < 128; n++) out[n] = -1;
    // Runs downwards so that the lowest pad writes last and wins. If pads 3 and 40 both play note
    // 36, out[36] is first 40 and then 3.
    for (int p = 127; p >= 0; p--) {
        const int note = stepjobs_pad_note(program, p);
        if (note >= 0 && note <= 127) out[note] = p;
    }
}

} // namespace

// Collects notes by their start tick in [from, to); a note that starts earlier and rings into the
// range is left out. A return equal to capacity can mean that more notes follow, so callers that
// care ask for one more than they accept or treat full as too many.
int stepscr_range_notes(uint64_t list, int64_t from, int64_t to, host_event* out, int capacity) {
    if (!list || capacity <= 0) return 0;
    int n = 0;
    const uint64_t header = list + list_end;
    const int64_t count = zov_peek_i64(list + list_count, 0);
    uint64_t node = zov_peek_ptr(list + list_first);
    // The header node marks the end of the tree. The count taken before the walk bounds it as
    // well, so it ends even if the links do not lead back to the header.
    for (int64_t i = 0; i < count && node && node != header && n < capacity; i++) {
        host_event e;
        // The list is in tick order, so the first event at or past the end finishes the walk. An
        // unreadable node ends it too, and the notes gathered so far are returned.
        if (!stepjobs_read_event(node, &e) || e.tick >= to) break;
        if ((e.kind & 0xff) == 3 && e.tick >= from) out[n++] = e;
        node = stepscr_tree_next(node);
    }
    return n;
}

// Counts first and erases second, so a range without notes opens no undo step. The popup, snapshot
// and redraw follow in both cases.
void stepscr_tv_erase(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "track erase")) return;
    uint64_t tracks[16];
    const int nt = drum_tracks(tracks);
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    note_range r{job->start, job->end};
    int counts[16] = {}, total = 0;
    for (int t = 0; t < nt; t++) {
        if (!(job->mask >> t & 1)) continue;
        const uint64_t list = list_of(c, tracks[t]);
        // Stores the track's count and adds it to the total in one go. The erase loop goes by
        // counts[t], which stays 0 for tracks that are unselected or have no list.
        if (list) total += counts[t] = stepjobs_count(list, r.to, note_range_invoke, &r);
    }
    const uint32_t mask = (uint32_t)job->mask & 0xffff;
    if (total > 0 && writer) {
        char name[64];
        stepscr_undo_text(name, &c, "Erase", mask, -1);
        // One scope around the loop puts the erases of several tracks into a single undo step.
        host_undo_scope g;
        const int open = stepscr_undo_open(writer, name, &g);
        for (int t = 0; t < nt; t++)
            if (counts[t]) host_erase(writer, list_of(c, tracks[t]) - list_clip_back, &r, "Erase\xc2\xa0Tracks ");
        if (open) stepjobs_undo_close(&g);
    }
    zov_log("stepscr: track erase mask %04x ticks %ld..%ld: %d notes\n", mask, (long)job->start,
            (long)job->end, total);
    char label[16];
    // Bit 2 alone (mask 0x0004) reads "T03"; three bits read "3 tracks".
    if (__builtin_popcount(mask) == 1)
        snprintf(label, sizeof label, "T%02d", __builtin_ctz(mask) + 1);
    else
        snprintf(label, sizeof label, "%d tracks", __builtin_popcount(mask));
    stepscr_clear_popup(total, label, job->start, job->end);
    stepjobs_snapshot();
    stepjobs_dirty();
}

// The host's add takes its position and length from controller fields, so this job lends it the
// pad's column through them and puts the old values back afterwards.
void stepscr_tv_rec(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "track rec")) return;
    uint64_t tracks[16];
    const int nt = drum_tracks(tracks);
    // The job sets no event list for the add, unlike the paste, so a row other than the current
    // track is refused.
    if (job->row < 0 || job->row >= nt || tracks[job->row] != c.track) {
        zov_log("stepscr: track rec: track %d is not the current track -- no note\n", job->row + 1);
        return;
    }
    const auto& l = stepjobs_link();
    // The mask holds the zoom index to 0..3 whatever the shared value is.
    const int64_t C = step_column_ticks[l.tv_zoom->load() & 3];
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    // Banks hold 16 pads: pad 5 in bank 2 is pad 37, counted from 0.
    const int pad = job->pad + c.bank * 16;
    const int note = stepjobs_pad_note(c.program, pad);
    if (job->start >= L || note < 0 || note > 127) return;
    // Comes before the test for an existing note, so pressing a pad on a step that is already set
    // still triggers it.
    if (tseq_trigger_post_vel) tseq_trigger_post_vel(pad, 250, job->velocity);
    host_event e;
    // Looks through one whole column, not just its first tick: a note of the same number anywhere
    // in [start, start + C) counts as set, and one is enough to stop.
    if (stepscr_notes_in_range(&c, note, job->start, job->start + C, &e, 1)) {
        zov_log("stepscr: track rec %ld pad %d: already set\n", (long)job->start, pad + 1);
        return;
    }
    auto* ctl = reinterpret_cast<uint8_t*>(c.controller);
    const int64_t kept_tick = zov_peek_i64(c.controller + ctl_insert_tick, 0);
    const int64_t kept_T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    // Both fields are put back straight after the add; otherwise the host's own step editing would
    // go on with this job's tick and column width.
    memcpy(ctl + ctl_insert_tick, &job->start, 8);
    memcpy(ctl + ctl_step_ticks, &C, 8);
    g_sj.add_note(c.controller, (uint32_t)pad, 0, job->velocity);
    memcpy(ctl + ctl_insert_tick, &kept_tick, 8);
    memcpy(ctl + ctl_step_ticks, &kept_T, 8);
    // Returns the cursor to the tick it had before the add.
    g_sj.cursor_set(c.controller, kept_tick);
    zov_log("stepscr: track rec %ld track %d pad %d note %d: added (vel %.2f)\n", (long)job->start,
            job->row + 1, pad + 1, note, (double)job->velocity);
    stepjobs_snapshot();
    stepjobs_dirty();
}

void stepscr_tv_copy(const stepscr_job* job) {
    const auto& l = stepjobs_link();
    // Emptied before anything can fail, so a copy that does not get through leaves no older notes
    // to paste by mistake. It then ends in the "Nothing to copy" branch.
    g_tclip.count = 0;
    g_tclip.source_sequence = -1;
    stepscr_context c;
    bool full = false;
    if (stepjobs_ready(&c, "track copy")) {
        g_tclip.source_sequence = zov_peek_i32(c.sequence + sequence_index, -1);
        uint64_t tracks[16];
        const int nt = drum_tracks(tracks);
        for (int t = 0; t < nt && g_tclip.count < k_tclip_max; t++) {
            if (!(job->mask >> t & 1)) continue;
            // Appends each selected track behind the previous one, which keeps a track's notes
            // together and in tick order. The capacity passed is what is left of the clipboard.
            const int n = stepscr_range_notes(list_of(c, tracks[t]), job->start, job->end,
                                              g_tclip.events + g_tclip.count,
                                              k_tclip_max - g_tclip.count);
            for (int k = 0; k < n; k++) {
                g_tclip.track[g_tclip.count + k] = (uint8_t)t;
                // Makes the tick relative to the range, so that a paste only has to add its own
                // position.
                g_tclip.events[g_tclip.count + k].tick -= job->start;
            }
            g_tclip.count += n;
        }
        full = g_tclip.count >= k_tclip_max;
        g_tclip.source_mask = (uint32_t)job->mask & 0xffff;
        g_tclip.source_from = job->start;
        g_tclip.span = job->end - job->start;
        zov_log("stepscr: track copy mask %04x ticks %ld..%ld: %d notes\n", g_tclip.source_mask,
                (long)job->start, (long)job->end, g_tclip.count);
    }
    // A nonzero kind marks the copy half of a duplicate; it changes the popup title here.
    const char* title = job->kind ? "Duplicate" : "Copy";
    if (full) {
        zov_log("stepscr: track copy: more than %d notes -- no copy\n", k_tclip_max);
        g_tclip.count = 0;
        // Ends the copy mode, since the paste goes ahead only while tv_copy is set. A successful
        // copy leaves the flag as it was.
        l.tv_copy->store(0);
        context_popup(title, "Too many notes");
    } else if (g_tclip.count == 0) {
        l.tv_copy->store(0);
        context_popup(title, "Nothing to copy");
    }
    stepjobs_dirty();
}

void stepscr_tv_paste(const stepscr_job* job) {
    const auto& l = stepjobs_link();
    if (g_tclip.count == 0 || !l.tv_copy->load()) return;
    stepscr_context c;
    if (!stepjobs_ready(&c, "track paste")) return;
    uint64_t tracks[16];
    const int N = drum_tracks(tracks);
    const uint32_t all = N >= 16 ? 0xffff : (1u << N) - 1;
    const uint32_t src = g_tclip.source_mask;
    // The copied tracks keep their spacing: d is the lowest source row and e the row it lands on.
    // With all drum tracks copied, e is d, so the notes return to their own rows whatever row the
    // job names.
    const int d = src ? __builtin_ctz(src) : 0;
    const int e = src == all ? d : job->row;
    if (e < 0 || e > 15) return;
    // Source rows 1 and 3 (mask 0b1010) pasted at row 4 give 0b101 << 4, that is rows 4 and 6.
    // With six drum tracks row 6 does not exist and `all` removes it.
    const uint32_t target = all & ((src >> d) << e) & 0xffff;
    const int64_t P = job->start;
    g_paste_at = P;
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    int had = 0, had_on[16] = {};
    for (int t = 0; t < N; t++)
        if (target >> t & 1)
            had += had_on[t] = stepscr_range_notes(list_of(c, tracks[t]), P, P + g_tclip.span,
                                                   g_scratch, k_target_max);
    // Same sequence, tick and row with notes still there would put the copy onto itself. If the
    // source range has been emptied since, had is 0 and the paste goes ahead. The copy mode stays
    // on here, so another target can be picked.
    if (had && P == g_tclip.source_from && e == d &&
        zov_peek_i32(c.sequence + sequence_index, -1) == g_tclip.source_sequence) {
        zov_log("stepscr: track paste: on the source -- nothing\n");
        return;
    }
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    if (!writer) return;
    // A duplicate that would start at or past the end is turned down as a whole. A plain paste is
    // not stopped here; its notes past the end are skipped one by one below.
    if (job->kind && P >= L) {
        context_popup("Duplicate", "Past the end");
        l.tv_copy->store(0);
        stepjobs_dirty();
        return;
    }
    // Nothing has been changed yet at this point, so the job can simply return and be pushed again
    // by paste_answer.
    if (had && job->value == 0) {
        g_saved_tv_paste = *job;
        stepjobs_ask_paste("The range has notes.", paste_check, paste_answer, "stepscr: track paste");
        return;
    }
    char name[64];
    stepscr_undo_text(name, &c, "Paste", target, -1);
    host_undo_scope g;
    int open = 0;
    // The erase opens the undo scope that the adds then share, so one undo takes back both. It
    // must run before the probes, or the notes about to go would make the new ones count as
    // duplicates.
    if (job->value == 2 && had) {
        open = stepscr_undo_open(writer, name, &g);
        note_range r{P, P + g_tclip.span};
        for (int t = 0; t < N; t++) {
            if (!(target >> t & 1)) continue;
            const uint64_t list = list_of(c, tracks[t]);
            if (list && had_on[t]) host_erase(writer, list - list_clip_back, &r, "Paste\xc2\xa0Tracks ");
        }
    }
    // Each target list is asked twice in one walk each: which clipboard notes land on a note
    // of their number, and after the adds, which note each add made.
    int added = 0, skipped = 0;
    int pad_for[128];
    pads_of_notes(c.program, pad_for);
    uint64_t lists[16] = {};
    for (int t = 0; t < N; t++) lists[t] = list_of(c, tracks[t]);
    for (int k = 0; k < g_tclip.count; k++) {
        // Shifts by the same distance as the target mask: with e - d = 3, a note from row 1 goes
        // to row 4.
        const int t = g_tclip.track[k] + e - d;
        const int64_t tick = P + g_tclip.events[k].tick;
        const int note = g_tclip.events[k].note;
        g_pstate[k] = paste_skip;
        g_ptrack[k] = -1;
        // A note is skipped when its row falls outside the drum tracks, it would start past the
        // end, the track has no list, or no pad plays its number. The test for a negative note has
        // to stand before the pad_for lookup.
        if (t < 0 || t >= N || tick >= L || !lists[t] || note < 0 || pad_for[note] < 0) continue;
        g_pstate[k] = paste_try;
        g_ptrack[k] = (int8_t)t;
    }
    for (int t = 0; t < N; t++) {
        const int n = paste_probes(t, paste_try);
        if (!n) continue;
        stepjobs_probe_notes(lists[t], g_pticks, g_pnotes, n, g_pfound, nullptr);
        for (int i = 0; i < n; i++) {
            // a second clipboard note of the same number and tick lands on the first one's add
            bool twin = false;
            // Looks back only through probes on the same tick, which the sort put side by side.
            // With two notes 36 on tick 480, the first stays paste_try and the second becomes
            // paste_skip.
            for (int j = i - 1; j >= 0 && g_pticks[j] == g_pticks[i] && !twin; j--)
                twin = g_pnotes[j] == g_pnotes[i] && g_pstate[g_pidx[j]] == paste_try;
            if (g_pfound[i] || twin) g_pstate[g_pidx[i]] = paste_skip;
        }
    }
    auto* ctl = reinterpret_cast<uint8_t*>(c.controller);
    const int64_t kept_tick = zov_peek_i64(c.controller + ctl_insert_tick, 0);
    const int64_t kept_T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    // The add also goes to the list named in the controller. It is pointed at each target in turn
    // and set back after each add, so the current track stays selected.
    const uint64_t kept_list = zov_peek_ptr(c.controller + ctl_list);
    for (int k = 0; k < g_tclip.count; k++) {
        if (g_pstate[k] != paste_try) {
            skipped++;
            continue;
        }
        const host_event& s = g_tclip.events[k];
        const int64_t tick = P + s.tick;
        const uint64_t list = lists[g_ptrack[k]];
        // Opened at the first add unless the erase already did, so a paste whose notes are all
        // skipped leaves no undo step.
        if (!open) open = stepscr_undo_open(writer, name, &g);
        memcpy(ctl + ctl_insert_tick, &tick, 8);
        // The host's step length field carries the note's own length, so a pasted note does not
        // take on the current step size.
        memcpy(ctl + ctl_step_ticks, &s.length, 8);
        memcpy(ctl + ctl_list, &list, 8);
        g_sj.add_note(c.controller, (uint32_t)pad_for[(int)s.note], 0, s.velocity);
        memcpy(ctl + ctl_insert_tick, &kept_tick, 8);
        memcpy(ctl + ctl_step_ticks, &kept_T, 8);
        memcpy(ctl + ctl_list, &kept_list, 8);
        g_pstate[k] = paste_added;
    }
    for (int t = 0; t < N; t++) {
        const int n = paste_probes(t, paste_added);
        if (!n) continue;
        const uint64_t list = lists[t];
        // Reads back what the host really stored. A note counts as added only if it is found here,
        // not because add_note was called.
        stepjobs_probe_notes(list, g_pticks, g_pnotes, n, g_pfound, g_pimages);
        for (int i = 0; i < n; i++) {
            if (!g_pfound[i]) continue;
            host_event want = g_tclip.events[g_pidx[i]];
            want.tick = g_pticks[i];
            // The add is given tick, length, pad and velocity, while the clipboard holds the whole
            // event. Where the stored image differs in any byte, it is replaced by the copied
            // event at its new tick, and the reference that comes back is released.
            if (memcmp(&g_pimages[i], &want, sizeof want) != 0) {
                const uint64_t ref = g_sj.replace_event(writer, list, &g_pimages[i], &want);
                if (ref && g_sj.release_ref) g_sj.release_ref(ref);
            }
            added++;
        }
    }
    if (open) stepjobs_undo_close(&g);
    g_sj.cursor_set(c.controller, kept_tick);
    zov_log("stepscr: track paste mask %04x at %ld mode %d: %d added, %d skipped (had %d)\n", target,
            (long)P, job->value, added, skipped, had);
    stepjobs_snapshot();
    // One copy serves one finished paste.
    l.tv_copy->store(0);
    stepjobs_dirty();
}

// ---- the Track View gesture: nudge (job 11) and length/velocity edit (job 17) ----

namespace {

constexpr int k_marks = 512;

// Names a note by row, number and current tick. A successful nudge moves the tick along, so the
// mark still finds its note for the next job.
struct tv_mark {
    int32_t track;
    int32_t note;
    int64_t tick;
};

// What the jobs of one gesture wrote, and the notes the gesture took at its first job. The
// nudge is kept per track: a track whose move failed catches up with the next job.
struct tv_record {
    std::atomic<int32_t> serial{0}, final_commit{0}, marked{0};
    std::atomic<int64_t> nudge{0}, length{0};
    std::atomic<int64_t> track_nudge[16];
    int32_t refused;
    int32_t count;
    int32_t begin[17]; // track t's marks are [begin[t], begin[t + 1]), in tick order
    tv_mark marks[k_marks];
};
tv_record g_tv;
host_event g_found[k_marks], g_images[k_marks];

void tv_new_serial(int serial) {
    // Jobs with the same serial belong to one gesture and keep its marks and totals; a new serial
    // starts from nothing.
    if (serial == g_tv.serial.load()) return;
    g_tv.serial.store(serial);
    g_tv.final_commit.store(0);
    g_tv.marked.store(0);
    g_tv.nudge.store(0);
    g_tv.length.store(0);
    for (auto& n : g_tv.track_nudge) n.store(0);
    g_tv.refused = 0;
    g_tv.count = 0;
    memset(g_tv.begin, 0, sizeof g_tv.begin);
}

// 0 when the selection holds more notes than the gesture can follow (refused once, logged).
int tv_mark_or_refuse(const stepscr_job* job, const stepscr_context& c, const uint64_t* tracks,
                      int nt, const char* word, const char* title) {
    // Stays set until the serial changes, so the popup appears once per gesture and not with each
    // further job.
    if (g_tv.refused) return 0;
    if (stepscr_track_mark(job, &c, tracks, nt, 0) >= 0) return 1;
    g_tv.refused = 1;
    zov_log("stepscr: track %s: more than %d notes in the selection -- no edit\n", word, k_marks);
    context_popup(title, "Too many notes");
    return 0;
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// The mark of (track, note, tick), -1 none: a search in the track's run of marks.
int mark_index(int track, int note, int64_t tick) {
    if (track < 0 || track > 15) return -1;
    int lo = g_tv.begin[track], hi = g_tv.begin[track + 1];
    const int end = hi;
    // Finds the first mark at or after the tick, then steps through those on the same tick, since
    // several notes can share one. The note is cut to seven bits as it was when stored.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (g_tv.marks[mid].tick < tick)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (int i = lo; i < end && g_tv.marks[i].tick == tick; i++)
        if (g_tv.marks[i].note == (note & 0x7f)) return i;
    return -1;
}

bool marked_entry(int track, int note, int64_t tick) { return mark_index(track, note, tick) >= 0; }

uint8_t g_mark_found[k_marks], g_mark_hit[k_marks];

// One walk of a track's list: its marked notes as they lie now (at most cap), and, with a move
// b, whether a note the gesture does not hold sits where one of those found would land.
int tv_refind(uint64_t list, int track, int64_t b, host_event* out, int cap, bool* blocked) {
    if (blocked) *blocked = false;
    const int lo = g_tv.begin[track], hi = g_tv.begin[track + 1];
    if (!list || lo >= hi || cap <= 0) return 0;
    const int64_t last = g_tv.marks[hi - 1].tick;
    // A move to the right can hit notes beyond the last mark, so the walk goes on as far as that
    // mark would land. For a move to the left, the last mark is far enough.
    const int64_t stop = blocked && b > 0 ? last + b : last;
    memset(g_mark_found + lo, 0, (size_t)(hi - lo));
    memset(g_mark_hit + lo, 0, (size_t)(hi - lo));
    int n = 0;
    stepjobs_walk(list, [&](const host_event& e) {
        if (e.tick > stop) return false;
        if ((e.kind & 0xff) != 3) return true;
        const int self = mark_index(track, e.note, e.tick);
        if (self >= 0 && n < cap) {
            out[n++] = e;
            g_mark_found[self] = 1;
        }
        if (blocked && b && self < 0) {
            // Asks whether a marked note would land on this foreign one. With b = 120, a mark on
            // tick 480 and an unmarked note of the same number on 600, it looks up 600 - 120 and
            // finds the mark.
            const int from = mark_index(track, e.note, e.tick - b);
            if (from >= 0) g_mark_hit[from] = 1;
        }
        return true;
    });
    // Decided after the walk, because on a move to the left the foreign note comes before the
    // marked one. Both flags are needed: a mark whose note is no longer in the list blocks
    // nothing.
    if (blocked)
        for (int i = lo; i < hi && !*blocked; i++) *blocked = g_mark_found[i] && g_mark_hit[i];
    return n;
}

} // namespace

int stepscr_track_mark(const stepscr_job* job, const stepscr_context* c, const uint64_t* tracks,
                       int count, int) {
    // The selection is read once per gesture. Later jobs get the same marks, so notes the gesture
    // moves out of the range stay in it and notes it moves past are not picked up.
    if (g_tv.marked.load()) return g_tv.count;
    g_tv.count = 0;
    memset(g_tv.begin, 0, sizeof g_tv.begin);
    int total = 0;
    for (int t = 0; t < 16; t++) {
        // Set for unselected tracks as well, which gives them an empty run, and mark_index can
        // rely on begin[t + 1] for each row.
        g_tv.begin[t] = g_tv.count;
        if (t >= count || !(job->mask >> t & 1)) continue;
        const uint64_t list = list_of(*c, tracks[t]);
        if (!list) continue;
        const int n = stepscr_range_notes(list, job->start, job->end, g_scratch, k_marks + 1);
        for (int k = 0; k < n; k++) {
            if (g_tv.count < k_marks)
                g_tv.marks[g_tv.count++] = tv_mark{t, g_scratch[k].note & 0x7f, g_scratch[k].tick};
            // Counts on after the marks are full, so 513 notes can be told from exactly 512. Over
            // the limit the marks are dropped and `marked` stays 0.
            total++;
        }
    }
    g_tv.begin[16] = g_tv.count;
    if (total > k_marks) {
        g_tv.count = 0;
        memset(g_tv.begin, 0, sizeof g_tv.begin);
        return -1;
    }
    g_tv.marked.store(1);
    return g_tv.count;
}

// Finds the marked notes without a move, so no collision is tested. The buffer must hold k_marks
// events.
int stepscr_track_refind(uint64_t list, int track, host_event* out) {
    if (track < 0 || track > 15) return 0;
    return tv_refind(list, track, 0, out, k_marks, nullptr);
}

// Job amounts are totals since the gesture began, not steps. Each track moves by the difference
// between that total and what it has already been moved. The first pass looks for collisions on
// the selected tracks, and only if there are none does the second pass write.
void stepscr_tv_nudge(const stepscr_job* job) {
    tv_new_serial(job->serial);
    stepscr_context c;
    if (!stepjobs_ready(&c, "track nudge")) return;
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    if (L <= 0) return; // no sequence to keep the notes inside
    uint64_t tracks[16];
    const int nt = drum_tracks(tracks);
    if (!tv_mark_or_refuse(job, c, tracks, nt, "nudge", "Nudge")) return;
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    // Every track aims at the same total, clamped by the notes where the gesture found them.
    int64_t f = INT64_MAX, e = INT64_MIN;
    for (int i = 0; i < g_tv.count; i++) {
        // Marks travel with their notes, so taking off the track's nudge gives the tick where the
        // gesture found the note.
        const int64_t orig = g_tv.marks[i].tick - g_tv.track_nudge[g_tv.marks[i].track].load();
        if (orig < f) f = orig;
        if (orig > e) e = orig;
    }
    int64_t total = job->amount;
    if (g_tv.count) {
        // Keeps the earliest note at 0 or later and the latest before the end. With notes from 240
        // to 3600 in a sequence of 3840, an amount of -500 becomes -240 and one of 500 becomes
        // 239.
        if (total < -f) total = -f;
        if (total > L - 1 - e) total = L - 1 - e;
    }
    // Each moving track's notes and its collision test in one walk: a note there that the
    // gesture does not move blocks it all.
    bool blocked = false;
    // Track t's notes lie in g_found from from_of[t] up to from_of[t + 1]. The start is set before
    // a track can be passed over, so a skipped one has a length of 0.
    int from_of[17] = {};
    int nf = 0;
    for (int t = 0; t < nt && !blocked && g_tv.count; t++) {
        from_of[t] = nf;
        if (!(job->mask >> t & 1)) continue;
        const int64_t b = total - g_tv.track_nudge[t].load();
        if (!b) continue;
        bool hit = false;
        nf += tv_refind(list_of(c, tracks[t]), t, b, g_found + nf, k_marks - nf, &hit);
        blocked = hit;
    }
    from_of[nt] = nf;
    int lowest = -1;
    for (int t = 0; t < 16 && lowest < 0; t++)
        if (job->mask >> t & 1) lowest = t;
    // For the log only; taken before the moves, which change the track's nudge.
    const int64_t by = lowest >= 0 ? total - g_tv.track_nudge[lowest].load() : 0;
    int moved = 0, points = 0;
    host_undo_scope g;
    int open = 0;
    for (int t = 0; t < nt && !blocked && writer && g_tv.count; t++) {
        if (!(job->mask >> t & 1)) continue;
        const int64_t b = total - g_tv.track_nudge[t].load();
        const int n = b ? from_of[t + 1] - from_of[t] : 0;
        if (n <= 0) continue;
        const host_event* found = g_found + from_of[t];
        const uint64_t list = list_of(c, tracks[t]);
        if (!open) {
            char name[64];
            stepscr_undo_text(name, &c, "Nudge", (uint32_t)job->mask & 0xffff, -1);
            // -1 records that opening failed, so the remaining tracks do not try again and the
            // close below is left out.
            open = stepscr_undo_open(writer, name, &g) ? 1 : -1;
        }
        for (int k = 0; k < n; k++) {
            g_images[k] = found[k];
            g_images[k].tick += b;
        }
        int pts = 0;
        if (stepscr_nudge_events(writer, list, found, g_images, n, "track nudge", &pts) > 0) {
            // Marks and nudge change together and only after a successful move. If the move
            // failed, both stay, and the next job works out a larger b for this track.
            for (int i = g_tv.begin[t]; i < g_tv.begin[t + 1]; i++) g_tv.marks[i].tick += b;
            g_tv.track_nudge[t].store(total);
            moved += n;
        }
        points += pts;
    }
    if (open == 1) stepjobs_undo_close(&g);
    // The log's written total: the lowest selected track's. The painter takes each track's own.
    if (lowest >= 0) g_tv.nudge.store(g_tv.track_nudge[lowest].load());
    zov_log("stepscr: track nudge mask %04x ticks %ld..%ld (%d picked) by %ld (total %ld, written "
            "%ld): %d notes, %d points%s%s\n",
            job->mask & 0xffff, (long)job->start, (long)job->end, g_tv.count,
            (long)by, (long)job->amount, (long)g_tv.nudge.load(), moved,
            points, blocked ? ", BLOCKED (a note is there)" : "", job->value ? ", last" : "");
    // Set by the gesture's last job even if nothing moved or the move was blocked, so whoever
    // waits for the end sees it.
    if (job->value) g_tv.final_commit.store(1);
    stepjobs_snapshot();
    stepjobs_dirty();
}

// Works on the notes marked at the gesture's first job and found again by position, so it still
// reaches them after a nudge with the same serial.
void stepscr_tv_edit(const stepscr_job* job) {
    tv_new_serial(job->serial);
    stepscr_context c;
    if (!stepjobs_ready(&c, "track edit")) return;
    if (zov_peek_i64(c.controller + ctl_length, 0) <= 0) return;
    uint64_t tracks[16];
    const int nt = drum_tracks(tracks);
    if (!tv_mark_or_refuse(job, c, tracks, nt, "edit", "Edit")) return;
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    // The amount is the total length change of the gesture and this is the part not yet applied:
    // total 240 with 180 already written leaves 60.
    const int64_t n = job->amount - g_tv.length.load();
    const bool vel_change = job->vel_change != 0;
    const char* action = n == 0 && vel_change ? "Velocity" : n != 0 && !vel_change ? "Length" : "Edit";
    host_undo_scope g;
    int open = 0, found = 0, written = 0;
    for (int t = 0; t < nt; t++) {
        if (!(job->mask >> t & 1)) continue;
        const uint64_t list = list_of(c, tracks[t]);
        const int k_n = stepscr_track_refind(list, t, g_found);
        found += k_n;
        for (int k = 0; k < k_n && writer; k++) {
            host_event e = g_found[k];
            // Two forms share vel_change. Below 1000 it is a relative step in 127ths, so -10
            // lowers the velocity by 10/127; from 1000 up it is absolute, so 1100 sets 100/127.
            const float v = job->vel_change < 1000 ? e.velocity + (float)job->vel_change / 127.0f
                                                   : (float)(job->vel_change - 1000) / 127.0f;
            // The floor is 1/127, so no edit can bring a velocity down to 0. The length in the
            // next statement stops at 1 tick in the same way.
            e.velocity = clampf(v, 1.0f / 127.0f, 1.0f);
            e.length = e.length + n < 1 ? 1 : e.length + n;
            // A note already at its limit is not written again, and a job that changes nothing
            // opens no undo step.
            if (memcmp(&e, &g_found[k], sizeof e) == 0) continue;
            if (!open) {
                char name[64];
                stepscr_undo_text(name, &c, action, (uint32_t)job->mask & 0xffff, -1);
                open = stepscr_undo_open(writer, name, &g) ? 1 : -1;
            }
            const uint64_t ref = g_sj.replace_event(writer, list, &g_found[k], &e);
            if (ref && g_sj.release_ref) g_sj.release_ref(ref);
            written++;
        }
    }
    if (open == 1) stepjobs_undo_close(&g);
    // With no marked note found the total stays put, so the length change is still due at the next
    // job.
    if (found) g_tv.length.fetch_add(n);
    zov_log("stepscr: track edit mask %04x ticks %ld..%ld len %+ld (total %+ld) vel %d: %d notes, "
            "%d written%s\n",
            job->mask & 0xffff, (long)job->start, (long)job->end, (long)n, (long)job->amount,
            job->vel_change >= 1000 ? job->vel_change - 1000 : -1, found, written,
            job->value ? ", last" : "");
    if (job->value) g_tv.final_commit.store(1);
    stepjobs_snapshot();
    stepjobs_dirty();
}

void stepscr_tv_applied_get(stepscr_applied* out) {
    out->serial = g_tv.serial.load();
    out->nudge = g_tv.nudge.load();
    out->length = g_tv.length.load();
    out->final_commit = g_tv.final_commit.load();
    out->marked = g_tv.marked.load();
    for (int t = 0; t < 16; t++) out->track_nudge[t] = g_tv.track_nudge[t].load();
}

// The tick is where the note lies now, after any nudges, not where the gesture began. Before the
// first job has marked its notes the answer is 0.
int stepscr_tv_marked(int track_row, int note, int64_t tick) {
    return g_tv.marked.load() && marked_entry(track_row, note, tick) ? 1 : 0;
}

void stepscr_tv_reset_for_test() {
    g_tv.serial.store(0);
    // A serial different from the stored one is what makes tv_new_serial clear the record, so it
    // is set to 0 first, then -1 is passed, and 0 is put back.
    tv_new_serial(-1);
    g_tv.serial.store(0);
}

// ---- DELETE TRACK (job 16) ----

namespace {

// Row the open question is about; -1 means that an answer has nothing to delete.
std::atomic<int32_t> g_delete_pending{-1};
// The track the question named: the answer deletes it only while its index still names it.
std::atomic<uint64_t> g_delete_track{0}, g_delete_confirmed{0};
// Static because the dialog gets pointers to these texts and is still showing them after the job
// has returned.
char g_delete_title[32], g_delete_line1[40];

void delete_answer(int answer) {
    // Both values are taken and cleared in one step whatever the answer is, so a question can be
    // acted on once at most.
    const int index = g_delete_pending.exchange(-1);
    const uint64_t track = g_delete_track.exchange(0);
    if (answer != 3 || index < 0) return;
    // Stored before the push, so the job finds the confirmed track when it runs.
    g_delete_confirmed.store(track);
    stepscr_job j{};
    j.type = 16;
    j.row = index;
    j.value = 1;
    push(j);
}

} // namespace

// Runs twice for one deletion: with value 0 it asks, and after the third button delete_answer
// pushes it again with value 1 to delete.
void stepscr_tv_delete(const stepscr_job* job) {
    uint64_t tracks[16];
    const int nt = drum_tracks(tracks);
    if (job->value) {
        // Taken out by the exchange, so one confirmation covers one delete. The row must still
        // hold the same track: if tracks were added or removed while the question was open, the
        // row may name another one and nothing is deleted.
        const uint64_t named = g_delete_confirmed.exchange(0);
        if (job->row < 0 || job->row >= nt || !named || tracks[job->row] != named) {
            zov_log("stepscr: track delete: the tracks changed -- nothing\n");
            return;
        }
        newtrack_delete(job->row);
        stepjobs_dirty();
        return;
    }
    const int check = newtrack_delete_check(job->row);
    dialog_request q{};
    snprintf(g_delete_title, sizeof g_delete_title, "DELETE TRACK %d", job->row + 1);
    q.title = g_delete_title;
    q.b3_highlight = 1;
    q.check = paste_check;
    q.answer = delete_answer;
    if (check == 0) {
        snprintf(g_delete_line1, sizeof g_delete_line1, "Track %d and its notes", job->row + 1);
        q.line1 = g_delete_line1;
        q.line2 = "go from all sequences.";
        q.line3 = "Undo brings it back.";
        q.b3_label = "Do It!";
    } else {
        // When deletion is refused the same dialog gives the reason, and the pending row is set to
        // -1 below, so pressing a button deletes nothing.
        q.line1 = check == 1 ? "The last track stays." : check == 2 ? "Stop the sequence first."
                                                                    : "Cannot delete this track.";
        q.b3_label = "";
    }
    const bool allowed = check == 0 && job->row >= 0 && job->row < nt;
    // A question already open keeps its own pending track: only one that opens here sets it.
    // The answer comes from the dialog thread after the user presses, well after this returns.
    if (dialog_ask(&q) != 0) return;
    // The track goes in before the row, because delete_answer acts only on a row of 0 or more.
    g_delete_track.store(allowed ? tracks[job->row] : 0);
    g_delete_pending.store(allowed ? job->row : -1);
}
