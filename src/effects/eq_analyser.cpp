// The spectrum: a ring of the target's newest samples (written on the audio thread), and the
// page's 72-band analysis with falling bars and held peaks.
#include "effects/eq.h"
#include "screen/px_run.h"
#include <cmath>
#include <cstring>

namespace {
// The ring's counter is the total number of samples written, not a position. It may wrap at 2^32,
// which 4096 divides, so masking it with 4095 still gives the right place.
spectrum_ring g_ring;
std::atomic<uint64_t> g_target{0};
std::atomic<uint64_t> g_voice{0};

float g_bands[72], g_peaks[72];
int32_t g_hold[72];
float g_hann[1024];
bool g_hann_made = false;
float g_re[1024], g_im[1024];
// Counter value at the last tick; -1 equals no 32-bit counter, so the first tick analyses.
int64_t g_last = -1;

// b is the second channel, or null for mono; a pair is averaged. The counter is published with
// release only after the samples are stored, so a reader that sees the new count also sees them.
void ring_write(const float* a, const float* b, int stride, int n) {
    const uint32_t c = g_ring.counter.load(std::memory_order_relaxed);
    for (int k = 0; k < n; k++) {
        const float v = b ? (a[k * stride] + b[k * stride]) * 0.5f : a[k * stride];
        g_ring.s[(c + (uint32_t)k) & 4095] = v;
    }
    g_ring.counter.store(c + (uint32_t)n, std::memory_order_release);
}

// Edges of 72 equal steps on a log scale from 30 Hz to 18 kHz; k = 36 gives 30 * sqrt(600), about
// 735 Hz.
double band_edge(int k) { return 30.0 * pow(600.0, k / 72.0); }

void fft1024() {
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t r = 0;
        // Reverses the ten index bits, so 1 trades places with 512; testing r > i swaps each pair
        // once rather than back again.
        for (int b = 0; b < 10; b++) r |= ((i >> b) & 1u) << (9 - b);
        if (r > i) {
            float t = g_re[i];
            g_re[i] = g_re[r];
            g_re[r] = t;
            t = g_im[i];
            g_im[i] = g_im[r];
            g_im[r] = t;
        }
    }
    // Butterflies double in size from 2 to 1024, in place on g_re and g_im. tr and ti hold the
    // current twiddle, turned by wr and wi at each step to save further cosf and sinf calls.
    for (int m = 2; m <= 1024; m <<= 1) {
        const float ang = -6.2831855f / (float)m;
        const float wr = cosf(ang), wi = sinf(ang);
        for (int k = 0; k < 1024; k += m) {
            float tr = 1.0f, ti = 0.0f;
            for (int j = 0; j < m / 2; j++) {
                const int a = k + j, b = a + m / 2;
                const float xr = tr * g_re[b] - ti * g_im[b];
                const float xi = tr * g_im[b] + ti * g_re[b];
                g_re[b] = g_re[a] - xr;
                g_im[b] = g_im[a] - xi;
                g_re[a] += xr;
                g_im[a] += xi;
                const float nr = tr * wr - ti * wi;
                ti = tr * wi + ti * wr;
                tr = nr;
            }
        }
    }
}

} // namespace

void eq_vis_target(uint64_t key) {
    // Setting the same target again keeps its voice and samples; a new key drops both, so the old
    // sound is not shown for it.
    if (g_target.exchange(key, std::memory_order_acq_rel) == key) return;
    g_voice.store(0, std::memory_order_release);
    for (float& v : g_ring.s) v = 0.0f;
}

uint32_t eq_vis_read(float* dst, int n) {
    const uint32_t c = g_ring.counter.load(std::memory_order_acquire);
    if (n > 4096) n = 4096;
    // Copies the newest n samples, oldest first, with unsigned wrap: c = 2 and n = 4 read places
    // 4094, 4095, 0 and 1.
    for (int k = 0; k < n; k++) dst[k] = g_ring.s[(c - (uint32_t)n + (uint32_t)k) & 4095];
    return c;
}

void eq_vis_capture_planar(uint64_t key, float* const* channels, int frames, int count) {
    if (!key || key != g_target.load(std::memory_order_acquire) || !channels || frames <= 0 ||
        count <= 0 || !channels[0])
        return;
    ring_write(channels[0], count >= 2 ? channels[1] : nullptr, 1, frames);
}

void eq_vis_feed_voice(uint64_t owner, uint64_t voice, uint32_t start_word, const float* buffer,
                       int frames, int stereo) {
    const uint64_t t = g_target.load(std::memory_order_acquire);
    if (!t || t != owner) return;
    uint64_t v = g_voice.load(std::memory_order_acquire);
    // With no voice followed yet, the first one fed is taken; later, a voice whose start word is 0
    // takes over. Blocks from the target's other voices are dropped, so the ring does not mix
    // pieces of several signals.
    if (v == 0 || start_word == 0) {
        g_voice.store(voice, std::memory_order_release);
        v = voice;
    }
    if (v != voice) return;
    if (stereo) ring_write(buffer, buffer + 1, 2, frames);
    else ring_write(buffer, nullptr, 1, frames);
}

void eq_spectrum_clear() {
    for (int i = 0; i < 72; i++) g_bands[i] = g_peaks[i] = -120.0f;
}

void eq_spectrum_tick() {
    float one;
    const uint32_t counter = eq_vis_read(&one, 1);
    if (!g_hann_made) {
        for (int n = 0; n < 1024; n++) g_hann[n] = 0.5f - 0.5f * cosf(6.2831855f * n / 1023.0f);
        g_hann_made = true;
    }
    float level[72];
    if ((int64_t)counter == g_last) {
        // With no new samples the level is the floor, so old ring contents do not hold the bars up
        // and they sink.
        for (float& l : level) l = -120.0f;
    } else {
        eq_vis_read(g_re, 1024);
        for (int n = 0; n < 1024; n++) {
            g_re[n] *= g_hann[n];
            g_im[n] = 0.0f;
        }
        fft1024();
        for (int k = 0; k < 72; k++) {
            // A bin is 44100 / 1024 Hz wide. The lowest bands are narrower than that: bands 0 to 3
            // read bin 0 alone, and neighbouring bands may share an edge bin.
            const int lo = (int)(band_edge(k) / 43.066406);
            const int hi = (int)(band_edge(k + 1) / 43.066406);
            if (lo > 511 || lo > hi) {
                level[k] = 10.0f * log10f(1e-12f) - 48.164803f;
                continue;
            }
            float p = 0.0f;
            for (int b = lo; b <= (hi < 511 ? hi : 511); b++) {
                const float e = g_re[b] * g_re[b] + g_im[b] * g_im[b];
                // The strongest bin sets the level; a NaN fails the comparison and is passed over.
                if (e > p) p = e;
            }
            // 48.164803 is 20 * log10(256), where 256 = 1024 / 4 is about the peak of a full-scale
            // sine after the Hann window, so such a sine reads near 0 dB. The 1e-12 keeps the
            // logarithm finite in silence.
            level[k] = 10.0f * log10f(p + 1e-12f) - 48.164803f;
        }
    }
    for (int k = 0; k < 72; k++) {
        // Bars jump up at once and fall 1 dB a tick. The negated test below also sends a NaN to
        // the -120 floor.
        float b = g_bands[k] - 1.0f;
        if (level[k] > b) b = level[k];
        if (!(b >= -120.0f)) b = -120.0f;
        g_bands[k] = b;
        if (b >= g_peaks[k]) {
            g_peaks[k] = b;
            g_hold[k] = 20;
        } else if (g_hold[k] > 0) {
            // A peak set at -10 dB stays for 20 ticks and drops to -11.5 on the 21st; the clamp
            // below stops it at its bar.
            g_hold[k]--;
        } else {
            g_peaks[k] -= 1.5f;
            if (g_peaks[k] < b) g_peaks[k] = b;
        }
    }
    // This is the count read before the analysis, so samples that arrive during it still make the
    // next tick analyse.
    g_last = counter;
}

namespace {

// The first and last column of band k for a geometry (a > b: the band shows nowhere).
void band_columns(int k, double g, int x_left, int x_right, float f_low, int* a, int* b) {
    *a = x_left + (int)(g * log(band_edge(k) / f_low));
    *b = x_left + (int)(g * log(band_edge(k + 1) / f_low)) - 1;
    // A band wholly below f_low ends before x_left; raising only a then leaves a > b, which hides
    // it.
    if (*a < x_left) *a = x_left;
    if (*b > x_right) *b = x_right;
}

// The columns of each band for the last geometry (the logarithms cost more than the pixels).
struct spectrum_layout {
    int valid;
    int x_left, x_right;
    float f_low, f_high;
    int a[72], b[72];
};
thread_local spectrum_layout t_layout;

} // namespace

void eq_spectrum_draw(uint32_t* buffer, int width, int height, int y0, int x_left, int x_right,
                      int y_top, int y_bottom, float f_low, float f_high) {
    if (!buffer || !(f_low > 0.0f) || !(f_high > f_low)) return;
    spectrum_layout& l = t_layout;
    if (!l.valid || l.x_left != x_left || l.x_right != x_right || l.f_low != f_low ||
        l.f_high != f_high) {
        // Columns per unit of natural logarithm. From 30 Hz to 18 kHz across 720 columns it is
        // about 112.6, which gives each band about 10 columns.
        const double g = (x_right - x_left) / log((double)f_high / f_low);
        for (int k = 0; k < 72; k++) band_columns(k, g, x_left, x_right, f_low, &l.a[k], &l.b[k]);
        l.x_left = x_left;
        l.x_right = x_right;
        l.f_low = f_low;
        l.f_high = f_high;
        l.valid = 1;
    }
    // Per band: the bar's top (its fill lies below it down to y_bottom) and the peak. Bands never
    // share a column (band k ends one before band k + 1 begins), so drawing row by row, the fill
    // first, then the tops, then the peaks, leaves each pixel as drawing each column bottom to
    // top, then its peak, does.
    const int span = y_bottom - y_top;
    int top[72], peak[72];
    int8_t by_top[72], by_peak[72];
    int bars = 0, peaks = 0;
    int lo = y0 + height, hi = y0 - 1;
    for (int k = 0; k < 72; k++) {
        if (l.a[k] > l.b[k]) continue;
        // -66 dB maps to 0 and 0 dB to 1; -33 dB with a span of 100 puts the top 50 rows above
        // y_bottom.
        const float lb = (g_bands[k] + 66.0f) / 66.0f;
        const float lp = (g_peaks[k] + 66.0f) / 66.0f;
        if (lb > 0.0f) {
            top[k] = y_bottom - (int)((lb < 1.0f ? lb : 1.0f) * span);
            by_top[bars++] = (int8_t)k;
            if (top[k] < lo) lo = top[k];
            const int bottom = top[k] < y_bottom ? y_bottom : top[k];
            if (bottom > hi) hi = bottom;
        }
        if (lp > 0.0f) {
            peak[k] = y_bottom - (int)((lp < 1.0f ? lp : 1.0f) * span);
            by_peak[peaks++] = (int8_t)k;
            if (peak[k] < lo) lo = peak[k];
            if (peak[k] > hi) hi = peak[k];
        }
    }
    // Bars by their tops and peaks by their rows, highest first.
    for (int i = 1; i < bars; i++)
        for (int j = i; j > 0 && top[by_top[j]] < top[by_top[j - 1]]; j--) {
            const int8_t t = by_top[j];
            by_top[j] = by_top[j - 1];
            by_top[j - 1] = t;
        }
    for (int i = 1; i < peaks; i++)
        for (int j = i; j > 0 && peak[by_peak[j]] < peak[by_peak[j - 1]]; j--) {
            const int8_t t = by_peak[j];
            by_peak[j] = by_peak[j - 1];
            by_peak[j - 1] = t;
        }
    if (lo < y0) lo = y0;
    if (hi > y0 + height - 1) hi = y0 + height - 1;
    // The fill of a row: the bars whose top lies above it, as runs of neighbouring columns.
    bool filled[72] = {};
    int run_a[72], run_b[72], runs = 0;
    int next_fill = 0, next_top = 0, next_peak = 0;
    const int last_column = width - 1;
    auto columns = [&](int k, int* a, int* b) {
        *a = l.a[k] < 0 ? 0 : l.a[k];
        *b = l.b[k] > last_column ? last_column : l.b[k];
        return *a <= *b;
    };
    for (int y = lo; y <= hi; y++) {
        uint32_t* row = buffer + (size_t)(y - y0) * (size_t)width;
        bool changed = false;
        // The tops are sorted, so this index only moves forward. The first row also picks up bars
        // whose tops were clipped off above.
        while (next_fill < bars && top[by_top[next_fill]] < y) {
            filled[by_top[next_fill++]] = true;
            changed = true;
        }
        if (changed) {
            runs = 0;
            for (int k = 0; k < 72; k++) {
                int a, b;
                if (!filled[k] || !columns(k, &a, &b)) continue;
                // Touching bands merge: columns 10-19 and 20-29 are painted as one run, 10-29.
                if (runs && run_b[runs - 1] + 1 == a) {
                    run_b[runs - 1] = b;
                } else {
                    run_a[runs] = a;
                    run_b[runs++] = b;
                }
            }
        }
        if (y <= y_bottom)
            for (int r = 0; r < runs; r++) px_run(row + run_a[r], run_b[r] - run_a[r] + 1, 0x8b690d);
        while (next_top < bars && top[by_top[next_top]] < y) next_top++;
        for (int i = next_top; i < bars && top[by_top[i]] == y; i++) {
            int a, b;
            if (columns(by_top[i], &a, &b)) px_run(row + a, b - a + 1, 0xffbb00);
        }
        while (next_peak < peaks && peak[by_peak[next_peak]] < y) next_peak++;
        for (int i = next_peak; i < peaks && peak[by_peak[i]] == y; i++) {
            int a, b;
            if (columns(by_peak[i], &a, &b)) px_run(row + a, b - a + 1, 0xffbb00);
        }
    }
}

void eq_spectrum_set_for_test(const float* bands, const float* peaks) {
    memcpy(g_bands, bands, sizeof g_bands);
    memcpy(g_peaks, peaks, sizeof g_peaks);
}

const float* eq_spectrum_bands() { return g_bands; }
const float* eq_spectrum_peaks() { return g_peaks; }

// The layout cache is left alone, since it depends only on the geometry and stays valid.
void eq_vis_reset_for_test() {
    g_target.store(0);
    g_voice.store(0);
    for (float& v : g_ring.s) v = 0.0f;
    g_ring.counter.store(0);
    g_last = -1;
    for (int32_t& h : g_hold) h = 0;
    eq_spectrum_clear();
}
