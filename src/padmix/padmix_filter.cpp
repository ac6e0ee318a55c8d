// The power response of the filter types the filter page draws its curve from.
#include "padmix/padmix.h"

#include <cstring>

// Multiplies up the squared magnitude of a filter chain at frequency w, where 1 is the cutoff. The
// type is a run of three-character sections such as LP4, joined by underscores, and each section
// adds its factors to g. An unknown pair of letters gives -1; a null or empty type gives 1, and a
// malformed tail ends the walk with the product so far.
double padmix_filter_response(const char* type, double w, double q) {
    if (!type || !*type) return 1.0;
    // The denominators are |1 - w*w + jw/Q| squared: e for Q 0.707, t for the caller's q. LP2 at w
    // = 1 has d = 0, so g = q * q, about 0.5 for q = 0.707.
    const double a = w * w, d = 1 - a, e = d * d + a / 0.49984902;
    const double t = d * d + a / (q * q);
    double g = 1.0;
    bool first_second = true;
    const char* p = type;
    while (*p) {
        if (!p[1] || p[2] < '1' || p[2] > '9') return g;
        const char l0 = p[0], l1 = p[1];
        const int order = p[2] - '0';
        int kind;
        if (l0 == 'L' && l1 == 'P')
            kind = 0;
        else if (l0 == 'H' && l1 == 'P')
            kind = 1;
        else if (l0 == 'B' && l1 == 'P')
            kind = 2;
        else if (l0 == 'B' && l1 == 'R')
            kind = 3;
        else if (l0 == 'A' && l1 == 'P')
            kind = 4;
        else
            return -1.0;
        auto first_order = [&]() {
            if (kind == 0) g *= 1 / (a + 1);
            if (kind == 1) g *= a / (a + 1);
        };
        if (order == 1) {
            first_order();
        } else {
            // Only the first second-order stage of the whole chain is resonant; later sections use
            // 0.707.
            const double qq = first_second ? q : 0.707;
            const double tt = first_second ? t : d * d + a / (qq * qq);
            first_second = false;
            if (kind == 0) g *= 1 / tt;
            if (kind == 1) g *= a * a / tt;
            if (kind == 2) g *= (a / (qq * qq)) / tt;
            if (kind == 3) g *= d * d / tt;
            // Each further pair of orders adds one stage: LP5 is t, one e, then a first-order
            // factor.
            for (int k = 4; k <= order; k += 2) {
                if (kind == 0) g *= 1 / e;
                if (kind == 1) g *= a * a / e;
                if (kind == 2) g *= (a / 0.49984902) / e;
                if (kind == 3) g *= d * d / e;
            }
            if (order % 2) first_order();
        }
        p += 3;
        if (*p == '_') p++;
        else if (*p) return g;
    }
    return g;
}
