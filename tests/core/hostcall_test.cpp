// The host reads several modules share: a pad's mute group from its parameter, and which slots of
// an insert chain hold an effect.
#include "core/hostcall.h"
#include "fakehost.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

float g_value = 0;
// Lets a test tell a zero answered by the host from a zero given without asking it.
int g_param_calls = 0;
uint32_t g_seen_pad = 0, g_seen_id = 0;
float f_pad_param(uint64_t, uint32_t pad, uint32_t id) {
    g_param_calls++;
    g_seen_pad = pad;
    g_seen_id = id;
    return g_value;
}
uint32_t g_count = 0, g_filled = 0;
uint32_t f_insert_count(uint64_t) {
    return g_count;
}
uint64_t f_insert_effect(uint64_t, uint32_t slot) {
    // The slot < 32 test comes first because shifting a 32-bit value by 32 or more is undefined.
    return slot < 32 && (g_filled >> slot) & 1 ? 0x1000 + slot : 0;
}

struct HostReads : ::testing::Test {
    fake_host h;
    void SetUp() override {
        h = fakehost_create();
        fakehost_fn(h, host_off::pad_param, f_pad_param);
        fakehost_fn(h, host_off::insert_count, f_insert_count);
        fakehost_fn(h, host_off::insert_effect, f_insert_effect);
        hostcall_init(h.base);
        // The globals outlive each fixture, so the count starts again here.
        g_param_calls = 0;
    }
    void TearDown() override {
        // Drops the base before the image behind it goes away; zero means no host.
        hostcall_init(0);
        fakehost_destroy(h);
    }
};

TEST_F(HostReads, MuteGroupRoundsTheParameterAndKeepsItFromOffToThirtyTwo) {
    const struct {
        float value;
        int group;
    } rows[] = {
        {0.0f, 0},  {1.0f / 32, 1}, {5.4f / 32, 5}, {5.6f / 32, 6}, {0.5f, 16},     {1.0f, 32},
        {1.5f, 32}, {-0.2f, 0},     {NAN, 0},       {INFINITY, 0},  {-INFINITY, 0},
    };
    // The group is the value times 32, rounded: 5.4 gives 5 and 5.6 gives 6. Finite values are
    // held to 0..32, so 1.5 gives 32, but positive infinity gives 0 like NAN.
    for (const auto& r : rows) {
        g_value = r.value;
        EXPECT_EQ(hostcall_mute_group(0x5000, 7), r.group) << r.value;
        EXPECT_EQ(g_seen_pad, 7u);
        EXPECT_EQ(g_seen_id, k_param_mute_group);
    }
}

TEST_F(HostReads, MuteGroupAsksTheHostNothingWithoutAProgramOrForAPadOutOfRange) {
    g_value = 0.5f;
    EXPECT_EQ(hostcall_mute_group(0, 3), 0);
    EXPECT_EQ(hostcall_mute_group(0x5000, -1), 0);
    EXPECT_EQ(hostcall_mute_group(0x5000, 128), 0);
    EXPECT_EQ(g_param_calls, 0);
    // 127 is the last valid pad and the first call here to reach the host: 0.5 * 32 = 16.
    EXPECT_EQ(hostcall_mute_group(0x5000, 127), 16);
    hostcall_init(0);
    EXPECT_EQ(hostcall_mute_group(0x5000, 3), 0) << "no host";
    // Still one call, so with no base the host function was not reached.
    EXPECT_EQ(g_param_calls, 1);
}

TEST_F(HostReads, InsertsUsedMarksTheFilledSlotsOfTheFirstEight) {
    const struct {
        uint32_t count, filled, mask;
    } rows[] = {
        {4, 0b1010, 0b1010}, {0, 0xff, 0},    {2, 0b111, 0b11},
        {12, 0xfff, 0xff},   {8, 0x80, 0x80}, {4, 0, 0},
    };
    // A slot counts if it lies below the chain's count, below eight, and holds an effect. With
    // count 2 and filled 0b111 the third effect is left out; with 12 filled slots the mask stops
    // at 0xff.
    for (const auto& r : rows) {
        g_count = r.count;
        g_filled = r.filled;
        EXPECT_EQ(hostcall_inserts_used(0x6000), r.mask) << r.count << " " << r.filled;
    }
    g_count = 4;
    g_filled = 0xf;
    EXPECT_EQ(hostcall_inserts_used(0), 0u) << "no chain";
    hostcall_init(0);
    EXPECT_EQ(hostcall_inserts_used(0x6000), 0u) << "no host";
}

} // namespace
