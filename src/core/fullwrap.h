// Wraps (entries in fullwrap_entry.inc) whose host function may take a record pointer in x8 or floats in v0-v7: an assembly
// entry saves every argument register for stock and keeps stock's results past the notices,
// which the C++ handlers in between are free to clobber.
#pragma once
#include <cstdint>

// The entry's frame as the C++ halves see it: arguments before stock, results after it.
struct zov_wrap_regs {
    uint64_t x[9];   // x0-x8 (after stock: x0-x1 its results)
    uint64_t stock;  // the stock function the entry calls, as the first half gave it
    uint64_t q[8][2]; // q0-q7 (after stock: q0-q3 its results)
};
static_assert(sizeof(zov_wrap_regs) == 208, "the frame of the entries in fullwrap_entry.inc");
