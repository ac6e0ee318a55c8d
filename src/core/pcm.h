// The ALSA PCM interposers: each forwards to the next library's function and adds the audio
// tick of the whole system after a playback write, plus timing counters for the CPU monitor.
#pragma once
#include "core/api.h"
#include "core/list.h"

#include <alsa/asoundlib.h>
#include <atomic>

using pcm_writei_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
using pcm_writen_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void**, snd_pcm_uframes_t);
using pcm_readi_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
using pcm_readn_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void**, snd_pcm_uframes_t);
using pcm_hw_params_fn = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*);
using pcm_close_fn = int (*)(snd_pcm_t*);
using pcm_wait_fn = int (*)(snd_pcm_t*, int);

// The real functions, found once with the "next" handle.
struct pcm_next_table {
    std::atomic<pcm_writei_fn> writei;
    std::atomic<pcm_writen_fn> writen;
    std::atomic<pcm_readi_fn> readi;
    std::atomic<pcm_readn_fn> readn;
    std::atomic<pcm_hw_params_fn> hw_params;
    std::atomic<pcm_close_fn> close;
    std::atomic<pcm_wait_fn> wait;
    std::atomic<int> resolved; // 1 once the lookup ran (whatever it found)
};

// Timing counters, nanoseconds of the monotonic clock.
struct pcm_timing {
    std::atomic<uint64_t> resume;     // the audio thread last came back from a write, read or wait
    std::atomic<uint64_t> last_entry; // the previous playback write was entered
    std::atomic<uint64_t> busy;       // sum of (write entry - resume)
    std::atomic<uint64_t> period;     // sum of (write entry - previous write entry)
    std::atomic<uint64_t> peak;       // largest single busy value
    std::atomic<uint64_t> underruns;  // writes and reads that gave -EPIPE
};

ZOV_API snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                         snd_pcm_uframes_t size);
ZOV_API snd_pcm_sframes_t snd_pcm_writen(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size);
ZOV_API snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size);
ZOV_API snd_pcm_sframes_t snd_pcm_readn(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size);
ZOV_API int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
ZOV_API int snd_pcm_close(snd_pcm_t* pcm);
ZOV_API int snd_pcm_wait(snd_pcm_t* pcm, int timeout);

// Resolves every next function; start-up calls it before anything else.
ZOV_WEAK void pcm_next_init();

// The CPU monitor's view, once a second: busy, period and peak are taken and set back to 0 while
// the audio thread keeps adding; the under-run count only grows and is only read.
ZOV_API void zov_pcm_take_timing(uint64_t* busy_ns, uint64_t* period_ns, uint64_t* peak_ns);
ZOV_API uint64_t zov_pcm_underruns();
// Tests and benchmarks: the counters themselves.
pcm_timing& pcm_counters();
// Tests and benchmarks: the table the interposers call through.
pcm_next_table& pcm_next();
// Timing at a playback write's entry, with the clock value given (the algorithm, testable).
void pcm_timing_entry(uint64_t now);

// What the interposers hand to the audio modules, on the audio thread: the playback buffer to
// substitute, the taps of every write and read, and the devices' parameters and closes.
struct pcm_tap_set {
    const void* (*inject)(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames);
    void (*interleaved)(snd_pcm_t* pcm, int playback, const void* buffer, snd_pcm_sframes_t frames);
    void (*planar)(snd_pcm_t* pcm, int playback, void** bufs, snd_pcm_sframes_t frames);
    void (*params)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    void (*closed)(snd_pcm_t* pcm);
};

// A tick after each playback write; some are handed the frames written (0 on an error), some
// the device too.
struct pcm_tick {
    enum kind_t : uint8_t { plain, frames, device_frames };
    kind_t kind;
    union {
        void (*f)();
        void (*ff)(long frames);
        void (*fd)(snd_pcm_t* pcm, long frames);
    };
    constexpr pcm_tick(void (*g)()) : kind(plain), f(g) {}
    constexpr pcm_tick(void (*g)(long)) : kind(frames), ff(g) {}
    constexpr pcm_tick(void (*g)(snd_pcm_t*, long)) : kind(device_frames), fd(g) {}
};

// Defined by the wiring.
extern const pcm_tap_set pcm_taps;
extern const handler_list<pcm_tick> pcm_write_ticks;
