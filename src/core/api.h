// Linkage of the library's entry points.
#pragma once
#include <cstdint>
#include <cstddef>

// An entry point other modules or the loader reach; the export map decides what leaves the library.
#define ZOV_API extern "C" __attribute__((visibility("default")))
// A declaration, in its owner's header, that a caller may find unlinked: its address is null and
// the caller skips it. The product defines every one but those of features not built yet (the
// exports test holds that list). A test's own calls are strong, so they pull the module in.
// A definition a test may replace with its own stand-in while it links the rest of the module.
#define ZOV_REPLACEABLE __attribute__((weak))
#ifdef ZOV_TEST_CALLER
#define ZOV_WEAK ZOV_API
#else
#define ZOV_WEAK extern "C" __attribute__((weak, visibility("default")))
#endif
