// The user settings: a fixed table of values, six bit masks and three paths, read once from the
// SD card's brinzo.conf at start-up and written back by the settings thread after every change.
#pragma once
#include "core/api.h"

// One row of the fixed table. count: -1 header, 0 opens a sub-page or picker, n > 0 values
// 0..n-1. names: n texts (a null entry is a value that cannot be chosen), or null for plain numbers.
struct settings_row {
    const char* label;
    const char* key;
    int count;
    const char* const* names;
    int def;
};

constexpr int k_settings_rows = 92;
// Rows 0-46 are the page's main list, 47-61 its Shortcuts list; the rest live only in the file.
constexpr int k_settings_page_rows = 47;
constexpr int k_settings_shown_rows = 62;

enum settings_mask_kind {
    SETTINGS_MASK_FX = 0,   // fxoff
    SETTINGS_MASK_SEQ = 1,  // seqnamesoff
    SETTINGS_MASK_TRK = 2,  // trknamesoff
    SETTINGS_MASK_SUB = 3,  // subnamesoff
    SETTINGS_MASK_PAD = 4,  // padnamesoff
    SETTINGS_MASK_INS = 5,  // insfxoff
    SETTINGS_MASK_COUNT
};

enum settings_dir_kind { SETTINGS_DIR_EXPORT = 0, SETTINGS_DIR_HOME = 1 };

ZOV_WEAK void settings_init();

// ---- the table, for the Settings page ----
ZOV_API const settings_row* settings_table();
ZOV_API int settings_row_value(int row);
// Stores v when it differs (no range check: the page picks only valid values); 1 when changed.
ZOV_API int settings_set_row_value(int row, int v);
ZOV_API uint32_t settings_mask(int kind);
// Flips one bit of a mask (the page's On/Off lists) and marks the file for saving.
ZOV_API void settings_mask_flip(int kind, int bit);
ZOV_API uint32_t settings_redraw_count();
ZOV_API void settings_redraw_bump();
// The template lock also guards the page's template list.
ZOV_API void settings_template_lock();
ZOV_API void settings_template_unlock();
// Sets the default template (empty for none); 0, or -1 when refused.
ZOV_API int settings_set_template(const char* path);
// A folder setting; 0, or -1 when refused (110 characters or more, a CR or LF, not absolute, "..").
ZOV_API int settings_set_dir(int which, const char* path);

// ---- accessors and setters ----
ZOV_WEAK int settings_shortcut(int pad);
ZOV_WEAK int settings_riruve_fn();
ZOV_API int settings_riruve_step_edit();
ZOV_API int settings_padfx_fn();
ZOV_API int settings_padfx_padmix();
ZOV_API int settings_shift_padfx();
ZOV_API int settings_mixer_opens();
ZOV_WEAK int settings_mute_type();
ZOV_WEAK int32_t* settings_mute_type_addr();
ZOV_API int settings_song_quick_add();
ZOV_API int settings_follow_playhead();
ZOV_WEAK void settings_set_follow_playhead(int on);
ZOV_WEAK int settings_monitor();
ZOV_WEAK int settings_keys_default();
ZOV_WEAK int settings_keys_chops();
ZOV_WEAK int settings_resample_pad();
ZOV_API void settings_set_resample_pad(int on);
ZOV_WEAK int settings_resample_kfx();
ZOV_API void settings_set_resample_kfx(int on);
ZOV_WEAK int settings_resample_pfx();
ZOV_WEAK void settings_set_resample_pfx(int on);
ZOV_WEAK int settings_resample_tail();
ZOV_WEAK void settings_set_resample_tail(int n);
ZOV_WEAK int settings_rearusb();
ZOV_WEAK void settings_set_rearusb(int on);
ZOV_WEAK int settings_toseq();
ZOV_WEAK void settings_set_toseq(int on);
ZOV_WEAK int settings_overdub();
ZOV_WEAK void settings_set_overdub(int on);
ZOV_API int settings_grid(int which);
ZOV_API int settings_grid_shown(int which);
ZOV_API void settings_set_grid_shown(int which, int shown);
ZOV_WEAK int settings_ss_own();
ZOV_WEAK void settings_set_ss_own(int on);
ZOV_API int settings_fader_follow();
ZOV_API void settings_set_fader_follow(int on);
ZOV_API int settings_padfx_fixed();
ZOV_API void settings_set_padfx_fixed(int on);
ZOV_API int settings_abbrev();
ZOV_API void settings_set_abbrev(int on);
ZOV_API int settings_link_slices();
ZOV_API int settings_fx_categories();
ZOV_API int settings_zero_snap();
ZOV_API int settings_kill_eq();
ZOV_API int settings_fader_scroll();
ZOV_API int settings_chop_warn();
ZOV_API int settings_threshold_max();
ZOV_API int settings_ask_erase_pad();
ZOV_WEAK int settings_scale(int i);
ZOV_WEAK void settings_set_scale(int i, int v);
ZOV_API int settings_export(int i);
ZOV_API void settings_set_export(int i, int v);
ZOV_API int settings_fx_hidden(int i);
ZOV_API int settings_insfx_hidden(int i);
ZOV_API int settings_name_hidden(int list, int i);
ZOV_API int settings_template(char* buffer, size_t size);
ZOV_API int settings_erase_all_start();
ZOV_API void settings_set_erase_all_last(int on);
ZOV_API int settings_storage();
ZOV_API int settings_project_storage();
ZOV_API int settings_riruve_home();
ZOV_API int settings_tv_names();
ZOV_API int settings_tv_rows();
ZOV_API int settings_pv_rows();
ZOV_API int settings_pv_grid();
ZOV_API int settings_step_pos_cursor();
ZOV_WEAK int settings_hide_triplets();
ZOV_WEAK int settings_countin_start();
ZOV_WEAK int settings_knob_values();
ZOV_API int settings_pad_brightness();
ZOV_API int settings_riruve_name();
ZOV_API int settings_export_dir(char* buffer, size_t size);
ZOV_API int settings_set_export_dir(const char* path);
ZOV_API int settings_home_dir(char* buffer, size_t size);

// ---- the file (start-up and the settings thread; tests call them directly) ----
// Defaults, then the card's file when there is one.
void settings_load();
// One save now; 1 when the file was replaced.
int settings_save();
// One pass of the thread's save step at time now_ms: saves when marked. A failed save waits for
// the next change; the first failure after a success tells the user, through the host's popup.
void settings_save_tick(uint64_t now_ms);
// Whether the host can show a popup yet: its objects have been found. Tests replace it.
int settings_host_ready();
int settings_save_pending();

// Tests: make the save fail at one step (0 = none).
enum settings_save_step {
    SETTINGS_STEP_NONE = 0,
    SETTINGS_STEP_OPEN,
    SETTINGS_STEP_WRITE,
    SETTINGS_STEP_FLUSH,
    SETTINGS_STEP_FSYNC,
    SETTINGS_STEP_CLOSE,
    SETTINGS_STEP_RENAME,
};
void settings_save_fail_at(int step);
