// Runs on the host's audio thread: nothing here locks, allocates or logs.
#include "core/pcm.h"

#include <cerrno>
#include <dlfcn.h>
#include <time.h>


namespace {

// Static storage starts zeroed before any constructor runs, so an early call finds null slots and
// resolved at 0, which is what next() tests.
pcm_next_table g_next;
pcm_timing g_t;

constexpr uint64_t k_second = 1000000000ull;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * k_second + (uint64_t)ts.tv_nsec;
}


// The normal path finds the table filled by start-up; only a call that comes before start-up
// (another library's constructor) pays for the lookup here.
template <typename F> F next(std::atomic<F>& slot) {
    F fn = slot.load(std::memory_order_acquire);
    // The resolved flag keeps a symbol that dlsym did not find from being searched for again on
    // every call; the interposer then answers -ENOSYS.
    if (!fn && !g_next.resolved.load(std::memory_order_acquire)) {
        pcm_next_init();
        fn = slot.load(std::memory_order_acquire);
    }
    return fn;
}

void resumed(snd_pcm_sframes_t result) {
    g_t.resume.store(now_ns(), std::memory_order_relaxed);
    if (result == -EPIPE) g_t.underruns.fetch_add(1, std::memory_order_relaxed);
}

// The return time is stamped before the ticks run, so the time they take counts as busy at the
// next write's entry.
void after_write(snd_pcm_t* pcm, snd_pcm_sframes_t result) {
    resumed(result);
    // A failed write still runs every tick: -EPIPE becomes 0 frames, while 256 frames written are
    // passed on as 256.
    const long frames = result < 0 ? 0 : result;
    for (size_t i = 0; i < pcm_write_ticks.count; i++) {
        const pcm_tick& t = pcm_write_ticks.at[i];
        // The constructor that set kind also chose the union member, so only the matching pointer
        // may be read.
        switch (t.kind) {
        case pcm_tick::plain:
            if (t.f) t.f();
            break;
        case pcm_tick::frames:
            if (t.ff) t.ff(frames);
            break;
        case pcm_tick::device_frames:
            if (t.fd) t.fd(pcm, frames);
            break;
        }
    }
}

} // namespace

pcm_timing& pcm_counters() { return g_t; }

void zov_pcm_take_timing(uint64_t* busy_ns, uint64_t* period_ns, uint64_t* peak_ns) {
    // Exchange reads and clears in one step, so an addition made meanwhile falls into this
    // interval or the next and is not lost. The three are taken one after another, so a write in
    // between can be split across two intervals.
    const uint64_t busy = g_t.busy.exchange(0, std::memory_order_relaxed);
    const uint64_t period = g_t.period.exchange(0, std::memory_order_relaxed);
    const uint64_t peak = g_t.peak.exchange(0, std::memory_order_relaxed);
    if (busy_ns) *busy_ns = busy;
    if (period_ns) *period_ns = period;
    if (peak_ns) *peak_ns = peak;
}

uint64_t zov_pcm_underruns() { return g_t.underruns.load(std::memory_order_relaxed); }
pcm_next_table& pcm_next() { return g_next; }

void pcm_next_init() {
    // RTLD_NEXT searches only the libraries after this one; an ordinary lookup could return the
    // interposer itself, which would then call itself without end.
    g_next.writei.store(reinterpret_cast<pcm_writei_fn>(dlsym(RTLD_NEXT, "snd_pcm_writei")));
    g_next.writen.store(reinterpret_cast<pcm_writen_fn>(dlsym(RTLD_NEXT, "snd_pcm_writen")));
    g_next.readi.store(reinterpret_cast<pcm_readi_fn>(dlsym(RTLD_NEXT, "snd_pcm_readi")));
    g_next.readn.store(reinterpret_cast<pcm_readn_fn>(dlsym(RTLD_NEXT, "snd_pcm_readn")));
    g_next.hw_params.store(
        reinterpret_cast<pcm_hw_params_fn>(dlsym(RTLD_NEXT, "snd_pcm_hw_params")));
    g_next.close.store(reinterpret_cast<pcm_close_fn>(dlsym(RTLD_NEXT, "snd_pcm_close")));
    g_next.wait.store(reinterpret_cast<pcm_wait_fn>(dlsym(RTLD_NEXT, "snd_pcm_wait")));
    // Stored last with release order, so a thread that sees 1 also sees every slot filled above.
    g_next.resolved.store(1, std::memory_order_release);
}

void pcm_timing_entry(uint64_t now) {
    // Swapped in even when the sample is dropped below, so the next write has a fresh starting
    // point.
    const uint64_t old = g_t.last_entry.exchange(now, std::memory_order_relaxed);
    const uint64_t resume = g_t.resume.load(std::memory_order_relaxed);
    // A sample needs an earlier return and an earlier entry, both before now, and a gap under one
    // second, so a pause in playback does not count as load. With the last entry at 10 ms, the
    // return at 12 ms and now at 15 ms, busy grows by 3 ms and period by 5 ms.
    if (!resume || !old || now <= resume || now <= old || now - old >= k_second) return;
    const uint64_t busy = now - resume;
    g_t.busy.fetch_add(busy, std::memory_order_relaxed);
    g_t.period.fetch_add(now - old, std::memory_order_relaxed);
    uint64_t peak = g_t.peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
    // has stored one at least as large.
    while (busy > peak && !g_t.peak.compare_exchange_weak(peak, busy, std::memory_order_relaxed)) {
    }
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    auto real = next(g_next.writei);
    if (!real) return -ENOSYS;
    pcm_timing_entry(now_ns());
    // The returned buffer replaces the caller's before the tap and the device see it, so both get
    // the same samples. The entry time is already taken, so work done here is not counted as busy.
    if (pcm_taps.inject) buffer = pcm_taps.inject(pcm, buffer, size);
    if (pcm_taps.interleaved) pcm_taps.interleaved(pcm, 1, buffer, (snd_pcm_sframes_t)size);
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    after_write(pcm, r);
    return r;
}

snd_pcm_sframes_t snd_pcm_writen(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    auto real = next(g_next.writen);
    if (!real) return -ENOSYS;
    pcm_timing_entry(now_ns());
    // Planar writes have no substitution step; the tap sees the caller's own buffers, with the
    // requested size rather than the count later written.
    if (pcm_taps.planar) pcm_taps.planar(pcm, 1, bufs, (snd_pcm_sframes_t)size);
    const snd_pcm_sframes_t r = real(pcm, bufs, size);
    after_write(pcm, r);
    return r;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
    auto real = next(g_next.readi);
    if (!real) return -ENOSYS;
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    // A read marks the start of busy time but is no write entry, so in a read-then-write loop busy
    // runs from the read's return to the write.
    resumed(r);
    // Called after the read, since the buffer is filled only then; r may be a negative error code,
    // which the tap must expect.
    if (pcm_taps.interleaved) pcm_taps.interleaved(pcm, 0, buffer, r);
    return r;
}

snd_pcm_sframes_t snd_pcm_readn(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    auto real = next(g_next.readn);
    if (!real) return -ENOSYS;
    const snd_pcm_sframes_t r = real(pcm, bufs, size);
    resumed(r);
    if (pcm_taps.planar) pcm_taps.planar(pcm, 0, bufs, r);
    return r;
}

int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    auto real = next(g_next.hw_params);
    if (!real) return -ENOSYS;
    const int r = real(pcm, params);
    // Parameters the device refused are not reported, so the tap hears only of settings that took
    // effect.
    if (r == 0 && pcm_taps.params) pcm_taps.params(pcm, params);
    return r;
}

int snd_pcm_close(snd_pcm_t* pcm) {
    auto real = next(g_next.close);
    if (!real) return -ENOSYS;
    // Told before the real close, while the handle is still valid; afterwards it must not be used.
    if (pcm_taps.closed) pcm_taps.closed(pcm);
    return real(pcm);
}

int snd_pcm_wait(snd_pcm_t* pcm, int timeout) {
    auto real = next(g_next.wait);
    if (!real) return -ENOSYS;
    const int r = real(pcm, timeout);
    // Stamped directly rather than through resumed(), so an -EPIPE from a wait does not add to the
    // under-run count.
    g_t.resume.store(now_ns(), std::memory_order_relaxed);
    return r;
}
