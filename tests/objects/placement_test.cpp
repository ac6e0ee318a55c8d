// The hooks this core places itself: the project-load wrap and the knob-box redirect.
#include "core/padroute.h"
#include "objfixture.h"
#include "screen/knobval.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Placement, KnobBoxRedirectNeedsTheExpectedCall) {
    test_root root;
    const fake_host& h = obj_host();
    EXPECT_EQ(knobval_init(h.base, 0), -1);
    EXPECT_NE(log_text().find("knobval: "), std::string::npos);
    EXPECT_NE(log_text().find("not the expected BL"), std::string::npos);
    fakehost_bl(h, knobval_off::site, knobval_off::draw);
    log_clear();
    EXPECT_EQ(knobval_init(h.base, 0), 0);
    EXPECT_NE(log_text().find("knobval: call hook installed"), std::string::npos);
    knobval_test_set(0, 0, 0);
}

#if defined(__aarch64__)
uint64_t g_app_seen;
uint64_t stock_load(uint64_t app, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    g_app_seen = app;
    return a1 == 5 ? 0 : 1;
}

// On AArch64 the wrap is placed for real and the host's call goes through it.
TEST(Placement, ProjectLoadWrapRunsStockAndKeepsItsResult) {
    test_root root;
    const fake_host& h = obj_host();
    fakehost_fn(h, k_padroute_load_off, stock_load);
    ASSERT_NE(padroute_init(h.base), nullptr);
    auto host_load = reinterpret_cast<padroute_load_fn>(h.base + k_padroute_load_off);
    arena a(1 << 12);
    const uint64_t app = a.take(256);
    EXPECT_EQ(host_load(app, 5, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g_app_seen, app);
    EXPECT_EQ(padroute_do50(), app);
    EXPECT_EQ(host_load(app, 6, 0, 0, 0, 0, 0, 0), 1u);
    padroute_test_set(0, nullptr);
}
#else
// A refused wrap leaves the load stock: no application object is ever remembered.
TEST(Placement, RefusedProjectLoadWrapKnowsNoProject) {
    test_root root;
    const fake_host& h = obj_host();
    fakehost_word(h, k_padroute_load_off, 0);
    EXPECT_EQ(padroute_init(h.base), nullptr);
    EXPECT_NE(log_text().find("padroute_load: "), std::string::npos);
    EXPECT_EQ(padroute_do50(), 0u);
    EXPECT_EQ(padroute_project(), 0u);
    uint64_t t[16];
    EXPECT_EQ(padroute_drum_tracks(t), 0);
    padroute_test_set(0, nullptr);
}
#endif

} // namespace
