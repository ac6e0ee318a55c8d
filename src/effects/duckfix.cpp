// Ducker fix: the wrap on the ducker's per-instance function. Runs on the audio thread: no locks,
// no allocation, no log lines; the table is that thread's alone.
#include "effects/duckfix.h"

#include "core/patch.h"
#include "core/peek.h"

#include <atomic>
#include <cstring>

namespace {
struct pass_entry {
    uint64_t bus;
    uint64_t instance[k_duckfix_list];
    uint32_t count;
};

pass_entry g_table[k_duckfix_buses];
std::atomic<duckfix_fn> g_stock{nullptr};
std::atomic<uint8_t> g_once{0};

bool listed(const pass_entry& e, uint64_t instance) {
    for (uint32_t i = 0; i < e.count && i < (uint32_t)k_duckfix_list; i++)
        if (e.instance[i] == instance) return true;
    return false;
}

void note_pass(uint64_t instance) {
    if (instance <= k_peek_null_limit) return;
    // Bus pointer at +0x1c8 and the number at +0x1e8 in one read.
    uint8_t fields[duckfix_off::inst_number + 4 - duckfix_off::inst_bus];
    if (zov_peek_mem(instance + duckfix_off::inst_bus, fields, sizeof fields) != 0) return;
    uint64_t bus;
    uint32_t number;
    memcpy(&bus, fields, 8);
    memcpy(&number, fields + (duckfix_off::inst_number - duckfix_off::inst_bus), 4);
    if (bus <= k_peek_null_limit || number >= (uint32_t)k_duckfix_buses) return;
    // Both flag rows (+0x1a0..+0x1af) in one read; the bus object must be readable to be written.
    uint8_t flags[16];
    if (zov_peek_mem(bus + duckfix_off::flag_a, flags, sizeof flags) != 0) return;
    const int a = flags[number] & 1;
    const int b = flags[8 + number] & 1;
    pass_entry& e = g_table[number];
    if (e.bus == bus && !b && a) {
        if (e.count >= (uint32_t)k_duckfix_list || listed(e, instance)) {
            reinterpret_cast<volatile uint8_t*>(bus + duckfix_off::flag_b)[number] = 1;
            e.count = 0;
        }
    } else {
        e.bus = bus;
        e.count = 0;
    }
    e.instance[e.count] = instance;
    e.count++;
}
} // namespace

uint64_t duckfix_wrap(uint64_t instance, uint64_t a, uint64_t b) {
    note_pass(instance);
    duckfix_fn stock = g_stock.load(std::memory_order_acquire);
    return stock ? stock(instance, a, b) : 0;
}

void duckfix_init(uint64_t base) {
    if (g_once.exchange(1)) return;
    void* stock = zov_hook_wrap(base + duckfix_off::fn, reinterpret_cast<void*>(duckfix_wrap),
                                "duckfix");
    g_stock.store(reinterpret_cast<duckfix_fn>(stock), std::memory_order_release);
}

void duckfix_test_set(duckfix_fn stock) {
    memset(g_table, 0, sizeof g_table);
    g_stock.store(stock);
}

duckfix_entry_view duckfix_entry(int number) {
    if (number < 0 || number >= k_duckfix_buses) return {0, 0, 0};
    const pass_entry& e = g_table[number];
    return {e.bus, (int)e.count, e.count ? e.instance[0] : 0};
}
