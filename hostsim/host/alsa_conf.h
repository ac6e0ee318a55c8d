// A PCM of the double's own, opened from a configuration text (a file PCM over the null one), in
// the host's format: S16 stereo, 44.1 kHz, interleaved.
#pragma once
#include <alsa/asoundlib.h>

// The PCM named name in the configuration text, or null.
snd_pcm_t* hs_pcm_open_conf(const char* text, const char* name, snd_pcm_stream_t stream);
