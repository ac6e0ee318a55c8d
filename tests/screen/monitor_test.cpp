#include "core/pcm.h"
#include "font_fixture.h"
#include "screen/monitor.h"
#include "testenv.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

// One second of input: every core given load percent, memory used percent.
monitor_inputs second(int t, int core_load, int mem_pct, unsigned long long xruns = 0,
                      int setting = 2) {
    monitor_inputs in{};
    in.cpu.count = 3;
    for (int i = 0; i < 3; i++) {
        in.cpu.total[i] = (unsigned long long)t * 100;
        in.cpu.busy[i] = (unsigned long long)t * core_load;
    }
    in.mem_total_kb = 1000 * 1024;
    in.mem_avail_kb = (1000 - 10 * mem_pct) * 1024;
    in.underruns = xruns;
    in.setting = setting;
    return in;
}

struct Monitor : ::testing::Test {
    test_root root;
    void SetUp() override { monitor_reset_for_test(); }
};

TEST_F(Monitor, WarnOnlyShowsFromTheThirdBusySecondForTenMore) {
    std::vector<int> shown;
    for (int t = 1; t <= 20; t++) {
        int load = (t >= 2 && t <= 5) ? 85 : 10; // busy seconds 2-5 (loads appear from t 2)
        monitor_second(second(t, load, 10));
        shown.push_back(monitor_shown());
    }
    // Busy seconds at t 2..5: nothing at 2 and 3; shown from 4 until ten seconds after 5.
    for (int t = 1; t <= 20; t++) EXPECT_EQ(shown[t - 1], (t >= 4 && t <= 14) ? 1 : 0) << t;
}

TEST_F(Monitor, MemoryAndUnderrunsRaiseTheWarning) {
    monitor_second(second(1, 10, 85));
    EXPECT_EQ(monitor_shown(), 1);
    // Ten seconds in all, the warning's own included.
    for (int t = 2; t <= 10; t++) monitor_second(second(t, 10, 10));
    EXPECT_EQ(monitor_shown(), 1);
    monitor_second(second(11, 10, 10));
    EXPECT_EQ(monitor_shown(), 0);
    // The under-run count only grows: a change is a new under-run, the same count is none.
    monitor_reset_for_test();
    monitor_second(second(1, 10, 10, 5));
    EXPECT_EQ(monitor_shown(), 0);
    monitor_second(second(2, 10, 10, 6));
    EXPECT_EQ(monitor_shown(), 1);
    // XRUN shows three seconds, each a warning: the bar stays ten seconds past the last.
    for (int t = 3; t <= 13; t++) monitor_second(second(t, 10, 10, 6));
    EXPECT_EQ(monitor_shown(), 1);
    monitor_second(second(14, 10, 10, 6));
    EXPECT_EQ(monitor_shown(), 0);
}

TEST_F(Monitor, SettingAndFlagFile) {
    struct {
        int setting, flag, shown;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {2, 0, 0}, {2, 1, 1}};
    for (auto& c : cases) {
        monitor_reset_for_test();
        monitor_inputs in = second(1, 10, 10, 0, c.setting);
        in.flag_file = c.flag;
        monitor_second(in);
        EXPECT_EQ(monitor_shown(), c.shown) << c.setting << " " << c.flag;
    }
}

TEST_F(Monitor, ReadsProcFiles) {
    write_file(root.path("stat"), "cpu  10 0 10 70 10 0 0 0\ncpu0 5 0 5 35 5 0 0 0\nintr 1 2\n");
    monitor_sample s;
    EXPECT_EQ(monitor_read_stat(root.path("stat").c_str(), &s), 2);
    EXPECT_EQ(s.total[0], 100u);
    EXPECT_EQ(s.busy[0], 20u);
    write_file(root.path("stat1"), "cpu  10 0 10 70 10 0 0 0\n");
    EXPECT_EQ(monitor_read_stat(root.path("stat1").c_str(), &s), 1);
    write_file(root.path("meminfo"), "MemTotal:  2048 kB\nMemAvailable: 1024 kB\n");
    EXPECT_EQ(monitor_read_status(root.path("meminfo").c_str(), "MemTotal"), 2048);
    EXPECT_EQ(monitor_read_status(root.path("meminfo").c_str(), "MemFree"), 0);
    EXPECT_EQ(monitor_read_stat(root.path("none").c_str(), &s), 0);
}

// The host's writes reach a stand-in ALSA through the interposer; the stand-in answers with
// whatever the test sets.
snd_pcm_sframes_t g_write_result;
snd_pcm_sframes_t fake_writei(snd_pcm_t*, const void*, snd_pcm_uframes_t) { return g_write_result; }

struct MonitorAudio : Font {
    test_root root;
    pcm_writei_fn saved = nullptr;
    void SetUp() override {
        monitor_reset_for_test();
        for (auto* c : {&pcm_counters().underruns, &pcm_counters().busy, &pcm_counters().period,
                        &pcm_counters().peak, &pcm_counters().resume, &pcm_counters().last_entry})
            c->store(0);
        saved = pcm_next().writei.exchange(fake_writei);
    }
    void TearDown() override { pcm_next().writei.store(saved); }
    // One second of the monitor with the audio figures the interposers counted.
    void tick(int t) {
        monitor_inputs in = second(t, 10, 10);
        monitor_take_audio(&in);
        monitor_second(in);
    }
    // Pixels of the bar's left end (where "XRUN" goes) unlike the background.
    int marked_left() {
        const uint32_t* p = monitor_picture();
        int n = 0;
        for (int y = 0; y < 13; y++)
            for (int x = 0; x < 40; x++) n += p[y * 320 + x] != 0xff7f00;
        return n;
    }
};

TEST_F(MonitorAudio, AnUnderrunThroughTheInterposerShowsXrunAndRaisesTheBar) {
    int16_t period[256 * 2] = {};
    tick(1);
    EXPECT_EQ(monitor_shown(), 0); // Warn Only, nothing to warn about
    g_write_result = -EPIPE;
    EXPECT_EQ(snd_pcm_writei(nullptr, period, 256), -EPIPE);
    tick(2);
    ASSERT_EQ(monitor_shown(), 1);
    EXPECT_GT(marked_left(), 20) << "XRUN at the left end";
    tick(3);
    tick(4);
    EXPECT_GT(marked_left(), 20) << "XRUN for three seconds";
    tick(5);
    EXPECT_EQ(monitor_shown(), 1) << "the warning keeps the bar";
    EXPECT_EQ(marked_left(), 0) << "XRUN gone after three seconds";
}

TEST_F(MonitorAudio, TheFifthSecondLogsTheAudioLoadOfThePeriodsThatRan) {
    int16_t period[256 * 2] = {};
    for (int t = 1; t <= 4; t++) {
        monitor_inputs in = second(t, 10, 10, 0, 1); // On
        monitor_take_audio(&in);
        monitor_second(in);
    }
    // The host takes 20 ms per buffer between writes; the write itself returns at once.
    g_write_result = 256;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(snd_pcm_writei(nullptr, period, 256), 256);
        usleep(20000);
    }
    ASSERT_EQ(snd_pcm_writei(nullptr, period, 256), 256);
    monitor_inputs in = second(5, 10, 10, 0, 1);
    monitor_take_audio(&in);
    EXPECT_GT(in.period_ns, 100000000ull);
    EXPECT_GE(in.peak_ns, 20000000ull);
    EXPECT_EQ(pcm_counters().busy.load(), 0u) << "taken and set back to 0";
    monitor_second(in);
    std::smatch m;
    const std::string log = log_text();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("mon: cpu=.* dsp=(-?[0-9]+)% peak=([0-9.]+)ms")))
        << log;
    const int dsp = std::stoi(m[1]);
    EXPECT_GE(dsp, 1);
    EXPECT_LE(dsp, 100);
    EXPECT_GE(std::stod(m[2]), 20.0);
}

} // namespace
