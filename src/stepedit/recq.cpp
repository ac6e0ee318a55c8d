// Record Quantize: the record-grid table, the snap redirects, K2, the apply job and the
// REC QUANTIZE question.
#include "stepedit/recq.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "stepedit/automate_list.h"
#include "core/context.h"
#include "screen/dialog.h"
#include "screen/ktake.h"
#include "screen/settings.h"
#include "stepedit/stepscr.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>


#if defined(__aarch64__)
// The text wrap's entry in assembly: it moves the result buffer from x8 to the first argument.
#endif

// Snaps recorded and repeated notes to the user's grid when one is in force for the Time Correct
// object; otherwise the stock function runs and its result is compared with the same arithmetic.
// recq_init places the hooks once and keeps the base from which host functions are reached. A new
// grid comes from the question, K2 or a command, waits in g_pending and is set by apply_job. Ticks
// count 3840 to a bar. The table is indexed by the host's grid number, so its row order must stay:
// the lists of choices below name rows by index.
extern "C" const record_grid_row record_grid_table[k_record_grids] = {
    {"Bar", 3840, 0},  {"1/4", 960, 0},  {"1/4T", 640, 1},  {"1/8", 480, 0},
    {"1/8T", 320, 1},  {"1/16", 240, 0}, {"1/16T", 160, 1}, {"1/32", 120, 0},
    {"1/32T", 80, 1},  {"1/64", 60, 0},  {"1/64T", 40, 1},  {"", 1, 0},
    {"", 2560, 1},     {"1/2", 1920, 0}, {"1/2T", 1280, 1},
};

namespace {

using rec_snap_fn = void (*)(uint64_t tc, int64_t* tick);
using nr_divs_fn = float (*)(uint64_t tc);
using nr_snap_fn = int64_t (*)(uint64_t tc, int64_t tick);
using popup_fn = recq_toggle_fn;
using q_index_fn = uint32_t (*)(host_string* result, uint64_t a0, uint64_t a1, uint64_t a2,
                                uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6);
using string_make_fn = void (*)(host_string* out, const char* text);
using grid_set_fn = void (*)(uint64_t holder_value, uint32_t index);

// Zero until recq_init or a test sets it; fn() then returns null and the callers fall back instead
// of jumping to a bare offset.
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_debug{0};
std::atomic<recq_toggle_fn> g_toggle{nullptr}, g_toggle_post{nullptr};
std::atomic<int> g_snaps_on{0};

// Bit mask of held notes 12 to 14, kept by recq_note; recq_cc leaves K2 alone while it is not
// zero.
std::atomic<int> g_held{0};
std::atomic<int> g_prev_k2{-1};
knob_takeover g_k2;
// The last K2 choice (0 to 2, -1 for none) and its time. recq_cc trusts it for a second, because
// the posted job may not have changed the grid yet.
std::atomic<int> g_k2_index{-1};
std::atomic<int64_t> g_k2_ms{0};
// Grid waiting for apply_job, -1 for none. A later post overwrites an earlier one, so quick turns
// of a knob end in the last choice.
std::atomic<int> g_pending{-1};
ui_once g_apply_once;

// g_ours marks the dialog as the REC QUANTIZE question, g_chosen_flag tells that K3 has picked
// something, and g_chosen holds the picked grid index.
std::atomic<int> g_ours{0}, g_chosen_flag{0}, g_chosen{-1};
std::atomic<int64_t> g_toggle_ms{0};
// The host's swing from before the first rqswing test; NaN means nothing is kept, since 0 is a
// real swing value.
std::atomic<float> g_swing_kept{NAN};

// Debug counters per redirect: taken by the user grid, compared with stock, mismatches.
struct snap_count {
    std::atomic<long> zoom, checked, mismatch;
};
snap_count g_count[3];
struct ring_entry {
    // 0 and 1 are recording with the user grid and with stock; 2 and 3 are the same pair for Note
    // Repeat.
    std::atomic<uint32_t> kind;
    std::atomic<int64_t> before, after;
};
ring_entry g_ring[16];
std::atomic<uint32_t> g_ring_head{0};

// The monotonic clock keeps the two timeouts right when the wall clock is changed.
int64_t real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
std::atomic<int64_t (*)()> g_clock{real_ms};
int64_t now_ms() { return g_clock.load()(); }

// Callers must test the result: it is null until the base is set. The acquire load pairs with the
// store in recq_init.
template <typename F> F fn(uint64_t off) {
    const uint64_t b = g_base.load(std::memory_order_acquire);
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

// Reads a float from host memory and gives d when the address cannot be read, so a bad pointer
// costs a default and not a crash.
float f32(uint64_t a, float d) {
    float v;
    return zov_peek_mem(a, &v, 4) == 0 ? v : d;
}
// Bit 0 of the word is the on/off state; a null object or a failed read counts as off.
int tc_on(uint64_t tc) { return tc ? (int)(zov_peek_u32(tc + 120, 0) & 1) : 0; }

// The chain runs controller, grid object, TC object, holder. Each step passes 0 on, so callers
// need to test just the last result.
uint64_t grid_object() {
    const uint64_t ctl = context_stepedit_object();
    return ctl ? zov_peek_ptr(ctl + 600) : 0;
}
uint64_t tc_object() {
    const uint64_t g = grid_object();
    return g ? zov_peek_ptr(g + 2376) : 0;
}
uint64_t holder_of(uint64_t tc) { return tc ? zov_peek_ptr(tc + 992) : 0; }
// A missing holder, a failed read and a value with the top bit set all become -1, so a caller can
// reject them with one test.
int holder_grid(uint64_t holder) {
    const uint32_t v = holder ? zov_peek_u32(holder + 36, 0xffffffffu) : 0xffffffffu;
    return v > 0x7fffffff ? -1 : (int)v;
}

// The user grid when it is in force for this TC object, else -1.
int user_grid(uint64_t tc) {
    if (!stepscr_tc_user || !stepscr_tc_holder || !stepscr_tc_ours) return -1;
    const int u = stepscr_tc_user();
    // Rows 11 to 14 can be held by the host but are not accepted as a user grid; -1 sends the
    // callers to the stock path.
    if (u < 0 || u > 10) return -1;
    const uint64_t h = holder_of(tc);
    // The user grid applies only if this object's holder is the one the step screen recorded and
    // its present value still passes as the step screen's own. A grid put there by other means
    // therefore wins.
    if (!h || h != stepscr_tc_holder() || stepscr_tc_ours(holder_grid(h)) != 1) return -1;
    return u;
}

// The atomic counter gives each writer its own slot, and after 16 entries the oldest is
// overwritten.
void ring_put(int kind, int64_t before, int64_t after) {
    const uint32_t at = g_ring_head.fetch_add(1, std::memory_order_relaxed) % 16;
    g_ring[at].kind.store((uint32_t)kind, std::memory_order_relaxed);
    g_ring[at].before.store(before, std::memory_order_relaxed);
    g_ring[at].after.store(after, std::memory_order_relaxed);
}

// Moves a tick towards the nearest grid line, then adds swing and shift. With 16 divisions the
// grid is 240 ticks and half of it 120: tick 130 has its line at 240, 110 away. A window of 50
// allows 60, so the tick stays; a window of 100 lets it through, and it lands on 240 at strength
// 100 or on 185 at strength 50, before any swing or shift.
int64_t snap_core(uint64_t tc, int64_t tick, int grid, int divisions, bool window_test,
                  float window, float strength, bool swing_on) {
    // A grid finer than one tick per division (or none) leaves the tick where it is.
    if (divisions < 1 || divisions > 959) return tick;
    const int64_t g = 3840 / divisions;
    if (g <= 0) return tick;
    const int64_t h = (int16_t)(g / 2);
    // Negative ticks are worked as positive and negated at the end, so rounding mirrors around
    // zero and the integer division never sees a negative value.
    const int64_t t = tick < 0 ? -tick : tick;
    // The -1 sends an exact half to the earlier line: tick 120 on a 240 grid gives 239 / 240 = 0,
    // tick 121 gives 1.
    const int64_t n = (t + h - 1) / g;
    int64_t q = n * g;
    const int64_t dist = q > t ? q - t : t - q;
    // The distance is taken to the straight line, before swing moves it, so this test must stay
    // above the swing step. A window of 100 skips it.
    if (window_test && window != 100.0f && window / 100.0f * (float)h < (float)dist) return tick;
    // Swing delays odd-numbered lines by a share of half the grid; Bar and row 12 have none.
    // Taking 0.5 off before rounding to nearest amounts to rounding down, and 0.0001 keeps whole
    // results whole: 0.5 * 120 gives 59.5001 and so 60.
    const float swing = f32(tc + 296, 0);
    if (swing_on && swing != 0 && grid != 0 && grid != 12 && (n & 1))
        q += lrintf(swing * (float)h - 0.5f + 0.0001f);
    const int32_t shift = (int32_t)zov_peek_u32(tc + 384, 0);
    // Strength scales the way to the swung line, cut towards zero, while the shift is added in
    // full whatever the strength.
    const int64_t r = t + shift + (int64_t)truncf(strength * (float)(q - t) / 100.0f);
    return tick < 0 ? -r : r;
}

// Lines per bar for a row: 1/16 gives 3840 / 240 = 16 and 1/8T gives 12. A bad index gives 0,
// which snap_core takes as no grid.
int divisions_of(int grid) {
    return grid >= 0 && grid < k_record_grids ? 3840 / record_grid_table[grid].ticks : 0;
}

// Takes the waiting grid and sets it. It is read here and not at posting time, so the newest
// choice is the one applied.
void apply_job(void*) {
    ui_once_begin(g_apply_once);
    // Taking the value out by exchange lets a second run find -1 and do nothing. The choice is
    // used up even if the holder is not there.
    const int grid = g_pending.exchange(-1);
    const uint64_t holder = holder_of(tc_object());
    auto set = fn<grid_set_fn>(recq_off::grid_set);
    if (grid < 0 || grid >= k_record_grids || !holder || !set) return;
    // The step screen gets the first say: when it accepts the grid as the user's, the host's
    // holder is left untouched.
    if (stepscr_tc_set_user && stepscr_tc_set_user(grid)) return;
    const int old = holder_grid(holder);
    if (old == grid) return;
    set(holder + 8, (uint32_t)grid);
    zov_log("recq: Q %d -> %d (%s)\n", old, grid, record_grid_table[grid].name);
}

// The value must be stored before the job is posted, or the job could run and find nothing.
void post_apply(int grid) {
    g_pending.store(grid);
    automate_post_all(g_apply_once, apply_job);
}

// Gives 0 while the host has a question of its own, and 0 once two seconds have passed since the
// last toggle. A choice made with K3 lifts the time limit.
int question_check() {
    if (context_question_active()) return 0;
    if (g_chosen_flag.load()) return 1;
    return now_ms() - g_toggle_ms.load() < 2000 ? 1 : 0;
}

// Any answer ends our ownership. Only button 3, Do It!, with a grid chosen by K3 posts a change,
// so pushing it without turning the knob leaves the grid alone.
void question_answer(int answer) {
    g_ours.store(0);
    const int grid = g_chosen.load();
    if (answer == 3 && g_chosen_flag.load() && grid >= 0) post_apply(grid);
}

// Serves both turning and drawing: a value from 0 to 127 picks a grid first, any other value just
// reports the present one. Text gets the name and count the position in percent.
void question_knob(int knob, int value, char* text, int size, int* count) {
    if (knob != 2) return;
    int list[11];
    const int n = recq_step_list(list);
    if (value >= 0 && value <= 127 && n > 0) {
        // Spreads the knob's 128 values over the list: with 11 grids, 64 gives 704 / 128 = 5,
        // which is 1/16, and 127 gives 10, the last one.
        g_chosen.store(list[value * n / 128]);
        g_chosen_flag.store(1);
    }
    const int grid = g_chosen_flag.load() ? g_chosen.load() : recq_current_grid();
    if (grid < 0 || grid >= k_record_grids) {
        if (text && size > 0) text[0] = 0;
        if (count) *count = -1;
        return;
    }
    if (text && size > 0) snprintf(text, (size_t)size, "%s", record_grid_table[grid].name);
    const int p = recq_pos(list, n, grid);
    // The list's ends are 0 and 100: position 5 of 11 grids gives 500 / 10 = 50. A single entry
    // would divide by zero, hence the test.
    if (count) *count = n > 1 ? p * 100 / (n - 1) : 0;
}

uint64_t toggle_common(recq_toggle_fn stock, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    // The state has to be read before the stock toggle runs, as recq_toggled compares it with the
    // state afterwards.
    const int previous = tc_on(tc_object());
    const uint64_t r = stock ? stock(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
    recq_toggled(previous);
    return r;
}

} // namespace

// Setting g_k2_index to -1 also makes the old K2 time harmless, because recq_cc looks at the time
// only when an index is kept.
void recq_test_set(uint64_t base, int debug, recq_toggle_fn toggle, recq_toggle_fn toggle_post) {
    g_base.store(base);
    g_debug.store(debug);
    g_toggle.store(toggle);
    g_toggle_post.store(toggle_post);
    g_held.store(0);
    g_prev_k2.store(-1);
    g_k2 = knob_takeover{0, 0, -1, -1, -1, 0, 0, 0};
    g_k2_index.store(-1);
    g_pending.store(-1);
    g_ours.store(0);
    g_chosen_flag.store(0);
    g_chosen.store(-1);
    g_apply_once.posted.store(0);
    for (snap_count& c : g_count) c.zoom = c.checked = c.mismatch = 0;
}
void recq_test_clock(int64_t (*clock)()) { g_clock.store(clock ? clock : real_ms); }
int recq_question_ours() { return g_ours.load(); }

void recq_init(uint64_t base) {
    uint64_t none = 0;
    // The exchange succeeds for the first nonzero base only, so a second call cannot wrap the
    // hooks twice. The base is in place before any handler can be reached.
    if (!base || !g_base.compare_exchange_strong(none, base)) return;
    const char* d = getenv("BRINZO_DEBUG");
    g_debug.store(d && d[0] == '1');
    ktake_reset(&g_k2, 17);
    g_toggle.store(reinterpret_cast<recq_toggle_fn>(zov_hook_wrap(
        base + recq_off::toggle, reinterpret_cast<void*>(recq_toggle_hook), "recq_toggle")));
    g_toggle_post.store(reinterpret_cast<recq_toggle_fn>(
        zov_hook_wrap(base + recq_off::toggle_post, reinterpret_cast<void*>(recq_toggle_post_hook),
                      "recq_toggle_post")));
    install_call_redirect(base + recq_off::popup_site, base + recq_off::popup,
                          reinterpret_cast<void*>(recq_popup_gate), "recq_popup");
    install_call_redirect(base + recq_off::popup_post_site, base + recq_off::popup,
                          reinterpret_cast<void*>(recq_popup_gate), "recq_popup_post");

    // These three redirects go in together or not at all: with a part of them, recording and Note
    // Repeat could follow different grids. The four arrays share one index.
    const uint64_t sites[3] = {recq_off::rec_snap_site, recq_off::nr_divs_site,
                               recq_off::nr_snap_site};
    const uint64_t callees[3] = {recq_off::rec_snap, recq_off::nr_divs, recq_off::nr_snap};
    void* handlers[3] = {reinterpret_cast<void*>(recq_rec_snap),
                         reinterpret_cast<void*>(recq_nr_divs),
                         reinterpret_cast<void*>(recq_nr_snap)};
    const char* names[3] = {"recq_rec_snap", "recq_nr_divs", "recq_nr_snap"};
    uint32_t stock[3];
    // The original words must be read before the first redirect is written, since the way back
    // restores from them.
    for (int i = 0; i < 3; i++) stock[i] = zov_peek_u32(base + sites[i], 0);
    bool all = true;
    for (int i = 0; i < 3 && all; i++)
        all = install_call_redirect(base + sites[i], base + callees[i], handlers[i], names[i]) == 0;
    if (all) {
        g_snaps_on.store(1);
    } else {
        // Only sites whose word has changed are put back. A failed read returns the original word
        // and so counts as unchanged.
        for (int i = 0; i < 3; i++) {
            const uint32_t now = zov_peek_u32(base + sites[i], stock[i]);
            if (now != stock[i]) zov_patch_word(base + sites[i], now, stock[i], "recq_snap");
        }
        zov_log("recq: snap redirects not all in -- all off, the zoom also quantizes recording\n");
    }
#if defined(__aarch64__)
    zov_hook_wrap(base + recq_off::q_text, reinterpret_cast<void*>(recq_q_text_entry),
                  "recq_q_text");
#else
    zov_hook_wrap(base + recq_off::q_text, reinterpret_cast<void*>(recq_q_text), "recq_q_text");
#endif
}

// Fills out with the selectable rows, coarse to fine, and returns their number: 11, or 6 when
// triplets are hidden. A null out asks for the number alone; otherwise it needs room for 11.
int recq_step_list(int* out) {
    static const int k_plain[6] = {0, 1, 3, 5, 7, 9};
    const bool hide = settings_hide_triplets && settings_hide_triplets();
    const int n = hide ? 6 : 11;
    for (int i = 0; out && i < n; i++) out[i] = hide ? k_plain[i] : i;
    return n;
}

// Finds the last entry at least as long as the given grid, so a grid missing from the list gets
// its next coarser neighbour: 1/8T, 320 ticks, lands on 1/8 at position 2 of the plain list. The
// list must run from coarse to fine. A bad index gives -1, an empty list 0.
int recq_pos(const int* list, int count, int index) {
    if (index < 0 || index >= k_record_grids) return -1;
    if (!list || count <= 0) return 0;
    const int ticks = record_grid_table[index].ticks;
    int pos = 0;
    for (int i = 0; i < count; i++) {
        const int g = list[i];
        if (g >= 0 && g < k_record_grids && record_grid_table[g].ticks >= ticks) pos = i;
    }
    return pos;
}

// Velocity 0 counts as release. One bit per note keeps the mask nonzero until the last of the
// three is let go.
int recq_note(int note, int velocity) {
    if (note >= 12 && note <= 14) {
        const int bit = 1 << (note - 12);
        if (velocity > 0) g_held.fetch_or(bit);
        else g_held.fetch_and(~bit);
    }
    return 0;
}

// The user's grid comes first, because the holder may contain the zoom's grid at that time. The
// result can be -1 or a row above 10, so callers check the range.
int recq_current_grid() {
    const int u = stepscr_tc_user ? stepscr_tc_user() : -1;
    if (u >= 0) return u;
    return holder_grid(holder_of(tc_object()));
}

// The recording rule: nothing moves while Time Correct is off, and window, strength and swing all
// apply.
int64_t recq_snap_rule(uint64_t tc, int64_t tick, int grid, int divisions, float window,
                       float strength) {
    if (!tc_on(tc)) return tick;
    return snap_core(tc, tick, grid, divisions, true, window, strength, true);
}

// With a user grid the stock snap is not called at all. Without one its result stands, and our own
// result is used for the counters only.
void recq_rec_snap(uint64_t tc, int64_t* tick) {
    const int u = tick ? user_grid(tc) : -1;
    const float window = f32(tc + 472, 100), strength = f32(tc + 560, 100);
    if (u >= 0) {
        const int64_t before = *tick;
        *tick = recq_snap_rule(tc, before, u, divisions_of(u), window, strength);
        g_count[0].zoom.fetch_add(1, std::memory_order_relaxed);
        ring_put(0, before, *tick);
        return;
    }
    auto stock = fn<rec_snap_fn>(recq_off::rec_snap);
    // Kept because the stock call overwrites the tick, and the comparison has to start from the
    // same input.
    const int64_t before = tick ? *tick : 0;
    if (stock) stock(tc, tick);
    const uint64_t h = holder_of(tc);
    const float divs = h ? f32(h + 208, 0) : 0;
    if (tick && divs >= 1 && divs <= 960) {
        const int64_t mine = recq_snap_rule(tc, before, holder_grid(h), (int)divs, window, strength);
        g_count[0].checked.fetch_add(1, std::memory_order_relaxed);
        if (mine != *tick) g_count[0].mismatch.fetch_add(1, std::memory_order_relaxed);
        ring_put(1, before, *tick);
    }
}

// Returns lines per bar for Note Repeat; 960 stands for no snapping, and recq_nr_snap leaves the
// tick alone for that value.
float recq_nr_divs(uint64_t tc) {
    const int u = user_grid(tc);
    if (u >= 0) {
        g_count[1].zoom.fetch_add(1, std::memory_order_relaxed);
        return tc_on(tc) ? (float)divisions_of(u) : 960.0f;
    }
    auto stock = fn<nr_divs_fn>(recq_off::nr_divs);
    const float r = stock ? stock(tc) : 960.0f;
    const uint64_t h = holder_of(tc);
    const float mine = tc_on(tc) ? (h ? f32(h + 208, 0) : 0) : 960.0f;
    g_count[1].checked.fetch_add(1, std::memory_order_relaxed);
    if (mine != r) g_count[1].mismatch.fetch_add(1, std::memory_order_relaxed);
    return r;
}

// Same split as recq_rec_snap, but without a window and at full strength, so a tick lands on its
// swung line plus the shift.
int64_t recq_nr_snap(uint64_t tc, int64_t tick) {
    const int u = user_grid(tc);
    if (u >= 0) {
        g_count[2].zoom.fetch_add(1, std::memory_order_relaxed);
        const int divs = divisions_of(u);
        if (divs == 0 || divs == 960 || !tc_on(tc)) return tick;
        const int64_t r = snap_core(tc, tick, u, divs, false, 100, 100, u != 0);
        ring_put(2, tick, r);
        return r;
    }
    auto stock = fn<nr_snap_fn>(recq_off::nr_snap);
    const int64_t r = stock ? stock(tc, tick) : tick;
    const uint64_t h = holder_of(tc);
    const float divs = h ? f32(h + 208, 0) : 0;
    if (divs >= 1 && divs <= 960) {
        const int g = holder_grid(h);
        const int64_t mine = tc_on(tc) && (int)divs != 960
                                 ? snap_core(tc, tick, g, (int)divs, false, 100, 100, g != 0)
                                 : tick;
        g_count[2].checked.fetch_add(1, std::memory_order_relaxed);
        if (mine != r) g_count[2].mismatch.fetch_add(1, std::memory_order_relaxed);
        ring_put(3, tick, r);
    }
    return r;
}

host_string* recq_q_text(host_string* result, uint64_t a0, uint64_t a1, uint64_t a2,
                         uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6) {
    (void)a0;
    auto index = fn<q_index_fn>(recq_off::q_index);
    auto make = fn<string_make_fn>(recq_off::string_make);
    // The arguments after a0 move up one place and a 0 fills the last. An index outside the table,
    // or no index function, yields an empty text.
    const uint32_t i = index ? index(result, a1, a2, a3, a4, a5, a6, 0) : 0xffffffffu;
    if (make) make(result, i < (uint32_t)k_record_grids ? record_grid_table[i].name : "");
    return result;
}

uint64_t recq_toggle_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    return toggle_common(g_toggle.load(), a0, a1, a2, a3, a4, a5, a6, a7);
}
uint64_t recq_toggle_post_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                               uint64_t a5, uint64_t a6, uint64_t a7) {
    return toggle_common(g_toggle_post.load(), a0, a1, a2, a3, a4, a5, a6, a7);
}

// Holds back the stock popup, returning 0 in its place, since recq_toggled puts up a question of
// its own. The popup still shows when the host has a question or a dialog that is not ours is
// open, where ours could not take its place.
uint64_t recq_popup_gate(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    const int question = context_question_active();
    const int open = dialog_open();
    const int mine = g_ours.load();
    const bool show = question || (open && !mine);
    if (g_debug.load())
        zov_log("recq: stock popup %s (question %d dialog %d mine %d)\n",
                show ? "shown" : "skipped", question, open, mine);
    if (!show) return 0;
    auto stock = fn<popup_fn>(recq_off::popup);
    return stock ? stock(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// Runs after the stock toggle and does nothing unless the state really changed.
void recq_toggled(int previous) {
    const int on = tc_on(tc_object());
    if (g_debug.load())
        zov_log("recq: toggle %d -> %d (tid %ld)\n", previous, on, (long)syscall(SYS_gettid));
    if (on == previous) return;
    // Stored before the branch below, so toggling again while the question is open restarts its
    // two seconds.
    g_toggle_ms.store(now_ms());
    const char* right = on ? "On" : "Off";
    // Our question is already up: only the On/Off title changes, and a grid already chosen with K3
    // is kept.
    if (g_ours.load() && dialog_open()) {
        if (dialog_set) dialog_set(right, nullptr, 0);
        return;
    }
    g_chosen_flag.store(0);
    g_chosen.store(-1);
    // Set ahead of dialog_ask and taken back if the dialog refuses, so a callback during the call
    // already finds it.
    g_ours.store(1);
    dialog_request r{};
    r.title = "REC QUANTIZE";
    r.line1 = "Turn K3 to select the grid.";
    r.line2 = "Push Do It! to set it.";
    r.b3_label = "Do It!";
    r.b3_highlight = 1;
    r.hold_back = 1;
    r.right_title = right;
    r.knob_label[0] = "";
    r.knob_label[1] = "";
    r.knob_label[2] = "Q";
    r.knob_fn = question_knob;
    r.knob_style = 1;
    r.check = question_check;
    r.answer = question_answer;
    if (dialog_ask(&r) != 0) g_ours.store(0);
}

// K2 picks 1/8, 1/16 or 1/32 on the main sequence screen while triplets are hidden. Returns 0 to
// leave the knob to others and 1 when it is used up, even if nothing changed.
int recq_cc(int cc, int value, int shift, int erase) {
    if (cc != 17) return 0;
    // Stored before the early returns, so the takeover below knows the knob's true last position
    // even after turns that were not ours.
    const int prev = g_prev_k2.exchange(value);
    if (shift || erase || g_held.load()) return 0;
    if (!settings_hide_triplets || !settings_hide_triplets()) return 0;
    const uint64_t screen = context_visible_screen(0);
    if (!screen || context_visible_screen_vt(0) != recq_off::seq_screen_vt)
        return 0;
    if (context_other_screen_active_but_nr && context_other_screen_active_but_nr(screen)) return 0;
    static const int k_choice[3] = {3, 5, 7};
    const int current = recq_current_grid();
    if (current < 0 || current >= k_record_grids) return 0;
    int pos;
    const int last = g_k2_index.load();
    if (last >= 0 && now_ms() - g_k2_ms.load() < 1000) {
        pos = last;
    } else {
        const int ticks = record_grid_table[current].ticks;
        // Maps any grid to the nearest of three places by length: up to 120 ticks is 2, up to 240
        // is 1, longer is 0. So 1/16T, 160 ticks, counts as 1.
        pos = ticks <= 120 ? 2 : ticks <= 240 ? 1 : 0;
        ktake_outside(&g_k2, (float)pos / 2.0f);
    }
    g_k2.last_pos = prev >= 0 ? (float)prev / 127.0f : -1.0f;
    float out = 0;
    const int mode = context_param_takeover();
    if (!ktake_apply(&g_k2, mode, 3, &out, (float)value / 127.0f, (float)pos / 2.0f))
        return 1;
    // The three places sit at 0, 0.5 and 1, so doubling and rounding gives the index: 0.6 becomes
    // 1.2 and then 1. The rounded place is reported back so that the takeover follows what was
    // really set.
    const int index = (int)lroundf(out * 2.0f);
    ktake_wrote(&g_k2, (float)index / 2.0f);
    if (index == pos || index < 0 || index > 2) return 1;
    g_k2_index.store(index);
    g_k2_ms.store(now_ms());
    post_apply(k_choice[index]);
    return 1;
}

int recq_cmd(const char* word, int number) {
    if (!word) return 0;
    if (strcmp(word, "rqstate") == 0) {
        static const char* k_kind[3] = {"rec", "nrdivs", "nrsnap"};
        for (int i = 0; i < 3; i++)
            zov_log("recq: snap %s zoom %d checked %d mismatch %d\n", k_kind[i],
                    (int)g_count[i].zoom.load(), (int)g_count[i].checked.load(),
                    (int)g_count[i].mismatch.load());
        const uint64_t tc = tc_object();
        zov_log("recq: snap q swing %.4f shift %d window %.1f strength %.1f rec %d\n",
                f32(tc + 296, 0), (int)zov_peek_u32(tc + 384, 0), f32(tc + 472, 0),
                f32(tc + 560, 0), tc_on(tc));
        const uint32_t head = g_ring_head.load();
        const uint32_t n = head < 16 ? head : 16;
        // Prints oldest first. With head at 20 it covers 4 to 19; testing for inequality keeps the
        // unsigned counter right across its wrap.
        for (uint32_t i = head - n; i != head; i++) {
            const ring_entry& e = g_ring[i % 16];
            zov_log("recq: snap ring %u %ld %ld %ld\n", i, (long)e.kind.load(),
                    (long)e.before.load(), (long)e.after.load());
        }
        return 1;
    }
    if (strcmp(word, "qstate") == 0) {
        const uint64_t g = grid_object();
        zov_log("recq: qstate enum %d divs %.2f rec %d\n", recq_current_grid(),
                g ? f32(g + 260, 0) : 0.0f, tc_on(tc_object()));
        return 1;
    }
    if (strcmp(word, "qset") == 0) {
        // Takes all 15 rows, unlike the knobs, and goes through the same job as they do.
        if (number >= 0 && number < k_record_grids) post_apply(number);
        return 1;
    }
    // Writes the host's swing directly, in hundredths: 25 sets 0.25. A negative number puts the
    // kept value back.
    if (strcmp(word, "rqswing") == 0 && g_debug.load()) {
        const uint64_t tc = tc_object();
        if (!tc) return 1;
        float kept = g_swing_kept.load();
        if (number < 0) {
            if (!std::isnan(kept)) {
                memcpy(reinterpret_cast<void*>(tc + 296), &kept, 4);
                g_swing_kept.store(NAN);
            }
            zov_log("recq: snap swing %.4f (test)\n", f32(tc + 296, 0));
            return 1;
        }
        // Only the first test saves the swing; a later one would save a test value as the
        // original.
        if (std::isnan(kept)) g_swing_kept.store(f32(tc + 296, 0));
        const float v = (float)number / 100.0f;
        memcpy(reinterpret_cast<void*>(tc + 296), &v, 4);
        zov_log("recq: snap swing %.4f (test)\n", v);
        return 1;
    }
    return 0;
}
