// What the audio path called, kept in a fixed array so that recording allocates nothing.
#pragma once
#include <atomic>
#include <cstdint>

enum tick_kind { T_INMON, T_TAP_I, T_TAP_N, T_TSEQ, T_TRKSEL, T_PARAMS, T_CLOSE };
struct tick_event {
    int kind;
    const void* pcm;
    const void* buf;
    long n;
    int playback; // the taps' direction argument (-1 for the others)
};
struct tick_log {
    tick_event ev[64];
    std::atomic<int> count{0};
    void clear() { count.store(0); }
};
tick_log& ticks();
// inmon_inject gives back this buffer when set, else the host's.
extern const void* g_inject_buffer;
