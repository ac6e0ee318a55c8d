// Host texts (track names, bus names) as log lines may carry them: control characters and the
// backslash written as escapes, so a name cannot forge or break a line.
#pragma once
#include <cstddef>
#include <cstdio>

inline const char* log_text_escape(const char* in, char* out, size_t size) {
    if (!out || !size)
        return "";
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in ? in : ""); *p; p++) {
        char esc[5];
        int len;
        if (*p == '\\') {
            esc[0] = esc[1] = '\\';
            len = 2;
        } else if (*p < 0x20 || *p == 0x7f) {
            len = snprintf(esc, sizeof esc, "\\x%02x", *p);
        } else {
            esc[0] = (char)*p;
            len = 1;
        }
        if (n + (size_t)len >= size)
            break;
        for (int i = 0; i < len; i++)
            out[n++] = esc[i];
    }
    out[n] = 0;
    return out;
}
