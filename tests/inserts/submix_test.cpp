// The extra submix records over a fake mixer: the program table, route resolution, the fold of a
// program's records into A after its sum, load issues and the bus-track top-up.
#include "fakehost.h"
#include "model.h"
#include "padmix/submix.h"
#include "testenv.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr uint32_t k_frames = 4;

// The host's resize: every record of the set gets two channels of n frames in one block.
uint64_t h_resize(uint64_t set, uint64_t n, uint64_t, uint64_t) {
    uint64_t recs;
    memcpy(&recs, (void*)(set + 8), 8);
    int32_t count;
    memcpy(&count, (void*)(set + 320), 4);
    if (!recs || count <= 0 || count > 8) return 0;
    for (int k = 0; k < count; k++) {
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
int g_issue_stock;
uint64_t h_issue(uint64_t, uint64_t, uint64_t, uint64_t) { return (uint64_t)++g_issue_stock; }
std::vector<int> g_added;
void h_add_track(uint64_t project, int bus, int) {
    g_added.push_back(bus);
    uint64_t list, end;
    memcpy(&list, (void*)(project + 0x1288), 8);
    memcpy(&end, (void*)(list + 0x248), 8);
    end += 8;
    memcpy((void*)(list + 0x248), &end, 8);
}

float* chan(uint64_t rec, int c) {
    float** arr;
    memcpy(&arr, (void*)(rec + 16), 8);
    return arr[c];
}
bool clear(uint64_t rec) { return *reinterpret_cast<uint8_t*>(rec + 296) & 1; }

struct Submix : ::testing::Test {
    test_root root;
    alignas(16) uint8_t config[256] = {};
    alignas(16) uint8_t gob[4096] = {};
    void SetUp() override {
        fake_host& h = model().h;
        for (uint64_t off : {submix_off::clear, submix_off::resolve, submix_off::psum,
                             submix_off::dtor, submix_off::obctor, submix_off::eclear})
            fakehost_fn(h, off, h_stock);
        fakehost_fn(h, submix_off::resize, h_resize);
        fakehost_fn(h, submix_off::issue, h_issue);
        fakehost_fn(h, submix_off::buf_zero, h_zero);
        fakehost_fn(h, submix_off::buf_copy, h_copy);
        fakehost_fn(h, submix_off::buf_add, h_add);
        fakehost_fn(h, submix_off::add_bus_track, h_add_track);
        submix_attach_for_test(h.base, 0);
        const uint32_t f = k_frames;
        memcpy(config + 168, &f, 4);
        submix_caller_for_test(submix_off::global_ob_ret);
        submix_obctor_hook((uint64_t)gob, 0, (uint64_t)config, 0);
        log_clear();
    }
    void TearDown() override { submix_reset_for_test(); }
    uint64_t local(uint64_t ob) {
        submix_caller_for_test(submix_off::local_ob_ret1);
        return submix_obctor_hook(ob, 0, (uint64_t)config, 0);
    }
    uint64_t resolve(uint64_t ob, int type, int index) {
        int32_t route[2] = {type, index};
        return submix_resolve_hook(ob, (uint64_t)route, 0, 0);
    }
};

TEST_F(Submix, RoutesResolveToTheOwnRecords) {
    const uint64_t a = submix_global_records();
    ASSERT_NE(a, 0u);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 0), a);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 7), a + 304 * 7);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 8), 0u) << "stock";
    EXPECT_EQ(resolve((uint64_t)gob, 2, 0), 0u) << "stock";
    alignas(16) static uint8_t prog[0xc00];
    local((uint64_t)prog + 0xb98);
    const uint64_t fp = submix_local_records((uint64_t)prog + 0xb98);
    ASSERT_NE(fp, 0u);
    EXPECT_EQ(resolve((uint64_t)prog + 0xb98, 1, 0), 0u) << "Submix 1 stays the program's own";
    EXPECT_EQ(resolve((uint64_t)prog + 0xb98, 1, 3), fp + 304 * 2);
}

TEST_F(Submix, ProgramSumFoldsIntoA) {
    alignas(16) static uint8_t prog[0xc00];
    const uint64_t ob = (uint64_t)prog + 0xb98;
    local(ob);
    const uint64_t fp = submix_local_records(ob);
    const uint64_t a = submix_global_records();
    // Bus 3 (F_p[1]) carries signal twice; A[2] is copied the first time and added next.
    for (int pass = 0; pass < 2; pass++) {
        for (int c = 0; c < 2; c++)
            for (uint32_t i = 0; i < k_frames; i++) chan(fp + 304, c)[i] = 0.25f * (float)(c + 1);
        *reinterpret_cast<uint8_t*>(fp + 304 + 296) = 0;
        submix_psum_hook((uint64_t)prog, (uint64_t)gob, k_frames, 0);
    }
    // The host's stock sum gives 0 and the global route goes to stock here: no fold.
    EXPECT_TRUE(clear(a + 304 * 2));
    EXPECT_TRUE(clear(fp + 304)) << "a program's records are cleared after every sum";
    EXPECT_EQ(chan(fp + 304, 0)[0], 0.0f);
    // With the global bus routed to a submix the sum folds.
    int32_t route[2] = {1, 0};
    memcpy(gob + 0x148, route, 8);
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < k_frames; i++) chan(fp + 304, 1)[i] = 0.5f;
        *reinterpret_cast<uint8_t*>(fp + 304 + 296) = 0;
        submix_psum_hook((uint64_t)prog, (uint64_t)gob, k_frames, 0);
    }
    EXPECT_FALSE(clear(a + 304 * 2));
    EXPECT_FLOAT_EQ(chan(a + 304 * 2, 1)[3], 1.0f);
    // The mixer's clear zeroes A again.
    alignas(16) static uint8_t mixer[0x200];
    const uint64_t g = (uint64_t)gob;
    memcpy(mixer + 0x130, &g, 8);
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    EXPECT_TRUE(clear(a + 304 * 2));
    EXPECT_EQ(chan(a + 304 * 2, 1)[3], 0.0f);
}

TEST_F(Submix, TableFullIsLoggedOnceAndSlotsAreReused) {
    static uint8_t obs[257][16];
    for (int i = 0; i < 257; i++) local((uint64_t)obs[i]);
    EXPECT_EQ(submix_local_records((uint64_t)obs[256]), 0u);
    local((uint64_t)obs[256]);
    const std::string log = log_text();
    EXPECT_EQ(log.find("submix: table full (256)"), log.rfind("submix: table full (256)"));
    EXPECT_NE(log.find("submix: table full (256) -- new programs keep stock routes\n"), std::string::npos);
    // A destroyed program frees its slot for the next one.
    submix_dtor_hook((uint64_t)obs[10] - 0xb98, 0, 0, 0);
    EXPECT_EQ(submix_local_records((uint64_t)obs[10]), 0u);
    local((uint64_t)obs[256]);
    EXPECT_NE(submix_local_records((uint64_t)obs[256]), 0u);
}

TEST_F(Submix, LoadIssuesForOurBusesAreDropped) {
    struct { const char* name; int buses; bool dropped; } cases[] = {
        {"Submix 2", 8, true}, {"Submix 8", 8, true}, {"Submix 9", 8, false},
        {"Submix 1", 8, false}, {"Submix 22", 8, false}, {"Submix 5", 1, false},
    };
    for (auto& c : cases) {
        submix_mixer_for_test(0, c.buses);
        g_issue_stock = 0;
        log_clear();
        const char* text = c.name;
        submix_issue_hook(0, 4, (uint64_t)&text, 0);
        EXPECT_EQ(g_issue_stock, c.dropped ? 0 : 1) << c.name;
        EXPECT_NE(log_text().find(c.dropped ? "\" dropped tid=" : "\" kept\n"), std::string::npos);
    }
    g_issue_stock = 0;
    submix_issue_hook(0, 3, 0, 0);
    EXPECT_EQ(g_issue_stock, 1);
}

TEST_F(Submix, TopUpAddsTheMissingBusTracks) {
    alignas(16) static uint8_t project[0x1300], list[0x300];
    const uint64_t l = (uint64_t)list, begin = 0x100000;
    memcpy(project + 0x1288, &l, 8);
    for (int have : {1, 8}) {
        const uint64_t end = begin + 8 * (uint64_t)have;
        memcpy(list + 0x240, &begin, 8);
        memcpy(list + 0x248, &end, 8);
        g_added.clear();
        submix_mixer_for_test(0, 8);
        submix_topup((uint64_t)project);
        EXPECT_EQ(submix_bus_tracks((uint64_t)project), 8);
        EXPECT_EQ(g_added.size(), (size_t)(8 - have));
        if (have == 1) {
            EXPECT_EQ(g_added, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        }
    }
    EXPECT_EQ(submix_bus_tracks(0), -1);
}

} // namespace
