// Inside the track-selection module: its state and host calls, shared by its files.
#pragma once
#include "tracks/trksel.h"

#include <atomic>

namespace trksel_off {
constexpr uint64_t set_track = 0x28fa760;
constexpr uint64_t select_seq = 0x2120c00;
constexpr uint64_t seq_by_index = 0x2909be0;
constexpr uint64_t widget_update = 0x1149880;
constexpr uint64_t label_update = 0x1655ad0;
constexpr uint64_t led_set = 0x14a5cc0;
constexpr uint64_t bool_set = 0x13ae070;
constexpr uint64_t pad_bank_fn = 0x14d78b0;
constexpr uint64_t pad_handler = 0x159f010;
constexpr uint64_t seq_plays = 0x2104370;
constexpr uint64_t shift_led = 0x14bdee0;
constexpr uint64_t pad_bank_led = 0x14bd0c0;
constexpr uint64_t submit = 0x19d0a00;
constexpr uint64_t track_sync = 0x15131f0;
constexpr uint64_t mute_mode = 0x1530a60;
constexpr uint64_t save = 0x1d409a0;
constexpr uint64_t screen_a = 0x6e1f400; // stock screens where SEQ is taken too
constexpr uint64_t screen_b = 0x6e1d3f0;
constexpr uint64_t sequencer_vt = 0x6e7f2d0;
// the selection label: its pad-label call and the label and name-field bounds calls
constexpr uint64_t label_site = 0x1655b44, pad_label = 0x2d444e0;
constexpr uint64_t lbounds_site = 0x1660468, nbounds_site = 0x1660490, bounds = 0x1160fc0;
// the text side: the draw-text call of the widgets, the Song rows, the sequence copy
constexpr uint64_t paint_site = 0x1138a8c, draw_text = 0x1081280;
constexpr uint64_t song_site = 0x16a0e88, song_callee = 0xf22b90;
constexpr uint64_t copy_seq = 0x1976790;
constexpr uint64_t text_width = 0x107c6f0, style_colour = 0x11353f0, pen_colour = 0x102d5e0;
constexpr uint64_t text_append = 0xf213c0, name_set = 0x13bf450;
constexpr uint64_t seq_screen_vt = 0x6e23e38; // the main sequence screen
} // namespace trksel_off

// Host fields.
namespace trksel_f {
constexpr uint64_t proj_track = 320, proj_seq = 456, proj_nseq = 4700;
constexpr uint64_t seq_name = 216, seq_index = 1152;
constexpr uint64_t pb_held = 176, pb_used = 344, pb_bank = 320, bank_no = 344;
constexpr uint64_t label_widget = 4752, label_word = 4792, name_widget = 5176, name_word = 5216;
constexpr uint64_t track_name = 2080, seq_name_prop = 136;
constexpr uint64_t seq_label = 3016, seq_label_word = 3056; // in the main sequence screen
} // namespace trksel_f

using ts_set_track_fn = void (*)(uint64_t project, uint64_t track);
using ts_select_seq_fn = void (*)(uint64_t seqr, int64_t index, int64_t m1, int64_t z0,
                                  int64_t z1);
using ts_seq_by_index_fn = uint64_t (*)(uint64_t project, int64_t index);
using ts_widget_fn = void (*)(uint64_t widget, uint64_t zero, uint64_t word);
using ts_obj_fn = void (*)(uint64_t object);
using ts_led_fn = void (*)(uint64_t led, uint64_t level);
using ts_bool_fn = void (*)(uint64_t property, uint64_t value);
using ts_fn4 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using ts_fn2 = uint64_t (*)(uint64_t, uint64_t);

// The module's fields beyond those the pad dispatcher shares (trksel_state): the SEQ wheel delta
// lives in trksel_state.seq_queue and the pad target in trksel_state.pick_pad.
struct trksel_module {
    uint64_t base;
    std::atomic<int64_t> seq_press_ms;
    std::atomic<int32_t> seq_wheel_moved;
    std::atomic<int32_t> seq_apply_pending;
    std::atomic<int32_t> queued_seq{-1};
    std::atomic<int32_t> pick_made;
    std::atomic<int32_t> pick_pending;
    std::atomic<int32_t> bank_delta;
    std::atomic<int32_t> bank_wheel_moved;
    std::atomic<int32_t> grid_latched;
    std::atomic<int32_t> grid_used;
    std::atomic<int32_t> move_swallow[2];
    std::atomic<int32_t> label_pad{-1};
    std::atomic<int32_t> led_held;
    std::atomic<uint64_t> padbank_obj;
    // host functions
    ts_set_track_fn set_track;
    ts_select_seq_fn select_seq;
    ts_seq_by_index_fn seq_by_index;
    ts_widget_fn widget_update;
    ts_obj_fn label_update;
    ts_led_fn led_set;
    ts_bool_fn bool_set;
    // stock paths of the wraps
    std::atomic<ts_fn4> stock_seq, stock_shiftled, stock_submit, stock_tsync;
    std::atomic<ts_fn2> stock_mutemode, stock_settrack;
};
extern trksel_module g_ts;
// The record the pad dispatcher shares (declared weak on its side).

inline int ts_load(const std::atomic<int32_t>& w) { return w.load(std::memory_order_acquire); }
int64_t trksel_now_ms();
bool trksel_verbose();
uint64_t trksel_padbank();
bool trksel_really_held();
int trksel_bank_no(uint64_t padbank); // 0-7, -1 unknown
void trksel_mark_used();
void trksel_post_refresh();
bool trksel_question();
// The position of the project's current track among the drum tracks (-1 none); fills tracks.
int trksel_tracks(uint64_t project, uint64_t tracks[16], int* count);
int trksel_seq_index(uint64_t project); // current sequence index, -2 unknown
// Sequence name into buf (empty when none); 0 when the sequence has no readable name.
int trksel_seq_name(uint64_t sequence, char* buf, size_t size);
// The characters of the host string at `at` into out (cut to size - 1); 0 when unreadable.
int trksel_string_text(uint64_t at, char* out, size_t size);
// Fills the host function pointers from the base (tests use it without placing hooks).
void trksel_bind(uint64_t base);
// The previewed sequence for current s of n sequences (s itself when no wheel preview applies).
int trksel_seq_preview_for_view(int s, int n);
// The selection label for pad p: "S%02d " of the previewed sequence, "T%02d " of the current (or
// picked) drum track with "+" for a new one, then the pad's bank letter and number.
void trksel_label_text(int pad, char* out, size_t size);
// Places the label redirect, and (last of all) the two bounds redirects; tests bind the base only.
void trksel_label_place(uint64_t base);
void trksel_bounds_place(uint64_t base);
void trksel_follow_bind(uint64_t base);
// Places the follow hooks (arm, Mute mode, save).
void trksel_follow_place(uint64_t base);
void trksel_save_place(uint64_t base);
// The name field's cut: the first keep characters (UTF-8), at most 125 bytes and never part of a
// character, trailing blanks dropped, then "..".
void trksel_name_cut(const char* text, int keep, char* out, size_t size);
// The text-side hooks (Song rows and sequence copy; the widget paint after the pad hook).
void trksel_text_place_early(uint64_t base);
void trksel_text_place_paint(uint64_t base);
void trksel_text_bind(uint64_t base);
// The text of the name field for the refresh's log: the name source's, or "(stock)".
void trksel_name_field_text(char* out, size_t size);
// Tests: the widget the paint redirect saw in x19.
void trksel_paint_widget_set(uint64_t widget);
// Tests: the copy wrap's stock path.
void trksel_copy_stock_set(uint64_t fn);
void trksel_text_reset_for_test();
// Tests: state back to the start.
void trksel_reset_for_test();
void trksel_follow_reset_for_test();
