// The six effect-group icons (26 x 22 coverage each), drawn once at compile time from simple
// shapes: bars, a compressor curve, a low-pass curve, a clipped wave, two arches, a cassette.
#include "effects/fxfilter.h"

namespace {
constexpr int W = k_fxfilter_icon_w, H = k_fxfilter_icon_h;

struct icon {
    uint8_t c[W * H];
};
struct icon_set {
    icon g[6];
};

constexpr float minf(float a, float b) { return a < b ? a : b; }
constexpr float maxf(float a, float b) { return a > b ? a : b; }

constexpr void put(icon& ic, int x, int y, float cov) {
    if (x < 0 || x >= W || y < 0 || y >= H || cov <= 0) return;
    const int v = cov >= 1 ? 255 : (int)(cov * 255.0f + 0.5f);
    if (v > ic.c[y * W + x]) ic.c[y * W + x] = (uint8_t)v;
}

constexpr void rect(icon& ic, int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) put(ic, x, y, 1);
}

// A curve y = f(x) about 2 px thick: each column covers the span between its neighbours'
// heights, with a one-pixel fade above and below.
template <typename F> constexpr void curve(icon& ic, int x0, int x1, F f) {
    for (int x = x0; x <= x1; x++) {
        const float a = f((float)x - 0.5f), b = f((float)x + 0.5f);
        const float lo = minf(a, b) - 0.8f, hi = maxf(a, b) + 0.8f;
        for (int y = 0; y < H; y++) {
            const float py = (float)y;
            float cov = 1;
            if (py < lo) cov = 1 - (lo - py);
            if (py > hi) cov = 1 - (py - hi);
            put(ic, x, y, cov);
        }
    }
}

// Half a sine period over [0, 1] (a parabola is close enough at this size).
constexpr float arch(float t) { return 4 * t * (1 - t); }

constexpr icon_set make_icons() {
    icon_set s{};
    // 1 Delay/Reverb: four bars, each lower than the one before.
    const int heights[4] = {20, 15, 10, 6};
    for (int i = 0; i < 4; i++) rect(s.g[0], 2 + 6 * i, 21 - heights[i] + 1, 5 + 6 * i, 21);
    // 2 Dynamics: the transfer curve of a compressor, 1:1 up to the knee, then nearly flat.
    curve(s.g[1], 1, 24, [](float x) { return x < 13 ? 20 - x * 1.0f : 7 - (x - 13) * 0.3f; });
    rect(s.g[1], 0, 21, 25, 21);
    rect(s.g[1], 0, 0, 0, 21);
    // 3 EQ/Filter: flat pass band, then the roll-off of a low-pass.
    curve(s.g[2], 1, 24, [](float x) {
        if (x < 12) return 7.0f;
        const float t = (x - 12) / 12.0f;
        return 7 + 14 * t * t;
    });
    // 4 Harmonic: one sine period, its peaks clipped flat.
    curve(s.g[3], 1, 24, [](float x) {
        const float t = (x - 1) / 23.0f;
        float v = t < 0.5f ? -arch(t * 2) : arch(t * 2 - 1);
        v = v > 0.6f ? 0.6f : v < -0.6f ? -0.6f : v;
        return 11 + v * 13;
    });
    // 5 Modulation: a wave of two arches.
    curve(s.g[4], 1, 24, [](float x) {
        const float t = (x - 1) / 23.0f;
        const float u = t < 0.5f ? t * 2 : t * 2 - 1;
        return 17 - arch(u) * 12;
    });
    // 6 Vintage: a tape cassette: the shell, two reels and the tape window between them.
    icon& c = s.g[5];
    rect(c, 0, 2, 25, 3);
    rect(c, 0, 18, 25, 19);
    rect(c, 0, 2, 1, 19);
    rect(c, 24, 2, 25, 19);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int r = 0; r < 2; r++) {
                const float cx = r ? 17.5f : 8.5f, cy = 9.5f;
                const float dx = (float)x - cx, dy = (float)y - cy;
                const float d2 = dx * dx + dy * dy;
                // A ring between radius 2 and 3.5 (compared squared, with a soft edge).
                if (d2 >= 4.0f && d2 <= 12.25f) put(c, x, y, 1);
                else if (d2 > 12.25f && d2 < 16.0f) put(c, x, y, (16.0f - d2) / 3.75f);
            }
    rect(c, 12, 9, 13, 10);
    rect(c, 6, 15, 19, 15);
    return s;
}

constexpr icon_set k_icons = make_icons();
} // namespace

const uint8_t* fxfilter_icon_coverage(int group) {
    return group >= 1 && group <= 6 ? k_icons.g[group - 1].c : nullptr;
}

void fxfilter_icon(uint32_t* buffer, int width, int height, int origin_x, int origin_y, int group,
                   int x, int y, uint32_t colour) {
    const uint8_t* cov = fxfilter_icon_coverage(group);
    if (!cov || !buffer) return;
    const int cr = (int)((colour >> 16) & 0xff), cg = (int)((colour >> 8) & 0xff),
              cb = (int)(colour & 0xff);
    for (int line = 0; line < H; line++) {
        const int by = y + 2 - origin_y + line;
        if (by < 0 || by >= height) continue;
        for (int col = 0; col < W; col++) {
            const int c = cov[line * W + col];
            const int bx = x + 12 - origin_x + col;
            if (!c || bx < 0 || bx >= width) continue;
            uint32_t& p = buffer[(size_t)by * (size_t)width + (size_t)bx];
            const int r = (int)((p >> 16) & 0xff), g = (int)((p >> 8) & 0xff), b = (int)(p & 0xff);
            const int nr = r + c * (cr - r) / 255, ng = g + c * (cg - g) / 255,
                      nb = b + c * (cb - b) / 255;
            p = ((uint32_t)nr << 16) | ((uint32_t)ng << 8) | (uint32_t)nb;
        }
    }
}
