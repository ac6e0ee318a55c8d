// A fake host image of the real size whose embedded font is DejaVu Sans, opened by the text
// module for the whole suite: pictures under test are drawn with a real font.
#pragma once
#include "fakehost.h"
#include "font_host.h"

#include <gtest/gtest.h>

struct Font : ::testing::Test {
    static inline fake_host host;
    static void SetUpTestSuite() {
        host = fakehost_create();
        ASSERT_TRUE(font_lay(host.base));
    }
    static void TearDownTestSuite() { text_reset_for_test(); }
};
