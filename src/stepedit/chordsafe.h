// Chord-safe time correction: after the host's Time Correct step, notes of one pad that differ
// in tone keep their own ticks instead of being erased as duplicates.
#pragma once
#include "core/api.h"

namespace chordsafe_off {
constexpr uint64_t tc_step = 0x214e800;
constexpr uint64_t quantize = 0x214b610;
constexpr uint64_t find = 0x27cf8d0;
constexpr uint64_t map_insert = 0x19729b0;
} // namespace chordsafe_off

struct chordsafe_entry {
    int32_t kind; // 0 already at q, 1 a move, 2 an erased note
    uint64_t node;
    int64_t old_tick;
    int64_t new_tick; // -1 unplaced
    uint64_t event;
};

ZOV_WEAK void chordsafe_init(uint64_t base, int debug);
ZOV_API uint64_t chordsafe_tc(uint64_t tc, uint64_t a1, uint64_t events, uint64_t moves,
                              uint64_t erased, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API int chordsafe_place_ok(const chordsafe_entry* entries, int count, int index,
                               uint64_t events, uint64_t moves, int64_t t);

// Tests: the state init makes, with the stock step and the two runtime functions given.
using chordsafe_step_fn = void (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t);
void chordsafe_test_set(uint64_t base, int debug, chordsafe_step_fn stock, void* rebalance,
                        void* dealloc);
