// Chop mode on the Riruve screen: wider slice limits and K3 types, Threshold Max and Zero Snap,
// the per-pad Link Slices switch, the rechop question, Manual on leaving a pad, lazy pad bank.
#pragma once
#include "core/api.h"

namespace chop_off {
constexpr uint64_t k3_data = 0x4661ecc; // high word of the double 4.0: read-only data
constexpr uint64_t k3_cmp = 0x15d11ac, k3_float_a = 0x15d0cdc, k3_float_b = 0x1655908;
constexpr uint64_t thrmax = 0x20c234c, zerosnap = 0x15e794c;
constexpr uint32_t thrmax_base = 0x710002bf, zerosnap_stock = 0x7a400a84, zerosnap_always = 0x7100029f;
constexpr uint64_t setmode = 0x2090930, tap = 0x1525940, tapplay = 0x1526510;
constexpr uint64_t k3 = 0x15d1160, reset = 0x1655900, typetext = 0x1662a70;
constexpr uint64_t k3_refresh = 0x15d0c90, prop_set = 0x13904f0, make_text = 0xf535c0;
constexpr uint64_t set_bank = 0x1a36330, chop_vt = 0x6d8ca20;
// Riruve screen, chop model, engine properties, settings.
constexpr uint64_t sm_model = 0x118, sm_settings = 0x168, sm_word = 0x3a8, sm_flags = 0x4040;
constexpr uint64_t model_active = 0x53, model_props = 0x120, settings_type = 0x9c;
constexpr uint64_t props_link = 0x58, props_zero = 0xb0, prop_value = 0x50;
// Instrument, chop object, slices.
constexpr uint64_t instr_chop = 0x2458, chop_mode = 0x58, instr_program = 0x2310;
constexpr uint64_t instr_layer = 0x22e8, layer_sample = 0x4a8, sample_chop = 0x130;
constexpr uint64_t chop_slices = 0x70, chop_slices_end = 0x78;
constexpr uint64_t program_pads = 0x2808, program_pads_end = 0x2810, track_program = 0xbb8;
constexpr uint64_t params_link = 0x2898;
constexpr uint64_t padbank_bank = 0x140, bank_current = 0x158;
constexpr uint64_t k3_settings = 0x58;
} // namespace chop_off

constexpr int k_chop_link_param = 611;
constexpr int k_chop_limit_rows = 17;
struct chop_patch_row {
    uint64_t off;
    uint32_t stock, word;
};
extern const chop_patch_row k_chop_limits[k_chop_limit_rows];
extern const chop_patch_row k_chop_k3_range[4];

// Weak so that a caller's tests may leave chop mode out; callers skip them while null.
ZOV_WEAK void chop_init(uint64_t base);
ZOV_WEAK void chop_k3_raw(int value);
ZOV_WEAK int chop_cc(int controller, int value);
ZOV_WEAK void chop_shift(int shift);
// Makes the pad's chop type Manual; reason names the caller in the log line.
ZOV_WEAK void chop_set_manual(uint64_t instrument, const char* reason);

ZOV_API const char* chop_type_names(int position);
// Hook handlers.
ZOV_API int chop_setmode_hook(uint64_t chop, uint64_t mode);
ZOV_API int chop_tap_hook(uint64_t object);
ZOV_API int chop_tapplay_hook(uint64_t object);
ZOV_API uint64_t chop_k3_wrap(uint64_t k3, float position);
ZOV_API uint64_t chop_reset_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);

// A host text returned through the caller's result slot (non-trivial, so it travels by x8).
struct chop_text {
    char* text;
    uint64_t len;
    char inline_buf[16];
    chop_text() : text(nullptr), len(0), inline_buf{} {}
    chop_text(const chop_text& o);
};
chop_text chop_type_text(uint64_t object, double position);

// Tests: init's patches and hooks without the thread, the thread's pass, the module's view,
// attach without hooks.
void chop_patch(uint64_t base); // init's word patches
void chop_place(uint64_t base); // and its hooks
void chop_thread_pass();
int chop_manual_position();
int chop_question_open();
int chop_thrmax_cap();
int chop_new_slice_bit(int index);
void chop_attach_for_test(uint64_t base, int range_patched, int lazy_bank);
void chop_reset_for_test();
