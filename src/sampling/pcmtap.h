// The PCM tap table (every open ALSA device, classified) and the taps that feed the tuner's
// mono ring from the audio thread.
#pragma once
#include "core/api.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cstddef>
#include <pthread.h>

constexpr int k_tap_rows = 8;
constexpr uint32_t k_tuner_ring = 8192;
constexpr uint32_t k_tuner_ring_mask = k_tuner_ring - 1;
// Samples the detector's window covers at 44.1 kHz.
constexpr uint32_t k_tuner_window = 3529;

namespace tapflag {
constexpr uint32_t format_mask = 0xff;
constexpr int channel_shift = 8;
constexpr uint32_t noninterleaved = 0x10000;
constexpr uint32_t role_main = 0x20000;
constexpr uint32_t role_usb = 0x40000;
constexpr uint32_t capture = 0x80000;
inline uint32_t channels(uint32_t flags) { return (flags >> channel_shift) & 0xff; }
} // namespace tapflag

namespace tuner_off {
constexpr uint64_t gain_stage = 0x18c8000;
} // namespace tuner_off

// How the host hands audio between its stages.
struct host_audio_buffer {
    int32_t channels;
    uint8_t pad0[0xc];
    float** chan;
    uint8_t pad1[0x110];
    uint8_t silent; // bit 0
};
static_assert(offsetof(host_audio_buffer, chan) == 0x10, "host layout");
static_assert(offsetof(host_audio_buffer, silent) == 0x128, "host layout");

using tuner_gain_fn = uint64_t (*)(uint64_t mixer, uint64_t frames, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t);

// The tap state the detector shares.
struct tuner_tap_state {
    std::atomic<int> kind{0};
    std::atomic<snd_pcm_t*> claimed{nullptr};
    std::atomic<float> ring[k_tuner_ring];
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> start{0};
    std::atomic<int> reset{0};
    std::atomic<uint32_t> seen{0};
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::atomic<tuner_gain_fn> gain_next{nullptr};
    // The master bus as the gain stage sees it: the mixer it was last called with, and what the
    // detector's pass found behind it with the safe reads (mixer 0: nothing usable).
    std::atomic<uint64_t> mixer_seen{0};
    std::atomic<uint64_t> pub_mixer{0}, pub_buf{0}, pub_l{0}, pub_r{0};
    // The mixer's entry array and the buffer's channel array the pass saw, compared with the
    // live ones in every period.
    std::atomic<uint64_t> pub_entries{0}, pub_chan{0};
};
tuner_tap_state& tuner_taps();

ZOV_WEAK void tuner_pcm_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
ZOV_WEAK void tuner_pcm_close(snd_pcm_t* pcm);
ZOV_WEAK uint32_t tuner_pcm_info(snd_pcm_t* pcm);
ZOV_WEAK void tuner_tap_interleaved(snd_pcm_t* pcm, int playback, const void* buffer,
                                    snd_pcm_sframes_t frames);
ZOV_WEAK void tuner_tap_planar(snd_pcm_t* pcm, int playback, void** bufs, snd_pcm_sframes_t frames);
ZOV_API void tuner_master_init(uint64_t base);
// Off the audio thread: checks the master bus behind the last mixer the gain stage saw.
void pcmtap_mixer_pass();
ZOV_API void tuner_tap_set(int kind);
ZOV_API uint64_t tuner_gain_wrap(uint64_t mixer, uint64_t frames, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// A row's name and flags for the detector's debug lines; 0 when the row is free.
int tuner_pcm_row(int row, char* name, size_t size, uint32_t* flags);
// 1 when some open row is a USB capture device.
int tuner_usb_capture_seen();

// Started by the tap selection (the detector lives with the tuner); 0 running, -1 not.
int tuner_detector_start();

// Tests: empty the table, the ring and the tap state; the gain wrap's continuation.
void pcmtap_reset_for_test();
void pcmtap_set_gain_next_for_test(tuner_gain_fn fn);
