// Injected and real input in debug mode: the command watcher's events and the input thread's
// take turns through the dispatchers; outside debug mode nothing is locked.
#include "core/dispatch.h"
#include "core/start.h"
#include "core/synth.h"
#include "testenv.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

std::atomic<int> g_inside{0}, g_overlaps{0}, g_calls{0};
std::atomic<bool> g_meet{false}; // the handler waits (up to 2 s) until a second call has come in

// The first handler the note dispatcher asks: flags two threads inside at once.
int flag_overlap() {
    if (g_inside.fetch_add(1) > 0) g_overlaps++;
    g_calls++;
    if (g_meet.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (g_calls.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_inside.fetch_sub(1);
    return 0;
}

// The host's MIDI input dispatch as the watcher reaches it: the record goes to the note parser.
void fake_dispatch(uint64_t parser, const uint8_t* message) {
    zov_note_hook(parser, message[1], (message[0] & 0xf0) == 0x80 ? 0 : message[2]);
}

struct InputTurn : ::testing::Test {
    test_root root;
    void SetUp() override {
        dispatch_reset_for_test();
        input_turn_reset_for_test(0);
        g_inside = g_overlaps = g_calls = 0;
        g_meet = false;
        zov_note_hook(0x5000, 60, 0); // the input object becomes known, as after real input
        g_calls = 0;
        g_host.midi_dispatch = (uint64_t)fake_dispatch;
    }
    void TearDown() override {
        zov_debug = 0;
        g_host.midi_dispatch = 0;
        dispatch_reset_for_test();
        input_turn_reset_for_test(0);
    }
};

} // namespace

extern "C" int tuner_note(int, int) { return flag_overlap(); }

TEST_F(InputTurn, WatcherAndInputThreadNeverOverlapInDebugMode) {
    zov_debug = 1;
    // A loaded machine can keep the holder off the CPU for 100 ms, and then the give-up is right:
    // only a wait that never ends may end this one.
    input_turn_reset_for_test(20000);
    constexpr int k_rounds = 300;
    std::thread watcher([] {
        for (int i = 0; i < k_rounds; i++) synth_dispatch(i & 1 ? 0x80 : 0x90, 49, 127);
    });
    std::thread input([] {
        for (int i = 0; i < k_rounds; i++) zov_note_hook(0x5000, 49, i & 1 ? 0 : 127);
    });
    watcher.join();
    input.join();
    EXPECT_EQ(g_calls.load(), 2 * k_rounds);
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(log_text().find("runs unlocked"), std::string::npos);
}

TEST_F(InputTurn, OutsideDebugModeNothingWaits) {
    zov_debug = 0;
    g_meet = true; // each call waits inside until the other is in too: only without a lock
    std::thread a([] { synth_dispatch(0x90, 49, 127); });
    std::thread b([] { zov_note_hook(0x5000, 49, 0); });
    a.join();
    b.join();
    EXPECT_EQ(g_calls.load(), 2);
    EXPECT_EQ(g_overlaps.load(), 1);
}

TEST_F(InputTurn, AnEventThatWaitsOver100msRunsUnlockedAndSaysSoOnce) {
    zov_debug = 1;
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        const int t = input_turn_take();
        ASSERT_EQ(t, 1);
        holding = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        input_turn_give(t);
    });
    while (!holding.load()) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    zov_note_hook(0x5000, 49, 127);
    zov_note_hook(0x5000, 49, 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    done = true;
    holder.join();
    EXPECT_EQ(g_calls.load(), 2); // both ran while the turn was held elsewhere
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    const std::string log = log_text();
    const std::string line = "synth: input waited over 100 ms for its turn, event runs unlocked\n";
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line));
}
