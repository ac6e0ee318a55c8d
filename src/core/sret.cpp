// The test build's stand-in for the AArch64 shim: on x86_64 the hidden result pointer is the
// first argument register, so a plain call with (result, argument) is the same contract.
#include "core/start.h"

#if !defined(__aarch64__)
uint64_t zov_call_sret(uint64_t fn, void* result, uint64_t arg) {
    using sret_fn = uint64_t (*)(void*, uint64_t);
    return reinterpret_cast<sret_fn>(fn)(result, arg);
}
#endif
