// Ducker fix: per bus number, notes which ducker instances ran during one ducking round and
// marks the bus as done when an instance comes round a second time.
#pragma once
#include "core/api.h"

namespace duckfix_off {
constexpr uint64_t fn = 0x24ef9c0;      // the per-instance ducker function (instance, a, b)
constexpr uint64_t inst_bus = 0x1c8;    // instance: its shared bus object
constexpr uint64_t inst_number = 0x1e8; // instance: u32 bus number 0-7
constexpr uint64_t flag_a = 0x1a0;      // bus object: byte per bus number
constexpr uint64_t flag_b = 0x1a8;      // bus object: byte per bus number
} // namespace duckfix_off

constexpr int k_duckfix_buses = 8;
constexpr int k_duckfix_list = 64;

using duckfix_fn = uint64_t (*)(uint64_t instance, uint64_t a, uint64_t b);

ZOV_WEAK void duckfix_init(uint64_t base);
ZOV_API uint64_t duckfix_wrap(uint64_t instance, uint64_t a, uint64_t b);

// Tests: the stock function as a placed wrap would give it, with an empty table.
void duckfix_test_set(duckfix_fn stock);
// Tests: what one bus number's list holds now.
struct duckfix_entry_view {
    uint64_t bus;
    int count;
    uint64_t first;
};
duckfix_entry_view duckfix_entry(int number);
