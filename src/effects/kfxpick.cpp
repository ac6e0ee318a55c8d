// Knob FX quick pick: hold the button of note 0 and turn the wheel to step the Knob FX type;
// the release switches it, fading an enabled Knob FX out first.
#include "core/context.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "effects/fxdump.h"
#include "effects/knobfx_mod.h"
#include "screen/dialog.h"
#include "effects/fxfilter.h"
#include "padmix/padmix.h"
#include "tracks/trkname.h"

#include <atomic>
#include <ctime>


namespace {

// Turns a held button, wheel turns and the release into one switch of the loaded row, done in
// posted jobs rather than in the input call. Turns add up in g_steps; a release after a turn posts
// pick_job, which loads at once when the effect is bypassed, or else bypasses it and lets fade_job
// repost itself until the fade ends. g_busy is held from that release until finish, so one switch
// runs at a time. Until init has run, a press is ignored.
constexpr uint64_t k_load_row = 0x155ec20;
constexpr uint64_t k_bypass = 0x1557600;
constexpr uint64_t k_ui_post = 0xff4f70;
constexpr uint64_t k_picker_screen = 0x6e1d890;
constexpr int k_fade_ms = 200;

using load_row_fn = void (*)(uint64_t, int32_t, uint32_t);
using bypass_fn = void (*)(uint64_t, uint32_t);
using post_fn = void (*)(const ui_job*);

std::atomic<load_row_fn> g_load_row{nullptr};
std::atomic<bypass_fn> g_bypass{nullptr};
std::atomic<post_fn> g_post{nullptr};
std::atomic<int> g_armed{0}, g_cancelled{0}, g_turned{0}, g_busy{0}, g_steps{0};
std::atomic<int64_t> g_armed_at{0}, g_fade_start{0};
std::atomic<uint64_t> g_pending_fx{0};
std::atomic<int> g_pending_row{-1};

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
std::atomic<int64_t (*)()> g_clock{monotonic_ms};
int64_t now_ms() { return g_clock.load()(); }

void post(void (*invoker)(void*)) {
    post_fn f = g_post.load();
    if (!f) return;
    ui_job job{{0, 0}, zov_job_copy, invoker};
    f(&job);
}

uint64_t object() { return fxfilter_knobfx ? fxfilter_knobfx() : 0; }
int row_of(uint64_t obj) { return obj ? (int)zov_peek_u32(obj + 0x98, 0xffffffffu) : -1; }
int step(int row, int steps) {
    return row >= 0 && row < k_fx_rows && fxfilter_step ? fxfilter_step(row, steps, 0) : row;
}

void load(uint64_t obj, int row, int enable) {
    load_row_fn f = g_load_row.load();
    knobfx_dry_next(1);
    if (f) f(obj, row, enable ? 1 : 0);
    knobfx_dry_next(0);
}

void pick_job(void*);

// Steps turned during a running switch get no job from their release, because g_busy is set, so
// they are picked up here. g_busy must be cleared first, and the compare-exchange lets either this
// or a simultaneous release post the job, not both. A button still held is left to its own
// release.
void finish() {
    g_pending_fx.store(0);
    g_busy.store(0);
    if (g_steps.load() != 0 && !g_armed.load()) {
        int idle = 0;
        if (g_busy.compare_exchange_strong(idle, 1)) post(pick_job);
    }
}

void fade_job(void*) {
    const uint64_t obj = object();
    const uint64_t fx = g_pending_fx.load();
    // The effect must still be the one that was bypassed, or the pending row no longer applies.
    if (obj && fx && fx == knobfx_fx()) {
        const uint32_t state = zov_peek_u32(fx + 0x124, 0);
        // Waits while the state is nonzero and at most 199 ms have passed; from 200 ms on it loads
        // anyway. g_busy stays set across the reposts.
        if (state != 0 && now_ms() - g_fade_start.load() <= k_fade_ms - 1) {
            post(fade_job);
            return;
        }
        if (state != 0)
            zov_log("kfxpick: fade-out not done in %d ms (state %d) -- load anyway\n", k_fade_ms,
                    (int)state);
        const int before = row_of(obj);
        const int row = g_pending_row.load();
        load(obj, row, 1);
        zov_log("kfxpick: %s -> %s (%s)\n", fxfilter_name(before), fxfilter_name(row), "on");
    } else {
        zov_log("kfxpick: the Knob FX changed during the fade-out -- switch dropped\n");
    }
    finish();
}

void pick_job(void*) {
    // Taken in one exchange, so turns made from here on count towards the next switch.
    const int steps = g_steps.exchange(0);
    const uint64_t obj = object();
    const uint64_t fx = knobfx_fx();
    const int cur = row_of(obj);
    const int target = step(cur, steps);
    if (steps && fx && knobfx_slot() >= 0 && target != cur) {
        if (knobfx_master_on()) {
            bypass_fn b = g_bypass.load();
            if (b) b(obj, 1);
            g_pending_fx.store(fx);
            g_pending_row.store(target);
            g_fade_start.store(now_ms());
            post(fade_job);
            return;
        }
        load(obj, target, 0);
        zov_log("kfxpick: %s -> %s (%s)\n", fxfilter_name(cur), fxfilter_name(target),
                "bypassed");
    }
    finish();
}

} // namespace

void kfxpick_init(uint64_t base) {
    g_load_row.store(reinterpret_cast<load_row_fn>(base + k_load_row));
    g_bypass.store(reinterpret_cast<bypass_fn>(base + k_bypass));
    // Stored last, since a press checks this pointer alone: once it is set, the other two are
    // ready.
    g_post.store(reinterpret_cast<post_fn>(base + k_ui_post));
}

// Returns 1 when the event is taken, 2 for a release without a turn, 3 when another note cancels
// the hold, and 0 otherwise.
int kfxpick_note(int note, int velocity, int shift) {
    if (note == 0 && velocity >= 1) {
        if (shift || !g_post.load()) return 0;
        const bool ok = knobfx_slot() >= 0 && object() && !context_question_active() &&
                        !dialog_open() && !(padmix_open()) &&
                        !(trkname_active && trkname_active()) &&
                        !context_screen_shown(k_picker_screen);
        if (!ok) return 0;
        g_turned.store(0);
        g_cancelled.store(0);
        g_armed_at.store(now_ms());
        // Set last, so a reader that sees the hold also sees the cleared flags and the new start
        // time.
        g_armed.store(1);
        return 1;
    }
    if (note == 0) {
        if (!g_armed.exchange(0) || g_cancelled.load()) return 0;
        if (!g_turned.load()) return 2;
        if (g_busy.exchange(1)) return 1;
        post(pick_job);
        return 1;
    }
    if (velocity >= 1 && g_armed.load() && !g_turned.load() && !g_cancelled.load()) {
        g_cancelled.store(1);
        return 3;
    }
    return 0;
}

int kfxpick_cc(int cc, int value) {
    if (!g_armed.load() || g_cancelled.load()) return 0;
    if (cc == 100) {
        // Values up to 64 are positive steps and higher ones negative: 1 adds 1, 127 adds -1.
        g_steps.fetch_add(value <= 64 ? value : value - 128);
        g_turned.store(1);
        return 1;
    }
    if (cc >= 16 && cc <= 18 && !g_turned.load()) {
        g_cancelled.store(1);
        return 2;
    }
    return 0;
}

int kfxpick_shown() {
    if (!g_armed.load() || g_cancelled.load()) return 0;
    // A hold without a turn shows the list after 250 ms; a turn shows it at once.
    if (!g_turned.load() && now_ms() - g_armed_at.load() < 250) return 0;
    return !context_question_active() && !dialog_open() ? 1 : 0;
}

// Uses the same step as pick_job, so preview and switch agree for the same row and steps.
int kfxpick_target(int row) {
    const int steps = g_steps.load();
    if (row < 0 || row >= k_fx_rows || steps == 0) return row;
    return step(row, steps);
}

void kfxpick_set_clock_for_test(int64_t (*now)()) { g_clock.store(now ? now : monotonic_ms); }

void kfxpick_reset_for_test() {
    g_armed.store(0);
    g_cancelled.store(0);
    g_turned.store(0);
    g_busy.store(0);
    g_steps.store(0);
    g_pending_fx.store(0);
    g_pending_row.store(-1);
}
