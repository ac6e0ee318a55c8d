// Per-voice three-band EQ, its EQ page and spectrum, and Kill EQ: what the three modules and
// their neighbours share.
#pragma once
#include "core/api.h"
#include "core/records.h"
#include <atomic>

// Allpass sections; the state arrays hold one value per channel (0 left or mono, 1 right).
struct eq_ap1 {
    float c;
    float s[2];
};
struct eq_ap2 {
    float a1, a2;
    float s1[2], s2[2];
};
// One voice's (or one Kill EQ's) crossover filters and the normalised frequencies they were
// designed for.
struct eq_crossover {
    eq_ap1 l0;
    eq_ap2 l1, l2;
    eq_ap1 h0;
    eq_ap2 h1, h2;
    eq_ap1 c0;
    eq_ap2 c1;
    float fl, fh;
};

// A voice's filter state, claimed by its voice address.
struct eq_voice_slot {
    std::atomic<uint64_t> key;
    uint64_t owner;
    uint32_t active;
    eq_crossover xo;
    float cur[3];
    uint32_t seen[5];
    float target[3];
    float low_hz, high_hz;
    uint32_t computed;
};

// The spectrum ring the audio side feeds and the page analyses.
struct spectrum_ring {
    float s[4096];
    std::atomic<uint32_t> counter;
};

// Operations the knob engine edits through: the EQ page's, or a caller's own (Kill EQ).
struct eq_knob_ops {
    void* target;
    float (*get)(void* target, int control);
    void (*set)(void* target, int control, float knob);
    void (*erase)(int control);
};

namespace eq_off {
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
constexpr uint64_t release = 0xf0a290;
constexpr uint64_t set_param = 0x1589bc0;
constexpr uint64_t erase_dialog = 0x14b4a70;
constexpr uint64_t eraser_table = 0x278e690;
constexpr uint64_t table_lookup = 0x278e840;
constexpr uint64_t string_assign = 0xf535c0;
constexpr uint64_t voice_render = 0x2232990;
constexpr uint64_t site_eunknown = 0x1497cc0;
constexpr uint64_t site_stereo_a = 0x22242d8;
constexpr uint64_t site_stereo_b = 0x2225158;
constexpr uint64_t site_mono_a = 0x222324c;
constexpr uint64_t site_mono_b = 0x22215cc;
// Voice and instrument layout.
constexpr uint64_t voice_from_render = 0x998;
constexpr uint64_t owner_from_render = 0xa0; // below the render object
constexpr uint64_t start_word = 0xb4;
constexpr uint64_t params = 0x2340;
// Selected pad.
constexpr uint64_t setter_context = 0x18;
constexpr uint64_t context_program = 0xb8;
constexpr uint64_t context_pad = 0x5f8;
constexpr uint64_t program_pads_begin = 0x2808;
constexpr uint64_t program_pads_end = 0x2810;
constexpr uint64_t setter_vtable = 0x6d8ee00;
} // namespace eq_off

// Parameter ids of controls 0-4 and their offsets in the parameter block.
constexpr int k_eq_ids[5] = {617, 618, 619, 614, 613};
constexpr uint64_t k_eq_param_off[5] = {0x2d10, 0x2d68, 0x2dc0, 0x29f8, 0x29a0};
constexpr int k_eq_voice_slots = 512;
constexpr int k_eq_max_block = 64;

// Mappings shared with the page, Kill EQ and Pad Mix.
ZOV_API float eq_knob_from_value(int control, float v);
ZOV_API float eq_value_from_knob(int control, float k);
ZOV_API float eq_gain_from_knob(float k);
ZOV_API float eq_freq_from_knob(int control, float k);

// DSP (audio thread, no allocation): design for normalised frequencies and the band split.
void eq_design(eq_crossover* x, float fl, float fh);
void eq_reset(eq_crossover* x);
// Runs channel ch of n frames (stride floats apart) through the split; the gains step from
// cur towards target by (target - cur)/n before each frame.
void eq_run_channel(eq_crossover* x, int ch, float* data, int stride, int n, const float cur[3],
                    const float target[3]);
// Flushes tiny states to zero (no denormals on decay) and clears states a non-finite input
// poisoned.
void eq_tidy(eq_crossover* x);
// |H| of the band structure at f Hz, designed in double precision (the page's curve).
double eq_response(const float gains[3], float low_hz, float high_hz, double f);

// Per-voice EQ.
ZOV_WEAK void eq_init(uint64_t base);
ZOV_API uint64_t eq_voice_stereo_hook(uint64_t render, float* buffer, uint64_t frames, uint64_t a3,
                                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t eq_voice_mono_hook(uint64_t render, float* buffer, uint64_t frames, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t eq_eunknown_hook(void* dst, const char* text, uint64_t a2, uint64_t a3,
                                  uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_WEAK uint64_t eq_current_program();
ZOV_WEAK uint64_t eq_pad_instr(int n);
ZOV_WEAK uint64_t eq_current_instr();
ZOV_WEAK uint64_t eq_current_params();
ZOV_WEAK void eq_set_post(int id, float value);
ZOV_API void eq_erase_post(int id);
ZOV_API void eq_bypass_set(int flag);
ZOV_API int eq_bypass();
ZOV_WEAK void eq_dump();
// Logs, off the audio thread, what the voice hooks could only flag (the table full, once).
ZOV_API void eq_log_audio_notes();
// Tests: the voice table entry a voice holds (null when none) and a clean module state.
eq_voice_slot* eq_slot_of(uint64_t voice);
void eq_reset_for_test();

// Spectrum ring and analysis.
ZOV_WEAK void eq_vis_target(uint64_t key);
ZOV_API uint32_t eq_vis_read(float* dst, int n);
ZOV_API void eq_vis_capture_planar(uint64_t key, float* const* channels, int frames, int count);
ZOV_WEAK void eq_spectrum_clear();
ZOV_API void eq_spectrum_tick();
ZOV_API void eq_spectrum_draw(uint32_t* buffer, int width, int height, int y0, int x_left,
                              int x_right, int y_top, int y_bottom, float f_low, float f_high);
// The voice hooks' feed: the block of voice (owner's), mono or interleaved stereo.
void eq_vis_feed_voice(uint64_t owner, uint64_t voice, uint32_t start_word, const float* buffer,
                       int frames, int stereo);
// The display state for the page's drawing and tests.
const float* eq_spectrum_bands();
const float* eq_spectrum_peaks();
void eq_vis_reset_for_test();
// Tests: the bands and peaks (72 each) the next draw shows.
void eq_spectrum_set_for_test(const float* bands, const float* peaks);

// EQ page.
ZOV_WEAK void eq_ui_init();
ZOV_WEAK int eq_ui_note(int note, int pressed, int shift);
ZOV_WEAK int eq_ui_cc(int cc, int value, int shift, int erase);
ZOV_WEAK int eq_ui_open();
ZOV_WEAK void eq_ui_goto();
ZOV_WEAK void eq_focus_step(int back);
ZOV_WEAK void eq_knobs_open();
ZOV_API int eq_knobs_cc(const eq_knob_ops* ops, int cc, int value, int shift, int erase);
ZOV_API float eq_knob_cur(const eq_knob_ops* ops, int control);
ZOV_API void eq_draw(uint32_t* buffer, int width, int height, int y0, int top, const float knobs[5],
                     int shift, int dim);
// One cycle of the page thread; the focus; tests: a closed page and fresh knob state.
void eq_ui_tick();
int eq_ui_focus();
void eq_ui_reset_for_test();

