// The host's drum program as Pad Mix reaches it. The setter's program context (+24) holds the
// current program (+0xb8) and the selected pad (+0x5f8, and +1280 for the pad buttons); the drum
// program (its class's vtable) keeps its four-slot track chain at +2440, its mixer strip at +120
// (volume at strip+2304) and its pads' instruments between +0x2808 and +0x2810, each with its own
// chain at +2320. The command target (setter +32, with the project at +40 also at target+96)
// receives the set-parameter command: 7 the track volume, 320+s loads effect id v into slot s (0
// removes it), 326+s toggles the slot. The PAD FX handler reaches the mode manager at +48 (base
// mode +128, top mode +216) and the SHIFT block at +104; the mode switch sets the base mode.
#include "host/padmix_model.h"

#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

extern "C" uint64_t hs_site_padmix(uint64_t handler, uint64_t flags);

namespace {

constexpr uint64_t k_chain_tag = 0x4e49414843; // "CHAIN", as the mixer's chains

struct chain {
    uint64_t tag;
    uint64_t count;
    uint64_t fx[8];
    uint32_t enabled[8];
};

// An effect: its vtable (descriptor +48, count +96, get +128, set +320) and its parameters.
struct effect {
    const uint64_t* vt;
    uint32_t id;
    uint32_t uid;
    const char* name;
    float params[16];
};

struct plugin {
    uint32_t id, uid;
    const char* name;
    int count;
};
// The host's plug-in list as far as the scenarios use it.
const plugin k_plugins[] = {
    {7, 0x41434c6d, "Limiter", 6},
    {12, 0x41436d70, "Compressor", 8},
};

alignas(16) uint8_t g_manager[256];
alignas(16) uint8_t g_shift_block[0x2400];
alignas(16) uint8_t g_handler[128];
alignas(16) uint8_t g_context[0x600];
alignas(16) uint8_t g_program[0x2818];
alignas(16) uint8_t g_instr[0x2400];
alignas(16) uint8_t g_target[128];
alignas(16) uint8_t g_project[0x1290];
uint64_t g_pads[16];
chain g_track_chain, g_pad_chain;
effect g_effects[8];
uint64_t g_fx_vt[0x150 / 8];
bool g_made;

void put(uint8_t* o, size_t off, uint64_t v) { memcpy(o + off, &v, 8); }
void put32(uint8_t* o, size_t off, uint32_t v) { memcpy(o + off, &v, 4); }
void putf(uint8_t* o, size_t off, float v) { memcpy(o + off, &v, 4); }
float getf(const uint8_t* o, size_t off) {
    float v;
    memcpy(&v, o + off, 4);
    return v;
}

chain* mine(uint64_t p) {
    if (p == (uint64_t)&g_track_chain) return &g_track_chain;
    if (p == (uint64_t)&g_pad_chain) return &g_pad_chain;
    return nullptr;
}

// The descriptor, returned by value (through x8): its name's text at +0 and its uid at +72.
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
    d.text = (uint64_t)e->name;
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
    put32(g_manager, 128, 0x20a7);
    put32(g_manager, 216, 0x3080);
    put(g_handler, 48, (uint64_t)g_manager);
    put(g_handler, 104, (uint64_t)g_shift_block);
    g_fx_vt[48 / 8] = (uint64_t)&fx_descriptor;
    g_fx_vt[96 / 8] = (uint64_t)&fx_count;
    g_fx_vt[128 / 8] = (uint64_t)&fx_get;
    g_fx_vt[320 / 8] = (uint64_t)&fx_set;
    for (chain* c : {&g_track_chain, &g_pad_chain}) {
        c->tag = k_chain_tag;
        c->count = 4;
    }
    put(g_program, 0, base + 0x6ec6860);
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
    put(g_target, 40, (uint64_t)g_project);
    put(g_target, 96, (uint64_t)g_project);
    uint8_t* setter = reinterpret_cast<uint8_t*>(objects_setter());
    if (setter) {
        put(setter, 24, (uint64_t)g_context);
        put(setter, 32, (uint64_t)g_target);
        put(setter, 40, (uint64_t)g_project);
    }
    hs_record("padmix model: program=0x%lx track chain=0x%lx pad chain=0x%lx",
              (unsigned long)g_program, (unsigned long)&g_track_chain, (unsigned long)&g_pad_chain);
}

void load(chain* c, int slot, uint32_t id) {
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
        c->fx[slot] = (uint64_t)e;
        c->enabled[slot] = 1;
    }
}

const char* chain_text(const chain& c) {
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

int pmm_chain_count(uint64_t p) {
    const chain* c = mine(p);
    return c ? (int)c->count : 0;
}

// The chain's effect in a slot (the function the Knob FX wrap passes on to).
extern "C" uint64_t hs_stock_knobfx_getfx(uint64_t self, uint64_t slot, uint64_t c) {
    hs_record("stock knobfx_getfx 0x%lx 0x%lx 0x%lx", (unsigned long)self, (unsigned long)slot,
              (unsigned long)c);
    const chain* ch = mine(self);
    return ch && (uint32_t)slot < ch->count ? ch->fx[(uint32_t)slot] : 0;
}

extern "C" uint64_t hs_stock_knobfx_geten(uint64_t self, uint64_t slot, uint64_t c) {
    hs_record("stock knobfx_geten 0x%lx 0x%lx 0x%lx", (unsigned long)self, (unsigned long)slot,
              (unsigned long)c);
    const chain* ch = mine(self);
    return ch && (uint32_t)slot < ch->count ? ch->enabled[(uint32_t)slot] : 0;
}

// The host's set-parameter command on the drum program (the track's parameters) or its pads.
extern "C" uint64_t hs_stock_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id,
                                       float v) {
    hs_record("stock set_param target=0x%lx object=0x%lx pad=%u id=%u value=%.4f",
              (unsigned long)target, (unsigned long)object, pad, id, (double)v);
    if (object != (uint64_t)g_program || target != (uint64_t)g_target) return 0;
    if (id == 7 && pad == 257) putf(g_program, 120 + 2304, v);
    if (id == 518 && pad < 16) putf(g_instr, 2304, v);
    if (id >= 320 && id < 324) load(&g_track_chain, (int)id - 320, (uint32_t)lroundf(v));
    if (id >= 1105 && id < 1109) load(&g_pad_chain, (int)id - 1105, (uint32_t)lroundf(v));
    if (id >= 326 && id < 330) g_track_chain.enabled[id - 326] = v >= 0.5f;
    if (id >= 1146 && id < 1150) g_pad_chain.enabled[id - 1146] = v >= 0.5f;
    return 0;
}

// A pad's sample name as the host's string, returned through x8 (its text in its own buffer).
struct host_text {
    char* text;
    uint64_t len;
    char buf[16];
    explicit host_text(const char* t) : text(buf), len(strlen(t)), buf{} { memcpy(buf, t, len); }
    host_text(const host_text&) = delete;
};
extern "C" host_text hs_stock_pad_sample_name(uint64_t pad, uint64_t which) {
    hs_record("stock pad_sample_name 0x%lx 0x%lx", (unsigned long)pad, (unsigned long)which);
    return host_text(pad == (uint64_t)g_instr ? "Kick" : "");
}

// The mode switch: this model's manager takes the new base mode (any other is only recorded).
extern "C" uint64_t hs_stock_mode_switch(uint64_t manager, uint64_t mode, uint64_t c) {
    hs_record("stock mode_switch 0x%lx 0x%lx 0x%lx", (unsigned long)manager, (unsigned long)mode,
              (unsigned long)c);
    if (manager == (uint64_t)g_manager) {
        put32(g_manager, 128, (uint32_t)mode);
        put32(g_manager, 216, 0x3080);
    }
    return 0;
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
    if (!strcmp(what, "padfx")) {
        const bool press = !strcmp(arg, "press");
        if (!press && strcmp(arg, "release")) goto bad;
        g_shift_block[8864] = !strcmp(extra, "shift") ? 1 : 0;
        hs_site_padmix((uint64_t)g_handler, press ? 1 : 0);
        hs_record("padmix model: padfx %s", arg);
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
    hs_record("scenario: line %d: pmhost [show|mode HEX|padfx press|release [shift]|load SLOT ID]",
              lineno);
    return -1;
}

} // namespace

HS_LINE("pmhost", pmhost_line);
