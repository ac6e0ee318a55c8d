// What the step screen's edit jobs share: the host calls, the state link, the job context, the
// event-list walk, the note finders, clearing through the cursor, undo names and the popup.
#include "stepedit/stepjobs.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "screen/dialog.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/undo.h"
#include "stepedit/stepscr.h"

#include <cstdio>
#include <cstring>


// Gives the edit jobs typed host functions in g_sj and a stepscr_context with the current project,
// track, sequence, program and pad window. stepscr_gather comes first: it binds g_sj if needed and
// fills the context that the note finders and the cursor clear take. The finders walk the event
// list in tick order and stop as soon as they pass their range. Shared state is reached through
// g_link, a set of pointers that starts on local values and can be bound to the step screen's.
stepjobs_host g_sj;

namespace {

using namespace stepjobs_off;

// The step screen's start values, used until it binds its own state.
struct own_state {
    // For window_override -1 means no override, and for last_bank that no bank has been seen yet;
    // stepscr_gather tests both.
    std::atomic<int32_t> dirty{0}, pv_copy{0}, tv_copy{0}, zoom{0}, pv_rows{8},
        window_override{-1}, last_bank{-1}, pad_window{0}, shown{0}, view{0}, tv_zoom{0},
        zoom_in_host{0}, tc_user{-1}, tc_ours_a{-1}, tc_ours_b{-1}, tc_user_saved{-1},
        tc_zoom_value{-1}, pv_gesture_serial{0}, pv_gesture_active{0}, held_steps{0};
    std::atomic<uint64_t> tc_holder{0}, tc_save_holder{0};
};
own_state g_own;

// The order here must match the field order of stepscr_jobs_link, as the pointers are assigned by
// position.
stepscr_jobs_link own_link() {
    own_state& s = g_own;
    return stepscr_jobs_link{&s.dirty, &s.pv_copy, &s.tv_copy, &s.zoom, &s.pv_rows,
                             &s.window_override, &s.last_bank, &s.pad_window, &s.shown, &s.view,
                             &s.tv_zoom, &s.zoom_in_host, &s.tc_user, &s.tc_ours_a, &s.tc_ours_b,
                             &s.tc_user_saved, &s.tc_zoom_value, &s.tc_holder, &s.tc_save_holder,
                             &s.pv_gesture_serial, &s.pv_gesture_active, &s.held_steps};
}

stepscr_jobs_link g_link = own_link();


// Tick t as "bar.beat.sixteenth".

} // namespace

// Passing null goes back to our own values. Since each slot starts filled, no pointer in g_link is
// ever null and users read through it without a test.
void stepscr_jobs_bind(const stepscr_jobs_link* link) {
    // a partial link keeps our own values for what it leaves out
    stepscr_jobs_link l = own_link();
    if (link) {
        // Treats the link as an array of pointers, which holds only as long as the struct has
        // nothing but pointers in it.
        auto* dst = reinterpret_cast<void**>(&l);
        auto* src = reinterpret_cast<void* const*>(link);
        for (size_t i = 0; i < sizeof l / sizeof(void*); i++)
            if (src[i]) dst[i] = src[i];
    }
    g_link = l;
}

const stepscr_jobs_link& stepjobs_link() { return g_link; }
void stepjobs_dirty() { g_link.dirty->fetch_add(1); }

// The gather has to come first, because the controller it fills in is read by the next test.
bool stepjobs_ready(stepscr_context* c, const char* word) {
    if (stepscr_gather(c) && zov_peek_ptr(c->controller + ctl_list) && context_step_edit_active())
        return true;
    zov_log("stepscr: %s: Step Edit not ready\n", word);
    return false;
}

// Returns 0 once the question is up, which does not mean anything was pasted: the choice arrives
// later through answer. -1 means another dialog is open or the request was refused.
int stepjobs_ask_paste(const char* line1, dialog_check_fn check, dialog_answer_fn answer,
                       const char* what) {
    dialog_request q{};
    q.title = "PASTE";
    q.line1 = line1;
    q.line2 = "Merge: keep them.";
    q.line3 = "Replace: clear them first.";
    q.b2_label = "Merge";
    q.b3_label = "Replace";
    q.b3_highlight = 1;
    q.check = check;
    q.answer = answer;
    if (!dialog_open() && dialog_ask(&q) == 0) return 0;
    zov_log("%s: a question is open -- no paste\n", what);
    return -1;
}
void stepjobs_snapshot() {
    if (stepscr_snapshot) stepscr_snapshot();
}

// Only computes addresses from the base and calls nothing, so running it again with the same base
// is harmless.
void stepscr_jobs_init(uint64_t base) {
    g_sj.base = base;
    auto at = [base](uint64_t off) { return reinterpret_cast<void*>(base + off); };
    g_sj.event_list = reinterpret_cast<decltype(g_sj.event_list)>(at(event_list));
    g_sj.cursor_set = reinterpret_cast<decltype(g_sj.cursor_set)>(at(cursor_set));
    g_sj.select_pad = reinterpret_cast<decltype(g_sj.select_pad)>(at(select_pad));
    g_sj.delete_selected = reinterpret_cast<decltype(g_sj.delete_selected)>(at(delete_selected));
    g_sj.add_note = reinterpret_cast<decltype(g_sj.add_note)>(at(add_note));
    g_sj.replace_event = reinterpret_cast<decltype(g_sj.replace_event)>(at(replace_event));
    g_sj.release_ref = reinterpret_cast<decltype(g_sj.release_ref)>(at(release_ref));
    g_sj.erase_pred = reinterpret_cast<decltype(g_sj.erase_pred)>(at(erase_pred));
    g_sj.stock_filter = base + stock_filter;
    g_sj.set_tc = reinterpret_cast<decltype(g_sj.set_tc)>(at(set_tc));
    g_sj.seq_select = reinterpret_cast<decltype(g_sj.seq_select)>(at(seq_select));
    g_sj.event_copy = reinterpret_cast<decltype(g_sj.event_copy)>(at(event_copy));
    g_sj.map_insert = reinterpret_cast<decltype(g_sj.map_insert)>(at(map_insert));
    g_sj.map_destroy = reinterpret_cast<decltype(g_sj.map_destroy)>(at(map_destroy));
    g_sj.edit_events = reinterpret_cast<decltype(g_sj.edit_events)>(at(edit_events));
}

// The table holds 4-byte entries, so pad 5 is read 20 bytes in. -1 covers a missing program, a pad
// out of range and a failed read.
int stepjobs_pad_note(uint64_t program, int pad) {
    if (!program || pad < 0 || pad > 127) return -1;
    return zov_peek_i32(program + program_pad_to_note + 4 * (uint64_t)pad, -1);
}

int stepjobs_note_pad(uint64_t program, int note) {
    if (!program || note < 0 || note > 127) return -1;
    return zov_peek_i32(program + program_note_to_pad + 4 * (uint64_t)note, -1);
}

namespace {
std::atomic<uint64_t> g_events_read{0};
}

uint64_t stepjobs_events_read() { return g_events_read.load(std::memory_order_relaxed); }

// Counts attempts, failed ones too. A node at or below the null limit is refused before any read.
bool stepjobs_read_event(uint64_t node, host_event* out) {
    g_events_read.fetch_add(1, std::memory_order_relaxed);
    return node > k_peek_null_limit && zov_peek_mem(node + node_event, out, sizeof *out) == 0;
}

uint64_t stepjobs_list(const stepscr_context* c) {
    if (!g_sj.event_list || !c->sequence || !c->track) return 0;
    return g_sj.event_list(c->sequence, c->track, 0);
}

void stepjobs_ensure() {
    // the bodies find the host themselves when the step screen did not hand the base over
    if (!g_sj.base && zov_host_base()) stepscr_jobs_init(zov_host_base());
}

// Returns 1 only with a complete context; after 0 some fields may be filled and must not be used.
// It also updates the shared window and bank state, so it is more than a plain read.
int stepscr_gather(stepscr_context* c) {
    stepjobs_ensure();
    memset(c, 0, sizeof *c);
    if (!g_sj.base) return 0;
    c->selected_pad = -1;
    c->project = padroute_project();
    c->controller = context_stepedit_object();
    if (c->project) {
        c->track = zov_peek_ptr(c->project + project_track);
        c->sequence = zov_peek_ptr(c->project + project_sequence);
    }
    if (c->track) c->program = zov_peek_ptr(c->track + track_program);
    const uint64_t pb = context_padbank_object();
    const uint64_t bank_obj = pb ? zov_peek_ptr(pb + padbank_object) : 0;
    if (!c->controller || !c->sequence || !c->program || !bank_obj) return 0;
    // The object's first word must be the drum program's table address, which turns away every
    // other program type.
    if (zov_peek_ptr(c->program) != g_sj.base + drum_vt) return 0;
    c->bank = (int32_t)(zov_peek_u32(bank_obj + padbank_bank, 0) & 7);
    c->selected_pad = zov_peek_i32(c->project + project_selected_pad, -1);
    const int rows = g_link.pv_rows->load() == 4 ? 4 : 8;
    // The window is the group of rows holding the selected pad: pad 21 in bank 1 is the sixth pad
    // there, so it is in window 1 with 4 rows and window 0 with 8. A selection in another bank
    // gives window 0.
    int window = c->selected_pad >= 0 && c->selected_pad / 16 == c->bank
                     ? (c->selected_pad % 16) / rows
                     : 0;
    const int last = g_link.last_bank->load();
    // On a bank change the window shown last becomes the override, so the view keeps its place
    // instead of jumping to the selected pad's window. This must run before the new window and
    // bank are stored below.
    if (g_link.window_override->load() == -1 && last >= 0 && last != c->bank)
        g_link.window_override->store(g_link.pad_window->load());
    const int ov = g_link.window_override->load();
    if (ov >= 0) window = ov;
    g_link.pad_window->store(window);
    g_link.last_bank->store(c->bank);
    c->window = window;
    // First pad in view: 4 rows, window 1 and bank 1 give 4 + 16 = 20.
    c->first_pad = rows * window + c->bank * 16;
    return 1;
}

uint64_t stepscr_tree_next(uint64_t node) {
    // the host's sorted tree: leftmost of the right subtree, else the first ancestor reached
    // from a left child
    uint64_t r = zov_peek_ptr(node + node_right);
    if (r) {
        // The limit of 64 steps, here and in the climb below, ends the loop even if the links form
        // a circle.
        for (int i = 0; i < 64; i++) {
            const uint64_t l = zov_peek_ptr(r + node_left);
            if (!l) break;
            r = l;
        }
        return r;
    }
    uint64_t x = node, y = zov_peek_ptr(node + node_parent);
    for (int i = 0; i < 64 && y && x == zov_peek_ptr(y + node_right); i++) {
        x = y;
        y = zov_peek_ptr(y + node_parent);
    }
    return y;
}

template <typename F> void walk(uint64_t list, F fn) { stepjobs_walk(list, fn); }

// Counts events before tick to, starting from the head of the list, that the invoker accepts. The
// invoker gets the address of a two-word storage with state in the first word, not state itself.
int stepjobs_count(uint64_t list, int64_t to, bool (*invoker)(const void*, const void*), void* state) {
    uint64_t storage[2] = {reinterpret_cast<uint64_t>(state), 0};
    int n = 0;
    walk(list, [&](const host_event& e) {
        if (e.tick >= to) return false;
        n += invoker(storage, &e) ? 1 : 0;
        return true;
    });
    return n;
}

// Only the low byte of kind tells the type; the higher bits are ignored.
static bool is_note(const host_event& e) { return (e.kind & 0xff) == 3; }

// Copies notes with from <= tick < to; a negative note number matches any note. A result equal to
// capacity may mean that more were left out.
int stepscr_notes_in_range(const stepscr_context* c, int note, int64_t from, int64_t to,
                           host_event* out, int capacity) {
    int n = 0;
    walk(stepjobs_list(c), [&](const host_event& e) {
        if (e.tick >= to) return false;
        if (e.tick >= from && is_note(e) && (note < 0 || e.note == note) && n < capacity)
            out[n++] = e;
        return n < capacity;
    });
    return n;
}

// A step owns half a step on each side of its tick: with T 240, step 2 covers 360 to 599, so a
// note exactly halfway belongs to the later step. A negative note is refused here, as the range
// search would take it for any note.
int stepscr_notes_at_step(const stepscr_context* c, int note, int step, int64_t T,
                          host_event* out, int capacity) {
    if (note < 0) return 0;
    const int64_t mid = (int64_t)step * T;
    return stepscr_notes_in_range(c, note, mid - T / 2, mid + T / 2, out, capacity);
}

// Looks up n tick and note pairs in a single walk; ticks must be ascending. For ticks 0, 240, 240
// with notes 36, 36, 38, an event at 240 moves p to 1 and is compared with both pairs there. A
// pair asked for twice is marked twice, and images is written only where found is 1.
int stepjobs_probe_notes(uint64_t list, const int64_t* ticks, const int8_t* notes, int n,
                         uint8_t* found, host_event* images) {
    if (n <= 0) return 0;
    memset(found, 0, (size_t)n);
    const int64_t last = ticks[n - 1];
    int p = 0, hits = 0;
    walk(list, [&](const host_event& e) {
        if (e.tick > last) return false;
        while (p < n && ticks[p] < e.tick) p++;
        if (!is_note(e)) return true;
        for (int j = p; j < n && ticks[j] == e.tick; j++)
            if (!found[j] && notes[j] == e.note) {
                found[j] = 1;
                if (images) images[j] = e;
                hits++;
            }
        // Stops early once each pair is found.
        return hits < n;
    });
    return hits;
}

int stepscr_note_at_tick(uint64_t list, int note, int64_t tick) {
    int found = 0;
    walk(list, [&](const host_event& e) {
        if (e.tick > tick) return false;
        if (e.tick == tick && is_note(e) && e.note == note) found = 1;
        return !found;
    });
    return found;
}

// Deletes the step's notes one by one through the host's cursor and selection, and returns how
// many deletions were made. The context must come from a successful stepscr_gather.
int stepscr_clear_at_cursor(const stepscr_context* c, int step, int pad, int note, int64_t T) {
    int cleared = 0;
    host_event e;
    // Searches anew each time because a deletion changes the list. The limit of 8 ends the loop if
    // a note will not go away.
    while (cleared < 8 && stepscr_notes_at_step(c, note, step, T, &e, 1) == 1) {
        g_sj.cursor_set(c->controller, (int64_t)step * T);
        // If the cursor did not arrive at the step, the selection would belong to another one and
        // the wrong event would be deleted.
        if (zov_peek_i32(c->controller + ctl_cursor_step, -1) != step) break;
        g_sj.select_pad(c->controller, (uint32_t)pad);
        const int32_t sel = zov_peek_i32(c->controller + ctl_selected, -1);
        const uint64_t b = zov_peek_ptr(c->controller + ctl_sel_begin);
        const uint64_t en = zov_peek_ptr(c->controller + ctl_sel_end);
        host_event s;
        // The selection must lie inside the list, be readable and be a note of the wanted pitch
        // before anything is deleted.
        const bool ok = sel >= 0 && b && en > b && (uint64_t)sel < (en - b) / sizeof(host_event) &&
                        zov_peek_mem(b + (uint64_t)sel * sizeof(host_event), &s, sizeof s) == 0 &&
                        is_note(s) && s.note == note;
        if (!ok) {
            zov_log("stepscr: step %d pad %d: selection %d is not its note -- no clear\n", step,
                    pad + 1, sel);
            break;
        }
        g_sj.delete_selected(c->controller);
        cleared++;
    }
    return cleared;
}

// Builds the part after the action: sequence index 0, mask binary 1010 and pad 20 give "S01/T02+1
// B05", the lowest track plus the number of others. A negative pad is left out. The buffer must
// hold 64 bytes.
void stepscr_undo_text(char* buffer, const stepscr_context* c, const char* action,
                       uint32_t track_mask, int pad) {
    char second[48];
    const int seq = zov_peek_i32(c->sequence + sequence_index, 0) + 1;
    int track = 0, extra = 0;
    // The bit count functions need a nonzero mask; a zero mask means the context's own track.
    if (track_mask) {
        track = __builtin_ctz(track_mask) + 1;
        extra = __builtin_popcount(track_mask) - 1;
    } else {
        track = undo_track_no(c->track);
    }
    int n = snprintf(second, sizeof second, "S%02d/T%02d", seq, track);
    // snprintf returns the length it wanted, so n can pass the buffer's size; the test keeps the
    // remaining size from wrapping.
    if (extra > 0 && n < (int)sizeof second)
        n += snprintf(second + n, sizeof second - n, "+%d", extra);
    if (pad >= 0 && n < (int)sizeof second)
        snprintf(second + n, sizeof second - n, " %c%02d", 'A' + (pad / 16) % 8, pad % 16 + 1);
    undo_name(buffer, 64, action, second);
}

// Returns 0 without an undo manager, leaving out all zero. On 1 the scope is open and has to be
// ended with stepjobs_undo_close. The two strings are freed here once the host call returns.
int stepscr_undo_open(uint64_t writer, const char* name, host_undo_scope* out) {
    memset(out, 0, sizeof *out);
    const uint64_t manager = writer ? zov_peek_ptr(writer + writer_undo) : 0;
    if (!manager || !g_hc.undo_begin) return 0;
    host_string n{}, empty{};
    hostcall_string_make(&n, name);
    hostcall_string_make(&empty, "");
    *out = g_hc.undo_begin(manager, &n, &empty);
    hostcall_string_free(&n);
    hostcall_string_free(&empty);
    return 1;
}

void stepjobs_undo_close(host_undo_scope* scope) {
    if (g_hc.undo_end) g_hc.undo_end(scope);
}

// A single cleared note shows nothing, so the plural is right whenever a number is printed.
void stepscr_clear_popup(int count, const char* label, int64_t from, int64_t to) {
    if (count == 1) return;
    char a[16], b[16], text[96];
    stepjobs_tick_text(a, sizeof a, from);
    stepjobs_tick_text(b, sizeof b, to);
    if (count > 0)
        snprintf(text, sizeof text, "Cleared %d note%s\n%s  %s-%s", count, "s", label, a, b);
    else
        snprintf(text, sizeof text, "Nothing to clear\n%s  %s-%s", label, a, b);
    context_popup("", text);
}

// Returns the TC object only if the grid's divisions and its enum agree: 16 divisions is index 5,
// so the enum must be 5 too. On 0 out_enum is not written.
uint64_t stepscr_grid_enum(const stepscr_context* c, int* out_enum) {
    static const int per_bar[11] = {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96};
    const uint64_t grid = zov_peek_ptr(c->controller + ctl_grid);
    const uint64_t holder = grid ? zov_peek_ptr(grid + grid_tc_holder) : 0;
    const uint64_t tc = holder ? zov_peek_ptr(holder + tc_object) : 0;
    float div = 0;
    if (!tc || zov_peek_mem(grid + grid_divisions, &div, 4) != 0) {
        zov_log("stepscr: grid: divisions %.1f / enum %d do not match -- no change\n", div, -1);
        return 0;
    }
    const int en = zov_peek_i32(tc + tc_enum, -1);
    const int d = (int)div;
    int index = -1;
    for (int i = 0; i < 11; i++)
        if (per_bar[i] == d) index = i;
    if (index < 0 || index != en) {
        zov_log("stepscr: grid: divisions %.1f / enum %d do not match -- no change\n", div, en);
        return 0;
    }
    *out_enum = en;
    return tc;
}

// Rebinds to our own values before resetting them, so a state bound by an earlier test is no
// longer reached.
void stepjobs_reset_for_test() {
    g_link = own_link();
    own_state& s = g_own;
    s.dirty = 0, s.pv_copy = 0, s.tv_copy = 0, s.zoom = 0, s.pv_rows = 8, s.window_override = -1;
    s.last_bank = -1, s.pad_window = 0, s.shown = 0, s.view = 0, s.tv_zoom = 0, s.zoom_in_host = 0;
    s.tc_user = -1, s.tc_ours_a = -1, s.tc_ours_b = -1, s.tc_user_saved = -1, s.tc_zoom_value = -1;
    s.tc_holder = 0, s.tc_save_holder = 0;
}
