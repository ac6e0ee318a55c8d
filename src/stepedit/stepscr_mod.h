// Inside the step screen module: the shared state, the gesture records and the module's
// internal calls between its files.
#pragma once
#include "core/records.h"
#include "stepedit/stepscr.h"

#include <atomic>
#include <pthread.h>

using a32 = std::atomic<int32_t>;
using a64 = std::atomic<int64_t>;

struct time_correct_aside {
    a32 user{-1};
    a32 ours_a{-1};
    a32 ours_b{-1};
    a32 user_saved{-1};
    a32 zoom_value{-1};
    std::atomic<uint64_t> holder{0};      // the grid holder Record Quantize reads
    std::atomic<uint64_t> save_holder{0}; // the grid holder used at save time
};

struct stepscr_state {
    a32 view{0}, open{0}, shown{0}, nr_over{0}, debug{0}, shift{0}, dirty{0};
    a32 band_first{0}, band_last{0}, band_top{0};
    a32 pv_rows{8}, tv_rows{8}, zoom{0}, grid_tc{5}, overview_index{0}, tv_zoom{0};
    a32 page{0}, cursor_step{0}, pv_pages{0}, pv_steps{0};
    a32 window_override{-1}, row_override{-1}, last_bank{-1}, pv_copy{0};
    a32 range_state{0}, range_bank{0}, range_first{0}, range_last{0}, range_mask{0},
        range_extra{0}, range_anchor_pad{0}, range_anchor_step{0};
    a32 held_steps{0};
    a32 tv_first_bar{0}, tv_row{0};
    a64 tv_cursor{0};
    a32 tv_sel_state{0}, tv_sel_mask{0}, tv_sel_extra{0}, tv_anchor_row{0};
    a64 tv_sel_start{0}, tv_sel_end{0}, tv_anchor_tick{0};
    a32 tv_track_count{0};
    a64 seq_len{0};
    a32 tv_copy{0}, tv_pick_pending{0}, tv_sync_row{0}, follow_paused{0};
    a64 playhead{-1};
    a32 erase_q_state{0}, erase_q_pad{0}, erase_q_page{0}, erase_q_consumed{0};
    a64 erase_q_ticks{0}, erase_q_time{0};
    a32 last_knob[4] = {};
    a32 pad_marked[16] = {};
    a32 pad_window{-1};
    a32 consumed[128] = {};
    a32 swallow_pads{0}, step_pads_down{0};
    a32 erase_held{0}, erase_used{0};
    a32 seq_held{0}, seq_used{0}, seq_delta{0}, seq_shift{0};
    a32 riruve_held{0}, riruve_used{0};
    a64 riruve_time{0};
    a32 project_changed{0}, zoom_in_host{0};
    a32 snapshot_pending{0}, led_pending{0};
    std::atomic<uint64_t> led_word{0};
    a32 pv_serial{0}, pv_active{0}; // the Pad View gesture as the commit jobs see it
    a32 grid_pick_pos{-1};
    a64 grid_pick_ms{0};
};

// Pad View gesture: guarded by g_gesture_lock.
struct pv_gesture {
    int32_t state, serial, row, page, step_mask, outline_mask, range_mask, range_first,
        range_last, knob_started, bank, active, changed, erased, committed;
    int64_t nudge, length;
    int32_t vel;
    int64_t nudge_sent, length_sent;
    int32_t vel_sent;
    int64_t last_turn;
    int32_t nudge_steps, nudge_fine, length_steps, length_fine, vel_value;
    int64_t base_tick, base_length;
};

// Track View gesture: same lock.
struct tv_gesture {
    int32_t active, serial, mask;
    int64_t start, end;
    int64_t nudge, length;
    int32_t vel;
    int64_t nudge_sent, length_sent;
    int32_t vel_sent, committed, nudge_ready, edit_ready;
    int32_t nudge_units, nudge_fine, length_units, length_fine, vel_value;
    int64_t base_tick, base_length, last_turn;
};

// Takeover records, one per knob source.
enum {
    KT_PV_NUDGE,
    KT_PV_FINE,
    KT_PV_LENGTH,
    KT_PV_LFINE,
    KT_PV_VEL,
    KT_PV_GRID,
    KT_PV_ZOOM,
    KT_TV_NUDGE,
    KT_TV_FINE,
    KT_TV_LENGTH,
    KT_TV_LFINE,
    KT_TV_VEL,
    KT_TV_ZOOM,
    KT_COUNT
};

extern stepscr_state g_ss;
extern time_correct_aside g_tca;
extern stepscr_host_fns g_sh;
extern pthread_mutex_t g_gesture_lock; // taken before the queue or the snapshot lock
extern pthread_mutex_t g_snap_lock;
extern pv_gesture g_pvg;
extern tv_gesture g_tvg;
extern knob_takeover g_kt[KT_COUNT];
extern std::atomic<int> g_arrow[3]; // the record each knob column shows (-1 none)
extern stepscr_snapshot_record g_snap; // the shared snapshot, under g_snap_lock

inline void ss_dirty() { g_ss.dirty.fetch_add(1, std::memory_order_acq_rel); }
int64_t stepscr_now_ms();

// Queues both jobs or neither (a Cut must never erase what its copy did not take).
int stepscr_job_push_pair(const stepscr_job* first, const stepscr_job* second);
// 1 when jobs of this type have a body in this build; else 0, said once per type in the log.
int stepscr_job_usable(int type);

// Input helpers shared between the button, pad and knob files.
int64_t stepscr_overview_ticks();
int stepscr_focused_pad();
int stepscr_range_counts();
void stepscr_range_extend();
void stepscr_range_start(int state);
void stepscr_tv_refresh();
void stepscr_tv_cursor_move(int columns);
int stepscr_tv_fix();
int stepscr_range_fix();
int stepscr_wheel(int value, int shift);

// Gestures (callers hold g_gesture_lock unless the name says _locked... they take it).
void stepscr_pv_start(int state, int step_mask);
int stepscr_pv_commit(int final_commit);
void stepscr_pv_end();
void stepscr_pv_drop();
void stepscr_tv_commit(int final_commit);
void stepscr_tv_commit_end();
void stepscr_tv_drop();
// Take the gesture lock and end a pending Pad View knob gesture (states 2 and 3).
void stepscr_pv_end_knob();
int64_t stepscr_snap_length(int64_t base, int64_t units, int64_t unit, int floor_on);

// Worker side.
void stepscr_worker_pass();
void stepscr_worker_reset(); // tests
void stepscr_paint(int page, int focused_row, int zoom);
void stepscr_pad_leds_job(void*);
// The worker's copy the painter reads, its canvas and what it last drew.
extern stepscr_snapshot_record g_wsnap;
constexpr int k_canvas_w = 320, k_canvas_h = 227, k_canvas_y = 13;
extern uint32_t g_canvas[k_canvas_w * k_canvas_h];
extern int g_pos_x, g_pos_w; // the header position text, for partial updates
extern int64_t g_pos_value;  // the position the header shows

// Tests: the clock and a reset of every field to its start value.
void stepscr_set_clock_for_test(int64_t (*now)());
void stepscr_reset_for_test();
