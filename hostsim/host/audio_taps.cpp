// The host's audio stages that the library wraps, run on an "audio" thread of their own at the
// pace of 256-frame periods at 44.1 kHz:
//   `taps gain PERIODS HZ [renew]`: the mixer's gain stage, once per period, with the master bus
//   (the mixer's first channel entry whose first word is 0) holding a 0.5 sine of HZ in both
//   channels; with `renew`, halfway through the host renews the mixer's entry array and the bus's
//   channel storage (new ones, the old ones unmapped), as a mixer that grows does.
//   `taps input PERIODS [renew]`: the input tap with a 4-channel input (Rear pair 0.25 and 0.125,
//   the USB pair 0.5 and -0.25) and the rear routing word; the stereo buffer P the buffer getter
//   hands out is recorded after the last period ("taps input P ...": its first samples). With
//   `renew`, halfway through the host renews P's storage (a new channel array and channels, the
//   old ones unmapped), so a write through the old pointers faults.
#include "host/audio_block.h"
#include "host/bytes.h"
#include "host/lines.h"
#include "host/record.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" uint64_t hs_site_tuner_gain(uint64_t mixer, uint64_t frames, uint64_t a2);
extern "C" uint64_t hs_site_rearusb_tap(uint64_t ctx, uint64_t buffer, uint64_t frames,
                                        uint64_t a3, uint64_t route);

namespace {

constexpr int k_period = 256;

// The mixer: its channel-entry array at +0x200 (begin) and +0x208 (end); an entry's +8 leads to
// a holder whose +8 is the bus's block.
struct mixer_model {
    alignas(16) uint8_t mixer[0x300];
    alignas(16) uint8_t busy[0x20]; // a channel entry that is not the master (first word 1)
    alignas(16) uint8_t master[0x20];
    alignas(16) uint8_t holder[0x20];
    audio_block bus;
};
mixer_model g_m;

// A block's storage on pages of its own: its channel array and both channels.
struct stereo_storage {
    float* chans[2];
    float l[k_period], r[k_period];
};
stereo_storage* new_storage(audio_block& b) {
    void* m = mmap(nullptr, sizeof(stereo_storage), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    stereo_storage* s = static_cast<stereo_storage*>(m);
    s->chans[0] = s->l;
    s->chans[1] = s->r;
    b.chan = s->chans;
    return s;
}
uint64_t* g_entries; // on a page of its own, so that a renewal can unmap it

uint64_t* new_entries() {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uint64_t* e = static_cast<uint64_t*>(p);
    e[0] = 0;
    e[1] = (uint64_t)g_m.busy;
    e[2] = (uint64_t)g_m.master;
    put(g_m.mixer + 0x200, (uint64_t)(e));
    put(g_m.mixer + 0x208, (uint64_t)(e + 3));
    return e;
}

int g_periods;
double g_hz;
int g_renew;

void* gain_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    memset(&g_m, 0, sizeof g_m);
    const uint32_t one = 1;
    memcpy(g_m.busy, &one, 4);
    put(g_m.master + 8, (uint64_t)(g_m.holder));
    put(g_m.holder + 8, (uint64_t)(&g_m.bus));
    g_m.bus.channels = 2;
    stereo_storage* bs = new_storage(g_m.bus);
    g_entries = new_entries();
    if (!g_entries || !bs) {
        hs_record("taps gain: no memory");
        return nullptr;
    }
    int renewed = 0;
    for (int n = 0; n < g_periods; n++) {
        if (g_renew && n == g_periods / 2) {
            uint64_t* old = g_entries;
            stereo_storage* old_bs = bs;
            g_entries = new_entries();
            bs = new_storage(g_m.bus);
            if (!g_entries || !bs) {
                hs_record("taps gain: no memory");
                return nullptr;
            }
            munmap(old, 4096);
            munmap(old_bs, sizeof(stereo_storage));
            renewed = 1;
        }
        for (int i = 0; i < k_period; i++)
            bs->l[i] = bs->r[i] =
                (float)(0.5 * sin(2 * M_PI * g_hz * (double)(n * k_period + i) / 44100.0));
        hs_site_tuner_gain((uint64_t)g_m.mixer, k_period, 0);
        usleep(5805); // a 256-frame period at 44.1 kHz
    }
    munmap(g_entries, 4096);
    munmap(bs, sizeof(stereo_storage));
    hs_record("taps gain periods=%d renewed=%d", g_periods, renewed);
    return nullptr;
}

// The input tap's objects: the context (the getter is asked with its +0x78), the 4-channel input
// and the stereo buffer P.
struct input_model {
    alignas(16) uint8_t ctx[0x100];
    audio_block in;
    float ch[4][k_period];
    float* in_chans[4];
    audio_block p;
};
input_model g_i;


void* input_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    memset(&g_i, 0, sizeof g_i);
    const float level[4] = {0.25f, 0.125f, 0.5f, -0.25f};
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < k_period; i++) g_i.ch[c][i] = level[c];
        g_i.in_chans[c] = g_i.ch[c];
    }
    g_i.in.channels = 4;
    g_i.in.chan = g_i.in_chans;
    g_i.p.channels = 2;
    stereo_storage* ps = new_storage(g_i.p);
    if (!ps) {
        hs_record("taps input: no memory");
        return nullptr;
    }
    const uint64_t route = 2ull << 40;
    int renewed = 0;
    for (int n = 0; n < g_periods; n++) {
        if (g_renew && n == g_periods / 2) {
            stereo_storage* old = ps;
            if (!(ps = new_storage(g_i.p))) {
                hs_record("taps input: no memory");
                return nullptr;
            }
            munmap(old, sizeof(stereo_storage));
            renewed = 1;
        }
        g_i.p.silent = 1;
        for (int i = 0; i < k_period; i++) ps->l[i] = ps->r[i] = 0;
        hs_site_rearusb_tap((uint64_t)g_i.ctx, (uint64_t)&g_i.in, k_period, 0, route);
        usleep(5805);
    }
    hs_record("taps input P silent=%d L=%.4f R=%.4f renewed=%d", g_i.p.silent, ps->l[0],
              ps->r[k_period - 1], renewed);
    munmap(ps, sizeof(stereo_storage));
    return nullptr;
}

int taps_line(char* line, int lineno) {
    char what[16] = "", opt[16] = "";
    double a = 0, b = 0;
    const int n = sscanf(line, "%*s %15s %lf %lf %15s", what, &a, &b, opt);
    int m = 0;
    void* (*body)(void*) = nullptr;
    if (n >= 3 && !strcmp(what, "gain") && a >= 2 && a <= 100000 && b > 0 && b < 20000 &&
        (n == 3 || !strcmp(opt, "renew"))) {
        g_periods = (int)a;
        g_hz = b;
        g_renew = n == 4;
        body = gain_main;
    } else if (!strcmp(what, "input") &&
               (m = sscanf(line, "%*s %*s %lf %15s", &a, opt)) >= 1 && a >= 2 && a <= 100000 &&
               (m == 1 || !strcmp(opt, "renew"))) {
        g_periods = (int)a;
        g_renew = m == 2;
        body = input_main;
    }
    if (!body) {
        hs_record("scenario: line %d: taps gain PERIODS HZ [renew] | taps input PERIODS [renew]",
                  lineno);
        return -1;
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, body, nullptr) != 0) return -1;
    pthread_join(t, nullptr);
    return 0;
}

} // namespace

// The buffer getter the input tap asks for P (context + 0x78, 0).
extern "C" uint64_t hs_stock_buffer_get(uint64_t holder, uint64_t index, uint64_t) {
    if (holder != (uint64_t)g_i.ctx + 0x78 || index != 0) return 0;
    return (uint64_t)&g_i.p;
}

HS_LINE("taps", taps_line);
