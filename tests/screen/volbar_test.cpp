// The volume bar's label when the font opens only after the compositor's first passes.
#include "display.h"
#include "font_fixture.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

int lit_label_pixels(const fake_display& d, int f) {
    int n = 0;
    for (int y = 213; y < 213 + 10; y++)
        for (int x = 228; x < 228 + 66; x++)
            if (screen_px(d, f, x, y) & 0x808080) n++;
    return n;
}

TEST(VolumeBar, TheLabelIsDrawnOnceTheFontOpensLate) {
    test_root root;
    overlay_reset_for_test();
    text_reset_for_test();
    screen_services::message = 0;
    screen_services::band[0] = screen_services::band[1] = screen_services::band[2] = 0;
    screen_services::riruve_select = 1; // an audio track selected on the main screen
    screen_services::other = 0;
    screen_services::audio = 1;
    screen_services::volume = 0.5f;
    services_install();
    g_now = 10000;
    fake_display d;
    display_open(d, 2);
    host_draw(d, 0, 1);
    host_draw(d, 1, 2);
    flip(d, 0);
    g_now += 1000;
    overlay_thread_pass(); // no face yet: the bar shows without its label
    EXPECT_EQ(lit_label_pixels(d, 0), 0);
    EXPECT_EQ(screen_px(d, 0, 228, 230), 0xffffffu); // the level's first pixel

    fake_host host = fakehost_create();
    std::string font = dejavu();
    ASSERT_FALSE(font.empty());
    memcpy(reinterpret_cast<void*>(host.base + k_font_offset), font.data(), font.size());
    ASSERT_EQ(text_init(host.base), 0);
    overlay_thread_pass();
    flip(d, 1);
    g_now += 1000;
    overlay_thread_pass();
    EXPECT_GT(lit_label_pixels(d, 1), 20);

    overlay_set_services_for_test(nullptr);
    display_close(d);
    overlay_reset_for_test();
    text_reset_for_test();
    screen_services::riruve_select = screen_services::audio = 0;
    screen_services::volume = -1;
}

} // namespace
