// The WAV fold: every pass of a take longer than one loop summed into one loop-long stretch,
// written back through a temporary file. Usable on any RIFF/WAVE file.
#pragma once
#include "core/api.h"

struct wavfold_result {
    int64_t frames;  // frames of the source data
    int32_t passes;
    int64_t clipped; // samples clamped in the sum
    int32_t channels;
    int32_t rate;
    int32_t bits;
    int32_t is_float; // 1 for IEEE float data
};

constexpr int64_t k_wavfold_max_bytes = 0x10000000;

// 0 folded, 1 nothing to fold (the data is not longer than L frames; the file is untouched),
// -1 failed with a message. Channels, rate and bits of 0 impose nothing; the preview, when
// given, gets the folded loop's first frames as floats.
ZOV_API int wavfold(const char* path, int64_t L, int channels, int rate, int bits, float* preview,
                    int64_t preview_frames, wavfold_result* result, char* msg, size_t msg_size);
