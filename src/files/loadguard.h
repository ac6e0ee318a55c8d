// The load guard: a project or kit load that would not fit in the free memory is refused with a
// notice instead of running the device out of memory.
#pragma once
#include "core/api.h"

namespace loadguard_off {
constexpr uint64_t load = 0x14fc6a0; // (controller, path string, kind: 0 project, else kit)
} // namespace loadguard_off

ZOV_WEAK void loadguard_init(uint64_t base);
ZOV_API uint64_t loadguard_load(uint64_t controller, uint64_t path, uint64_t kind);
// How many loads the guard has refused so far: a caller compares it before and after its load.
ZOV_API unsigned loadguard_refusals();
// Size in whole MiB: a gzip file by its stored uncompressed size, any other by its length;
// -1 when it cannot be measured.
ZOV_API long loadguard_file_mib(const char* path);

// need = max(S, (56 S - 40 C) / 10) + 150, in MiB.
long loadguard_need(long s, long c);
// Tests: the wrap as if placed, with the host's load as the stock pointer; and as before init.
void loadguard_attach_for_test(uint64_t base);
void loadguard_reset_for_test();
