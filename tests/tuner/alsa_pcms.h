// Real ALSA PCMs of the null plugin under chosen names, set up with chosen parameters, so the
// tap table classifies what the library's getters really report.
#pragma once
#include <alsa/asoundlib.h>

// Opens a null PCM named name (stream: SND_PCM_STREAM_PLAYBACK or _CAPTURE), sets the
// parameters, hands them to the tap table, and gives the handle (null when ALSA refused).
snd_pcm_t* open_tapped(const char* name, snd_pcm_stream_t stream, snd_pcm_format_t format,
                       unsigned channels, unsigned rate,
                       snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED);
// Sets new parameters on an open PCM and reports them again.
bool reparam(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
             snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED);
// Closes through the tap table first, as the interposer does.
void close_tapped(snd_pcm_t* pcm);
