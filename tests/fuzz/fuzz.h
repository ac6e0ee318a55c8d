// What every fuzz target shares: a private root for the fixed paths, file helpers, and a check
// that stops the run so libFuzzer keeps the input that broke a property.
#pragma once
#include "core/log.h"
#include "core/paths.h"
#include "testenv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "fuzz check failed: %s: ", #cond);                 \
            fprintf(stderr, __VA_ARGS__);                                      \
            fputc('\n', stderr);                                               \
            abort();                                                           \
        }                                                                      \
    } while (0)

// One root per process (parallel runs never share files); removed at a normal exit.
inline test_root& fuzz_root() {
    static test_root root;
    return root;
}

inline std::string fuzz_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The log grows by a few lines per input: empty it now and then so a long run stays on the
// quick path (the library rotates it anyway).
inline void fuzz_log_trim() {
    static unsigned n;
    if (++n % 256 == 0) log_clear();
}
