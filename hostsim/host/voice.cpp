// The host's voice rendering as the pad EQ reaches it: a pad voice's render object lies 0x998
// into the voice, points back (-0xa0) to its pad instrument, whose parameter block (+0x2340)
// holds the EQ controls; the render writes a block of a sine into the caller's float buffer
// (stereo frames at the stereo call site, mono samples at the mono one). The word at +0xb4 is
// zero while the voice has just started.
#include "host/voice.h"

#include "host/record.h"

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
uint64_t hs_site_eq_stereo_1(uint64_t render, float* buffer, uint32_t frames);
uint64_t hs_site_eq_mono_1(uint64_t render, float* buffer, uint32_t frames);
}

namespace {

constexpr int k_block = 64;

struct voice_state {
    double hz;
    double phase;
    int channels;
};

alignas(16) uint8_t g_voice[0x998 + 0x100];
alignas(16) uint8_t g_instrument[0x2348];
alignas(16) uint8_t g_params[0x2e00];
voice_state g_state;

uint64_t render_object() { return (uint64_t)g_voice + 0x998; }

} // namespace

extern "C" uint64_t hs_stock_voice_render(uint64_t render, float* buffer, uint32_t frames) {
    if (render != render_object() || !buffer) return 0;
    for (uint32_t i = 0; i < frames; i++) {
        const float v = (float)(0.5 * sin(g_state.phase));
        g_state.phase += 2 * M_PI * g_state.hz / 44100.0;
        for (int c = 0; c < g_state.channels; c++) buffer[i * g_state.channels + c] = v;
    }
    return frames;
}

void voice_play(double hz, const float params[5], int channels, int blocks) {
    // Low, Mid, High, Low X and High X at their places in the parameter block.
    static const uint32_t k_at[5] = {0x2d10, 0x2d68, 0x2dc0, 0x29f8, 0x29a0};
    for (int i = 0; i < 5; i++) memcpy(g_params + k_at[i], &params[i], 4);
    const uint64_t inst = (uint64_t)g_instrument, block = (uint64_t)g_params;
    memcpy(g_instrument + 0x2340, &block, 8);
    memcpy(g_voice + 0x998 - 0xa0, &inst, 8);
    g_state = {hz, 0, channels};
    uint32_t start = 0;
    memcpy(g_voice + 0x998 + 0xb4, &start, 4);
    float buf[k_block * 2];
    double in = 0, out = 0;
    for (int b = 0; b < blocks; b++) {
        const double phase = g_state.phase;
        if (channels == 2) hs_site_eq_stereo_1(render_object(), buf, k_block);
        else hs_site_eq_mono_1(render_object(), buf, k_block);
        start = 1; // playing from its second block on
        memcpy(g_voice + 0x998 + 0xb4, &start, 4);
        if (b < blocks / 2) continue; // the filter settles in the first half
        double p = phase;
        for (int i = 0; i < k_block; i++) {
            const double dry = 0.5 * sin(p);
            p += 2 * M_PI * hz / 44100.0;
            in += dry * dry;
            for (int c = 0; c < channels; c++) out += (double)buf[i * channels + c] * buf[i * channels + c] / channels;
        }
    }
    hs_record("voice %.0fHz channels=%d gain=%.3f", hz, channels, in > 0 ? sqrt(out / in) : 0.0);
}
