// The mixer as the mixer views reach it on the drum-track project: each program's channel strip
// (+120) with its meter (+1152) whose reference count (+32 of the meter) the host's take and
// release change, its peak and hold levels (+1160..+1172), and the program's mute (+240) and solo
// (+299) bits, which the host's set-parameter command (pad 257, ids 256 and 257) sets inside the
// open undo group and the host's undo and redo put back.
#include "host/bytes.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/record.h"
#include "host/shared_stock.h"
#include "host/tracks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t k_channel = 120, k_meter = 1152, k_refs = 32, k_peak_l = 1160, k_peak_r = 1164,
                 k_hold_l = 1168, k_hold_r = 1172, k_mute = 240, k_solo = 299, k_program = 3000;

// The mute and solo writes of the history's groups, for their undo and redo.
struct edit {
    unsigned group;
    uint64_t program;
    size_t off;
    uint8_t before, after;
};
edit g_edits[64];
int g_nedits;

uint32_t& refs(uint64_t meter) { return *reinterpret_cast<uint32_t*>(meter + k_refs); }
uint8_t& byte(uint64_t a) { return *reinterpret_cast<uint8_t*>(a); }

// The 1-based position of the drum track whose program this is, 0 when none.
int position(uint64_t program) {
    for (int i = 0; program && i < tracks_count(); i++)
        if (get(tracks_at(i) + k_program) == program) return i + 1;
    return 0;
}
uint64_t program_at(int n) {
    return n >= 1 && n <= tracks_count() ? get(tracks_at(n - 1) + k_program) : 0;
}
uint64_t meter_of(uint64_t program) { return program + k_channel + k_meter; }

// The channel edits of group #N undone or redone with the host's history.
void on_history(unsigned group, model_group_event what) {
    const bool undo = what == model_undone;
    for (int k = 0; k < g_nedits; k++) {
        const edit& e = g_edits[undo ? g_nedits - 1 - k : k];
        if (e.group != group) continue;
        byte(e.program + e.off) = undo ? e.before : e.after;
        hs_record("mixview model: %s #%u T%02d %s %d", undo ? "undo" : "redo", group,
                  position(e.program), e.off == k_mute ? "mute" : "solo",
                  byte(e.program + e.off) & 1);
    }
}

} // namespace

void mixview_set_param(uint64_t program, uint32_t pad, uint32_t id, float value) {
    const int n = position(program);
    if (!n || pad != 257 || (id != 256 && id != 257)) return;
    const size_t off = id == 256 ? k_mute : k_solo;
    const uint8_t before = byte(program + off);
    const uint8_t after = (uint8_t)((before & ~1) | (value >= 0.5f ? 1 : 0));
    byte(program + off) = after;
    const unsigned group = model_open_group();
    model_undo_listen(on_history);
    if (group && g_nedits < 64) g_edits[g_nedits++] = {group, program, off, before, after};
    hs_record("mixview model: T%02d %s %d group #%u", n, id == 256 ? "mute" : "solo", after & 1,
              group);
}


// The host's meter references of a channel strip: one more, one fewer, and its peaks reset.
extern "C" uint64_t hs_stock_meter_take(uint64_t meter, uint64_t, uint64_t) {
    refs(meter)++;
    return 0;
}
extern "C" uint64_t hs_stock_meter_release(uint64_t meter, uint64_t, uint64_t) {
    if (refs(meter)) refs(meter)--;
    return 0;
}
extern "C" uint64_t hs_stock_meter_reset(uint64_t meter, uint64_t, uint64_t) {
    for (size_t off : {k_peak_l, k_peak_r, k_hold_l, k_hold_r})
        memset(reinterpret_cast<void*>(meter - k_meter + off), 0, 4);
    return 0;
}

namespace {

// mixhost peak N L R: drum track N's channel reads levels L and R (its holds the same);
// mixhost show: each drum track's meter references, mute and solo into the record.
int mixhost_line(char* line, int lineno) {
    char what[16] = "";
    int n = 0;
    float l = 0, r = 0;
    const int got = sscanf(line, "%*s %15s %d %f %f", what, &n, &l, &r);
    if (got >= 1 && !strcmp(what, "show")) {
        for (int i = 1; i <= tracks_count(); i++) {
            const uint64_t p = program_at(i);
            hs_record("mixview model: T%02d refs=%u mute=%d solo=%d", i, refs(meter_of(p)),
                      byte(p + k_mute) & 1, byte(p + k_solo) & 1);
        }
        return 0;
    }
    const uint64_t p = got == 4 && !strcmp(what, "peak") ? program_at(n) : 0;
    if (!p) {
        hs_record("scenario: line %d: mixhost peak TRACK L R | mixhost show (after tracks new)",
                  lineno);
        return -1;
    }
    const size_t offs[4] = {k_peak_l, k_peak_r, k_hold_l, k_hold_r};
    const float v[4] = {l, r, l, r};
    for (int i = 0; i < 4; i++) memcpy(reinterpret_cast<void*>(p + k_channel + offs[i]), &v[i], 4);
    hs_record("mixview model: T%02d levels %.3f %.3f", n, (double)l, (double)r);
    return 0;
}

} // namespace

HS_LINE("mixhost", mixhost_line);
