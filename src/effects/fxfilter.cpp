// Effect filter: the picker's step wraps and the list thread that draws rows 12 and 13.
#include "effects/fxfilter.h"

#include "core/context.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "effects/fxdump.h"
#include "effects/knobfx.h"

#include <atomic>
#include <cstring>
#include <unistd.h>


namespace {
// Makes the host's type list skip the rows whose bits are set in a settings mask. Two wrapped step
// handlers rewrite each turn's delta so the cursor lands on a row still shown, and swallow a turn
// that would go nowhere. Separately, a thread wakes every 30 ms, compares screen, cursor and mask
// with what it last drew, and repaints the list when something differs. Both sides need the base
// address stored first and read the same mask; the drawn state and picture buffer belong to the
// list pass.
constexpr int k_list_row = 12, k_header_row = 13;
constexpr int k_shown_max = 6;
// Upper bound on the rows tried in one walk: four laps of the 28-row table, so a large delta on a
// wrapping list still ends.
constexpr int k_walk_max = 112;

std::atomic<uint64_t> g_base{0};
std::atomic<fxfilter_turn_fn> g_turn{nullptr};
std::atomic<fxfilter_encoder_fn> g_encoder{nullptr};
std::atomic<int> g_started{0};
std::atomic<int> g_paused{0};

fxfilter_services g_test{};
std::atomic<int> g_use_test{0};

// The list thread's own state.
struct drawn_state {
    int list_shown;   // row 12 is up
    int header_shown; // row 13 is up
    int cursor, current;
    uint32_t mask;
    int quick;
    int scroll;
};
drawn_state g_drawn{0, 0, -1, -1, 0, 0, 0};
uint32_t g_buf[k_fxfilter_list_w * k_fxfilter_list_h];

// A null test entry falls back to the linked function, which may itself be null when its module is
// not linked in; hence the null checks in the callers.
template <typename F> F svc(F test, F linked) { return g_use_test.load() && test ? test : linked; }

uint64_t q_screen_object(uint64_t vt) {
    auto f = svc(g_test.screen_object, &context_screen_object);
    return f ? f(vt) : 0;
}
int q_other_screen(uint64_t s) {
    auto f = svc(g_test.other_screen_active, &context_other_screen_active);
    return f ? f(s) : 0;
}
uint64_t q_knobfx_object() {
    auto f = svc(g_test.knobfx_object, &context_knobfx_object);
    return f ? f() : 0;
}
int q_pick_shown() {
    auto f = svc(g_test.kfxpick_shown, kfxpick_shown);
    return f ? f() : 0;
}
int q_pick_target(int row) {
    auto f = svc(g_test.kfxpick_target, kfxpick_target);
    return f ? f(row) : row;
}
const char* q_name(int row) {
    auto f = svc(g_test.name, fxfilter_name);
    const char* n = f ? f(row) : nullptr;
    return n && n[0] ? n : "?";
}
int q_group(int row) {
    auto f = svc(g_test.group, fxfilter_group);
    return f ? f(row) : 0;
}

// Bit r set means row r is hidden; bits above the 28 rows are cut off.
uint32_t hidden_mask() { return settings_mask(SETTINGS_MASK_FX) & ((1u << k_fxfilter_rows) - 1); }
// With all 28 bits set there would be no row left to step to, so that mask counts as no filter and
// every row is shown. A mask of 0 counts as active but hides nothing.
bool filter_active(uint32_t mask) { return mask != (1u << k_fxfilter_rows) - 1; }
bool in_table(int row) { return row >= 0 && row < k_fxfilter_rows; }

// A Knob FX object of the expected class whose table has exactly the 28 rows we name.
bool knobfx_valid(uint64_t obj) {
    const uint64_t base = g_base.load(std::memory_order_relaxed);
    if (!base || !obj || zov_peek_ptr(obj) != base + fxfilter_off::vt_knobfx) return false;
    const uint64_t b = zov_peek_ptr(obj + fxfilter_off::table_begin);
    uint64_t e = 0;
    if (!b || zov_peek_mem(obj + fxfilter_off::table_end, &e, 8) != 0) return false;
    // The size must be exactly 28 * 344 = 9632 bytes, because mask bits and names are tied to row
    // numbers.
    return e > b && e - b == k_fxfilter_table_bytes;
}

// Returns -1 for no row: directly for an address in the null range, and through the all-ones
// fallback for a failed read.
int read_row(uint64_t at) {
    if (at <= k_peek_null_limit) return -1;
    return (int)zov_peek_u32(at, 0xffffffffu);
}

int cursor_of(uint64_t screen) {
    const uint64_t list = screen ? zov_peek_ptr(screen + fxfilter_off::screen_list) : 0;
    return list ? read_row(list + fxfilter_off::list_cursor) : -1;
}

// Counts shown rows only: from row 5 with 6 and 7 hidden, 2 steps try 6, 7, 8, 9 and return 9.
// When a list without wrapping ends early, the result is the last shown row passed, or the start
// row if there was none.
int walk(int row, int steps, int wrap, uint32_t mask) {
    if (steps == 0) return row;
    const int dir = steps > 0 ? 1 : -1;
    int left = steps > 0 ? steps : -steps;
    const bool active = filter_active(mask);
    int reached = row, cand = row;
    for (int n = 0; n < k_walk_max && left > 0; n++) {
        cand += dir;
        if (!in_table(cand)) {
            if (!wrap) break;
            // The second modulo brings a negative candidate back into range: -1 gives (-1 + 28) %
            // 28 = 27.
            cand = ((cand % k_fxfilter_rows) + k_fxfilter_rows) % k_fxfilter_rows;
        }
        if (active && ((mask >> cand) & 1)) continue;
        left--;
        reached = cand;
    }
    return reached;
}

// The delta to hand to the picker's stock handler for a step of delta on this screen.
int screen_step(uint64_t screen, int delta) {
    if (delta == 0) return 0;
    const uint64_t obj = zov_peek_ptr(screen + fxfilter_off::screen_knobfx);
    if (!knobfx_valid(obj)) return delta;
    const uint32_t mask = hidden_mask();
    if (!filter_active(mask)) return delta;
    const uint64_t list = zov_peek_ptr(screen + fxfilter_off::screen_list);
    const int cursor = list ? read_row(list + fxfilter_off::list_cursor) : -1;
    // Also catches a null list, whose cursor reads as -1, before the list flags are read.
    if (!in_table(cursor)) return delta;
    const int wrap = (zov_peek_u32(list + fxfilter_off::list_flags, 0) >> 8) & 1;
    // A row difference, not a step count: at row 26 with 27 hidden and wrapping on, delta 1 lands
    // on row 0 and gives -26.
    return walk(cursor, delta, wrap, mask) - cursor;
}

void fill(int x0, int x1, int y0, int y1, uint32_t colour) {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 >= k_fxfilter_list_w) x1 = k_fxfilter_list_w - 1;
    if (y1 >= k_fxfilter_list_h) y1 = k_fxfilter_list_h - 1;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) g_buf[y * k_fxfilter_list_w + x] = colour;
}

void draw_list(const int* entries, int count, int cursor, int current, int scroll) {
    memset(g_buf, 0, sizeof g_buf);
    for (int k = 0; k < k_shown_max && scroll + k < count; k++) {
        const int row = entries[scroll + k];
        const int top = 26 * k;
        if (row == cursor) {
            fill(4, 295, top + 4, top + 29, 0x17171A);
            fill(5, 294, top + 4, top + 29, 0x2E2E33);
        }
        const uint32_t colour = row == current ? 0xFF7F00 : 0xFFFFFF;
        fxfilter_icon(g_buf, k_fxfilter_list_w, k_fxfilter_list_h, 0, 0, q_group(row), 0,
                      top + 4, colour);
        text_draw(g_buf, k_fxfilter_list_w, k_fxfilter_list_h, 52, top + 21,
                  in_table(row) ? q_name(row) : "?", colour, k_size_list);
    }
    const uint32_t mark = 0x777780;
    fill(304, 315, 4, 4, mark);
    fill(304, 305, 5, 8, mark);
    fill(314, 315, 5, 8, mark);
    fill(304, 315, 163, 163, mark);
    fill(304, 305, 159, 162, mark);
    fill(314, 315, 159, 162, mark);
    if (count > k_shown_max) {
        int n = 900 / count;
        if (n < 8) n = 8;
        // The thumb moves within the 150 pixels between the end marks, y 9 to 158. With 28 entries
        // n is 900 / 28 = 32, so scroll 0 covers 9 to 40 and the last scroll, 22, covers 127 to
        // 158.
        const int y = 9 + (150 - n) * scroll / (count - k_shown_max);
        fill(309, 310, y, y + n - 1, 0xFFFFFF);
    }
}

void hide_list() {
    if (!g_drawn.list_shown) return;
    overlay_update(k_list_row, nullptr, 0);
    g_drawn.list_shown = 0;
}

void* list_thread(void*) {
    for (;;) {
        usleep(30000);
        if (!g_paused.load()) fxfilter_list_pass();
    }
    return nullptr;
}
} // namespace

int fxfilter_step(int row, int steps, int wrap) { return walk(row, steps, wrap, hidden_mask()); }

uint64_t fxfilter_knobfx() {
    if (!g_base.load()) return 0;
    const uint64_t obj = q_knobfx_object();
    return knobfx_valid(obj) ? obj : 0;
}

uint64_t fxfilter_turn(uint64_t screen, uint64_t flags, int delta) {
    const int nd = (flags & 1) ? screen_step(screen, delta) : delta;
    zov_log("fxfilter: turn delta=%d -> %d (row %d)\n", delta, nd, cursor_of(screen));
    // The filter reduced a real step to none, so the host is not called; a delta that was 0 from
    // the start still goes through.
    if (delta != 0 && nd == 0) return 0;
    fxfilter_turn_fn stock = g_turn.load(std::memory_order_acquire);
    return stock ? stock(screen, flags, nd) : 0;
}

uint64_t fxfilter_encoder(uint64_t object, int delta) {
    fxfilter_encoder_fn stock = g_encoder.load(std::memory_order_acquire);
    const uint64_t base = g_base.load();
    const uint64_t screen = object - fxfilter_off::screen_encoder;
    // The encoder sits inside its screen, so the screen is found by subtraction. The size test
    // rules out an underflowed address before it is read, and the class check lets encoders of
    // other screens through with their delta untouched.
    if (base && object > fxfilter_off::screen_encoder &&
        zov_peek_ptr(screen) == base + fxfilter_off::vt_picker) {
        const int nd = screen_step(screen, delta);
        const uint64_t list = zov_peek_ptr(object + fxfilter_off::encoder_list);
        zov_log("fxfilter: encoder delta=%d -> %d (row %d)\n", delta, nd,
                list ? read_row(list + fxfilter_off::list_cursor) : -1);
        if (delta != 0 && nd == 0) return 0;
        delta = nd;
    }
    return stock ? stock(object, delta) : 0;
}

void fxfilter_list_pass() {
    const uint64_t screen = q_screen_object(fxfilter_off::vt_picker);
    const int visible = screen ? (int)((zov_peek_u32(screen + fxfilter_off::screen_flags, 0) >> 1) & 1) : 0;
    const int pick = q_pick_shown() ? 1 : 0;
    // Rows already up need a further pass even when nothing asks for them, because that pass takes
    // them down.
    if (!g_drawn.list_shown && !g_drawn.header_shown && !visible && !pick) return;

    const uint64_t obj = screen ? zov_peek_ptr(screen + fxfilter_off::screen_knobfx) : 0;
    const bool valid = knobfx_valid(obj);
    int cursor = cursor_of(screen);
    int current = valid ? read_row(obj + fxfilter_off::knobfx_row) : -1;
    const uint32_t mask = hidden_mask();

    const int picker_on = visible && valid && in_table(cursor) && !q_other_screen(screen) ? 1 : 0;
    if (picker_on != g_drawn.header_shown) {
        // Nothing is ever drawn into row 13: shown, it blacks out that part of the header.
        overlay_update(k_header_row, nullptr, picker_on);
        g_drawn.header_shown = picker_on;
    }
    int quick = 0;
    // Without the picker, the quick pick may use the same list: its cursor is the row the wheel
    // steps lead to, while current stays the loaded row.
    if (!picker_on) {
        const uint64_t kobj = pick ? fxfilter_knobfx() : 0;
        if (kobj) {
            current = read_row(kobj + fxfilter_off::knobfx_row);
            cursor = q_pick_target(current);
            quick = in_table(cursor) ? 1 : 0;
        }
        if (!quick) {
            hide_list();
            return;
        }
    }
    // list_shown is part of this test because the other fields keep their values after the list is
    // hidden.
    if (g_drawn.list_shown && g_drawn.cursor == cursor && g_drawn.current == current &&
        g_drawn.mask == mask && g_drawn.quick == quick)
        return;

    int entries[k_fxfilter_rows];
    int count = 0;
    const bool active = filter_active(mask);
    // The current and cursor rows are listed even when hidden, so the highlight has a row to sit
    // on.
    for (int r = 0; r < k_fxfilter_rows; r++)
        if (!active || !((mask >> r) & 1) || r == current || r == cursor) entries[count++] = r;
    int t = count;
    for (int i = 0; i < count; i++)
        if (entries[i] == cursor) {
            t = i;
            break;
        }
    // The list moves just far enough to show the cursor: with scroll 0, index 6 gives scroll 1;
    // with scroll 4, index 2 gives scroll 2.
    int scroll = g_drawn.scroll;
    if (t >= scroll) {
        if (t >= scroll + k_shown_max) scroll = t - (k_shown_max - 1);
    } else {
        scroll = t;
    }
    // A changed mask can shorten the list below the kept scroll. Fewer than six entries make this
    // negative, and the next line brings it to 0.
    if (scroll > count - k_shown_max) scroll = count - k_shown_max;
    if (scroll < 0) scroll = 0;

    draw_list(entries, count, cursor, current, scroll);
    overlay_update(k_list_row, g_buf, 1);
    g_drawn.list_shown = 1;
    g_drawn.cursor = cursor;
    g_drawn.current = current;
    g_drawn.mask = mask;
    g_drawn.quick = quick;
    g_drawn.scroll = scroll;
}

void fxfilter_init(uint64_t base) {
    // Stored before the thread starts and the wraps are placed, because both compare class
    // addresses against it.
    g_base.store(base);
    if (!g_started.exchange(1) && zov_thread_start(list_thread, nullptr, "fxfilter") != 0)
        zov_log("fxfilter: list thread not started\n");
    g_turn.store(reinterpret_cast<fxfilter_turn_fn>(zov_hook_wrap(
                     base + fxfilter_off::turn, reinterpret_cast<void*>(fxfilter_turn), "fxfilter")),
                 std::memory_order_release);
    g_encoder.store(reinterpret_cast<fxfilter_encoder_fn>(
                        zov_hook_wrap(base + fxfilter_off::encoder,
                                      reinterpret_cast<void*>(fxfilter_encoder), "fxfilter_list")),
                    std::memory_order_release);
}

void fxfilter_set_services_for_test(const fxfilter_services* s) {
    g_test = s ? *s : fxfilter_services{};
    g_use_test.store(s != nullptr);
}

void fxfilter_attach_for_test(uint64_t base, fxfilter_turn_fn turn, fxfilter_encoder_fn encoder) {
    g_base.store(base);
    g_turn.store(turn);
    g_encoder.store(encoder);
    g_drawn = drawn_state{0, 0, -1, -1, 0, 0, 0};
    memset(g_buf, 0, sizeof g_buf);
}

// The thread reads this before each pass, so a pass already running still completes.
void fxfilter_pause_for_test(int paused) { g_paused.store(paused); }
const uint32_t* fxfilter_picture() { return g_buf; }
int fxfilter_scroll() { return g_drawn.scroll; }
int fxfilter_list_shown() { return g_drawn.list_shown; }
int fxfilter_header_shown() { return g_drawn.header_shown; }
