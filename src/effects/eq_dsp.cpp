// The EQ's mappings, crossover design and band split: fifth-order Butterworth crossovers built
// as two allpass branches, so the three bands sum back to an allpass (flat magnitude).
#include "effects/eq.h"
#include <cmath>
#include <complex>
#include <cstring>

namespace {
// Host parameters are plain floats in host memory: anything outside 0..1 (or NaN) is pinned.
float unit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }

// Cosine and sine of the left-half-plane poles at 108 and 144 degrees on the unit circle. Together
// with the real pole at 180 degrees, handled by design_first, they form the fifth-order
// Butterworth set.
constexpr float k_pair1_cos = -0.309017f, k_pair1_sin = 0.95105654f;
constexpr float k_pair2_cos = -0.809017f, k_pair2_sin = 0.58778524f;

// Maps the real pole at -w through the bilinear transform. The common factor (1 + w) cancels,
// leaving p = (1 - w) / (1 + w). At a quarter of the sample rate w is 1, so c is 0 and the section
// is a plain one-sample delay.
void design_first(eq_ap1* s, float w) {
    double p = (1.0 + w) * (1.0 - w) / ((1.0 + w) * (1.0 + w));
    s->c = (float)-p;
}

// Maps the pole u + jv to z = (1 + s) / (1 - s) and stores -2 Re z and |z| squared. The negative
// cosine keeps |z| below 1 for positive w, so the section is stable. With w = 1 and the first
// pair, re is 0, im about 0.727 and a2 about 0.528.
void design_second(eq_ap2* s, float w, float cs, float sn) {
    float u = w * cs, v = w * sn;
    double d = (1.0 - u) * (1.0 - u) + (double)v * v;
    double re = ((1.0 + u) * (1.0 - u) - (double)v * v) / d;
    double im = 2.0 * v / d;
    s->a1 = (float)(-2.0 * re);
    s->a2 = (float)(re * re + im * im);
}

// f is a fraction of the sample rate and must stay below 0.5, where the tangent diverges. s0 and
// s1 are run in series as one branch, s2 alone as the other.
void design_three(eq_ap1* s0, eq_ap2* s1, eq_ap2* s2, float f) {
    float w = tanf(f * 3.1415927f);
    design_first(s0, w);
    design_second(s1, w, k_pair1_cos, k_pair1_sin);
    design_second(s2, w, k_pair2_cos, k_pair2_sin);
}

inline float ap1(eq_ap1& s, int ch, float x) {
    float y = s.c * x + s.s[ch];
    s.s[ch] = x - s.c * y;
    return y;
}

inline float ap2(eq_ap2& s, int ch, float x) {
    float y = s.a2 * x + s.s1[ch];
    // s1 must take the old s2 before the next line overwrites it.
    s.s1[ch] = s.s2[ch] + s.a1 * (x - y);
    s.s2[ch] = x - s.a2 * y;
    return y;
}

// Non-finite values are only reported, because eq_tidy then clears all sections together. Tiny
// ones are zeroed here so that decaying state does not sink into subnormal floats.
void tidy_value(float& v, bool& bad) {
    if (!std::isfinite(v)) bad = true;
    else if (fabsf(v) < 1e-20f) v = 0.0f;
}
} // namespace

float eq_knob_from_value(int control, float v) {
    v = unit(v);
    if (control >= 4) return v < 0.5f ? v + 0.5f : v - 0.5f;
    // Controls 0 to 3 use two straight segments that meet at knob centre: band value 0.1875 gives
    // 0.25, 0.375 gives 0.5 and 1 gives 1.
    const float m = control == 3 ? 0.047244094f : 0.375f;
    const float rest = control == 3 ? 0.9527559f : 0.625f;
    return v < m ? v * 0.5f / m : (v - m) * 0.5f / rest + 0.5f;
}

float eq_value_from_knob(int control, float k) {
    k = unit(k);
    if (control >= 4) return k < 0.5f ? k + 0.5f : k - 0.5f;
    const float m = control == 3 ? 0.047244094f : 0.375f;
    return k < 0.5f ? m * 2.0f * k : (2.0f * k - 1.0f) * (1.0f - m) + m;
}

// Both branches meet at gain 1 in the centre. Knob 0 is exactly zero gain, 0.25 gives 0.25 (about
// -12 dB) and 1 gives +6 dB.
float eq_gain_from_knob(float k) {
    k = unit(k);
    if (k <= 0.5f) return 4.0f * k * k;
    return powf(10.0f, (2.0f * k - 1.0f) * 6.0f / 20.0f);
}

// Control 3 spans 40 to 1000 Hz, the other 600 to 15000 Hz; centre is five times the lower end.
// The ranges overlap, so a caller has to keep the low crossover from passing the high one.
float eq_freq_from_knob(int control, float k) {
    k = unit(k);
    return (control == 3 ? 40.0f : 600.0f) * powf(25.0f, k);
}

// Also zeroes the remembered frequencies, so the next eq_design with non-zero frequencies computes
// both crossovers.
void eq_reset(eq_crossover* x) { memset(x, 0, sizeof *x); }

// Recomputes a crossover only when its frequency changed, and leaves the filter memories alone, so
// retuning does not restart the sound.
void eq_design(eq_crossover* x, float fl, float fh) {
    if (fl != x->fl) {
        x->fl = fl;
        design_three(&x->l0, &x->l1, &x->l2, fl);
        // The high band skips the low crossover, so c0 and c1 give it the phase that low + mid
        // picks up there. They share coefficients but need memories of their own, as their input
        // differs.
        x->c0.c = x->l0.c;
        x->c1.a1 = x->l1.a1;
        x->c1.a2 = x->l1.a2;
    }
    if (fh != x->fh) {
        x->fh = fh;
        design_three(&x->h0, &x->h1, &x->h2, fh);
    }
}

void eq_run_channel(eq_crossover* x, int ch, float* data, int stride, int n, const float cur[3],
                    const float target[3]) {
    if (n <= 0) return;
    const float inv = 1.0f / (float)n;
    const float dl = (target[0] - cur[0]) * inv, dm = (target[1] - cur[1]) * inv,
                dh = (target[2] - cur[2]) * inv;
    float gl = cur[0], gm = cur[1], gh = cur[2];
    for (int k = 0; k < n; k++) {
        // Stepping before use makes the last sample land on the target: from 0 to 1 over four
        // samples the gains are 0.25, 0.5, 0.75 and 1.
        gl += dl;
        gm += dm;
        gh += dh;
        float& s = data[k * stride];
        const float in = s;
        const float hb = ap2(x->h1, ch, ap1(x->h0, ch, in));
        const float ha = ap2(x->h2, ch, in);
        // Half the sum of the two branches is the lowpass and half the difference the highpass, so
        // below + above is exactly hb.
        const float below = (hb + ha) * 0.5f, above = (hb - ha) * 0.5f;
        const float lb = ap2(x->l1, ch, ap1(x->l0, ch, below));
        const float la = ap2(x->l2, ch, below);
        const float low = (lb + la) * 0.5f, mid = (lb - la) * 0.5f;
        const float high = ap2(x->c1, ch, ap1(x->c0, ch, above));
        s = gh * high + (gl * low + gm * mid);
    }
}

void eq_tidy(eq_crossover* x) {
    bool bad = false;
    eq_ap1* one[3] = {&x->l0, &x->h0, &x->c0};
    eq_ap2* two[5] = {&x->l1, &x->l2, &x->h1, &x->h2, &x->c1};
    for (eq_ap1* s : one)
        for (float& v : s->s) tidy_value(v, bad);
    for (eq_ap2* s : two)
        for (int c = 0; c < 2; c++) {
            tidy_value(s->s1[c], bad);
            tidy_value(s->s2[c], bad);
        }
    // One non-finite value spreads through the recursion, so both channels of all eight sections
    // restart from silence. Coefficients are kept.
    if (!bad) return;
    for (eq_ap1* s : one) s->s[0] = s->s[1] = 0.0f;
    for (eq_ap2* s : two) s->s1[0] = s->s1[1] = s->s2[0] = s->s2[1] = 0.0f;
}

// Linear gain at f Hz, computed in double from the same structure as eq_run_channel and a fixed
// 44100 Hz rate. A change to the filter design has to be repeated here or the drawn curve stops
// matching the sound.
double eq_response(const float gains[3], float low_hz, float high_hz, double f) {
    using cd = std::complex<double>;
    const double pi = 3.14159265358979323846;
    const cd zi = std::polar(1.0, -2.0 * pi * f / 44100.0); // z^-1
    auto first = [&](double w) {
        double c = -(1.0 - w) / (1.0 + w);
        return (c + zi) / (1.0 + c * zi);
    };
    auto second = [&](double w, double cs, double sn) {
        double u = w * cs, v = w * sn, d = (1 - u) * (1 - u) + v * v;
        double re = ((1 + u) * (1 - u) - v * v) / d, im = 2 * v / d;
        double a1 = -2 * re, a2 = re * re + im * im;
        return (a2 + a1 * zi + zi * zi) / (1.0 + a1 * zi + a2 * zi * zi);
    };
    const double wl = tan(pi * low_hz / 44100.0), wh = tan(pi * high_hz / 44100.0);
    const cd l0 = first(wl), l1 = second(wl, -0.30901699437494745, 0.9510565162951535),
             l2 = second(wl, -0.8090169943749475, 0.5877852522924731);
    const cd h0 = first(wh), h1 = second(wh, -0.30901699437494745, 0.9510565162951535),
             h2 = second(wh, -0.8090169943749475, 0.5877852522924731);
    const cd below = (h0 * h1 + h2) * 0.5, above = (h0 * h1 - h2) * 0.5;
    const cd low = below * (l0 * l1 + l2) * 0.5, mid = below * (l0 * l1 - l2) * 0.5;
    const cd high = above * l0 * l1;
    return std::abs((double)gains[2] * high + (double)gains[0] * low + (double)gains[1] * mid);
}
