#include "screen/monitor.h"
#include "testenv.h"

#include <gtest/gtest.h>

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

} // namespace
