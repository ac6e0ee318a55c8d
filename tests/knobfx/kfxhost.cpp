/*
 * Builds a host mixer in plain memory and answers the host calls of the Knob FX modules from it.
 * make_host lays the f_ functions at their offsets in one image and attaches the modules once;
 * kh_world then resets the shared state behind g_w before each test. Calls go through
 * kh_call_from, which makes a hook see a chosen return place, and the f_ functions change the
 * chains and append to the calls list that tests compare. The recorders read g_w without a check,
 * so kh_world has to run before a host function is called.
 */
#include "kfxhost.h"

#include "core/hostcall.h"
#include "core/padroute.h"
#include "core/undo.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"
#include "files/sidecar.h"
#include "fakeui.h"

#include <cstring>
#include <memory>

namespace {

// Created by the first kh_world and reset in place afterwards, so a reference from an earlier call
// shows the newest world.
kfx_world* g_w = nullptr;

// The drum-track project: the application, its project and track list, and every block laid.
std::vector<std::unique_ptr<uint8_t[]>> g_blocks;
uint64_t g_app = 0;
// Lays n zeroed bytes and returns their address as a number. g_blocks owns them until the next
// kh_world, so addresses of tracks, programs and pads must not be kept across worlds.
uint64_t block(size_t n) {
    g_blocks.emplace_back(new uint8_t[n]());
    return reinterpret_cast<uint64_t>(g_blocks.back().get());
}
void put64(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }
void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }
uint64_t get64(uint64_t at) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<void*>(at), 8);
    return v;
}
// Effects stay in this pool until the process ends, and each has its own allocation, so an
// effect's address holds while the pool grows and after a slot drops it.
std::vector<std::unique_ptr<feffect>>& pool() {
    static std::vector<std::unique_ptr<feffect>> p;
    return p;
}
// The method table shared by all fake effects. make_host fills just the entries at byte offsets 48
// and 0x140; the rest are null, so a module that calls another method needs an entry added here.
uint64_t g_effect_vt[0x150 / 8];
#if !defined(__aarch64__)
uint64_t g_caller = 0;
#endif

// As long as the longest descriptor the host returns by value: a caller's buffer that is
// shorter is overrun (the sanitizer builds stop there).
struct fdesc {
    uint8_t b[1024];
};
// The uid goes to byte 72, where f_load reads it back. The nonzero fill from byte 512 on makes an
// overrun visible even where the overwritten memory held zeros.
fdesc make_desc(uint32_t uid) {
    fdesc d{};
    memcpy(d.b + 72, &uid, 4);
    memset(d.b + 512, 0x5c, sizeof d.b - 512);
    return d;
}

fdesc f_desc_method(uint64_t self) { return make_desc(reinterpret_cast<feffect*>(self)->uid); }
// The bound is the size of the array and not nparams. A write past the effect's own count
// therefore lands and can be seen by a test, such as one that checks parameters 6 to 39 of a
// six-parameter effect for zero.
void f_set_param(uint64_t fx, uint32_t i, float v) {
    auto* e = reinterpret_cast<feffect*>(fx);
    if (i < 80) e->params[i] = v;
}
uint32_t f_count(uint64_t c) { return reinterpret_cast<fchain*>(c)->count; }
// A slot must lie below both the chain's count and the array's eight places, so a four-slot chain
// answers 0 for slot 4 even if something was put there.
uint64_t f_get(uint64_t c, uint32_t s) {
    auto* ch = reinterpret_cast<fchain*>(c);
    return s < ch->count && s < 8 ? ch->fx[s] : 0;
}
uint32_t f_en(uint64_t c, uint32_t s) {
    auto* ch = reinterpret_cast<fchain*>(c);
    return s < ch->count && s < 8 ? ch->en[s] : 0;
}
void f_set_en(uint64_t c, uint32_t s, uint32_t on) {
    if (s < 8) reinterpret_cast<fchain*>(c)->en[s] = on;
    g_w->calls.push_back("set_en " + std::to_string(s) + " " + std::to_string(on));
}
void f_set_slot(uint64_t c, uint32_t s, uint64_t fx, uint32_t) {
    if (s < 8) reinterpret_cast<fchain*>(c)->fx[s] = fx;
}
// The holder is the channel's address plus 0x78, hence the subtraction. A slot at or past the
// chain's count still yields a new effect and a record, but the chain is left unchanged.
uint64_t f_load(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t, uint64_t, uint64_t,
                uint64_t enable) {
    auto* ch = reinterpret_cast<fchannel*>(holder - 0x78);
    auto* c = reinterpret_cast<fchain*>(ch->chain);
    uint32_t uid;
    memcpy(&uid, reinterpret_cast<void*>(desc + 72), 4);
    // The failure comes before an effect is made or a slot touched. With fail_loads at 1 a move's
    // first load fails and the load that puts the effect back succeeds; with 2 both fail.
    if (g_w->fail_loads > 0) {
        g_w->fail_loads--;
        g_w->calls.push_back("load failed " + std::to_string(slot));
        return 0;
    }
    // A loaded effect has six parameters whatever its uid, so copying from an effect with more has
    // to stop at the new one's count.
    const uint64_t fx = kh_effect(uid, 6);
    if (slot < c->count) {
        c->fx[slot] = fx;
        c->en[slot] = (uint32_t)enable & 1;
    }
    g_w->calls.push_back("load " + std::to_string(slot));
    return fx;
}
uint32_t f_pcount(uint64_t fx) { return (uint32_t)reinterpret_cast<feffect*>(fx)->nparams; }
float f_gparam(uint64_t fx, uint32_t i) { return reinterpret_cast<feffect*>(fx)->params[i]; }
int32_t f_row_of(uint64_t, uint64_t fx) {
    const uint32_t uid = reinterpret_cast<feffect*>(fx)->uid;
    const int rows = (int)(g_w->table.size() / 344);
    for (int r = 0; r < rows; r++)
        if (kh_row_uid(r) == uid) return r;
    return -1;
}
void f_load_row(uint64_t obj, int32_t row, uint32_t enable) {
    fdesc d = make_desc(kh_row_uid(row));
    host_string name{};
    // The load is made from the FX Select return place and names Submix 1 slot 0, as the host
    // does, so the load hook gets to redirect it to the master. Calling f_load directly would
    // bypass that hook.
    const uint64_t fx = kh_call_from(kfx_off::fx_select, kfx_off::load,
                                     reinterpret_cast<uint64_t>(&g_w->sub[0]) + 0x78, 0,
                                     reinterpret_cast<uint64_t>(&d), 0,
                                     reinterpret_cast<uint64_t>(&name), 0, enable);
    memcpy(reinterpret_cast<void*>(obj + 0x98), &row, 4);
    memcpy(reinterpret_cast<void*>(obj + 0xc0), &fx, 8);
    g_w->calls.push_back("load_row " + std::to_string(row) + " " + std::to_string(enable));
}
void f_refresh(uint64_t, uint64_t) { g_w->calls.push_back("refresh"); }
void f_listen(uint64_t, uint64_t, uint32_t) { g_w->calls.push_back("listen"); }
fdesc f_padfx_desc() { return make_desc(fx_uid::pad_fx); }
fdesc f_flexbeat_desc() { return make_desc(fx_uid::flex_beat); }
fdesc f_uid_desc(uint64_t uid) { return make_desc((uint32_t)uid); }
// Drops the text and points at the string's own buffer, so nothing is allocated and the release
// function can be empty.
void f_text_assign(host_string* s, const char*) { s->text = s->inline_buf; }
void f_release(void*) {}
// Copies the first eight bytes of the record to holder + 0x20. For a holder at pad + 0x4d0 these
// are the words at 0x4f0 and 0x4f4, where kh_drum_track lays a pad's route.
void f_route_set(uint64_t holder, const route_record* r) {
    memcpy(reinterpret_cast<void*>(holder + 0x20), r, 8);
    g_w->calls.push_back("route " + std::to_string(r->type) + "/" + std::to_string(r->index));
}
void f_stock_two(uint64_t, uint64_t) { g_w->calls.push_back("stock"); }
// Returns 7, which is neither 0 nor 1, so a test can tell the stock answer from the hook's.
uint32_t f_stock_bypassed(uint64_t) {
    g_w->calls.push_back("stock");
    return 7;
}
void f_stock_one(uint64_t) { g_w->calls.push_back("stock"); }
uint64_t f_stock_eight(uint64_t, uint64_t mask, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
    g_w->calls.push_back("stock");
    // The first byte is recorded before the 16 bytes are wiped. A hook that handed out the same
    // mask twice without laying it anew would show 00 on the second call.
    if (g_w->padsel_writes && mask) {
        uint8_t* m = reinterpret_cast<uint8_t*>(mask);
        char text[16];
        snprintf(text, sizeof text, "mask %02x", m[0]);
        g_w->calls.push_back(text);
        memset(m, 0, 16);
    }
    return 0;
}
void f_sync(uint64_t, uint64_t) { g_w->calls.push_back("stock sync"); }
void f_nothing(uint64_t) {}
void f_hold_keep(uint64_t, uint32_t) { g_w->calls.push_back("hold keep"); }
void f_hold_begin(uint64_t) { g_w->calls.push_back("hold begin"); }
void f_ui_post(const ui_job* job) {
    g_w->calls.push_back("post");
    fakeui_post(job);
}
uint64_t f_undo(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// The Out 1/2 master's construction: its chain is built from the place the host builds it.
uint64_t f_inserts(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t count, uint64_t,
                   uint64_t, uint64_t) {
    reinterpret_cast<fchain*>(chain)->count = (uint32_t)count;
    return chain;
}
// Passes its count on to the inserts constructor from the given return place, so both nested
// return places are visible to the hooks. f_inserts stores the count that arrives, which shows
// whether 4 was widened to 8.
uint64_t f_master_ctor(uint64_t self, uint64_t chain, uint64_t count, uint64_t from, uint64_t,
                       uint64_t, uint64_t) {
    reinterpret_cast<fchannel*>(self)->chain = chain;
    kh_call_from(from, master_off::inserts_ctor, chain, 0, 0, 0, count);
    return self;
}

const fake_host& make_host() {
    static fake_host h = fakehost_create();
    const uint64_t b = h.base;
    g_effect_vt[48 / 8] = reinterpret_cast<uint64_t>(f_desc_method);
    g_effect_vt[0x140 / 8] = reinterpret_cast<uint64_t>(f_set_param);
    fakehost_fn(h, kfx_off::slot_count, f_count);
    fakehost_fn(h, kfx_off::get_fx, f_get);
    fakehost_fn(h, kfx_off::get_en, f_en);
    fakehost_fn(h, kfx_off::set_en, f_set_en);
    fakehost_fn(h, kfx_off::set_slot, f_set_slot);
    fakehost_fn(h, kfx_off::load, f_load);
    fakehost_fn(h, kfx_off::param_count, f_pcount);
    fakehost_fn(h, kfx_off::get_param, f_gparam);
    fakehost_fn(h, kfx_off::kfx_row_of, f_row_of);
    fakehost_fn(h, kfx_off::load_row, f_load_row);
    fakehost_fn(h, kfx_off::refresh, f_refresh);
    fakehost_fn(h, kfx_off::add_listener, f_listen);
    fakehost_fn(h, kfx_off::padfx_desc, f_padfx_desc);
    fakehost_fn(h, kfx_off::flexbeat_desc, f_flexbeat_desc);
    fakehost_fn(h, kfx_off::uid_desc, f_uid_desc);
    fakehost_fn(h, kfx_off::text_assign, f_text_assign);
    fakehost_fn(h, kfx_off::text_release, f_release);
    fakehost_fn(h, kfx_off::route_set, f_route_set);
    // Several host functions share one recorder, because the tests ask whether stock code ran at
    // all and not which function it was.
    fakehost_fn(h, kfx_off::bypass, f_stock_two);
    fakehost_fn(h, kfx_off::recin, f_stock_two);
    fakehost_fn(h, kfx_off::bypassed, f_stock_bypassed);
    fakehost_fn(h, kfx_off::knobs_refresh, f_stock_one);
    fakehost_fn(h, kfx_off::padsel, f_stock_eight);
    fakehost_fn(h, kfx_off::sync, f_sync);
    fakehost_fn(h, kfx_off::routes, f_stock_one);
    fakehost_fn(h, kfx_off::v16, f_stock_two);
    fakehost_fn(h, kfx_off::plv10, f_stock_two);
    fakehost_fn(h, kfx_off::hold_begin, f_hold_begin);
    fakehost_fn(h, kfx_off::hold_keep, f_hold_keep);
    fakehost_fn(h, undo_off::undo, f_undo);
    fakehost_fn(h, undo_off::redo, f_undo);
    fakehost_fn(h, master_off::inserts_ctor, f_inserts);
    fakehost_fn(h, master_off::master_ctor, f_master_ctor);
    fakehost_fn(h, 0xff4f70, f_ui_post);
    // Unused by these tests but called by the guard's refresh paths.
    for (uint64_t off : {0x2032e00ull, 0x2032bf0ull, 0x1556ac0ull, 0x1556440ull, 0x15650d0ull})
        fakehost_fn(h, off, f_nothing);
    fakehost_u64(h, kfx_off::default_obj, 0x5150000);
    hostcall_init(b);
#if defined(__aarch64__)
    master_init(b);
    knobfx_init(b);
    perffx_attach_for_test(b);
#else
    // Without AArch64 code to run, the hooks are attached natively, and kh_call_from finds them
    // through knobfx_test_entry.
    master_attach_for_test(b);
    knobfx_attach_for_test(b);
    perffx_attach_for_test(b);
#endif
    kfxpick_init(b);
    return h;
}

} // namespace

const fake_host& kh_host() {
    static const fake_host& h = make_host();
    return h;
}

uint64_t kh_effect(uint32_t uid, int n) {
    pool().push_back(std::make_unique<feffect>());
    feffect* e = pool().back().get();
    memset(e, 0, sizeof *e);
    e->vt = reinterpret_cast<uint64_t>(g_effect_vt);
    e->uid = uid;
    e->nparams = n;
    for (int i = 0; i < n && i < 80; i++) e->params[i] = (float)i + 0.5f;
    return reinterpret_cast<uint64_t>(e);
}

// Writes the chain directly, past the set-slot hook and the calls list, so a test can arrange a
// state the modules have not been told of. The slot must be 0 to 7.
void kh_put(fchain& c, int slot, uint64_t fx, int en) {
    c.fx[slot] = fx;
    c.en[slot] = (uint32_t)en;
}

uint32_t kh_row_uid(int row) {
    uint32_t uid = 0;
    // The whole row must fit: in a table of 28 rows, row 28 would need 29 * 344 bytes, so it
    // answers 0, as a negative row does.
    if (row >= 0 && (size_t)(row + 1) * 344 <= g_w->table.size())
        memcpy(&uid, g_w->table.data() + (size_t)row * 344, 4);
    return uid;
}
void kh_set_row_uid(int row, uint32_t uid) { memcpy(g_w->table.data() + (size_t)row * 344, &uid, 4); }

kfx_world& kh_world(int slots, int subs, int rows) {
    const fake_host& h = kh_host();
    const uint64_t b = h.base;
    if (!g_w) g_w = new kfx_world;
    kfx_world& w = *g_w;
    w.master_chain = fchain{};
    w.master_chain.count = (uint32_t)slots;
    w.master = fchannel{};
    w.master.vt = b + master_off::master_vt;
    w.master.chain = reinterpret_cast<uint64_t>(&w.master_chain);
    for (int i = 0; i < 8; i++) {
        w.sub_chain[i] = fchain{};
        w.sub_chain[i].count = 4;
        w.sub[i] = fchannel{};
        w.sub[i].vt = b + master_off::submix_vt;
        w.sub[i].chain = reinterpret_cast<uint64_t>(&w.sub_chain[i]);
    }
    memset(w.model_vt, 0, sizeof w.model_vt);
    w.model_vt[0x88 / 8] = b + master_off::master_model_fn;
    w.model_vt[0x80 / 8] = b + master_off::submix_model_fn;
    memset(w.model, 0, sizeof w.model);
    w.model[0] = reinterpret_cast<uint64_t>(w.model_vt);
    w.master_vec[0] = reinterpret_cast<uint64_t>(&w.master);
    w.model[0x118 / 8] = reinterpret_cast<uint64_t>(w.master_vec);
    w.model[0x120 / 8] = reinterpret_cast<uint64_t>(w.master_vec + 1);
    // The list has ten entries for eight submixes, the last two repeating the eighth, so a world
    // can claim more submixes than the modules accept. subs must not exceed 10, or the end pointer
    // leaves the array.
    for (int i = 0; i < 10; i++) w.sub_vec[i] = reinterpret_cast<uint64_t>(&w.sub[i < 8 ? i : 7]);
    w.model[0x100 / 8] = reinterpret_cast<uint64_t>(w.sub_vec);
    w.model[0x108 / 8] = reinterpret_cast<uint64_t>(w.sub_vec + subs);
    w.model[0xe0 / 8] = reinterpret_cast<uint64_t>(&w.sub[0]);
    memset(w.kfx, 0, sizeof w.kfx);
    const uint64_t model = reinterpret_cast<uint64_t>(w.model);
    memcpy(w.kfx + 0x130, &model, 8);
    w.table.assign((size_t)rows * 344, 0);
    for (int r = 0; r < rows; r++) kh_set_row_uid(r, r == 9 ? fx_uid::lp_filter : 0x52300000u + r);
    // Taken after the assign, which may move the table's storage. Resizing the table later would
    // leave both pointers in the object stale.
    const uint64_t tb = reinterpret_cast<uint64_t>(w.table.data());
    const uint64_t te = tb + w.table.size();
    memcpy(w.kfx + 0x180, &tb, 8);
    memcpy(w.kfx + 0x188, &te, 8);
    w.calls.clear();
    w.fail_loads = 0;
    w.padsel_writes = false;
    fakeui_clear();
    padroute_test_set(b, nullptr); // no drum tracks until a test lays them
    // g_app points into g_blocks, so it is zeroed along with them; otherwise the next
    // kh_drum_track would add its track to a freed project.
    g_app = 0;
    g_blocks.clear();
    sidecar_reset_for_test(1);
    knobfx_reset_for_test();
    g_kfx.object.store(kh_knobfx());
    return w;
}

uint64_t kh_knobfx() { return reinterpret_cast<uint64_t>(g_w->kfx); }
uint64_t kh_mchain() { return reinterpret_cast<uint64_t>(&g_w->master_chain); }
uint64_t kh_schain(int i) { return reinterpret_cast<uint64_t>(&g_w->sub_chain[i]); }

uint64_t kh_call_from(uint64_t ret_off, uint64_t fn_off, uint64_t a0, uint64_t a1, uint64_t a2,
                      uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6) {
    const fake_host& h = kh_host();
    using fn7 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
#if defined(__aarch64__)
    // stp x29, x30, [sp, #-16]!; bl fn; ldp x29, x30, [sp], #16; ret
    const uint64_t stub = ret_off - 8;
    // The stub starts 8 bytes before ret_off, so its call sits at ret_off - 4 and the link
    // register holds exactly ret_off. For 0x1961000 the stub starts at 0x1960ff8. It overwrites 16
    // bytes of the image there, and saving x29 and x30 lets it return to the test.
    fakehost_word(h, stub, 0xa9bf7bfd);
    fakehost_bl(h, stub + 4, fn_off);
    fakehost_word(h, stub + 8, 0xa8c17bfd);
    fakehost_word(h, stub + 12, 0xd65f03c0);
    return reinterpret_cast<fn7>(h.base + stub)(a0, a1, a2, a3, a4, a5, a6);
#else
    void* entry = knobfx_test_entry(fn_off);
    // Calls nest, as when f_load_row or f_master_ctor calls again from inside a host function. The
    // outer return place is put back afterwards so that the rest of the outer hook still sees its
    // own caller.
    const uint64_t saved = g_caller;
    g_caller = ret_off;
    knobfx_test_caller(ret_off);
    const uint64_t r = reinterpret_cast<fn7>(entry ? entry : reinterpret_cast<void*>(h.base + fn_off))(
        a0, a1, a2, a3, a4, a5, a6);
    g_caller = saved;
    knobfx_test_caller(saved);
    return r;
#endif
}

uint64_t kh_drum_track(int pads, int on_submix1) {
    if (!g_app) {
        g_app = block(256);
        const uint64_t project = block(0x1400);
        put64(g_app + 144, project);
        const uint64_t list = block(256);
        put64(project + 4744, list);
        put64(list + 224, block(8 * k_drum_tracks_max));
        // The end pointer starts equal to the beginning, which makes the list empty but with room
        // for k_drum_tracks_max tracks.
        put64(list + 232, get64(list + 224));
        zov_wrap_regs r{};
        r.x[0] = g_app;
        padroute_wrap_before(&r); // the loaded application, without the load's notices
    }
    const uint64_t track = block(0xc00), program = block(0x2900);
    put64(program, kh_host().base + k_drum_program_vt);
    put64(track + 0xbb8, program);
    const uint64_t vec = block(8 * (size_t)pads);
    // The pad count is not held to 128, so a test can lay 200 pads and check that the modules'
    // walks stop by themselves.
    for (int p = 0; p < pads; p++) {
        const uint64_t pad = block(0x600);
        put32(pad + 0x4f0, p < on_submix1 ? 1 : 0);
        put32(pad + 0x4f4, 0);
        put64(vec + 8 * (uint64_t)p, pad);
    }
    put64(program + 0x2808, vec);
    put64(program + 0x2810, vec + 8 * (uint64_t)pads);
    const uint64_t list = get64(get64(g_app + 144) + 4744);
    const uint64_t end = get64(list + 232);
    // Appends by writing at the end pointer and then moving it 8 bytes on. The room is not
    // checked, so a test may lay at most k_drum_tracks_max tracks per world.
    put64(end, track);
    put64(list + 232, end + 8);
    return track;
}

uint64_t kh_drum_program(uint64_t track) { return get64(track + 0xbb8); }
// Follows track, program and pad vector to the pad's address. The index counts from 0 and must be
// below the number of pads laid.
uint64_t kh_pad(uint64_t track, int pad) {
    return get64(get64(kh_drum_program(track) + 0x2808) + 8 * (uint64_t)pad);
}
