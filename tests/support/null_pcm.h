// Real ALSA PCMs of the null plugin under the names the host's devices have: a PCM the library
// sees through ALSA's own getters, with no device behind it. Binaries that include this link ALSA.
#pragma once
#include <alsa/asoundlib.h>

// The configuration that names them, made once for the process.
inline snd_config_t* null_pcm_config() {
    static snd_config_t* conf = [] {
        snd_config_t* c = nullptr;
        snd_config_top(&c);
        snd_input_t* in = nullptr;
        const char* text = "pcm.main_codec { type null }\n"
                           "pcm.UACgadget { type null }\n"
                           "pcm.usb_gadget_out { type null }\n"
                           "pcm.other { type null }\n";
        snd_input_buffer_open(&in, text, -1);
        snd_config_load(c, in);
        snd_input_close(in);
        return c;
    }();
    return conf;
}

// Sets the hardware parameters through snd_pcm_hw_params (an interposer linked into the binary
// sees them); then, when given, hands them to seen. False when ALSA refused them.
inline bool null_pcm_params(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels,
                            unsigned rate, snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED,
                            void (*seen)(snd_pcm_t*, snd_pcm_hw_params_t*) = nullptr) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    const bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                    snd_pcm_hw_params_set_access(pcm, hw, access) >= 0 &&
                    snd_pcm_hw_params_set_format(pcm, hw, format) >= 0 &&
                    snd_pcm_hw_params_set_channels(pcm, hw, channels) >= 0 &&
                    snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
                    snd_pcm_hw_params(pcm, hw) == 0;
    if (ok && seen) seen(pcm, hw);
    snd_pcm_hw_params_free(hw);
    return ok;
}

// Opens the null PCM called name and sets its parameters; null when ALSA refused either.
inline snd_pcm_t* null_pcm_open(const char* name, snd_pcm_stream_t stream,
                                snd_pcm_format_t format, unsigned channels, unsigned rate,
                                snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED,
                                void (*seen)(snd_pcm_t*, snd_pcm_hw_params_t*) = nullptr) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open_lconf(&pcm, name, stream, 0, null_pcm_config()) < 0) return nullptr;
    if (!null_pcm_params(pcm, format, channels, rate, access, seen)) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}
