// The Tail page: a fourth B1 page on the Riruve screen whose knobs set the layer's Tail Start and
// Tail Length, with the tail drawn over the waveform, and the tail a resample must render.
#include "sampling/tail.h"

#include "core/context.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "effects/eq.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/padled.h"
#include "screen/text.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {
// Declared here because the definition at the end of the file resets state that is declared in
// between.
void attach(uint64_t base);
using u64 = uint64_t;
constexpr int k_marker_row = 19, k_knob_row = 18;
constexpr int k_knob_w = 320, k_knob_h = 40;
constexpr int k_ids[2] = {k_tail_id_start, k_tail_id_length};
// Upper bounds for walks over host arrays, so that a bad end pointer can't keep a loop running.
constexpr int k_max_layers = 128, k_max_pages = 64, k_max_lights = 1024;

using play_settings_fn = u64 (*)(u64);
// The host's label_list function reads this struct by address, so the order and width of its two
// fields must stay.
struct text_span {
    const char* const* texts;
    u64 count;
};
using label_list_fn = void (*)(void* out, const text_span* texts);
using label_release_fn = void (*)(void* list);
using set_labels_fn = void (*)(u64 widget, void* list);
using refresh_fn = void (*)(u64 holder);
using light_fn = u64 (*)(u64 entry);
using page_fn = void (*)(u64 page, u64 arg);

struct host_fns {
    std::atomic<u64> base{0};
    std::atomic<play_settings_fn> play_settings{nullptr};
    std::atomic<label_list_fn> label_list{nullptr};
    std::atomic<label_release_fn> release{nullptr};
    std::atomic<set_labels_fn> set_labels{nullptr};
    std::atomic<refresh_fn> refresh{nullptr};
    std::atomic<light_fn> light_a{nullptr}, light_b{nullptr};
};
host_fns g_fn;

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
std::atomic<int64_t (*)()> g_clock{real_now_ms};
int64_t now_ms() { return g_clock.load()(); }

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}
// The marker for "no value". Readers test for v >= 0 before they use a tail value, and real ones
// lie in 0-1.
const uint32_t k_absent = bits(-1.0f);

struct controls {
    std::atomic<int> focus{0};
    std::atomic<uint32_t> written[2] = {{k_absent}, {k_absent}};
    // Half of INT64_MIN means "long ago" and still lets now minus this value fit in 64 bits;
    // INT64_MIN itself would overflow.
    std::atomic<int64_t> written_ms[2] = {{INT64_MIN / 2}, {INT64_MIN / 2}};
    std::atomic<int64_t> erase_ms{INT64_MIN / 2};
    knob_phys phys[2];
    knob_takeover take[2];
};
controls g_ctl;

// What the values job read on the UI thread, for the thread, the handlers and the paint.
struct host_view {
    std::atomic<uint32_t> value[2] = {{k_absent}, {k_absent}}; // Start, Length
    std::atomic<int64_t> frames{0}, rate{0}, region_start{0}, region_end{0};
    std::atomic<int> reverse{0};
    std::atomic<int> area_x{0}, area_y{0}, area_w{0}, area_h{0}, clip_l{0}, clip_r{0};
};
host_view g_view;

// The marker as the tail thread publishes it and tail_marker_paint reads it. The other words count
// only while valid is set.
struct marker_words {
    std::atomic<int> valid{0}, x{0}, lo{0}, hi{0}, area_y{0}, area_h{0}, clip_l{0}, clip_r{0};
};
marker_words g_mark;

struct module_state {
    std::atomic<int> placed{0};
    std::atomic<int> logged_switch{0};
    std::atomic<u64> light_object{0};
    std::atomic<int> light_count{-1};
    ui_once labels_job, values_job, light_job;
    // Thread-only drawing state.
    int marker_shown = 0;
    tail_marker marker_drawn{};
    int knob_shown = 0;
    uint32_t knob[k_knob_w * k_knob_h];
    uint32_t knob_sent[k_knob_w * k_knob_h];
};
module_state g_st;

// A host tail value in 0-1; anything else (NaN, out of range, unreadable) is no value.
float host_unit(u64 addr) {
    float v = -1.0f;
    if (zov_peek_mem(addr, &v, 4) != 0) return -1.0f;
    if (!(v >= 0.0f && v <= 1.0f)) return -1.0f;
    return v;
}

int32_t s32(u64 addr, int32_t dflt) { return (int32_t)zov_peek_u32(addr, (uint32_t)dflt); }
// Clears *ok on failure and leaves it alone on success, so one flag can cover several reads in a
// row.
int64_t s64(u64 addr, int* ok) {
    int64_t v = 0;
    if (zov_peek_mem(addr, &v, 8) != 0) *ok = 0;
    return v;
}

u64 first_layer(u64 instr) {
    if (!instr) return 0;
    const u64 b = zov_peek_ptr(instr + tail_off::instr_layers);
    const u64 e = zov_peek_ptr(instr + tail_off::instr_layers_end);
    // A list too short for one whole layer counts as having none.
    return b && e >= b + tail_off::layer_size ? b : 0;
}

u64 settings_of(u64 layer) {
    const play_settings_fn f = g_fn.play_settings.load();
    return f && layer ? f(layer) : 0;
}

// Tells that the fourth page (index 3) is the current one, even when something covers it.
// page_open adds the check for covering screens.
bool page_shown() {
    const u64 s = context_smode_object();
    return s && context_riruve_mode_active() && s32(s + tail_off::sm_page, -1) == 3;
}

bool page_open() {
    if (!page_shown()) return false;
    const u64 s = context_smode_object();
    if (context_other_screen_active_but_nr) return !context_other_screen_active_but_nr(s);
    // Without the finer query, an active note repeat is taken as the screen that covers the page,
    // and the page stays open under it.
    return !context_other_screen_active(s) || context_note_repeat_active();
}

// Our own write counts for 500 ms, so a knob turn is not undone by a host value that lags it.
float in_force(int k) {
    if (now_ms() - g_ctl.written_ms[k].load() < 500) return from_bits(g_ctl.written[k].load());
    return from_bits(g_view.value[k].load());
}

void write_value(int k, float v) {
    // The value is stored before its time, and in_force reads them the other way round. A reader
    // that sees the new time therefore sees the new value too.
    g_ctl.written[k].store(bits(v));
    g_ctl.written_ms[k].store(now_ms());
    if (eq_set_post) eq_set_post(k_ids[k], v);
}

// Absolute x and y of a widget: its own and at most 15 parents' offsets.
bool widget_abs(u64 w, int* x, int* y) {
    int ax = 0, ay = 0;
    // The step limit also ends the walk if the parent pointers form a loop.
    for (int i = 0; i < 16 && w; i++) {
        ax += s32(w + tail_off::widget_x, 0);
        ay += s32(w + tail_off::widget_y, 0);
        w = zov_peek_ptr(w + tail_off::widget_parent);
    }
    *x = ax;
    *y = ay;
    return true;
}

// Rebuilds the B1 label list as the three stock texts plus "Tail". It acts on a count of exactly
// 3, so a list that already has the fourth label is left as it is.
void labels_job(void*) {
    ui_once_begin(g_st.labels_job);
    const u64 s = context_smode_object();
    const label_list_fn make = g_fn.label_list.load();
    const set_labels_fn set = g_fn.set_labels.load();
    const label_release_fn release = g_fn.release.load();
    if (!s || !make || !set || !release) return;
    if (s32(s + tail_off::sm_label_count, -1) != 3) return;
    const u64 widget = zov_peek_ptr(s + tail_off::sm_label_widget);
    if (!widget) return;
    const u64 arr = zov_peek_ptr(s + tail_off::sm_label_texts);
    // The stock texts are copied out with checked reads before the widget gets its new list. A
    // text is cut at 31 characters, and one that can't be read becomes an empty label.
    char stock[3][32];
    for (int i = 0; i < 3; i++) {
        stock[i][0] = 0;
        const u64 t = arr ? zov_peek_ptr(arr + 8ull * i) : 0;
        if (!t) continue;
        int n = 0;
        for (; n < 31; n++) {
            char c = 0;
            if (zov_peek_mem(t + (u64)n, &c, 1) != 0 || c == 0) break;
            stock[i][n] = c;
        }
        stock[i][n] = 0;
    }
    const char* texts[4] = {stock[0], stock[1], stock[2], "Tail"};
    const text_span span{texts, 4};
    alignas(16) uint8_t list[64] = {};
    // The host builds its list in this buffer, the widget is given it, and then it is released.
    // Releasing earlier would hand the widget a dead list.
    make(list, &span);
    set(widget, list);
    release(list);
    zov_log("tail: B1 labels %s/%s/%s/Tail\n", stock[0], stock[1], stock[2]);
}

// Collects all that the tail thread needs from the host into locals and stores it in g_view at the
// end. tail_thread_pass posts it while the page is open, so a pass may still work with the values
// of an earlier run.
void values_job(void*) {
    ui_once_begin(g_st.values_job);
    float value[2] = {-1.0f, -1.0f};
    int64_t frames = 0, rate = 0, f = 0, g = 0;
    int reverse = 0, ax = 0, ay = 0, aw = 0, ah = 0, cl = 0, cr = 0;
    const u64 instr = eq_current_instr ? eq_current_instr() : 0;
    const u64 layer = first_layer(instr);
    const u64 ps = settings_of(layer);
    bool ok = ps != 0;
    if (ps) {
        value[0] = host_unit(ps + tail_off::ps_start);
        value[1] = host_unit(ps + tail_off::ps_length);
        int read = 1;
        f = s64(ps + tail_off::ps_region_start, &read);
        g = s64(ps + tail_off::ps_region_end, &read);
        ok = read != 0;
    }
    const u64 data = layer ? zov_peek_ptr(zov_peek_ptr(layer + tail_off::layer_sample) +
                                          tail_off::sample_data)
                           : 0;
    if (ok && data) {
        frames = zov_peek_u32(data + tail_off::data_frames, 0);
        rate = zov_peek_u32(data + tail_off::data_rate, 0);
    } else {
        ok = false;
    }
    reverse = layer ? (int)(zov_peek_u32(layer + tail_off::layer_reverse, 0) & 1) : 0;
    const u64 s = context_smode_object();
    const u64 wave = s ? zov_peek_ptr(s + tail_off::sm_waveform) : 0;
    const u64 area = wave ? zov_peek_ptr(zov_peek_ptr(wave + tail_off::wave_inner) +
                                         tail_off::inner_area)
                          : 0;
    if (ok && area) {
        // The inner area gives the coordinates that frames are mapped onto, while the waveform
        // widget around it gives the left and right limits for painting.
        widget_abs(area, &ax, &ay);
        aw = s32(area + tail_off::widget_w, 0);
        ah = s32(area + tail_off::widget_h, 0);
        int wy = 0;
        widget_abs(wave, &cl, &wy);
        cr = cl + s32(wave + tail_off::widget_w, 0);
    } else {
        ok = false;
    }
    // Zero frames is the sign for "no marker" that compute_marker checks. The two tail values are
    // stored regardless, so the knobs keep working when the sample or the waveform can't be read.
    if (!ok) frames = 0;
    g_view.frames.store(frames);
    g_view.rate.store(rate);
    g_view.region_start.store(f);
    g_view.region_end.store(g);
    g_view.reverse.store(reverse);
    g_view.area_x.store(ax);
    g_view.area_y.store(ay);
    g_view.area_w.store(aw);
    g_view.area_h.store(ah);
    g_view.clip_l.store(cl);
    g_view.clip_r.store(cr);
    g_view.value[0].store(bits(value[0]));
    g_view.value[1].store(bits(value[1]));
}

// Counts the program's entries for which light_a answers with bit 0 set and light_b does not.
void light_job(void*) {
    ui_once_begin(g_st.light_job);
    const light_fn a = g_fn.light_a.load(), b = g_fn.light_b.load();
    const u64 setter = context_setter_object();
    if (!a || !b || !setter) return;
    const u64 prog = zov_peek_ptr(zov_peek_ptr(setter + tail_off::setter_ctx) +
                                  tail_off::ctx_program);
    if (!prog) return;
    const u64 begin = zov_peek_ptr(prog + tail_off::prog_list);
    const u64 end = zov_peek_ptr(prog + tail_off::prog_list_end);
    if (!begin || end < begin) return;
    int count = 0;
    for (u64 it = begin, n = 0; it + 8 <= end && n < k_max_lights; it += 8, n++) {
        const u64 entry = zov_peek_ptr(it);
        if (!entry) continue;
        if ((a(entry) & 1) && !(b(entry) & 1)) count++;
    }
    const int prev = g_st.light_count.exchange(count);
    // Repaints just when the count falls, for example from 5 to 4. The first run finds -1 as the
    // previous count and only records its own.
    if (prev >= 0 && count < prev && g_st.light_object.load()) padled_riruve_repaint();
}

// Maps a fraction of the sample to a column. The fraction is clamped to 0-1 and the shift is added
// before rounding: x0 20, half of 286 and a shift of -2 give 161.
int unit_x(int x0, double frac, int width, double shift) {
    if (frac < 0) frac = 0;
    if (frac > 1) frac = 1;
    return x0 + (int)lround(frac * width + shift);
}

tail_marker compute_marker() {
    tail_marker m{};
    const float start = in_force(0), length = in_force(1);
    const int64_t rate = g_view.rate.load(), frames = g_view.frames.load();
    const int64_t f = g_view.region_start.load(), g = g_view.region_end.load();
    // Written as negated comparisons so that NaN also fails. A Length of 0 means the tail is off,
    // so no marker is made.
    if (!(start >= 0.0f) || !(length > 0.0f) || rate <= 0 || frames <= 0 || f >= g) return m;
    // Start follows a square curve from 4 ms to 1000 ms. At 0.5 it is 4 + 996 * 0.25 = 253 ms,
    // which is 11157 frames at 44100 Hz.
    const int64_t frames_in =
        (int64_t)((4.0 + 996.0 * (double)start * (double)start) * (double)rate / 1000.0);
    int64_t p, lo, hi;
    // Played forward, the tail point lies back from the region's end; in reverse it lies forward
    // from the region's start, where playback ends. Either way it stops at the far edge of the
    // region when Start is longer than the region.
    if (!g_view.reverse.load()) {
        p = g - frames_in;
        if (p < f) p = f;
        lo = p, hi = g;
    } else {
        p = f + frames_in;
        if (p >= g) p = g;
        lo = f, hi = p;
    }
    const int x0 = g_view.area_x.load(), w = g_view.area_w.load();
    const double F = (double)frames;
    m.valid = 1;
    // The marker is four columns wide, so moving it two to the left puts its middle on the tail
    // point.
    m.x = unit_x(x0, (double)p / F, w, -2.0);
    m.lo = unit_x(x0, (double)lo / F, w, 0.0);
    m.hi = unit_x(x0, (double)hi / F, w, 0.0);
    m.area_y = g_view.area_y.load();
    m.area_h = g_view.area_h.load();
    m.clip_l = g_view.clip_l.load();
    m.clip_r = g_view.clip_r.load();
    return m;
}

void publish_marker(const tail_marker& m) {
    // Valid goes to 0 first and gets its final value last, with release order. A painter that sees
    // it set through its acquire load then also sees the words stored before it.
    g_mark.valid.store(0, std::memory_order_release);
    g_mark.x.store(m.x);
    g_mark.lo.store(m.lo);
    g_mark.hi.store(m.hi);
    g_mark.area_y.store(m.area_y);
    g_mark.area_h.store(m.area_h);
    g_mark.clip_l.store(m.clip_l);
    g_mark.clip_r.store(m.clip_r);
    g_mark.valid.store(m.valid, std::memory_order_release);
}

void marker_pass(bool open) {
    const tail_marker m = open ? compute_marker() : tail_marker{};
    if (!m.valid) {
        // The marker is made invalid before the row is hidden, so a repaint set off by the hiding
        // draws nothing.
        publish_marker(m);
        if (g_st.marker_shown) overlay_update(k_marker_row, nullptr, 0);
        g_st.marker_shown = 0;
        return;
    }
    const tail_marker& d = g_st.marker_drawn;
    const bool changed = m.x != d.x || m.lo != d.lo || m.hi != d.hi || m.area_y != d.area_y ||
                         m.area_h != d.area_h || m.clip_l != d.clip_l || m.clip_r != d.clip_r;
    publish_marker(m);
    // The row is passed without pixels because tail_marker_paint draws from the published words.
    // That is why publish_marker must come before this call.
    if (!g_st.marker_shown || changed) overlay_update(k_marker_row, nullptr, 1);
    g_st.marker_shown = 1;
    g_st.marker_drawn = m;
}

void value_text(int k, float v, char* out, size_t n) {
    // A Length of exactly 0 shows as "Off", although the curve would give 4 ms there.
    if (k == 1 && v == 0.0f) {
        snprintf(out, n, "Off");
        return;
    }
    // Start reaches 1000 ms and Length 5000 ms. At 0.5, Start reads "253 ms" and Length, with 1253
    // ms, reads "1.25 s".
    const double ms = k == 0 ? 4.0 + 996.0 * v * v : 4.0 + 4996.0 * v * v;
    if (ms < 1000.0) snprintf(out, n, "%.0f ms", ms);
    else snprintf(out, n, "%.2f s", ms / 1000.0);
}

void draw_knobs() {
    uint32_t* px = g_st.knob;
    memset(px, 0, sizeof g_st.knob);
    text_knob_focus(px, k_knob_w, k_knob_h, 0, g_ctl.focus.load(), 0xffffff, 0x808080);
    static const char* const names[2] = {"Start", "Length"};
    static const int xs[2] = {15, 121};
    for (int k = 0; k < 2; k++) {
        const int x = xs[k];
        const float v = in_force(k);
        char text[24];
        // For 1.5 s after a write the value stands in place of the knob's name.
        const bool recent = now_ms() - g_ctl.written_ms[k].load() < 1500 && v >= 0.0f;
        if (recent) value_text(k, v, text, sizeof text);
        else snprintf(text, sizeof text, "%s", names[k]);
        text_draw(px, k_knob_w, k_knob_h, x + 1, 22, text, 0xffffff, 768);
        // The bar has 74 columns. A value of 0.5 lights 38, 1 lights all 74, any value above 0
        // lights at least one, and 0 or "no value" lights none.
        const int lit = v > 0.0f ? (int)(v * 73.0f + 0.5f) + 1 : 0;
        for (int y = 30; y <= 33; y++)
            for (int c = x; c <= x + 73 && c < k_knob_w; c++)
                px[y * k_knob_w + c] = c - x < lit ? 0xffffff : 0x45454d;
        text_knob_arrow(px, k_knob_w, k_knob_h, 0, k, 0, ktake_indicator(&g_ctl.take[k]));
    }
}

void knob_pass(bool open) {
    if (!open) {
        if (g_st.knob_shown) overlay_update(k_knob_row, nullptr, 0);
        g_st.knob_shown = 0;
        return;
    }
    draw_knobs();
    // The strip is redrawn on every pass but sent only when its pixels differ from the last ones
    // sent, which keeps an idle page from updating the overlay 20 times a second.
    if (g_st.knob_shown && memcmp(g_st.knob, g_st.knob_sent, sizeof g_st.knob) == 0) return;
    memcpy(g_st.knob_sent, g_st.knob, sizeof g_st.knob);
    overlay_update(k_knob_row, g_st.knob_sent, 1);
    g_st.knob_shown = 1;
}

void* tail_thread(void*) {
    for (;;) {
        tail_thread_pass();
        usleep(50 * 1000);
    }
    return nullptr;
}

uint32_t blend(uint32_t px, uint32_t target, int weight) {
    uint32_t out = 0;
    for (int sh = 0; sh <= 16; sh += 8) {
        const int v = (int)((px >> sh) & 0xff), t = (int)((target >> sh) & 0xff);
        // A weight of 0 keeps the pixel and 256 would give the target. A channel of 100 going to
        // 200 with weight 189 becomes 173. The top byte comes out as 0.
        out |= (uint32_t)(v + (t - v) * weight / 256) << sh;
    }
    return out;
}
} // namespace

// Host objects behind the values, labels and lights are read in posted jobs; this pass posts them
// and then draws from what g_view holds at that moment.
void tail_thread_pass() {
    if (g_st.light_object.load()) ui_once_post(g_st.light_job, light_job);
    const u64 s = context_smode_object();
    // The request is repeated on each pass while the count is still 3, so the label comes back if
    // the host rebuilds its stock list.
    if (s && context_riruve_mode_active() && s32(s + tail_off::sm_label_count, -1) == 3)
        ui_once_post(g_st.labels_job, labels_job);
    const bool open = page_open();
    if (open) ui_once_post(g_st.values_job, values_job);
    marker_pass(open);
    knob_pass(open);
}

// Handles a switch to page 3 and returns 1; for another page number it does nothing and returns 0.
// The page objects in the holder's list are called first and the holder is refreshed after them.
int tail_b1_hook(uint64_t owner, uint64_t page) {
    if ((int)page != 3) return 0;
    const u64 holder = owner ? zov_peek_ptr(owner + tail_off::owner_holder) : 0;
    if (holder) {
        const u64 b = zov_peek_ptr(holder + tail_off::holder_begin);
        const u64 e = zov_peek_ptr(holder + tail_off::holder_end);
        for (u64 it = b, n = 0; b && it + 8 <= e && n < k_max_pages; it += 8, n++) {
            const u64 obj = zov_peek_ptr(it);
            // The function comes from the object's own vtable at page_slot. An object or slot that
            // reads as null is skipped.
            const u64 fn = obj ? zov_peek_ptr(zov_peek_ptr(obj) + tail_off::page_slot) : 0;
            if (fn) reinterpret_cast<page_fn>(fn)(obj, 0);
        }
        const refresh_fn r = g_fn.refresh.load();
        if (r) r(holder);
    }
    if (!g_st.logged_switch.exchange(1))
        zov_log("tail: page switch tid=%ld pid=%d\n", (long)syscall(SYS_gettid), (int)getpid());
    return 1;
}

int tail_light_hook(uint64_t object) {
    const u64 base = g_fn.base.load();
    // The vtable comparison picks out the one kind of object wanted here. Once one is stored,
    // tail_thread_pass starts posting light_job.
    if (base && object && zov_peek_ptr(object) == base + tail_off::light_vt)
        g_st.light_object.store(object);
    return 0;
}

void tail_init(uint64_t base) {
    // The function pointers must be set before a hook or the thread can run, as both use them.
    attach(base);
    // If this hook can't be placed, neither the light hook nor the thread is set up.
    if (zov_hook_entry(base + tail_off::hook_b1, reinterpret_cast<void*>(&tail_b1_hook),
                       "tail_b1") != 0)
        return;
    g_st.placed.store(1);
    zov_hook_entry(base + tail_off::hook_light, reinterpret_cast<void*>(&tail_light_hook),
                   "tail_light");
    if (zov_thread_start(tail_thread, nullptr, "tail") != 0) zov_log("tail: thread not started\n");
}

int tail_ui_open() { return page_open() ? 1 : 0; }

// Gives the longest tail among the layers that have a sample, rounded up to whole seconds so a
// resample doesn't cut it off. A Length of 0.5 is 1253 ms and gives 2; with no tail at all the
// result is 0.
int tail_render_seconds(uint64_t instrument) {
    if (!instrument) return 0;
    const u64 b = zov_peek_ptr(instrument + tail_off::instr_layers);
    const u64 e = zov_peek_ptr(instrument + tail_off::instr_layers_end);
    double longest = 0.0;
    int n = 0;
    for (u64 layer = b; b && layer + tail_off::layer_size <= e && n < k_max_layers;
         layer += tail_off::layer_size, n++) {
        if (!zov_peek_ptr(layer + tail_off::layer_sample)) continue;
        const u64 ps = settings_of(layer);
        if (!ps) continue;
        const float L = host_unit(ps + tail_off::ps_length);
        if (!(L > 0.0f)) continue;
        const double ms = 4.0 + 4996.0 * (double)L * (double)L;
        if (ms > longest) longest = ms;
    }
    return longest > 0.0 ? (int)std::ceil(longest / 1000.0) : 0;
}

int tail_ui_note(int note, int velocity) {
    if (note != 111 || !page_open()) return 0;
    // The press swaps the focus between Start and Length. The release is used up as well but
    // changes nothing.
    if (velocity > 0) g_ctl.focus.store(g_ctl.focus.load() ^ 1);
    return 1;
}

// Returns 1 when the message belongs to the page, including when it has no effect, and 0 to let it
// pass.
int tail_ui_cc(int controller, int value, int erase) {
    // A host question is a screen over the page: it is asked before the page counts as covered.
    const bool knob = controller >= 16 && controller <= 18;
    if (page_shown() && context_question_active()) return knob ? 1 : 0;
    if (!page_open()) return 0;
    if (controller == 100) {
        if (erase) return 1;
        // Wheel steps are 7-bit two's complement, so 127 means one down. One step moves the value
        // by 1/127.
        const int delta = value < 64 ? value : value - 128;
        const int k = g_ctl.focus.load();
        const float cur = in_force(k);
        if (delta == 0 || cur < 0.0f) return 1;
        float next = cur + (float)delta / 127.0f;
        next = next < 0.0f ? 0.0f : next > 1.0f ? 1.0f : next;
        if (next != cur) write_value(k, next);
        return 1;
    }
    // The page has two knobs, so this third one is used up without effect and can't change
    // something underneath.
    if (controller == 18) return 1;
    if (controller != 16 && controller != 17) return 0;
    const int k = controller - 16;
    if (erase) {
        const int64_t now = now_ms();
        // A knob turn sends many messages while erase is held; at most one erase is posted per
        // second, with the timer shared by both knobs.
        if (now - g_ctl.erase_ms.load() > 1000) {
            g_ctl.erase_ms.store(now);
            eq_erase_post(k_ids[k]);
        }
        return 1;
    }
    g_ctl.focus.store(k);
    kphys_cc(&g_ctl.phys[k], k);
    const float cur = in_force(k);
    // With no known value there is nothing to take over from, so the turn is used up without a
    // write.
    if (cur < 0.0f) return 1;
    knob_takeover* rec = &g_ctl.take[k];
    ktake_outside(rec, cur);
    float out = cur;
    // Changes below 0.0001 are dropped, so a knob that arrives at the present value causes no
    // write.
    if (ktake_knob(rec, context_param_takeover(), &g_ctl.phys[k], value, 0, &out, cur) &&
        std::fabs(out - cur) >= 0.0001f) {
        ktake_wrote(rec, out);
        write_value(k, out);
    }
    return 1;
}

void tail_marker_paint(uint32_t* pixels, int stride, int height) {
    if (!pixels || stride <= 0 || height <= 0 || !g_mark.valid.load(std::memory_order_acquire))
        return;
    const int mx = g_mark.x.load(), lo = g_mark.lo.load(), hi = g_mark.hi.load();
    const int ay = g_mark.area_y.load(), H = g_mark.area_h.load();
    int c0 = g_mark.clip_l.load(), c1 = g_mark.clip_r.load();
    // Painting is confined to columns 14-305 and rows 82-195, and further by the waveform's own
    // limits and the size of the buffer.
    if (c0 < 14) c0 = 14;
    if (c1 > stride) c1 = stride;
    if (c1 > 306) c1 = 306;
    const int r1 = height < 196 ? height : 196;
    for (int r = 82; r < r1; r++) {
        const int d = r - ay;
        uint32_t* line = pixels + (size_t)r * (size_t)stride;
        for (int c = c0; c < c1; c++) {
            if (c >= mx && c <= mx + 3 && ((d >= 2 && d <= 5) || (d >= H - 6 && d <= H - 3))) {
                line[c] = 0x36b2ff;
                continue;
            }
            if ((c == mx + 1 || c == mx + 2) && d > 6 && d <= H - 8) {
                line[c] = blend(line[c], 0x36b2ff, 189);
                continue;
            }
            if (c >= lo && c < hi && d > 5 && d <= H - 7) line[c] = blend(line[c], 0xffbb00, 36);
        }
    }
}

tail_marker tail_marker_state() {
    tail_marker m{};
    m.valid = g_mark.valid.load();
    m.x = g_mark.x.load();
    m.lo = g_mark.lo.load();
    m.hi = g_mark.hi.load();
    m.area_y = g_mark.area_y.load();
    m.area_h = g_mark.area_h.load();
    m.clip_l = g_mark.clip_l.load();
    m.clip_r = g_mark.clip_r.load();
    return m;
}

int tail_focus() { return g_ctl.focus.load(); }
float tail_host_value(int control) {
    // Gives what the host last reported, without the 500 ms preference for our own write that
    // in_force applies. Another index gives -1.
    return control == 0 || control == 1 ? from_bits(g_view.value[control].load()) : -1.0f;
}
void tail_set_clock_for_test(int64_t (*now)()) { g_clock.store(now ? now : real_now_ms); }

void tail_reset_for_test(uint64_t base) { attach(base); }

namespace {
// The host functions at their offsets from base, and every state as at start.
void attach(uint64_t base) {
    g_fn.base.store(base);
    g_fn.play_settings.store(reinterpret_cast<play_settings_fn>(base + tail_off::play_settings));
    g_fn.label_list.store(reinterpret_cast<label_list_fn>(base + tail_off::label_list));
    g_fn.release.store(reinterpret_cast<label_release_fn>(base + tail_off::label_release));
    g_fn.set_labels.store(reinterpret_cast<set_labels_fn>(base + tail_off::set_labels));
    g_fn.refresh.store(reinterpret_cast<refresh_fn>(base + tail_off::page_refresh));
    g_fn.light_a.store(reinterpret_cast<light_fn>(base + tail_off::light_a));
    g_fn.light_b.store(reinterpret_cast<light_fn>(base + tail_off::light_b));
    g_ctl.focus.store(0);
    for (int k = 0; k < 2; k++) {
        g_ctl.written[k].store(k_absent);
        g_ctl.written_ms[k].store(INT64_MIN / 2);
        g_ctl.phys[k].valid.store(0);
        g_ctl.phys[k].index = k;
        g_ctl.take[k] = knob_takeover{};
        ktake_reset(&g_ctl.take[k], k);
        g_view.value[k].store(k_absent);
    }
    g_ctl.erase_ms.store(INT64_MIN / 2);
    // Zero frames is enough to rule out a marker, so the region and area words can keep their old
    // contents.
    g_view.frames.store(0);
    g_view.rate.store(0);
    g_st.placed.store(0);
    g_st.logged_switch.store(0);
    g_st.light_object.store(0);
    g_st.light_count.store(-1);
    // Clearing the posted marks makes the three jobs count as not pending after a reset.
    g_st.labels_job.posted.store(0);
    g_st.values_job.posted.store(0);
    g_st.light_job.posted.store(0);
    g_st.marker_shown = 0;
    g_st.marker_drawn = tail_marker{};
    g_st.knob_shown = 0;
    publish_marker(tail_marker{});
}
} // namespace
