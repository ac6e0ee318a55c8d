/*
 * Opening and reconfiguring both hand tuner_pcm_params to the shared null PCM helpers, and closing
 * tells the tap table before ALSA.
 */
#include "alsa_pcms.h"

#include "null_pcm.h"
#include "sampling/pcmtap.h"

bool reparam(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
             snd_pcm_access_t access) {
    return null_pcm_params(pcm, format, channels, rate, access, tuner_pcm_params);
}

snd_pcm_t* open_tapped(const char* name, snd_pcm_stream_t stream, snd_pcm_format_t format,
                       unsigned channels, unsigned rate, snd_pcm_access_t access) {
    return null_pcm_open(name, stream, format, channels, rate, access, tuner_pcm_params);
}

void close_tapped(snd_pcm_t* pcm) {
    // A failed open gives null, which a fixture's teardown still passes here.
    if (!pcm) return;
    // Must come first: snd_pcm_close frees the handle, and a later open may reuse its address.
    tuner_pcm_close(pcm);
    snd_pcm_close(pcm);
}
