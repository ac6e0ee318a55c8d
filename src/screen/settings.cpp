// Settings accessors and setters. Every read is an atomic load at the moment of use, so any
// thread (the audio thread included) sees the newest value without locks.
#include "screen/settings_store.h"

#include "core/log.h"
#include "screen/fpick.h"

#include <cstdio>
#include <cstring>

// Where both locks are needed, the file reader takes template_lock first and path_lock second;
// keep that order, or two threads can block each other.
settings_text g_settings_text = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, {}, {}};
std::atomic<uint32_t> g_settings_masks[SETTINGS_MASK_COUNT];
// Usable bits per mask, in the order of settings_mask_kind. settings_mask_flip refuses bits past
// them and the file reader cuts them off.
const int k_settings_mask_bits[SETTINGS_MASK_COUNT] = {28, 12, 11, 10, 26, 32};
// Same order as the bit counts above. These are the words in brinzo.conf, so a renamed key would
// no longer find its saved value.
const char* const k_settings_mask_keys[SETTINGS_MASK_COUNT] = {"fxoff",       "seqnamesoff", "trknamesoff",
                                                               "subnamesoff", "padnamesoff", "insfxoff"};
// Indexed by settings_dir_kind. The file reader and writer spell the same two words themselves, so
// change them together.
const char* const k_settings_dir_keys[2] = {"xpdir", "homedir"};

namespace {

std::atomic<int> g_save_flag;
// Compared only for equality by the page's drawing, so wrapping round to 0 does no harm.
std::atomic<uint32_t> g_redraw;

// Pads 1-7 map to rows 47-53 and pads 12-15 to rows 55-58; row 54 belongs to no pad. The file
// reader's shortcut_to_pad repeats this mapping and must match it.
int row_of_pad(int pad) {
    if (pad >= 1 && pad <= 7) return 46 + pad;
    if (pad >= 12 && pad <= 15) return 43 + pad;
    return -1;
}

// Returns 1 only for a non-empty text, which lets callers treat 0 as "not set". A text longer than
// the buffer is cut and still terminated; a null or zero-sized buffer is left alone.
int copy_locked(pthread_mutex_t* lock, const char* src, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    pthread_mutex_lock(lock);
    snprintf(buffer, size, "%s", src);
    pthread_mutex_unlock(lock);
    return buffer[0] != 0;
}

// A row of the name masks: the renaming feature's lists hold 11 track, 10 submix, 12 sequence
// and 26 pad presets.
constexpr int k_name_mask[4] = {SETTINGS_MASK_TRK, SETTINGS_MASK_SUB, SETTINGS_MASK_SEQ, SETTINGS_MASK_PAD};
// Entries follow k_name_mask: track, submix, sequence, pad. That is not the order of
// settings_mask_kind, so a list number cannot serve as a mask number.
constexpr int k_name_size[4] = {11, 10, 12, 26};

} // namespace

// Saves without a redraw; loading uses it when it has carried older keys forward.
void settings_mark_save() { g_save_flag.store(1); }

void settings_changed() {
    g_save_flag.store(1);
    g_redraw.fetch_add(1);
}

int settings_save_pending() { return g_save_flag.load(); }
// The thread's save step takes the flag with this.
int settings_take_save_flag() { return g_save_flag.exchange(0); }

int settings_put(int row, int32_t v) {
    if (row < 0 || row >= k_settings_rows) return 0;
    // The value is stored before the save flag is set, so a save that takes the flag also sees the
    // new value. Storing an equal value marks nothing, which spares the card a write.
    if (std::atomic_ref<int32_t>(g_settings.v[row]).exchange(v) == v) return 0;
    settings_changed();
    return 1;
}

int settings_row_value(int row) { return row >= 0 && row < k_settings_rows ? settings_get(row) : 0; }
int settings_set_row_value(int row, int v) { return settings_put(row, v); }

uint32_t settings_mask(int kind) {
    return kind >= 0 && kind < SETTINGS_MASK_COUNT ? g_settings_masks[kind].load() : 0;
}

void settings_mask_flip(int kind, int bit) {
    if (kind < 0 || kind >= SETTINGS_MASK_COUNT || bit < 0 || bit >= k_settings_mask_bits[kind]) return;
    // An atomic xor, so two threads flipping different bits of one mask do not lose each other's
    // change.
    g_settings_masks[kind].fetch_xor(1u << bit);
    settings_changed();
}

uint32_t settings_redraw_count() { return g_redraw.load(); }
// For changes of view that the file does not hold, such as the picker's moves or a new template
// list; nothing is saved.
void settings_redraw_bump() { g_redraw.fetch_add(1); }

// The mutex is not recursive: while holding it, do not call settings_template or
// settings_set_template, which take it themselves.
void settings_template_lock() { pthread_mutex_lock(&g_settings_text.template_lock); }
void settings_template_unlock() { pthread_mutex_unlock(&g_settings_text.template_lock); }

int settings_set_template(const char* path) {
    if (!path) path = "";
    // CR and LF are refused because the file holds one setting per line, and a break would split
    // the path. An empty path skips the drive check, as it means no template.
    if (strlen(path) > (size_t)k_template_max || strpbrk(path, "\r\n") || (path[0] && !fpick_path_on_drive(path))) {
        zov_log("settings: template refused, not on a drive: %.200s\n", path);
        return -1;
    }
    pthread_mutex_lock(&g_settings_text.template_lock);
    settings_copy(g_settings_text.template_path, sizeof g_settings_text.template_path, path);
    pthread_mutex_unlock(&g_settings_text.template_lock);
    zov_log("settings: default template '%s'\n", path);
    // Runs even when the same template is set again, unlike settings_set_dir, which marks only a
    // real change.
    settings_changed();
    return 0;
}

int settings_set_dir(int which, const char* path) {
    if (which != SETTINGS_DIR_EXPORT && which != SETTINGS_DIR_HOME) return -1;
    // The longest accepted path has 109 characters. Null is refused here, whereas
    // settings_set_template takes it as empty.
    if (!path || strlen(path) >= 110 || strpbrk(path, "\r\n")) return -1;
    if (path[0] && !fpick_path_on_drive(path)) {
        zov_log("settings: %s refused, not on a drive: %s\n", k_settings_dir_keys[which], path);
        return -1;
    }
    pthread_mutex_lock(&g_settings_text.path_lock);
    char* dir = g_settings_text.dirs[which];
    int changed = strcmp(dir, path) != 0;
    // dir is a pointer here, so the size must be spelled out; sizeof would give the pointer's
    // size.
    if (changed) settings_copy(dir, k_dir_max + 1, path);
    pthread_mutex_unlock(&g_settings_text.path_lock);
    if (changed) settings_changed();
    return 0;
}

int settings_shortcut(int pad) {
    int row = row_of_pad(pad);
    return row < 0 ? 0 : settings_get(row);
}
int settings_riruve_fn() { return settings_get(59); }
int settings_riruve_step_edit() { return settings_get(59) == 3; }
int settings_padfx_fn() { return settings_get(60); }
int settings_padfx_padmix() { return settings_get(60) == 4; }
int settings_shift_padfx() { return settings_get(61) == 1; }
int settings_mixer_opens() { return settings_get(40); }
int settings_mute_type() { return settings_get(33); }
// A write through this pointer bypasses settings_put, so it neither marks the file for saving nor
// bumps the redraw count.
int32_t* settings_mute_type_addr() { return &g_settings.v[33]; }
int settings_song_quick_add() { return settings_get(34) == 1; }
ZOV_REPLACEABLE int settings_follow_playhead() { return settings_get(84) == 1; }
void settings_set_follow_playhead(int on) { settings_put(84, on != 0); }
int settings_monitor() { return settings_get(43); }
int settings_keys_default() { return settings_get(21) == 1 ? 60 : -1; }
int settings_keys_chops() { return settings_get(22) == 0; }
int settings_resample_pad() { return settings_get(62) == 1; }
void settings_set_resample_pad(int on) { settings_put(62, on != 0); }
// Stored inverted, 0 meaning on, as in row 89 and the grid rows 86 and 87; getter and setter must
// flip together.
int settings_resample_kfx() { return settings_get(85) == 0; }
void settings_set_resample_kfx(int on) { settings_put(85, on ? 0 : 1); }
int settings_resample_pfx() { return settings_get(89) == 0; }
void settings_set_resample_pfx(int on) { settings_put(89, on ? 0 : 1); }
int settings_resample_tail() { return settings_get(88); }
// Clamped to 0-10: -3 is stored as 0 and 14 as 10.
void settings_set_resample_tail(int n) { settings_put(88, n < 0 ? 0 : n > 10 ? 10 : n); }
int settings_rearusb() { return settings_get(91) == 1; }
void settings_set_rearusb(int on) { settings_put(91, on != 0); }
int settings_toseq() { return settings_get(63) == 1; }
void settings_set_toseq(int on) {
    settings_put(63, on != 0);
    // The looper runs only with To Seq on.
    if (!on) settings_put(65, 0);
}
int settings_overdub() { return settings_get(65) == 1; }
void settings_set_overdub(int on) { settings_put(65, on != 0); }
int settings_grid(int which) { return settings_get(which == 0 ? 31 : 32); }
int settings_grid_shown(int which) { return settings_get(which == 0 ? 86 : 87) == 0; }
void settings_set_grid_shown(int which, int shown) { settings_put(which == 0 ? 86 : 87, shown ? 0 : 1); }
int settings_ss_own() { return settings_get(11) == 1; }
void settings_set_ss_own(int on) { settings_put(11, on != 0); }
int settings_fader_follow() { return settings_get(66) == 1; }
void settings_set_fader_follow(int on) { settings_put(66, on != 0); }
int settings_padfx_fixed() { return settings_get(83) == 1; }
void settings_set_padfx_fixed(int on) { settings_put(83, on != 0); }
int settings_abbrev() { return settings_get(67) == 1; }
void settings_set_abbrev(int on) { settings_put(67, on != 0); }
int settings_link_slices() { return settings_get(15) == 1; }
int settings_fx_categories() { return settings_get(38) == 0; }
int settings_zero_snap() { return settings_get(14) == 1; }
int settings_kill_eq() { return settings_get(19) == 1; }
int settings_fader_scroll() { return settings_get(12) == 1; }
int settings_chop_warn() { return settings_get(16); }
// Gives 16, 32, 64 or 128 for values 0-3; the mask keeps the shift within that range.
int settings_threshold_max() { return 16 << (settings_get(17) & 3); }
int settings_ask_erase_pad() { return settings_get(18) == 1; }

int settings_scale(int i) { return i >= 0 && i <= 7 ? settings_get(68 + i) : 0; }
void settings_set_scale(int i, int v) {
    // Checked here because settings_put takes any value. Scale uses rows 68-75 and export rows
    // 76-82, each with its limit from the table's count.
    if (i < 0 || i > 7 || v < 0 || v >= settings_table()[68 + i].count) return;
    settings_put(68 + i, v);
}
int settings_export(int i) { return i >= 0 && i <= 6 ? settings_get(76 + i) : 0; }
void settings_set_export(int i, int v) {
    if (i < 0 || i > 6 || v < 0 || v >= settings_table()[76 + i].count) return;
    settings_put(76 + i, v);
}

// An index outside the mask reads as 0, so an unknown effect counts as shown.
int settings_fx_hidden(int i) {
    return i >= 0 && i < 28 ? (int)((g_settings_masks[SETTINGS_MASK_FX].load() >> i) & 1) : 0;
}
int settings_insfx_hidden(int i) {
    return i >= 0 && i < 32 ? (int)((g_settings_masks[SETTINGS_MASK_INS].load() >> i) & 1) : 0;
}
// List 2, for example, reads the sequence mask and accepts i from 0 to 11; anything outside reads
// as not hidden.
int settings_name_hidden(int list, int i) {
    if (list < 0 || list > 3 || i < 0 || i >= k_name_size[list]) return 0;
    return (int)((g_settings_masks[k_name_mask[list]].load() >> i) & 1);
}

int settings_template(char* buffer, size_t size) {
    return copy_locked(&g_settings_text.template_lock, g_settings_text.template_path, buffer, size);
}

// Mode 0 starts on, and mode 2 starts as row 64 last recorded through settings_set_erase_all_last;
// other modes start off.
int settings_erase_all_start() {
    int mode = settings_get(39);
    if (mode == 2) return settings_get(64) == 1;
    return mode == 0;
}
void settings_set_erase_all_last(int on) { settings_put(64, on != 0); }
int settings_storage() { return settings_get(8); }
int settings_project_storage() { return settings_get(2); }
int settings_riruve_home() { return settings_get(9); }
int settings_tv_names() { return settings_get(24) == 1; }
int settings_tv_rows() {
    static const int rows[3] = {8, 6, 4};
    int v = settings_get(25);
    // A value outside 0-2 falls back to 8 rows rather than reading past the table.
    return rows[v >= 0 && v < 3 ? v : 0];
}
int settings_pv_rows() { return settings_get(26) == 1 ? 4 : 8; }
// Turns 0, 1, 2 into 3, 5, 7.
int settings_pv_grid() { return 2 * settings_get(27) + 3; }
int settings_step_pos_cursor() { return settings_get(28) == 1; }
int settings_hide_triplets() { return settings_get(29) == 1; }
int settings_countin_start() { return settings_get(30) == 0; }
int settings_knob_values() { return settings_get(44) == 1; }
// Gives 25, 50, 75 or 100 percent for values 0-3; pad_tick compares this result to notice a
// change.
int settings_pad_brightness() { return 25 * ((settings_get(46) & 3) + 1); }
int settings_riruve_name() { return settings_get(20); }

int settings_export_dir(char* buffer, size_t size) {
    return copy_locked(&g_settings_text.path_lock, g_settings_text.dirs[SETTINGS_DIR_EXPORT], buffer, size);
}
int settings_set_export_dir(const char* path) { return settings_set_dir(SETTINGS_DIR_EXPORT, path); }
int settings_home_dir(char* buffer, size_t size) {
    return copy_locked(&g_settings_text.path_lock, g_settings_text.dirs[SETTINGS_DIR_HOME], buffer, size);
}
