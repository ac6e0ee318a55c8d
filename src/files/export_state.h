// The export module's own state and host functions, shared by its files only.
#pragma once
#include "files/export.h"
#include "screen/fpick.h"

#include <atomic>

namespace export_off {
constexpr uint64_t start_render = 0x18c54d0;
constexpr uint64_t render_done = 0x18c4670;
constexpr uint64_t settings_make = 0x18b2b80;
constexpr uint64_t settings_free = 0x13b2df0;
constexpr uint64_t set_int_prop = 0x13bc0a0;
constexpr uint64_t set_int = 0x13b16a0;
constexpr uint64_t set_bool = 0x13904f0;
constexpr uint64_t set_path = 0x13bf450;
constexpr uint64_t clear_a = 0x13bf0d0;
constexpr uint64_t clear_b = 0x13bf290;
constexpr uint64_t clear_c = 0x13bb770;
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t path_make = 0xf75630;
constexpr uint64_t destroy = 0xf0a290;
constexpr uint64_t switch_mode = 0x1c0d990;
constexpr uint64_t show_message = 0x205c3b0;
constexpr uint64_t select_sequence = 0x2120c00;
constexpr uint64_t track_data = 0x2957ae0;
// Screens.
constexpr uint64_t save_load_vt = 0x6e1f788;
constexpr uint64_t render_screen_vt = 0x6e24618;
constexpr uint64_t sequencer_vt = 0x6e7f2d0;
} // namespace export_off

// Host object fields.
namespace export_field {
constexpr uint64_t prj_current = 0x1c8, prj_seqs = 0x1250, prj_seq_count = 0x125c;
constexpr uint64_t prj_tempo_rules = 0xa68, prj_tempo = 0xac0;
constexpr uint64_t seq_index = 0x480, seq_bars = 0x200, seq_name = 0xd8, seq_tempo = 0x188;
constexpr uint64_t trk_muted = 0x288, trk_mute_prop = 0x238, trk_program = 0xbb8, trk_name = 0x820;
constexpr uint64_t prog_muted = 0xf0;
constexpr uint64_t sqr_transport = 0x790, transport_flags = 0x88;
constexpr uint64_t scr_modes = 0x108, scr_messages = 0x118, scr_generator = 0x128;
constexpr uint64_t mm_top_mode = 216; // the mode manager's current mode (u32)
constexpr uint64_t data_events = 0x88;
// The render settings record.
constexpr size_t rs_size = 2312;
constexpr uint64_t rs_start = 0x0, rs_end = 0x60, rs_tail = 0xc0, rs_master_fx = 0x3d8,
                   rs_mixdown = 0x430, rs_flag_a = 0x4e0, rs_flag_b = 0x748, rs_output = 0x698,
                   rs_clear_a = 0x278, rs_clear_b = 0x538, rs_clear_c = 0x590;
} // namespace export_field

constexpr uint32_t k_export_render_mode = 0x30f9;

struct export_host {
    void (*start_render)(uint64_t generator, void* settings, int32_t sequence, const ui_job* done);
    void (*render_done)(uint64_t object, uint32_t status, uint64_t pointer, float value);
    void (*settings_make)(void* record);
    void (*settings_free)(void* record);
    void (*set_int_prop)(void* field, const int32_t* value);
    void (*set_int)(void* field, int32_t value);
    void (*set_bool)(void* field, bool value);
    void (*set_path)(void* field, const void* path);
    void (*clear[3])(void* field, uint64_t zero);
    void (*string_make)(void* dst, const char* text);
    void (*path_make)(void* dst, const void* string);
    void (*destroy)(void* object);
    void (*switch_mode)(uint64_t manager, uint32_t zero, uint32_t mode);
    void (*show_message)(uint64_t service, const void* title, const void* text);
    void (*select_sequence)(uint64_t sequencer, int32_t index, int32_t minus_one, int32_t a,
                            int32_t b);
    uint64_t (*track_data)(uint64_t sequence, uint64_t track, uint32_t zero);
};

struct export_page_state {
    std::atomic<int> on{0};
    std::atomic<int> open{0};
    std::atomic<int> picker_open{0};
    std::atomic<int> picker_request{0};
    std::atomic<uint32_t> redraw{0};
    std::atomic<int> cursor{0};
    std::atomic<int> top{0};
    std::atomic<int> k1_last{-1};
    export_sequence_row rows[k_export_rows_max];
    std::atomic<int> row_count{0};
    std::atomic<int> selected{0};
    std::atomic<int> ready{0};
    std::atomic<int> start_bar{1};
    std::atomic<int> end_bar{1};
    std::atomic<int> running{0};
    std::atomic<uint8_t> consumed[128];
    fpick_state picker;
};

struct export_chain_state {
    export_job jobs[k_export_jobs_max];
    int job_count;
    int next;    // the job the next render takes
    int current; // the job rendering now, -1 none
    int good;
    int64_t first_good_size;
    int64_t estimate;
    uint64_t muted[16];
    int muted_count;
    int32_t sequence, start, end, tail, master_fx;
    double seconds;   // the estimated length of one file
    int mix_ok;       // the mixdown's own render was judged "ok"
    std::atomic<int> last_render{0}; // the number of the last render started
    int has_copy;     // the current job's old file waits under its copy name
    // The render whose end is still open (0 none) and when it must have reported back. The
    // first end to take the number (completion, failure or deadline) owns the end.
    std::atomic<int> open_render{0};
    std::atomic<int64_t> deadline_ms{0};
    // A judged render whose host is still in render mode (0 none): the next render starts only
    // once the host has left it, so no late status of this one can be taken for the next.
    std::atomic<int> waits_for_mode{0};
    std::atomic<uint64_t> modes{0}; // the mode manager the renders switch
    char folder[k_export_path];
    std::atomic<int> back_to{-1};
    std::atomic<int> switch_to{-1};
    std::atomic<int> switch_match{0};
    std::atomic<int> switch_miss{0};
    std::atomic<int> exists_answer{0};
};

extern export_host g_xh;
extern uint64_t g_export_base;
extern export_page_state g_xp;
extern export_chain_state g_xc;

// The services in use (tests may replace them).
uint64_t export_q_screen(uint64_t vt_off);
int export_q_question();
int export_q_other(uint64_t object);
uint64_t export_q_visible_other(uint64_t object);
int export_q_note_repeat();
int export_q_knob_fx();
uint64_t export_q_sequencer();
int export_q_dialog(const dialog_request* r);

// The Project Save/Load screen when it exists and is visible, else 0.
uint64_t export_save_screen();
// 0 the screen alone, 1 Note Repeat over it, 2 Knob FX over it, 3 a question or another screen;
// -1 when the screen is missing or not visible.
int export_view_mode();
void export_redraw();
void export_take_host(uint64_t base);
// The sequence of a list row in the project (0 when it cannot be had), and its slot.
uint64_t export_sequence_of(uint64_t project, int index);
// The project's current sequence's own index, -1 when there is none.
int export_current_index(uint64_t project);
// The default folder (SD card's host folder, else the internal root) plus the export part.
void export_default_folder(char* out, size_t size);
// The watch of a pending sequence switch (page thread).
void export_switch_watch();
// The watch of a render that never reports back (page thread).
void export_deadline_watch();
// The name an existing file waits under while its replacement renders (beside it, hidden);
// false when it does not fit.
bool export_copy_name(const char* path, char* out, size_t size);
// Puts back a copy a render never got to judge (left by a crash); run at each chain start.
void export_restore_copies();
int64_t export_now_ms();
// The drawing of the page and the B3 label (page thread).
void export_draw_pass(int mode);
