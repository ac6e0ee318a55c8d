// Copy Pad on the drum-track project: the host's Copy Pad window (the stock screen of class
// 0x6e1c3d0: +168 bit 1 shown, its mode manager at +264 in the Copy Pad mode, its pad-select
// object at +272), the copy command it submits on the UI thread through the call at 0x1518138
// (+160 the source program, +216 the source pad, +224 and +232 the destination mask), which pads
// of each drum program hold a sample, and the host's own copies: its submit copies onto the
// current program, the pad copy the library calls onto any. Each undo group keeps the pads from
// before and after, so the host's undo and redo put them back.
#include "host/bytes.h"
#include "host/model.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/tracks.h"
#include "host/uithread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" uint64_t hs_site_copyx(uint64_t manager, uint64_t holder, uint64_t a2, uint64_t a3);
extern "C" uint64_t hs_stock_ui_post(const hs_job* job);

namespace {

constexpr uint64_t k_window_vt = 0x6e1c3d0;
constexpr int k_max = 48, k_groups = 64;

struct pads_of {
    uint64_t program;
    uint64_t mask[2]; // pads that hold a sample
};
struct pads_snap {
    int valid, n;
    pads_of p[k_max];
};

pads_of g_pads[k_max];
int g_npads;
pads_snap g_before[k_groups], g_after[k_groups];
uint8_t g_cmd[256];
uint64_t g_holder;
uint8_t* g_mgr;
uint8_t* g_padsel;

uint64_t program_of(uint64_t track) { return track ? get(track + 3000) : 0; }
int track_no(uint64_t program) { return tracks_program_no(program); }

pads_of* of(uint64_t program, bool make) {
    for (int i = 0; i < g_npads; i++)
        if (g_pads[i].program == program) return &g_pads[i];
    if (!make || g_npads >= k_max) return nullptr;
    g_pads[g_npads] = pads_of{program, {0, 0}};
    return &g_pads[g_npads++];
}

void name(char out[8], unsigned pad) { snprintf(out, 8, "%c%02u", 'A' + (pad / 16) % 8, pad % 16 + 1); }

// "copypad WHY T1: A01 A03; T2: -", one part per drum track in order.
void record_pads(const char* why) {
    char line[512];
    int at = snprintf(line, sizeof line, "copypad %s", why);
    for (int i = 0; i < tracks_count() && at < (int)sizeof line - 16; i++) {
        const pads_of* p = of(program_of(tracks_at(i)), false);
        at += snprintf(line + at, sizeof line - (size_t)at, "%s T%d:", i ? ";" : "", i + 1);
        bool any = false;
        for (unsigned pad = 0; pad < 128 && at < (int)sizeof line - 8; pad++) {
            if (!p || !((p->mask[pad / 64] >> (pad % 64)) & 1)) continue;
            char n[8];
            name(n, pad);
            at += snprintf(line + at, sizeof line - (size_t)at, " %s", n);
            any = true;
        }
        if (!any) at += snprintf(line + at, sizeof line - (size_t)at, " -");
    }
    hs_record("%s", line);
}

void set_used(uint64_t program, unsigned pad) {
    if (pads_of* p = of(program, true)) p->mask[pad / 64] |= 1ull << (pad % 64);
}

// The submit, as the window makes it, on the host's UI thread.
void submit_job(void*) {
    g_holder = (uint64_t)g_cmd;
    const uint64_t r = hs_site_copyx(model_manager(), (uint64_t)&g_holder, 0, 0);
    hs_record("copypad submit result=%lu", (unsigned long)r);
}

void take(pads_snap& s) {
    s.n = g_npads;
    memcpy(s.p, g_pads, sizeof g_pads);
    s.valid = 1;
}
void restore(const pads_snap& s) {
    g_npads = s.n;
    memcpy(g_pads, s.p, sizeof g_pads);
}

int line_copypad(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    if (!what || !tracks_project()) return -1;
    uint8_t* window = reinterpret_cast<uint8_t*>(objects_screen(k_window_vt));
    if (!window) return -1;
    if (!strcmp(what, "open") || !strcmp(what, "close")) {
        // open|close: the window shown in Copy Pad mode, or hidden
        if (!g_mgr) {
            g_mgr = static_cast<uint8_t*>(calloc(1, 256));
            g_padsel = static_cast<uint8_t*>(calloc(1, 64));
            const uint32_t mode = 0x30ed, sub = 0x20a7;
            memcpy(g_mgr + 216, &mode, 4);
            memcpy(g_mgr + 128, &sub, 4);
            const uint64_t m = (uint64_t)g_mgr, ps = (uint64_t)g_padsel;
            memcpy(window + 264, &m, 8);
            memcpy(window + 272, &ps, 8);
        }
        objects_set_shown(window, !strcmp(what, "open"));
        hs_record("copypad window %s", what);
        return 0;
    }
    if (!strcmp(what, "sample")) {
        // sample T PAD...: pads (0-127) of track T's program hold a sample
        const char* t = strtok_r(nullptr, " ", &save);
        const uint64_t program = t ? program_of(tracks_at(atoi(t) - 1)) : 0;
        if (!program) return -1;
        for (const char* p; (p = strtok_r(nullptr, " ", &save));) set_used(program, (unsigned)atoi(p) & 127);
        record_pads("now");
        return 0;
    }
    if (!strcmp(what, "submit")) {
        // submit SRC PAD...: the window's command, the current track's pad SRC onto the pads
        const char* src = strtok_r(nullptr, " ", &save);
        const uint64_t program = program_of(get(tracks_project() + 320));
        if (!src || !program) return -1;
        memset(g_cmd, 0, sizeof g_cmd);
        memcpy(g_cmd + 160, &program, 8);
        const int32_t s = atoi(src);
        memcpy(g_cmd + 216, &s, 4);
        uint64_t mask[2] = {0, 0};
        for (const char* p; (p = strtok_r(nullptr, " ", &save));) {
            const unsigned pad = (unsigned)atoi(p) & 127;
            mask[pad / 64] |= 1ull << (pad % 64);
        }
        memcpy(g_cmd + 224, mask, 16);
        static const hs_job job{{0, 0}, nullptr, submit_job};
        hs_record("copypad submit pad %d", s);
        return hs_stock_ui_post(&job) == 0 ? 0 : -1;
    }
    if (!strcmp(what, "dump")) {
        // dump [WHY]: the pads that hold a sample, once the UI thread has run what was posted
        const char* why = strtok_r(nullptr, " ", &save);
        ui_thread_drain();
        record_pads(why ? why : "now");
        return 0;
    }
    return -1;
}
HS_LINE("copypad", line_copypad);

} // namespace

int tracks_program_no(uint64_t program) {
    for (int i = 0; program && i < tracks_count(); i++)
        if (program_of(tracks_at(i)) == program) return i + 1;
    return 0;
}

uint32_t tracks_pad_sample(uint64_t program, uint32_t pad) {
    const pads_of* p = pad < 128 ? of(program, false) : nullptr;
    return p ? (uint32_t)((p->mask[pad / 64] >> (pad % 64)) & 1) : 0;
}

void tracks_pad_copied(uint64_t from, uint64_t to, uint32_t a, uint32_t b) {
    const int ft = track_no(from), tt = track_no(to);
    if (!ft || !tt || a > 127 || b > 127) return;
    char an[8], bn[8];
    name(an, a);
    name(bn, b);
    if (tracks_pad_sample(from, a)) set_used(to, b);
    hs_record("copypad copied T%d %s -> T%d %s", ft, an, tt, bn);
}

int copypad_group(unsigned group, model_group_event what) {
    if (group >= (unsigned)k_groups) return 0;
    switch (what) {
    case model_opened: take(g_before[group]); g_after[group].valid = 0; break;
    case model_closed: take(g_after[group]); break;
    case model_undone:
        if (!g_before[group].valid) return 0;
        restore(g_before[group]);
        record_pads("undone");
        break;
    case model_redone:
        if (!g_after[group].valid) return 0;
        restore(g_after[group]);
        record_pads("redone");
        break;
    }
    return 0;
}

// The host's own submit of a Copy Pad command: the source pad onto the mask's pads of the
// current program (the source pad itself left out); any other command as recorded before.
extern "C" uint64_t hs_stock_trksel_submit(uint64_t a, uint64_t b, uint64_t c) {
    hs_record("stock trksel_submit 0x%lx 0x%lx 0x%lx", (unsigned long)a, (unsigned long)b,
              (unsigned long)c);
    if (b != (uint64_t)&g_holder || g_holder != (uint64_t)g_cmd) return 0;
    const uint64_t program = get((uint64_t)g_cmd + 160);
    int32_t src;
    memcpy(&src, g_cmd + 216, 4);
    uint64_t mask[2];
    memcpy(mask, g_cmd + 224, 16);
    hs_record("copypad stock copy onto T%d", track_no(program));
    for (unsigned pad = 0; pad < 128; pad++)
        if (((mask[pad / 64] >> (pad % 64)) & 1) && (int)pad != src)
            tracks_pad_copied(program, program, (uint32_t)src, pad);
    return 0;
}
