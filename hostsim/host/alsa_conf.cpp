/*
 * Opens a PCM from a configuration tree filled only from the caller's text, so the system's ALSA
 * configuration plays no part.
 */
#include "host/alsa_conf.h"

snd_pcm_t* hs_pcm_open_conf(const char* text, const char* name, snd_pcm_stream_t stream) {
    snd_config_t* c = nullptr;
    snd_input_t* in = nullptr;
    snd_pcm_t* pcm = nullptr;
    if (snd_config_top(&c) < 0 || snd_input_buffer_open(&in, text, -1) < 0) return nullptr;
    const int loaded = snd_config_load(c, in);
    snd_input_close(in);
    if (loaded < 0 || snd_pcm_open_lconf(&pcm, name, stream, 0, c) < 0) pcm = nullptr;
    // Allows ALSA to resample and asks for 100 ms of latency.
    if (pcm && snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                  44100, 1, 100000) < 0) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
    return pcm;
}
