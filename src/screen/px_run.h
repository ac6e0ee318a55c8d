// A run of pixels of one colour. The pages draw their fills every pass: a per-pixel loop is left
// unvectorised at -O2 and a copy from a row of the colour becomes a slow string move, while the C
// library's wide-character fill is a 32-bit fill in the machine's widest stores.
#pragma once

#include <cstdint>
#include <cwchar>

static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wmemset fills 32-bit pixels");

inline void px_run(uint32_t* at, int n, uint32_t colour) {
    if (n >= 16) {
        wmemset(reinterpret_cast<wchar_t*>(at), (wchar_t)colour, (size_t)n);
        return;
    }
    for (int i = 0; i < n; i++) at[i] = colour;
}
