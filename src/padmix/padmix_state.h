// Pad Mix's module state, host offsets and the neighbours it calls, shared by its source files.
#pragma once
#include "padmix/padmix.h"
#include "effects/fxdump.h"

#include "core/lock.h"
#include "core/uijob.h"
#include "padmix/request.h"

#include <atomic>

// Texts are cut to their fixed buffers on purpose, as the screen shows them.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace pm_off {
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t padfx_handler = 0x14ab600;
constexpr uint64_t set_param = 0x1968020;
constexpr uint64_t fx_move = 0x19659c0;
constexpr uint64_t select_pad = 0x28f9d60;
constexpr uint64_t select_track = 0x28fa760;
constexpr uint64_t route_set = 0x150b540;
constexpr uint64_t mode_switch = 0x1c0e5c0;
constexpr uint64_t mode_return = 0x1c0d690;
constexpr uint64_t insert_count = 0x2760d20;
constexpr uint64_t insert_effect = 0x275ff40;
constexpr uint64_t insert_enabled = 0x27608d0;
constexpr uint64_t release = 0xf0a290;
constexpr uint64_t string_assign = 0xf535c0;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
constexpr uint64_t pad_test = 0x2867600;
constexpr uint64_t automode_set = 0x14965f0;
constexpr uint64_t drum_vt = 0x6ec6860;
constexpr uint64_t setter_vt = 0x6d8ee00;
constexpr uint64_t target_vt = 0x6d95318;
constexpr uint64_t take_fn = 0x1445640;
} // namespace pm_off

// Host modes.
constexpr uint32_t k_mode_riruve = 0x20a7, k_mode_padfx = 0x20a5, k_mode_colorcomp = 0x20a3,
                   k_mode_fxselect = 0x20a4, k_mode_stepedit = 0x20ad, k_mode_inputcfg = 0x30f1,
                   k_top_flexbeat = 0x30f0, k_top_plain = 0x3080;
constexpr uint32_t k_uid_colorcomp = 0x43434D50;
constexpr float k_unity_volume = 0.70794576f;

// The host functions Pad Mix calls, kept at init.
struct pm_host {
    void (*set_param)(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float v);
    void (*fx_move)(uint64_t target, const uint64_t locations[2], int one);
    void (*select_pad)(uint64_t context, uint32_t pad);
    void (*select_track)(uint64_t project, uint64_t track);
    void (*route_set)(uint64_t holder, const void* record);
    void (*mode_switch)(uint64_t manager, uint32_t mode);
    void (*mode_return)(uint64_t manager, uint32_t mode);
    uint32_t (*insert_count)(uint64_t chain);
    uint64_t (*insert_effect)(uint64_t chain, uint32_t slot);
    uint32_t (*insert_enabled)(uint64_t chain, uint32_t slot);
    uint32_t (*pad_test)(uint64_t program, uint32_t pad);
    void (*automode_set)(uint64_t field, uint32_t mode);
    uint64_t (*padfx_stock)(uint64_t handler, uint64_t flags);
};

// Screen and object queries, replaceable in tests.
struct padmix_services {
    int (*question)();
    int (*other_screen)(uint64_t riruve_screen);
    int (*note_repeat)();
    int (*knob_fx)();
    int (*riruve_mode)();
    uint64_t (*setter)();
    uint64_t (*riruve_screen)();
    uint64_t (*padbank)();
    int (*param_takeover)();
    int (*dialog_ask)(const dialog_request* q);
    int (*dialog_open)();
    int (*led_override)(const uint32_t* colours);
    int64_t (*now_ms)();
};
void padmix_set_services_for_test(const padmix_services* s);
// Tests: the module as after load with host functions at base (0 forgets everything); the
// stock PAD FX handler the wrap would run.
void padmix_test_start(uint64_t base, uint64_t (*padfx_stock)(uint64_t, uint64_t));

// One parameter row of the effect page.
struct padmix_effect_row {
    int32_t present;
    char label[16];
    char text[24];
    float value;
};
// What the effect page shows, built on the UI thread and copied under the model mutex.
struct padmix_effect_snapshot {
    int32_t valid;
    int32_t enabled;
    int32_t killeq;
    char name[32];
    char title[64];
    padmix_effect_row rows[6];
    char filter_mode[16];
    int32_t limiter;
    float in, out, gr;
    char source[48];
    int32_t source_found;
    int32_t gr_readout;
};
static_assert(sizeof(padmix_effect_snapshot) == 484, "the effect page record");

constexpr uint64_t k_no_request = 0xffffffffu; // value -1, every other field 0

struct pm_state {
    std::atomic<uint64_t> base{0};
    std::atomic<int> debug{0};
    std::atomic<int> inited{0};
    // Set once the PAD FX wrap and the drawing thread are in; while clear Pad Mix stays out.
    std::atomic<int> on{0};
    std::atomic<int> open{0};
    std::atomic<int> editing{0};
    std::atomic<int> level{0};
    std::atomic<int> row{0};
    std::atomic<int> submix{0};
    std::atomic<uint64_t> mode_manager{0};
    std::atomic<int> mode_before{-1};
    std::atomic<int> elsewhere{0};
    std::atomic<int> just_opened{0};
    std::atomic<int> list_open{0};
    std::atomic<int> page_open{0};
    std::atomic<int> hold{0};
    std::atomic<int> picked{0};
    std::atomic<int> newtrack_mode{0};
    std::atomic<int> follow_sound{0};
    std::atomic<int> force{0};
    std::atomic<int> force_mode{0};
    std::atomic<int> shift{0};
    std::atomic<uint32_t> wanted_generation{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<int> strip_kind{0};
    std::atomic<int> strip_number{0};
    std::atomic<int> leds_on{0};
    std::atomic<int64_t> hold_ms{0};
    // Buttons.
    std::atomic<uint8_t> release_marks[128];
    std::atomic<uint32_t> pad_mask{0};
    std::atomic<int> pick_pad{-1};
    std::atomic<int> wheel_steps{0};
    // Knobs.
    // Knob requests, each one packed word (padmix/request.h): K1 and K3 carry (level, value),
    // the mute group (level, kind, number, value); a value of -1 is none.
    std::atomic<uint64_t> k1_req{k_no_request}, k3_req{k_no_request}, grp_req{k_no_request};
    std::atomic<int> midi_value{-1};
    std::atomic<int64_t> commit_ms{0};
    std::atomic<uint64_t> commit_program{0};
    std::atomic<int> commit_pad{0}, commit_value{0};
    // Effect page.
    std::atomic<int> focus_column{0};
    std::atomic<int> page_pending[6];
    std::atomic<int> page_wheel{0}, page_wheel_knob{0};
    int page_level = 0, page_slot = 0, page_pad = 0, page_row = -1;
    uint64_t page_object = 0, page_effect = 0;
    // The page's Kill EQ (0 none): its knob engine takes the page's knobs, its bands are drawn
    // and written while it is still the slot's effect.
    std::atomic<uint64_t> page_killeq{0};
    uint32_t page_uid = 0;
    int page_params[6] = {-1, -1, -1, -1, -1, -1};
    std::atomic<int> toggle_shown{-1};
    std::atomic<int64_t> toggle_ms{0};
    // The effect the page's spectrum follows (0 none).
    std::atomic<uint64_t> spectrum_source{0};
    // Kill EQ bands: the published knob values (float bits) and their changed flags.
    std::atomic<uint32_t> band_bits[5];
    std::atomic<int> band_changed[5];
    // Insert list (filled by the list builder).
    std::atomic<int> list_cursor{0}, list_open_group{0}, list_chosen{-1};
    // The REMOVE question's record.
    int q_level = 0, q_row = 0, q_pad = 0;
    uint64_t q_object = 0;
    uint32_t q_uid = 0;
    char q_label[40] = {};
    // The model mutex: the snapshot and what drawing copies.
    pthread_mutex_t model_mutex = PTHREAD_MUTEX_INITIALIZER;
    padmix_snapshot snap{};
    padmix_effect_snapshot fx_snap{}; // its in, out and gr: written by the meter job only
    padmix_action_slot action{};
    std::atomic<int> action_busy{0};
};
extern pm_state g_pm;
extern pm_host g_ph;
extern padmix_services g_psvc;

// Posted flags, one per job kind.
struct pm_jobs {
    ui_once rebuild, strip, volume, output, midi, mutegrp, commit, action, b2swap, rename, edit,
        pick, step, colours, page_knob, insert, set, params, killeq, edit_end, page_refresh,
        newtrack, meters, killeq_apply;
};
extern pm_jobs g_pj;

// Shared helpers.
const char* pm_level_name(int level);
int64_t pm_now_ms();
uint32_t pm_base_mode(uint64_t manager);
uint32_t pm_top_mode(uint64_t manager);
uint32_t pm_current_screen(uint64_t manager);
int pm_padfx_state();
int pm_screen_gate();
int pm_screen_kind(); // 0 none, 1 Note Repeat, 2 Knob FX, 3 another screen
int pm_pick_ok();     // hold, open, level <= 2, no question, no other screen
uint64_t pm_cmd_target();
int pm_drum_program(uint64_t program);
int pm_slot_count(uint64_t chain); // min(count, 4), 0 without a chain
uint32_t pm_effect_uid(uint64_t effect);
uint64_t pm_current_track();
int pm_track_position(uint64_t track, int* count); // 1-based, 0 when not a drum track
void pm_track_name(uint64_t track, char* out, int size);
uint64_t pm_program_context();
void pm_close(int back);
void pm_rebuild_job(void*);
int pm_mute_group_of_pad(uint64_t program, int pad);
void pm_refresh_colours_job(void*);
int pm_row_has_effect(int row);
int pm_eq_row_selected();
int pm_eq_row_exists();
void pm_post_step();
int pm_best_row(uint64_t effect, uint32_t uid, int hint); // -1 without a row
void pm_open_effect_page(int level, int slot, uint64_t effect, const padmix_target& t, int hint);
void pm_page_cc(int knob, int value, int shift);
void pm_page_wheel(int value, int shift);
void pm_list_wheel(int value);
// The effect page's model: its six parameters (index or -1, with names), their takeover
// records, the partner summary of a ducker's input and the snapshot the drawing copies.
struct pm_page_params {
    int index[6];
    char name[6][16];
    int from_row; // 1 when the Knob FX row gave them
};
void padmix_effect_params(uint64_t effect, int count, pm_page_params* out);
void padmix_effect_takeover(uint64_t effect, const pm_page_params& params, int count);
knob_takeover* pm_page_record(int i);
// A search for the partners of a ducker effect: partner uid, bus, and what was found so far.
struct pm_partner_query {
    uint64_t effect;
    uint32_t uid;
    int bus;
    int on, bypassed;
};
int padmix_count_partners(pm_partner_query* q, uint64_t chain, int* found);
int padmix_source_summary(uint64_t effect, uint32_t uid, char out[48]);
void pm_effect_snapshot_copy(padmix_effect_snapshot* out);
void pm_effect_snapshot_clear();
// Stores a knob's new value into the page's row i.
void pm_effect_snapshot_value(int i, float value);
void pm_effect_snapshot_enabled(int enabled);
// "slot %d" values and Kill EQ band words of the page (Kill EQ get and set callbacks).
float padmix_killeq_get(void* target, int band);
void padmix_killeq_set(void* target, int band, float value);
void padmix_killeq_apply(void* data);
void pm_killeq_bands_load(uint64_t effect);
void pm_list_choose();
void pm_edit_job(void*);
void pm_open_effect_screen(int kind);
void pm_undo_group(const char* text, const char* label, int begin, void* scope);
void pm_slot_label(int level, int slot, char* out, int size);
// The level's title as the main page shows it ("" for a track that is not a drum track).
void pm_level_title(int level, const padmix_target& t, char* out, int size);
// Before a load or an enable on a program chain whose inserts are all off: turn them on.
void pm_inserts_on(uint64_t target, const padmix_target& t);
void padmix_draw_pass();
// Effect page pictures: the body into row 27's buffer (320 x 160 from y 40), one meter of the
// limiter page, the top bar (320 x 31 from y 9) and the knob strip (320 x 40 from y 200).
void padmix_draw_effect_page(uint32_t* body, const padmix_effect_snapshot& s, int shift);
void padmix_draw_effect_header(uint32_t* body, const padmix_effect_snapshot& s);
void padmix_draw_meter(uint32_t* body, int centre_x, int from_top, const char* caption,
                       uint32_t colour, float fraction);
void pm_draw_effect_top(uint32_t* top, const padmix_effect_snapshot& s);
void pm_draw_effect_knobs(uint32_t* knobs, const padmix_effect_snapshot& s, int shift, int focus);
void pm_draw_back(uint32_t* top);
// The filter page: LP, HP or BP Filter with rows 0-1 and nothing on rows 3-5; its cutoff in Hz
// from row 0's text (a number, then nothing, "Hz" or "kHz"), 0 when it has none.
int pm_filter_page(const padmix_effect_snapshot& s);
int pm_filter_cutoff(const char* text, double* hz);
// Tests: the pixels of row 26, 27, 28, 29 or 42 as last drawn, and how many row updates were made.
const uint32_t* padmix_draw_buffer_for_test(int row);
// Tests: whether the drawing shows row 26, 27, 28, 29 or 42 now.
int padmix_draw_shown_for_test(int row);
unsigned padmix_draw_updates_for_test();

// The insert list: the entries of one opening and the slot they are offered for.
constexpr int k_list_max = 40, k_list_order_max = 46;
struct pm_list_model {
    fx_pick_item entries[k_list_max];
    int hidden_kind[k_list_max]; // 1-4 for master slots 4-7, on the leading hidden entries
    int count, hidden, categories;
    int level, slot, pad;
    uint64_t object;
    char title[32];
};
// The display order with open group g: an entry index (0 or more) or a group header (-group).
int padmix_list_order(const pm_list_model* list, int open_group, int out[k_list_order_max]);
void pm_list_copy(pm_list_model* out);
// The Knob FX table's entries for the list (the effect catalogue's pick list).
int pm_list_source(fx_pick_item* items, int capacity);
void pm_insert_entry(const pm_list_model& list, int index);
// Tests: no entry chosen yet, no list.
void pm_list_forget_for_test();
