// Module threads at start-up: a thread that cannot be started is logged and its module says what
// it does without it; the command watcher exists only in debug mode.
#include "../screen/font_fixture.h"
#include "core/context.h"
#include "core/start.h"
#include "core/synth.h"
#include "core/thread.h"
#include "files/browse.h"
#include "files/newfolder.h"
#include "files/recover.h"
#include "files/storage.h"
#include "screen/dialog.h"
#include "screen/monitor.h"
#include "screen/overlay.h"
#include "testenv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
int g_refuse;                          // 1: every start fails
std::vector<void* (*)(void*)> g_started; // what was asked to run
} // namespace

// Stands in for the thread helper: nothing really starts, and a start can be refused.
int zov_thread_start(void* (*fn)(void*), void*, const char*) {
    g_started.push_back(fn);
    return g_refuse ? -1 : 0;
}

namespace {

bool has(const std::string& log, const char* line) { return log.find(line) != std::string::npos; }

// The host process has FreeType loaded; this binary does not link it.
struct ThreadStart : Font {
    static void SetUpTestSuite() {
        ASSERT_NE(dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr);
        Font::SetUpTestSuite();
    }
};

TEST_F(ThreadStart, AFailedStartIsLoggedAndTheModuleKnowsItHasNoThread) {
    test_root root;
    g_refuse = 1;
    g_started.clear();
    EXPECT_EQ(context_init(host.base), -1);
    overlay_init();
    dialog_init();
    monitor_init(host.base);
    EXPECT_EQ(g_started.size(), 4u);
    const std::string log = log_text();
    for (const char* line : {"context: finder thread create failed\n", "overlay: thread create failed\n",
                             "dialog: thread create failed\n", "monitor: thread create failed, no bar\n"})
        EXPECT_TRUE(has(log, line)) << line << log;
    // No "init" line claims a running module.
    EXPECT_FALSE(has(log, "monitor: init"));
    EXPECT_FALSE(has(log, "overlay: init"));
    // Without its thread nobody would draw or close a dialog: none opens.
    dialog_thread_up_for_test(0);
    dialog_request r{};
    r.title = "Question";
    r.b2_label = "No";
    r.b3_label = "Yes";
    EXPECT_EQ(dialog_ask(&r), -1);
    EXPECT_TRUE(has(log_text(), "dialog: not asked, no dialog thread\n"));
    g_refuse = 0;
}

// Inits that start their thread whatever else they place: a refused start is said in a line.
TEST(RefusedStart, ModulesSayTheirThreadWasNotStarted) {
    test_root root;
    fake_host h = fakehost_create(0x3000000);
    const struct {
        void (*init)(uint64_t);
        const char* line;
    } cases[] = {
        {recover_init, "recover: thread not started\n"},     {browse_init, "browse: thread not started\n"},
        {newfolder_init, "newfolder: thread not started\n"}, {storage_init, "storage: thread not started\n"},
    };
    g_refuse = 1;
    for (const auto& c : cases) {
        g_started.clear();
        c.init(h.base);
        EXPECT_EQ(g_started.size(), 1u) << c.line;
        EXPECT_TRUE(has(log_text(), c.line)) << c.line << log_text();
    }
    g_refuse = 0;
    fakehost_destroy(h);
}

TEST(Watcher, RunsOnlyInDebugMode) {
    test_root root;
    fake_host h = fakehost_create(0x3000000);
    for (int debug : {0, 1}) {
        g_started.clear();
        start_run_inits(h.base, debug);
        int watchers = 0;
        for (auto fn : g_started) watchers += fn == synth_watcher;
        EXPECT_EQ(watchers, debug) << "debug=" << debug;
    }
    EXPECT_TRUE(has(log_text(), "synth: watcher on "));
    fakehost_destroy(h);
}

} // namespace
