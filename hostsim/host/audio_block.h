// The host's audio block: channel count at +0, planar channel pointers at +0x10, flags at +0x128.
#pragma once
#include <cstddef>
#include <cstdint>

struct audio_block {
    int32_t channels;
    uint8_t pad0[0xc];
    float** chan;
    uint8_t pad1[0x110];
    uint8_t silent;
};
static_assert(offsetof(audio_block, chan) == 0x10 && offsetof(audio_block, silent) == 0x128);
