// The audio path's overhead: snd_pcm_writei through the interposer with every tick, against a
// direct call to the next function, on ALSA's null device with 256-frame periods.
#include "core/pcm.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <dlfcn.h>
#include <vector>

extern "C" const void* inmon_inject(snd_pcm_t*, const void* buffer, snd_pcm_uframes_t) {
    return buffer;
}
extern "C" void tuner_tap_interleaved(snd_pcm_t*, int, const void* b, snd_pcm_sframes_t n) {
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(n);
}
extern "C" void tseq_audio_tick(snd_pcm_sframes_t n) { benchmark::DoNotOptimize(n); }
extern "C" void trksel_audio_tick() {}

namespace {

constexpr snd_pcm_uframes_t k_period = 256;

// This program does not link ALSA: it loads the library and hands its functions to the
// interposers as their next functions, as the loader would.
struct device {
    snd_pcm_t* pcm = nullptr;
    pcm_writei_fn direct = nullptr;
    std::vector<int16_t> buf = std::vector<int16_t>(k_period * 2);
    explicit device(const char* name) {
        void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return;
        auto open = reinterpret_cast<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>(
            dlsym(lib, "snd_pcm_open"));
        auto set = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_format_t, snd_pcm_access_t,
                                            unsigned, unsigned, int, unsigned)>(
            dlsym(lib, "snd_pcm_set_params"));
        direct = reinterpret_cast<pcm_writei_fn>(dlsym(lib, "snd_pcm_writei"));
        pcm_next().writei.store(direct);
        pcm_next().resolved.store(1);
        if (!open || !set || !direct || open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
            set(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1,
                100000) < 0)
            pcm = nullptr;
    }
};
// The null device only moves its pointers (tens of ns a period), so the ratio there shows the
// fixed cost of the interposer; the file device writes each period out (to /dev/null), which is
// closer to a device that does work per period.
device& dev() {
    static device d("null");
    return d;
}
device& file_dev() {
    static device d("file:FILE=/dev/null,FORMAT=raw");
    return d;
}

void BM_writei_direct(benchmark::State& state) {
    device& d = dev();
    if (!d.pcm) return state.SkipWithError("no ALSA null device");
    for (auto _ : state) benchmark::DoNotOptimize(d.direct(d.pcm, d.buf.data(), k_period));
}
BENCHMARK(BM_writei_direct);

void BM_writei_interposed(benchmark::State& state) {
    device& d = dev();
    if (!d.pcm) return state.SkipWithError("no ALSA null device");
    for (auto _ : state) benchmark::DoNotOptimize(snd_pcm_writei(d.pcm, d.buf.data(), k_period));
}
BENCHMARK(BM_writei_interposed);

// Both paths measured in alternating blocks, so drift affects both alike; "ratio" is the goal.
void writei_ratio(benchmark::State& state, device& d) {
    if (!d.pcm) return state.SkipWithError("no ALSA null device");
    using clk = std::chrono::steady_clock;
    double direct = 0, interposed = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        for (int i = 0; i < 64; i++) benchmark::DoNotOptimize(d.direct(d.pcm, d.buf.data(), k_period));
        auto t1 = clk::now();
        for (int i = 0; i < 64; i++)
            benchmark::DoNotOptimize(snd_pcm_writei(d.pcm, d.buf.data(), k_period));
        auto t2 = clk::now();
        direct += std::chrono::duration<double>(t1 - t0).count();
        interposed += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = direct > 0 ? interposed / direct : 0;
}
void BM_writei_ratio_null(benchmark::State& state) { writei_ratio(state, dev()); }
BENCHMARK(BM_writei_ratio_null);
void BM_writei_ratio_file(benchmark::State& state) { writei_ratio(state, file_dev()); }
BENCHMARK(BM_writei_ratio_file);

} // namespace
