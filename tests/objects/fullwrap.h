// The full wraps' test stock and caller (AArch64 only): see fullwrap_stub.S.
#pragma once
#include "core/fullwrap.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#if defined(__aarch64__)
extern "C" uint64_t fullwrap_stub(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t);
extern "C" void fullwrap_call(const void* fn, const zov_wrap_regs* in, zov_wrap_regs* out);

// Every argument register distinct, x8 at a record; after the call: what stock saw and gave.
inline void expect_whole_call(const void* entry, uint64_t x0) {
    alignas(16) uint64_t record[12] = {};
    zov_wrap_regs in{}, out{};
    for (int i = 0; i < 8; i++) in.x[i] = 0x1000 + (uint64_t)i;
    in.x[0] = x0;
    in.x[8] = (uint64_t)record;
    for (int i = 0; i < 8; i++) in.q[i][0] = in.q[i][1] = 0x4000000000000000ull + (uint64_t)i;
    fullwrap_call(entry, &in, &out);
    for (int i = 0; i < 8; i++) EXPECT_EQ(record[i], in.x[i]) << "stock's x" << i;
    EXPECT_EQ(memcmp(&record[8], in.q[0], 16), 0) << "stock's q0";
    EXPECT_EQ(memcmp(&record[10], in.q[7], 16), 0) << "stock's q7";
    EXPECT_EQ(out.x[0], x0 + 1);
    EXPECT_EQ(out.x[1], 0x5151u);
    EXPECT_EQ(memcmp(out.q[0], in.q[0], 16), 0) << "q0 back from stock";
    EXPECT_EQ(memcmp(out.q[1], in.q[7], 16), 0) << "q1 back from stock";
    EXPECT_EQ(memcmp(out.q[2], in.q[6], 16), 0) << "q2 back from stock";
    EXPECT_EQ(memcmp(out.q[3], in.q[5], 16), 0) << "q3 back from stock";
}
#endif
