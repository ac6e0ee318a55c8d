// Free sample names: the host's proposed name skips names whose WAV file already lies in the
// live project's data folder.
#pragma once
#include "core/api.h"

struct host_string;

namespace namepick_off {
constexpr uint64_t name_fn = 0x292f0e0;
constexpr uint64_t number = 0xf28610;
constexpr uint64_t sample_path = 0x120;
constexpr uint64_t sites[11] = {0x165ae38, 0x153ee0c, 0x1494b80, 0x1658320, 0x20af220, 0x20a54f4,
                                0x2f88c80, 0x3a7f690, 0x32b0294, 0x2f17974, 0x3ae2878};
} // namespace namepick_off

ZOV_WEAK void namepick_init(uint64_t base);
// The redirect handler, shaped as the host's function: the name string comes back through the
// indirect-result register. It hands over to namepick_pick with that address. On AArch64 it is an
// assembly shim whose address is placed; elsewhere the result address is the first argument.
#if defined(__aarch64__)
ZOV_API void namepick_name();
#else
ZOV_API void namepick_name(host_string* result, uint64_t object, const host_string* proposed,
                           uint64_t sample);
#endif
// Builds the name into result (uninitialised memory for one host string).
ZOV_API void namepick_pick(host_string* result, uint64_t object, const host_string* proposed,
                           uint64_t sample);

// 1 when the folder holds name.wav (any case) that is not the file own (a last path part).
int namepick_taken(const char* folder, const char* name, const char* own);
// Tests: the live project path the handler asks for (null restores the side file's).
void namepick_set_live_for_test(const char* (*live_xpj)());
// Tests: the host functions the handler calls.
void namepick_attach_for_test(uint64_t base);
