// The host's drum program as Pad Mix reaches it. The setter's program context (+24) holds the
// current program (+0xb8) and the selected pad (+0x5f8, and +1280 for the pad buttons); the drum
// program (its class's vtable) keeps its four-slot track chain at +2440, its mixer strip at +120
// (volume at strip+2304) and its pads' instruments between +0x2808 and +0x2810, each with its own
// chain at +2320. The command target (setter +32, with the project at +40 and the host's command
// manager, its undo history, at +96 as at the setter's +40)
// receives the set-parameter command: 7 the track volume, 320+s loads effect id v into slot s (0
// removes it), 326+s toggles the slot, 0x6000 + slot * 4096 + i sets an effect's parameter; its
// Knob Link X (+112) names the project's drum-track list at +152. The PAD FX handler reaches the
// mode manager at +48 (base mode +128, top mode +216) and the SHIFT block at +104; the mode
// switch sets the base mode. The plug-in manager (found in anonymous memory) lists a bus
// compressor and a limiter (ids 1 and 2); the Knob FX object's table has the 28 effect rows, the
// limiter's naming three parameters; a loaded limiter's processor (+208) carries the limiter
// class's method at vtable +744 and five meter records.
#include "host/bytes.h"
#include "host/inserts.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"
#include "host/tracks.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" uint64_t hs_site_padmix(uint64_t handler, uint64_t flags);
extern "C" uint64_t hs_site_padled_refresh(uint64_t object);
extern "C" uint64_t hs_site_padled_ssjob(uint64_t job);

namespace {

// A limiter's processor: its class's method at vtable +744, its five meter records (56 bytes,
// the level at +20: in L/R, out L/R, gain reduction) between +1392 and +1400.
struct meter_rec {
    uint8_t pad[20];
    float value;
    uint8_t pad2[32];
};
static_assert(sizeof(meter_rec) == 56);
struct processor {
    const uint64_t* vt;
    uint8_t pad[1384];
    meter_rec* begin;
    meter_rec* end;
};
static_assert(offsetof(processor, begin) == 1392 && offsetof(processor, end) == 1400);

// An effect: its vtable (descriptor +48, count +96, get +128, set +320) and its parameters.
struct effect {
    const uint64_t* vt;
    uint32_t id;
    uint32_t uid;
    const char* name;
    float params[16];
    uint8_t pad[208 - 88];
    processor* proc;
};
static_assert(offsetof(effect, proc) == 208);

struct plugin {
    uint32_t id, uid;
    const char* name;
    int count;
};
// The host's plug-in list as far as the scenarios use it.
// The host's plug-in list (one group; an effect's id is its place, from 1) and its Knob FX table
// rows (344 bytes: uid +0, name +8, six parameter ids at +32 and names at +40, 48 apart).
constexpr uint32_t k_uid_limiter = 0x4143566c, k_uid_buscomp = 0x41435642;
const plugin k_plugins[] = {
    {1, k_uid_buscomp, "Bus Compressor", 8},
    {2, k_uid_limiter, "Limiter", 3},
};
const char* const k_rows[28] = {
    "Delay", "Diff Delay", "Tape Delay", "Riruve Delay", "Reverb Small", "Reverb Medium",
    "Reverb Large", "Spring Reverb", "HP Filter", "LP Filter", "BP Filter", "Bus Compressor",
    "Limiter", "Pumper", "Transient", "Noise Gate", "Amp Sim", "Tube Drive", "Soft Clipper",
    "Ensemble", "Multi-Chorus", "Phaser", "Flanger", "Auto-Wah", "Auto-Pan", "Vintage Emulator",
    "Vinyl Emulator", "Tape Emulator"};
const char* const k_limiter_params[3] = {"Input", "Ceiling", "Release"};
alignas(16) uint8_t g_table[28][344];
alignas(16) uint8_t g_klink_x[160];
uint64_t g_track_list[4];
uint64_t g_proc_vt[744 / 8 + 1];
processor g_procs[8];
meter_rec g_meters[8][5];

alignas(16) uint8_t g_own_manager[256];
// The mode manager: the host has one, so with the drum-track project loaded it is the name
// screen's (a renaming started here stacks its name mode on it); else the model's own.
uint8_t* g_manager = g_own_manager;
alignas(16) uint8_t g_shift_block[0x2400];
alignas(16) uint8_t g_handler[128];
alignas(16) uint8_t g_context[0x600];
alignas(16) uint8_t g_program[0x2818];
alignas(16) uint8_t g_instr[0x2400];
alignas(16) uint8_t g_target[128];
alignas(16) uint8_t g_project[0x1290];
uint64_t g_pads[16];
insert_chain g_track_chain, g_pad_chain;
effect g_effects[8];
uint64_t g_fx_vt[0x150 / 8];
bool g_made;

insert_chain* mine(uint64_t p) {
    if (p == (uint64_t)&g_track_chain) return &g_track_chain;
    if (p == (uint64_t)&g_pad_chain) return &g_pad_chain;
    return nullptr;
}

// The descriptor, returned by value (through x8): its name at +0 as the host's string, which the
// caller's release frees, and its uid at +72.
struct descriptor {
    uint64_t text;
    uint8_t pad[64];
    uint32_t uid;
    uint32_t pad2;
};
static_assert(offsetof(descriptor, uid) == 72 && sizeof(descriptor) > 16);
descriptor fx_descriptor(uint64_t self) {
    const effect* e = reinterpret_cast<const effect*>(self);
    descriptor d{};
    d.text = (uint64_t)strdup(e->name);
    d.uid = e->uid;
    return d;
}
int fx_count(uint64_t self) {
    for (const plugin& p : k_plugins)
        if (p.id == reinterpret_cast<const effect*>(self)->id) return p.count;
    return 0;
}
float fx_get(uint64_t self, int i) {
    return i >= 0 && i < 16 ? reinterpret_cast<const effect*>(self)->params[i] : 0.0f;
}
void fx_set(uint64_t self, int i, float v) {
    if (i >= 0 && i < 16) reinterpret_cast<effect*>(self)->params[i] = v;
    hs_record("padmix model: effect set %d %.3f", i, (double)v);
}

void make() {
    if (g_made) return;
    g_made = true;
    const uint64_t base = hs_base();
    if (const uint64_t shared = tracks_name_manager()) g_manager = reinterpret_cast<uint8_t*>(shared);
    put32(g_manager, 128, 0x20a7);
    put32(g_manager, 216, 0x3080);
    put(g_handler, 48, (uint64_t)g_manager);
    put(g_handler, 104, (uint64_t)g_shift_block);
    g_fx_vt[48 / 8] = (uint64_t)&fx_descriptor;
    g_fx_vt[96 / 8] = (uint64_t)&fx_count;
    g_fx_vt[128 / 8] = (uint64_t)&fx_get;
    g_fx_vt[320 / 8] = (uint64_t)&fx_set;
    inserts_init(&g_track_chain, 4);
    inserts_init(&g_pad_chain, 4);
    tracks_lay_program(g_program);
    put(g_program, 2440, (uint64_t)&g_track_chain);
    putf(g_program, 120 + 2220, 1.0f);
    putf(g_program, 120 + 2304, 0.70794576f);
    for (int p = 0; p < 16; p++) g_pads[p] = (uint64_t)g_instr;
    put(g_program, 0x2808, (uint64_t)&g_pads[0]);
    put(g_program, 0x2810, (uint64_t)&g_pads[16]);
    put(g_instr, 2320, (uint64_t)&g_pad_chain);
    putf(g_instr, 2220, 1.0f);
    putf(g_instr, 2304, 0.70794576f);
    put(g_context, 0xb8, (uint64_t)g_program);
    put32(g_context, 0x5f8, 0);
    put32(g_context, 1280, 0);
    put(g_target, 0, base + 0x6d95318);
    put(g_target, 40, (uint64_t)g_project);
    put(g_target, 96, model_manager());
    // Knob Link's X (+112) names the project's drum-track list (+4744) at +152.
    put(g_target, 112, (uint64_t)g_klink_x);
    put(g_project, 4744, (uint64_t)g_track_list);
    put(g_klink_x, 152, (uint64_t)g_track_list);
    g_track_chain.flags = g_pad_chain.flags = 1;
    g_proc_vt[744 / 8] = base + 0x245bc10;
    for (int r = 0; r < 28; r++) {
        const uint32_t uid = r == 11 ? k_uid_buscomp : r == 12 ? k_uid_limiter : 0x41437000 + r;
        put32(g_table[r], 0, uid);
        put(g_table[r], 8, (uint64_t)k_rows[r]);
        for (int i = 0; i < 6; i++) {
            const bool named = r == 12 && i < 3;
            put32(g_table[r], 32 + 48 * i, named ? (uint32_t)i : 0xffffffffu);
            if (named) put(g_table[r], 40 + 48 * i, (uint64_t)k_limiter_params[i]);
        }
    }
    if (uint8_t* kfx = reinterpret_cast<uint8_t*>(objects_knobfx())) {
        put(kfx, 0x180, (uint64_t)g_table[0]);
        put(kfx, 0x188, (uint64_t)g_table[28]);
    }
    const uint32_t uids[] = {k_uid_buscomp, k_uid_limiter};
    inserts_plugins(uids, 2);
    uint8_t* setter = reinterpret_cast<uint8_t*>(objects_setter());
    if (setter) {
        put(setter, 24, (uint64_t)g_context);
        // A loaded drum-track project keeps its command target and history (renames go there).
        if (!tracks_project()) {
            put(setter, 32, (uint64_t)g_target);
            put(setter, 40, model_manager());
        }
    }
    hs_record("padmix model: program=0x%lx track chain=0x%lx pad chain=0x%lx",
              (unsigned long)g_program, (unsigned long)&g_track_chain, (unsigned long)&g_pad_chain);
}

void load(insert_chain* c, int slot, uint32_t id) {
    if (!c || slot < 0 || slot >= (int)c->count) return;
    c->fx[slot] = 0;
    c->enabled[slot] = 0;
    if (!id) return;
    for (const plugin& p : k_plugins) {
        if (p.id != id) continue;
        effect* e = &g_effects[(c == &g_pad_chain ? 4 : 0) + slot];
        *e = effect{};
        e->vt = g_fx_vt;
        e->id = p.id;
        e->uid = p.uid;
        e->name = p.name;
        for (int i = 0; i < p.count; i++) e->params[i] = 0.5f;
        if (p.uid == k_uid_limiter) {
            const int k = (int)(e - g_effects);
            g_procs[k].vt = g_proc_vt;
            g_procs[k].begin = g_meters[k];
            g_procs[k].end = g_meters[k] + 5;
            e->proc = &g_procs[k];
        }
        c->fx[slot] = (uint64_t)e;
        c->enabled[slot] = 1;
    }
}

const char* chain_text(const insert_chain& c) {
    static char text[160];
    int n = 0;
    for (int s = 0; s < (int)c.count && s < 4; s++) {
        const effect* e = reinterpret_cast<const effect*>(c.fx[s]);
        n += snprintf(text + n, sizeof text - n, "%s%s%s", s ? "," : "", e ? e->name : "-",
                      e && !c.enabled[s] ? "(off)" : "");
    }
    return text;
}

} // namespace

// The chain's effect in a slot and whether it is on (what the Knob FX wraps pass on to): 0 for
// a chain not the model's.
uint64_t padmix_knobfx_getfx(uint64_t self, uint64_t slot) {
    const insert_chain* ch = mine(self);
    return ch ? inserts_fx(ch, slot) : 0;
}

uint64_t padmix_knobfx_geten(uint64_t self, uint64_t slot) {
    const insert_chain* ch = mine(self);
    return ch ? inserts_on(ch, slot) : 0;
}

// The host's set-parameter command on the drum program (the track's parameters) or its pads:
// 1 when the program was the model's.
int padmix_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float v) {
    if (object != (uint64_t)g_program || target != (uint64_t)g_target) return 0;
    hs_record("stock set_param target=0x%lx object=0x%lx pad=%u id=%u value=%.4f",
              (unsigned long)target, (unsigned long)object, pad, id, (double)v);
    if (id == 7 && pad == 257) putf(g_program, 120 + 2304, v);
    if (id == 518 && pad < 16) putf(g_instr, 2304, v);
    if (id >= 320 && id < 324) load(&g_track_chain, (int)id - 320, (uint32_t)lroundf(v));
    if (id >= 1105 && id < 1109) load(&g_pad_chain, (int)id - 1105, (uint32_t)lroundf(v));
    if (id >= 326 && id < 330) g_track_chain.enabled[id - 326] = v >= 0.5f;
    if (id >= 0x6000 && id < 0x6000 + 4 * 4096 && pad == 257) {
        const int slot = (int)(id - 0x6000) / 4096, index = (int)(id - 0x6000) % 4096;
        if (effect* e = reinterpret_cast<effect*>(g_track_chain.fx[slot]))
            if (index < 16) e->params[index] = v;
    }
    if (id >= 1146 && id < 1150) g_pad_chain.enabled[id - 1146] = v >= 0.5f;
    return 1;
}

// A pad's sample name: the model's pad is "Kick".
const char* padmix_pad_sample_name(uint64_t pad) { return pad == (uint64_t)g_instr ? "Kick" : nullptr; }

// The mode switch: this model's manager takes the new base mode.
int padmix_mode_switch(uint64_t manager, uint64_t mode) {
    // The name mode stacks on the manager: the name screen's area enters it.
    if (manager != (uint64_t)g_manager || mode == 0x30f8) return 0;
    put32(g_manager, 128, (uint32_t)mode);
    put32(g_manager, 216, 0x3080);
    return 1;
}

namespace {

// pmhost [show]: the model laid out; "show" records the chains, the volumes and the mode.
// pmhost mode HEX: the host itself switches its base mode.  pmhost padfx press|release [shift]:
// the PAD FX handler run with flags 1 (press) or 0.
int pmhost_line(char* line, int lineno) {
    make();
    char what[16] = "", arg[16] = "", extra[16] = "";
    sscanf(line, "%*s %15s %15s %15s", what, arg, extra);
    if (!what[0]) return 0;
    if (!strcmp(what, "show")) {
        uint32_t base_mode;
        memcpy(&base_mode, g_manager + 128, 4);
        hs_record("padmix model: track [%s] volume=%.4f", chain_text(g_track_chain),
                  (double)getf(g_program, 120 + 2304));
        hs_record("padmix model: pad [%s] volume=%.4f", chain_text(g_pad_chain),
                  (double)getf(g_instr, 2304));
        hs_record("padmix model: mode 0x%x", base_mode);
        for (int s = 0; s < 4; s++) {
            const effect* e = reinterpret_cast<const effect*>(g_track_chain.fx[s]);
            if (e) hs_record("padmix model: track slot %d %s p0=%.3f", s + 1, e->name,
                             (double)e->params[0]);
        }
        return 0;
    }
    if (!strcmp(what, "mode")) {
        unsigned mode = 0;
        if (sscanf(arg, "%x", &mode) != 1) goto bad;
        put32(g_manager, 128, mode);
        hs_record("padmix model: mode -> 0x%x", mode);
        return 0;
    }
    if (!strcmp(what, "refresh")) {
        // The host's refresh of the Riruve screen's buttons: its object leads to the screen (+64),
        // the PAD FX state (+48, bit 0 of +475) and the button block (+24; SHIFT at +8864, the
        // PAD FX button at +8520).
        static uint8_t obj[72], state[480];
        state[475] = 1;
        put(obj, 64, (uint64_t)g_manager);
        put(obj, 48, (uint64_t)state);
        put(obj, 24, (uint64_t)g_shift_block);
        hs_record("padmix model: refresh");
        hs_site_padled_refresh((uint64_t)obj);
        return 0;
    }
    if (!strcmp(what, "ssjob")) {
        // The host's RIRUVE button LED job with the state it would set (+16).
        unsigned st = 0;
        if (sscanf(arg, "%u", &st) != 1) goto bad;
        static uint8_t job[32];
        put32(job, 16, st);
        hs_site_padled_ssjob((uint64_t)job);
        uint32_t now;
        memcpy(&now, job + 16, 4);
        hs_record("padmix model: ssjob state %u -> %u", st, now);
        return 0;
    }
    if (!strcmp(what, "padfx")) {
        const bool press = !strcmp(arg, "press");
        if (!press && strcmp(arg, "release")) goto bad;
        g_shift_block[8864] = !strcmp(extra, "shift") ? 1 : 0;
        hs_site_padmix((uint64_t)g_handler, press ? 1 : 0);
        hs_record("padmix model: padfx %s", arg);
        return 0;
    }
    if (!strcmp(what, "meter")) {
        int slot = 0;
        float in = 0;
        if (sscanf(arg, "%d", &slot) != 1 || sscanf(extra, "%f", &in) != 1 || slot < 1 || slot > 4)
            goto bad;
        const effect* e = reinterpret_cast<const effect*>(g_track_chain.fx[slot - 1]);
        if (!e || !e->proc) goto bad;
        // in L/R, out L/R, gain reduction: levels as 1 + dB/100, the reduction as -dB/100
        const float v[5] = {in, in - 0.02f, in - 0.04f, in - 0.05f, -0.03f};
        for (int i = 0; i < 5; i++) e->proc->begin[i].value = v[i];
        hs_record("padmix model: limiter in slot %d meters in=%.3f", slot, (double)in);
        return 0;
    }
    if (!strcmp(what, "load")) {
        int slot = -1;
        unsigned id = 0;
        if (sscanf(arg, "%d", &slot) != 1 || sscanf(extra, "%u", &id) != 1) goto bad;
        load(&g_track_chain, slot - 1, id);
        hs_record("padmix model: host loaded id %u into track slot %d", id, slot);
        return 0;
    }
bad:
    hs_record("scenario: line %d: pmhost [show|mode HEX|padfx press|release [shift]|load SLOT ID|"
              "meter SLOT IN|refresh|ssjob STATE]",
              lineno);
    return -1;
}

} // namespace

HS_LINE("pmhost", pmhost_line);

// The button LED setter: a button's LED object (the PAD FX button of the Riruve screen's button
// block, or another) and its state.
extern "C" uint64_t hs_stock_padled_btnset(uint64_t object, uint64_t state) {
    hs_record("stock button_led %s state=%u", object == (uint64_t)(g_shift_block + 8520) ? "padfx" : "other",
              (unsigned)state);
    return 0;
}
