// The audition volume bar (when it shows, what covers it, SHIFT and the K3 window, redraws of its
// level, its label when the font opens late) and a Paint layer, through the fake display.
#include "display.h"
#include "font_fixture.h"
#include "screen/rows.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>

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

    font_host font;
    ASSERT_TRUE(font.ok);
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


constexpr int k_bar_x = 228, k_bar_y = 213, k_bar_w = 74, k_bar_h = 21;

struct Bar : ::testing::Test {
    test_root root;
    fake_display d;
    void SetUp() override {
        overlay_reset_for_test();
        screen_services::message = 0;
        screen_services::band[0] = screen_services::band[1] = screen_services::band[2] = 0;
        screen_services::riruve_select = 1;
        screen_services::other = 0;
        screen_services::audio = 1;
        screen_services::volume = -1;
        services_install();
        overlay_shift(0);
        g_now = 10000;
        display_open(d, 2);
        host_draw(d, 0, 1);
        host_draw(d, 1, 2);
    }
    void TearDown() override {
        overlay_shift(0);
        overlay_set_services_for_test(nullptr);
        display_close(d);
        overlay_reset_for_test();
        screen_services::riruve_select = screen_services::audio = screen_services::other = 0;
        screen_services::volume = -1;
    }
    // The level row's first pixel is white only while the bar is drawn (the host's own pixels
    // here never are).
    bool shown(int f) { return screen_px(d, f, k_bar_x, k_bar_y + 17) == 0xffffffu; }
    // The host draws frame f anew with n light pixels beneath the bar, then shows it.
    void host_frame(int f, int seed, int light) {
        host_draw(d, f, seed);
        for (int i = 0; i < light; i++)
            d.map[f][(size_t)(k_bar_y + 1) * (d.pitch / 4) + k_bar_x + 40 + i] = 0x808080;
        flip(d, f);
    }
};

// The bar first shows on an audio row of Riruve Select; then the host draws its next frame and
// the queries, SHIFT and K3 change as given.
TEST_F(Bar, ShowsOnAnAudioRowUnlessAnotherScreenOrTheHostsPictureCoversIt) {
    const struct {
        const char* what;
        int riruve_select, other, audio, shift, light;
        int k3_ms_ago; // -1: no turn
        bool want;
    } cases[] = {
        {"nothing changed", 1, 0, 1, 0, 0, -1, true},
        {"another screen over it", 1, 1, 1, 0, 0, -1, false},
        {"Riruve Select left", 0, 0, 1, 0, 0, -1, false},
        {"SHIFT held keeps the audio row", 1, 0, 0, 1, 0, -1, true},
        {"not an audio row now", 1, 0, 0, 0, 0, -1, false},
        {"SHIFT held, another screen over it", 1, 1, 1, 1, 0, -1, false},
        {"SHIFT held outside Riruve Select", 0, 0, 1, 1, 0, -1, false},
        {"two light pixels beneath", 1, 0, 1, 0, 2, -1, true},
        {"three light pixels beneath", 1, 0, 1, 0, 3, -1, false},
        {"covered, SHIFT held", 1, 0, 1, 1, 3, -1, true},
        {"covered, K3 turned 999 ms ago", 1, 0, 1, 0, 3, 999, true},
        {"covered, K3 turned 1000 ms ago", 1, 0, 1, 0, 3, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        flip(d, 0);
        g_now += 1000;
        overlay_thread_pass();
        ASSERT_TRUE(shown(0)) << "shown on the audio row first";
        host_frame(1, 2, c.light);
        g_now += 1000;
        screen_services::riruve_select = c.riruve_select;
        screen_services::other = c.other;
        screen_services::audio = c.audio;
        overlay_shift(c.shift);
        if (c.k3_ms_ago >= 0) {
            g_now -= c.k3_ms_ago;
            overlay_note_k3(127);
            g_now += c.k3_ms_ago;
        }
        log_clear();
        overlay_thread_pass();
        EXPECT_EQ(shown(1), c.want);
        if (!c.want) {
            // Taken down: the host's own picture is back beneath it.
            EXPECT_EQ(screen_px(d, 1, k_bar_x, k_bar_y + 17), host_px(k_bar_x, k_bar_y + 17, 2));
        }
        EXPECT_EQ(log_text().find("overlay: vol covered=1") != std::string::npos, c.light > 2);
        // The previous frame holds only the host's picture.
        EXPECT_TRUE(host_intact(d, 0, 1));
    }
}

TEST_F(Bar, TheK3WindowEndsAfterOneSecondAndTheLevelIsRedrawnWhenItChanges) {
    host_frame(0, 1, 5); // covered from the start
    g_now += 1000;
    overlay_thread_pass();
    EXPECT_FALSE(shown(0));
    overlay_note_k3(64); // level 64/127: n = 37
    overlay_thread_pass();
    ASSERT_TRUE(shown(0));
    const int y = k_bar_y + 18;
    EXPECT_EQ(screen_px(d, 0, k_bar_x + 36, y), 0xffffffu);
    EXPECT_EQ(screen_px(d, 0, k_bar_x + 37, y), 0x45454du);
    EXPECT_EQ(screen_px(d, 0, k_bar_x + k_bar_w - 1, y), 0x45454du);
    EXPECT_EQ(screen_px(d, 0, k_bar_x + 10, k_bar_y + 15), 0u) << "black between label and level";
    g_now += 999;
    overlay_thread_pass();
    EXPECT_TRUE(shown(0));
    g_now += 1;
    overlay_thread_pass();
    EXPECT_FALSE(shown(0));

    // Uncovered, the level the host reports is drawn again when it changes.
    host_frame(1, 2, 0);
    g_now += 1000;
    screen_services::volume = 1.0f;
    overlay_thread_pass();
    ASSERT_TRUE(shown(1));
    EXPECT_EQ(screen_px(d, 1, k_bar_x + k_bar_w - 1, y), 0xffffffu);
    screen_services::volume = 0.25f; // n = 19
    overlay_thread_pass();
    EXPECT_EQ(screen_px(d, 1, k_bar_x + 18, y), 0xffffffu);
    EXPECT_EQ(screen_px(d, 1, k_bar_x + 19, y), 0x45454du);
    // Nothing outside the bar's rectangle was touched.
    for (int yy = 0; yy < 240; yy++)
        for (int xx = 0; xx < 320; xx++) {
            const bool in = xx >= k_bar_x && xx < k_bar_x + k_bar_w && yy >= k_bar_y &&
                            yy < k_bar_y + k_bar_h;
            if (!in) {
                ASSERT_EQ(screen_px(d, 1, xx, yy), host_px(xx, yy, 2)) << xx << "," << yy;
            }
        }
}

// A Paint layer is painted into each frame the host shows and taken out of the frame before,
// so the host always finds its own picture in the buffer it draws next.
std::vector<uint32_t*> g_painted;
void paint_box(uint32_t* fb, int stride, int height) {
    g_painted.push_back(fb);
    const auto& l = k_layer_defs[rows_layer_of(5)];
    for (int y = l.y; y < l.y + l.h && y < height; y++)
        for (int x = l.x; x < l.x + l.w; x++) fb[(size_t)y * stride + x] = 0x00ff00;
}
TEST_F(Bar, APaintLayerIsDrawnAtAFlipAndCleanedAtTheNext) {
    screen_services::riruve_select = screen_services::audio = 0;
    const int z = rows_layer_of(5);
    ASSERT_EQ(k_layer_defs[z].kind, OVK_PAINT);
    const auto& l = k_layer_defs[z];
    overlay_set_paint_for_test(z, paint_box);
    g_painted.clear();
    flip(d, 0);
    g_now += 1000;
    overlay_update(5, nullptr, 1);
    EXPECT_EQ(screen_px(d, 0, l.x, l.y), 0x00ff00u);
    host_draw(d, 1, 2);
    flip(d, 1);
    EXPECT_EQ(screen_px(d, 1, l.x, l.y), 0x00ff00u);
    EXPECT_EQ(screen_px(d, 1, l.x + l.w - 1, l.y + l.h - 1), 0x00ff00u);
    EXPECT_EQ(screen_px(d, 1, l.x + l.w, l.y), host_px(l.x + l.w, l.y, 2));
    EXPECT_TRUE(host_intact(d, 0, 1)) << "the frame before cleaned";
    host_draw(d, 0, 3);
    flip(d, 0);
    EXPECT_TRUE(host_intact(d, 1, 2));
    EXPECT_EQ(screen_px(d, 0, l.x, l.y), 0x00ff00u);
    EXPECT_GE(g_painted.size(), 3u);
    // Hidden: the next flip paints nothing, and the shown frame is given back.
    overlay_update(5, nullptr, 0);
    EXPECT_TRUE(host_intact(d, 0, 3));
    const size_t calls = g_painted.size();
    host_draw(d, 1, 4);
    flip(d, 1);
    EXPECT_TRUE(host_intact(d, 1, 4));
    EXPECT_EQ(g_painted.size(), calls);
    overlay_set_paint_for_test(z, nullptr);
}

} // namespace
