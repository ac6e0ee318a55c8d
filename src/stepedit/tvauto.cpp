// Track View automation (job 15): the AUTOMATE question over a tick range of drum tracks, its
// knobs with the filter preview, and the answers that write or remove ramps. Ramps go through
// the automate module, insert slots through Pad Mix's slot calls.
#include "stepedit/automate.h"
#include "stepedit/autoseq.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"

#include "core/context.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "padmix/insert.h"
#include "padmix/padmix.h"
#include "screen/dialog.h"
#include "screen/ktake.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using namespace stepjobs_off;

// A kind is an index into the parallel tables below, so a new kind needs a row in each. Kind 0
// works on the program's own volume and has no effect id; the code paths that look up or add a
// filter leave it out first.
constexpr int k_kinds = 3;
constexpr const char* k_kind_name[k_kinds] = {"Volume", "LP Filter", "HP Filter"};
constexpr int k_kind_effect[k_kinds] = {0, 45, 41};
// The Frequency that lets the sound through: a low-pass fully up, a high-pass fully down. A filter
// added here starts at this value, so adding it alone leaves the track sounding as before.
constexpr float k_kind_rest[k_kinds] = {0.0f, 1.0f, 0.0f};
constexpr const char* k_curve_name[3] = {"Linear", "Log", "S-Curve"};

// One drum track of the question. `before` means something only while `preview_slot` is 0 or more,
// and `slot_added` only while `kind_added` is above 0.
struct auto_entry {
    uint64_t track, program, list;
    automation_target target;
    int32_t track_no;
    int32_t preview_slot;
    float before;
    int32_t kind_added, slot_added;
};

// Only the first `count` entries are valid. `to` is already clamped to `length`, the sequence
// length when the question was asked.
struct auto_record {
    int32_t count;
    auto_entry e[16];
    int64_t from, to, length;
    uint64_t sequence; // the sequence asked about: answers write only into it
};
auto_record g_ar; // UI thread only
// A new question's record is built in g_ar; these keep the open one's meanwhile.
auto_record g_prev_ar, g_next_ar;

// The question's settings (the knobs' thread writes, the UI thread reads).
std::atomic<int32_t> g_start_pct{100}, g_end_pct{0}, g_kind{0}, g_curve{0}, g_preview{-1};
std::atomic<int32_t> g_ours{0}; // our question is the open one
ui_once g_update_once;
// The mask and ticks as the asking job gave them, before clamping. An answer sends them again, so
// the same clamp runs against the length at that time.
std::atomic<int32_t> g_saved_mask{0};
std::atomic<int64_t> g_saved_start{0}, g_saved_end{0};
// Knobs 0 to 2 are the plain layer and 3 to 5 the SHIFT layer. Both layers of a column have their
// own takeover state but share one entry of `g_phys`.
knob_takeover g_take[6];
knob_phys g_phys[3];
// The dialog keeps the three pointers it was given when it opened; each shows the record of
// the knob last active in its column (Target or, with SHIFT, Curve), copied in after each use.
knob_takeover g_shown[3];
knob_takeover* g_arrows[3];
std::atomic<uint64_t> g_full_track{0};
char g_line1[80], g_full_line[40], g_right[40];


// Gives -1 when the getter is not available; `rest_of` takes a negative value as unknown.
float slot_get(uint64_t program, int slot) {
    return padmix_track_get ? padmix_track_get(program, slot, 12) : -1.0f;
}
void slot_set(uint64_t program, int slot, float v) {
    if (padmix_track_set) padmix_track_set(program, slot, 12, v);
}

// Our added filter of `kind_added` still sits in its slot.
bool ours_in_slot(const auto_entry& e) {
    return e.kind_added > 0 && e.kind_added < k_kinds &&
           padmix_track_find(e.program, k_kind_effect[e.kind_added]) == e.slot_added;
}

// The Frequency a filter in `slot` rests at: its own, or the kind's when unknown or ours.
float rest_of(const auto_entry& e, int kind, int slot) {
    // For a filter that was there already this reads the live value, which during a preview is the
    // previewed one. Previews must therefore be put back before a target is built for writing.
    const float f = slot_get(e.program, slot);
    if (f < 0 || (e.kind_added == kind && e.slot_added == slot)) return k_kind_rest[kind];
    return f;
}

// The parameter number steps by 0x1000 per slot: slot 0 gives 0x600C and slot 2 gives 0x800C. The
// rest value is fixed at the moment of the call.
automation_target filter_target(const auto_entry& e, int kind, int slot) {
    return automation_target{257, (uint32_t)(0x600C + 0x1000 * slot), 1.0f, rest_of(e, kind, slot),
                             e.program, 257};
}

// The target of a kind on an entry; 0 when the entry has no such filter.
int target_of(const auto_entry& e, int kind, automation_target* out) {
    if (kind == 0) {
        *out = e.target;
        return 1;
    }
    const int slot = padmix_track_find(e.program, k_kind_effect[kind]);
    if (slot < 0) return 0;
    *out = filter_target(e, kind, slot);
    return 1;
}

// The kind's filter cannot go on the entry's program.
bool inserts_full(const auto_entry& e, int kind) {
    if (kind == 0 || padmix_track_find(e.program, k_kind_effect[kind]) >= 0) return false;
    if (padmix_track_free(e.program) >= 0) return false;
    // With no free slot, a filter we added for another kind can still give up its place. After LP
    // Filter took the last slot, switching Target to HP Filter reuses that slot and the track does
    // not count as full.
    return !(ours_in_slot(e) && e.kind_added != kind);
}

// Marks each entry as done by setting `preview_slot` to -1, so a second call writes nothing and
// cannot overwrite a later change by the user.
void put_back_previews() {
    for (int i = 0; i < g_ar.count; i++) {
        auto_entry& e = g_ar.e[i];
        if (e.preview_slot < 0) continue;
        slot_set(e.program, e.preview_slot, e.before);
        e.preview_slot = -1;
    }
}

// Decides between "Replace" and "Do It!". One track with automation in the range is enough, even
// if the others have none.
int any_existing(int kind) {
    for (int i = 0; i < g_ar.count; i++) {
        automation_target t;
        if (target_of(g_ar.e[i], kind, &t) &&
            automate_has(g_ar.e[i].list, &t, g_ar.from, g_ar.to, g_ar.length))
            return 1;
    }
    return 0;
}

// Points a removal would take: one kind, or all kinds (k = -1).
int dry_count(int kind) {
    int n = 0;
    for (int i = 0; i < g_ar.count; i++)
        for (int k = 0; k < k_kinds; k++) {
            if (kind >= 0 && k != kind) continue;
            automation_target t;
            if (target_of(g_ar.e[i], k, &t))
                n += automate_remove(0, g_ar.e[i].list, &t, g_ar.from, g_ar.to, g_ar.length,
                                     kind < 0);
        }
    return n;
}

// Callers test the first letter for 'D' to choose the highlight, so new wording must keep that
// letter for the plain case and avoid it for the replacing one.
const char* b3_label(int kind) { return any_existing(kind) ? "Replace" : "Do It!"; }

// "S%02d/T%02d%s %s to %s" of the record.
void range_text(char* out, size_t n, int seq) {
    // With sequence 2 and three tracks starting at track 4, the text begins "S02/T04+2", followed
    // by a space and the range. Remove All cuts the text at that first space.
    char a[16], b[16], more[16] = "";
    stepjobs_tick_text(a, sizeof a, g_ar.from);
    stepjobs_tick_text(b, sizeof b, g_ar.to);
    if (g_ar.count > 1) snprintf(more, sizeof more, "+%d", g_ar.count - 1);
    snprintf(out, n, "S%02d/T%02d%s %s to %s", seq, g_ar.count ? g_ar.e[0].track_no : 0, more, a,
             b);
}

int check_shown() {
    const auto& l = stepjobs_link();
    return l.shown->load() && l.view->load() == 1;
}

void post_update() { ui_once_post(g_update_once, [](void*) { stepscr_automate_update(); }); }

// Sends the answer back as a job of the same type. In `stepscr_track_automate` value 0 asks, 1
// writes the ramps, 2 removes the chosen kind and 3 removes all kinds.
void push_answer(int value) {
    stepscr_job j{};
    j.type = 15;
    j.mask = g_saved_mask.load();
    j.start = g_saved_start.load();
    j.end = g_saved_end.load();
    j.value = value;
    if (stepscr_job_push) stepscr_job_push(&j);
}

// Cancelling restores the previewed Frequencies but leaves added filters in their slots; the popup
// call tells the user about them.
void cancel_job(void*) {
    put_back_previews();
    stepscr_automate_popup(nullptr, nullptr);
}

void question_answer(int answer) {
    // Cleared before anything is queued, so an update still waiting finds the question is no
    // longer ours and starts no new preview.
    g_ours.store(0);
    if (answer == 2) push_answer(2);
    else if (answer == 3) push_answer(1);
    else if (answer == 4) push_answer(3);
    else ui_job_post(cancel_job);
}

// A negative value resets the knob's takeover, 0 to 127 is a turn, and anything above only asks
// for the text and count. Knobs 3 and 4 have no setting, so they leave `text` and `count` alone.
void question_knob(int knob, int value, char* text, int size, int* count) {
    if (knob < 0 || knob > 5) return;
    const int col = knob % 3;
    knob_takeover* r = &g_take[knob];
    if (value < 0) {
        ktake_reset(r, 16 + col);
    } else if (value <= 127) {
        kphys_cc(&g_phys[col], col);
    }

    const int mode = context_param_takeover();
    const bool turn = value >= 0 && value <= 127;
    if (knob == 0 || knob == 1) {
        std::atomic<int32_t>& pct = knob == 0 ? g_start_pct : g_end_pct;
        int p = pct.load();
        float out = 0;
        if (turn && ktake_knob(r, mode, &g_phys[col], value, 101, &out, (float)p / 100.0f)) {
            // The takeover works in fractions of 1 while the setting is a whole percent: 0.296
            // becomes 30. The clamp keeps the stored value within 0 to 100.
            int n = (int)std::lround(out * 100.0f);
            n = n < 0 ? 0 : n > 100 ? 100 : n;
            if (n != p) {
                pct.store(n);
                p = n;
                // Volume has no preview, so only filter kinds post one. Start and End both preview
                // the percent just turned, not the ramp between them.
                if (g_kind.load() != 0) {
                    g_preview.store(n);
                    post_update();
                }
            }
        }
        if (text && size > 0) snprintf(text, (size_t)size, "%d%%", p);
        if (count) *count = p;
    } else if (knob == 2 || knob == 5) {
        std::atomic<int32_t>& sel = knob == 2 ? g_kind : g_curve;
        int cur = sel.load();
        if (turn) {
            const int idx = ktake_index(r, mode, &g_phys[col], value, cur, 3);
            if (idx >= 0 && idx < 3) {
                sel.store(idx);
                cur = idx;
                // Posted without a percent of its own: unless a preview is still waiting, the
                // update puts old previews back and only refreshes the texts and buttons for the
                // new Target. A new curve changes none of those.
                if (knob == 2) post_update();
            }
        }
        if (text && size > 0)
            snprintf(text, (size_t)size, "%s", knob == 2 ? k_kind_name[cur] : k_curve_name[cur]);
        if (count) *count = cur + 1300;
    }
    g_shown[col] = *r;
}

bool is_drum_track(uint64_t track);

int full_check() { return stepjobs_link().shown->load() ? 1 : 0; }
void full_answer(int answer) {
    // Taking the track out with an exchange means one question can lead to the Mixer at most once.
    const uint64_t track = g_full_track.exchange(0);
    if (answer == 3 && track)
        ui_job_post(
            [](void* d) {
                // the answer can come long after the question: the track may be gone by now
                const uint64_t t = *static_cast<uint64_t*>(d);
                if (is_drum_track(t))
                    padmix_show_track(t);
                else
                    zov_log("stepscr: automate: the track is no drum track now -- no Mixer\n");
            },
            track);
}

void ask_full(const auto_entry& e) {
    snprintf(g_full_line, sizeof g_full_line, "Free an insert slot of T%02d", e.track_no);
    dialog_request q{};
    q.title = "TRACK INSERTS FULL";
    q.line1 = g_full_line;
    q.line2 = "in the Mixer screen";
    q.line3 = "(PAD FX button)";
    q.b3_label = "Mixer";
    q.check = full_check;
    q.answer = full_answer;
    // Stored before the dialog is asked, so an answer arriving at once finds the track; cleared
    // again if the dialog does not open.
    g_full_track.store(e.track);
    if (dialog_ask(&q) != 0) g_full_track.store(0);
}

// Compares against a freshly read track list and does not read through `track`, so it can be given
// a pointer that may be out of date.
bool is_drum_track(uint64_t track) {
    uint64_t tracks[16];
    int n = padroute_drum_tracks(tracks);
    n = n < 0 ? 0 : n > 16 ? 16 : n;
    for (int i = 0; i < n; i++)
        if (tracks[i] == track) return true;
    return false;
}

} // namespace

// Gives the slot holding the kind's filter, adding the filter if needed, or -1 on a bad entry, a
// bad kind or a failed add. An existing filter is reused with its Frequency untouched, so repeated
// calls do not stack filters.
int stepscr_automate_ensure(int entry, int kind) {
    if (entry < 0 || entry >= g_ar.count || kind < 1 || kind >= k_kinds) return -1;
    auto_entry& e = g_ar.e[entry];
    const int id = k_kind_effect[kind];
    const int have = padmix_track_find(e.program, id);
    if (have >= 0) {
        if (padmix_track_inserts_on) padmix_track_inserts_on(e.program);
        return have;
    }
    // Changing Target from one filter to the other swaps the one we added instead of using up a
    // second slot. A filter the user placed is never passed as the slot to replace.
    const bool replace = ours_in_slot(e) && e.kind_added != kind;
    const int slot = padmix_track_add(e.program, id, replace ? e.slot_added : -1);
    if (slot < 0) return -1;
    if (e.preview_slot == slot) e.preview_slot = -1; // a new effect: nothing of the old to put back
    slot_set(e.program, slot, k_kind_rest[kind]);
    // Recorded only after the add succeeded; `ours_in_slot` and `rest_of` depend on this pair to
    // tell our filter from the user's.
    e.kind_added = kind;
    e.slot_added = slot;
    zov_log("stepscr: automate T%02d %s %s slot %d, Frequency %.4f\n", e.track_no,
            k_kind_name[kind], replace ? "replaces ours in" : "added in", slot + 1,
            (double)k_kind_rest[kind]);
    return slot;
}

void stepscr_automate_update() {
    ui_once_begin(g_update_once);
    // Taken before the checks below, so a percent left over from a closed question is dropped and
    // not previewed in the next one.
    const int pct = g_preview.exchange(-1);
    if (!g_ours.load() || !dialog_open()) return;
    const int kind = g_kind.load();
    if (pct < 0 || kind == 0) put_back_previews();
    if (kind != 0 && pct >= 0) {
        for (int i = 0; i < g_ar.count; i++) {
            const int slot = stepscr_automate_ensure(i, kind);
            // A track without room is skipped while the others still preview; the text on the
            // right names the first full track.
            if (slot < 0) continue;
            auto_entry& e = g_ar.e[i];
            if (e.preview_slot != slot) {
                // The filter being previewed has moved to another slot, so the old slot gets its
                // own Frequency back before `before` is overwritten.
                if (e.preview_slot >= 0) slot_set(e.program, e.preview_slot, e.before);
                // Read once, before the first preview write to this slot. For a user's filter at
                // 0.80 turned to 50% and then 30%, `before` stays 0.80; reading it on each turn
                // would save 0.50 and lose the original.
                e.before = rest_of(e, kind, slot);
                e.preview_slot = slot;
            }
            const float f = (float)pct / 100.0f;
            slot_set(e.program, slot, f);
            zov_log("stepscr: automate T%02d preview %s %d%%: Frequency %.4f (back %.4f)\n",
                    e.track_no, k_kind_name[kind], pct, (double)f, (double)e.before);
        }
    }
    g_right[0] = 0;
    if (kind != 0) {
        // A full track takes precedence over the "added" note: both loops stop as soon as
        // `g_right` holds text, so only one message is shown.
        for (int i = 0; i < g_ar.count && !g_right[0]; i++)
            if (inserts_full(g_ar.e[i], kind))
                snprintf(g_right, sizeof g_right, "T%02d inserts full", g_ar.e[i].track_no);
        for (int i = 0; i < g_ar.count && !g_right[0]; i++)
            if (g_ar.e[i].kind_added == kind && ours_in_slot(g_ar.e[i]))
                snprintf(g_right, sizeof g_right, "%s added", k_kind_name[kind]);
    }
    const char* b3 = b3_label(kind);
    if (dialog_set) dialog_set(g_right, b3, b3[0] == 'D');
    // An empty label stands for nothing to remove. Both counts are taken again here because the
    // first depends on the Target just chosen.
    dialog_set_b2(dry_count(kind) > 0 ? "Remove" : "", dry_count(-1) > 0 ? "Remove All" : "");
}

// Without a title it only reports filters added during the question, and does nothing if there are
// none. With a title it reports the action, and the added filters replace `text`.
void stepscr_automate_popup(const char* title, const char* text) {
    int n = 0, first = -1;
    for (int i = 0; i < g_ar.count; i++)
        if (ours_in_slot(g_ar.e[i]) && n++ == 0) first = i;
    char t[48], x[48];
    const char* show_title = title;
    const char* show_text = text ? text : "";
    if (n == 0 && !title) return;
    if (n > 0) {
        const auto_entry& e = g_ar.e[first];
        if (!title) {
            snprintf(t, sizeof t, "%s added", k_kind_name[e.kind_added]);
            show_title = t;
        }
        const char* end = title ? " added" : "";
        // Slots are shown counting from 1. With a title, one track with `slot_added` 1 reads "T03
        // Insert 2 added"; three such tracks read "T03 +2 added".
        if (n == 1) snprintf(x, sizeof x, "T%02d Insert %d%s", e.track_no, e.slot_added + 1, end);
        else snprintf(x, sizeof x, "T%02d +%d%s", e.track_no, n - 1, end);
        show_text = x;
    }
    if (context_popup(show_title, show_text) != 0)
        zov_log("stepscr: automate: no stock popup for \"%s\"\n", show_title);
    // From here the filters count as the track's own: a later change of Target will not replace
    // them, and their rest value is read from the slot.
    for (int i = 0; i < g_ar.count; i++) g_ar.e[i].kind_added = 0;
}

// Runs the job in two passes: value 0 builds the record and opens the question, any other value is
// an answer that checks the record again before acting on it.
void stepscr_track_automate(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "track automate")) return;
    const int64_t T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    if (T <= 0 || L <= 0 || !writer) return;
    // An end past the sequence is cut to its length; a range left empty by that is dropped.
    const int64_t from = job->start, to = job->end < L ? job->end : L;
    if (from < 0 || from >= to) return;
    const uint32_t mask = (uint32_t)job->mask & 0xffff;
    const int seq = zov_peek_i32(c.sequence + sequence_index, 0) + 1;

    if (job->value == 0) {
        // Built in place for the question's texts, but an open question keeps its own record:
        // the old one comes back unless this question opens.
        g_prev_ar = g_ar;
        g_ar = auto_record{};
        g_ar.from = from;
        g_ar.to = to;
        g_ar.length = L;
        g_ar.sequence = c.sequence;
        uint64_t tracks[16];
        int nt = padroute_drum_tracks(tracks);
        nt = nt < 0 ? 0 : nt > 16 ? 16 : nt;
        for (int t = 0; t < nt; t++) {
            // Bit t of the mask selects track t + 1, so mask 0005 takes T01 and T03.
            if (!(mask >> t & 1) || zov_peek_i32(tracks[t] + track_type, 0) == 4) continue;
            auto_entry& e = g_ar.e[g_ar.count];
            e = auto_entry{};
            e.track = tracks[t];
            e.program = zov_peek_ptr(tracks[t] + track_program);
            e.list = g_sj.event_list ? g_sj.event_list(c.sequence, tracks[t], 0) : 0;
            if (!e.list || !automate_target(e.program, -1, &e.target)) continue;
            e.track_no = t + 1;
            e.preview_slot = -1;
            // The entry is counted only once it has a list and a target. A rejected one stays
            // outside `count` and is overwritten by the next track.
            g_ar.count++;
        }
        if (g_ar.count == 0) {
            g_ar = g_prev_ar;
            zov_log("stepscr: track automate mask %04x: no drum track with a clip -- nothing\n",
                    mask);
            return;
        }
        char tracks_text[32], a[16], b[16];
        int n = snprintf(tracks_text, sizeof tracks_text, "T%02d", g_ar.e[0].track_no);
        // Names at most three tracks and counts the rest: tracks 1 to 5 give "T01 T02 T03 +2".
        for (int i = 1; i < g_ar.count && i < 3; i++)
            n += snprintf(tracks_text + n, sizeof tracks_text - n, " T%02d", g_ar.e[i].track_no);
        if (g_ar.count > 3) snprintf(tracks_text + n, sizeof tracks_text - n, " +%d", g_ar.count - 3);
        stepjobs_tick_text(a, sizeof a, from);
        stepjobs_tick_text(b, sizeof b, to);
        snprintf(g_line1, sizeof g_line1, "%s  %s-%s", tracks_text, a, b);
        const int kind = g_kind.load();
        dialog_request q{};
        q.title = "AUTOMATE";
        q.line1 = g_line1;
        q.b3_label = b3_label(kind);
        q.b3_highlight = q.b3_label[0] == 'D';
        q.b2_label = dry_count(kind) > 0 ? "Remove" : "";
        q.shift_b2_label = dry_count(-1) > 0 ? "Remove All" : "";
        q.knob_label[0] = "Start %";
        q.knob_label[1] = "End %";
        q.knob_label[2] = "Target";
        q.shift_knob_label[0] = "";
        q.shift_knob_label[1] = "";
        q.shift_knob_label[2] = "Curve";
        q.knob_fn = question_knob;
        // the dialog copies the three pointers when it opens: the shown records, which start
        // as the plain knobs'
        for (int k = 0; k < 3; k++) {
            g_shown[k] = g_take[k];
            g_arrows[k] = &g_shown[k];
        }
        q.takeover = g_arrows;
        q.check = check_shown;
        q.answer = question_answer;
        if (dialog_ask(&q) != 0) {
            g_ar = g_prev_ar;
            zov_log("stepscr: track automate: a question is open -- nothing\n");
            return;
        }
        // the question is ours now: the earlier record's previews go back, then it is replaced
        g_next_ar = g_ar;
        g_ar = g_prev_ar;
        put_back_previews();
        g_ar = g_next_ar;
        g_saved_mask.store(job->mask);
        g_saved_start.store(job->start);
        g_saved_end.store(job->end);
        // Set before the update is posted, because the update returns early while the question is
        // not ours.
        g_ours.store(1);
        post_update();
        return;
    }

    // An answer: the record must still describe what the question showed.
    bool same = from == g_ar.from && to == g_ar.to && c.sequence == g_ar.sequence;
    for (int i = 0; i < g_ar.count && same; i++) {
        auto_entry& e = g_ar.e[i];
        // The track is looked up in the current list first, and its program is read only if it is
        // still there. The event list is fetched anew below instead of reusing the old pointer.
        same = is_drum_track(e.track) && zov_peek_ptr(e.track + track_program) == e.program;
        if (same) {
            e.list = g_sj.event_list ? g_sj.event_list(c.sequence, e.track, 0) : 0;
            same = e.list != 0;
        }
    }
    if (!same) {
        zov_log("stepscr: track automate: the tracks changed -- nothing\n");
        put_back_previews();
        return;
    }
    if (g_ar.count == 0) {
        zov_log("stepscr: track automate mask %04x: no drum track with a clip -- nothing\n", mask);
        return;
    }
    // Must come before any target is built. A user's filter at 0.80 previewed at 0.30 would
    // otherwise have 0.30 taken as its rest value.
    put_back_previews();
    const int kind = g_kind.load();
    char text[64];
    range_text(text, sizeof text, seq);

    if (job->value == 2 || job->value == 3) {
        const bool all = job->value == 3;
        const char* what = all ? "all" : k_kind_name[kind];
        // Leaves before the undo step is opened, so a removal with nothing to take adds no empty
        // entry to the history.
        if (dry_count(all ? -1 : kind) == 0) {
            zov_log("stepscr: track automate remove %s: nothing\n", what);
            return;
        }
        char action[32], second[64], name[64];
        if (all) snprintf(action, sizeof action, "Remove All");
        else snprintf(action, sizeof action, "Remove %s", k_kind_name[kind]);
        snprintf(second, sizeof second, "%s", text);
        if (all)
            if (char* sp = strchr(second, ' ')) *sp = 0;
        undo_name(name, sizeof name, action, second);
        host_undo_scope g;
        // Every removal below falls inside this one undo step, which is closed only if opening it
        // succeeded.
        const int open = stepscr_undo_open(writer, name, &g);
        int points = 0, tracks = 0;
        for (int i = 0; i < g_ar.count; i++) {
            int here = 0;
            for (int k = 0; k < k_kinds; k++) {
                if (!all && k != kind) continue;
                automation_target t;
                if (target_of(g_ar.e[i], k, &t))
                    here += automate_remove(writer, g_ar.e[i].list, &t, from, to, L, all);
            }
            points += here;
            tracks += here > 0;
        }
        if (open) stepjobs_undo_close(&g);
        if (autoseq_history_done) autoseq_history_done();
        zov_log("stepscr: track automate remove %s ticks %ld..%ld: %d points on %d tracks\n", what,
                (long)from, (long)to, points, tracks);
        if (points > 0) stepscr_automate_popup(action, text);
        else stepscr_automate_popup(nullptr, nullptr);
        stepjobs_snapshot();
        stepjobs_dirty();
        return;
    }
    if (job->value != 1) return;

    // All tracks are checked before any filter is added, so one full track stops the job with no
    // ramp written and no new filter on the others.
    if (kind != 0)
        for (int i = 0; i < g_ar.count; i++)
            if (inserts_full(g_ar.e[i], kind)) {
                zov_log("stepscr: track automate %s: T%02d inserts full -- nothing\n",
                        k_kind_name[kind], g_ar.e[i].track_no);
                ask_full(g_ar.e[i]);
                return;
            }
    // Runs parallel to `g_ar.e`: target i belongs to entry i.
    automation_target targets[16];
    for (int i = 0; i < g_ar.count; i++) {
        auto_entry& e = g_ar.e[i];
        if (kind == 0) {
            targets[i] = e.target;
            continue;
        }
        const int slot = stepscr_automate_ensure(i, kind);
        if (slot < 0 || padmix_track_find(e.program, k_kind_effect[kind]) != slot) {
            zov_log("stepscr: track automate %s: T%02d add failed -- nothing\n", k_kind_name[kind],
                    e.track_no);
            // Earlier tracks may already have received their filter when a later one fails. No
            // ramp has been written, but the popup still reports those filters.
            stepscr_automate_popup(nullptr, nullptr);
            return;
        }
        targets[i] = filter_target(e, kind, slot);
        // Puts the slot at the same rest value the target carries: the kind's for our filter, its
        // own for the user's.
        slot_set(e.program, slot, targets[i].rest);
    }
    const int p0 = g_start_pct.load(), p1 = g_end_pct.load();
    int curve = g_curve.load();
    curve = curve < 0 || curve > 2 ? 0 : curve;
    // Log applies to Volume only; with a filter it becomes Linear, and the log line names the
    // shape really used.
    const int shape = kind != 0 && curve == 1 ? 0 : curve;
    char a[16], b[16], name[80];
    stepjobs_tick_text(a, sizeof a, from);
    stepjobs_tick_text(b, sizeof b, to);
    automate_name(name, sizeof name, k_kind_name[kind], seq, g_ar.e[0].track_no, g_ar.count - 1, a,
                  b);
    host_undo_scope g;
    const int open = stepscr_undo_open(writer, name, &g);
    int ramped = 0;
    for (int i = 0; i < g_ar.count; i++)
        if (automate_ramp(writer, g_ar.e[i].list, &targets[i], from, to, p0, p1, shape, L) > 0)
            ramped++;
    if (open) stepjobs_undo_close(&g);
    zov_log("stepscr: track automate %s mask %04x ticks %ld..%ld %d%%..%d%% %s: %d tracks\n",
            k_kind_name[kind], mask, (long)from, (long)to, p0, p1, k_curve_name[shape], ramped);
    if (ramped > 0 && ramped < g_ar.count) {
        // Some tracks failed: that is what the user must read; the added filters stay.
        char title[32];
        snprintf(title, sizeof title, "Automate %s", k_kind_name[kind]);
        snprintf(text, sizeof text, "%d of %d tracks", ramped, g_ar.count);
        if (context_popup(title, text) != 0)
            zov_log("stepscr: automate: no stock popup for \"%s\"\n", title);
        // The partial result is shown directly, without `stepscr_automate_popup`, so its clearing
        // of the added marks has to be repeated here.
        for (int i = 0; i < g_ar.count; i++) g_ar.e[i].kind_added = 0;
    } else if (ramped > 0) {
        char title[32];
        snprintf(title, sizeof title, "Automate %s", k_kind_name[kind]);
        stepscr_automate_popup(title, text);
    } else {
        stepscr_automate_popup(nullptr, nullptr);
    }
    stepjobs_snapshot();
    stepjobs_dirty();
}

// Brings the settings back to their starting values. The takeover reset uses the same 16 plus
// column as `question_knob`, so both must change together.
void stepscr_automate_reset_for_test() {
    g_ar = auto_record{};
    g_start_pct.store(100);
    g_end_pct.store(0);
    g_kind.store(0);
    g_curve.store(0);
    g_preview.store(-1);
    g_ours.store(0);
    g_update_once.posted.store(0);
    g_full_track.store(0);
    for (int k = 0; k < 6; k++) ktake_reset(&g_take[k], 16 + k % 3);
    for (auto& p : g_phys) p.valid.store(0);
    for (auto*& p : g_arrows) p = nullptr;
}

// Any number other than 0 to 3 gives the waiting preview percent, read without taking it, so a
// pending update still sees it.
int stepscr_automate_setting_for_test(int which) {
    switch (which) {
    case 0: return g_start_pct.load();
    case 1: return g_end_pct.load();
    case 2: return g_kind.load();
    case 3: return g_curve.load();
    default: return g_preview.load();
    }
}
