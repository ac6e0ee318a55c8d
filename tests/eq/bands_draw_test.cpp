// The spectrum's pixels against the plain column-by-column drawing: every geometry, clipping and
// band level gives the same picture, pixel for pixel, whatever the drawing keeps between passes.
#include "effects/eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// The drawing as first written: a column per pixel, each column bottom to top, then its peak.
void reference(uint32_t* buf, int w, int h, int y0, int x_left, int x_right, int y_top,
               int y_bottom, float f_low, float f_high, const float* bands, const float* peaks) {
    auto put = [&](int x, int y, uint32_t c) {
        const int r = y - y0;
        if (x < 0 || x >= w || r < 0 || r >= h) return;
        buf[r * w + x] = c;
    };
    auto edge = [](int k) { return 30.0 * pow(600.0, k / 72.0); };
    if (!(f_low > 0.0f) || !(f_high > f_low)) return;
    const double g = (x_right - x_left) / log((double)f_high / f_low);
    const int span = y_bottom - y_top;
    for (int k = 0; k < 72; k++) {
        int a = x_left + (int)(g * log(edge(k) / f_low));
        int b = x_left + (int)(g * log(edge(k + 1) / f_low)) - 1;
        if (a < x_left) a = x_left;
        if (b > x_right) b = x_right;
        if (a > b) continue;
        const float lb = (bands[k] + 66.0f) / 66.0f;
        const float lp = (peaks[k] + 66.0f) / 66.0f;
        for (int x = a; x <= b; x++) {
            if (lb > 0.0f) {
                const int hh = (int)((lb < 1.0f ? lb : 1.0f) * span);
                for (int y = y_bottom - hh + 1; y <= y_bottom; y++) put(x, y, 0x8b690d);
                put(x, y_bottom - hh, 0xffbb00);
            }
            if (lp > 0.0f) put(x, y_bottom - (int)((lp < 1.0f ? lp : 1.0f) * span), 0xffbb00);
        }
    }
}

struct geometry {
    int w, h, y0, x_left, x_right, y_top, y_bottom;
    float f_low, f_high;
};

TEST(EqSpectrumDraw, SamePixelsAsColumnByColumn) {
    const geometry shapes[] = {
        {320, 160, 40, 15, 304, 100, 194, 20.0f, 20000.0f},   // the filter page's graph
        {320, 160, 40, 15, 304, 100, 194, 20.0f, 20000.0f},   // again: the kept layout
        {320, 240, 0, 0, 319, 20, 230, 30.0f, 18000.0f},      // the whole band range
        {200, 100, 60, 15, 304, 100, 194, 20.0f, 20000.0f},   // clipped right and below
        {320, 50, 120, -20, 300, 100, 194, 100.0f, 5000.0f},  // bands past both ends, clipped
        {320, 160, 40, 15, 304, 194, 100, 20.0f, 20000.0f},   // upside down
        {320, 160, 40, 40, 40, 100, 194, 20.0f, 20000.0f},    // one column
        {2000, 30, 0, 0, 1500, 0, 29, 20.0f, 20000.0f},       // wide and low
        {320, 160, 40, 15, 304, 100, 194, 0.0f, 20000.0f},    // no range: nothing drawn
        {320, 160, 40, 15, 304, 100, 194, 20.0f, 20.0f},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {-120.0f, -66.0f, -65.99f, -33.0f, 0.0f, 12.0f, nan, inf, -inf};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-80.0f, 6.0f);
    for (int round = 0; round < 40; round++) {
        float bands[72], peaks[72];
        for (int k = 0; k < 72; k++) {
            bands[k] = round % 4 == 0 ? special[(k + round) % 9] : level(rng);
            peaks[k] = round % 4 == 1 ? special[(k * 5 + round) % 9] : bands[k] + level(rng) / 8;
        }
        eq_spectrum_set_for_test(bands, peaks);
        for (const geometry& s : shapes) {
            std::vector<uint32_t> got((size_t)s.w * s.h, 0x123456), want(got);
            eq_spectrum_draw(got.data(), s.w, s.h, s.y0, s.x_left, s.x_right, s.y_top, s.y_bottom,
                             s.f_low, s.f_high);
            reference(want.data(), s.w, s.h, s.y0, s.x_left, s.x_right, s.y_top, s.y_bottom,
                      s.f_low, s.f_high, bands, peaks);
            size_t differ = 0;
            for (size_t i = 0; i < got.size(); i++) differ += got[i] != want[i];
            ASSERT_EQ(differ, 0u) << "round " << round << " graph " << s.x_left << ".."
                                  << s.x_right << " in " << s.w << "x" << s.h;
        }
    }
    // Something was drawn at all: the full bars of the first round reach the graph's top.
    const float full[72] = {};
    eq_spectrum_set_for_test(full, full);
    std::vector<uint32_t> px(320 * 160, 0);
    eq_spectrum_draw(px.data(), 320, 160, 40, 15, 304, 100, 194, 20.0f, 20000.0f);
    EXPECT_EQ(px[(100 - 40) * 320 + 160], 0xffbb00u);
    EXPECT_EQ(px[(150 - 40) * 320 + 160], 0x8b690du);
}

} // namespace
