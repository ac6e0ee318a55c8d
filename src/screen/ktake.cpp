// Knob soft takeover: the three rules, the move counters the dispatcher feeds, and the
// "changed elsewhere" test that restarts a takeover.
#include "screen/ktake.h"

#include "core/log.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<uint32_t> g_moves[4];
std::atomic<int64_t (*)()> g_clock{nullptr};
// -1 until the environment has been read, then 0 or 1.
std::atomic<int> g_debug{-1};

int64_t real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t now_ms() {
    auto fn = g_clock.load();
    return fn ? fn() : real_ms();
}

bool debug_on() {
    int d = g_debug.load(std::memory_order_relaxed);
    if (d < 0) {
        const char* v = getenv("BRINZO_DEBUG");
        d = v && v[0] == '1';
        g_debug.store(d, std::memory_order_relaxed);
    }
    return d;
}

float quantise(float v, int steps) {
    if (steps < 2) return v;
    const float n = (float)(steps - 1);
    // Five steps turn 0.3 into 0.25: 0.3 times 4 is 1.2, rounded to 1, divided by 4. Fewer than
    // two steps means a continuous value, and leaving early avoids dividing by 0.
    return std::round(v * n) / n;
}

// Unlike ktake_reset this keeps key and last_pos, so the next movement still has a direction.
void restart(knob_takeover* r) {
    r->engaged = 0;
    r->refused = 0;
    r->scaled = -1;
    r->last_written = -1;
}

} // namespace

void ktake_set_clock(int64_t (*fn)()) { g_clock.store(fn); }

void ktake_reset(knob_takeover* r, int key) {
    if (!r) return;
    r->key = key;
    r->engaged = 0;
    // -1 stands for unknown, since 0 is a real knob position.
    r->last_pos = -1;
    r->scaled = -1;
    r->last_written = -1;
    r->refused = 0;
}

void ktake_cc(int index) {
    if (index >= 0 && index <= 3) g_moves[index].fetch_add(1, std::memory_order_relaxed);
}

uint32_t ktake_moves(int index) {
    return index >= 0 && index <= 3 ? g_moves[index].load(std::memory_order_relaxed) : 0;
}

void kphys_cc(knob_phys* phys, int index) {
    if (!phys || index < 0 || index > 3) return;
    const int32_t n = (int32_t)g_moves[index].load(std::memory_order_relaxed);
    // Another page took a movement in between: the previous position is not ours to use.
    if (n != phys->snapshot + 1) phys->valid.store(0);
    phys->snapshot = n;
    phys->index = index;
}

int ktake_apply(knob_takeover* r, int mode, int steps, float* out, float p, float c) {
    if (!r) return 0;
    const float d = r->last_pos;
    // Stored even when the movement is refused, so that the next one is compared with where the
    // knob really is.
    r->last_pos = p;
    r->refused = 0;
    float v;
    if (mode == KTAKE_JUMP) {
        v = p;
    } else if (mode == KTAKE_SCALED) {
        if (d < 0 || p == d) return 0;
        // Continues from the value before rounding, so small turns on a stepped parameter add up
        // instead of being rounded away.
        const float f = r->scaled < 0 ? c : r->scaled;
        // The value's remaining range over the knob's remaining travel, so both reach the end
        // together. Value 0.5 with the knob going from 0.8 to 0.9 gives gain 2.5 and 0.75; at 1.0
        // it arrives at 1.
        float gain = p > d ? (1 - f) / (1 - d) : f / d;
        // Keeps the value moving when it is almost at its end. This can overshoot, hence the
        // limits below.
        if (gain < 0.15f) gain = 0.15f;
        float nv = f + (p - d) * gain;
        nv = nv < 0 ? 0 : nv > 1 ? 1 : nv;
        r->scaled = nv;
        v = nv;
    } else {
        if (!r->engaged) {
            const int dir = (d < 0 || p == d) ? 0 : p > d ? 1 : -1;
            const float tol = steps >= 2 ? 8.0f / (float)(steps - 1) : 0.0f;
            const bool near = p >= c - tol && p <= c + tol;
            // Near is enough only without a direction; a moving knob must have reached the value
            // as well.
            const bool caught = near && (dir > 0 ? p >= c : dir < 0 ? p <= c : true);
            // Catches a fast turn that jumps over the value: from 0.4 to 0.6 around 0.5 the
            // product is negative.
            const bool crossed = d >= 0 && (c - p) * (c - d) <= 0;
            if (!caught && !crossed) {
                r->refused = c - p;
                r->refused_ms = now_ms();
                return 0;
            }
            r->engaged = 1;
        }
        v = p;
    }
    if (out) *out = quantise(v, steps);
    return 1;
}

int ktake_knob(knob_takeover* r, int mode, knob_phys* phys, int raw, int steps, float* out,
               float current) {
    if (!r) return 0;
    int prev = -1;
    if (phys) {
        // Reads the old flag and sets it in one step. Without a usable previous position last_pos
        // becomes -1, and this movement only sets the starting point for the next.
        const bool was = phys->valid.exchange(1) != 0;
        prev = was ? phys->last_raw : -1;
        r->last_pos = prev < 0 ? -1.0f : (float)prev / 127.0f;
        phys->last_raw = raw;
    }
    float v = 0;
    const int wrote = ktake_apply(r, mode, steps, &v, (float)raw / 127.0f, current);
    if (wrote && out) *out = v;
    if (debug_on())
        zov_log("ktake: K%d %d last %d mode %d st %d cur %.3f -> %s %.3f\n",
                (phys ? phys->index : 0) + 1, raw, prev, mode, steps, current,
                wrote ? "set" : "wait", wrote ? v : r->refused);
    return wrote;
}

int ktake_index(knob_takeover* r, int mode, knob_phys* phys, int raw, int current, int count) {
    if (!r || count < 2) return -1;
    const float x = (float)(count - 1);
    const float cur = (float)current / x;
    // Our own write gets 400 ms to show up in current before a difference counts as a change made
    // elsewhere.
    if (r->last_written >= 0 && now_ms() - r->write_ms >= 400 &&
        std::fabs(cur - r->last_written) > 0.001f)
        restart(r);
    float v;
    if (!ktake_knob(r, mode, phys, raw, count, &v, cur)) return -1;
    const int idx = (int)std::lround(v * x);
    if (idx == current) return -1;
    // Stored as a fraction of the range, the same form as cur, so the two can be compared on the
    // next call.
    r->last_written = (float)idx / x;
    r->write_ms = now_ms();
    return idx;
}

int ktake_outside(knob_takeover* r, float value) {
    if (!r || r->last_written < 0) return 0;
    if (now_ms() - r->write_ms < 400) return 0;
    if (std::fabs(value - r->last_written) <= 0.001f) return 0;
    restart(r);
    return 1;
}

void ktake_wrote(knob_takeover* r, float value) {
    if (!r) return;
    r->last_written = value;
    r->write_ms = now_ms();
}

// Positive when the value lies above the knob, negative when below; 0 once a refusal is a second
// old.
float ktake_indicator(const knob_takeover* r) {
    if (!r || r->refused == 0) return 0;
    return now_ms() - r->refused_ms < 1000 ? r->refused : 0;
}

int ktake_arrow_key(const knob_takeover* a, const knob_takeover* b, const knob_takeover* c) {
    auto code = [](const knob_takeover* r) {
        const float d = ktake_indicator(r);
        if (d == 0) return 0;
        const int m = (int)(std::fabs(d) * 64);
        // For distances up to 1, m is 0 to 64, so negative ones give 1 to 65, positive ones 66 to
        // 130, and 0 means no arrow. These 131 codes are the digits of a base 131 number (17161 is
        // 131 squared), so different arrows never share a key.
        return d > 0 ? m + 66 : m + 1;
    };
    return code(a) * 17161 + code(b) * 131 + code(c);
}
