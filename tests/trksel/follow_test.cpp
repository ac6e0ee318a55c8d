// Arm after a track sync, Mute mode around a track change, the saved index and the load fixes;
// and the SEQ-mode pad cache.
#include "fixture.h"
#include "testenv.h"
#include "tracks/selgrid.h"
#include "tracks/seqpads.h"
#include "tracks/trksel_mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

struct FollowTest : ::testing::Test {
    test_root root;
};

std::atomic<int> g_mute_calls{0};
std::string g_mute_log;
uint64_t stock_mute(uint64_t, uint64_t on) {
    g_mute_log += on ? "on " : "off ";
    g_mute_calls++;
    return 0;
}
uint64_t stock_set(uint64_t project, uint64_t track) {
    g_mute_log += "set ";
    memcpy((uint8_t*)project + 320, &track, 8);
    return 0;
}

std::atomic<int> g_ticking{0};
void* ticker(void*) {
    while (g_ticking.load()) {
        trksel_audio_tick();
        usleep(200);
    }
    return nullptr;
}

void* switch_on(void* obj) {
    trksel_mutemode_hook((uint64_t)obj, 1);
    return nullptr;
}

uint64_t track(int i) { return (uint64_t)model().tracks[i]; }
uint64_t project() { return (uint64_t)model().project; }

void arm_filter_setup(int i) {
    // a non-empty callable whose invoker passes the wanted value through
    static uint64_t (*invoke)(uint64_t, const bool*) = [](uint64_t, const bool* w) -> uint64_t {
        return *w ? 1 : 0;
    };
    uint64_t one = 1, fn = (uint64_t)invoke;
    memcpy(model().tracks[i] + 2152, &one, 8);
    memcpy(model().tracks[i] + 2160, &fn, 8);
}

} // namespace

TEST_F(FollowTest, MuteModeOffIsJustATrackChange) {
    ts_setup(3, 4);
    g_mute_log.clear();
    g_ts.stock_mutemode.store(stock_mute);
    g_ts.stock_settrack.store(stock_set);
    trksel_mutemode_hook(0x5000000, 0);
    g_mute_log.clear();
    trksel_settrack_hook(project(), track(1));
    EXPECT_EQ(g_mute_log, "set ");
    EXPECT_EQ(log_text(), "");
}

TEST_F(FollowTest, OnTheMuteThreadTheSwitchIsDirect) {
    ts_setup(3, 4);
    g_ts.stock_mutemode.store(stock_mute);
    g_ts.stock_settrack.store(stock_set);
    trksel_mutemode_hook(0x5000000, 1);
    g_mute_log.clear();
    trksel_settrack_hook(project(), track(0)); // already current: stock only
    EXPECT_EQ(g_mute_log, "set ");
    g_mute_log.clear();
    trksel_settrack_hook(project(), track(2));
    EXPECT_EQ(g_mute_log, "off set on ");
}

TEST_F(FollowTest, FromAnotherThreadTheAudioTickSwitches) {
    ts_setup(3, 4);
    g_ts.stock_mutemode.store(stock_mute);
    g_ts.stock_settrack.store(stock_set);
    pthread_t t;
    pthread_create(&t, nullptr, switch_on, (void*)0x5000000);
    pthread_join(t, nullptr);
    g_mute_log.clear();
    g_ticking.store(1);
    pthread_create(&t, nullptr, ticker, nullptr);
    trksel_settrack_hook(project(), track(1));
    g_ticking.store(0);
    pthread_join(t, nullptr);
    EXPECT_EQ(g_mute_log, "off set on ");
    EXPECT_NE(log_text().find("trksel: audio tick ran Mute off, stock's thread "),
              std::string::npos);
    EXPECT_NE(log_text().find("trksel: Mute mode follows track 0x"), std::string::npos);
    EXPECT_NE(log_text().find(": off 1 on 1\n"), std::string::npos);
}

TEST_F(FollowTest, AStuckAudioTickHoldsTheTrackChangeAtMostASecond) {
    ts_setup(3, 4);
    g_ts.stock_settrack.store(stock_set);
    pthread_t t;
    pthread_create(&t, nullptr, switch_on, (void*)0x5000000);
    pthread_join(t, nullptr);
    static std::atomic<int> release{0};
    release.store(0);
    // the tick takes the request and then hangs in the host's switch
    g_ts.stock_mutemode.store([](uint64_t, uint64_t) -> uint64_t {
        while (!release.load()) usleep(1000);
        return 0;
    });
    g_mute_log.clear();
    g_ticking.store(1);
    pthread_create(&t, nullptr, ticker, nullptr);
    trksel_settrack_hook(project(), track(1));
    EXPECT_EQ(g_mute_log, "set ");
    release.store(1);
    g_ticking.store(0);
    pthread_join(t, nullptr);
    EXPECT_NE(log_text().find("trksel: audio tick took the Mute switch but did not finish in 1 s "
                              "-- going on\n"),
              std::string::npos);
    g_ts.stock_mutemode.store(nullptr);
}

TEST_F(FollowTest, WithoutAudioTicksTheTrackStillChanges) {
    ts_setup(3, 4);
    g_ts.stock_mutemode.store(stock_mute);
    g_ts.stock_settrack.store(stock_set);
    pthread_t t;
    pthread_create(&t, nullptr, switch_on, (void*)0x5000000);
    pthread_join(t, nullptr);
    g_mute_log.clear();
    trksel_settrack_hook(project(), track(2));
    EXPECT_EQ(g_mute_log, "set ");
    EXPECT_NE(log_text().find(": off 0 on 0\n"), std::string::npos);
    // the withdrawn request is not run by a late tick
    trksel_audio_tick();
    EXPECT_EQ(g_mute_log, "set ");
}

TEST_F(FollowTest, ArmFollowsTheSyncedTrack) {
    ts_setup(3, 4);
    for (int i = 0; i < 3; i++) arm_filter_setup(i);
    model().tracks[0][2131] = 1;
    trksel_tsync_hook(0, track(2), 0, 0);
    EXPECT_EQ(ts_calls(), "arm_set(0,0) arm_set(2,1)");
    // a non-drum track disarms every drum track
    trksel_tsync_hook(0, track(9), 0, 0);
    EXPECT_EQ(ts_calls(), "arm_set(2,0)");
    // an empty arm filter leaves the track alone
    memset(model().tracks[1] + 2152, 0, 8);
    trksel_tsync_hook(0, track(1), 0, 0);
    EXPECT_EQ(ts_calls(), "");
}

TEST_F(FollowTest, CommandsDuringASyncArePerformedDirectly) {
    ts_setup(3, 4);
    struct cmd {
        uint64_t vt;
        uint8_t pad[32];
        int32_t kind;
    };
    static int performed = 0;
    static uint64_t (*perform)(uint64_t) = [](uint64_t) -> uint64_t { return ++performed == 2; };
    static uint64_t vt[9] = {};
    vt[8] = (uint64_t)perform;
    static cmd c{(uint64_t)vt, {}, 1};
    static cmd* cp = &c;
    static int submitted = 0;
    g_ts.stock_submit.store([](uint64_t, uint64_t, uint64_t, uint64_t) -> uint64_t {
        submitted++;
        return 0;
    });
    g_ts.stock_tsync.store([](uint64_t, uint64_t, uint64_t, uint64_t) -> uint64_t {
        trksel_submit_hook(0, (uint64_t)&cp, 0, 0);
        trksel_submit_hook(0, (uint64_t)&cp, 0, 0);
        // a submit on another thread meanwhile is not the sync's: it goes to stock
        pthread_t other;
        pthread_create(&other, nullptr, [](void*) -> void* {
            trksel_submit_hook(0, (uint64_t)&cp, 0, 0);
            return nullptr;
        }, nullptr);
        pthread_join(other, nullptr);
        return 0;
    });
    trksel_tsync_hook(0, track(0), 0, 0);
    EXPECT_EQ(performed, 2);
    EXPECT_EQ(submitted, 1);
    EXPECT_EQ(cp, &c); // performed in place, the holder still has its command
    EXPECT_NE(log_text().find("commands performed, 1 errors"), std::string::npos);
    EXPECT_NE(log_text().find(": 2 commands performed"), std::string::npos);
    trksel_submit_hook(0, (uint64_t)&cp, 0, 0); // outside a sync: stock
    EXPECT_EQ(submitted, 2);
    g_ts.stock_submit.store(nullptr);
    g_ts.stock_tsync.store(nullptr);
}

TEST_F(FollowTest, SaveStoresIndexZero) {
    ts_setup(3, 4);
    alignas(16) static uint8_t o[20000];
    const int32_t cases[] = {2, 0, -1};
    for (int32_t v : cases) {
        memcpy(o + 19864, &v, 4);
        EXPECT_EQ(trksel_save_hook((uint64_t)o), 0);
        int32_t now;
        memcpy(&now, o + 19864, 4);
        EXPECT_EQ(now, v > 0 ? 0 : v);
    }
    EXPECT_EQ(log_text(), "trksel: save currentTrackIndex 2 -> 0\n");
}

TEST_F(FollowTest, LoadMakesTheOneArmedTrackCurrent) {
    ts_setup(3, 4);
    model().tracks[2][2131] = 1;
    trksel_loaded();
    ts_calls();
    ts_run_ui();
    EXPECT_NE(ts_calls().find("set_track(2)"), std::string::npos);
    EXPECT_NE(log_text().find("trksel: loaded 3 drum tracks, current 0, armed 2 (1 armed)\n"),
              std::string::npos);
    // two armed tracks: the current track stays as loaded
    ts_setup(3, 4);
    model().tracks[1][2131] = 1;
    model().tracks[2][2131] = 1;
    trksel_loaded();
    ts_run_ui();
    EXPECT_EQ(ts_calls().find("set_track"), std::string::npos);
}

// SEQ-mode pads.
namespace {

alignas(16) uint8_t g_painter[600];
alignas(16) uint8_t g_list[256];
uint64_t g_nonbus[4];
uint64_t g_seq_arr[8];
alignas(16) uint8_t g_events[3][200];

uint64_t event_list(uint64_t sequence, uint64_t track, uint64_t) {
    // sequence 1 has events on non-bus track 0, sequence 2 only on the bus track (not listed)
    if (sequence == (uint64_t)model().seqs[1] && track == g_nonbus[0]) return (uint64_t)g_events[1];
    return (uint64_t)g_events[0];
}

void seqpads_setup() {
    ts_setup(2, 4);
    seqpads_reset_for_test();
    fakehost_fn(ts_host(), 0x2957ae0, event_list);
    seqpads_test_bind(ts_host().base);
    for (int i = 0; i < 4; i++) g_seq_arr[i] = (uint64_t)model().seqs[i];
    uint64_t arr = (uint64_t)g_seq_arr, list = (uint64_t)g_list, p = (uint64_t)model().project;
    memcpy(model().project + 4688, &arr, 8);
    memcpy(model().project + 4744, &list, 8);
    g_nonbus[0] = (uint64_t)model().tracks[0];
    g_nonbus[1] = (uint64_t)model().tracks[1];
    uint64_t b = (uint64_t)g_nonbus, e = b + 16;
    memcpy(g_list + 224, &b, 8);
    memcpy(g_list + 232, &e, 8);
    int32_t one = 1;
    memcpy(g_events[1] + 136, &one, 4);
    memcpy(g_painter + 544, &p, 8);
    seqpads_set_painter((uint64_t)g_painter);
}

uint8_t answer(int i) {
    const uint8_t* r = (const uint8_t*)seqpads_seq_hook((uint64_t)model().project, i);
    return r[1168];
}

} // namespace

TEST_F(FollowTest, SeqPadsLightOnlySequencesWithEvents) {
    seqpads_setup();
    // before the first refill every existing sequence lights
    EXPECT_EQ(answer(0), 1);
    EXPECT_EQ(answer(2), 1);
    EXPECT_EQ(answer(4), 0); // beyond the count
    EXPECT_EQ(answer(-1), 0);
    EXPECT_EQ(answer(200), 0);
    g_painter[584] = 1; // SEQ mode opens
    seqpads_poll();
    EXPECT_EQ(seqpads_request(), 3);
    ts_run_ui();
    EXPECT_EQ(answer(0), 0);
    EXPECT_EQ(answer(1), 1);
    EXPECT_EQ(answer(2), 0); // events only on a bus track
    // kept open: throttled for 200 ms
    seqpads_poll();
    EXPECT_EQ(seqpads_request(), 0);
    // a load lights everything again and asks for a full refill
    seqpads_loaded();
    EXPECT_EQ(seqpads_has_events(2), 1);
    seqpads_poll();
    EXPECT_EQ(seqpads_request(), 2);
    // a pending request is not posted twice
    seqpads_poll();
    EXPECT_EQ(ts_run_ui(), 1);
    EXPECT_EQ(seqpads_has_events(2), 0);
}

// A refill job the UI thread never ran is posted again once it is 2 s old, not before.
TEST_F(FollowTest, SeqPadsRefillNotRunIsPostedAgainAfterTwoSeconds) {
    seqpads_setup();
    g_painter[584] = 1; // SEQ mode opens
    seqpads_poll();
    EXPECT_EQ(seqpads_request(), 3);
    struct {
        int64_t aged; // ms the waiting post is made older by before the poll
        int posts;    // jobs waiting after the poll
    } steps[] = {{250, 1}, {1000, 1}, {300, 1}, {500, 2}, {10, 2}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.aged);
        seqpads_age_for_test(st.aged);
        seqpads_poll();
        EXPECT_EQ(ts_ui_waiting(), st.posts);
    }
    EXPECT_EQ(seqpads_request(), 3);
    EXPECT_EQ(ts_run_ui(), 2);
    EXPECT_EQ(seqpads_request(), 0);
    EXPECT_EQ(answer(0), 0);
    EXPECT_EQ(answer(1), 1);
}

TEST_F(FollowTest, SeqPadAnswerClearsThePaintersFlag) {
    seqpads_setup();
    const int32_t set = 1;
    memcpy(g_painter + 596, &set, 4);
    answer(1);
    int32_t clear;
    memcpy(&clear, g_painter + 596, 4);
    EXPECT_EQ(clear, 0);
}

// The selection-grid thread is what runs the two polls: its pass alone ends a queue and refills.
TEST_F(FollowTest, GridThreadPassEndsAQueueAfterStopAndRefillsSeqPads) {
    seqpads_setup();
    selgrid_peers p{};
    p.overlay = [](int, const uint32_t*, int) {};
    selgrid_attach_for_test(&p);
    g_ts.queued_seq.store(2);
    model().playing = 1;
    g_painter[584] = 1; // SEQ mode open
    EXPECT_EQ(answer(2), 1); // before a refill every sequence lights
    selgrid_pass_for_test();
    EXPECT_EQ(g_ts.queued_seq.load(), 2); // still playing: stays queued
    EXPECT_EQ(seqpads_request(), 3);
    ts_run_ui();
    EXPECT_EQ(answer(2), 0);
    EXPECT_EQ(answer(1), 1);
    model().playing = 0; // STOP
    selgrid_pass_for_test();
    EXPECT_EQ(g_ts.queued_seq.load(), -1);
    EXPECT_GE(ts_run_ui(), 1); // the refresh that takes the red frame away
    EXPECT_EQ(selgrid_shown(), 0);
}
