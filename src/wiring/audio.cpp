// What the PCM interposers run on the audio thread: the substitution and taps of the buffers,
// and the ticks after each playback write, in their order.
#include "core/pcm.h"
#include "sampling/inmon.h"
#include "sampling/pcmtap.h"
#include "sampling/tseq.h"
#include "screen/padled.h"
#include "tracks/trksel.h"

namespace {

// To Seq counts the main codec's frames and its state is the main audio thread's: a second
// device's thread (the USB gadget) would race it. Without the tap table every write counts.
void tseq_main_tick(snd_pcm_t* pcm, long frames) {
    if (tseq_audio_tick && (!tuner_pcm_info || (tuner_pcm_info(pcm) & tapflag::role_main)))
        tseq_audio_tick(frames);
}

constinit const pcm_tick k_ticks[] = {
    tseq_main_tick,
    trksel_audio_tick,
    padled_audio_tick,
};

} // namespace

constinit const pcm_tap_set pcm_taps{inmon_inject, tuner_tap_interleaved, tuner_tap_planar,
                                     tuner_pcm_params, tuner_pcm_close};
constinit const handler_list<pcm_tick> pcm_write_ticks = make_list(k_ticks);
