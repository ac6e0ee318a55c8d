// STOP on the Riruve Record screen stops the running recording and leaves the screen open.
#pragma once
#include "core/api.h"

namespace srstop_off {
constexpr uint64_t stop_routine = 0x14ab550; // the mode manager's STOP routine (12 words)
constexpr uint64_t prm_stop = 0x15535e0;     // PadRecordMode stop
constexpr uint64_t prm_vt = 0x6d8df40;       // PadRecordMode vtable
constexpr uint64_t manager = 48, mode = 128, prm = 864;
constexpr int mode_riruve_record = 0x20a8;
} // namespace srstop_off

// The routine's stock words, word 0 first.
extern const uint32_t k_srstop_stock[12];

ZOV_WEAK void srstop_init(uint64_t base);
ZOV_API void srstop_hook(uint64_t object, uint64_t flags);

// Tests: forget the install, and take the base for the handler without patching.
void srstop_reset_for_test(uint64_t base);
