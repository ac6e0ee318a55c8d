// Stereo balance: the per-voice fold on the audio thread, the SHIFT+K3 / SHIFT+wheel control
// and its knob label.
#include "sampling/stereo.h"

#include "core/log.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/thread.h"
#include "core/context.h"
#include "effects/eq.h"
#include "screen/dialog.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>


namespace {
constexpr int k_row = 51, k_row_w = 92, k_row_h = 40;
// The label is drawn in a 320-pixel knob strip, and columns 214 to 305 of it are copied into the
// 92-pixel row.
constexpr int k_knob_w = 320, k_knob_h = 40, k_col_x = 214;

// An open-addressed table keyed by voice address, where 0 marks a free slot. A claimed slot stays
// with its voice until stereo_reset_for_test.
stereo_voice_state g_table[k_stereo_slots];
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_shift{0};
std::atomic<int> g_pending{-1};
std::atomic<int64_t> g_pending_ms{0};
std::atomic<uint64_t> g_last_instr{0};
knob_phys g_phys;
knob_takeover g_take;
int g_shown = 0;
// Voices the full table left unbalanced (counted at their first block), and the count the label
// thread logged last: the audio thread cannot log.
std::atomic<uint32_t> g_dropped{0};
uint32_t g_dropped_logged = 0;
int64_t g_dropped_log_ms = 0;
uint32_t g_knob[k_knob_w * k_knob_h];
uint32_t g_row[k_row_w * k_row_h];

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*g_now)() = real_now_ms;

bool page_active() {
    const uint64_t smode = context_smode_object();
    if (!smode || !context_riruve_mode_active()) return false;
    if (context_other_screen_active(smode)) return false;
    if (context_question_active()) return false;
    if (dialog_open()) return false;
    return zov_peek_u32(smode + stereo_off::smode_mode, 0) == 1;
}

uint64_t selected_instr() { return eq_current_instr ? eq_current_instr() : 0; }

int current_value() {
    const int p = g_pending.load();
    // Our own last write counts for 500 ms. Without that, quick wheel steps would start from a
    // host value that has not caught up yet.
    if (p >= 0 && g_now() - g_pending_ms.load() < 500) return p;
    const uint64_t params = eq_current_params ? eq_current_params() : 0;
    float x;
    // With no parameter block, or an unreadable one, the control reads as 50, the centre.
    if (!params || zov_peek_mem(params + stereo_off::param_value, &x, 4) != 0) return 50;
    return stereo_control_of(x);
}

int write_value(int value) {
    g_pending.store(value);
    g_pending_ms.store(g_now());
    if (eq_set_post) eq_set_post(k_stereo_param, stereo_stored_of(value));
    ktake_wrote(&g_take, (float)value / 100.0f);
    return 1;
}

void* label_thread(void*) {
    for (;;) {
        stereo_label_tick();
        usleep(50000);
    }
    return nullptr;
}
} // namespace

// Stored 0 is the centre, the right side runs up to 0.5 and the left side from just below 1 down
// to 0.51. Control 75 gives 0.25, control 25 gives 1 - 0.245 = 0.755, and control 0 gives 0.51.
float stereo_stored_of(int control) {
    const float e = ((float)control - 50.0f) / 50.0f;
    return e >= 0.0f ? e * 0.5f : 1.0f + 0.49f * e;
}

float stereo_balance_of(float x) {
    // Written as !(x > 0) so that NaN also ends up at the centre.
    if (!(x > 0.0f) || x > 1.0f) return 0.0f;
    // The split at 0.505 lies in the gap between full right (0.5) and full left (0.51). A stored
    // 0.755 gives -0.245 / 0.49 = -0.5; values inside the gap overshoot slightly and are clamped
    // to 1 or -1.
    float b = x <= 0.505f ? 2.0f * x : (x - 1.0f) / 0.49f;
    return b < -1.0f ? -1.0f : b > 1.0f ? 1.0f : b;
}

int stereo_control_of(float x) {
    const float b = stereo_balance_of(x);
    const float c = 50.0f * b + 50.0f;
    // Rounding to the nearest step absorbs float error, so a value made by stereo_stored_of comes
    // back as the same control: 0.755 returns 25.
    return c < 0.0f ? 0 : (int)std::floor(c + 0.5f);
}

void stereo_value_text(int c, char* out, int size) {
    if (c <= 0) snprintf(out, (size_t)size, "L Mono");
    else if (c >= 100) snprintf(out, (size_t)size, "R Mono");
    else if (c == 50) snprintf(out, (size_t)size, "St");
    else snprintf(out, (size_t)size, "%c%d", c < 50 ? 'L' : 'R', c < 50 ? 50 - c : c - 50);
}

// Runs on the audio thread, so it takes no lock and logs nothing. The frames are interleaved left
// and right, 2 * count floats. Returns 1 when the voice has a table entry and 0 when it was left
// untouched.
int stereo_voice_block(uint64_t voice, float* frames, int count) {
    if (count < 1 || count > 64 || !frames || voice <= k_peek_null_limit) return 0;
    // Read directly: the host hands over a live voice on its audio thread.
    const uint64_t instr = *reinterpret_cast<const uint64_t*>(voice + stereo_off::voice_instr);
    if (instr <= k_peek_null_limit) return 0;
    const uint64_t params = *reinterpret_cast<const uint64_t*>(instr + stereo_off::instr_params);
    if (params <= k_peek_null_limit) return 0;
    float x;
    memcpy(&x, reinterpret_cast<const void*>(params + stereo_off::param_value), 4);
    const float b = stereo_balance_of(x);
    const uint32_t h = (uint32_t)voice >> 4;
    stereo_voice_state* e = nullptr;
    for (uint32_t k = 0; k < k_stereo_slots && !e; k++) {
        // Probing goes on from the hashed slot, one step at a time, and visits each slot once.
        // Since 512 is a power of two, 32-bit wrap-around in the product does not disturb the
        // sequence.
        stereo_voice_state& s = g_table[(k + h * 433u) % k_stereo_slots];
        uint64_t v = s.voice.load(std::memory_order_acquire);
        if (v == voice) {
            e = &s;
            break;
        }
        if (v != 0) continue;
        // Reaching a free slot means the voice has no entry. At the centre it needs none, so pads
        // without a balance use no room in the table.
        if (b == 0.0f) return 0;
        if (s.voice.compare_exchange_strong(v, voice, std::memory_order_acq_rel)) e = &s;
        else if (v == voice) e = &s;
    }
    if (!e) {
        // Counting only while the voice has not started makes it one count per voice rather than
        // one per block.
        if (!*reinterpret_cast<const uint32_t*>(voice + stereo_off::voice_started))
            g_dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const uint32_t started =
        *reinterpret_cast<const uint32_t*>(voice + stereo_off::voice_started);
    // A running voice on the same instrument continues from the balance its last block ended on. A
    // new note, or a voice reused for another pad, begins at its own balance with no ramp.
    const float f = started && e->instr.load(std::memory_order_relaxed) == instr
                        ? e->last.load(std::memory_order_relaxed)
                        : b;
    e->instr.store(instr, std::memory_order_relaxed);
    e->last.store(b, std::memory_order_relaxed);
    if (b == 0.0f && f == 0.0f) return 1;
    const float step = (b - f) / (float)count;
    // Counting from 1 puts the last frame on the target, where the next block picks up. From 0 to
    // 1 over 64 frames, the first frame gets 1/64 and the last gets 1.
    for (int k = 1; k <= count; k++) {
        const float g = f + step * (float)k;
        float& l = frames[2 * (k - 1)];
        float& r = frames[2 * (k - 1) + 1];
        const float L = l, R = r;
        // A positive balance moves the left channel toward the right and a negative one the
        // reverse. At 1 both carry R; at -0.5 the right becomes the mean of both. The copies L and
        // R are needed because l is overwritten before r is computed.
        l = L + (g > 0.0f ? g : 0.0f) * (R - L);
        r = R + (g < 0.0f ? -g : 0.0f) * (L - R);
    }
    return 1;
}

void stereo_ui_shift(int held) { g_shift.store(held ? 1 : 0); }

// Returns 1 when the message is used up here, even if the value did not change.
int stereo_ui_cc(int controller, int value, int shift) {
    if (!shift || !g_base.load() || (controller != 100 && controller != 18)) return 0;
    if (!page_active()) return 0;
    const uint64_t instr = selected_instr();
    if (!instr) return 0;
    const int cur = current_value();
    int next;
    if (controller == 100) {
        const int slot = context_smode_focus_slot ? context_smode_focus_slot() : -1;
        if (slot != 2) return 0;
        // The wheel sends a 7-bit two's-complement step: 1 is one up and 127 is 127 - 128 = one
        // down.
        next = cur + (value < 64 ? value : value - 128);
        next = next < 0 ? 0 : next > 100 ? 100 : next;
    } else {
        kphys_cc(&g_phys, 2);
        // Takeover state from one pad means nothing for another, so a change of instrument resets
        // it before the knob is evaluated.
        if (g_last_instr.exchange(instr) != instr) ktake_reset(&g_take, 0);
        ktake_outside(&g_take, (float)cur / 100.0f);
        float result = 0.0f;
        const int mode = context_param_takeover();
        if (            !ktake_knob(&g_take, mode, &g_phys, value, 101, &result, (float)cur / 100.0f))
            return 1;
        next = (int)std::floor(result * 100.0f + 0.5f);
    }
    if (next == cur) return 1;
    return write_value(next);
}

void stereo_label_tick() {
    // At most one line per 10 s however fast voices are dropped.
    const uint32_t dropped = g_dropped.load(std::memory_order_relaxed);
    // The first drop is logged at once because nothing has been logged before. The number is the
    // running total, not the drops since the last line.
    if (dropped != g_dropped_logged && (g_dropped_logged == 0 || g_now() - g_dropped_log_ms >= 10000)) {
        zov_log("stereo: balance table full -- %u voices played without Stereo\n", dropped);
        g_dropped_logged = dropped;
        g_dropped_log_ms = g_now();
    }
    const bool on = g_shift.load() && page_active() && selected_instr();
    if (!on) {
        if (g_shown) overlay_update(k_row, nullptr, 0);
        g_shown = 0;
        return;
    }
    const int v = current_value();
    char text[16];
    stereo_value_text(v, text, sizeof text);
    memset(g_knob, 0, sizeof g_knob);
    text_knob_info(g_knob, k_knob_w, k_knob_h, 0, 2, "Stereo", text, 0, (float)v / 100.0f, 0xffffff,
                   0x808080);
    text_knob_arrow(g_knob, k_knob_w, k_knob_h, 0, 2, 0, ktake_indicator(&g_take));
    for (int y = 0; y < k_row_h; y++)
        memcpy(&g_row[y * k_row_w], &g_knob[y * k_knob_w + k_col_x], sizeof(uint32_t) * k_row_w);
    overlay_update(k_row, g_row, 1);
    g_shown = 1;
}

void stereo_init(uint64_t base) {
    // A second call finds a base already set and returns, so no second label thread is started.
    if (!base || g_base.exchange(base)) return;
    ktake_reset(&g_take, 0);
    if (zov_thread_start(label_thread, nullptr, "stereo") != 0)
        zov_log("stereo: UI thread failed -- no Stereo label\n");
}

const stereo_voice_state* stereo_entry_of(uint64_t voice) {
    for (const auto& s : g_table)
        if (s.voice.load() == voice) return &s;
    return nullptr;
}

void stereo_reset_for_test(uint64_t base) {
    for (auto& s : g_table) {
        s.voice.store(0);
        s.instr.store(0);
        s.last.store(0.0f);
    }
    g_base.store(base);
    g_shift.store(0);
    g_pending.store(-1);
    g_pending_ms.store(0);
    g_last_instr.store(0);
    g_phys.valid.store(0);
    g_take = knob_takeover{};
    ktake_reset(&g_take, 0);
    g_shown = 0;
    g_dropped.store(0);
    g_dropped_logged = 0;
    g_dropped_log_ms = 0;
}

void stereo_set_clock_for_test(int64_t (*now_ms)()) { g_now = now_ms ? now_ms : real_now_ms; }
