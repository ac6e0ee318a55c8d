/*
 * Posts UI jobs through the faked host call table, runs the queue by hand with run_ui(), and
 * checks how often and with which bytes each job ran. seen() and latest() are the job bodies; both
 * append to g_seen, which SetUp empties.
 */
#include "core/hostcall.h"
#include "core/uijob.h"
#include "fixture.h"
#include "recorder.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::pair<uint64_t, uint64_t>> g_seen;
void seen(void* data) {
    auto* d = static_cast<uint64_t*>(data);
    g_seen.emplace_back(d[0], d[1]);
}

struct UiJob : ::testing::Test {
    void SetUp() override {
        lay_host();
        g_seen.clear();
    }
};

TEST_F(UiJob, HostCopyRunsWithTheCapturedBytesOnce) {
    ASSERT_EQ(ui_job_post(seen), 0);
    ASSERT_EQ(ui_job_post(seen, 7, 0xfedcba9876543210ull), 0);
    ASSERT_EQ(ui_queue().size(), 2u);
    EXPECT_EQ(run_ui(), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(g_seen[1], std::make_pair(uint64_t{7}, uint64_t{0xfedcba9876543210ull}));
    EXPECT_EQ(run_ui(), 0);
}

TEST_F(UiJob, SameTemplateTwiceGivesTwoIndependentCopies) {
    static const ui_job tmpl{{1, 2}, zov_job_copy, seen};
    ui_job a = tmpl, b = tmpl;
    b.data[0] = 3;
    g_hc.ui_post(&a);
    g_hc.ui_post(&b);
    a.data[0] = b.data[0] = 99; // the poster's stack may change once posted
    run_ui();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].first, 1u);
    EXPECT_EQ(g_seen[1].first, 3u);
}

// Operation 2 is the one that copies; the others must return 0 and leave the destination's marker
// values in place.
TEST_F(UiJob, ManagersChangeNothingForOtherOperations) {
    for (auto* mgr : {zov_job_copy, zov_job_copy_all}) {
        for (int op : {0, 1, 3, 4}) {
            ui_job src{{5, 6}, mgr, seen};
            ui_job dst{{0x11, 0x22}, nullptr, nullptr};
            EXPECT_EQ(mgr(&dst, &src, op), 0u);
            EXPECT_EQ(dst.data[0], 0x11u);
            EXPECT_EQ(dst.data[1], 0x22u);
            EXPECT_EQ(dst.manager, nullptr);
        }
    }
    ui_job src{{5, 6}, zov_job_copy, seen}, dst{}, all{};
    zov_job_copy(&dst, &src, 2);
    EXPECT_EQ(dst.data[1], 6u);
    EXPECT_EQ(dst.invoker, nullptr) << "the common manager copies the 16 captured bytes only";
    zov_job_copy_all(&all, &src, 2);
    EXPECT_EQ(all.invoker, &seen);
}

ui_once g_once;
std::atomic<int> g_latest;
void latest(void*) {
    // Frees the kind before the value is read: a request arriving after the read then posts a new
    // job, where the reverse order could lose its value.
    ui_once_begin(g_once);
    g_seen.emplace_back((uint64_t)g_latest.load(), 0);
}

TEST_F(UiJob, OnePendingJobPerKindRunsWithTheNewestValue) {
    for (int v = 1; v <= 5; v++) {
        g_latest.store(v);
        // The first request posts and returns 1; the four after it find that job pending and
        // return 0, yet the job sees 5 because it loads g_latest when it runs.
        EXPECT_EQ(ui_once_post(g_once, latest), v == 1 ? 1 : 0);
    }
    EXPECT_EQ(ui_queue().size(), 1u);
    run_ui();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, 5u);
    // Once the job ran, the next request posts again.
    EXPECT_EQ(ui_once_post(g_once, latest), 1);
    run_ui();
}

TEST_F(UiJob, WithoutAHostNothingIsPostedAndTheKindStaysFree) {
    auto post = g_hc.ui_post;
    g_hc.ui_post = nullptr;
    EXPECT_EQ(ui_job_post(seen), -1);
    EXPECT_EQ(ui_once_post(g_once, latest), -1);
    g_hc.ui_post = post;
    // Returns 1 only if the failed attempt did not leave the kind marked as pending; otherwise
    // this would be 0.
    EXPECT_EQ(ui_once_post(g_once, latest), 1);
    run_ui();
}

} // namespace
