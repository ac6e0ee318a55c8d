/*
 * Records the audio path's calls into one shared tick_log instead of acting on them. The extern
 * "C" functions funnel into add(), which claims a slot and fills it; tests read the result through
 * ticks().
 */
#include "audio_ticks.h"

#include <alsa/asoundlib.h>

const void* g_inject_buffer;

tick_log& ticks() {
    static tick_log t;
    return t;
}

namespace {
void add(int kind, const void* pcm, const void* buf, long n, int playback = -1) {
    // fetch_add gives concurrent callers different slots. From the 65th event on, count still
    // rises but nothing is stored, so a reader of ev must stop at 64.
    int i = ticks().count.fetch_add(1);
    if (i < 64) ticks().ev[i] = {kind, pcm, buf, n, playback};
}
} // namespace

extern "C" const void* inmon_inject(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t n) {
    add(T_INMON, pcm, buffer, (long)n);
    return g_inject_buffer ? g_inject_buffer : buffer;
}
extern "C" void tuner_tap_interleaved(snd_pcm_t* pcm, int playback, const void* buffer,
                                      snd_pcm_sframes_t n) {
    add(T_TAP_I, pcm, buffer, n, playback);
}
extern "C" void tuner_tap_planar(snd_pcm_t* pcm, int playback, void** bufs, snd_pcm_sframes_t n) {
    add(T_TAP_N, pcm, bufs, n, playback);
}
extern "C" void tseq_audio_tick(snd_pcm_sframes_t n) { add(T_TSEQ, nullptr, nullptr, n); }
extern "C" void trksel_audio_tick() { add(T_TRKSEL, nullptr, nullptr, 0); }
extern "C" void tuner_pcm_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* p) {
    add(T_PARAMS, pcm, p, 0);
}
extern "C" void tuner_pcm_close(snd_pcm_t* pcm) { add(T_CLOSE, pcm, nullptr, 0); }
