// The host's string as its functions take and return it: the text (its own inline buffer when
// short), its length, the inline buffer.
#pragma once
#include <cstdint>

struct host_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
};
