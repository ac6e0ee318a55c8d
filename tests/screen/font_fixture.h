// A fake host image of the real size whose embedded font is DejaVu Sans, opened by the text
// module for the whole suite: pictures under test are drawn with a real font.
#pragma once
#include "fakehost.h"
#include "screen/text.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

inline std::string dejavu() {
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Font : ::testing::Test {
    static inline fake_host host;
    static void SetUpTestSuite() {
        host = fakehost_create();
        std::string f = dejavu();
        ASSERT_FALSE(f.empty());
        memcpy(reinterpret_cast<void*>(host.base + k_font_offset), f.data(), f.size());
        text_reset_for_test();
        ASSERT_EQ(text_init(host.base), 0);
    }
    static void TearDownTestSuite() { text_reset_for_test(); }
};
