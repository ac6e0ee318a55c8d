#include "alsa_pcms.h"

#include "sampling/pcmtap.h"

namespace {

snd_config_t* config() {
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

} // namespace

bool reparam(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
             snd_pcm_access_t access) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
              snd_pcm_hw_params_set_access(pcm, hw, access) >= 0 &&
              snd_pcm_hw_params_set_format(pcm, hw, format) >= 0 &&
              snd_pcm_hw_params_set_channels(pcm, hw, channels) >= 0 &&
              snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 && snd_pcm_hw_params(pcm, hw) == 0;
    if (ok) tuner_pcm_params(pcm, hw);
    snd_pcm_hw_params_free(hw);
    return ok;
}

snd_pcm_t* open_tapped(const char* name, snd_pcm_stream_t stream, snd_pcm_format_t format,
                       unsigned channels, unsigned rate, snd_pcm_access_t access) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open_lconf(&pcm, name, stream, 0, config()) < 0) return nullptr;
    if (!reparam(pcm, format, channels, rate, access)) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

void close_tapped(snd_pcm_t* pcm) {
    if (!pcm) return;
    tuner_pcm_close(pcm);
    snd_pcm_close(pcm);
}
