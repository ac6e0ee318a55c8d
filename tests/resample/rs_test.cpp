// Resample to a pad: the five handlers over a small host model, with the stock functions as
// recorders that play the host's part (the resample start calls the kind-2 render start).
#include "world.h"
#include "core/hostcall.h"
#include "core/start.h"
#include "sampling/rs.h"
#include "sampling/rschops.h"
#include "sampling/rsui.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using u64 = uint64_t;

// Both helpers go through memcpy, so the model's byte arrays can hold values of any type at any
// offset. The type of v decides how many bytes are written.
template <typename T> void put(void* base, size_t off, T v) { memcpy((uint8_t*)base + off, &v, sizeof v); }
template <typename T> T get(const void* base, size_t off) {
    T v;
    memcpy(&v, (const uint8_t*)base + off, sizeof v);
    return v;
}

// The parts are linked by absolute addresses, so a model must not be copied or moved. The fixture
// keeps it on the heap and builds a new one where a test needs a fresh state.
struct model {
    alignas(16) uint8_t R[0x200] = {};
    alignas(16) uint8_t holder[0x200] = {};
    alignas(16) uint8_t ctx[0x1400] = {};
    alignas(16) uint8_t pos[0x200] = {};
    alignas(16) uint8_t track[0xc00] = {};
    alignas(16) uint8_t track2[0xc00] = {};
    alignas(16) uint8_t program[0x2900] = {};
    u64 instr_array[16] = {};
    alignas(16) uint8_t src[0x2400] = {};
    alignas(16) uint8_t dst[0x2400] = {};
    alignas(16) uint8_t params[0x300] = {};
    alignas(16) uint8_t prec[0x200] = {}, mrec[0x200] = {}, srec[0x200] = {};
    u64 pbits = 0x3, mbits = 0xff, sbits = 0x1;
    alignas(16) uint8_t master[0xa00] = {}, sub[0xa00] = {};
    alignas(16) uint8_t event[0x800] = {};
    u64 R_slot = 0, sample_slot = 0;
    u64 a(void* p) { return (u64)p; }
    model(u64 base) {
        put(R, 232, a(ctx));
        put(R, 312, a(holder));
        put<uint32_t>(holder, 272, 0);
        // Destination pad 5 here and selected pad 3 in ctx are the indexes at which instr_array
        // holds dst and src. A test that changes one of these numbers changes which instrument the
        // hooks find.
        put<int32_t>(R, 336, 5);
        put<int32_t>(ctx, 1280, 3);
        put(ctx, 320, a(track));
        put(ctx, 4744, a(pos));
        // A list with one entry. Its storage is word 15 of instr_array, which the program does not
        // see because its own array ends after 8 entries; the track is filled in at the end of the
        // constructor.
        put(pos, 384, a(&instr_array[15])); // the entry: a word that holds the track
        put(pos, 392, a(&instr_array[15]) + 8);
        instr_array[15] = 0;
        put(track, 3000, a(program));
        put(track2, 3000, a(program));
        put(program, 0, base + rs_off::drum_program_vt);
        put(program, 10248, a(instr_array));
        // The end pointer, 8 entries of 8 bytes on, makes 0 to 7 the valid pads. A selection of 8
        // is the first one past the array.
        put(program, 10256, a(instr_array) + 8 * 8);
        instr_array[3] = a(src);
        instr_array[5] = a(dst);
        // Insert sets hang off the program, the master and the submix in the same way: a record at
        // 2440, and in it at 360 the address of the mask word. The tests read pbits, mbits and
        // sbits directly to see what was masked.
        put(program, 2440, a(prec));
        put(prec, 360, a(&pbits));
        put<uint32_t>(prec, 80, 1);
        put(mrec, 360, a(&mbits));
        put(srec, 360, a(&sbits));
        put(master, 2440, a(mrec));
        put(sub, 2440, a(srec));
        // Both instruments share one params block, so a parameter write for either is logged as
        // param(params,0.25). Only its place in the call list tells which one it was for.
        for (uint8_t* in : {src, dst}) {
            put(in, 9024, a(params));
            put<float>(in, 2304, 0.5f);
            route(in, 1, 2);
        }
        // These values have to come back in the expected finish calls: 2 as trig, 7 as sendA 0, 9
        // as sendB 1 (one step of 88 bytes on), 4 as p5432 and 6 as p5696. They differ from each
        // other so that a mixed-up field shows.
        put<int32_t>(src, 5688, 2);
        put<uint32_t>(src, 3400, 7);
        put<uint32_t>(src, 3752 + 88, 9);
        put<uint32_t>(src, 5512, 4);
        put<uint32_t>(src, 5776, 6);
        put<float>(params, 616, 0.25f);
        instr_array[15] = a(track);
        R_slot = a(R);
    }
    void route(uint8_t* in, int type, int index) {
        put<int32_t>(in, 1264, type);
        put<int32_t>(in, 1268, index);
        put<int32_t>(in, 1272, 3);
        put<int32_t>(in, 1276, 0);
    }
};
model* g_m = nullptr;

// The setters receive an address inside an object. Taking the field's offset off again gives the
// object's start, which is what the names are registered under: src + 5608 less 5608 is logged as
// src.
std::string who(u64 holder, size_t off) { return name_of(holder - off); }
void f_mute_ovr(u64 h, uint32_t v) { call("ovr(" + who(h, 152) + "," + std::to_string(v) + ")"); }
// to_string prints six decimals, so the cut to four characters turns 0.250000 into 0.25. f_level
// keeps five, enough to show 0.707.
void f_float(u64 h, float v) { call("param(" + who(h, 536) + "," + std::to_string(v).substr(0, 4) + ")"); }
void f_level(u64 in, float v) { call("level(" + name_of(in) + "," + std::to_string(v).substr(0, 5) + ")"); }
void f_p5432(u64 h, uint32_t v) { call("p5432(" + who(h, 5432) + "," + std::to_string(v) + ")"); }
// Writes the value back into the model as well as logging it. After the set-up the source really
// reads 0, so a restore can give 2 only from a value saved before.
void f_trig(u64 h, uint32_t v) {
    call("trig(" + who(h, 5608) + "," + std::to_string(v) + ")");
    memcpy((void*)(h + 80), &v, 4); // the value lives at +5688
}
void f_p5696(u64 h, uint32_t v) { call("p5696(" + who(h, 5696) + "," + std::to_string(v) + ")"); }
// Copies 32 bytes, more than the two numbers it logs, so r must point to a full route record. A
// test later reads the pointer 16 bytes into it from the instrument.
void f_route(u64 h, const int32_t* r) {
    call("route(" + who(h, 1232) + "," + std::to_string(r[0]) + "/" + std::to_string(r[1]) + ")");
    memcpy((void*)(h + 32), r, 32);
}
// Zero values are not logged, which keeps the expected strings to the sends that are set. A send
// written as 0 therefore goes unseen here and in f_send_b.
void f_send_a(u64 in, int i, uint32_t v) {
    if (v) call("sendA(" + name_of(in) + "," + std::to_string(i) + "," + std::to_string(v) + ")");
}
void f_send_b(u64 in, int i, uint32_t v) {
    if (v) call("sendB(" + name_of(in) + "," + std::to_string(i) + "," + std::to_string(v) + ")");
}
u64 f_kind3(u64, u64, u64, u64 tail, u64, u64, u64, uint32_t A, uint32_t B) {
    call("kind3(tail=" + std::to_string(tail) + ",A=" + std::to_string(A) + ",B=" +
         std::to_string(B) + ")");
    return 33;
}
void f_prog_mute(u64 h, uint32_t v) { call("progmute(" + std::to_string(v) + ")"); (void)h; }
void f_apply(u64 rec, uint32_t on) { call("apply(" + name_of(rec) + "," + std::to_string(on) + ")"); }
// Puts the target into the slot's first word. The stock event handler is then given the slot's own
// address, which has no registered name, and that lets a test tell slot and event apart.
void f_fill(void* slot, u64, u64, u64, u64 target) {
    memcpy(slot, &target, 8);
    call("fill");
}

// Set to 0, it models a host start that returns without starting a render.
int g_start_calls_kind2 = 1;
u64 stock_pad(u64 R, u64 dest, u64, u64, u64, u64, u64, u64) {
    call("stock_pad(" + std::to_string(dest) + ")");
    (void)R;
    // The nested call is how the hook gets its chance to swap the render kind. The fourth
    // argument, 99, is the one stock_kind2 logs, so stock_kind2(99) proves the arguments passed
    // through unchanged.
    if (g_start_calls_kind2) return rs_kind2_hook(1, 2, 3, 99, 5, 6, 7);
    return 0;
}
u64 stock_kind2(u64, u64, u64, u64 d, u64, u64, u64) {
    call("stock_kind2(" + std::to_string(d) + ")");
    return 22;
}
u64 stock_done(u64, u64, u64, u64, u64, u64, u64, u64) {
    call("stock_done");
    return 44;
}
// Copies of the two fields as the stock handler sees them. They are taken during the call because
// the hook puts the event's own values back before it returns.
int g_event_scope = -1, g_event_bus = -1;
u64 stock_event(u64 ev, u64, u64, u64, u64 target, u64, u64, u64) {
    g_event_scope = get<int32_t>((void*)ev, 1008);
    g_event_bus = get<int32_t>((void*)ev, 1096);
    call("stock_event(" + name_of(target) + ")");
    return 55;
}
u64 g_stock_track = 0;
u64 stock_lookup(u64, u64, u64, u64, u64, u64, u64, u64) { return g_stock_track; }

struct Resample : ::testing::Test {
    test_root root;
    model* m = nullptr;
    u64 sample_word = 0;
    void SetUp() override {
        // The hook state and the kept chops are globals that outlive a fixture, so a render left
        // pending by one test would otherwise be restored inside the next.
        world_reset();
        rs_reset_for_test();
        rschops_clear();
        fake_host& h = host();
        // The order must match k_rs_offsets, since entry i is placed at offset i. The casts to
        // void* hide the signatures, so the compiler would not notice two entries swapped.
        const void* fns[12] = {(void*)f_mute_ovr, (void*)f_float, (void*)f_level,
                               (void*)f_p5432,    (void*)f_trig,  (void*)f_p5696,
                               (void*)f_route,    (void*)f_send_a, (void*)f_send_b,
                               (void*)f_kind3,    (void*)f_prog_mute, (void*)f_apply};
        g_rs_state.base = h.base;
        for (int i = 0; i < 12; i++) {
            fakehost_thunk(h, k_rs_offsets[i], fns[i]);
            g_rs_state.fn[i] = h.base + k_rs_offsets[i];
        }
        fakehost_fn(h, rs_off::event_target, f_fill);
        fakehost_u64(h, rs_off::default_route, 0xd0d0d0);
        // The stock pointers are set by hand, so the hooks can be called directly and reach the
        // recorders as if they had been installed.
        g_rs_state.pad_stock = (void*)stock_pad;
        g_rs_state.kind2_stock = (void*)stock_kind2;
        g_rs_state.done_stock = (void*)stock_done;
        g_rs_state.pad_event_stock = (void*)stock_event;
        g_rs_state.track_callee = (u64)stock_lookup;
        g_rs_state.track_placed = 1;
        g_rs_state.flag_a.store(0);
        rsui_attach_for_test(0, nullptr);
        g_start_calls_kind2 = 1;
        m = new model(h.base);
        g_m = m;
        // Names belong to addresses, so they are given after the model exists. A test that builds
        // a second model gets no names for it unless it sets them again.
        name_set((u64)m->src, "src");
        name_set((u64)m->dst, "dest");
        name_set((u64)m->prec, "prog");
        name_set((u64)m->mrec, "master");
        name_set((u64)m->srec, "sub");
        name_set(0xd0d0d0, "defroute");
        name_set((u64)m->params, "params");
        // It differs from the source's 1/2, so route(dest,1/2) at the finish can only be the
        // copied source route.
        m->route(m->dst, 0, 0); // the new pad comes with the host's own route
        name_set((u64)m->event, "event");
        world().tracks[0] = (u64)m->track;
        world().tracks[1] = (u64)m->track2;
        world().track_count = 2;
        world().resample_pad = 1;
        world().submix[0] = (u64)m->sub;
        log_clear();
    }
    void TearDown() override { delete m; }
    u64 press() { return rs_pad_hook((u64)m->R, 5, 0, 0, 0, 0, 0, 0); }
    // The hook takes addresses of words, not the values. A sample of 0 stands for a failed render.
    // sample_word is a member so that its address stays valid after the call.
    u64 finish(u64 sample) {
        sample_word = sample;
        return rs_done_hook((u64)&m->R_slot, (u64)&sample_word, 0, 0, 0, 0, 0, 0);
    }
};

// Pad mode is off, so nothing is set up and 22 travels back from stock_kind2 through both hooks.
// The press track is still remembered, and it wins over the current track until it stops being a
// drum track or the finish clears it.
TEST_F(Resample, SeqModeRunsStockAndKeepsThePressTrack) {
    world().resample_pad = 0;
    g_stock_track = 0x4444;
    EXPECT_EQ(press(), 22u); // the stock kind-2 start ran unchanged inside the stock start
    EXPECT_EQ(calls(), "stock_pad(5) stock_kind2(99)");
    EXPECT_EQ(rs_view_for_test().press_track, (u64)m->track);
    put(m->ctx, 320, (u64)m->track2); // the current track changes before the lookup
    EXPECT_EQ(rs_track_hook(0, 0, 0, 0, 0, 0, 0, 0), (u64)m->track);
    world().track_count = 0; // no longer a drum track: the stock answer
    EXPECT_EQ(rs_track_hook(0, 0, 0, 0, 0, 0, 0, 0), 0x4444u);
    EXPECT_NE(log_text().find(" -- fallback stock\n"), std::string::npos);
    EXPECT_EQ(finish(0), 44u);
    EXPECT_EQ(rs_view_for_test().press_track, 0u);
}

// Both mutes are on so that the set-up has to lift them: ovr(src,1) and progmute(0), undone by
// ovr(src,0) and progmute(1). At the finish the destination gets the source's settings first, then
// the source gets them back. The level is set to 0.707 for the render and returns to the saved
// 0.5.
TEST_F(Resample, PadRenderSetsUpSwapsAndRestores) {
    put<uint32_t>(m->src, 120, 1);     // muted pad
    put<uint32_t>(m->program, 240, 1); // muted program
    press();
    const std::string setup = calls();
    EXPECT_EQ(setup,
              "trig(src,0) route(src,0/0) ovr(src,1) level(src,0.707) progmute(0) stock_pad(5) "
              "kind3(tail=0,A=0,B=0)");
    rs_view v = rs_view_for_test();
    // Pending means the source still has to be restored. Armed is already 0 because the kind-2
    // hook used it up when it swapped the render.
    EXPECT_EQ(v.pending, 1);
    EXPECT_EQ(v.armed, 0);
    EXPECT_EQ(v.started, 1);
    EXPECT_STREQ(rsui_pending_warning(), "Rendered as one hit (One Shot)");
    // The render record really carries the default route object.
    EXPECT_EQ(get<u64>(m->src, 1264 + 16), 0xd0d0d0u);
    world().calls.clear();
    put<uint32_t>(m->src, 5688, 0); // the set-up changed the live value
    finish(0x123456);
    EXPECT_EQ(calls(),
              "stock_done trig(dest,2) route(dest,1/2) sendA(dest,0,7) sendB(dest,1,9) "
              "param(params,0.25) p5432(dest,4) p5696(dest,6) level(dest,0.500) "
              "trig(src,2) route(src,1/2) sendA(src,0,7) sendB(src,1,9) param(params,0.25) "
              "p5432(src,4) p5696(src,6) level(src,0.500) ovr(src,0) progmute(1)");
    EXPECT_EQ(rs_view_for_test().pending, 0);
    EXPECT_NE(log_text().find("rs: finish ok=1 src="), std::string::npos);
}

// The restore happens inside the press, right after the stock start returns. It must also disarm
// the swap, or the next unrelated kind-2 render would be turned into kind 3; the last call checks
// that.
TEST_F(Resample, RenderThatNeverStartsRestoresAtOnce) {
    g_start_calls_kind2 = 0;
    put<int32_t>(m->src, 5688, 0); // One Shot already: no warning
    press();
    EXPECT_NE(log_text().find("rs: render did not start -- restoring source\n"),
              std::string::npos);
    EXPECT_EQ(rs_view_for_test().pending, 0);
    EXPECT_EQ(rsui_pending_warning(), nullptr);
    EXPECT_NE(calls().find("stock_pad(5) trig(src,0) route(src,1/2)"), std::string::npos);
    // A kind-2 start afterwards is the host's own again.
    world().calls.clear();
    rs_kind2_hook(1, 2, 3, 4, 5, 6, 7);
    EXPECT_EQ(calls(), "stock_kind2(4)");
}

TEST_F(Resample, NoSourceInstrumentIgnoresThePress) {
    struct row {
        const char* what;
        void (*spoil)(model*);
    };
    // Each row breaks one link on the way from the selected pad to the source instrument. The
    // press is then swallowed whole: not even stock_pad is called.
    const row rows[] = {
        {"no pad selected", [](model* m) { put<int32_t>(m->ctx, 1280, -1); }},
        {"pad past the array", [](model* m) { put<int32_t>(m->ctx, 1280, 8); }},
        {"not a drum program", [](model* m) { put<u64>(m->program, 0, 0x1234); }},
        {"no parameter block", [](model* m) { put<u64>(m->src, 9024, 0); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        delete m;
        // Each row damages the model, so the next one needs a new one. The world's track entry has
        // to follow, as it still holds the address of the deleted track.
        m = new model(host().base);
        world().calls.clear();
        world().tracks[0] = (u64)m->track;
        log_clear();
        r.spoil(m);
        press();
        EXPECT_EQ(calls(), "");
        EXPECT_NE(log_text().find("rs: pad mode: no source instrument (sel="), std::string::npos);
    }
}

TEST_F(Resample, PrintKeepsOnlyTheKeptMasterSlotsAndRestoresEveryMask) {
    world().resample_kfx = 1;
    world().master = (u64)m->master;
    world().kfx_slot = 1;
    world().kfx_on = 1;
    world().resample_tail = 2;
    world().tail_seconds = 5;
    press();
    // The render thread's hooks leave the log alone; the finish says what they did.
    EXPECT_EQ(log_text().find("rs: render swap"), std::string::npos);
    // Slot 1 is kept, so of 0xff only bit 1 stays: 0xff & (1 << 1) = 0x2. The program and submix
    // sets have no kept slot and go to 0.
    EXPECT_EQ(m->mbits, 0x2u);
    EXPECT_EQ(m->pbits, 0u);
    EXPECT_EQ(m->sbits, 0u);
    EXPECT_NE(calls().find("apply(master,0) apply(prog,1) apply(sub,0)"), std::string::npos);
    EXPECT_NE(calls().find("kind3(tail=5,A=1,B=0)"), std::string::npos);
    EXPECT_EQ(calls().find("level(src,0.707)"), std::string::npos); // printed: no -3 dB
    // The first render event of the source pad goes to the master tap, then is put back.
    put<int32_t>(m->event, 1008, 4);
    // 3 is also the number of the selected source pad, which makes this event one of the source's
    // own.
    put<int32_t>(m->event, 1976, 3);
    put<int32_t>(m->event, 1096, 7);
    EXPECT_EQ(rs_pad_event_hook((u64)m->event, 1, 2, 3, (u64)m->event, 0, 0, 0), 55u);
    EXPECT_EQ(g_event_scope, 0);
    EXPECT_EQ(g_event_bus, 2);
    EXPECT_EQ(get<int32_t>(m->event, 1008), 4);
    EXPECT_EQ(get<int32_t>(m->event, 1096), 7);
    EXPECT_NE(calls().find("fill stock_event("), std::string::npos);
    EXPECT_EQ(calls().find("stock_event(event)"), std::string::npos); // the slot, not the target
    world().calls.clear();
    // The redirect is used up by the first event. This one reaches the stock handler with its own
    // target, without a fill.
    rs_pad_event_hook((u64)m->event, 1, 2, 3, (u64)m->event, 0, 0, 0); // taken: stock only
    EXPECT_EQ(calls(), "stock_event(event)");
    EXPECT_EQ(log_text().find("rs: pad render -> master tap"), std::string::npos);
    finish(0); // failed render: masks back anyway
    EXPECT_NE(log_text().find("rs: render swap kind2 -> kind3 (tail=5, A=1, B=0, fx=1)\n"),
              std::string::npos);
    EXPECT_NE(log_text().find("rs: pad render -> master tap (scope 4->0, bus 7->2)\n"),
              std::string::npos);
    EXPECT_EQ(m->mbits, 0xffu);
    EXPECT_EQ(m->pbits, 0x3u);
    EXPECT_EQ(m->sbits, 0x1u);
    EXPECT_NE(log_text().find("rs: 3 insert set(s) restored\n"), std::string::npos);
}

// Ten insert sets are all the render keeps: a further set is neither masked nor saved (it sounds
// in the render), and the ten come back in the order they were masked.
TEST_F(Resample, BeyondTenInsertSetsNothingIsMaskedOrSaved) {
    // The press may already have saved some sets, so the test counts them first and works out from
    // that how many of its own still fit.
    press();
    const int before = rs_view_for_test().saved_sets;
    ASSERT_LT(before, 10);
    constexpr int k_sets = 14;
    alignas(16) static uint8_t recs[k_sets][0x200];
    static u64 bits[k_sets];
    for (int i = 0; i < k_sets; i++) {
        memset(recs[i], 0, sizeof recs[i]);
        // The high four bits are what the mask removes and the low four tell the sets apart: set 3
        // goes from 0xf3 to 0x03. Numbers up to 13 fit in the low half.
        bits[i] = 0xf0 | (u64)i;
        put(recs[i], 360, (u64)&bits[i]);
        name_set((u64)recs[i], "set" + std::to_string(i));
        rs_mask_inserts((u64)recs[i], 0x0f);
    }
    const int masked = 10 - before;
    for (int i = 0; i < k_sets; i++)
        EXPECT_EQ(bits[i], i < masked ? (u64)i : (0xf0 | (u64)i)) << i;
    EXPECT_EQ(rs_view_for_test().saved_sets, 10);
    world().calls.clear();
    finish(0);
    for (int i = 0; i < k_sets; i++) EXPECT_EQ(bits[i], 0xf0 | (u64)i) << i;
    std::string applies;
    for (int i = 0; i < masked; i++) applies += "apply(set" + std::to_string(i) + ",0) ";
    EXPECT_NE(calls().find(applies), std::string::npos) << calls();
    // The comma ends the number, so a search for set1 would not be satisfied by set10.
    EXPECT_EQ(calls().find("apply(set" + std::to_string(masked) + ","), std::string::npos);
    EXPECT_NE(log_text().find("rs: 10 insert set(s) restored\n"), std::string::npos);
    EXPECT_EQ(rs_view_for_test().saved_sets, 0);
}

TEST_F(Resample, TailChoices) {
    struct row {
        int stock, setting, insert, sample;
        unsigned want;
    } rows[] = {{0, 2, 1, 0, 2}, {0, 2, 0, 0, 0}, {0, 2, 1, 5, 5}, {3, 2, 1, 0, 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        rs_reset_for_test();
        world().calls.clear();
        put<uint32_t>(m->holder, 272, (uint32_t)r.stock);
        world().resample_tail = r.setting;
        world().any_insert = r.insert;
        world().tail_seconds = r.sample;
        press();
        EXPECT_NE(calls().find("kind3(tail=" + std::to_string(r.want) + ","), std::string::npos)
            << calls();
        // Ends the pending render, so that its restore does not run inside the next row's press
        // and the source has its own values again.
        finish(0);
    }
}

// The destination in the model is now pad 3, the selected source. Applying the settings to both
// would write the same instrument twice, so one trig call is expected instead of two.
TEST_F(Resample, OntoTheSourceItselfAppliesOnce) {
    put<int32_t>(m->R, 336, 3);
    press();
    world().calls.clear();
    finish(0x777);
    int trig = 0;
    for (auto& c : world().calls) trig += c.rfind("trig(", 0) == 0;
    EXPECT_EQ(trig, 1);
}

// The posted job belongs to the caller, so it is cloned through its own manager (operation 2)
// before it is queued. run_jobs can then run it after the caller has returned.
void f_post_job(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    world().jobs.push_back(copy);
}

// A clock the test moves by hand, in milliseconds, so the deadline can be reached without waiting.
int64_t g_ui_now = 0;
int64_t ui_now() { return g_ui_now; }

// The screen is hidden while its started render may still run: the source keeps its set-up until
// the render's finish, or until the deadline passes; a finish after that is the host's own.
TEST_F(Resample, ScreenClosedDuringARenderRestoresAtTheFinishOrTheDeadline) {
    fakehost_fn(host(), 0xff4f70, f_post_job);
    hostcall_init(host().base);
    struct row {
        const char* what;
        bool finishes; // the render's finish comes before the deadline
    } rows[] = {{"render finishes after the close", true}, {"render never finishes", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rs_reset_for_test();
        g_ui_now = 1000;
        rsui_attach_for_test(0, ui_now);
        press();
        ASSERT_EQ(rs_view_for_test().pending, 1);
        world().resample_active = 1;
        rsui_pass();
        EXPECT_EQ(run_jobs(), 0); // still on the screen: the render may finish
        world().calls.clear();
        log_clear();
        world().resample_active = 0; // hidden, the render still running
        rsui_pass();
        EXPECT_EQ(run_jobs(), 1);
        EXPECT_EQ(rs_view_for_test().pending, 1) << "no restore in the middle of the render";
        EXPECT_EQ(calls(), "");
        EXPECT_NE(log_text().find("rs: Resample screen closed during its render -- source "
                                  "restored at the finish or in 60 s\n"),
                  std::string::npos);
        // The screen was seen closed at 1000, so this stops one millisecond short of the deadline.
        // The job still runs on each pass, but it has to leave the set-up in place.
        g_ui_now += k_rs_close_deadline_ms - 1;
        rsui_pass();
        EXPECT_EQ(run_jobs(), 1);
        EXPECT_EQ(rs_view_for_test().pending, 1);
        if (r.finishes) {
            finish(0x123456);
            EXPECT_EQ(rs_view_for_test().pending, 0);
            EXPECT_NE(calls().find("stock_done trig(dest,2)"), std::string::npos) << calls();
            EXPECT_NE(log_text().find("rs: finish ok=1"), std::string::npos);
            rsui_pass();
            EXPECT_EQ(run_jobs(), 0);
            continue;
        }
        // The deadline itself already counts as passed: this last millisecond is enough for the
        // restore.
        g_ui_now += 1;
        rsui_pass();
        EXPECT_EQ(run_jobs(), 1);
        EXPECT_EQ(rs_view_for_test().pending, 0);
        EXPECT_NE(calls().find("trig(src,2) route(src,1/2)"), std::string::npos) << calls();
        EXPECT_NE(log_text().find("rs: Resample screen closed, render unfinished after the "
                                  "deadline, with the set-up pending -- restoring source\n"),
                  std::string::npos);
        rsui_pass();
        EXPECT_EQ(run_jobs(), 0);
        world().calls.clear();
        // The restore has dropped the pending render, so the late finish must not copy settings to
        // the destination or touch the source a second time.
        EXPECT_EQ(finish(0x123456), 44u); // a finish that still comes is the host's own
        EXPECT_EQ(calls(), "stock_done");
    }
    // A save with nothing pending restores nothing.
    world().calls.clear();
    rs_restore_pending("save");
    EXPECT_EQ(calls(), "");
    rsui_attach_for_test(0, nullptr);
}

TEST_F(Resample, PendingRenderIsRestoredAtTheNextStart) {
    press();
    ASSERT_EQ(rs_view_for_test().pending, 1);
    log_clear();
    // The second press is in the other mode, which sets nothing up itself. The old render still
    // has to be closed first, as failed (ok=0), and nothing is pending afterwards.
    world().resample_pad = 0;
    press();
    EXPECT_NE(log_text().find("rs: finish ok=0"), std::string::npos);
    EXPECT_EQ(rs_view_for_test().pending, 0);
}

} // namespace
