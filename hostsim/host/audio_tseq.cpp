// To Seq's take as the host runs it: a take whose recorder is idle and whose player plays a loop
// in sequence sync, started with a pad through the take's start function; the host's audio
// thread writes periods to ALSA's null PCM and moves the player's tick after each; the take's
// finish and the completed command name the pad, whose instrument holds a sample block with
// three layers. The stock note-on records the layer offsets it finds when the pad sounds, and
// each period records them again once the write is back.
//
// Lines: `tseq take PAD` (build the take, start it), `tseq play PERIODS` (that many periods on
// the audio thread), `tseq finish` (the take's finish and its completed command), `tseq edit
// LAYER VALUE` (an edit of one layer's offset, as the UI would make it), `tseq recording 1|0`
// (the take's recorder records, or is idle again).
#include "host/bytes.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"

#include <alsa/asoundlib.h>
#include <cstdio>
#include <cstring>
#include <pthread.h>

extern "C" uint64_t hs_site_tseq_start(uint64_t take, uint64_t pad, uint64_t c);
extern "C" uint64_t hs_site_tseq_finish(uint64_t take, uint64_t b, uint64_t c);
extern "C" uint64_t hs_site_tseq_done(uint64_t command, uint64_t b, uint64_t c);

namespace {

constexpr int k_period = 256;
constexpr int64_t k_ticks_per_period = 20;
constexpr int64_t k_loop = 3840;
constexpr uint64_t k_layer = 2864;

// take: +136 recorder (+1176 state), +160 player, +284 sequence sync; player: +136 playing,
// +184 tick, +272 counting, +600 -> loop (+176 length); command: +104/+112 the pad values;
// Step Edit controller +584 -> editor (+976 clip, +184 program); program +10248/+10256 the
// instruments by pad; instrument +8936 -> block; layer i at block + 2864 i: offset +872, sample
// +1192.
struct model {
    alignas(16) uint8_t take[512];
    alignas(16) uint8_t recorder[0x900 + 1200];
    alignas(16) uint8_t player[640];
    alignas(16) uint8_t loop[256];
    alignas(16) uint8_t command[128];
    int32_t pads[1];
    alignas(16) uint8_t editor[1024];
    alignas(16) uint8_t clip[2048];
    alignas(16) uint8_t program[10264];
    uint64_t instruments[16];
    alignas(16) uint8_t instrument[8944];
    alignas(16) uint8_t block[1200 + k_layer * 8];
    alignas(16) uint8_t samples[3][64];
};
model* g_m;

int32_t* offset_of(int layer) {
    return reinterpret_cast<int32_t*>(g_m->block + 872 + k_layer * (uint64_t)layer);
}
const char* offsets() {
    static thread_local char text[64];
    snprintf(text, sizeof text, "%d,%d,%d", __atomic_load_n(offset_of(0), __ATOMIC_ACQUIRE),
             __atomic_load_n(offset_of(1), __ATOMIC_ACQUIRE),
             __atomic_load_n(offset_of(2), __ATOMIC_ACQUIRE));
    return text;
}

void build(int pad) {
    static model m;
    memset(&m, 0, sizeof m);
    g_m = &m;
    put(m.take + 136, (uint64_t)m.recorder);
    put(m.take + 160, (uint64_t)m.player);
    m.take[284] = 1;
    m.player[136] = 1;
    put(m.player + 600, (uint64_t)m.loop);
    put<int64_t>(m.loop + 176, k_loop);
    m.pads[0] = pad;
    put(m.command + 104, (uint64_t)m.pads);
    put(m.command + 112, (uint64_t)(m.pads + 1));
    put(m.editor + 976, (uint64_t)m.clip);
    put(m.editor + 184, (uint64_t)m.program);
    m.instruments[pad & 15] = (uint64_t)m.instrument;
    put(m.program + 10248, (uint64_t)m.instruments);
    put(m.program + 10256, (uint64_t)(m.instruments + 16));
    put(m.instrument + 8936, (uint64_t)m.block);
    for (int i = 0; i < 3; i++) {
        put(m.block + 1192 + k_layer * (uint64_t)i, (uint64_t)m.samples[i]);
        *offset_of(i) = 100 * (i + 1);
    }
    if (uint8_t* se = objects_stepedit()) put(se + 584, (uint64_t)m.editor);
}

int g_periods;
int g_written;

void* play_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    static snd_pcm_t* pcm;
    // The main codec's rate: only its writes drive the library's To Seq tick.
    if (!pcm && (snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
                 snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                    44100, 1, 100000) < 0))
        pcm = nullptr;
    if (!pcm) {
        hs_record("tseq play: no device");
        return nullptr;
    }
    static int16_t period[k_period * 2];
    for (int n = 0; n < g_periods; n++) {
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, period, k_period);
        if (g_m) {
            int64_t t = get<int64_t>(g_m->player + 184) + k_ticks_per_period;
            put<int64_t>(g_m->player + 184, t % k_loop);
            hs_record("tseq period %d wrote=%ld tick=%ld offsets=%s", g_written, (long)w,
                      (long)(t % k_loop), offsets());
        }
        g_written++;
    }
    return nullptr;
}

int tseq_line(char* line, int lineno) {
    char what[16] = "";
    int a = 0, b = 0;
    const int n = sscanf(line, "%*s %15s %d %d", what, &a, &b);
    if (n == 2 && !strcmp(what, "take") && a >= 0 && a < 16) {
        build(a);
        hs_site_tseq_start((uint64_t)g_m->take, (uint64_t)a, 0);
        hs_record("tseq take pad=%d offsets=%s", a, offsets());
        return 0;
    }
    if (n == 2 && !strcmp(what, "play") && a >= 1 && a <= 100000) {
        g_periods = a;
        pthread_t t;
        if (pthread_create(&t, nullptr, play_main, nullptr) != 0) return -1;
        pthread_join(t, nullptr);
        return 0;
    }
    if (n == 1 && !strcmp(what, "finish") && g_m) {
        hs_site_tseq_finish((uint64_t)g_m->take, 0, 0);
        hs_site_tseq_done((uint64_t)g_m->command, 0, 0);
        hs_record("tseq finish");
        return 0;
    }
    if (n == 2 && !strcmp(what, "recording") && g_m) {
        __atomic_store_n(reinterpret_cast<int32_t*>(g_m->recorder + 1176), a ? 1 : 0,
                         __ATOMIC_RELEASE);
        hs_record("tseq recorder %s", a ? "recording" : "idle");
        return 0;
    }
    if (n == 3 && !strcmp(what, "edit") && g_m && a >= 0 && a < 3) {
        __atomic_store_n(offset_of(a), b, __ATOMIC_RELEASE);
        hs_record("tseq edit layer=%d offsets=%s", a, offsets());
        return 0;
    }
    hs_record("scenario: line %d: tseq take PAD | play PERIODS | finish | edit LAYER VALUE | recording 1|0", lineno);
    return -1;
}

} // namespace

// The MIDI handler's note-on: the pad sounds with the offsets its layers hold now.
extern "C" uint64_t hs_stock_tseq_note_on(uint64_t handler, uint64_t channel, uint64_t pad) {
    hs_record("stock tseq_note_on handler=%s channel=%d pad=%d offsets=%s",
              handler ? "set" : "none", (int)channel, (int)pad, g_m ? offsets() : "-");
    return 0;
}

HS_LINE("tseq", tseq_line);
