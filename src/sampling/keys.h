// Keys mode: an external keyboard plays the selected pad chromatically (or picks its slices) from
// a root kept per pad in a host pad parameter; recorded keyed notes and chord tones get back the
// note of the pad that sounded.
#pragma once
#include "core/api.h"

namespace keys_off {
constexpr uint64_t tune_set = 0x27e4400;
constexpr uint64_t mod_set = 0x27e4510;
constexpr uint64_t param_set = 0x13b16a0;
constexpr uint64_t rec_ra[3] = {0x213aae0, 0x213b84c, 0x213a820};
constexpr uint64_t recwriter = 0x213a940;
constexpr uint64_t evsetfind = 0x27cf8d0;
constexpr uint64_t prognote = 0x286fcf0;
constexpr uint64_t evin = 0x211b090;
constexpr uint64_t nrsend_site = 0x211a690;
constexpr uint64_t nrsend = 0x211a230;
constexpr uint64_t probe_off = 0x2118930;
constexpr uint64_t probe_msg = 0x1e26dd0;
constexpr uint64_t filemgmt_vt = 0x6d8cc00;
// Host layout.
constexpr uint64_t instr_sound = 0x22e8;
constexpr uint64_t sound_root = 0x5210;
constexpr uint64_t sound_param = 0x51c0;
constexpr uint64_t track_progctx = 0x3c0;
constexpr uint64_t progctx_pad = 0x500;
constexpr uint64_t progctx_program = 0xb8;
constexpr uint64_t progctx_noteobj = 0xdf0;
constexpr uint64_t noteobj_table = 0x6b8;
constexpr uint64_t program_pads_begin = 0x2808;
constexpr uint64_t program_pads_end = 0x2810;
constexpr uint64_t program_notes = 0x12a8;
constexpr uint64_t track_nrtable = 0x738;
constexpr uint64_t smode_mode = 2500;
} // namespace keys_off

// The marker's check byte is the source byte with this mask.
constexpr uint8_t k_keys_marker_mask = 0x5a;

ZOV_WEAK void keys_init(uint64_t base, int debug);
ZOV_WEAK void keys_set_root_post(int root);
ZOV_WEAK int keys_current_root();
ZOV_WEAK int keys_pad_root(int pad);
ZOV_WEAK int keys_rec_mark(uint64_t event, int note);
ZOV_WEAK int keys_ui_cc(int controller, int value, int shift);
ZOV_WEAK void keys_ui_shift(int held);
ZOV_API void keys_root_set(void* data);

// Hook handlers (all argument registers passed on).
ZOV_API uint64_t keys_recwriter_hook(uint64_t writer);
ZOV_API uint64_t keys_evsetfind_hook(uint64_t set, uint64_t event, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t keys_prognote_hook(uint64_t noteobj, uint64_t a, uint64_t b, uint64_t c,
                                    uint64_t msg, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t keys_evin_hook(uint64_t track, uint64_t a, uint64_t event, uint64_t code,
                                uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t keys_nrsend_hook(uint64_t track, uint64_t a, uint64_t b, uint64_t c,
                                  uint64_t event, uint64_t a5, uint64_t a6, uint64_t a7);
// Runs the transform; 1 when it silenced a sounding event.
ZOV_API int keys_event_transpose(uint64_t track, uint64_t event, int32_t code);

// The root a raw pad value stands for (0 the default, 2-128 raw - 1, else Off -1).
int keys_root_of_raw(int raw);
// "C3" style note name (60 is C3) into out.
void keys_note_name(int note, char* out, int size);
// The label's value text for a raw value (has_sound 0: no sound object).
void keys_label_text(int raw, int has_sound, char* out, int size);
// One pass of the label thread.
void keys_label_tick();
int keys_marked(const uint8_t* event);

// Tests: take the base and hook stock entries at base + offset, no hooks, no threads.
void keys_attach_for_test(uint64_t base, int marker);
void keys_reset_for_test();
void keys_test_caller(uint64_t off);
void keys_set_clock_for_test(int64_t (*now_ms)());
