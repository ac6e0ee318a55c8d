// Stereo balance: a per-pad control (host parameter 612) that folds a voice's stereo image
// toward one side, applied per voice on the audio thread with the change ramped over a block.
#pragma once
#include "core/api.h"
#include <atomic>

namespace stereo_off {
constexpr uint64_t voice_instr = 0x8f8;
constexpr uint64_t voice_started = 0xa4c;
constexpr uint64_t instr_params = 9024;
constexpr uint64_t param_value = 10480;
constexpr uint64_t smode_mode = 2500;
} // namespace stereo_off
constexpr int k_stereo_param = 612;
constexpr int k_stereo_slots = 512;

struct stereo_voice_state {
    std::atomic<uint64_t> voice;
    std::atomic<uint64_t> instr;
    std::atomic<float> last;
};

ZOV_WEAK void stereo_init(uint64_t base);
ZOV_WEAK int stereo_voice_block(uint64_t voice, float* frames, int count);
ZOV_WEAK int stereo_ui_cc(int controller, int value, int shift);
ZOV_WEAK void stereo_ui_shift(int held);

// The mappings between the control value 0-100 and the stored value.
float stereo_stored_of(int control);
float stereo_balance_of(float stored);
int stereo_control_of(float stored);
void stereo_value_text(int control, char* out, int size);
// One pass of the label thread.
void stereo_label_tick();
// Tests: the entry a voice holds (null when none), and a clean state with base set, no thread.
const stereo_voice_state* stereo_entry_of(uint64_t voice);
void stereo_reset_for_test(uint64_t base);
void stereo_set_clock_for_test(int64_t (*now_ms)());
