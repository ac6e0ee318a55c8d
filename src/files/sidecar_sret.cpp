// The test build's stand-ins for the AArch64 shims: on x86_64 the hidden result pointer is the
// first argument register and comes back in the result register.
#include "files/sidecar.h"
#include "files/sidecar_mod.h"

#include <cstdint>

#if !defined(__aarch64__)
void* sidecar_load_hook(void* result, uint64_t object, uint64_t path) {
    sidecar_load_body(object, path, result);
    return result;
}

extern "C" void sidecar_call_load(uint64_t fn, void* result, uint64_t object, uint64_t path) {
    using load_fn = void* (*)(void*, uint64_t, uint64_t);
    reinterpret_cast<load_fn>(fn)(result, object, path);
}
#endif
