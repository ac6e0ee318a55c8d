// A tone at the host's main input: the host's audio thread reads a capture device of its own
// (ALSA's file PCM with a null slave, reading /tmp/tuner-in.raw, 44.1 kHz S16 stereo, named like
// a main codec) one period at a time, at the pace of the device, so that whatever taps the reads
// sees a live input. Line: `tuner capture PERIODS HZ` (a 0.5 sine of HZ in both channels).
#include "host/alsa_conf.h"
#include "host/lines.h"
#include "host/record.h"

#include <alsa/asoundlib.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int k_period = 256;
int g_periods;
double g_hz;

snd_pcm_t* open_input(const char* file) {
    char text[256];
    snprintf(text, sizeof text,
             "pcm.hostsim_in { type file slave.pcm { type null } file \"/tmp/tuner-in.out\" "
             "infile \"%s\" format raw }\n",
             file);
    return hs_pcm_open_conf(text, "hostsim_in", SND_PCM_STREAM_CAPTURE);
}

void* capture_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    FILE* f = fopen("/tmp/tuner-in.raw", "we");
    if (!f) return nullptr;
    for (long i = 0; i < (long)g_periods * k_period; i++) {
        const int16_t s = (int16_t)(16384 * sin(2 * M_PI * g_hz * (double)i / 44100.0));
        const int16_t frame[2] = {s, s};
        fwrite(frame, 4, 1, f);
    }
    fclose(f);
    snd_pcm_t* pcm = open_input("/tmp/tuner-in.raw");
    if (!pcm) {
        hs_record("tuner capture: no input device");
        return nullptr;
    }
    snd_pcm_start(pcm);
    static int16_t period[k_period * 2];
    long got = 0;
    int16_t peak = 0;
    for (int n = 0; n < g_periods; n++) {
        const snd_pcm_sframes_t r = snd_pcm_readi(pcm, period, k_period);
        if (r > 0) got += r;
        for (int i = 0; r > 0 && i < 2 * r; i++)
            if (period[i] > peak) peak = period[i];
        usleep(5805); // a 256-frame period at 44.1 kHz
    }
    snd_pcm_close(pcm);
    hs_record("tuner capture periods=%d read=%ld peak=%d", g_periods, got, peak);
    return nullptr;
}

int tuner_line(char* line, int lineno) {
    char what[16] = "";
    double a = 0, b = 0;
    if (sscanf(line, "%*s %15s %lf %lf", what, &a, &b) == 3 && !strcmp(what, "capture") && a >= 1 &&
        a <= 100000 && b > 0 && b < 20000) {
        g_periods = (int)a;
        g_hz = b;
        pthread_t t;
        if (pthread_create(&t, nullptr, capture_main, nullptr) != 0) return -1;
        pthread_join(t, nullptr);
        return 0;
    }
    hs_record("scenario: line %d: tuner capture PERIODS HZ", lineno);
    return -1;
}

} // namespace

HS_LINE("tuner", tuner_line);
