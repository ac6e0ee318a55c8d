// The event ring of a debug probe: writers on any host thread (the audio thread included) claim a
// free slot by compare-and-swap of the write counter and never wait; one reader prints and frees
// the slots in order. A full ring drops the event and counts it.
#pragma once
#include "core/log.h"

#include <atomic>
#include <cstdint>

// Rec begins with `std::atomic<uint32_t> state`: 0 free, 1 published, 2 claimed by a writer.
template <class Rec, int N> struct probe_ring {
    Rec slot[N];
    std::atomic<uint32_t> write;
    std::atomic<uint32_t> lost;
    uint32_t read;
};

// The next free slot for the caller to fill and publish, or null when the ring is full.
// The slot itself is taken first, so a writer that stalls before publishing still holds it and a
// writer a lap later can never be handed the same slot.
template <class Rec, int N> Rec* probe_claim(probe_ring<Rec, N>& g) {
    for (;;) {
        uint32_t w = g.write.load(std::memory_order_acquire);
        Rec* r = &g.slot[w % N];
        uint32_t free = 0;
        if (!r->state.compare_exchange_strong(free, 2, std::memory_order_acq_rel)) {
            g.lost.fetch_add(1);
            return nullptr;
        }
        if (g.write.compare_exchange_strong(w, w + 1, std::memory_order_acq_rel)) return r;
        // Another writer moved on past this position meanwhile: give the slot back and retry.
        r->state.store(0, std::memory_order_release);
    }
}

template <class Rec> void probe_publish(Rec* r) { r->state.store(1, std::memory_order_release); }

// Prints every published slot in order and frees it, then says how many were lost; gives the
// number printed.
template <class Rec, int N, class Print>
int probe_drain(probe_ring<Rec, N>& g, Print print, const char* prefix) {
    int n = 0;
    for (;;) {
        Rec& r = g.slot[g.read % N];
        if (r.state.load(std::memory_order_acquire) != 1) break;
        print(r);
        r.state.store(0, std::memory_order_release);
        g.read++;
        n++;
    }
    const uint32_t lost = g.lost.exchange(0);
    if (lost) zov_log("%s: %u events lost (ring full)\n", prefix, lost);
    return n;
}

template <class Rec, int N> void probe_reset(probe_ring<Rec, N>& g) {
    for (auto& r : g.slot) r.state.store(0);
    g.write.store(0);
    g.lost.store(0);
    g.read = 0;
}
