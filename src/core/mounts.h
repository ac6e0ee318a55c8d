// The escapes of the system's mount table: it writes a blank, a tab, a line feed and a backslash
// as three octal digits after a backslash, and nothing else. Decoding any other octal could cut a
// path (\000) or add a separator (\057).
#pragma once
#include <cstring>

// The character of the escape whose three digits begin at p, or 0 when they are none of the four.
inline char zov_mount_escape(const char* p) {
    static const struct {
        char code[4];
        char c;
    } k_escapes[] = {{"040", ' '}, {"011", '\t'}, {"012", '\n'}, {"134", '\\'}};
    for (const auto& e : k_escapes)
        if (strncmp(p, e.code, 3) == 0) return e.c;
    return 0;
}
