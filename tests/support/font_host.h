// A fake host image whose embedded font is DejaVu Sans, opened by the text module for as long as
// the object lives: text needs FreeType in the process and a font in a host image.
#pragma once
#include "fakehost.h"
#include "screen/text.h"

#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <vector>

struct font_host {
    fake_host host;
    bool ok = false;
    font_host() {
        dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL);
        std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        std::vector<char> font((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        host = fakehost_create();
        if (font.empty()) return;
        memcpy(reinterpret_cast<void*>(host.base + k_font_offset), font.data(), font.size());
        text_reset_for_test();
        ok = text_init(host.base) == 0;
    }
    ~font_host() {
        text_reset_for_test();
        fakehost_destroy(host);
    }
};
