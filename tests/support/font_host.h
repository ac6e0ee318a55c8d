// The font a host image embeds, DejaVu Sans, laid at its offset and opened by the text module:
// text needs FreeType in the process and a font in a host image.
#pragma once
#include "fakehost.h"
#include "screen/text.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>

// The font's bytes (empty when it is not installed).
inline std::string font_bytes() {
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Lays the font into the host image at base and opens it afresh; true when the text module took
// it. FreeType is loaded into the process first, as the host has it.
inline bool font_lay(uint64_t base) {
    dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL);
    const std::string font = font_bytes();
    if (font.empty()) return false;
    memcpy(reinterpret_cast<void*>(base + k_font_offset), font.data(), font.size());
    text_reset_for_test();
    return text_init(base) == 0;
}

// A host image of its own with the font open, for as long as the object lives.
struct font_host {
    fake_host host;
    bool ok = false;
    font_host() {
        host = fakehost_create();
        ok = font_lay(host.base);
    }
    ~font_host() {
        text_reset_for_test();
        fakehost_destroy(host);
    }
};
