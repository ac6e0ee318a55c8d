// Linkage of the library's entry points.
#pragma once
#include <cstdint>
#include <cstddef>

// An entry point other modules or the loader reach; the export map decides what leaves the library.
#define ZOV_API extern "C" __attribute__((visibility("default")))
// A module that may not be linked yet: its address is null until it lands, and callers skip it.
#define ZOV_WEAK extern "C" __attribute__((weak, visibility("default")))
