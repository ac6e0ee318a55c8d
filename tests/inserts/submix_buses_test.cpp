// The extra buses themselves: the bus processing on A, the record redirects, making the seven
// buses with the host's allocator and constructor, the debug route commands, the hide wrap, the
// statistics line and the order and failure of the start-up wraps.
#include "core/hostcall.h"
#include "core/patch.h"
#include "core/records.h"
#include "core/uijob.h"
#include "fakehost.h"
#include "model.h"
#include "padmix/submix.h"
#include "testenv.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_frames = 4;
constexpr uint64_t k_vt = 0x500000; // where the bus vtable word points in the fake image

// Gives each record of the set fresh zeroed storage for two channels of n floats. One block holds
// two channel pointers and then the samples: with n = 4 that is 16 + 32 bytes, with channel 1
// starting 4 floats after channel 0. Word +24 keeps the block so that the next resize can free it,
// which is why it must be null or a heap pointer on entry.
uint64_t h_resize(uint64_t set, uint64_t n, uint64_t, uint64_t) {
    uint64_t recs;
    memcpy(&recs, (void*)(set + 8), 8);
    int32_t count;
    memcpy(&count, (void*)(set + 320), 4);
    for (int k = 0; recs && k < count; k++) {
        uint8_t* r = reinterpret_cast<uint8_t*>(recs + 304 * k);
        void* old;
        memcpy(&old, r + 24, 8);
        free(old);
        auto* block = static_cast<float**>(calloc(1, 16 + 2 * n * sizeof(float)));
        block[0] = reinterpret_cast<float*>(block + 2);
        block[1] = block[0] + n;
        memcpy(r + 16, &block, 8);
        memcpy(r + 24, &block, 8);
        const uint32_t f = (uint32_t)n;
        memcpy(r + 4, &f, 4);
    }
    return 0;
}
void h_zero(uint64_t b, uint32_t n) { memset((void*)b, 0, n * sizeof(float)); }
void h_copy(uint64_t d, uint64_t s, uint32_t n) { memcpy((void*)d, (void*)s, n * sizeof(float)); }
void h_add(uint64_t d, uint64_t s, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) reinterpret_cast<float*>(d)[i] += reinterpret_cast<float*>(s)[i];
}
uint64_t h_stock(uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }

// What the stock bodies of the redirected functions were handed.
struct seen_call {
    uint64_t a[4];
    uint64_t vec_end; // the bus vector's end during the call (hide wrap)
};
std::vector<seen_call> g_seen;
uint64_t g_hide_mixer;
// Notes the four arguments and, if g_hide_mixer is set, the end of that mixer's bus vector at the
// moment of the call. The result 7 lets a test see that a hook passes the stock result back.
uint64_t h_record(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint64_t end = 0;
    if (g_hide_mixer) memcpy(&end, (void*)(g_hide_mixer + 0x108), 8);
    g_seen.push_back({{a, b, c, d}, end});
    return 7;
}

float* chan(uint64_t rec, int c) {
    float** arr;
    memcpy(&arr, (void*)(rec + 16), 8);
    return arr[c];
}
bool clear(uint64_t rec) { return *reinterpret_cast<uint8_t*>(rec + 296) & 1; }

// The host allocator, string and bus constructor as the bus creation meets them.
struct alloc_rec {
    void* p;
    size_t n;
};
std::vector<alloc_rec> g_news, g_deletes;
void* t_new(size_t n) {
    void* p = calloc(1, n);
    g_news.push_back({p, n});
    return p;
}
// The size is kept so that a test can check the byte count handed back with the block; the pointer
// serves only for comparison once freed.
void t_delete(void* p, size_t n) {
    g_deletes.push_back({p, n});
    free(p);
}
void t_string(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
}
int g_released;
void t_release(void* v) {
    auto* s = static_cast<host_string*>(v);
    free(s->text);
    g_released++;
}
// Arguments of one bus constructor call. The f fields are named for the mixer offset their value
// is expected from: fd8, for example, is checked against the word at +0xd8.
struct ctor_call {
    uint64_t bus, f58, f60, f68, f70, fd8, f78, second, addr80;
    std::string name;
    int k;
    uint64_t f50;
};
std::vector<ctor_call> g_ctors;
void h_bus_ctor(uint64_t bus, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                uint64_t f, uint64_t g, uint64_t h, const host_string* name, int k, uint64_t l) {
    // The name is copied into a std::string because the caller releases the host string after the
    // constructor returns. The last argument is cut to 32 bits before it is compared.
    g_ctors.push_back({bus, a, b, c, d, e, f, g, h, name->text, k, (uint32_t)l});
    const uint32_t type = 3;
    memcpy((void*)(bus + 0x1234), &type, 4);
}
std::vector<std::vector<uint64_t>> g_regs;
void h_register(uint64_t a, uint64_t b, int c) { g_regs.push_back({a, b, (uint64_t)c}); }

std::vector<ui_job> g_jobs;
void t_post(const ui_job* j) {
    // The job is cloned through its own manager, since the poster's object may be gone when
    // run_jobs gets to it.
    ui_job copy{};
    j->manager(&copy, j, 2);
    g_jobs.push_back(copy);
}
void run_jobs() {
    // The queue is emptied before the jobs run, so one that posts again adds to a fresh list
    // instead of the vector being walked.
    auto jobs = g_jobs;
    g_jobs.clear();
    for (auto& j : jobs) j.invoker(j.data);
}
std::vector<std::vector<uint8_t>> g_routes; // holder, then the 32-byte record
uint64_t g_route_holder;
void t_route_set(uint64_t holder, const void* rec) {
    g_route_holder = holder;
    g_routes.emplace_back((const uint8_t*)rec, (const uint8_t*)rec + 32);
    // The host applies it: the route pair lands 0x20 bytes after the holder.
    memcpy((void*)(holder + 0x20), rec, 8);
}

// Hooks a fake image, builds one global output bus in gob and ties mixer to it, so a test starts
// with our record set A in place and the logs empty. The hooks act on process-wide state, hence
// the host call table is saved here and put back in TearDown.
struct Buses : ::testing::Test {
    test_root root;
    alignas(16) uint8_t config[256] = {};
    alignas(16) uint8_t gob[4096] = {};
    alignas(16) uint8_t mixer[0x200] = {};
    host_calls saved;
    void SetUp() override {
        saved = g_hc;
        fake_host& h = model().h;
        for (uint64_t off : {submix_off::clear, submix_off::resolve, submix_off::psum,
                             submix_off::dtor, submix_off::obctor, submix_off::eclear,
                             submix_off::issue, submix_off::create})
            fakehost_fn(h, off, h_stock);
        for (uint64_t off : {submix_off::bus, submix_off::v57, submix_off::tap, submix_off::stem,
                             submix_off::rec, submix_off::hide, submix_off::probe_render})
            fakehost_fn(h, off, h_record);
        fakehost_fn(h, submix_off::resize, h_resize);
        fakehost_fn(h, submix_off::buf_zero, h_zero);
        fakehost_fn(h, submix_off::buf_copy, h_copy);
        fakehost_fn(h, submix_off::buf_add, h_add);
        fakehost_fn(h, submix_off::bus_ctor, h_bus_ctor);
        fakehost_fn(h, submix_off::bus_register, h_register);
        fakehost_u64(h, submix_off::bus_vt, h.base + k_vt);
        g_hc.ui_post = t_post;
        g_hc.route_set = t_route_set;
        submix_attach_for_test(h.base, 0);
        const uint32_t f = k_frames;
        memcpy(config + 168, &f, 4);
        // The output-bus hook tells its callers apart by return address. This one passes for the
        // global bus's call site, so gob is registered as the global bus and our records are made
        // for it.
        submix_caller_for_test(submix_off::global_ob_ret);
        submix_obctor_hook((uint64_t)gob, 0, (uint64_t)config, 0);
        const uint64_t g = (uint64_t)gob;
        // Mixer +0x130 holds its output bus. The bus creation refuses a mixer whose word here is
        // not the global bus.
        memcpy(mixer + 0x130, &g, 8);
        submix_clear_hook((uint64_t)mixer, 0, 0, 0); // the mixer is remembered here
        g_seen.clear();
        g_jobs.clear();
        g_routes.clear();
        g_hide_mixer = 0;
        log_clear();
    }
    void TearDown() override {
        submix_reset_for_test();
        submix_tracks_for_test(nullptr);
        g_hc = saved;
    }
    uint64_t a() { return submix_global_records(); }
    // The global bus's own Submix 1 record with two channels of the given value.
    float own[2][k_frames];
    float* own_ptrs[2] = {own[0], own[1]};
    // Fills record 0 of gob, which starts 16 bytes into the bus: channel count at +0, frame count
    // at +4, channel pointer array at +16 and the clear bit at +296.
    void own_record(float v, bool is_clear) {
        uint8_t* r = gob + 16;
        const int32_t two = 2;
        memcpy(r, &two, 4);
        const uint32_t f = k_frames;
        memcpy(r + 4, &f, 4);
        float** p = own_ptrs;
        memcpy(r + 16, &p, 8);
        for (auto& c : own)
            for (float& x : c) x = v;
        r[296] = is_clear ? 1 : 0;
    }
};

TEST_F(Buses, BusProcessingRunsOnA) {
    own_record(0.5f, false);
    const uint64_t list = (uint64_t)mixer + 0x100;
    submix_bus_hook(k_frames, list, (uint64_t)gob, 0);
    ASSERT_EQ(g_seen.size(), 1u);
    // Records begin 16 bytes into an output bus, so handing stock A - 16 as the bus makes its
    // record 0 fall on A[0].
    EXPECT_EQ(g_seen[0].a[2], a() - 16) << "the stock bus processing sees A as the bus's records";
    EXPECT_FALSE(clear(a()));
    EXPECT_FLOAT_EQ(chan(a(), 1)[3], 0.5f) << "Submix 1 copied into a clear A[0]";
    submix_bus_hook(k_frames, list, (uint64_t)gob, 0);
    EXPECT_FLOAT_EQ(chan(a(), 0)[0], 1.0f) << "and added once A[0] holds signal";
    // A clear own record folds nothing.
    own_record(9.0f, true);
    submix_bus_hook(k_frames, list, (uint64_t)gob, 0);
    EXPECT_FLOAT_EQ(chan(a(), 0)[0], 1.0f);
    // Another output bus for that member, and another member, go to stock unchanged.
    alignas(16) static uint8_t other[4096];
    g_seen.clear();
    submix_bus_hook(k_frames, list, (uint64_t)other, 0);
    submix_bus_hook(k_frames, list + 8, (uint64_t)gob, 0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].a[2], (uint64_t)other);
    EXPECT_EQ(g_seen[1].a[2], (uint64_t)gob);
    submix_stats_line();
    const std::string log = log_text();
    EXPECT_NE(log.find(" fold=2 "), std::string::npos) << log;
    EXPECT_NE(log.find(" bus_bad=1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" clear=1 "), std::string::npos) << log;
    // One digit per record of A: record 0 has signal, the other seven are still clear.
    EXPECT_NE(log.find("isClear=01111111 frames=4 "), std::string::npos) << log;
}

TEST_F(Buses, RecordPointersIntoTheGlobalBusBecomeOurs) {
    const uint64_t g = (uint64_t)gob;
    alignas(16) static uint8_t local_bus[0xe00], global_bus[0xe00];
    // A non-zero byte at +0xd48 sets the global bus apart from a local one in the v57 hook's
    // counters.
    global_bus[0xd48] = 1;
    using hook8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    // A pointer is replaced only when it is exactly the start of one of the eight 304-byte records
    // at gob + 16, and it then keeps its index: record 7 becomes A[7]. Index 8, an address one
    // byte in and the bus itself pass through. The stem hook redirects record 0 and leaves record
    // 1.
    struct { hook8 hook; uint64_t bus, rec, want; } cases[] = {
        {submix_v57_hook, (uint64_t)global_bus, g + 16, a()},
        {submix_v57_hook, (uint64_t)local_bus, g + 16 + 304 * 7, a() + 304 * 7},
        {submix_v57_hook, (uint64_t)local_bus, g + 16 + 304 * 8, g + 16 + 304 * 8},
        {submix_v57_hook, (uint64_t)local_bus, g + 17, g + 17},
        {submix_tap_hook, 0, g + 16 + 304 * 3, a() + 304 * 3},
        {submix_tap_hook, 0, g, g},
        {submix_stem_hook, 0, g + 16, a()},
        {submix_stem_hook, 0, g + 16 + 304, g + 16 + 304},
        {submix_rec_hook, 0x1234, g + 16, a()},
    };
    for (auto& c : cases) {
        g_seen.clear();
        EXPECT_EQ(c.hook(c.bus, c.rec, 5, 0, 0, 0, 0, 0), 7u);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].a[1], c.want);
        EXPECT_EQ(g_seen[0].a[0], c.bus);
        EXPECT_EQ(g_seen[0].a[2], 5u);
    }
    submix_stem_hook(0, g + 16, 6, 0);
    submix_stats_line();
    const std::string log = log_text();
    // Redirected calls are counted, not the passes: v57 has two, one of them from the local bus.
    // stem is 2 through the extra call with index 6, whose log line is held back.
    EXPECT_NE(log.find("v57=2 v57_local=1 tap=1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" stem=2 rec=1 "), std::string::npos) << log;
    EXPECT_NE(log.find("submix: stem writer reached idx=5 tid="), std::string::npos);
    EXPECT_EQ(log.find("idx=6"), std::string::npos) << "the stem line comes once";
    EXPECT_NE(log.find("submix: recorder ctor on Submix 1 rec=0x1234 tid="), std::string::npos);
}

TEST_F(Buses, NothingIsRedirectedBeforeTheGlobalBus) {
    // The second attach is not followed by an output-bus constructor, so there is no global bus to
    // compare addresses with.
    submix_reset_for_test();
    submix_attach_for_test(model().h.base, 0);
    const uint64_t g = (uint64_t)gob;
    submix_v57_hook(0, g + 16, 0, 0);
    submix_stem_hook(0, g + 16, 0, 0);
    submix_bus_hook(k_frames, (uint64_t)mixer + 0x100, g, 0);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].a[1], g + 16);
    EXPECT_EQ(g_seen[1].a[1], g + 16);
    EXPECT_EQ(g_seen[2].a[2], g);
}

// Adds the host's allocator, string and vector state to Buses. The mixer starts with one stock bus
// in a heap block with room for two, which is what the creation expects to find.
struct Create : Buses {
    uint64_t* old_store = nullptr;
    uint64_t first_bus = 0xabc0;
    void SetUp() override {
        Buses::SetUp();
        g_news.clear();
        g_deletes.clear();
        g_ctors.clear();
        g_regs.clear();
        g_released = 0;
        g_hc.op_new = t_new;
        g_hc.op_delete = t_delete;
        g_hc.string_assign = t_string;
        g_hc.release = t_release;
        // Word i from +0x50 holds 0x1000 + i, so an argument read from the wrong offset shows up
        // by value. The 32 words run up to +0x150 and overwrite the output bus and vector words,
        // which are therefore written again below.
        for (int i = 0; i < 0x20; i++) {
            const uint64_t v = 0x1000 + (uint64_t)i;
            memcpy(mixer + 0x50 + 8 * i, &v, 8);
        }
        const uint64_t g = (uint64_t)gob;
        memcpy(mixer + 0x130, &g, 8);
        old_store = static_cast<uint64_t*>(malloc(16));
        old_store[0] = first_bus;
        vec(old_store, old_store + 1, old_store + 2);
    }
    void TearDown() override {
        // Nothing in the test destroys the created buses, so they are freed here by their size;
        // the vector block is found through the mixer.
        for (auto& n : g_news)
            if (n.n == submix_bus_size) free(n.p);
        uint64_t b;
        memcpy(&b, mixer + 0x100, 8);
        if (b && b != (uint64_t)old_store) free((void*)b);
        bool given_back = false;
        // old_store is freed here only if the creation did not give it back, which avoids a double
        // free in the successful case.
        for (auto& d : g_deletes) given_back |= d.p == (void*)old_store;
        if (!given_back) free(old_store);
        Buses::TearDown();
    }
    void vec(uint64_t* b, uint64_t* e, uint64_t* c) {
        memcpy(mixer + 0x100, &b, 8);
        memcpy(mixer + 0x108, &e, 8);
        memcpy(mixer + 0x110, &c, 8);
    }
};

TEST_F(Create, SevenBusesJoinTheMixer) {
    const uint64_t m = (uint64_t)mixer;
    submix_create_buses(m, 0x77, 0, 0);
    uint64_t* b;
    uint64_t e, c;
    memcpy(&b, mixer + 0x100, 8);
    memcpy(&e, mixer + 0x108, 8);
    memcpy(&c, mixer + 0x110, 8);
    ASSERT_NE(b, old_store);
    EXPECT_EQ(e, (uint64_t)(b + 8));
    EXPECT_EQ(c, (uint64_t)(b + 8));
    EXPECT_EQ(b[0], first_bus) << "the stock bus stays first";
    ASSERT_EQ(g_deletes.size(), 1u);
    EXPECT_EQ(g_deletes[0].p, (void*)old_store);
    EXPECT_EQ(g_deletes[0].n, 16u) << "the old storage goes back with its capacity in bytes";
    ASSERT_EQ(g_ctors.size(), 7u);
    const uint64_t base = model().h.base;
    for (int n = 2; n <= 8; n++) {
        const ctor_call& k = g_ctors[(size_t)n - 2];
        EXPECT_EQ(k.bus, b[n - 1]);
        EXPECT_EQ(k.name, "Submix " + std::to_string(n));
        // Each field holds 0x1000 + its word number counted from +0x50.
        EXPECT_EQ(k.f58, 0x1001u);
        EXPECT_EQ(k.f60, 0x1002u);
        EXPECT_EQ(k.f68, 0x1003u);
        EXPECT_EQ(k.f70, 0x1004u);
        EXPECT_EQ(k.fd8, 0x1011u);
        EXPECT_EQ(k.f78, 0x1005u);
        EXPECT_EQ(k.second, 0x77u);
        EXPECT_EQ(k.addr80, m + 0x80);
        EXPECT_EQ(k.k, 8);
        EXPECT_EQ(k.f50, 0x1000u);
        const uint64_t bus = k.bus;
        // Pairs of an offset in the bus and an offset from the vtable address. The creation has to
        // write these nine words itself, since h_bus_ctor sets nothing but the type.
        const uint64_t place[][2] = {{0x0, 0x10},    {0x78, 0x1f0},  {0x90, 0x288},
                                     {0x370, 0x2b8}, {0x458, 0x2e0}, {0x528, 0x310},
                                     {0xdd0, 0x340}, {0xdf0, 0x380}, {0x10d8, 0x3c0}};
        for (auto& p : place) {
            uint64_t v;
            memcpy(&v, (void*)(bus + p[0]), 8);
            EXPECT_EQ(v, base + k_vt + p[1]) << std::hex << p[0];
        }
        EXPECT_EQ(g_regs[(size_t)n - 2], (std::vector<uint64_t>{bus + 0x20, m, 1}));
    }
    EXPECT_EQ(g_released, 7) << "every name is destroyed after its constructor";
    size_t big = 0;
    for (auto& n : g_news) big += n.n == submix_bus_size;
    EXPECT_EQ(big, 7u);
    const std::string log = log_text();
    EXPECT_NE(log.find("submix: created Submix 8 bus=0x"), std::string::npos);
    EXPECT_NE(log.find(" type=3\n"), std::string::npos);
    EXPECT_NE(log.find(" buses=8 tid="), std::string::npos);
    // With eight buses our load issues are dropped and the top-up may run.
    const char* text = "Submix 4";
    log_clear();
    submix_issue_hook(0, 4, (uint64_t)&text, 0);
    EXPECT_NE(log_text().find("\"Submix 4\" dropped"), std::string::npos);
}

TEST_F(Create, RefusedWithoutOneBusOrTheGlobalBus) {
    uint64_t two[2] = {1, 2};
    // The rows are two buses already present, a foreign output bus and no allocator. A null line
    // stands for the case that must log nothing.
    struct { uint64_t* b; uint64_t* e; bool other_ob; bool alloc; const char* line; } cases[] = {
        {two, two + 2, false, true, "count=2)\n"},
        {old_store, old_store + 1, true, true, "count=1)\n"},
        {old_store, old_store + 1, false, false, nullptr},
    };
    for (auto& c : cases) {
        log_clear();
        g_ctors.clear();
        vec(c.b, c.e, c.e);
        const uint64_t ob = c.other_ob ? 0x4242 : (uint64_t)gob;
        memcpy(mixer + 0x130, &ob, 8);
        g_hc.op_new = c.alloc ? t_new : nullptr;
        submix_create_buses((uint64_t)mixer, 0, 0, 0);
        EXPECT_TRUE(g_ctors.empty());
        uint64_t b;
        memcpy(&b, mixer + 0x100, 8);
        EXPECT_EQ(b, (uint64_t)c.b) << "the vector is left alone";
        if (c.line) {
            EXPECT_NE(log_text().find("submix: no extra buses (on=1 ob=0x"), std::string::npos);
            EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
        } else {
            EXPECT_EQ(log_text(), "") << "no allocator: quiet";
        }
    }
    // TearDown frees whatever block the vector points at unless it is old_store, and two is on the
    // stack, so the vector must end at old_store.
    vec(old_store, old_store + 1, old_store + 2);
}

TEST_F(Buses, HideShowsTheFirstBusOnlyDuringTheCall) {
    uint64_t buses[8] = {};
    uint64_t* b = buses;
    uint64_t* e = buses + 8;
    memcpy(mixer + 0x100, &b, 8);
    memcpy(mixer + 0x108, &e, 8);
    g_hide_mixer = (uint64_t)mixer;
    // h_record reads the vector's end while stock runs: it must be one entry past the begin then,
    // and eight again after the hook returns.
    submix_hide_hook((uint64_t)mixer, 1, 2, 3);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].vec_end, (uint64_t)(buses + 1));
    uint64_t after;
    memcpy(&after, mixer + 0x108, 8);
    EXPECT_EQ(after, (uint64_t)e);
}

// Drum tracks for the route job: one track whose program has two pads.
alignas(16) uint8_t g_trk[0xc00], g_prog[0x2820], g_pad0[0x600], g_pad1[0x600];
// Reports one track and leaves the second entry null, so track 1 is refused with a drum track
// count of 1.
int two_tracks(uint64_t* t) {
    t[0] = (uint64_t)g_trk;
    t[1] = 0;
    return 1;
}

TEST_F(Buses, RouteCommands) {
    // The host objects start as the host lays them, whatever a run before this one routed.
    for (uint8_t* o : {g_trk, g_prog}) memset(o, 0, o == g_trk ? sizeof g_trk : sizeof g_prog);
    memset(g_pad0, 0, sizeof g_pad0);
    memset(g_pad1, 0, sizeof g_pad1);
    const uint64_t base = model().h.base;
    const uint64_t vt = base + 0x6ec6860, prog = (uint64_t)g_prog;
    memcpy(g_prog, &vt, 8);
    // Track +0xbb8 leads to the program, and the program's pad vector is at +0x2808 with its end
    // at +0x2810; two pointers make 16 bytes.
    memcpy(g_trk + 0xbb8, &prog, 8);
    static uint64_t pads[2] = {(uint64_t)g_pad0, (uint64_t)g_pad1};
    const uint64_t pb = (uint64_t)pads, pe = pb + 16;
    memcpy(g_prog + 0x2808, &pb, 8);
    memcpy(g_prog + 0x2810, &pe, 8);
    // A route is a (type, index) pair. Type 1 is a submix, so pad 1 starts on Submix 1 while pad
    // 0, with type 0, cannot be moved by subroute.
    const int32_t r0[2] = {0, 0}, r1[2] = {1, 0};
    memcpy(g_pad0 + 0x4f0, r0, 8);
    memcpy(g_pad1 + 0x4f0, r1, 8);
    submix_tracks_for_test(two_tracks);

    // cmd 0 goes to submix_debug_route and 1 to submix_debug_out. Pad 255 stands for the whole
    // track in the first and is refused in the second. The rows share state, so their order
    // matters: pad 0 must still be type 0 for the not-a-submix row before padout changes it to
    // (2,0).
    struct { int cmd; int track, pad, k; const char* line; } cases[] = {
        {0, 16, 0, 1, "submix: subroute: bad args (track 0-15, pad 0-127 or 255, k 0-7) or not armed\n"},
        {0, 0, 128, 1, "bad args"},
        {0, 0, 0, 8, "bad args"},
        {1, 0, 0, 3, "submix: padout: bad args (track 0-15, pad 0-127, type 0-2) or not armed\n"},
        {1, 0, 255, 1, "padout: bad args"},
        {0, 1, 0, 1, "submix: subroute: track 1 is not a drum track (1 drum tracks)\n"},
        {0, 0, 5, 1, "submix: subroute: no pad 5 on track 0\n"},
        {0, 0, 0, 2, "submix: subroute: pad 0 route type 0 idx 0 is not a submix -- route it to Submix 1 first\n"},
        {0, 0, 1, 6, "submix: subroute: track 0 pad 1 (1,0) -> (1,6), now (1,6) audio (0,0), F_p=0x0 tid="},
        {1, 0, 0, 2, "submix: padout: track 0 pad 0 (0,0) -> (2,0), now (2,0)\n"},
        {0, 0, 255, 4, "submix: subtrack: track 0 (0,0) -> (1,4), now value (1,4) audio (0,0) tid="},
    };
    for (auto& c : cases) {
        log_clear();
        if (c.cmd == 0) submix_debug_route(c.track, c.pad, c.k);
        else submix_debug_out(c.track, c.pad, c.k);
        // Routes are applied in a posted job, so the queue must be run before the log is read.
        run_jobs();
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line << "\n" << log_text();
    }
    ASSERT_EQ(g_routes.size(), 3u);
    // t_route_set stores the pair 0x20 bytes on, so the track's route ends up at program +0x568;
    // for a pad the pair at +0x4f0 means a holder at +0x4d0.
    EXPECT_EQ(g_route_holder, prog + 0x548) << "a track's route goes through its program's holder";
    int32_t last[2];
    memcpy(last, g_routes[2].data(), 8);
    EXPECT_EQ(last[0], 1);
    EXPECT_EQ(last[1], 4);
    // Not armed: refused before anything is posted.
    submix_reset_for_test();
    log_clear();
    submix_debug_route(0, 0, 1);
    EXPECT_TRUE(g_jobs.empty());
    EXPECT_NE(log_text().find("or not armed"), std::string::npos);
}

// A load-issue function as the host declares it, with floating-point and stack arguments.
struct full_args {
    // x7 is the last integer argument passed in a register on AArch64, s0 and s1 are the first two
    // on the stack, and d0 and d7 are the first and last floating-point argument registers.
    uint64_t x7, s0, s1;
    double d0, d7;
    int calls;
} g_full;
uint64_t h_issue_full(uint64_t, uint64_t, uint64_t, uint64_t, double d0, double, double, double,
                      double, double, double, double d7, uint64_t, uint64_t, uint64_t, uint64_t x7,
                      uint64_t s0, uint64_t s1) {
    g_full = {x7, s0, s1, d0, d7, g_full.calls + 1};
    return 0x51;
}
using issue_full_fn = decltype(&h_issue_full);

// The engine keeps every wrap for the life of the process, so one run fails and one places.
TEST_F(Buses, StartUpPlacesTheWrapsInOrderAndStopsAtTheFirstFailure) {
    submix_reset_for_test();
    submix_no_thread_for_test(1);
    fake_host& h = model().h;
    fakehost_word(h, submix_off::resize, insn::nop); // not the expected code
    submix_init(h.base, 0);
    std::string log = log_text();
    EXPECT_NE(log.find("submix: wrap submix_resize failed -- no extra submixes\n"), std::string::npos);
    EXPECT_EQ(log.find("submix_clear"), std::string::npos) << "nothing after the failed wrap is tried";
    EXPECT_EQ(log.find("armed"), std::string::npos);
    submix_debug_route(0, 0, 1);
    EXPECT_TRUE(g_jobs.empty()) << "the module stays off";
#if defined(__aarch64__)
    submix_reset_for_test();
    fakehost_fn(h, submix_off::resize, h_resize);
    fakehost_fn(h, submix_off::issue, h_issue_full);
    log_clear();
    // The variable is set just for submix_init, so later tests in the process do not inherit it.
    setenv("BRINZO_SUBMIX_HIDE", "1", 1);
    submix_init(h.base, 1);
    unsetenv("BRINZO_SUBMIX_HIDE");
    log = log_text();
    const char* order[] = {"submix_resize:", "submix_clear:", "submix_resolve:", "submix_bus:",
                           "submix_v57:", "submix_tap:", "submix_eclear:", "submix_stem:",
                           "submix_rec:", "submix_create:", "submix_psum:", "submix_dtor:",
                           "submix_issue:", "submix_obctor:", "step A + C + 4c armed, K=8 table=256\n",
                           "submix_hide:", "isolation guard on: audio sees bus 0 only\n",
                           "submix_probe_render:"};
    size_t at = 0;
    for (const char* o : order) {
        // Searching from the previous hit makes this a check of order, not just of presence.
        const size_t p = log.find(o, at);
        ASSERT_NE(p, std::string::npos) << o << "\n" << log;
        at = p;
    }
    // A host call of a wrapped function reaches the handler, and through it stock.
    submix_mixer_for_test(0, 8);
    const char* text = "Submix 9";
    auto issue = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t)>(
        h.base + submix_off::issue);
    log_clear();
    // Submix 9 is beyond the eight buses, so its load goes to stock; Submix 2 further down is one
    // of ours and is dropped.
    issue(0, 4, (uint64_t)&text, 0);
    EXPECT_NE(log_text().find("submix: load issue 4 \"Submix 9\" kept\n"), std::string::npos);
    // Stock gets every argument the host passed, floating-point and stack ones too; a dropped
    // issue never reaches it.
    auto full = reinterpret_cast<issue_full_fn>(h.base + submix_off::issue);
    g_full = {};
    EXPECT_EQ(full(0, 3, 0, 0, 2.5, 0, 0, 0, 0, 0, 0, -1.25, 4, 5, 6, 0x77, 0xaaaa, 0xbbbb), 0x51u);
    EXPECT_EQ(g_full.calls, 1);
    EXPECT_EQ(g_full.d0, 2.5);
    EXPECT_EQ(g_full.d7, -1.25);
    EXPECT_EQ(g_full.x7, 0x77u);
    EXPECT_EQ(g_full.s0, 0xaaaau);
    EXPECT_EQ(g_full.s1, 0xbbbbu);
    const char* ours = "Submix 2";
    EXPECT_EQ(full(0, 4, (uint64_t)&ours, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g_full.calls, 1);

    // The output-bus constructor's three callers, told apart by the address they call from: a
    // small host function around each BL, reached with no stand-in for the caller.
    submix_caller_for_test(0);
    alignas(16) static uint8_t cfg[256], obs[3][0x1000];
    const uint32_t frames = 4;
    memcpy(cfg + 168, &frames, 4);
    // These are the offsets of the BL instructions. The hook sees the return address, four bytes
    // further; the first site is the global bus and the other two make local ones.
    const uint64_t calls[3] = {0x18CAA18, 0x28CDA2C, 0x28CE298};
    for (int i = 0; i < 3; i++) {
        // BL overwrites x30, so the small function saves it first; otherwise its own ret would
        // jump back to the instruction after the BL instead of returning to the test.
        fakehost_word(h, calls[i] - 8, 0xa9bf7bfd); // stp x29, x30, [sp, #-16]!
        fakehost_word(h, calls[i] - 4, 0x910003fd); // mov x29, sp
        fakehost_bl(h, calls[i], submix_off::obctor);
        fakehost_word(h, calls[i] + 4, 0xa8c17bfd); // ldp x29, x30, [sp], #16
        fakehost_word(h, calls[i] + 8, insn::ret);
        // The code was written as data, and AArch64 does not keep the instruction cache in step by
        // itself; the range covers the five words from -8 to +12.
        __builtin___clear_cache(reinterpret_cast<char*>(h.base + calls[i] - 8),
                                reinterpret_cast<char*>(h.base + calls[i] + 12));
        auto caller = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t)>(
            h.base + calls[i] - 8);
        caller((uint64_t)obs[i], 0, (uint64_t)cfg, 0);
    }
    EXPECT_NE(submix_global_records(), 0u);
    char line[64];
    snprintf(line, sizeof line, "submix: global OB=0x%lx ", (unsigned long)(uint64_t)obs[0]);
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    EXPECT_EQ(submix_local_records((uint64_t)obs[0]), 0u);
    EXPECT_NE(submix_local_records((uint64_t)obs[1]), 0u);
    EXPECT_NE(submix_local_records((uint64_t)obs[2]), 0u);
#endif
    submix_no_thread_for_test(0);
}

} // namespace
