// The step screen's edit jobs: the job record, the job context every body gathers first, the
// host event helpers they share, and the link through which the step screen hands over the
// state the bodies read and change.
#pragma once
#include "core/api.h"
#include "core/peek.h"
#include "core/records.h"

#include <atomic>
#include <cstdio>

// One edit request (the step screen's queue holds copies of it).
struct stepscr_job {
    int32_t type;
    int32_t pad;
    int32_t step;
    int32_t row;
    float velocity;
    int32_t moved;
    int32_t page;
    int32_t mask;
    int32_t serial;
    int32_t reserved;
    int64_t start;
    int64_t end;
    int32_t vel_change;
    int32_t range_gesture;
    int32_t kind;
    int32_t value;
    int64_t amount;
    int32_t pad_mask;
    int32_t first_step;
    int32_t last_step;
    int32_t bank;
    int64_t step_ticks;
};

// A position in ticks as the step screens write it: bar.beat.sixteenth, from 1.1.1.
inline void stepjobs_tick_text(char* out, size_t n, int64_t t) {
    snprintf(out, n, "%d.%d.%d", (int)(t / 3840 + 1), (int)((t % 3840) / 960 + 1),
             (int)((t % 960) / 240 + 1));
}

// A host event, copied whole.
struct host_event {
    int64_t tick;
    uint32_t kind; // low byte 0-2 automation, 3 note; bit 8 anchor point
    uint32_t pad0;
    union {
        float velocity; // note
        int32_t pad_note; // automation: note of its pad
    };
    float value;
    int32_t param;
    uint32_t pad1;
    int64_t pad2;
    int64_t length;
    int8_t note;
    uint8_t spare[7];
};
static_assert(sizeof(host_event) == 56, "the host's event is 56 bytes");

// What every body gathers first.
struct stepscr_context {
    uint64_t project;
    uint64_t controller;
    uint64_t track;
    uint64_t sequence;
    uint64_t program;
    int32_t first_pad;
    int32_t window;
    int32_t bank;
    int32_t selected_pad;
};

namespace stepjobs_off {
constexpr uint64_t event_list = 0x2957ae0;
constexpr uint64_t cursor_set = 0x15814a0;
constexpr uint64_t select_pad = 0x1581590;
constexpr uint64_t delete_selected = 0x1580470;
constexpr uint64_t add_note = 0x1581960;
constexpr uint64_t replace_event = 0x194fbb0;
constexpr uint64_t release_ref = 0x123bca0;
constexpr uint64_t erase_pred = 0x19630b0;
constexpr uint64_t stock_filter = 0x14968f0;
constexpr uint64_t set_tc = 0x13c0050;
constexpr uint64_t seq_select = 0x2120c00;
constexpr uint64_t event_copy = 0x1971e60;  // (destination, source event)
constexpr uint64_t map_insert = 0x19729b0;  // (map, pair {old event, new event})
constexpr uint64_t map_destroy = 0x21cb470; // (root)
constexpr uint64_t edit_events = 0x19500e0; // -> {command, reference}
constexpr uint64_t drum_vt = 0x6ec6860;
constexpr uint64_t sequencer_vt = 0x6e7f2d0;
// objects
constexpr uint64_t project_track = 320, project_sequence = 456, project_selected_pad = 1280,
                   project_sequences = 4700;
constexpr uint64_t track_program = 3000, track_type = 3008;
constexpr uint64_t sequence_index = 1152;
constexpr uint64_t program_pad_to_note = 4776, program_note_to_pad = 5288;
constexpr uint64_t padbank_object = 320, padbank_bank = 344;
constexpr uint64_t ctl_insert_tick = 112, ctl_step_ticks = 120, ctl_length = 144, ctl_list = 192,
                   ctl_cursor_step = 228, ctl_selected = 292, ctl_writer = 576, ctl_grid = 600,
                   ctl_sel_begin = 640, ctl_sel_end = 648;
constexpr uint64_t writer_sequencer = 80, writer_undo = 96;
constexpr uint64_t grid_divisions = 260, grid_tc_holder = 2376, tc_object = 992, tc_enum = 36;
constexpr uint64_t list_end = 104, list_first = 120, list_count = 136, list_clip_back = 1672;
constexpr uint64_t node_parent = 8, node_left = 16, node_right = 24, node_event = 32;
constexpr uint64_t eraser_writer = 40, eraser_object = 48, object_program = 184,
                   object_clip = 976;
} // namespace stepjobs_off

// The step screen's state the bodies use, handed over by the step screen (stepscr_jobs_bind).
// Until it binds, the bodies use a private copy with the step screen's start values.
struct stepscr_jobs_link {
    std::atomic<int32_t>* dirty;
    std::atomic<int32_t>* pv_copy;
    std::atomic<int32_t>* tv_copy;
    std::atomic<int32_t>* zoom;
    std::atomic<int32_t>* pv_rows;
    std::atomic<int32_t>* window_override;
    std::atomic<int32_t>* last_bank;
    std::atomic<int32_t>* pad_window;
    std::atomic<int32_t>* shown;
    std::atomic<int32_t>* view;
    std::atomic<int32_t>* tv_zoom;
    std::atomic<int32_t>* zoom_in_host;
    // time_correct_aside
    std::atomic<int32_t>* tc_user;
    std::atomic<int32_t>* tc_ours_a;
    std::atomic<int32_t>* tc_ours_b;
    std::atomic<int32_t>* tc_user_saved;
    std::atomic<int32_t>* tc_zoom_value;
    std::atomic<uint64_t>* tc_holder;
    std::atomic<uint64_t>* tc_save_holder;
    // the Pad View gesture as the input side keeps it
    std::atomic<int32_t>* pv_gesture_serial;
    std::atomic<int32_t>* pv_gesture_active;
    std::atomic<int32_t>* held_steps;
};

ZOV_WEAK void stepscr_jobs_bind(const stepscr_jobs_link* link);
ZOV_API void stepscr_jobs_init(uint64_t base);
// Runs the body of a job type other than 0, 1 and 14 (the runner's own).
ZOV_WEAK void stepscr_job_body(const stepscr_job* job);
// 1 when stepscr_job_body has a body for this type (never for 0, 1 and 14).
ZOV_WEAK int stepscr_job_has_body(int type);

// Shared helpers.
ZOV_API int stepscr_gather(stepscr_context* c);
ZOV_API uint64_t stepscr_tree_next(uint64_t node);
ZOV_API int stepscr_notes_at_step(const stepscr_context* c, int note, int step, int64_t T,
                                  host_event* out, int capacity);
ZOV_API int stepscr_notes_in_range(const stepscr_context* c, int note, int64_t from, int64_t to,
                                   host_event* out, int capacity);
ZOV_API int stepscr_note_at_tick(uint64_t list, int note, int64_t tick);
ZOV_API int stepscr_clear_at_cursor(const stepscr_context* c, int step, int pad, int note,
                                    int64_t T);
ZOV_API void stepscr_undo_text(char* buffer, const stepscr_context* c, const char* action,
                               uint32_t track_mask, int pad);
ZOV_API void stepscr_clear_popup(int count, const char* label, int64_t from, int64_t to);
ZOV_API uint64_t stepscr_grid_enum(const stepscr_context* c, int* out_enum);

// A pads x steps selection as ticks and notes: [from, to) and a 128-bit note mask.
struct stepscr_range {
    int64_t from, to;
    uint64_t notes[2];
};
// 1 when the job's pad_mask gives a range with at least one note (T ticks a step, from offset);
// 0 for a selection of another bank (logged) or when no pad has a note.
ZOV_API int stepscr_selection_range(const stepscr_context* c, const stepscr_job* job, int64_t T,
                                    int64_t offset, stepscr_range* out);
// Moves notes through the host's edit-events command, the pad automation under each moved note
// with it. Returns the events mapped (0: nothing moved); *points gets the automation points.
ZOV_API int stepscr_nudge_events(uint64_t writer, uint64_t list, const host_event* old_notes,
                                 const host_event* new_notes, int count, const char* word,
                                 int* points);
// The note events of a list with from <= tick < to, any note.
ZOV_API int stepscr_range_notes(uint64_t list, int64_t from, int64_t to, host_event* out,
                                int capacity);
// Track View gestures: marks the selection's notes once per gesture (-1: more than 512, none
// marked; the last argument is unused), and finds a track's marked notes as they lie now.
ZOV_API int stepscr_track_mark(const stepscr_job* job, const stepscr_context* c,
                               const uint64_t* tracks, int count, int unused);
ZOV_API int stepscr_track_refind(uint64_t list, int track, host_event* out);
void stepscr_tv_reset_for_test();
// The commit body's record, for tests and the snapshot.
void stepscr_pv_applied_reset_for_test();

// Track View automation (job 15): the question's UI-thread update, the filter a kind needs on an
// entry's program (its slot, -1 when it cannot go on), and the popup that names added filters.
ZOV_API void stepscr_automate_update();
ZOV_API int stepscr_automate_ensure(int entry, int kind);
ZOV_API void stepscr_automate_popup(const char* title, const char* text);
// Tests: the question's settings back to their start values; one of them (0 Start %, 1 End %,
// 2 kind, 3 curve, 4 the preview percent).
void stepscr_automate_reset_for_test();
int stepscr_automate_setting_for_test(int which);

// Pad View bodies.
ZOV_API void stepscr_pv_clear(const stepscr_job* job);
ZOV_API void stepscr_pv_rec(const stepscr_job* job);
ZOV_API void stepscr_pv_copy(const stepscr_job* job);
ZOV_API void stepscr_pv_paste(const stepscr_job* job);
ZOV_API void stepscr_pv_grid(const stepscr_job* job);
ZOV_API void stepscr_pv_erase_page(const stepscr_job* job);
ZOV_API void stepscr_pv_seq_select(const stepscr_job* job);
ZOV_API void stepscr_pv_zoom(const stepscr_job* job);

// Inside the module: the host calls and the link.
struct stepjobs_edit_result {
    uint64_t command, reference; // a null command: nothing was done
};
struct stepjobs_host {
    uint64_t base;
    uint64_t (*event_list)(uint64_t seq, uint64_t track, uint64_t zero);
    void (*cursor_set)(uint64_t controller, int64_t tick);
    void (*select_pad)(uint64_t controller, uint32_t pad);
    void (*delete_selected)(uint64_t controller);
    void (*add_note)(uint64_t controller, uint32_t pad, uint32_t zero, float velocity);
    uint64_t (*replace_event)(uint64_t writer, uint64_t list, const host_event* old_ev,
                              const host_event* new_ev);
    void (*release_ref)(uint64_t ref);
    void (*erase_pred)(uint64_t writer, uint64_t clip, void* predicate, const void* name);
    uint64_t stock_filter;
    void (*set_tc)(uint64_t holder, uint32_t tc);
    void (*seq_select)(uint64_t sequencer, int32_t index, int32_t a, int32_t b, int32_t c);
    void (*event_copy)(void* destination, const void* source);
    void (*map_insert)(void* map, const void* pair);
    void (*map_destroy)(uint64_t root);
    stepjobs_edit_result (*edit_events)(uint64_t writer, uint64_t list, void* remove, void* add, void* map,
                     const void* name, const void* second, int32_t mode, int32_t flag);
};
extern stepjobs_host g_sj;
const stepscr_jobs_link& stepjobs_link();
void stepjobs_dirty();
// The PASTE question over a range that has notes (Merge on B2, Replace on B3); 0 when it is up,
// -1 (with "<what>: a question is open -- no paste") when another question is.
// Gather plus the Step Edit checks for a job body; logs with the body's word when not ready.
bool stepjobs_ready(stepscr_context* c, const char* word);
int stepjobs_ask_paste(const char* line1, dialog_check_fn check, dialog_answer_fn answer,
                       const char* what);
void stepjobs_ensure();
void stepjobs_snapshot();
// Note of a pad in the program (-1 unreadable), and a 56-byte event read.
int stepjobs_pad_note(uint64_t program, int pad);
int stepjobs_note_pad(uint64_t program, int note);
bool stepjobs_read_event(uint64_t node, host_event* out);
// Events the job walks have read so far: tests and benchmarks hold each job to a few walks.
uint64_t stepjobs_events_read();
// Calls fn(event) in tick order until it answers false: at most the list's count of nodes, up
// to the end marker.
template <typename F> void stepjobs_walk(uint64_t list, F fn) {
    if (!list) return;
    const uint64_t end = list + stepjobs_off::list_end;
    const int64_t count = zov_peek_i64(list + stepjobs_off::list_count, 0);
    uint64_t node = zov_peek_ptr(list + stepjobs_off::list_first);
    for (int64_t i = 0; i < count && node && node != end; i++) {
        host_event e;
        if (!stepjobs_read_event(node, &e) || !fn(e)) return;
        node = stepscr_tree_next(node);
    }
}
// One walk for many exact-tick questions: probe i (ticks ascending) is found when a note event
// of notes[i] starts at ticks[i]; images[i] (when images is not null) gets the first such event.
// Returns the probes found.
int stepjobs_probe_notes(uint64_t list, const int64_t* ticks, const int8_t* notes, int n,
                         uint8_t* found, host_event* images);
uint64_t stepjobs_list(const stepscr_context* c);
// Events before tick `to` for which a predicate function object's invoker answers true.
int stepjobs_count(uint64_t list, int64_t to, bool (*invoker)(const void*, const void*), void* state);
// Host undo groups on a writer.
#include "core/hostcall.h"
ZOV_API int stepscr_undo_open(uint64_t writer, const char* name, host_undo_scope* out);
void stepjobs_undo_close(host_undo_scope* scope);
// Tests: back to the private state.
void stepjobs_reset_for_test();
