// The release probe (debug mode): logs every note-off, voice release and 16 Levels pad play
// with the voices involved, through a lock-free ring and its own log thread.
#pragma once
#include "core/api.h"

namespace k5_off {
constexpr uint64_t rel = 0x28697b0;
constexpr uint64_t off = 0x2118460;
constexpr uint64_t play16 = 0x1545050;
constexpr uint64_t off_ra[3] = {0x2118658, 0x2118fc0, 0x2118d08};
} // namespace k5_off

ZOV_WEAK void keys5probe_init(uint64_t base);
ZOV_API uint64_t k5_rel_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t note,
                             uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t k5_off_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t note, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t k5_16l_hook(uint64_t obj, uint64_t pad, float velocity, uint64_t a2,
                             uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// One pass of the log thread: the records printed.
int keys5probe_drain();
// Tests: the probe on with the stock entries at base + offset, no thread, no hooks.
void keys5probe_attach_for_test(uint64_t base);
void keys5probe_test_caller(uint64_t off);
