// Riruve Select pads: a pad hit on the sample browser auditions the highlighted file and selects
// the pad (Preview), or plays the pad's own sample when it has one (Own Riruve); SHIFT+K2 picks.
#pragma once
#include "core/api.h"

namespace sspads_off {
// Host fields.
constexpr uint64_t sfa_volume = 272;     // float 0..1
constexpr uint64_t sfa_playing = 744;    // bit 0
constexpr uint64_t setter_context = 24;  // AutomationParameterSetter -> program context
constexpr uint64_t ctx_selected = 1280;  // signed 32-bit absolute pad
constexpr uint64_t ctx_program = 184;
constexpr uint64_t padbank_bank = 320;   // PadBankControls -> bank object
constexpr uint64_t bank_value = 344;     // signed 32-bit, 0-7
constexpr uint64_t fsel_list = 4080;     // Riruve Select's browser list
constexpr uint64_t drum_vtable = 0x6ec6860;
constexpr uint64_t instr_begin = 10248;
constexpr uint64_t instr_end = 10256;
constexpr uint64_t instr_layers = 8936;
constexpr uint64_t layer_sample = 1192;
constexpr uint64_t layer_stride = 2864;
} // namespace sspads_off

constexpr int k_sspads_row = 48;
constexpr int k_sspads_w = 300, k_sspads_h = 40;

ZOV_WEAK void sspads_init();
ZOV_WEAK void sspads_shift(int shift);
ZOV_WEAK int sspads_cc(int controller, int value);
ZOV_WEAK int zov_ss_pad_press(int pad, int pressed, int released);
ZOV_WEAK void zov_ss_preview_job(void* data);
ZOV_WEAK void padhit_select_hook(uint64_t context, uint64_t pad);
ZOV_API int zov_pad_has_riruve(uint64_t program, int pad);
ZOV_WEAK float zov_current_volume();
ZOV_API int64_t zov_now_ms();

// The module's own SHIFT state.
int sspads_shift_held();
// One pass of the switch thread (the thread runs it every 30 ms).
void sspads_switch_pass();
// Tests: no consumed pads, no press times, SHIFT up, row not drawn.
void sspads_reset_for_test();
void sspads_switch_forget();
// Tests: the host base the drum-program check uses (0: start-up's).
void sspads_attach_for_test(uint64_t base);
// Tests: the clock of the press marks (null: zov_now_ms).
void sspads_set_clock_for_test(int64_t (*clock)());
