// The audio path's overhead: snd_pcm_writei through the interposer with every tick at work (input
// monitoring mixing each period into a copy, the tuner tapping it, To Seq, track selection and the
// pad LEDs checking their state), against a direct call to the next function, on ALSA's null and
// file devices with 256-frame periods. "ratio" is the figure; "ratio_monitor" is the same while a
// thread takes the timing counters as the CPU monitor does (the take must not move it);
// "over_ns" is what a write costs beyond the direct write, the monitor's mix and the tuner's tap
// (the goal: at most 150 ns).
#include "core/pcm.h"
#include "fakehost.h"
#include "inmon_objects.h"
#include "sampling/inmon.h"
#include "sampling/pcmtap.h"
#include "sampling/tseq.h"
#include "sampling/tuner.h"
#include "screen/padled.h"
#include "tracks/trksel.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <vector>

namespace {

constexpr snd_pcm_uframes_t k_period = 256;

// The host's side of the ticks, in an in-process fake host.
alignas(16) uint8_t g_pbc[512], g_controls[7000], g_ledobj[64], g_holder[32 + 296 * 16];
alignas(16) uint8_t g_handler[64];
void led_set(uint64_t, const led_colour*) {}
int64_t clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
uint64_t host8(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
inmon_objects g_io(0.8f);
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

} // namespace

extern "C" uint64_t context_padbank_object() { return (uint64_t)g_pbc; }
extern "C" uint64_t context_midihandler_object() { return (uint64_t)g_handler; }

namespace {

// The modules as after start-up and a project load, each through its own test seam.
void ticks_working(const fake_host& h) {
    fakehost_fn(h, padled_off::led_set, led_set);
    fakehost_fn(h, inmon_off::bset, host8);
    fakehost_fn(h, inmon_off::spkl, host8);
    fakehost_fn(h, inmon_off::render, host8);
    padled_reset_for_test();
    padled_attach_for_test(h.base);
    put64(g_pbc + 368, (uint64_t)g_controls);
    put64(g_controls + 6848, (uint64_t)g_ledobj);
    put64(g_ledobj + 40, (uint64_t)g_holder);
    uint32_t table[16];
    for (int p = 0; p < 16; p++) table[p] = 0x102030u + (uint32_t)p;
    padled_override(table);
    tseq_reset_for_test();
    tseq_attach_for_test(h.base, clock_ns);
    trksel_attach_for_test(h.base);
    inmon_reset_for_test();
    inmon_attach_for_test(h.base, 0);
    inmon_set_objects_for_test((uint64_t)g_io.m, (uint64_t)g_io.w, (uint64_t)g_io.x,
                               (uint64_t)g_io.e, 1.0f);
    inmon_pass(1);
    inmon_gate((uint64_t)g_io.m + 0x190, 1, 0, 0, 0, 0, 0, 0);
    tuner_reset_for_test();
    tuner_tap_set(2);
}

// This program does not link ALSA: it loads the library and hands its functions to the
// interposers as their next functions, as the loader would, and sets the device up through the
// interposed hw_params so that the tap table takes it as the main codec.
struct device {
    snd_pcm_t* pcm = nullptr;
    pcm_writei_fn direct = nullptr;
    std::vector<int16_t> buf = std::vector<int16_t>(k_period * 2);
    explicit device(const char* name) {
        static fake_host host = fakehost_create();
        static const bool ready = [] {
            ticks_working(host);
            return true;
        }();
        (void)ready;
        void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return;
        auto sym = [lib](const char* n) { return dlsym(lib, n); };
        auto open = reinterpret_cast<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>(
            sym("snd_pcm_open"));
        auto hw_malloc = reinterpret_cast<int (*)(snd_pcm_hw_params_t**)>(sym("snd_pcm_hw_params_malloc"));
        auto any = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_hw_params_t*)>(sym("snd_pcm_hw_params_any"));
        auto access = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t)>(
            sym("snd_pcm_hw_params_set_access"));
        auto format = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t)>(
            sym("snd_pcm_hw_params_set_format"));
        auto channels = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned)>(
            sym("snd_pcm_hw_params_set_channels"));
        auto rate = reinterpret_cast<int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned, int)>(
            sym("snd_pcm_hw_params_set_rate"));
        auto prepare = reinterpret_cast<int (*)(snd_pcm_t*)>(sym("snd_pcm_prepare"));
        direct = reinterpret_cast<pcm_writei_fn>(sym("snd_pcm_writei"));
        pcm_next().writei.store(direct);
        pcm_next().hw_params.store(reinterpret_cast<pcm_hw_params_fn>(sym("snd_pcm_hw_params")));
        pcm_next().resolved.store(1);
        snd_pcm_hw_params_t* hw = nullptr;
        if (!open || !hw_malloc || !any || !access || !format || !channels || !rate || !prepare ||
            !direct || open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0) < 0 || hw_malloc(&hw) < 0 ||
            any(pcm, hw) < 0 || access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 || channels(pcm, hw, 2) < 0 ||
            rate(pcm, hw, 44100, 0) < 0 || snd_pcm_hw_params(pcm, hw) != 0 ||
            !(tuner_pcm_info(pcm) & tapflag::role_main)) {
            pcm = nullptr;
            return;
        }
        for (snd_pcm_uframes_t i = 0; i < k_period; i++)
            buf[2 * i] = buf[2 * i + 1] = (int16_t)(8000 * std::sin(i * 0.0627));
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

// The host's input render for one period: stock alone, or through the monitor's wrap.
float g_in_l[k_period], g_in_r[k_period];
float* g_in_ch[2] = {g_in_l, g_in_r};
host_audio_buffer g_in{2, {}, g_in_ch, {}, 0};
void render_input(bool wrapped) {
    if (wrapped) inmon_render(1, (uint64_t)&g_in, k_period, 0, 0, 0, 0, 0);
    else host8(1, (uint64_t)&g_in, k_period, 0, 0, 0, 0, 0);
}

// The direct write, the interposed write, and the interposed write while a thread takes the
// timing counters every 100 us (ten thousand times the monitor's once a second), measured in
// alternating blocks of one run, so drift affects all three alike.
void writei_ratio(benchmark::State& state, device& d) {
    if (!d.pcm) return state.SkipWithError("no ALSA device taken as the main codec");
    for (snd_pcm_uframes_t i = 0; i < k_period; i++)
        g_in_l[i] = g_in_r[i] = 0.25f * (float)std::sin(i * 0.05);
    tuner_tap_set(0); // the tap claims this device afresh
    tuner_tap_set(2);
    std::atomic<int> stop{0}, taking{0};
    std::atomic<uint64_t> takes{0};
    std::thread taker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (!taking.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            uint64_t busy, period, peak;
            zov_pcm_take_timing(&busy, &period, &peak);
            benchmark::DoNotOptimize(busy + period + peak + zov_pcm_underruns());
            takes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    using clk = std::chrono::steady_clock;
    double direct = 0, interposed = 0, taken = 0;
    const uint32_t fed0 = tuner_taps().written.load();
    auto block = [&](bool wrapped) {
        const auto t0 = clk::now();
        for (int i = 0; i < 64; i++) {
            render_input(wrapped);
            benchmark::DoNotOptimize(wrapped ? snd_pcm_writei(d.pcm, d.buf.data(), k_period)
                                             : d.direct(d.pcm, d.buf.data(), k_period));
        }
        return std::chrono::duration<double>(clk::now() - t0).count();
    };
    // The parts the write is allowed to cost: input monitoring's mix (its render wrap and its
    // inject) and the tuner's tap, each timed alone over plain renders.
    double plain = 0, mixed = 0, tapped = 0;
    auto part = [&](int which) {
        const auto t0 = clk::now();
        for (int i = 0; i < 64; i++) {
            render_input(which == 1);
            if (which == 1) benchmark::DoNotOptimize(inmon_inject(d.pcm, d.buf.data(), k_period));
            if (which == 2)
                tuner_tap_interleaved(d.pcm, 1, d.buf.data(), (snd_pcm_sframes_t)k_period);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(clk::now() - t0).count();
    };
    for (auto _ : state) {
        direct += block(false);
        interposed += block(true);
        plain += part(0);
        mixed += part(1);
        tapped += part(2);
        taking.store(1, std::memory_order_release);
        taken += block(true);
        taking.store(0, std::memory_order_release);
    }
    stop.store(1);
    taker.join();
    state.counters["ratio"] = direct > 0 ? interposed / direct : 0;
    state.counters["ratio_monitor"] = direct > 0 ? taken / direct : 0;
    state.counters["takes"] = (double)takes.load();
    // What the write costs beyond the direct write, the monitor's mix and the tuner's tap: the
    // interposer's own work and the other ticks (the goal: at most 150 ns).
    const double n = 64.0 * (double)state.iterations();
    const double over = (interposed - direct) - (mixed - plain) - (tapped - plain);
    state.counters["over_ns"] = n > 0 ? 1e9 * over / n : 0;
    state.counters["mix_ns"] = n > 0 ? 1e9 * (mixed - plain) / n : 0;
    state.counters["tap_ns"] = n > 0 ? 1e9 * (tapped - plain) / n : 0;
    // The ticks really worked: the tuner's ring grew by every interposed period.
    state.counters["tapped_periods"] = (double)(tuner_taps().written.load() - fed0) /
                                       (double)k_period / (double)state.iterations();
}
void BM_writei_ratio_null(benchmark::State& state) { writei_ratio(state, dev()); }
BENCHMARK(BM_writei_ratio_null);
void BM_writei_ratio_file(benchmark::State& state) { writei_ratio(state, file_dev()); }
BENCHMARK(BM_writei_ratio_file);

} // namespace

namespace {
// Input monitoring's mix for one 256-frame S16 stereo period of the main codec (the fade rises in
// the first period, then the monitor stays on), against copying the period (the goal: within 4x).
// Each inject needs a period rendered into the ring before it, and the ring cannot hold 64 of them
// ahead (a reader behind by more than 1024 frames skips to the newest), so every side is timed as
// a block of 64 with the clock outside it: the renders with the injects, the same renders alone
// (subtracted), and the copies; no side carries the clock's cost per call.
// fading: the monitor goes on and off every period, so each period fades (in over 220 frames,
// then out again); the gate's calls sit in both subtracted sides.
void inject_ratio(benchmark::State& state, bool fading) {
    device& d = dev();
    if (!d.pcm) return state.SkipWithError("no ALSA device taken as the main codec");
    for (snd_pcm_uframes_t i = 0; i < k_period; i++)
        g_in_l[i] = g_in_r[i] = 0.25f * (float)std::sin(i * 0.05);
    static int16_t copy[k_period * 2];
    using clk = std::chrono::steady_clock;
    const auto feed = [&](int i) {
        if (fading) inmon_gate((uint64_t)g_io.m + 0x190, (uint64_t)(i & 1 ? 0 : 1), 0, 0, 0, 0, 0, 0);
        inmon_render(1, (uint64_t)&g_in, k_period, 0, 0, 0, 0, 0);
    };
    double both = 0, render = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        for (int i = 0; i < 64; i++) {
            feed(i);
            benchmark::DoNotOptimize(inmon_inject(d.pcm, d.buf.data(), k_period));
            benchmark::ClobberMemory();
        }
        auto t1 = clk::now();
        for (int i = 0; i < 64; i++) {
            feed(i);
            benchmark::ClobberMemory();
        }
        auto t2 = clk::now();
        for (int i = 0; i < 64; i++) {
            memcpy(copy, d.buf.data(), sizeof copy);
            benchmark::DoNotOptimize(copy);
            benchmark::ClobberMemory();
        }
        auto t3 = clk::now();
        both += std::chrono::duration<double>(t1 - t0).count();
        render += std::chrono::duration<double>(t2 - t1).count();
        plain += std::chrono::duration<double>(t3 - t2).count();
    }
    if (fading) inmon_gate((uint64_t)g_io.m + 0x190, 1, 0, 0, 0, 0, 0, 0);
    const double mix = both > render ? both - render : 0;
    state.counters["ratio"] = plain > 0 ? mix / plain : 0;
    const double n = 64.0 * (double)state.iterations();
    state.counters["inject_ns"] = n > 0 ? 1e9 * mix / n : 0;
    state.counters["copy_ns"] = n > 0 ? 1e9 * plain / n : 0;
    state.counters["render_ns"] = n > 0 ? 1e9 * render / n : 0;
}
void BM_inmon_inject_ratio(benchmark::State& state) { inject_ratio(state, false); }
BENCHMARK(BM_inmon_inject_ratio);
void BM_inmon_inject_fading_ratio(benchmark::State& state) { inject_ratio(state, true); }
BENCHMARK(BM_inmon_inject_fading_ratio);
} // namespace
