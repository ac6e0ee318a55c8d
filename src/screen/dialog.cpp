// Dialogs: one question at a time, drawn by its own thread into overlay row 15.
#include "screen/dialog.h"

#include "core/log.h"
#include "screen/overlay.h"
#include "screen/text.h"

#include <atomic>
#include <cstring>
#include "core/lock.h"
#include "core/thread.h"
#include "screen/knobval.h"
#include "screen/ktake.h"
#include "tracks/trksel.h"
#include <pthread.h>
#include <unistd.h>


namespace {
// Size of each text buffer with its terminator, so 39 bytes of a longer label are kept.
constexpr int k_text = 40;
constexpr int k_pic_w = 320, k_pic_h = 236, k_pic_y = 4;
constexpr int k_dialog_row = 15;

// All that describes the open dialog, guarded by g_mutex. Texts are copied, so the caller's
// strings may go after dialog_ask returns; the takeover pointers are not, and must stay valid
// while the dialog is open.
struct dialog_state {
    char title[k_text], line[3][k_text], b2[k_text], b3[k_text], alt[3][k_text], right[k_text];
    char knob_label[3][k_text], shift_label[3][k_text], shift_b2[k_text];
    char value[3][k_text], shift_value[3][k_text];
    // Codes how the knob is drawn: up to 999 it is a position in hundredths, from 1000 on a bar or
    // a row of segments (see draw_knob).
    int count[3], shift_count[3];
    int b3_highlight, no_cancel, hold_back, b2_toggles, knob_style, pad_bank_passes, b3_disabled;
    int wheel_adjusts, back, has_shift_b2;
    dialog_check_fn check;
    dialog_answer_fn answer;
    dialog_knob_fn knob_fn;
    knob_takeover* takeover[3];
    int has_takeover;
    int selected;
    int toggle;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
dialog_state g_d;
// Whoever exchanges this from 1 to 0 owns the closing, so one dialog is answered once even if a
// button and the check function meet.
std::atomic<int> g_open{0};
// Raised by each change that should show; the drawing thread compares it with the count it last
// drew.
std::atomic<int> g_counter{0};
// Notes whose press the dialog swallowed, so that the release is swallowed too, even after the
// dialog has closed.
std::atomic<uint8_t> g_consumed[128];
std::atomic<int> g_shift{0};
// 0 while a SHIFT that was already down when the dialog opened is still held; SHIFT+B2 then counts
// as plain B2 until SHIFT is released.
std::atomic<int> g_shift_usable{1};
std::atomic<int> g_started{0};
std::atomic<int> g_thread_up{0}; // nobody draws or closes a dialog without the thread

// Drawing thread's own memory of its last picture.
int g_drawn = 0;
int g_last_counter = -1, g_last_kv = 0, g_last_tk = 0;
uint32_t g_pic[k_pic_w * k_pic_h];

// A null source gives an empty string. strncpy leaves no terminator when the source fills the
// space, so the last byte is set by hand.
void copy_text(char* dst, const char* src) {
    if (!src) src = "";
    strncpy(dst, src, k_text - 1);
    dst[k_text - 1] = 0;
}

bool empty(const char* s) { return !s[0]; }
void bump() { g_counter.fetch_add(1, std::memory_order_acq_rel); }

// Must be called without g_mutex, which it takes itself. The answer function is copied under the
// mutex and called after its release, so it may ask the next question through dialog_ask.
void close_with(int answer) {
    if (!g_open.exchange(0)) return;
    char title[k_text];
    dialog_answer_fn fn;
    {
        zov_guard g(g_mutex);
        memcpy(title, g_d.title, sizeof title);
        fn = g_d.answer;
    }
    zov_log("dialog: \"%s\" answer %d\n", title, answer);
    bump();
    if (fn) fn(answer);
}

// Both ends are included and the line is clipped to the picture, so callers need not check their
// coordinates.
void hline(int x0, int x1, int y, uint32_t c) {
    if (y < 0 || y >= k_pic_h) return;
    for (int x = x0 < 0 ? 0 : x0; x <= x1 && x < k_pic_w; x++) g_pic[y * k_pic_w + x] = c;
}
void vline(int x, int y0, int y1, uint32_t c) {
    for (int y = y0; y <= y1; y++) hline(x, x, y, c);
}
void text(int x, int y, const char* t, uint32_t c, int size) {
    text_draw(g_pic, k_pic_w, k_pic_h, x, y, t, c, size);
}

void draw_chevron() {
    for (int y = 13; y <= 24; y++) {
        // The offset falls from 5 on row 13 to 0 on rows 18 and 19 and grows back to 5 on row 24,
        // which puts the tip on the left.
        int d = y <= 18 ? 18 - y : y - 19;
        int len = (y == 13 || y == 24) ? 2 : 3;
        hline(14 + d, 14 + d + len - 1, y, 0xffffff);
    }
}

// With SHIFT down the shifted label, value and count are used if that knob has a shifted label;
// otherwise the plain ones stay. A knob with no label is left out.
void draw_knob(int k, int shift) {
    static const int k_x[3] = {15, 121, 228};
    const char* label;
    const char* value;
    int count;
    if (shift && !empty(g_d.shift_label[k])) {
        label = g_d.shift_label[k];
        value = g_d.shift_value[k];
        count = g_d.shift_count[k];
    } else if (!empty(g_d.knob_label[k])) {
        label = g_d.knob_label[k];
        value = g_d.value[k];
        count = g_d.count[k];
    } else {
        return;
    }
    const int x = k_x[k];
    // A count of 57 gives 0.57; from 1000 on, -1 is passed and the bar below is drawn here
    // instead.
    float frac = count <= 999 ? (float)count / 100.0f : -1.0f;
    if (g_d.knob_style == 0) {
        text_knob(g_pic, k_pic_w, k_pic_h, k_pic_y, k, label, value, 0, frac, 0xffffff, 0x808080);
    } else {
        int lw = text_width(label, k_size_caption), vw = text_width(value, k_size_caption);
        // Style 2 puts label and value side by side when both fit with a gap; else they are passed
        // to text_knob_info as in the other nonzero styles.
        if (g_d.knob_style == 2 && !empty(value) && lw + vw + 4 < 83) {
            text_knob_info(g_pic, k_pic_w, k_pic_h, k_pic_y, k, "", "", 0, frac, 0xffffff,
                           0x808080);
            text(x - 4, 218, label, 0xffffff, k_size_caption);
            text(x + 78 - vw, 218, value, 0x808080, k_size_caption);
        } else {
            text_knob_info(g_pic, k_pic_w, k_pic_h, k_pic_y, k, label, value, 0, frac, 0xffffff,
                           0x808080);
        }
    }
    float ind = (g_d.takeover[k]) ? ktake_indicator(g_d.takeover[k]) : 0.0f;
    text_knob_arrow(g_pic, k_pic_w, k_pic_h, k_pic_y, k, 0, ind);
    if (count >= 1000) {
        for (int y = 226; y <= 229; y++) hline(x, x + 73, y, 0x45454d);
        // The hundreds give the number of segments and the rest the lit one, from 0: 1302 means
        // three segments with the last one lit. Other counts from 1000 on, such as 1000 or 1305,
        // keep the plain grey bar.
        int n = (count - 1000) / 100, s = (count - 1000) % 100;
        if (count >= 1200 && count <= 1899 && s < n) {
            for (int y = 226; y <= 229; y++) hline(x, x + 73, y, 0);
            // Segments share 78 pixels, each ending 5 short of the next start: for three they
            // cover 0-21, 26-47 and 52-73 from x.
            for (int m = 0; m < n; m++)
                for (int y = 226; y <= 229; y++)
                    hline(x + 78 * m / n, x + 78 * (m + 1) / n - 5, y, m == s ? 0xffffff : 0x45454d);
        }
    }
}

// The caller holds g_mutex, as the whole state is read here. While hold_back is set the B1 and B3
// labels stay hidden; the first knob change that reaches the knob function clears it.
void draw_picture() {
    memset(g_pic, 0, sizeof g_pic);
    const int shift = g_shift.load();
    if (!g_d.no_cancel && !g_d.hold_back) {
        if (g_d.back) {
            draw_chevron();
            text(44, 23, "Back", 0xffffff, k_size_small);
        } else {
            text(32, 24, "Cancel", 0xd31145, k_size_caption);
        }
    }
    if (g_d.b2_toggles && !empty(g_d.b2)) {
        text_toggle_b2(g_pic, k_pic_w, k_pic_h, 0, k_pic_y, g_d.b2, g_d.toggle);
    } else {
        const char* l = g_d.b2;
        // An empty shifted label still replaces the plain one, so B2 shows nothing while SHIFT is
        // held.
        if (shift && g_shift_usable.load() && g_d.has_shift_b2) l = g_d.shift_b2;
        if (!empty(l)) text(160 - text_width(l, k_size_caption) / 2, 24, l, 0xffffff, k_size_caption);
    }
    if (!g_d.hold_back && !empty(g_d.b3))
        text(284 - text_width(g_d.b3, k_size_caption), 24, g_d.b3,
             g_d.b3_highlight ? 0x36b2ff : 0xffffff, k_size_caption);
    hline(6, 313, 47, 0xffffff);
    hline(6, 313, 192, 0xffffff);
    vline(6, 47, 192, 0xffffff);
    vline(313, 47, 192, 0xffffff);
    text(31, 79, g_d.title, 0xffffff, 1056);
    if (!empty(g_d.right)) text(289 - text_width(g_d.right, 1056), 79, g_d.right, 0xffbb00, 1056);
    hline(30, 289, 100, 0xffffff);
    static const int k_line_y[3] = {125, 147, 169};
    for (int i = 0; i < 3; i++)
        text(31, k_line_y[i], g_d.toggle ? g_d.alt[i] : g_d.line[i], 0xffffff, 1056);
    for (int k = 0; k < 3; k++) draw_knob(k, shift);
}

void* dialog_thread(void*) {
    for (;;) {
        usleep(30000);
        dialog_thread_pass();
    }
    return nullptr;
}
} // namespace

// Gives 0 when the dialog opened and -1 when it did not: no request, no drawing thread, or another
// dialog open. The answer itself comes later through the request's answer function.
int dialog_ask(const dialog_request* r) {
    if (!r) return -1;
    // With nothing to draw it or time it out, an open dialog would only swallow every button.
    if (!g_thread_up.load()) {
        zov_log("dialog: not asked, no dialog thread\n");
        return -1;
    }
    zov_guard g(g_mutex);
    // Claimed under the mutex: two threads asking at once cannot both open it.
    if (g_open.load()) {
        char title[k_text];
        copy_text(title, r->title);
        zov_log("dialog: \"%s\" not asked, \"%s\" is open\n", title, g_d.title);
        return -1;
    }
    dialog_state& d = g_d;
    // Clears everything first, so values, counts and the toggle of the last dialog do not carry
    // over.
    d = dialog_state{};
    copy_text(d.title, r->title);
    copy_text(d.line[0], r->line1);
    copy_text(d.line[1], r->line2);
    copy_text(d.line[2], r->line3);
    copy_text(d.b2, r->b2_label);
    copy_text(d.b3, r->b3_label);
    copy_text(d.alt[0], r->alt1);
    copy_text(d.alt[1], r->alt2);
    copy_text(d.alt[2], r->alt3);
    copy_text(d.right, r->right_title);
    copy_text(d.shift_b2, r->shift_b2_label);
    d.has_shift_b2 = r->shift_b2_label != nullptr;
    for (int k = 0; k < 3; k++) {
        copy_text(d.knob_label[k], r->knob_label[k]);
        copy_text(d.shift_label[k], r->shift_knob_label[k]);
        d.takeover[k] = r->takeover ? r->takeover[k] : nullptr;
    }
    d.has_takeover = r->takeover != nullptr;
    d.b3_highlight = r->b3_highlight;
    d.no_cancel = r->no_cancel;
    d.hold_back = r->hold_back;
    d.b2_toggles = r->b2_toggles;
    d.knob_style = r->knob_style;
    d.pad_bank_passes = r->pad_bank_passes;
    d.b3_disabled = r->b3_disabled;
    d.wheel_adjusts = r->wheel_adjusts_knob;
    d.back = r->back;
    d.check = r->check;
    d.answer = r->answer;
    d.knob_fn = r->knob_fn;
    // The wheel starts on the first labelled knob. With no label at all this gives 2, which does
    // no harm because dialog_cc checks the label before adjusting.
    d.selected = !empty(d.knob_label[0]) ? 0 : !empty(d.knob_label[1]) ? 1 : 2;
    if (d.knob_fn)
        for (int k = 0; k < 3; k++) {
            // A value of -1 asks for the present text and count without a knob movement; indexes 3
            // to 5 are the shifted knobs.
            if (!empty(d.knob_label[k])) d.knob_fn(k, -1, d.value[k], k_text, &d.count[k]);
            if (!empty(d.shift_label[k]))
                d.knob_fn(k + 3, -1, d.shift_value[k], k_text, &d.shift_count[k]);
        }
    g_shift_usable.store(g_shift.load() ? 0 : 1);
    // Set only after the state is complete, since the other functions test this flag before they
    // take the mutex.
    g_open.store(1);
    bump();
    zov_log("dialog: \"%s\" open\n", d.title);
    return 0;
}

int dialog_open() { return g_open.load(); }

// A null argument leaves that label as it is. An empty B3 label also disables the button, and a
// later non-empty one enables it again; highlight counts only together with a B3 label.
void dialog_set(const char* right_title, const char* b3_label, int highlight) {
    if (!g_open.load()) return;
    {
        zov_guard g(g_mutex);
        if (right_title) copy_text(g_d.right, right_title);
        if (b3_label) {
            copy_text(g_d.b3, b3_label);
            g_d.b3_highlight = highlight;
            g_d.b3_disabled = !b3_label[0];
        }
    }
    bump();
}

// Unlike in dialog_set, a null line is blanked. The alternative lines shown while B2 is toggled on
// are not touched.
void dialog_set_lines(const char* l1, const char* l2, const char* l3) {
    if (!g_open.load()) return;
    {
        zov_guard g(g_mutex);
        copy_text(g_d.line[0], l1);
        copy_text(g_d.line[1], l2);
        copy_text(g_d.line[2], l3);
    }
    bump();
}

void dialog_set_b2(const char* b2, const char* shift_b2) {
    if (!g_open.load()) return;
    {
        zov_guard g(g_mutex);
        if (b2) copy_text(g_d.b2, b2);
        if (shift_b2) {
            copy_text(g_d.shift_b2, shift_b2);
            // Set for an empty label as well, which makes SHIFT+B2 do nothing instead of acting as
            // B2.
            g_d.has_shift_b2 = 1;
        }
    }
    bump();
}

// Gives 1 when the note is swallowed and 0 when it should go on to the host. Notes 12, 13 and 14
// answer 1, 2 and 3, and SHIFT+B2 answers 4; other notes are swallowed without an answer.
int dialog_note(int note, int velocity) {
    if (note < 0 || note >= 128) return 0;
    if (velocity <= 0) return g_consumed[note].exchange(0) ? 1 : 0;
    if (!g_open.load()) return 0;
    int answer = 0;
    {
        zov_guard g(g_mutex);
        // Returns before the note is marked as consumed, so its release passes as well.
        if (note == 35 && g_d.pad_bank_passes) return 0;
        if (note == 12) {
            answer = 1;
        } else if (note == 13) {
            if (g_d.has_shift_b2 && g_shift.load() && g_shift_usable.load()) {
                if (!empty(g_d.shift_b2)) answer = 4;
            } else if (!empty(g_d.b2)) {
                if (g_d.b2_toggles) {
                    g_d.toggle = !g_d.toggle;
                    bump();
                    zov_log("dialog: \"%s\" B2 %s\n", g_d.title, g_d.toggle ? "on" : "off");
                } else {
                    answer = 2;
                }
            }
        } else if (note == 14 && !g_d.b3_disabled) {
            // With a toggling B2, B3 is the confirming button and reports the toggle: 2 when on, 3
            // when off.
            answer = g_d.b2_toggles ? (g_d.toggle ? 2 : 3) : 3;
        }
    }
    g_consumed[note].store(1);
    // Has to stay outside the block above, because close_with locks g_mutex again.
    if (answer) close_with(answer);
    return 1;
}

// Knobs 16 to 18 and wheel 100 are swallowed while a dialog is open, even when they change
// nothing. The knob function runs with g_mutex held, so it must not call dialog_set or others that
// lock it.
int dialog_cc(int controller, int value, int shift) {
    if (!(controller >= 16 && controller <= 18) && controller != 100) return 0;
    if (!g_open.load()) return 0;
    zov_guard g(g_mutex);
    dialog_state& d = g_d;
    bool called = false;
    if (controller == 100) {
        int k = d.selected;
        if (d.wheel_adjusts && d.knob_fn && !empty(d.knob_label[k]) &&
            !(trksel_held && trksel_held())) {
            // The wheel's direction is passed as 200 or 201, outside the 0 to 127 of a knob
            // position: a wheel value of 1 gives 200, 127 gives 201.
            d.knob_fn(k, value < 64 ? 200 : 201, d.value[k], k_text, &d.count[k]);
            called = true;
        }
    } else {
        int k = controller - 16;
        if (shift && d.knob_fn && !empty(d.shift_label[k])) {
            d.knob_fn(k + 3, value, d.shift_value[k], k_text, &d.shift_count[k]);
            called = true;
        } else if (d.knob_fn && !empty(d.knob_label[k])) {
            // The wheel follows the knob last turned; a shifted turn does not move this selection.
            d.selected = k;
            d.knob_fn(k, value, d.value[k], k_text, &d.count[k]);
            called = true;
        }
    }
    if (called) d.hold_back = 0;
    bump();
    return 1;
}

void dialog_shift(int shift) {
    int was = g_shift.exchange(shift ? 1 : 0);
    if (!shift) g_shift_usable.store(1);
    if (was != (shift ? 1 : 0) && g_open.load()) bump();
}

void dialog_thread_pass() {
    int open = g_open.load();
    // Read before drawing, so a change made while the picture is drawn leaves the counts unequal
    // and the next pass draws again.
    int counter = g_counter.load();
    if (open) {
        dialog_check_fn check;
        char title[k_text];
        {
            zov_guard g(g_mutex);
            check = g_d.check;
            memcpy(title, g_d.title, sizeof title);
        }
        // The check function is called without the mutex. Its 0 closes the dialog with answer 1,
        // the same as B1.
        if (check && check() == 0 && g_open.load()) {
            zov_log("dialog: \"%s\" closed by a screen change\n", title);
            close_with(1);
            open = 0;
        }
    }
    if (!open) {
        if (g_drawn) {
            // Clears the row once; g_drawn keeps later idle passes from repeating it.
            overlay_update(k_dialog_row, nullptr, 0);
            g_drawn = 0;
        }
        g_last_counter = -1;
        return;
    }
    int kv = knobval_key();
    int tk = 0;
    {
        zov_guard g(g_mutex);
        // The takeover arrows and the knobval key can change without a bump, so their keys are
        // compared too.
        if (g_d.has_takeover) tk = ktake_arrow_key(g_d.takeover[0], g_d.takeover[1], g_d.takeover[2]);
    }
    if (g_drawn && counter == g_last_counter && kv == g_last_kv && tk == g_last_tk) return;
    {
        zov_guard g(g_mutex);
        draw_picture();
    }
    g_last_counter = counter;
    g_last_kv = kv;
    g_last_tk = tk;
    g_drawn = 1;
    overlay_update(k_dialog_row, g_pic, 1);
}

const uint32_t* dialog_picture() { return g_pic; }

void dialog_init() {
    if (g_started.exchange(1)) return;
    if (zov_thread_start(dialog_thread, nullptr, "dialog") != 0) {
        zov_log("dialog: thread create failed\n");
        return;
    }
    // Only now can dialog_ask open anything; if the thread could not start, this stays 0 and
    // questions are refused.
    g_thread_up.store(1);
}

void dialog_thread_up_for_test(int up) { g_thread_up.store(up); }

void dialog_reset_for_test() {
    g_thread_up.store(1); // the test plays the thread's part
    g_open.store(0);
    for (auto& c : g_consumed) c.store(0);
    g_shift.store(0);
    g_shift_usable.store(1);
    zov_guard g(g_mutex);
    g_d = dialog_state{};
    g_drawn = 0;
    g_last_counter = -1;
}
