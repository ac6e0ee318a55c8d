// Host objects found by their vtables in writable anonymous memory, and the screen queries
// built on them.
#pragma once
#include "core/api.h"

// Offsets (from the host base) of the vtables and screen classes other modules ask about.
namespace ctx_vt {
constexpr uint64_t sequencer = 0x6e7f2d0;
constexpr uint64_t plugin_manager = 0x6da1f90;
constexpr uint64_t riruve_select = 0x6e1cfb8;
constexpr uint64_t sfa = 0x6da3d18;
constexpr uint64_t midi_config = 0x6e1e9e8;
constexpr uint64_t resample = 0x6e20070;
constexpr uint64_t setter = 0x6d8ee00;
constexpr uint64_t eraser_listener = 0x6e083e8;
constexpr uint64_t riruve_record = 0x6e22970;
constexpr uint64_t stepedit_ctl = 0x6d8ec20;
constexpr uint64_t midi_handler = 0x6e61830;
constexpr uint64_t knobfx_inserts = 0x6d8e1e0;
constexpr uint64_t riruve_screen = 0x6e212a0;
constexpr uint64_t question = 0x6e1fe48;
constexpr uint64_t message = 0x6e17468;
constexpr uint64_t file_mgmt = 0x6d8cc00;
constexpr uint64_t pad_bank = 0x6d8c6f0;
constexpr uint64_t fader_soft = 0x6d8c568;
constexpr uint64_t fader_responder = 0x6d8c3b8;
constexpr uint64_t surface = 0x6d8bee8;
// Stock screens.
constexpr uint64_t fader_menu = 0x6e1cab8;
constexpr uint64_t knob_fx = 0x6e1e258;
constexpr uint64_t note_repeat = 0x6e1f060;
constexpr uint64_t project_save = 0x6e1faa0;
constexpr uint64_t step_edit = 0x6e24f38;
constexpr uint64_t screen_second = 0x178; // second base's vtable, found at object + 176
} // namespace ctx_vt

// The objects the finder keeps, in the table's order.
enum ctx_obj {
    CO_SEQUENCER,
    CO_PLUGIN_MANAGER,
    CO_FSEL,
    CO_SFA,
    CO_MIDICFG,
    CO_RESAMPLE,
    CO_SETTER,
    CO_ERASER,
    CO_RREC,
    CO_STEPEDIT,
    CO_MIDIHANDLER,
    CO_KNOBFX,
    CO_SMODE,
    CO_QUESTION,
    CO_MESSAGE,
    CO_FILEMGMT,
    CO_PADBANK,
    CO_SOFTTAKE,
    CO_FADER,
    CO_SURFACE,
    CO_COUNT
};

constexpr int k_ctx_screen_max = 28;
constexpr int k_ctx_screen_classes = 26;
extern const uint64_t k_ctx_screen_vts[k_ctx_screen_classes];

// Start and scans.
ZOV_WEAK int context_init(uint64_t base);
ZOV_WEAK void context_request_rescan();
ZOV_WEAK uint64_t context_relocate_sequencer();
ZOV_API uint64_t context_locate_plugin_manager(uint64_t base);

// Accessors.
ZOV_API uint64_t context_sequencer_object();
ZOV_API uint64_t context_fsel_object();
ZOV_WEAK uint64_t context_sfa_object();
ZOV_WEAK uint64_t context_midicfg_object();
ZOV_WEAK uint64_t context_filemgmt_object();
ZOV_API uint64_t context_setter_object();
ZOV_API uint64_t context_eraser_object();
ZOV_API uint64_t context_stepedit_object();
ZOV_WEAK uint64_t context_midihandler_object();
ZOV_API uint64_t context_knobfx_object();
ZOV_API uint64_t context_smode_object();
ZOV_API uint64_t context_padbank_object();
ZOV_API uint64_t context_fader_responder();
ZOV_API int context_ready();
ZOV_API int context_riruve_select_active();
ZOV_WEAK int context_midi_config_active();
ZOV_WEAK int context_resample_active();
ZOV_API int context_riruve_record_active();
ZOV_API int context_riruve_mode_active();
ZOV_API int context_question_active();
ZOV_API int context_message_active();
ZOV_API int context_selected_row();
ZOV_WEAK int context_selected_is_audio();
// Defined by the wiring: 1 while a screen of the library covers the file browser's rows.
extern int (*const context_fsel_covered)();
ZOV_WEAK int context_smode_focus_slot();
ZOV_API int context_sequencer_valid(uint64_t object, uint64_t sequence);
ZOV_API int64_t context_playhead(int* playing);
ZOV_API int context_param_takeover();
ZOV_API int context_fader_takeover();
ZOV_WEAK int context_takeover_set(int param_mode, int fader_mode);
ZOV_API float context_pad_vel(float velocity);
ZOV_API int context_popup(const char* title, const char* text);
ZOV_API int context_other_screen_active(uint64_t object);
ZOV_WEAK int context_other_screen_active_but_nr(uint64_t object);
ZOV_API uint64_t context_visible_screen(uint64_t object);
ZOV_API uint64_t context_visible_screen_vt(uint64_t object);
ZOV_API uint64_t context_screen_object(uint64_t vt_off);
ZOV_API int context_is_screen(uint64_t object, uint64_t vt_off);
ZOV_API int context_screen_shown(uint64_t vt_off);
ZOV_API int context_note_repeat_active();
ZOV_API int context_knob_fx_active();
ZOV_API int context_step_edit_active();
ZOV_API int context_fader_menu_active();
ZOV_API int context_project_save_active();
ZOV_API uint64_t context_step_edit_screen();
ZOV_API uint64_t context_project_save_object();

// The scan itself, for the finder thread, the benchmark and tests.
// One walk over the writable anonymous mappings that looks for every object whose bit is set in
// `want` at once (bit i = ctx_obj i); found[i] gets the kept object (0 when none) and
// raw[i] the address where its vtable was seen. Screens are gathered too when screens is given.
struct ctx_scan_result {
    uint64_t found[CO_COUNT];
    uint64_t raw[CO_COUNT];
    uint64_t screens[k_ctx_screen_max];
    int screen_count;
};
void context_scan(uint64_t base, uint32_t want, int want_screens, ctx_scan_result* out);
// The same for one object: what a pass over the memory for that object alone would give.
uint64_t context_scan_one(uint64_t base, int obj);

// Tests: forget everything and take the base without starting the thread.
void context_test_reset(uint64_t base);
// One pass of the finder thread (store and log what is new); returns how many objects and
// whether the screens are still missing (0 = everything known).
int context_finder_pass();
// The finder's closing lines for everything still missing.
void context_log_missing();
// Passes the finder thread has run, and 1 once it has ended.
int context_finder_passes();
int context_finder_ended();
// Tests: leave out mappings larger than this (0 = none left out).
void context_test_max_mapping(uint64_t bytes);
// Tests: fewer and shorter passes than the device's 60 x 0.5 s.
void context_test_timing(int passes, int pause_us);

// Inside the module: the slots, the base and the screen list for the queries.
uint64_t context_slot(int obj);
uint64_t context_base();
int context_screen_list(uint64_t* out); // up to k_ctx_screen_max
// The validation of one object kind: the object to keep for candidate c, or 0.
uint64_t context_check(int obj, uint64_t c, uint64_t base);
