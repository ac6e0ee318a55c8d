// Resample keeping chops: a snapshot of the source pad's chops before a pad render, mapped onto
// the new sample and written through the host's chop editing afterwards.
#pragma once
#include "core/api.h"
#include "sampling/chopfix.h"

namespace rschops_off {
constexpr uint64_t play_region = 0x2812f10;
constexpr uint64_t ctx_open = 0x29505a0;
constexpr uint64_t chop_make = 0x2949dd0;
constexpr uint64_t ctx_add = 0x294d6c0;
constexpr uint64_t chop_release = 0x294a7f0;
constexpr uint64_t ctx_apply = 0x2942010;
constexpr uint64_t wav_write = 0x1dd33b0;
constexpr uint64_t ctx_close = 0x294f480;
constexpr uint64_t text_free = 0xf0a290;
} // namespace rschops_off

struct rschops_entry {
    int64_t start, end, inner;
};


ZOV_WEAK void rschops_init(uint64_t base);
ZOV_API void rschops_snapshot(uint64_t instrument);
ZOV_API int rschops_map(uint64_t sample, uint32_t tail, rschops_entry* out);
ZOV_API void rschops_write(uint64_t destination, uint64_t sample, uint32_t tail);
ZOV_API void rschops_clear();

// Tests: the snapshot as taken.
int rschops_snapshot_for_test(rschops_entry* out, int64_t* region_start, int64_t* region_end,
                              int* reverse);
