// Project-load dispatch, the drum-track list and output routes.
#include "core/padroute.h"
#include "core/undo.h"
#include "fullwrap.h"
#include "objfixture.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
std::vector<std::string> g_loaded;
// What knobfx_submix_count answers. It outlives the fixture, so a test that changes it puts 3
// back.
int g_submixes = 3;
} // namespace

extern "C" {
// These C-named functions stand in for the modules the dispatch notifies, and each logs its call
// to one shared vector, which shows their order. This one also logs its argument, to prove which
// project it was given.
void submix_topup(uint64_t project) {
    char b[48];
    snprintf(b, sizeof b, "submix_topup(%#lx)", (unsigned long)project);
    g_loaded.push_back(b);
}
void trksel_loaded() { g_loaded.push_back("trksel_loaded"); }
void seqpads_loaded() { g_loaded.push_back("seqpads_loaded"); }
void tvloop_loaded() { g_loaded.push_back("tvloop_loaded"); }
void zov_mute_flags_loaded() { g_loaded.push_back("zov_mute_flags_loaded"); }
void trkmute_loaded() { g_loaded.push_back("trkmute_loaded"); }
void midiout_sync() { g_loaded.push_back("midiout_sync"); }
void autoseq_loaded() { g_loaded.push_back("autoseq_loaded"); }
int knobfx_submix_count() { return g_submixes; }
}

namespace {

// The host's application object, its project and the project's track list.
struct project_model {
    arena mem{1 << 20};
    uint64_t app, project, list, drum_program, keygroup_program;
    std::vector<uint64_t> tracks;
    // The project is not yet linked to the application object. attach does that during the fake
    // load, so a project read too early shows up as null.
    project_model() {
        app = mem.take(256);
        project = mem.take(5000);
        list = mem.take(256);
        drum_program = mem.take(64);
        keygroup_program = mem.take(64);
        // A program's kind is told from its first word, a vtable address. The keygroup program
        // needs an address that differs from the drum one.
        mem.put(drum_program, obj_host().base + k_drum_program_vt);
        mem.put(keygroup_program, obj_host().base + 0x6ec6900);
    }
    // kinds: 'd' drum, 'k' keygroup, '0' a null track, 'n' a track without a program
    void lay(const char* kinds) {
        const size_t n = strlen(kinds);
        // The eight spare bytes keep the end pointer inside the block, and give an empty list a
        // block too.
        const uint64_t arr = mem.take(n * 8 + 8);
        for (size_t i = 0; i < n; i++) {
            uint64_t t = 0;
            if (kinds[i] != '0') {
                t = mem.take(3008);
                if (kinds[i] == 'd') mem.put(t + 3000, drum_program);
                if (kinds[i] == 'k') mem.put(t + 3000, keygroup_program);
            }
            mem.put(arr + i * 8, t);
            tracks.push_back(t);
        }
        // Start and end pointers, as a std::vector keeps them: for three tracks the end lies 24
        // bytes past the start.
        mem.put(list + 224, arr);
        mem.put(list + 232, arr + n * 8);
        mem.put(project + 4744, list);
    }
    void attach() { mem.put(app + 144, project); }
};

project_model* g_model;
uint64_t fake_load(uint64_t app, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t a7) {
    char b[64];
    // Addresses change from run to run, so the log holds 1 when the application object is the
    // expected one. a1 and a7 are logged to show that arguments near both ends of the call arrive
    // unchanged.
    snprintf(b, sizeof b, "load(app=%d,%lu,%lu)", app == g_model->app, (unsigned long)a1,
             (unsigned long)a7);
    g_loaded.push_back(b);
    // The project appears during the load: the notices must see the new one.
    g_model->attach();
    return 0; // the load failed
}
uint64_t fake_load_ok(uint64_t app, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                      uint64_t) {
    (void)app;
    return 1;
}

class PadRoute : public ::testing::Test {
  protected:
    test_root root;
    void SetUp() override { g_loaded.clear(); }
    // The model a test used is unmapped by now, so the base and the stock load are taken away
    // before the next test.
    void TearDown() override { padroute_test_set(0, nullptr); }
};

TEST_F(PadRoute, LoadCallsEveryModuleOnceInOrderAndReturnsTheLoadsOwnResult) {
    project_model pm;
    g_model = &pm;
    pm.lay("dd");
    padroute_test_set(obj_host().base, fake_load);
    EXPECT_EQ(padroute_do50(), 0u);
    EXPECT_EQ(padroute_project(), 0u);
    // A failed load stays a failure for the host, whatever the last notice leaves behind.
    EXPECT_EQ(padroute_load_hook(pm.app, 11, 0, 0, 0, 0, 0, 77), 0u);
    char topup[48];
    snprintf(topup, sizeof topup, "submix_topup(%#lx)", (unsigned long)pm.project);
    // The load comes first, and the top-up gets the project that was attached during it; before
    // the load padroute_project gave 0.
    EXPECT_EQ(g_loaded, (std::vector<std::string>{"load(app=1,11,77)", topup, "trksel_loaded",
                                                  "seqpads_loaded", "tvloop_loaded",
                                                  "zov_mute_flags_loaded", "trkmute_loaded",
                                                  "midiout_sync", "autoseq_loaded"}));
    EXPECT_EQ(padroute_do50(), pm.app);
    EXPECT_EQ(padroute_project(), pm.project);
    padroute_test_set(obj_host().base, fake_load_ok);
    EXPECT_EQ(padroute_load_hook(pm.app, 0, 0, 0, 0, 0, 0, 0), 1u);
}

#if defined(__aarch64__)
TEST_F(PadRoute, TheLoadEntryHandsStockEveryRegisterAndReturnsItsResultsPastTheNotices) {
    padroute_test_set(obj_host().base, fullwrap_stub);
    expect_whole_call((const void*)padroute_load_entry, 0x7700);
    EXPECT_EQ(padroute_do50(), 0x7700u);
    // The stub adds nothing to the log, so the eight entries are the notices alone.
    EXPECT_EQ(g_loaded.size(), 8u) << "every notice after stock";
    EXPECT_EQ(g_loaded.back(), "autoseq_loaded");
}
#endif

TEST_F(PadRoute, DrumTracksAreTheFirstSixteenDrumTracksInListOrder) {
    project_model pm;
    g_model = &pm;
    // 20 drum tracks with keygroup, empty and program-less tracks between them.
    pm.lay("dkdd0dnddddkddddddddddkdd");
    padroute_test_set(obj_host().base, fake_load);
    uint64_t t[16];
    EXPECT_EQ(padroute_drum_tracks(t), 0); // no load yet: no project known
    padroute_load_hook(pm.app, 0, 0, 0, 0, 0, 0, 0);
    // Indexes 0 to 19 hold exactly 16 drum tracks, so the last one returned is at index 19. The
    // four at 20, 21, 23 and 24 are left out.
    ASSERT_EQ(padroute_drum_tracks(t), 16);
    std::vector<uint64_t> want;
    for (size_t i = 0; i < pm.tracks.size() && want.size() < 16; i++)
        if (pm.tracks[i] && *reinterpret_cast<uint64_t*>(pm.tracks[i] + 3000) == pm.drum_program)
            want.push_back(pm.tracks[i]);
    EXPECT_EQ(std::vector<uint64_t>(t, t + 16), want);
    EXPECT_EQ(undo_track_no(want[0]), 1);
    EXPECT_EQ(undo_track_no(want[15]), 16);
    EXPECT_EQ(undo_track_no(pm.tracks[1]), 0); // the keygroup track has no number
    EXPECT_EQ(undo_track_no(0), 0);
    // An empty or reversed list gives none.
    pm.mem.put(pm.list + 232, *reinterpret_cast<uint64_t*>(pm.list + 224));
    EXPECT_EQ(padroute_drum_tracks(t), 0);
}

TEST_F(PadRoute, TheDrumTrackWalkStopsAfter256Slots) {
    const struct {
        int empty_before;
        // 255 empty slots put the drum track at index 255, the last slot looked at; 256 put it one
        // past. Null slots use up the limit as well.
        int found;
    } cases[] = {{255, 1}, {256, 0}, {4000, 0}};
    for (const auto& c : cases) {
        project_model pm;
        g_model = &pm;
        pm.lay((std::string((size_t)c.empty_before, '0') + "d").c_str());
        padroute_test_set(obj_host().base, fake_load);
        padroute_load_hook(pm.app, 0, 0, 0, 0, 0, 0, 0);
        uint64_t t[16];
        EXPECT_EQ(padroute_drum_tracks(t), c.found) << c.empty_before << " empty slots first";
    }
}

TEST_F(PadRoute, RouteNames) {
    arena a(1 << 14);
    const uint64_t pad = a.take(1300);
    // Submix names count from 1, so index 7 gives Sub 8. An output index n above 0 names the pair
    // 2n+1 and 2n+2: index 3 gives 7/8 and index 7 gives 15/16. Index 8 is out of range for both
    // types, and type 0 with index 3 has no name.
    struct row {
        int type, index, number;
        const char* want;
    } rows[] = {{0, 0, 3, "Track 3"}, {0, 0, 0, "Track"},     {0, 0, -2, "Track"},
                {1, 0, 0, "Sub 1"},   {1, 7, 0, "Sub 8"},      {1, 8, 0, ""},
                {0, 3, 1, ""},        {2, 0, 0, "Master"},     {2, 1, 0, "Out 3/4"},
                {2, 3, 0, "Out 7/8"}, {2, 7, 0, "Out 15/16"},  {2, 8, 0, ""},
                {3, 0, 0, ""},        {-1, -1, 0, ""}};
    for (const row& r : rows) {
        a.put32(pad + 1264, (uint32_t)r.type);
        a.put32(pad + 1268, (uint32_t)r.index);
        // The junk shows that a route without a name empties the buffer instead of leaving it
        // alone.
        char buf[32] = "junk";
        outroute_name(pad, r.number, buf, sizeof buf);
        EXPECT_STREQ(buf, r.want) << r.type << "," << r.index;
    }
    char buf[8] = "junk";
    outroute_name(0, 1, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST_F(PadRoute, RouteChoicesAndPosition) {
    route_pair r[10];
    g_submixes = 3;
    // The full list is Track, three submixes and Master, five in all; room for four cuts off
    // Master.
    ASSERT_EQ(outroute_options(1, r, 4), 4);
    EXPECT_TRUE(r[0].type == 0 && r[3].type == 1 && r[3].index == 2); // no Master
    ASSERT_EQ(outroute_options(0, r, 10), 4);
    EXPECT_TRUE(r[3].type == 2 && r[3].index == 0);
    EXPECT_EQ(outroute_options(1, r, 1), 1);

    arena a(1 << 14);
    const uint64_t pad = a.take(1300);
    g_submixes = 8;
    a.put32(pad + 1264, 2);
    a.put32(pad + 1268, 0);
    EXPECT_FLOAT_EQ(outroute_zone(0, pad), 1.0f);
    // With Track 10 places hold Track, 8 submixes and Master.
    EXPECT_FLOAT_EQ(outroute_zone(1, pad), 1.0f);
    a.put32(pad + 1264, 1);
    a.put32(pad + 1268, 3);
    // Places run from 0 to 9. Track is place 0, so submix index 3 is place 4, and 4 over the last
    // place gives 4/9.
    EXPECT_FLOAT_EQ(outroute_zone(1, pad), 4.0f / 9.0f);
    a.put32(pad + 1264, 0);
    // Track is not offered when the first argument is 0, so this route has no place in the list.
    EXPECT_FLOAT_EQ(outroute_zone(0, pad), -1.0f);
    // Master is now the sole choice, at place 0 of a last place 0. The position is 0, not a
    // division by zero.
    g_submixes = 0;
    a.put32(pad + 1264, 2);
    a.put32(pad + 1268, 0);
    EXPECT_FLOAT_EQ(outroute_zone(0, pad), 0.0f);
    g_submixes = 3;
}

} // namespace
