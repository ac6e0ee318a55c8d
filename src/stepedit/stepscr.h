// The step screen over the host's Step Edit: the records the screen, its jobs and its snapshot
// share, and the entry points the dispatchers, the compositor and the side file call.
#pragma once
#include "core/api.h"
#include "stepedit/stepjobs.h"

#include <cstdint>

// Ticks per column of the overview zoom and of Track View: 16 columns span 1, 2, 4 or 8 bars.
inline constexpr int64_t step_column_ticks[4] = {240, 480, 960, 1920};
// The host's Time Correct grid, index 0-10.
inline constexpr int k_tc_count = 11;
inline constexpr int tc_divisions[k_tc_count] = {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96};
inline constexpr const char* tc_names[k_tc_count] = {"Bar",  "1/4",   "1/4T", "1/8",
                                                     "1/8T", "1/16",  "1/16T", "1/32",
                                                     "1/32T", "1/64", "1/64T"};
inline constexpr int64_t tc_ticks(int tc) { return 3840 / tc_divisions[tc]; }

static_assert(sizeof(stepscr_job) == 104, "job record layout");


// How much of a gesture the commit jobs already wrote.
struct stepscr_applied {
    int32_t serial;
    int64_t nudge;
    int64_t length;
    int32_t final_commit;
    int32_t marked; // Track View: a marked-event set exists
    int64_t track_nudge[16]; // Track View: what each drum track's moves wrote (tracks can lag)
};

constexpr int k_snap_events = 768;

struct stepscr_snap_event {
    int32_t row;
    int64_t tick; // from the window start
    int64_t length;
    float velocity;
    int32_t lane;
    int32_t marked;
};

struct stepscr_snapshot_record {
    int32_t valid;
    int32_t bank;
    int32_t window;
    int32_t sel_row;
    int32_t rows;
    int32_t has_sound[8];
    int64_t step;
    int64_t length;
    int64_t host_step;
    int32_t sequence;
    int32_t current_track;
    int32_t sequence_count;
    int32_t page_start;
    int32_t track_count;
    int32_t first_row;
    int32_t preview_row;
    char names[8][8];
    int32_t lanes[8];
    uint32_t colours[8];
    stepscr_applied pv_applied;
    stepscr_applied tv_applied;
    int32_t pad_bank;
    uint16_t pads_with_sound;
    int32_t event_count;
    stepscr_snap_event events[k_snap_events];
};

// Host functions the screen and its jobs call, from the host base.
namespace stepscr_off {
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t event_list = 0x2957ae0;
constexpr uint64_t pad_has_sample = 0x2867600;
constexpr uint64_t set_cursor = 0x15814a0;
constexpr uint64_t add_note = 0x1581960;
constexpr uint64_t set_tc = 0x13c0050;
constexpr uint64_t select_pad_row = 0x1581590;
constexpr uint64_t delete_selected = 0x1580470;
constexpr uint64_t replace_event = 0x194fbb0;
constexpr uint64_t release = 0x123bca0;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
constexpr uint64_t str_make = 0xf535c0;
constexpr uint64_t str_free = 0xf0a290;
constexpr uint64_t erase_pred = 0x19630b0;
constexpr uint64_t erase_filter = 0x14968f0;
constexpr uint64_t note_entry_vfn = 0x1445640; // compared: the note-entry test's virtual slot
} // namespace stepscr_off

// Host objects' fields the screen reads.
namespace stepscr_fld {
constexpr uint64_t ctl_step_ticks = 120, ctl_length = 144, ctl_screen = 192, ctl_cur_step = 228;
constexpr uint64_t ctl_writer = 576, ctl_grid = 600;
constexpr uint64_t prog_pad_note = 4776;
constexpr uint64_t seq_index = 1152, project_seq_count = 4700;
constexpr uint64_t track_name = 2080;
constexpr uint64_t list_end = 104, list_first = 120, list_count = 136;
constexpr uint64_t node_parent = 8, node_left = 16, node_right = 24, node_event = 32;
constexpr uint64_t ev_kind = 8, ev_velocity = 16, ev_length = 40, ev_note = 48;
constexpr uint64_t tc_current = 36, tc_setter = 8;
} // namespace stepscr_fld

struct stepscr_host_fns {
    uint64_t base;
    void (*ui_post)(const void* job);
    uint64_t (*event_list)(uint64_t sequence, uint64_t track, uint64_t zero);
    uint64_t (*pad_has_sample)(uint64_t program, uint64_t pad);
    void (*set_cursor)(uint64_t controller, int64_t tick);
    void (*add_note)(uint64_t controller, uint64_t pad, uint64_t zero, float velocity);
    void (*set_tc)(uint64_t holder, uint64_t tc);
    uint64_t select_pad_row, delete_selected, replace_event, release, undo_begin, undo_end,
        str_make, str_free, erase_pred, erase_filter;
};

// Entry points (the dispatchers', the compositor's, the side file's).
ZOV_WEAK void stepscr_init(uint64_t base);
ZOV_WEAK void stepscr_band(int* first, int* last, int* top);
ZOV_WEAK void stepscr_shift(int down);
ZOV_WEAK int stepscr_seq_held();
ZOV_WEAK void stepscr_view(int track_view);
ZOV_WEAK int stepscr_tc_user();
ZOV_WEAK uint64_t stepscr_tc_holder();
ZOV_WEAK int stepscr_tc_ours(int tc);
ZOV_WEAK int stepscr_tc_set_user(int tc);
ZOV_WEAK void stepscr_project_change(uint64_t a, uint64_t b);
ZOV_WEAK int stepscr_save_begin();
ZOV_WEAK void stepscr_save_end(int value);
ZOV_WEAK int stepscr_note(int note, int velocity, int shift);
ZOV_WEAK int stepscr_pad(int pad, int velocity);
ZOV_WEAK int stepscr_seq_note(int note, int velocity, int shift);
ZOV_WEAK int stepscr_riruve_note(int note, int velocity, int shift);
ZOV_WEAK void stepscr_erase(int down);
ZOV_WEAK void stepscr_erase_combo();
ZOV_WEAK uint64_t stepscr_erase_q_built(uint64_t text, uint64_t length);
ZOV_WEAK int stepscr_erase_q_note(int note, int velocity);
ZOV_WEAK int stepscr_cc(int controller, int value, int shift);

// For the job bodies (UI thread): the queue, the snapshot and the host table.
ZOV_WEAK int stepscr_job_push(const stepscr_job* job);
ZOV_API void stepscr_job_run();
ZOV_WEAK void stepscr_snapshot();
ZOV_API const stepscr_host_fns* stepscr_host();
ZOV_API int stepscr_live();

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void stepscr_pv_commit_job(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_erase(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_nudge(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_copy(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_paste(const stepscr_job* job);
ZOV_WEAK void stepscr_track_automate(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_delete(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_edit(const stepscr_job* job);
ZOV_WEAK void stepscr_tv_rec(const stepscr_job* job);
ZOV_WEAK void stepscr_pv_applied_get(stepscr_applied* out);
ZOV_WEAK void stepscr_tv_applied_get(stepscr_applied* out);
ZOV_WEAK int stepscr_tv_marked(int track_row, int note, int64_t tick);
// 1 when the Pad View gesture's commits hold this note (note, tick as it lies now).
ZOV_WEAK int stepscr_pv_marked(int note, int64_t tick);
