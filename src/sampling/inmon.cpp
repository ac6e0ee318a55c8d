// Input monitoring. The host's input render fills a stereo ring (one writer, the audio thread);
// every playback write of a main or usb device mixes the newest input into a copy of its buffer
// with a 220-frame fade. Audio-thread code here takes no lock, allocates nothing, logs nothing.
// The ring holds plain floats: a reader marks the span it reads, and the writer drops a period
// that would reach a marked span (see ring_write and ring_claim), so no slot is ever written
// while it is read.
#include "sampling/inmon.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"
#include "core/peek.h"
#include "core/thread.h"
#include "sampling/pcmtap.h"
#include "effects/knobfx.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#error "the mix is written for SSE2 (the x86-64 test builds) and AArch64 NEON"
#endif


namespace {

using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);

constexpr uint32_t k_mix_max = 1024; // the most frames one period takes from the ring

struct role_state {
    uint32_t read_pos = 0;
    float fade = 0.0f;
    float last_gain = -1.0f;
    // The mix's scratch: the fade and the gain per frame.
    float fd[k_mix_max];
    alignas(16) float kk[k_mix_max];
};

struct module {
    std::atomic<int> inited{0};
    std::atomic<int> enabled{0};
    int debug = 0;
    std::atomic<int> ours{0};
    std::atomic<int> last_given{-1};
    std::atomic<int> force_stock{0};
    std::atomic<float> peak{0};
    std::atomic<uint64_t> m{0}, w{0}, x{0}, e{0};
    std::atomic<uint64_t> mlam_byte{0};
    std::atomic<float> master{-1};
    std::atomic<uint32_t> written{0};
    // The end of what the writer is about to write, and per role the first position its mix
    // reads (bit 32 set while it reads); see ring_write and ring_claim.
    std::atomic<uint32_t> claim{0};
    std::atomic<uint64_t> reading[2];
    // Host fields the audio thread reads, checked by the module thread and published as their
    // final addresses (0: not readable, the audio thread does without).
    std::atomic<uint64_t> at_src{0}, at_vol{0}, at_spk{0}, at_route{0}, at_att{0};
    alignas(64) float ring_l[k_inmon_ring];
    alignas(64) float ring_r[k_inmon_ring];
    role_state role[2];
    // One mix per role: main and usb may be written from two audio threads at once.
    alignas(16) unsigned char out[2][k_inmon_out_bytes];
    std::atomic<fn8> stock[8];
};
module g;

enum { W_RENDER, W_BSET, W_ACT, W_SYNC, W_VKNOB, W_SPK, W_SPKL, W_MLAM };

thread_local int t_in_gate = 0;

fn8 stock(int i) { return g.stock[i].load(std::memory_order_acquire); }

uint64_t call(int i, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
              uint64_t a6, uint64_t a7) {
    fn8 f = stock(i);
    return f ? f(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// A published host field, read on the audio thread; false when the last pass could not read it.
template <typename T> bool published(const std::atomic<uint64_t>& at, T* out) {
    const uint64_t a = at.load(std::memory_order_acquire);
    if (!a) return false;
    *out = *reinterpret_cast<const volatile T*>(a);
    return true;
}

// The speaker byte and the route word as the last pass found them; false when not readable.
bool speaker_route(uint8_t* spk, uint32_t* route) {
    return published(g.at_spk, spk) && published(g.at_route, route);
}

// The address of a field when the safe read can read its n bytes, else 0.
uint64_t readable(uint64_t obj, uint64_t off, size_t n) {
    uint8_t tmp[8];
    if (obj <= k_peek_null_limit || zov_peek_mem(obj + off, tmp, n) != 0) return 0;
    return obj + off;
}

// Checks every host field the audio thread will read, off the audio thread.
void publish_fields() {
    const uint64_t w = g.w.load(), x = g.x.load(), e = g.e.load();
    g.at_src.store(readable(w, 0x24, 4), std::memory_order_release);
    g.at_vol.store(readable(x, 4, 4), std::memory_order_release);
    uint64_t route = 0;
    if (readable(e, 0x148, 8)) {
        const uint64_t a = zov_peek_ptr(e + 0x148);
        const uint64_t b = a ? zov_peek_ptr(a + 0x5e0) : 0;
        route = readable(b, 0xfc, 4);
    }
    g.at_spk.store(route ? readable(e, 0x143, 1) : 0, std::memory_order_release);
    g.at_route.store(route, std::memory_order_release);
    g.at_att.store(readable(e, 0x170, 1), std::memory_order_release);
}

// Runs a stock call with the monitor gate's value byte shown as on while the system monitors.
uint64_t guarded(int i, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                 uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t m = g.m.load();
    if (m && g.ours.load()) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(m + 0x1e0);
        if (*byte == 0) {
            *byte = 1;
            const uint64_t r = call(i, a0, a1, a2, a3, a4, a5, a6, a7);
            *byte = 0;
            return r;
        }
    }
    return call(i, a0, a1, a2, a3, a4, a5, a6, a7);
}

} // namespace

uint64_t inmon_act_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                  uint64_t a6, uint64_t a7) {
    const uint64_t o = a0 ? zov_peek_ptr(a0 + 8) : 0;
    if (o) {
        const uint64_t m = zov_peek_ptr(o + 0x88), w = zov_peek_ptr(o + 0xc0);
        if (m) g.m.store(m);
        if (w) g.w.store(w);
    }
    return call(W_ACT, a0, a1, a2, a3, a4, a5, a6, a7);
}

uint64_t inmon_sync_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                   uint64_t a6, uint64_t a7) {
    if (t_in_gate) return 0;
    return call(W_SYNC, a0, a1, a2, a3, a4, a5, a6, a7);
}

uint64_t inmon_vknob_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7) {
    const uint64_t r = call(W_VKNOB, a0, a1, a2, a3, a4, a5, a6, a7);
    const uint64_t x = a0 ? zov_peek_ptr(a0 + 8) : 0;
    if (x && g.x.exchange(x) != x) zov_log("inmon: main volume object 0x%lx\n", (unsigned long)x);
    return r;
}

uint64_t inmon_spk_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                  uint64_t a6, uint64_t a7) {
    uint64_t none = 0;
    if (a0 > k_peek_null_limit && g.e.compare_exchange_strong(none, a0))
        zov_log("inmon: speaker rule 0x%lx\n", (unsigned long)a0);
    return guarded(W_SPK, a0, a1, a2, a3, a4, a5, a6, a7);
}

uint64_t inmon_spkl_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                   uint64_t a6, uint64_t a7) {
    return guarded(W_SPKL, a0, a1, a2, a3, a4, a5, a6, a7);
}

uint64_t inmon_mlam_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                   uint64_t a6, uint64_t a7) {
    const uint64_t r = call(W_MLAM, a0, a1, a2, a3, a4, a5, a6, a7);
    if (g.ours.load()) {
        const uint64_t o = a0 ? zov_peek_ptr(a0 + 0x48) : 0;
        if (o) {
            *reinterpret_cast<volatile uint8_t*>(o + 0x1e0) = 0;
            g.mlam_byte.store(o + 0x1e0);
        }
    }
    return r;
}

namespace {

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rounds to the nearest integer, ties to even, as nearbyint does in the default rounding mode,
// for |v| below 2^22 (float) and 2^51 (double): adding 1.5 x 2^23 (2^52) leaves no fraction
// bits, so the hardware's own rounding does it, with no library call on the audio thread.
inline float round_even(float v) { return (v + 12582912.0f) - 12582912.0f; }
inline double round_even(double v) { return (v + 6755399441055744.0) - 6755399441055744.0; }

// Adds x (full scale 1.0) to one sample of format F, saturating. The bounds are whole numbers,
// so clamping before the rounding gives what clamping after it would. A NaN input makes the
// integer sample 0, as the vector paths' conversions do (a plain cast of NaN is undefined).
template <uint32_t F> inline void add_sample(unsigned char* buf, size_t i, float x) {
    if constexpr (F == 2) {
        int16_t* p = reinterpret_cast<int16_t*>(buf) + i;
        const float v = clampf((float)*p + x * 32768.0f, -32768.0f, 32767.0f);
        *p = v == v ? (int16_t)round_even(v) : 0;
    } else if constexpr (F == 6) {
        int32_t* p = reinterpret_cast<int32_t*>(buf) + i;
        const int32_t s = (int32_t)((uint32_t)*p << 8) >> 8;
        const double v = (double)s + (double)x * 8388608.0;
        *p = v != v ? 0
                    : (int32_t)round_even(v < -8388608.0 ? -8388608.0 : v > 8388607.0 ? 8388607.0 : v);
    } else if constexpr (F == 10) {
        int32_t* p = reinterpret_cast<int32_t*>(buf) + i;
        double v = (double)*p + (double)x * 2147483648.0;
        v = v < -2147483648.0 ? -2147483648.0 : v > 2147483647.0 ? 2147483647.0 : v;
        *p = v == v ? (int32_t)v : 0;
    } else {
        float* p = reinterpret_cast<float*>(buf) + i;
        *p = clampf(*p + x, -1.0f, 1.0f);
    }
}

struct mix_args {
    role_state* st;
    unsigned char* out;
    const unsigned char* src; // the caller's period
    uint64_t bytes;
    uint32_t frames, count, start, ch;
    float g0, gain, fade, target;
};

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));

// "The bound when past it, else v" (NaN stays NaN); with bounds that are never zero, exactly what
// the vector max and min give.
inline v4f clamp4(v4f v, float lo, float hi) {
    const v4f lov = {lo, lo, lo, lo}, hiv = {hi, hi, hi, hi};
#if defined(__SSE2__)
    return _mm_min_ps(hiv, _mm_max_ps(lov, v));
#elif defined(__aarch64__)
    return vminq_f32(hiv, vmaxq_f32(lov, v));
#endif
}

// The S16 step for four samples, x already scaled to full scale 32768: saturate, round ties to
// even, as add_sample<2> does. On SSE2 cvtps2dq rounds in the same mode the magic add does and
// turns NaN into 0x80000000 as the truncation after it did, so one instruction does both.
inline v4i add16(v4f s, v4f x32) {
    const v4f v = clamp4(s + x32, -32768.0f, 32767.0f);
#if defined(__SSE2__)
    return (v4i)_mm_cvtps_epi32(v);
#elif defined(__aarch64__)
    // FCVTNS rounds ties to even, as mix16_neon's conversion does (NaN to 0).
    return (v4i)vcvtnq_s32_f32((float32x4_t)v);
#endif
}

#if defined(__aarch64__)
// The S16 stereo mix eight frames a step, for the frames a multiple of eight; gives how many it
// mixed. LD2 and ST2 take the pairs apart and put them back; FCVTNS rounds ties to even and
// saturates (NaN to 0, as the scalar conversion does) and SQXTN saturates again to 16 bits, so
// together they are add_sample<2>'s clamp, rounding and conversion in two instructions.
template <bool PerFrame>
uint32_t mix16_neon(unsigned char* buf, const unsigned char* src, size_t at, const float* l,
                    const float* r, const float* k, float kc32, uint32_t n) {
    const float32x4_t kc32v = vdupq_n_f32(kc32);
    const auto half = [&](int16x4_t s, const float* x, const float* kp) {
        float32x4_t y = vld1q_f32(x);
        if constexpr (PerFrame) y = vmulq_n_f32(vmulq_f32(vld1q_f32(kp), y), 32768.0f);
        else y = vmulq_f32(kc32v, y);
        return vcvtnq_s32_f32(vaddq_f32(vcvtq_f32_s32(vmovl_s16(s)), y));
    };
    const int16_t* sp = reinterpret_cast<const int16_t*>(src + at * 4);
    int16_t* dp = reinterpret_cast<int16_t*>(buf + at * 4);
    const uint32_t blocks = n / 8;
    for (uint32_t b = 0; b < blocks; b++, sp += 16, dp += 16, l += 8, r += 8) {
        const int16x8x2_t s = vld2q_s16(sp);
        int16x8x2_t o;
        o.val[0] = vqmovn_high_s32(vqmovn_s32(half(vget_low_s16(s.val[0]), l, k)),
                                   half(vget_high_s16(s.val[0]), l + 4, PerFrame ? k + 4 : k));
        o.val[1] = vqmovn_high_s32(vqmovn_s32(half(vget_low_s16(s.val[1]), r, k)),
                                   half(vget_high_s16(s.val[1]), r + 4, PerFrame ? k + 4 : k));
        vst2q_s16(dp, o);
        if constexpr (PerFrame) k += 8;
    }
    return blocks * 8;
}
#endif

// n stereo frames of src, from frame at on, mixed into the same frames of buf: the input's
// frames from l and r, the gain per frame at k (or kc for all when k is null). Four frames a
// step (on aarch64 after mix16_neon's eights), with add_sample's exact operations in its order
// (a left sample is the low half of a 32-bit S16 pair).
template <uint32_t F, bool PerFrame>
void mix_stereo_run(unsigned char* buf, const unsigned char* src, size_t at, const float* l,
                    const float* r, const float* k, float kc, uint32_t n) {
    uint32_t i = 0;
    const v4f kcv = {kc, kc, kc, kc};
    // With one gain for all frames, (k * x) * 32768 is k * 32768 * x: scaling by a power of two
    // is exact, and where k * x would be subnormal both round to the host's own sample.
    const float kc32 = kc * 32768.0f;
    const v4f kc32v = {kc32, kc32, kc32, kc32};
#if defined(__aarch64__)
    if constexpr (F == 2) i = mix16_neon<PerFrame>(buf, src, at, l, r, k, kc32, n);
#endif
    for (; i + 4 <= n; i += 4) {
        v4f lv, rv, kv = kcv;
        memcpy(&lv, l + i, sizeof lv);
        memcpy(&rv, r + i, sizeof rv);
        if constexpr (PerFrame) memcpy(&kv, k + i, sizeof kv);
        if constexpr (F == 2) {
            const v4f xl = PerFrame ? (kv * lv) * 32768.0f : kc32v * lv;
            const v4f xr = PerFrame ? (kv * rv) * 32768.0f : kc32v * rv;
            unsigned char* p = buf + (at + i) * 4;
            v4u w;
            memcpy(&w, src + (at + i) * 4, sizeof w);
            const v4i sl = (v4i)(w << 16) >> 16, sr = (v4i)w >> 16;
            const v4u ol = (v4u)add16(__builtin_convertvector(sl, v4f), xl);
            const v4u orr = (v4u)add16(__builtin_convertvector(sr, v4f), xr);
#if defined(__aarch64__)
            const v4u o = (v4u)vsliq_n_u32((uint32x4_t)ol, (uint32x4_t)orr, 16); // one SLI
#else
            const v4u o = (ol & 0xffffu) | (orr << 16);
#endif
            memcpy(p, &o, sizeof o);
        } else {
            const v4f xl = kv * lv, xr = kv * rv;
            float* p = reinterpret_cast<float*>(buf) + (at + i) * 2;
            const unsigned char* q = src + (at + i) * 8;
            v4f p0, p1;
            memcpy(&p0, q, sizeof p0);
            memcpy(&p1, q + 16, sizeof p1);
            p0 = clamp4(p0 + __builtin_shufflevector(xl, xr, 0, 4, 1, 5), -1.0f, 1.0f);
            p1 = clamp4(p1 + __builtin_shufflevector(xl, xr, 2, 6, 3, 7), -1.0f, 1.0f);
            memcpy(p, &p0, sizeof p0);
            memcpy(p + 4, &p1, sizeof p1);
        }
    }
    const size_t fb = F == 2 ? 4 : 8;
    memcpy(buf + (at + i) * fb, src + (at + i) * fb, (n - i) * fb);
    for (; i < n; i++) {
        const float kf = PerFrame ? k[i] : kc;
        add_sample<F>(buf, (at + i) * 2, kf * l[i]);
        add_sample<F>(buf, (at + i) * 2 + 1, kf * r[i]);
    }
}

// The fade from 0 up to 1 and from 1 down to 0, a step of 1/220 a frame, each step rounded
// as the running fade's is; both rows end on their end value.
constexpr uint32_t k_fade_len = 256;
struct fade_table {
    float up[k_fade_len], down[k_fade_len];
    uint32_t up_end, down_end; // the first index holding the end value
    // The row index holding v exactly (the rows are strictly monotonic up to their end), or -1.
    int find(bool rising, float v) const {
        const float* row = rising ? up : down;
        uint32_t lo = 0, hi = k_fade_len - 1;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (rising ? row[mid] < v : row[mid] > v) lo = mid + 1;
            else hi = mid;
        }
        return row[lo] == v ? (int)lo : -1;
    }
};
constexpr fade_table make_fades() {
    fade_table t{};
    const float step = 1.0f / 220.0f;
    t.up[0] = 0.0f;
    t.down[0] = 1.0f;
    for (uint32_t i = 1; i < k_fade_len; i++) {
        const float up = t.up[i - 1] + step, down = t.down[i - 1] - step;
        t.up[i] = up < 1.0f ? up : 1.0f;
        t.down[i] = down > 0.0f ? down : 0.0f;
    }
    t.up_end = t.down_end = k_fade_len - 1;
    for (uint32_t i = k_fade_len; i-- > 0;) {
        if (t.up[i] == 1.0f) t.up_end = i;
        if (t.down[i] == 0.0f) t.down_end = i;
    }
    return t;
}
constexpr fade_table k_fades = make_fades();
static_assert(k_fades.up[k_fade_len - 1] == 1.0f && k_fades.down[k_fade_len - 1] == 0.0f &&
                  k_fades.up_end > 200 && k_fades.down_end > 200,
              "the fade rows reach their end values, after about 220 steps");

template <uint32_t F>
void mix_stereo(unsigned char* buf, const unsigned char* src, size_t at, const float* l,
                const float* r, const float* k, float kc, uint32_t n) {
    if (k) mix_stereo_run<F, true>(buf, src, at, l, r, k, kc, n);
    else mix_stereo_run<F, false>(buf, src, at, l, r, k, kc, n);
}

// The fade and the mix of one period in format F; gives the fade where it ended. First the fade
// per frame (each step rounds, so it has no closed form with the same bits: it is stepped, or
// read from the table), then the gain per frame, then the mix. The fade steps are never NaN, so
// plain comparisons stand for fmin and fmax.
template <uint32_t F> float mix(const mix_args& a) {
    const uint32_t n = a.count < a.frames ? a.count : a.frames;
    float* fd = a.st->fd;
    uint32_t m = n; // frames mixed: the fade may reach silence first
    float fade = a.fade;
    const bool steady = a.fade == 1.0f && a.target == 1.0f;
    if (!steady) {
        // The fade stays within 0-1 and the target is 0 or 1, so each step only moves towards
        // the target and stops there: rising (target 1), it ends at 1 and stays; falling
        // (target 0), the period ends where it reaches silence. A fade that began at 0 or 1
        // is a row of a table, the same steps taken once.
        const fade_table& t = k_fades;
        const bool rising = a.target > fade;
        const float* row = rising ? t.up : t.down;
        const int at = t.find(rising, fade);
        if (at >= 0) {
            const uint32_t end = rising ? t.up_end : t.down_end, next = (uint32_t)at + 1;
            const uint32_t run = n < end - next ? n : end - next;
            memcpy(fd, row + next, run * sizeof(float));
            for (uint32_t i = run; i < n; i++) fd[i] = row[end];
            // Falling, silence comes on frame end - next: nothing is mixed from there on.
            if (!rising && end - next < a.frames && end - next < m) m = end - next;
            fade = row[(uint64_t)at + a.frames < end ? at + a.frames : end];
        } else if (rising) {
            const float step = 1.0f / 220.0f;
            uint32_t i = 0;
            for (; i < a.frames && fade < a.target; i++) {
                const float up = fade + step;
                fade = up < a.target ? up : a.target;
                if (i < n) fd[i] = fade;
            }
            for (; i < n; i++) fd[i] = fade;
        } else {
            const float step = 1.0f / 220.0f;
            for (uint32_t i = 0; i < a.frames; i++) {
                const float down = fade - step;
                fade = down > a.target ? down : a.target;
                if (fade == 0.0f && a.target == 0.0f) {
                    if (i < m) m = i;
                    break;
                }
                if (i < n) fd[i] = fade;
            }
        }
    }
    // The gain ramps from the last period's to this one's; with no change every frame has the
    // first frame's gain, g0 + 0.
    const float d = a.gain - a.g0;
    const bool flat = d == 0.0f;
    const float kc = a.g0 + 0.0f;
    float* kk = a.st->kk;
    if (!flat || !steady) {
        const float fr = (float)a.frames;
        const v4f d4 = {d, d, d, d}, g04 = {a.g0, a.g0, a.g0, a.g0}, fr4 = {fr, fr, fr, fr};
        const v4f kc4 = {kc, kc, kc, kc};
        v4f iv = {0.0f, 1.0f, 2.0f, 3.0f};
        uint32_t i = 0;
        for (; i + 4 <= m; i += 4, iv += 4.0f) {
            v4f k = flat ? kc4 : g04 + d4 * iv / fr4;
            if (!steady) {
                v4f f;
                memcpy(&f, fd + i, sizeof f);
                k *= f;
            }
            memcpy(kk + i, &k, sizeof k);
        }
        for (; i < m; i++) {
            const float k = flat ? kc : a.g0 + d * (float)i / fr;
            kk[i] = steady ? k : k * fd[i];
        }
    }
    const float* k = flat && steady ? nullptr : kk;
    const uint32_t first = a.start & (k_inmon_ring - 1);
    if (a.ch == 2 && (F == 2 || F == 14)) {
        // At most two stretches: up to the ring's end, then from its start; the copy of the
        // period is made on the way, and the rest copied after.
        const uint32_t n1 = m < k_inmon_ring - first ? m : k_inmon_ring - first;
        mix_stereo<F>(a.out, a.src, 0, g.ring_l + first, g.ring_r + first, k, kc, n1);
        if (m > n1)
            mix_stereo<F>(a.out, a.src, n1, g.ring_l, g.ring_r, k ? k + n1 : k, kc, m - n1);
        const uint64_t done = (uint64_t)m * (F == 2 ? 4 : 8);
        memcpy(a.out + done, a.src + done, a.bytes - done);
    } else {
        memcpy(a.out, a.src, a.bytes);
        for (uint32_t i = 0; i < m; i++) {
            const float kf = k ? k[i] : kc;
            const uint32_t at = (first + i) & (k_inmon_ring - 1);
            const size_t base = (size_t)i * a.ch;
            add_sample<F>(a.out, base, kf * g.ring_l[at]);
            if (a.ch >= 2) add_sample<F>(a.out, base + 1, kf * g.ring_r[at]);
        }
    }
    return steady ? 1.0f : fade;
}

// The writer's side: announces that it will write positions up to end, then checks that no
// reader is inside a span those writes would reach; false (the period is dropped) if one is.
// With the reader's mark-then-check in ring_claim, one of the two always sees the other (both
// are sequentially consistent).
bool ring_write(uint32_t at, uint32_t end) {
    g.claim.store(end, std::memory_order_seq_cst);
    for (const auto& rd : g.reading) {
        const uint64_t v = rd.load(std::memory_order_seq_cst);
        if ((v >> 32) && end - (uint32_t)v > k_inmon_ring) {
            g.claim.store(at, std::memory_order_seq_cst);
            return false;
        }
    }
    return true;
}

// The reader's side: marks role ri as reading from position from (at most k_mix_max frames
// before the published end), then checks that the writer is not about to reach it; false (the
// mark is taken back, nothing is read) if it is. ring_done takes the mark back after the reads.
bool ring_claim(int ri, uint32_t from) {
    g.reading[ri].store((1ull << 32) | from, std::memory_order_seq_cst);
    if (g.claim.load(std::memory_order_seq_cst) - from > k_inmon_ring) {
        g.reading[ri].store(0, std::memory_order_release);
        return false;
    }
    return true;
}
void ring_done(int ri) { g.reading[ri].store(0, std::memory_order_release); }

void* inmon_thread(void*) {
    for (int n = 1;; n++) {
        inmon_pass(n);
        usleep(50000);
    }
    return nullptr;
}

} // namespace

uint64_t inmon_render(uint64_t ctx, uint64_t buffer, uint64_t frames, uint64_t a3, uint64_t a4,
                      uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = call(W_RENDER, ctx, buffer, frames, a3, a4, a5, a6, a7);
    const host_audio_buffer* b = reinterpret_cast<const host_audio_buffer*>(buffer);
    if (!b || frames < 1 || frames > 4096 || b->channels < 1 || !b->chan || !b->chan[0] ||
        (b->channels >= 2 && !b->chan[1]))
        return r;
    const float* l = b->chan[0];
    const float* rt = b->channels >= 2 ? b->chan[1] : b->chan[0];
    const uint32_t at = g.written.load(std::memory_order_relaxed);
    if (!ring_write(at, at + (uint32_t)frames)) return r;
    // At most two stretches: up to the ring's end, then from its start.
    const uint32_t first = at & (k_inmon_ring - 1);
    const uint32_t n1 =
        (uint32_t)frames < k_inmon_ring - first ? (uint32_t)frames : k_inmon_ring - first;
    memcpy(g.ring_l + first, l, n1 * sizeof(float));
    memcpy(g.ring_r + first, rt, n1 * sizeof(float));
    memcpy(g.ring_l, l + n1, ((uint32_t)frames - n1) * sizeof(float));
    memcpy(g.ring_r, rt + n1, ((uint32_t)frames - n1) * sizeof(float));
    float peak = 0;
    if (g.debug)
        for (uint32_t i = 0; i < (uint32_t)frames; i++)
            peak = std::fmax(peak, std::fmax(std::fabs(l[i]), std::fabs(rt[i])));
    g.written.store(at + (uint32_t)frames, std::memory_order_release);
    if (g.debug) {
        float old = g.peak.load(std::memory_order_relaxed);
        while (peak > old && !g.peak.compare_exchange_weak(old, peak, std::memory_order_relaxed)) {
        }
    }
    return r;
}

uint64_t inmon_gate(uint64_t gate, uint64_t value, uint64_t a2, uint64_t a3, uint64_t a4,
                    uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t m = g.m.load();
    if (!m || gate != m + 0x190) return call(W_BSET, gate, value, a2, a3, a4, a5, a6, a7);
    const int want = (int)(value & 1);
    g.last_given.store(want);
    const int ready = !g.force_stock.load();
    const int before = g.ours.load();
    uint64_t r;
    if (g.enabled.load() && g.x.load() && want && ready) {
        t_in_gate = 1;
        r = call(W_BSET, gate, 0, a2, a3, a4, a5, a6, a7);
        t_in_gate = 0;
        g.ours.store(1);
    } else {
        g.ours.store(0);
        r = call(W_BSET, gate, value, a2, a3, a4, a5, a6, a7);
    }
    const uint64_t e = g.e.load();
    if (e && g.ours.load() != before) guarded(W_SPKL, e, 0, 0, 0, 0, 0, 0, 0);
    if (g.debug) zov_log("inmon: gate want %d ours %d (ready %d)\n", want, g.ours.load(), ready);
    return r;
}

const void* inmon_inject(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) {
    if (!buffer || !g.enabled.load(std::memory_order_relaxed)) return buffer;
    const uint32_t fl = tuner_pcm_info ? tuner_pcm_info(pcm) : 0;
    if (!fl || (fl & (tapflag::noninterleaved | tapflag::capture))) return buffer;
    if (!(fl & (tapflag::role_main | tapflag::role_usb))) return buffer;
    const int ri = fl & tapflag::role_main ? 0 : 1;
    role_state& st = g.role[ri];

    const uint64_t x = g.x.load(std::memory_order_acquire);
    const uint64_t w = g.w.load(std::memory_order_acquire);
    int32_t src = -1;
    bool want = g.ours.load(std::memory_order_acquire) && x &&
                (!w || !published(g.at_src, &src) || src != 4);
    if (ri == 0) {
        uint8_t spk = 0;
        uint32_t route = 0;
        if (!speaker_route(&spk, &route)) want = false;
        else if (spk != 0 && route == 1) want = false;
    }
    const float target = want ? 1.0f : 0.0f;
    const uint32_t wc = g.written.load(std::memory_order_acquire);
    if (!want && st.fade == 0.0f) {
        st.read_pos = wc;
        return buffer;
    }
    const uint32_t ch = tapflag::channels(fl);
    if (ch == 0) return buffer;
    const uint32_t fmt = fl & tapflag::format_mask;
    const uint64_t bytes = (uint64_t)frames * ch * (fmt == 2 ? 2 : 4);
    if (bytes > k_inmon_out_bytes) return buffer;
    unsigned char* out = g.out[ri];

    const uint32_t avail = wc - st.read_pos;
    uint32_t count, start;
    if (avail > 1024) {
        count = frames < 1024 ? (uint32_t)frames : 1024;
        start = wc - count;
    } else {
        count = avail;
        start = st.read_pos;
    }
    const float mg = g.master.load(std::memory_order_relaxed);
    const float master = (mg >= 0 && mg <= 4) ? 0.9144f * mg : 0.9144f;
    float v;
    if (ri == 0) {
        float vol = -1;
        v = (x && published(g.at_vol, &vol) && vol >= 0 && vol <= 2) ? vol : 0.0f;
        uint8_t att = 0;
        if (published(g.at_att, &att) && att) v *= 0.5956621f;
    } else {
        v = 1.3227f;
    }
    const float gain = master * v;
    const float g0 = st.last_gain < 0 ? gain : st.last_gain;
    st.last_gain = gain;

    // A writer about to lap the reader (thousands of frames in one render) leaves nothing
    // readable: this period is mixed as silence, the fade still moving.
    const bool claimed = count && ring_claim(ri, start);
    if (!claimed) count = 0;
    const mix_args args{&st,  out,   static_cast<const unsigned char*>(buffer),
                        bytes, (uint32_t)frames, count, start, ch, g0, gain, st.fade, target};
    const float fade = fmt == 2    ? mix<2>(args)
                       : fmt == 6  ? mix<6>(args)
                       : fmt == 10 ? mix<10>(args)
                                   : mix<14>(args);
    if (claimed) ring_done(ri);
    st.fade = fade;
    st.read_pos = start + (count < frames ? count : (uint32_t)frames);
    return out;
}

void inmon_pass(int n) {
    const uint64_t master = knobfx_master();
    float mg = -1;
    if (master) {
        const uint32_t bits = zov_peek_u32(master + 0x924, 0xffffffffu);
        if (bits != 0xffffffffu) memcpy(&mg, &bits, sizeof mg);
    }
    g.master.store(mg);
    publish_fields();
    if (!g.debug || n % 20 != 0) return;
    g.force_stock.store(access(zov_path(ZOV_PATH_INMON_STOCK), F_OK) == 0);
    const uint64_t m = g.m.load(), w = g.w.load(), e = g.e.load(), mb = g.mlam_byte.load();
    if (m) {
        uint8_t spk = 0;
        uint32_t route = 0;
        const uint64_t as = g.at_spk.load(), ar = g.at_route.load();
        const bool sr = as && ar && zov_peek_mem(as, &spk, 1) == 0 && zov_peek_mem(ar, &route, 4) == 0;
        zov_log("inmon: want %d bool %d ours %d force %d src %d mon %d spk %d route %d aflag %d\n",
                g.last_given.load(), (int)(zov_peek_u32(m + 0x1e0, 0xffffffffu) & 0xff),
                g.ours.load(), g.force_stock.load() ? 0 : 1,
                w ? (int)zov_peek_u32(w + 0x24, (uint32_t)-1) : -1,
                w ? (int)zov_peek_u32(w + 0x98, (uint32_t)-1) : -1, e && sr ? (int)spk : -1,
                e && sr ? (int)route : -1, mb ? (int)(zov_peek_u32(mb, 0xffffffffu) & 0xff) : -1);
    }
    const float peak = g.peak.exchange(0);
    zov_log("inmon: peak %.4f (%.1f dB) gain master %.4f main %.4f usb %.4f\n", peak,
            peak > 0 ? 20.0 * std::log10(peak) : -999.0, mg, g.role[0].last_gain,
            g.role[1].last_gain);
}

void inmon_init(uint64_t base, int debug) {
    if (g.inited.exchange(1)) return;
    g.debug = debug;
    struct wrap_site {
        uint64_t off;
        void* handler;
        const char* name;
    };
    const wrap_site wraps[8] = {
        {inmon_off::render, reinterpret_cast<void*>(inmon_render), "inmon_render"},
        {inmon_off::bset, reinterpret_cast<void*>(inmon_gate), "inmon_bset"},
        {inmon_off::act, reinterpret_cast<void*>(inmon_act_wrap), "inmon_act"},
        {inmon_off::sync, reinterpret_cast<void*>(inmon_sync_wrap), "inmon_sync"},
        {inmon_off::vknob, reinterpret_cast<void*>(inmon_vknob_wrap), "inmon_vknob"},
        {inmon_off::spk, reinterpret_cast<void*>(inmon_spk_wrap), "inmon_spk"},
        {inmon_off::spkl, reinterpret_cast<void*>(inmon_spkl_wrap), "inmon_spkl"},
        {inmon_off::mlam, reinterpret_cast<void*>(inmon_mlam_wrap), "inmon_mlam"},
    };
    int placed = 0;
    for (int i = 0; i < 8 && base; i++) {
        void* s = zov_hook_wrap(base + wraps[i].off, wraps[i].handler, wraps[i].name);
        g.stock[i].store(reinterpret_cast<fn8>(s));
        if (s) placed++;
    }
    const bool on = placed == 8 && zov_thread_start(inmon_thread, nullptr, "inmon") == 0;
    g.enabled.store(on ? 1 : 0);
    zov_log("inmon: %s\n", on ? "on" : "OFF (a hook is missing: stock monitor)");
}

inmon_view inmon_state_for_test() {
    return inmon_view{g.ours.load(), g.written.load(),
                      {g.role[0].read_pos, g.role[1].read_pos},
                      {g.role[0].fade, g.role[1].fade},
                      {g.role[0].last_gain, g.role[1].last_gain}};
}

void inmon_attach_for_test(uint64_t base, int debug) {
    const uint64_t offs[8] = {inmon_off::render, inmon_off::bset, inmon_off::act, inmon_off::sync,
                              inmon_off::vknob,  inmon_off::spk,  inmon_off::spkl, inmon_off::mlam};
    for (int i = 0; i < 8; i++) g.stock[i].store(reinterpret_cast<fn8>(base + offs[i]));
    g.debug = debug;
    g.enabled.store(1);
}

void inmon_reset_for_test() {
    g.inited.store(0);
    g.enabled.store(0);
    g.debug = 0;
    g.ours.store(0);
    g.last_given.store(-1);
    g.force_stock.store(0);
    g.peak.store(0);
    g.m.store(0);
    g.w.store(0);
    g.x.store(0);
    g.e.store(0);
    g.mlam_byte.store(0);
    for (auto* a : {&g.at_src, &g.at_vol, &g.at_spk, &g.at_route, &g.at_att}) a->store(0);
    g.master.store(-1);
    g.written.store(0);
    memset(g.ring_l, 0, sizeof g.ring_l);
    memset(g.ring_r, 0, sizeof g.ring_r);
    g.claim.store(0);
    for (auto& rd : g.reading) rd.store(0);
    for (auto& r : g.role) r = role_state{};
    for (auto& s : g.stock) s.store(nullptr);
}

void inmon_set_objects_for_test(uint64_t m, uint64_t w, uint64_t x, uint64_t e, float master) {
    g.m.store(m);
    g.w.store(w);
    g.x.store(x);
    g.e.store(e);
    g.master.store(master);
}

