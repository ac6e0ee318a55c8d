// An insert effect of the host's parametric EQ as Kill EQ finds it: the insert's vtable gives
// get (+0x80) and set (+0x140) of its parameters, +0xd0 leads to its processor (the PEQ class at
// image 0x6ea9c00, with the class word at +0x1a8) whose vtable +0xd8 gets a parameter; the word
// at +0x124 is 2 while it runs. An audio block holds its channel count at +0, its planar channel
// pointers at +0x10 and its flags at +0x128. The stock PEQ here leaves its input as it is.
#include "host/killeq.h"

#include "host/lines.h"
#include "host/record.h"

#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" uint64_t hs_site_killeq_process(uint64_t insert, uint64_t block, uint64_t frames);
extern "C" uint8_t hs_site_peq_vt[];

namespace {

struct processor {
    uint64_t vt;
    uint8_t pad[0x1a0];
    uint64_t class_word;
};
static_assert(offsetof(processor, class_word) == 0x1a8);

struct insert {
    const uint64_t* vt;
    uint8_t pad0[0xc8];
    processor* proc;
    uint8_t pad1[0x124 - 0xd8];
    uint32_t state;
    float params[16];
};
static_assert(offsetof(insert, proc) == 0xd0 && offsetof(insert, state) == 0x124);

struct block {
    uint32_t channels;
    uint32_t pad0;
    uint64_t pad1;
    float** data;
    uint8_t pad2[0x128 - 0x18];
    uint8_t flags;
};
static_assert(offsetof(block, data) == 0x10 && offsetof(block, flags) == 0x128);

uint64_t g_insert_vt[0x150 / 8];
processor g_proc;
insert g_insert;

float get_param(uint64_t self, int index) {
    const insert* in = reinterpret_cast<const insert*>(self);
    return index >= 0 && index < 16 ? in->params[index] : 0.0f;
}
float proc_get(uint64_t, int index) { return get_param((uint64_t)&g_insert, index); }
void set_param(uint64_t self, int index, float v) {
    if (index >= 0 && index < 16) reinterpret_cast<insert*>(self)->params[index] = v;
}

} // namespace

extern "C" uint64_t hs_stock_killeq_process(uint64_t, uint64_t, uint64_t) { return 0; }

void killeq_play(double hz, int marked, const float gains[3]) {
    const uint64_t base = hs_base();
    g_insert_vt[0x80 / 8] = (uint64_t)&get_param;
    g_insert_vt[0x140 / 8] = (uint64_t)&set_param;
    const uint64_t get = (uint64_t)&proc_get;
    memcpy(hs_site_peq_vt + 0xd8, &get, 8);
    g_proc.vt = base + 0x6ea9c00;
    g_proc.class_word = base + 0x6d59140;
    g_insert.vt = g_insert_vt;
    g_insert.proc = &g_proc;
    g_insert.state = 2;
    memset(g_insert.params, 0, sizeof g_insert.params);
    // The markers, then Low (14), Mid (10), High (2) and the crossovers at 200 Hz and 3 kHz.
    g_insert.params[4] = marked ? 0.0f : 0.3f;
    g_insert.params[5] = 1.0f;
    g_insert.params[6] = 0.5f;
    g_insert.params[14] = gains[0];
    g_insert.params[10] = gains[1];
    g_insert.params[2] = gains[2];
    g_insert.params[12] = (float)(log(200.0 / 22) / 3.8167129);
    g_insert.params[0] = (float)(log(3000.0 / 560) / 3.5755508);
    static float left[256], right[256];
    float* ch[2] = {left, right};
    block b{};
    b.channels = 2;
    b.data = ch;
    double phase = 0, in = 0, out = 0;
    for (int n = 0; n < 64; n++) {
        const double start = phase;
        for (int i = 0; i < 256; i++) {
            left[i] = right[i] = (float)(0.5 * sin(phase));
            phase += 2 * M_PI * hz / 44100.0;
        }
        hs_site_killeq_process((uint64_t)&g_insert, (uint64_t)&b, 256);
        if (n < 32) continue;
        double p = start;
        for (int i = 0; i < 256; i++) {
            const double dry = 0.5 * sin(p);
            p += 2 * M_PI * hz / 44100.0;
            in += 2 * dry * dry;
            out += (double)left[i] * left[i] + (double)right[i] * right[i];
        }
    }
    hs_record("killeq %.0fHz marked=%d gain=%.3f", hz, marked, in > 0 ? sqrt(out / in) : 0.0);
}

namespace {

int killeq_line(char* line, int lineno) {
    double hz = 0;
    int marked = 0;
    float g[3];
    if (sscanf(line, "%*s %lf %d %f %f %f", &hz, &marked, &g[0], &g[1], &g[2]) != 5) {
        hs_record("scenario: line %d: killeq HZ MARKED LOW MID HIGH", lineno);
        return -1;
    }
    killeq_play(hz, marked, g);
    return 0;
}

} // namespace

HS_LINE("killeq", killeq_line);
