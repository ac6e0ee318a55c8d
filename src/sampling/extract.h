// Extract in chop mode: the selected slice or all chops onto pads of the same program or onto a
// new drum track after the source track, picked on the pads with an LED preview and a mute group.
#pragma once
#include "core/api.h"

namespace extract_off {
constexpr uint64_t wrap = 0x16580d0;
constexpr uint64_t first_empty = 0x286dd00, copy_pad = 0x1959e90, set_slice = 0x195caf0;
// Riruve screen: the holders of the selected slice, its index and the selected pad (its chop
// model, the instrument's layer and slices, the program's pads: chop mode's own offsets).
constexpr uint64_t sm_slice_holder = 0x188, sm_index_holder = 0x180, sm_pad_holder = 0x178;
constexpr uint64_t holder_obj = 0x60, index_word = 0x64c;
// Instrument, layer, slice object.
constexpr uint64_t instr_chain = 0x910;
constexpr uint64_t layer_region = 0x740, layer_own_start = 0x7b8;
constexpr uint64_t layer_own_end = 0x810, layer_slice_index = 0x418;
constexpr uint64_t slice_start = 0x78, slice_end = 0xd0;
// Setter and command target.
constexpr uint64_t setter_target = 0x20, setter_context = 0x18, target_history = 0x60;
} // namespace extract_off

constexpr int k_extract_param_fx = 1105, k_extract_param_reset = 1118;
constexpr int k_extract_one_chop = 129;

// Weak so that a caller's tests may leave Extract out; callers skip them while null.
ZOV_WEAK void extract_init(uint64_t base);
ZOV_WEAK int extract_pick_pad(int pad, int pressed, int released);
ZOV_WEAK int extract_chop_active(uint64_t sample_screen);

// The wrap on the host's Extract (argument: the Riruve screen object).
ZOV_API void extract_wrap(uint64_t screen);

// The pick dialog's texts for a start pad and a chop count, and the code behind them: 0 free,
// 1 they do not fit, 2 the source pad is in the range, 3 pads of the range are in use.
struct extract_texts {
    char line1[40], line2[40], line3[40];
    const char* b3;
    int code;
};
int extract_pick_texts(int start, int n, extract_texts* out);
void extract_mute_knob(int knob, int value, char* text, int size, int* percent);
// The write of n chops onto pads start.. of program, one undo group, the source pad last;
// returns the pads done.
int extract_write(uint64_t target, uint64_t program, const char* prefix, int start,
                  const uint64_t* chops, int n);

// Tests: the module on a base without its wrap, the flow's view, a clean slate.
void extract_attach_for_test(uint64_t base);
int extract_pick_active();
int extract_start_pad();
int extract_mute_group();
void extract_reset_for_test();
