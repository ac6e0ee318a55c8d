// The library's one text log: a line per event, flushed at once, rotated at 2 MiB.
// The text is written as given: callers pass the whole line, "prefix: text\n", line break included.
#pragma once
#include "core/api.h"

ZOV_API void zov_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Forget the open stream, so the next line reopens the file (tests that move the paths).
void log_reset_for_test();
