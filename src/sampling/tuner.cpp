// The tuner page: input, the source and Apply jobs on the UI thread, and the page thread that
// draws rows 53-55.
#include "sampling/tuner.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "sampling/pcmtap.h"
#include "sampling/rearusb.h"
#include "core/context.h"
#include "core/padroute.h"
#include "effects/eq.h"
#include "sampling/keys.h"
#include "screen/overlay.h"
#include "screen/text.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <time.h>
#include <unistd.h>


// Shows the pitch being heard and writes it as the selected pad's root note on request. Note and
// controller handlers only change atomics in g_page and post small jobs; the jobs make the host
// calls, taking their values from the same atomics. A separate thread redraws every 50 ms while
// the page is open, and each drawn reading becomes the note that Apply will use. tuner_init has to
// run first, since it supplies the host functions the jobs need and starts the drawing thread.
void tuner_detector_reset_for_test();

namespace {

// Canvas size, and the offset that turns a canvas row into the y passed to overlay_update_rect.
constexpr int k_w = 320, k_h = 231, k_top = 9;
constexpr uint32_t k_white = 0xFFFFFF, k_grey = 0x808080, k_track = 0x45454D;
constexpr uint32_t k_green = 0x29B574, k_amber = 0xFFBB00;

// host_source goes to the host's input setter, tap_kind to tuner_tap_set.
struct source_def {
    const char* name;
    int host_source;
    int tap_kind;
};
// The index is the source number used throughout. Rear and Rear+USB have equal values here;
// source_job tells them apart through rearusb_set.
const source_def k_sources[5] = {
    {"Mic", 0, 1}, {"Rear", 1, 1}, {"Rear+USB", 1, 1}, {"USB", 5, 3}, {"Resample", 4, 2}};

using host_ui_post = void (*)(const ui_job*);
using host_set_input = void (*)(uint64_t properties, int source);

// In the pending and offered fields -1 means nothing is waiting.
struct page_state {
    std::atomic<host_ui_post> ui_post{nullptr};
    std::atomic<host_set_input> set_input{nullptr};
    std::atomic<int> open{0};
    std::atomic<int> source{0};
    std::atomic<int> source_changed{0};
    std::atomic<int> last_k1{-1};
    std::atomic<int> shift{0};
    // One flag per note number: the press was swallowed, so its release must be too.
    std::atomic<uint8_t> consumed[128];
    std::atomic<int> offered{-1};
    std::atomic<int> pending_apply{-1};
    std::atomic<int> pending_source{-1};
    std::atomic<int> label_pending{0};
    // Guards the two texts and the deadline below, which jobs write while the page thread draws.
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    char status[64] = "";
    int64_t status_until = 0;
    char pad_label[16] = "";
};
page_state g_page;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A hook that is not linked in answers 0.
int ask(int (*fn)()) { return fn ? fn() : 0; }

// Text beyond 63 characters is cut, and a newer message replaces the old one with its own
// deadline.
void set_status(const char* text, int ms) {
    zov_guard g(g_page.mu);
    snprintf(g_page.status, sizeof g_page.status, "%s", text);
    g_page.status_until = now_ms() + ms;
}

// The job carries no data of its own; what it needs must be in g_page before this call. Gives -1
// when there is no host function yet.
int post(void (*invoker)(void*)) {
    host_ui_post p = g_page.ui_post.load();
    if (!p) return -1;
    ui_job j{};
    j.manager = zov_job_copy;
    j.invoker = invoker;
    p(&j);
    return 0;
}

// The host's input selection: the pointer at 0x138 of the Knob FX inserts object.
uint64_t input_pointer() {
    const uint64_t kfx = context_knobfx_object();
    if (!kfx) return 0;
    const uint64_t p = zov_peek_ptr(kfx + 0x138);
    // 0xc0 is treated like null, so callers can subtract their offsets from any nonzero result.
    return p == 0xc0 ? 0 : p;
}

void change_source(int s);

void source_job(void*) {
    // Taking the value empties the slot, so a later change posts a fresh job.
    const int s = g_page.pending_source.exchange(-1);
    if (s < 0 || s > 4) return;
    rearusb_set(s == 2);
    const uint64_t p = input_pointer();
    host_set_input set = g_page.set_input.load();
    const int host_src = k_sources[s].host_source;
    if (p && set) {
        set(p - 0xb8, host_src);
        zov_log("tuner: stock input source %d (InputSelection %d, route %d)\n", host_src,
                (int)zov_peek_u32(p - 0x9c, (uint32_t)-1), (int)zov_peek_u32(p + 0x3c, (uint32_t)-1));
    } else {
        zov_log("tuner: no AudioRecordingProperties, source %d not set\n", host_src);
    }
    // Runs even when the host input could not be set.
    rearusb_refresh(host_src);
}

void change_source(int s) {
    if (s < 0 || s > 4 || s == g_page.source.load()) return;
    g_page.source.store(s);
    g_page.source_changed.store(1);
    tuner_tap_set(k_sources[s].tap_kind);
    // Posts only if the slot was empty. Turning from Mic through Rear to USB before the job runs
    // stores 1, then 3, yet queues one job, which applies 3.
    if (g_page.pending_source.exchange(s) < 0) post(source_job);
}

// The selected pad and its drum-track position; 1 when all were found.
int selected_pad(int* pad_out, int* track_out) {
    *pad_out = -1;
    *track_out = -1;
    // Each missing link in this chain leaves its output at -1 instead of failing early, so the
    // caller can log what was found.
    const uint64_t setter = context_setter_object();
    const uint64_t c = setter ? zov_peek_ptr(setter + 0x18) : 0;
    const uint64_t prog = c ? zov_peek_ptr(c + 0xb8) : 0;
    if (c) *pad_out = (int)zov_peek_u32(c + 0x5f8, (uint32_t)-1);
    if (prog) {
        uint64_t tracks[16] = {};
        const int n = padroute_drum_tracks(tracks);
        for (int i = 0; i < n && i < 16; i++)
            if (tracks[i] && zov_peek_ptr(tracks[i] + 0xbb8) == prog) *track_out = i;
    }
    const uint64_t instr = eq_current_instr ? eq_current_instr() : 0;
    // A current instrument is required too, not just valid pad and track numbers.
    return instr && *pad_out >= 0 && *pad_out <= 127 && *track_out >= 0;
}

// Note 69 takes name 9 and octave 69 / 12 - 2 = 3. A negative number, used when no root is known,
// reads as Off.
void note_text(char* out, size_t size, int midi) {
    if (midi < 0) snprintf(out, size, "Off");
    else snprintf(out, size, "%s%d", k_tuner_note_names[midi % 12], midi / 12 - 2);
}

void apply_job(void*) {
    const int note = g_page.pending_apply.exchange(-1);
    // Note 0 is refused here along with out-of-range values.
    if (note < 1 || note > 127) return;
    int pad, track;
    if (!selected_pad(&pad, &track)) {
        zov_log("tuner: apply: no pad (pad %d, track %d)\n", pad, track);
        set_status("No pad selected", 3000);
        return;
    }
    // Read before the new root is posted, or the message could show the new value as the old one.
    const int old = keys_current_root ? keys_current_root() : -1;
    if (keys_set_root_post) keys_set_root_post(note);
    char nw[16], od[16], text[96];
    note_text(nw, sizeof nw, note);
    note_text(od, sizeof od, old);
    // Pads are lettered in banks of 16: pad 37 is bank C, number 37 % 16 + 1 = 6, shown as C06.
    snprintf(text, sizeof text, "Pad T%02d %c%02d: root %s (was %s)", track + 1, 'A' + pad / 16,
             pad % 16 + 1, nw, od);
    set_status(text, 3000);
    zov_log("tuner: apply root %d to track %d pad %d (was %d)\n", note, track, pad, old);
}

// With no pad selected the text stays empty, which also clears the label on screen.
void label_job(void*) {
    int pad, track;
    char text[16] = "";
    if (selected_pad(&pad, &track))
        snprintf(text, sizeof text, "Pad T%02d %c%02d", (track + 1) % 100, 'A' + pad / 16,
                 pad % 16 + 1);
    {
        zov_guard g(g_page.mu);
        memcpy(g_page.pad_label, text, sizeof text);
    }
    // Cleared last, so the next label job is queued only after this one has stored its text.
    g_page.label_pending.store(0);
}

void apply() {
    // This is the note on screen, which may be a held reading whose sound has already stopped.
    const int note = g_page.offered.load();
    if (note < 0) {
        set_status("No note to apply", 3000);
        return;
    }
    if (g_page.pending_apply.exchange(note) < 0) post(apply_job);
}

// The note must be 0 to 127, as tuner_note has checked before calling.
int consume(int note) {
    g_page.consumed[note].store(1);
    return 1;
}

// ---- drawing ----

struct pen {
    uint32_t* px;
    void put(int x, int y, uint32_t c) const {
        // Clips to the canvas, so shapes may run over its edges.
        if (x >= 0 && y >= 0 && x < k_w && y < k_h) px[y * k_w + x] = c;
    }
    // Both ends are inclusive. Reversed x ends are swapped, which the cents bar relies on when it
    // runs left; reversed y ends draw nothing.
    void fill(int x0, int x1, int y0, int y1, uint32_t c) const {
        if (x0 > x1) {
            const int t = x0;
            x0 = x1;
            x1 = t;
        }
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) put(x, y, c);
    }
    int text(int x, int y, const char* t, uint32_t c, int size) const {
        return text_draw(px, k_w, k_h, x, y, t, c, size);
    }
    int width(const char* t, int size) const { return text_width(t, size); }
    void centred(int cx, int y, const char* t, uint32_t c, int size) const {
        text(cx - width(t, size) / 2, y, t, c, size);
    }
};

// The last valid reading, drawn in grey while nothing is heard.
tuner_reading g_held{};
int g_held_valid = 0;

// The order sets priority: a question (3) hides all three rows, note repeat (1) hides row 53, and
// Knob FX (2) hides row 55.
int screen_state() {
    if (ask(context_question_active)) return 3;
    if (ask(context_note_repeat_active)) return 1;
    if (ask(context_knob_fx_active)) return 2;
    return 0;
}

void draw_frame(uint32_t* px) {
    tuner_reading live;
    tuner_read(&live);
    // Asks for a fresh pad label each frame, but with at most one job outstanding. A failed post
    // clears the flag so that the next frame tries again.
    if (!g_page.label_pending.exchange(1)) {
        if (post(label_job) != 0) g_page.label_pending.store(0);
    }
    // A reading from the old source must not stay on screen; a live one below may replace it at
    // once.
    if (g_page.source_changed.exchange(0)) g_held_valid = 0;
    if (live.valid) {
        g_held = live;
        g_held_valid = 1;
    }
    memset(px, 0, sizeof(uint32_t) * k_w * k_h);
    const pen p{px};
    // Back chevron: two 3-pixel strokes meeting at x 14.
    for (int y = 17; y <= 28; y++) {
        // At y 17 the sum is 6 - 0.5, rounded to 6, so the stroke starts at x 20; at y 22 it
        // rounds to 0 and the stroke covers 14 to 16.
        const int x = 14 + (int)std::lround(std::fabs(y - 22.5) * 6.0 / 5.5 - 0.5);
        p.fill(x, x + 2 > 20 ? 20 : x + 2, y, y, k_white);
    }
    p.text(44, 18, "Back", k_white, 704);
    p.centred(265, 18, "Apply", k_white, 704);
    {
        char status[64], label[16];
        int64_t until;
        {
            // Copied out so that the lock is not held while drawing.
            zov_guard g(g_page.mu);
            memcpy(status, g_page.status, sizeof status);
            memcpy(label, g_page.pad_label, sizeof label);
            until = g_page.status_until;
        }
        // A message wins until its deadline, then the pad label returns.
        if (status[0] && now_ms() < until) p.centred(160, 185, status, k_white, 896);
        else if (label[0]) p.centred(160, 185, label, k_grey, 896);
    }
    const bool have = live.valid || g_held_valid;
    const tuner_reading& r = live.valid ? live : g_held;
    const uint32_t ink = live.valid ? k_white : k_grey;
    if (have) {
        // Note 9 in octave 4 gives 9 + 48 + 12 = 69. The octave shown is one lower, 3, which
        // matches what note_text prints for 69.
        g_page.offered.store(r.note + r.octave * 12 + 12);
        char oct[16];
        snprintf(oct, sizeof oct, "%d", r.octave - 1);
        const char* nm = k_tuner_note_names[r.note % 12];
        const int wn = p.width(nm, 3584), wo = p.width(oct, 1664);
        const int x = 160 - (wn + wo) / 2;
        const int x2 = p.text(x, 79, nm, ink, 3584);
        // If text_draw did not advance, the measured width places the octave instead.
        p.text(x2 > x ? x2 : x + wn, 79, oct, ink, 1664);
    } else {
        g_page.offered.store(-1);
        p.centred(160, 79, "-", k_grey, 3584);
    }
    p.fill(20, 300, 109, 110, k_track);
    for (int c = -50; c <= 50; c += 10) {
        // At 2.8 pixels per cent the scale runs from x 20 at -50 to x 300 at +50.
        const int x = 160 + (int)std::lround(c * 2.8);
        if (c == 0) p.fill(x, x, 108, 108 + 21, k_white);
        else p.fill(x, x, 113, 113 + 11, k_track);
    }
    p.centred(20, 139, "-50", k_grey, 679);
    p.centred(160, 139, "0", k_grey, 679);
    p.centred(300, 139, "+50", k_grey, 679);
    if (have) {
        // Clamped to the ends of the scale: 10 cents moves the needle 28 pixels right, while -70
        // stops at -140.
        const int off = r.cents < -50 ? -140 : (int)std::lround((r.cents < 50 ? r.cents : 50) * 2.8);
        // Grey marks a held reading; a live one is green within 3 cents either way and amber
        // beyond.
        const uint32_t col = !live.valid ? k_grey : std::fabs(r.cents) <= 3 ? k_green : k_amber;
        p.fill(160, 160 + off, 109, 110, col);
        p.fill(159 + off, 161 + off, 104, 132, col);
        char hz[40];
        snprintf(hz, sizeof hz, "%.1fHz  %+.1f ct", r.hz, r.cents);
        p.centred(160, 163, hz, ink, 896);
    }
    const int s = g_page.source.load();
    const int xs = p.text(16, 213, "Src", k_white, 768);
    p.text(xs + 4, 213, k_sources[s].name, k_grey, 768);
    // Sources 0 to 4 spread over the knob's travel, so Rear+USB sits at 0.5.
    text_knob(px, k_w, k_h, k_top, 0, "", "", 0, s / 4.0f, k_white, k_white);
}

// The current and the previously sent frame, used by the page thread alone.
uint32_t g_canvas[k_w * k_h];
uint32_t g_prev[k_w * k_h];

void send_rows(int first, int state, int prev_state) {
    // The canvas splits by rows: 0 to 30 for 53, 31 to 190 for 54, and the rest for 55.
    const uint32_t* r53 = g_canvas;
    const uint32_t* r54 = g_canvas + 31 * k_w;
    const uint32_t* r55 = g_canvas + 191 * k_w;
    // A new state changes which rows are visible even if no pixel differs, so everything is sent
    // whole.
    if (first || state != prev_state) {
        overlay_update(53, r53, state == 0 || state == 2);
        overlay_update(54, r54, state != 3);
        overlay_update(55, r55, state == 0 || state == 1);
        return;
    }
    if (memcmp(g_canvas, g_prev, sizeof g_canvas) == 0) return;
    if (state != 1) overlay_update(53, r53, state == 0 || state == 2);
    if (state != 3) {
        // The box starts inside out, so x1 stays -1 when no pixel of the middle part changed.
        // Changes in canvas rows 79 to 100 are sent as y 88, height 22.
        int x0 = k_w, x1 = -1, y0 = k_h, y1 = -1;
        for (int y = 31; y <= 190; y++)
            for (int x = 0; x < k_w; x++)
                if (g_canvas[y * k_w + x] != g_prev[y * k_w + x]) {
                    if (x < x0) x0 = x;
                    if (x > x1) x1 = x;
                    if (y < y0) y0 = y;
                    if (y > y1) y1 = y;
                }
        if (x1 >= 0)
            overlay_update_rect(54, r54, x0, y0 + k_top, x1 - x0 + 1, y1 - y0 + 1);
    }
    if (state != 2) overlay_update(55, r55, state == 0 || state == 1);
}

void* page_thread(void*) {
    bool hidden = false, first = true;
    int prev_state = -1;
    for (;;) {
        if (!g_page.open.load()) {
            // The rows are taken down once per close, not on each idle pass.
            if (!hidden) {
                overlay_update(53, nullptr, 0);
                overlay_update(54, nullptr, 0);
                overlay_update(55, nullptr, 0);
            }
            hidden = true;
            // The page must be sent in full when it opens again, because its rows were removed.
            first = true;
            usleep(50000);
            continue;
        }
        hidden = false;
        const int state = screen_state();
        draw_frame(g_canvas);
        send_rows(first, state, prev_state);
        memcpy(g_prev, g_canvas, sizeof g_canvas);
        first = false;
        prev_state = state;
        usleep(50000);
    }
    return nullptr;
}

} // namespace

void tuner_init(uint64_t base) {
    static std::atomic<int> once{0};
    // Later calls do nothing, so there is never a second page thread from here.
    if (once.exchange(1)) return;
    if (base) {
        g_page.ui_post.store(reinterpret_cast<host_ui_post>(base + tuner_off::ui_post));
        g_page.set_input.store(reinterpret_cast<host_set_input>(base + tuner_off::set_input_source));
    }
    tuner_master_init(base);
    if (zov_thread_start(page_thread, nullptr, "tuner") != 0) zov_log("tuner: no page thread\n");
}

void tuner_toggle() {
    if (g_page.open.load()) {
        tuner_close();
        return;
    }
    // Makes the first move of the knob count, wherever it stands.
    g_page.last_k1.store(-1);
    const uint64_t p = input_pointer();
    int s = g_page.source.load();
    // The page opens on the input the host is using now. An unreadable or unlisted value keeps the
    // last source.
    if (p) {
        const uint32_t sel = zov_peek_u32(p - 0x9c, 0xffffffffu);
        if (sel == 0) s = 0;
        else if (sel == 1) s = rearusb_on() ? 2 : 1;
        else if (sel == 2 || sel == 3) s = 1;
        else if (sel == 4) s = 4;
        else if (sel >= 5 && sel <= 7) s = 3;
    }
    // Stored directly rather than through change_source, because the host's input is already right
    // and must not be set again.
    g_page.source.store(s);
    tuner_tap_set(k_sources[s].tap_kind);
    g_page.source_changed.store(1);
    {
        zov_guard g(g_page.mu);
        g_page.status[0] = 0;
        g_page.status_until = 0;
    }
    g_page.offered.store(-1);
    // Set last, so the page thread finds the source and the cleared message ready.
    g_page.open.store(1);
    zov_log("tuner: open (source %s)\n", k_sources[s].name);
}

void tuner_close() {
    // Only the call that really closes the page drops the tap, so calling it twice is harmless.
    if (!g_page.open.exchange(0)) return;
    tuner_tap_set(0);
    zov_log("tuner: close\n");
}

int tuner_is_open() { return g_page.open.load(); }
int tuner_source() { return g_page.source.load(); }

// Returns 1 when the note is swallowed and 0 when it should go on to the host.
int tuner_note(int note, int velocity) {
    if (note < 0 || note >= 128) return 0;
    // Followed even while the page is closed, so a button already held at opening is known.
    if (note == 49) g_page.shift.store(velocity > 0);
    // Handled before the open check: pressing note 12 closes the page, and its release must still
    // be swallowed.
    if (velocity == 0) return g_page.consumed[note].exchange(0) ? 1 : 0;
    if (!g_page.open.load() || ask(context_question_active)) return 0;
    // While note repeat is active these three notes are passed on, in step with row 53 being
    // hidden.
    if (note >= 12 && note <= 14 && ask(context_note_repeat_active)) return 0;
    switch (note) {
    // These go through and leave the page open.
    case 0: case 9: case 11: case 49: case 53: case 80: case 81: case 82:
        return 0;
    case 12:
        tuner_close();
        return consume(note);
    case 14:
        apply();
        return consume(note);
    case 13: case 111:
        return consume(note);
    case 54: case 55:
        return g_page.shift.load() ? 0 : consume(note);
    // Any other press closes the page and still reaches the host.
    default:
        tuner_close();
        return 0;
    }
}

int tuner_cc(int controller, int value) {
    if (!g_page.open.load() || ask(context_question_active)) return 0;
    if (controller == 100) {
        // Values from 64 up are negative steps: 127 means -1. Only the direction is used, so a
        // fast turn moves one source per event and stops at either end.
        const int step = value < 64 ? value : value - 128;
        if (step != 0) {
            int s = g_page.source.load() + (step > 0 ? 1 : -1);
            if (s >= 0 && s <= 4) change_source(s);
        }
        return 1;
    }
    if (controller == 16) {
        // Splits the range 0 to 127 into five bands: 25 gives 0, 26 gives 1, 127 gives 4. Acting
        // only on a new band keeps small moves from undoing a source picked with controller 100.
        const int step = value * 5 / 128;
        if (step != g_page.last_k1.exchange(step)) change_source(step);
    }
    if (controller >= 16 && controller <= 18)
        return ask(context_knob_fx_active) && !ask(context_note_repeat_active) ? 0 : 1;
    return 0;
}

// Leaves the host function pointers as they are; tuner_attach_for_test sets those.
void tuner_reset_for_test() {
    tuner_detector_reset_for_test();
    g_page.open.store(0);
    g_page.source.store(0);
    g_page.source_changed.store(0);
    g_page.last_k1.store(-1);
    g_page.shift.store(0);
    for (auto& c : g_page.consumed) c.store(0);
    g_page.offered.store(-1);
    g_page.pending_apply.store(-1);
    g_page.pending_source.store(-1);
    g_page.label_pending.store(0);
    g_page.status[0] = 0;
    g_page.pad_label[0] = 0;
    g_held_valid = 0;
}

// Bypasses the run-once check and starts no thread. With base 0, posting fails and no job runs.
void tuner_attach_for_test(uint64_t base) {
    g_page.ui_post.store(base ? reinterpret_cast<host_ui_post>(base + tuner_off::ui_post) : nullptr);
    g_page.set_input.store(
        base ? reinterpret_cast<host_set_input>(base + tuner_off::set_input_source) : nullptr);
}

// Draws one frame without sending it. The canvas must hold 320 * 231 pixels.
int tuner_page_frame_for_test(uint32_t* canvas) {
    const int state = screen_state();
    draw_frame(canvas);
    return state;
}
