// Input monitoring as the host runs it: its monitor objects met by the activation, main-volume
// and speaker-rule functions (each handed the object the library reads it from), the monitor
// gate turned on through the property setter, and a main codec of its own (ALSA's file PCM into
// /tmp/inmon-out.raw at 44.1 kHz) whose audio thread renders the input before every write. The
// stock input render fills the block with a tone; what the host wrote itself is kept in
// /tmp/inmon-host.raw, so that what the library mixed in can be measured against the input.
//
// Lines: `inmon on VOLUME` (the host's calls, then the gate on), `inmon play PERIODS HZ` (that
// many periods, the input a 0.25 sine of HZ; records the input's gain in the output over the
// second half).
#include "host/alsa_conf.h"
#include "host/audio_block.h"
#include "host/bytes.h"
#include "host/lines.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <alsa/asoundlib.h>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <vector>

extern "C" uint64_t hs_site_inmon_act(uint64_t a0, uint64_t a1, uint64_t a2);
extern "C" uint64_t hs_site_inmon_vknob(uint64_t a0, uint64_t a1, uint64_t a2);
extern "C" uint64_t hs_site_inmon_spk(uint64_t a0, uint64_t a1, uint64_t a2);
extern "C" uint64_t hs_site_inmon_bset(uint64_t a0, uint64_t a1, uint64_t a2);
extern "C" uint64_t hs_site_inmon_render(uint64_t ctx, uint64_t block, uint64_t frames);

namespace {

constexpr int k_period = 256;

// The host's objects, at the offsets its functions keep them: the activation's argument leads
// (+8) to the monitor object, which holds the gate's owner (+0x88) and the input source (+0xc0);
// the main-volume knob's argument leads (+8) to the volume (+4, a float); the speaker rule holds
// the speaker byte (+0x143), the route chain (+0x148 -> +0x5e0 -> +0xfc) and the attenuation
// flag (+0x170).
struct objects {
    alignas(16) uint8_t act_arg[0x10];
    alignas(16) uint8_t mon[0x100];
    alignas(16) uint8_t gate[0x200];
    alignas(16) uint8_t source[0x100];
    alignas(16) uint8_t vknob_arg[0x10];
    alignas(16) uint8_t volume[0x10];
    alignas(16) uint8_t rule[0x200];
    alignas(16) uint8_t route_a[0x600];
    alignas(16) uint8_t route_b[0x100];
};
objects g_o;

double g_hz = 440;
double g_phase = 0;
float g_in_l[k_period], g_in_r[k_period];

} // namespace

// The stock input render: for the monitor's own periods (context 1) the next period of the input,
// a 0.25 sine; a block another stage filled (the Rear+USB sum) passes on as it is.
extern "C" uint64_t hs_stock_inmon_render(uint64_t ctx, uint64_t b, uint64_t frames) {
    if (ctx != 1) return 0;
    audio_block* blk = reinterpret_cast<audio_block*>(b);
    for (uint64_t i = 0; i < frames && i < (uint64_t)k_period; i++) {
        blk->chan[0][i] = blk->chan[1][i] = (float)(0.25 * sin(g_phase));
        g_phase += 2 * M_PI * g_hz / 44100.0;
    }
    return 0;
}

// The property setter on the monitor gate: recorded by name.
int audio_inmon_bset(uint64_t property, uint64_t value) {
    if (property != (uint64_t)g_o.gate + 0x190) return 0;
    hs_record("stock inmon_bset monitor gate value=%lu", (unsigned long)value);
    return 1;
}

namespace {

snd_pcm_t* open_main(const char* file) {
    char text[256];
    snprintf(text, sizeof text,
             "pcm.hostsim_main { type file slave.pcm { type null } file \"%s\" format raw }\n", file);
    return hs_pcm_open_conf(text, "hostsim_main", SND_PCM_STREAM_PLAYBACK);
}

int g_periods;

void* play_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    snd_pcm_t* pcm = open_main("/tmp/inmon-out.raw");
    if (!pcm) {
        hs_record("inmon play: no main codec");
        return nullptr;
    }
    std::vector<int16_t> host((size_t)g_periods * k_period * 2);
    std::vector<float> input((size_t)g_periods * k_period);
    float* ch[2] = {g_in_l, g_in_r};
    audio_block blk{};
    blk.channels = 2;
    blk.chan = ch;
    long wrote = 0;
    for (int n = 0; n < g_periods; n++) {
        hs_site_inmon_render(1, (uint64_t)&blk, k_period);
        int16_t* period = &host[(size_t)n * k_period * 2];
        for (int i = 0; i < k_period; i++) {
            period[2 * i] = period[2 * i + 1] =
                (int16_t)(6000 * sin((n * k_period + i) * 2 * M_PI * 1000.0 / 44100.0));
            input[(size_t)n * k_period + i] = g_in_l[i];
        }
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, period, k_period);
        if (w > 0) wrote += w;
    }
    snd_pcm_close(pcm);
    FILE* f = fopen("/tmp/inmon-host.raw", "we");
    if (f) {
        fwrite(host.data(), 4, host.size() / 2, f);
        fclose(f);
    }
    // What the library added to the host's own output, against the input, over the second half
    // (the fade is long done): the gain of the input in each channel.
    std::vector<int16_t> out(host.size());
    f = fopen("/tmp/inmon-out.raw", "re");
    const size_t got = f ? fread(out.data(), 4, out.size() / 2, f) : 0;
    if (f) fclose(f);
    double xy[2] = {0, 0}, xx = 0;
    for (size_t k = host.size() / 4; k < got && k < host.size() / 2; k++) {
        const double x = input[k];
        for (int c = 0; c < 2; c++)
            xy[c] += x * (out[2 * k + c] - host[2 * k + c]) / 32768.0;
        xx += x * x;
    }
    hs_record("inmon play periods=%d wrote=%ld kept=%zu gain=%.3f/%.3f", g_periods, wrote, got,
              xx > 0 ? xy[0] / xx : 0.0, xx > 0 ? xy[1] / xx : 0.0);
    return nullptr;
}

int inmon_line(char* line, int lineno) {
    char what[16] = "";
    double a = 0, b = 0;
    const int n = sscanf(line, "%*s %15s %lf %lf", what, &a, &b);
    if (n == 2 && !strcmp(what, "on")) {
        put(g_o.act_arg + 8, (uint64_t)(g_o.mon));
        put(g_o.mon + 0x88, (uint64_t)(g_o.gate));
        put(g_o.mon + 0xc0, (uint64_t)(g_o.source));
        put(g_o.vknob_arg + 8, (uint64_t)(g_o.volume));
        const float v = (float)a;
        memcpy(g_o.volume + 4, &v, 4);
        put(g_o.rule + 0x148, (uint64_t)(g_o.route_a));
        put(g_o.route_a + 0x5e0, (uint64_t)(g_o.route_b));
        hs_site_inmon_act((uint64_t)g_o.act_arg, 0, 0);
        hs_site_inmon_vknob((uint64_t)g_o.vknob_arg, 0, 0);
        hs_site_inmon_spk((uint64_t)g_o.rule, 0, 0);
        hs_site_inmon_bset((uint64_t)g_o.gate + 0x190, 1, 0);
        hs_record("inmon on volume=%.3f", v);
        return 0;
    }
    if (n == 3 && !strcmp(what, "play") && a >= 2 && a <= 4096) {
        g_periods = (int)a;
        g_hz = b;
        pthread_t t;
        if (pthread_create(&t, nullptr, play_main, nullptr) != 0) return -1;
        pthread_join(t, nullptr);
        return 0;
    }
    hs_record("scenario: line %d: inmon on VOLUME | inmon play PERIODS HZ", lineno);
    return -1;
}

} // namespace

HS_LINE("inmon", inmon_line);
