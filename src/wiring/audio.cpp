// What the PCM interposers run on the audio thread: the substitution and taps of the buffers,
// and the ticks after each playback write, in their order.
#include "core/pcm.h"
#include "sampling/inmon.h"
#include "sampling/pcmtap.h"
#include "sampling/tseq.h"
#include "screen/padled.h"
#include "tracks/trksel.h"

namespace {

constinit const pcm_tick k_ticks[] = {
    tseq_audio_tick,
    trksel_audio_tick,
    padled_audio_tick,
};

} // namespace

constinit const pcm_tap_set pcm_taps{inmon_inject, tuner_tap_interleaved, tuner_tap_planar,
                                     tuner_pcm_params, tuner_pcm_close};
constinit const handler_list<pcm_tick> pcm_write_ticks = make_list(k_ticks);
