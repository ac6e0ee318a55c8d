/*
 * Plays the host for the insert code: model_reset installs thunks for the host's insert calls in
 * the fake image and lays out a valid setter, target, X and project. Commands sent through h_set
 * are logged and then applied to the program's chain, so later reads through the h_ and fx_
 * functions see their effect. The model and the effect pool are shared by the tests of one
 * process, so a test must call model_reset before it relies on the command list or the target.
 */
#include "model.h"

#include "core/hostcall.h"
#include "padmix/insert.h"

#include <cstring>

namespace {

// An effect id is the place in this list plus one, so 0x43434D50 has id 3 and 0 is left for
// unknown.
constexpr uint32_t k_uids[] = {0x41437654, 0x41435654, 0x43434D50, 0x50457132, 0x44656C79};

feffect g_pool[64];
int g_used;
uint64_t g_vt[64];

struct desc {
    uint64_t text[7];
    uint64_t gap[2];
    uint32_t uid;
    uint32_t tail[13];
};

desc fx_desc(uint64_t effect) {
    desc d{};
    auto* e = reinterpret_cast<feffect*>(effect);
    d.text[0] = (uint64_t)e->name;
    d.uid = e->uid;
    return d;
}
int fx_count(uint64_t effect) { return reinterpret_cast<feffect*>(effect)->count; }
float fx_get(uint64_t effect, int i) { return reinterpret_cast<feffect*>(effect)->params[i]; }
void fx_set(uint64_t effect, int i, float v) { reinterpret_cast<feffect*>(effect)->params[i] = v; }

uint32_t h_count(uint64_t chain) { return (uint32_t)reinterpret_cast<fchain*>(chain)->count; }
uint64_t h_effect(uint64_t chain, uint32_t slot) {
    return slot < 8 ? (uint64_t)reinterpret_cast<fchain*>(chain)->fx[slot] : 0;
}
uint32_t h_enabled(uint64_t chain, uint32_t slot) {
    return slot < 8 ? (uint32_t)reinterpret_cast<fchain*>(chain)->enabled[slot] : 0;
}
void h_release(void*) { model().releases++; }
void h_set(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float value) {
    fmodel& m = model();
    // The command is recorded before anything is applied, so one that has no effect, such as a
    // load with loads_work off, still shows in the list.
    m.cmds.push_back({target, object, pad, id, value});
    fchain* c = reinterpret_cast<fprogram*>(object)->chain;
    if (!c) return;
    if (id == 324) c->flags = (uint8_t)((c->flags & ~1) | (value != 0.0f));
    else if (id >= 320 && id < 324 && m.loads_work) {
        const uint32_t n = (uint32_t)value;
        if (n >= 1 && n <= sizeof k_uids / 4) c->fx[id - 320] = model_effect(k_uids[n - 1], 16, "Loaded");
    } else if (id >= 326 && id < 330) c->enabled[id - 326] = value != 0.0f;
    else if (id >= 0x6000) {
        // 32769 - 0x6000 = 8193, which is slot 2 and parameter 1. An empty slot or an index past
        // 15 is ignored.
        const uint32_t slot = (id - 0x6000) / 4096, i = (id - 0x6000) % 4096;
        if (slot < 8 && c->fx[slot] && i < 16) c->fx[slot]->params[i] = value;
    }
}

uint64_t peer_setter() { return (uint64_t)model().setter; }
void put(void* at, uint64_t v) { memcpy(at, &v, 8); }

} // namespace

fmodel& model() {
    static fmodel* m = [] {
        auto* f = new fmodel();
        f->h = fakehost_create(0x7200000); // the submix bus vtable word lies at +0x7166238
        return f;
    }();
    return *m;
}

uint32_t model_effect_id(uint64_t, uint32_t uid) {
    for (uint32_t i = 0; i < sizeof k_uids / 4; i++)
        if (k_uids[i] == uid) return i + 1;
    return 0;
}

feffect* model_effect(uint32_t uid, int count, const char* name) {
    // The pool is reused after 64 effects, so an older pointer may then name a newer effect.
    feffect* e = &g_pool[g_used++ % 64];
    memset(e, 0, sizeof *e);
    e->vt = (uint64_t)g_vt;
    e->uid = uid;
    e->count = count;
    for (int i = 0; i < 16; i++) e->params[i] = 0.1f * (float)i;
    snprintf(e->name, sizeof e->name, "%s", name);
    return e;
}

void model_program(fprogram& p, fchain& c, int count, bool drum) {
    memset(&p, 0, sizeof p);
    memset(&c, 0, sizeof c);
    p.vt = model().h.base + (drum ? insert_off::drum_program_vt : insert_off::bus_program_vt);
    p.chain = &c;
    c.count = count;
    c.flags = 1;
}

void model_reset() {
    fmodel& m = model();
    const uint64_t b = m.h.base;
    fakehost_fn(m.h, host_off::insert_count, h_count);
    fakehost_fn(m.h, host_off::insert_effect, h_effect);
    fakehost_fn(m.h, host_off::insert_enabled, h_enabled);
    fakehost_fn(m.h, host_off::set_param, h_set);
    fakehost_fn(m.h, host_off::release, h_release);
    hostcall_init(b);
    // Indices are vtable words: 6, 12, 16 and 40 are byte offsets 48, 96, 128 and 320.
    g_vt[6] = (uint64_t)&fx_desc;
    g_vt[12] = (uint64_t)&fx_count;
    g_vt[16] = (uint64_t)&fx_get;
    g_vt[40] = (uint64_t)&fx_set;
    insert_base_for_test(b);
    insert_peers peers{peer_setter, model_effect_id, nullptr};
    insert_peers_for_test(&peers);
    memset(m.setter, 0, sizeof m.setter);
    memset(m.target, 0, sizeof m.target);
    memset(m.x, 0, sizeof m.x);
    memset(m.project, 0, sizeof m.project);
    put(m.setter, b + insert_off::setter_vt);
    put(m.setter + 32, (uint64_t)m.target);
    put(m.setter + 40, (uint64_t)m.project);
    put(m.target, b + insert_off::target_vt);
    // The same project address goes into the setter and two places of the target, and the two
    // owner words below are equal; the target and Knob Link checks pass while these agree.
    put(m.target + 40, (uint64_t)m.project);
    put(m.target + 96, (uint64_t)m.project);
    put(m.target + 112, (uint64_t)m.x);
    put(m.x + 152, 0x123456789ull);
    put(m.project + 4744, 0x123456789ull);
    m.cmds.clear();
    m.releases = 0;
    m.loads_work = true;
}

std::string model_cmds() {
    std::string s;
    char buf[64];
    for (const fcmd& c : model().cmds) {
        snprintf(buf, sizeof buf, "%s%u=%g", s.empty() ? "" : " ", c.id, (double)c.value);
        s += buf;
    }
    return s;
}
