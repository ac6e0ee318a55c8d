// The debug probes' event ring: claims that never wait, a count of what a full ring dropped, and
// one reader that prints in claim order and frees what it printed.
#include "core/probe_ring.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct event {
    std::atomic<uint32_t> state;
    int value;
};

probe_ring<event, 4> g_ring;

bool put(int value) {
    event* e = probe_claim(g_ring);
    if (!e) return false;
    e->value = value;
    probe_publish(e);
    return true;
}

std::vector<int> drain(int* printed = nullptr) {
    std::vector<int> got;
    const int n = probe_drain(g_ring, [&](const event& e) { got.push_back(e.value); }, "probe");
    if (printed) *printed = n;
    return got;
}

struct ProbeRing : ::testing::Test {
    test_root root;
    void SetUp() override { probe_reset(g_ring); }
};

TEST_F(ProbeRing, AFullRingDropsAndCountsWhatItCouldNotHold) {
    for (int i = 0; i < 4; i++) EXPECT_TRUE(put(i));
    EXPECT_FALSE(put(4));
    EXPECT_FALSE(put(5));
    int printed = 0;
    EXPECT_EQ(drain(&printed), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(printed, 4);
    EXPECT_EQ(log_text(), "probe: 2 events lost (ring full)\n");
    // The count is taken by the drain that reported it.
    log_clear();
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(ProbeRing, DrainKeepsClaimOrderAcrossTheWrap) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; i++) ASSERT_TRUE(put(10 * round + i));
        EXPECT_EQ(drain(), (std::vector<int>{10 * round, 10 * round + 1, 10 * round + 2}));
    }
    EXPECT_EQ(log_text(), "");
}

// A slot claimed but not yet published holds the reader there: the later, published slots come
// out after it, in order, once it is published.
TEST_F(ProbeRing, AClaimedSlotNotYetPublishedHoldsTheReader) {
    event* slow = probe_claim(g_ring);
    ASSERT_NE(slow, nullptr);
    ASSERT_TRUE(put(2));
    ASSERT_TRUE(put(3));
    EXPECT_TRUE(drain().empty());
    slow->value = 1;
    probe_publish(slow);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3}));
}

// A writer stalled between its claim and its publish keeps its slot through a whole lap of the
// ring: a later writer reaching the same slot drops its event instead of sharing the slot.
TEST_F(ProbeRing, AStalledClaimIsNeverHandedToASecondWriter) {
    event* slow = probe_claim(g_ring);
    ASSERT_NE(slow, nullptr);
    for (int i = 1; i < 4; i++) ASSERT_TRUE(put(i));
    EXPECT_TRUE(drain().empty()) << "the stalled slot holds the reader";
    EXPECT_EQ(probe_claim(g_ring), nullptr) << "the next lap meets the stalled slot";
    slow->value = 0;
    probe_publish(slow);
    EXPECT_EQ(drain(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(log_text(), "probe: 1 events lost (ring full)\n");
}

} // namespace
