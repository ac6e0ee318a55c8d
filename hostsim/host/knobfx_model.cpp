// The host's mixer model as the Knob FX code reaches it from the Knob FX object (+0x130): the
// model's vtable names its master getter (+0x88) and its submix getter (+0x80); the master
// channels lie between +0x118 and +0x120, the submix channels between +0x100 and +0x108, and
// +0xe0 names Submix 1 again. A channel holds its class's vtable, its effect holder at +0x78
// and its insert chain at +0x988. The stock slot functions (count, effect in slot, enable, set
// enable, set slot), the effect load, the descriptors, the parameter count and get, the Knob FX
// row of an effect and the load of a table row act on these chains. The master stands for the
// Out 1/2 master as the host builds it once its chain has eight slots.
#include "host/knobfx_model.h"

#include "host/bytes.h"

#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
uint64_t hs_site_knobfx_setslot(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_setslot_3(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_setslot_4(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_load_fxselect(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                                   uint64_t name, uint64_t b, uint64_t enable);
}

namespace {

constexpr uint64_t k_tag = 0x4e49414843584b; // "KXCHAIN"
constexpr uint32_t k_uid_padfx = 0x5043746c, k_uid_flexbeat = 0x464c4250,
                   k_uid_colorcomp = 0x43434d50, k_uid_lpfilter = 0x41435662;
constexpr int k_pool = 48;

struct kchain {
    uint64_t tag;
    uint64_t count;
    uint64_t fx[8];
    uint32_t on[8];
};

struct channel {
    alignas(16) uint8_t bytes[0x988];
    kchain* chain;
};
static_assert(offsetof(channel, chain) == 0x988);

// An effect: its vtable (descriptor +48, set parameter +0x140), the listener part at +8, then
// its own fields; room past +0x2f8 for the words a start hold reads and writes.
struct effect {
    const uint64_t* vt;
    uint64_t listener;
    uint32_t uid;
    int32_t count;
    float params[40];
    uint8_t room[0x300];
};

// The descriptor record, returned by value: the name at +0 as a host text the caller releases,
// the uid at +72.
struct descriptor {
    uint64_t text;
    uint8_t pad[64];
    uint32_t uid;
    uint32_t pad2;
};
static_assert(offsetof(descriptor, uid) == 72 && sizeof(descriptor) > 16);

const char* const k_rows[28] = {
    "Delay", "Diff Delay", "Tape Delay", "Riruve Delay", "Reverb Small", "Reverb Medium",
    "Reverb Large", "Spring Reverb", "HP Filter", "LP Filter", "BP Filter", "Bus Compressor",
    "Limiter", "Pumper", "Transient", "Noise Gate", "Amp Sim", "Tube Drive", "Soft Clipper",
    "Ensemble", "Multi-Chorus", "Phaser", "Flanger", "Auto-Wah", "Auto-Pan", "Vintage Emulator",
    "Vinyl Emulator", "Tape Emulator"};

alignas(16) uint8_t g_table[28][344];
alignas(16) uint8_t g_model[0x200];
uint64_t g_model_vt[0x90 / 8 + 1];
uint64_t g_masters[1], g_submixes[2];
channel g_ch[3];
kchain g_chains[3];
effect g_fx[k_pool];
int g_fx_used;
uint64_t g_fx_vt[0x148 / 8];
bool g_made;

// The master's removal commands in the host's history: the entry, the slot and what it held.
struct removal {
    unsigned group;
    int slot;
    uint64_t effect;
};
removal g_removals[8];
int g_removal_count;
int g_undo_from; // which host caller puts a removed effect back on undo (0: the command's own)

// The excluded callers 1 and 2 lie 20 bytes apart and are laid as one caller with two calls,
// the second without arguments of its own: only 3 and 4 are run on their own.
using set_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
const set_fn k_setters[5] = {hs_site_knobfx_setslot, nullptr, nullptr, hs_site_ret_setslot_3,
                             hs_site_ret_setslot_4};

// The undo of a removal puts the effect back, its redo takes it off again.
void on_history(unsigned group, model_group_event what) {
    for (int i = 0; i < g_removal_count; i++) {
        const removal& r = g_removals[i];
        if (r.group != group) continue;
        const uint64_t chain = (uint64_t)&g_chains[0];
        if (what == model_undone) {
            k_setters[g_undo_from](chain, (uint64_t)r.slot, r.effect, 0);
            hs_record("kfx undo of #%u: master slot %d %s back (caller %d)", group, r.slot + 1,
                      kfxm_effect_name(r.effect), g_undo_from);
        } else if (what == model_redone) {
            hs_site_knobfx_setslot(chain, (uint64_t)r.slot, 0, 0);
            hs_record("kfx redo of #%u: master slot %d emptied", group, r.slot + 1);
        }
    }
}

// The uid of a row of this area's own table: LP Filter on row 9 as the host has it.
uint32_t own_row_uid(int row) { return row == 9 ? k_uid_lpfilter : 0x41437000u + (uint32_t)row; }

kchain* mine(uint64_t p) {
    for (kchain& c : g_chains)
        if (p == (uint64_t)&c && c.tag == k_tag) return &c;
    return nullptr;
}

effect* my_fx(uint64_t p) {
    for (effect& e : g_fx)
        if (p == (uint64_t)&e) return &e;
    return nullptr;
}

int channel_of_holder(uint64_t holder) {
    for (int i = 0; i < 3; i++)
        if (holder == (uint64_t)&g_ch[i] + 0x78) return i;
    return -1;
}

const char* chain_name(const kchain* c) {
    return c == &g_chains[0] ? "master" : c == &g_chains[1] ? "submix1" : "submix2";
}

int param_count_of(uint32_t uid) {
    switch (uid) {
    case k_uid_padfx: return 4;
    case k_uid_flexbeat: return 40;
    case k_uid_colorcomp: return 6;
    default: return 8;
    }
}

descriptor fx_descriptor(uint64_t self) {
    const effect* e = my_fx(self);
    descriptor d{};
    d.text = (uint64_t)strdup(kfxm_effect_name(self));
    d.uid = e ? e->uid : 0;
    return d;
}

void fx_set(uint64_t self, uint32_t i, float v) {
    effect* e = my_fx(self);
    if (e && (int)i < e->count) e->params[i] = v;
}

descriptor describe(uint32_t uid) {
    descriptor d{};
    d.uid = uid;
    char name[24];
    snprintf(name, sizeof name, "fx %08x", uid);
    d.text = (uint64_t)strdup(name);
    return d;
}

} // namespace

void kfxm_make() {
    if (g_made) return;
    const uint64_t base = hs_base();
    uint8_t* kfx = reinterpret_cast<uint8_t*>(objects_knobfx());
    if (!kfx) return;
    g_made = true;
    g_fx_vt[48 / 8] = (uint64_t)&fx_descriptor;
    g_fx_vt[0x140 / 8] = (uint64_t)&fx_set;
    const uint64_t vts[3] = {base + 0x6ec8a30, base + 0x6ec91d0, base + 0x6ec91d0};
    for (int i = 0; i < 3; i++) {
        g_chains[i].tag = k_tag;
        g_chains[i].count = i == 0 ? 8 : 4;
        put(g_ch[i].bytes, 0, vts[i]);
        g_ch[i].chain = &g_chains[i];
    }
    g_model_vt[0x80 / 8] = base + 0x155f420;
    g_model_vt[0x88 / 8] = base + 0x13ad050;
    put(g_model, 0, (uint64_t)g_model_vt);
    g_masters[0] = (uint64_t)&g_ch[0];
    g_submixes[0] = (uint64_t)&g_ch[1];
    g_submixes[1] = (uint64_t)&g_ch[2];
    put(g_model, 0xe0, (uint64_t)&g_ch[1]);
    put(g_model, 0x100, (uint64_t)&g_submixes[0]);
    put(g_model, 0x108, (uint64_t)&g_submixes[2]);
    put(g_model, 0x118, (uint64_t)&g_masters[0]);
    put(g_model, 0x120, (uint64_t)&g_masters[1]);
    put(kfx, 0x130, (uint64_t)g_model);
    // A table another area laid stays; else the 28 rows, LP Filter on row 9 with its own uid.
    if (!get((uint64_t)kfx + 0x180)) {
        for (int r = 0; r < 28; r++) {
            put32(g_table[r], 0, own_row_uid(r));
            put(g_table[r], 8, (uint64_t)k_rows[r]);
            for (int i = 0; i < 6; i++) put32(g_table[r], 32 + 48 * i, 0xffffffffu);
        }
        put(kfx, 0x180, (uint64_t)g_table[0]);
        put(kfx, 0x188, (uint64_t)g_table[28]);
    }
    model_undo_listen(on_history);
    hs_record("kfx model: master=0x%lx chain=0x%lx slots=8 submix1=0x%lx chain=0x%lx",
              (unsigned long)&g_ch[0], (unsigned long)&g_chains[0], (unsigned long)&g_ch[1],
              (unsigned long)&g_chains[1]);
}

// The table the Knob FX object holds now (another area may have laid its own) names the uid.
uint32_t kfxm_row_uid(int row) {
    const uint64_t kfx = objects_knobfx();
    const uint64_t b = kfx ? get(kfx + 0x180) : 0, e = kfx ? get(kfx + 0x188) : 0;
    if (row < 0 || !b || e <= b || (uint64_t)row >= (e - b) / 344) return 0;
    uint32_t uid;
    memcpy(&uid, reinterpret_cast<const void*>(b + 344 * (uint64_t)row), 4);
    return uid;
}

int kfxm_undo_from(int caller) {
    if (caller < 0 || caller > 4 || !k_setters[caller]) return -1;
    g_undo_from = caller;
    return 0;
}

uint64_t kfxm_object() { return objects_knobfx(); }
uint64_t kfxm_channel(int which) { return which >= 0 && which < 3 ? (uint64_t)&g_ch[which] : 0; }
uint64_t kfxm_chain(int which) {
    return which >= 0 && which < 3 ? (uint64_t)&g_chains[which] : 0;
}

uint64_t kfxm_effect_new(uint32_t uid) {
    if (g_fx_used >= k_pool) return 0;
    effect* e = &g_fx[g_fx_used++];
    memset(e, 0, sizeof *e);
    e->vt = g_fx_vt;
    e->uid = uid;
    e->count = param_count_of(uid);
    for (int i = 0; i < e->count; i++) e->params[i] = 0.5f;
    return (uint64_t)e;
}

const char* kfxm_effect_name(uint64_t p) {
    const effect* e = my_fx(p);
    if (!e) return "-";
    if (e->uid == k_uid_padfx) return "Pad FX";
    if (e->uid == k_uid_flexbeat) return "Flex Beat";
    if (e->uid == k_uid_colorcomp) return "Color Comp";
    for (int r = 0; r < 28; r++)
        if (kfxm_row_uid(r) == e->uid || (!kfxm_row_uid(r) && own_row_uid(r) == e->uid))
            return k_rows[r];
    return "?";
}

uint64_t kfxm_get(int which, int slot) {
    const kchain* c = which >= 0 && which < 3 ? &g_chains[which] : nullptr;
    return c && slot >= 0 && slot < (int)c->count ? c->fx[slot] : 0;
}
int kfxm_enabled(int which, int slot) {
    const kchain* c = which >= 0 && which < 3 ? &g_chains[which] : nullptr;
    return c && slot >= 0 && slot < (int)c->count ? (int)c->on[slot] : 0;
}

float kfxm_param(uint64_t fx, int index) {
    const effect* e = my_fx(fx);
    return e && index >= 0 && index < e->count ? e->params[index] : -1.0f;
}

void kfxm_set_params(uint64_t fx, float first, float step) {
    if (effect* e = my_fx(fx))
        for (int i = 0; i < e->count; i++) e->params[i] = first + step * (float)i;
}

void kfxm_lay(int which, int slot, uint64_t fx, int enable) {
    kchain* c = which >= 0 && which < 3 ? &g_chains[which] : nullptr;
    if (!c || slot < 0 || slot >= (int)c->count) return;
    c->fx[slot] = fx;
    c->on[slot] = fx && enable ? 1 : 0;
}

// Answers of the shared stock bodies for this model's chains and effects (0 when not its own).
int knobfx_model_count(uint64_t chain) {
    const kchain* c = mine(chain);
    return c ? (int)c->count : -1;
}

int knobfx_model_getfx(uint64_t chain, uint64_t slot, uint64_t* fx) {
    const kchain* c = mine(chain);
    if (!c) return 0;
    *fx = (uint32_t)slot < c->count ? c->fx[(uint32_t)slot] : 0;
    return 1;
}

int knobfx_model_geten(uint64_t chain, uint64_t slot, uint64_t* on) {
    const kchain* c = mine(chain);
    if (!c) return 0;
    *on = (uint32_t)slot < c->count ? c->on[(uint32_t)slot] : 0;
    return 1;
}

// The host's set-parameter command on the master: 320 + s with 0 removes slot s's effect, a
// command of the history of its own that its undo takes back.
int knobfx_model_set_param(uint64_t, uint64_t object, uint32_t pad, uint32_t id, float value) {
    if (!g_made || object != (uint64_t)&g_ch[0]) return 0;
    const int slot = (int)id - 320;
    hs_record("stock set_param master pad=%u id=%u value=%.4f", pad, id, (double)value);
    if (slot < 0 || slot >= 8 || value != 0.0f || !g_chains[0].fx[slot]) return 1;
    const uint64_t old = g_chains[0].fx[slot];
    const unsigned group = model_push();
    if (g_removal_count < (int)(sizeof g_removals / sizeof g_removals[0]))
        g_removals[g_removal_count++] = removal{group, slot, old};
    hs_site_knobfx_setslot((uint64_t)&g_chains[0], (uint64_t)slot, 0, 0);
    hs_record("kfx removal #%u: master slot %d %s", group, slot + 1, kfxm_effect_name(old));
    return 1;
}

extern "C" {

// The stock set slot: the effect takes the slot, on; null empties it.
uint64_t hs_stock_knobfx_setslot(uint64_t chain, uint64_t slot, uint64_t fx, uint64_t flag) {
    kchain* c = mine(chain);
    if (!c) {
        hs_record("stock knobfx_setslot 0x%lx 0x%lx 0x%lx", (unsigned long)chain,
                  (unsigned long)slot, (unsigned long)fx);
        return 0;
    }
    const uint32_t s = (uint32_t)slot;
    if (s < c->count) {
        c->fx[s] = fx;
        c->on[s] = fx ? 1 : 0;
    }
    hs_record("stock set slot %s %u %s flag=%lu", chain_name(c), s + 1, kfxm_effect_name(fx),
              (unsigned long)(flag & 1));
    return 0;
}

uint64_t hs_stock_slot_enable_set(uint64_t chain, uint64_t slot, uint64_t on) {
    kchain* c = mine(chain);
    if (!c) {
        hs_record("stock slot_enable_set 0x%lx 0x%lx 0x%lx", (unsigned long)chain,
                  (unsigned long)slot, (unsigned long)on);
        return 0;
    }
    if ((uint32_t)slot < c->count) c->on[(uint32_t)slot] = (uint32_t)(on & 1);
    hs_record("stock slot enable %s %u %lu", chain_name(c), (unsigned)slot + 1,
              (unsigned long)(on & 1));
    return 0;
}

// The stock effect load: an effect of the descriptor's uid, put into the holder's channel's
// slot through the host's set slot, then given the enable.
uint64_t hs_stock_knobfx_load(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t,
                              uint64_t, uint64_t, uint64_t enable) {
    const int ch = channel_of_holder(holder);
    uint32_t uid = 0;
    if (desc) memcpy(&uid, reinterpret_cast<const void*>(desc + 72), 4);
    kchain* c = ch >= 0 ? &g_chains[ch] : nullptr;
    const uint32_t s = (uint32_t)slot;
    if (!c || s >= c->count || !uid) {
        hs_record("stock knobfx_load holder=0x%lx slot=%u uid=%08x: no such slot",
                  (unsigned long)holder, s, uid);
        return 0;
    }
    const uint64_t fx = kfxm_effect_new(uid);
    if (!fx) return 0;
    hs_site_knobfx_setslot((uint64_t)c, s, fx, 0);
    hs_stock_slot_enable_set((uint64_t)c, s, enable & 1);
    hs_record("stock knobfx_load %s slot %u %s enable=%lu", chain_name(c), s + 1,
              kfxm_effect_name(fx), (unsigned long)(enable & 1));
    return fx;
}

descriptor hs_stock_padfx_desc() { return describe(k_uid_padfx); }
descriptor hs_stock_flexbeat_desc() { return describe(k_uid_flexbeat); }
descriptor hs_stock_uid_desc(uint64_t uid) { return describe((uint32_t)uid); }

uint64_t hs_stock_fx_param_count(uint64_t fx) {
    const effect* e = my_fx(fx);
    if (!e) hs_record("stock fx_param_count 0x%lx", (unsigned long)fx);
    return e ? (uint64_t)e->count : 0;
}

float hs_stock_fx_param_get(uint64_t fx, uint64_t index) {
    const effect* e = my_fx(fx);
    if (!e) hs_record("stock fx_param_get 0x%lx 0x%lx", (unsigned long)fx, (unsigned long)index);
    return e && (int)index < e->count ? e->params[index] : 0.0f;
}

// The Knob FX row of an effect: the row of the object's table whose uid it has, else -1.
int32_t hs_stock_kfx_row_of(uint64_t object, uint64_t fx) {
    const effect* e = my_fx(fx);
    const uint64_t b = object ? get(object + 0x180) : 0, end = object ? get(object + 0x188) : 0;
    if (!e || !b || end <= b) return -1;
    for (uint64_t r = b; r + 344 <= end; r += 344) {
        uint32_t uid;
        memcpy(&uid, reinterpret_cast<const void*>(r), 4);
        if (uid == e->uid) return (int32_t)((r - b) / 344);
    }
    return -1;
}

// The load of a table row as the Knob FX: the row's effect loaded from the FX Select place into
// Submix 1 slot 0 (where the stock host plays it); the object then drives what came back.
uint64_t hs_stock_kfx_load_row(uint64_t object, uint64_t row, uint64_t enable) {
    const uint32_t uid = kfxm_row_uid((int)(int32_t)row);
    if (!object || !uid) {
        hs_record("stock kfx_load_row row=%d: no such row", (int)(int32_t)row);
        return 0;
    }
    descriptor d = describe(uid);
    char empty[1] = "";
    char* name[3] = {empty, nullptr, nullptr};
    const uint64_t fx = hs_site_ret_load_fxselect((uint64_t)&g_ch[1] + 0x78, 0, (uint64_t)&d, 0,
                                                  (uint64_t)name, 0, enable & 1);
    free(reinterpret_cast<void*>(d.text));
    put32(reinterpret_cast<uint8_t*>(object), 0x98, (uint32_t)row);
    put(reinterpret_cast<uint8_t*>(object), 0xc0, fx);
    hs_record("stock kfx_load_row row=%d enable=%lu fx=%s", (int)(int32_t)row,
              (unsigned long)(enable & 1), fx ? kfxm_effect_name(fx) : "none");
    return 0;
}

} // extern "C"
