// Looper: with To Seq on, a take over several passes of the sequence loop becomes one loop, all
// passes summed, when the host reads the take's file; the B3 label and its button.
#pragma once
#include "core/api.h"

struct zov_saved_regs;

namespace overdub_off {
constexpr uint64_t trim_site = 0x2068e48; // the call of the chop-record maker
constexpr uint64_t chop_maker = 0x2949dd0;
constexpr uint64_t fold_fn = 0x2946430; // (sample, file holder)
constexpr uint64_t stop_fn = 0x2068d70; // (recorder, take record)
// take record
constexpr uint64_t preview = 32, meta = 48, length_obj = 64, length = 72, holder = 72,
                   sample = 96;
constexpr uint64_t recorder_chops = 2064; // begin, end at +2072
constexpr uint64_t sample_meta = 304;
constexpr uint64_t take_recorder = 136; // To Seq's take object: its recorder
} // namespace overdub_off

constexpr int k_overdub_row = 11;

ZOV_WEAK void overdub_init(uint64_t base);
ZOV_WEAK int overdub_note(int note, int pressed);
ZOV_WEAK void overdub_paint(uint32_t* pixels, int stride, int height);
ZOV_API int overdub_stop_hook(uint64_t recorder, uint64_t take);
ZOV_API int overdub_fold_hook(uint64_t sample, uint64_t holder);
ZOV_API void overdub_trim_hook(zov_saved_regs* regs);

// One pass of the label thread.
void overdub_label_pass();
// Tests: back to the state at load, with the init flag as given.
void overdub_reset_for_test(int init);
