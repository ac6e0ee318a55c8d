// Resample page: input handlers, the boxes painted into the frame, and the drawing thread.
#include "sampling/rsui.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "sampling/rs.h"
#include "core/context.h"
#include "effects/padfxfix.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>


namespace {

constexpr uint32_t k_white = 0xFFFFFF, k_black = 0x000000, k_grey = 0x808080;
constexpr uint32_t k_bar = 0x45454D, k_amber = 0xFFBB00;
// Overlay rows this page owns. The boxes row is switched on and off without a pixel buffer;
// rsui_paint draws its content into the frame it is given.
constexpr int k_row_boxes = 2, k_row_warn = 3, k_row_print = 43, k_row_tail = 50;

// CLOCK_MONOTONIC, so a change of the wall clock cannot stretch or cut the warning time, the knob
// timeout or the close deadline.
int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Shared between the input handlers and the drawing thread. Single values are atomic; the warning
// pointer is guarded by warn_mu.
struct ui_state {
    std::atomic<int> ready{0};
    std::atomic<uint64_t> base{0};
    std::atomic<int> shift{0};
    // -1 means no reference position yet: the next knob value only sets one and moves nothing.
    std::atomic<int> last_k1{-1};
    std::atomic<int64_t> k1_ms{0};
    std::atomic<int> k1_acc{0};
    // One flag per note whose press was taken here, so that its release is taken too.
    std::atomic<uint8_t> consumed[128] = {};
    pthread_mutex_t warn_mu = PTHREAD_MUTEX_INITIALIZER;
    const char* warning = nullptr;
    int64_t (*clock)() = real_now_ms;
    std::atomic<int> thread_started{0};
};
ui_state g_ui;
ui_once g_close_job;
// When the closed screen's started render was first seen still running (0: not waiting).
std::atomic<int64_t> g_close_wait_ms{0};
int64_t now() { return g_ui.clock(); }

// The screen went without a finish (a cancelled render): the source's set-up must not stay. A
// render that has started may still be running after the screen is hidden, and setting its
// source back would change the pad mid-render: its finish restores it, or the deadline does.
void close_job(void*) {
    ui_once_begin(g_close_job);
    // The job is posted by rsui_pass and runs later, so the screen is checked again: if it is
    // back, the source keeps its set-up.
    if (context_resample_active && context_resample_active()) return;
    if (rs_render_started()) {
        const int64_t t = now();
        int64_t since = g_close_wait_ms.load();
        if (!since) {
            // 0 is reserved for "not waiting", so a clock reading of 0 is stored as 1.
            g_close_wait_ms.store(t ? t : 1);
            zov_log("rs: Resample screen closed during its render -- source restored at the "
                    "finish or in %d s\n",
                    k_rs_close_deadline_ms / 1000);
            return;
        }
        // rsui_pass keeps posting this job while the screen is hidden and work is pending, so each
        // run is one look at the deadline. With since = 5000 the restore comes at the first run
        // from 65000 on.
        if (t - since < k_rs_close_deadline_ms) return;
        g_close_wait_ms.store(0);
        rs_restore_pending("Resample screen closed, render unfinished after the deadline,");
        return;
    }
    g_close_wait_ms.store(0);
    rs_restore_pending("Resample screen closed");
}

// The drawing thread's own memory of what it put on screen.
struct draw_state {
    int boxes_value = -1; // -1: the row is not shown
    int c = -2;           // -2: nothing drawn yet
    int tail_drawn = -1;
    int tail_shown = 0;
    int warn_shown = 0;
    int64_t warn_until = 0;
    // Pixel buffers as width times height. The drawing functions must use the same width as their
    // stride.
    uint32_t print[296 * 22];
    uint32_t tail[92 * 28];
    uint32_t warn[320 * 26];
};
draw_state g_draw;

// Reads an optional switch as 0 or 1. A function that is not linked in counts as off.
int on(int (*f)()) { return f && f() ? 1 : 0; }


int resample_visible() { return on(context_resample_active); }
int mode_pad() { return on(settings_resample_pad); }
// Knob FX can be printed only on the visible Resample page, in Pad mode, and when
// rs_kfx_master_inserts reports something.
int kfx_available() {
    if (!resample_visible() || !mode_pad()) return 0;
    int slot = -1;
    return rs_kfx_master_inserts(&slot) ? 1 : 0;
}
int pfx_available() { return resample_visible() && mode_pad() && on(padfxfix_on); }

void add_tail(int delta) {
    if (!settings_set_resample_tail || !settings_resample_tail) return;
    settings_set_resample_tail(settings_resample_tail() + delta);
}

// Packs the print state into one number, so that a single comparison shows whether to redraw: 1
// Knob FX available, 2 Knob FX on, 4 Pad FX available, 8 Pad FX on, or -1 outside Pad mode or off
// the page. Both available with only Pad FX on gives 1 + 4 + 8 = 13.
int state_value() {
    if (!resample_visible() || !mode_pad()) return -1;
    const int k = kfx_available(), p = pfx_available();
    return (k ? 1 : 0) + (k && on(settings_resample_kfx) ? 2 : 0) + (p ? 4 : 0) +
           (p && on(settings_resample_pfx) ? 8 : 0);
}

void fill(uint32_t* px, int n, uint32_t v) {
    for (int i = 0; i < n; i++) px[i] = v;
}

void draw_box(uint32_t* px, int stride, int height, int left, const char* label, int lit) {
    // The box covers rows 15 to 32 and 88 columns; a smaller frame is left untouched rather than
    // written past its end.
    if (height < 33 || stride < left + 88) return;
    for (int y = 15; y <= 32; y++) {
        uint32_t* row = px + (size_t)y * stride;
        for (int x = left; x < left + 88; x++) {
            const bool edge = y == 15 || y == 32 || x == left || x == left + 87;
            row[x] = edge || lit ? k_white : k_black;
        }
    }
    const int w = text_width(label, 768);
    text_draw(px, stride, height, left + (88 - w) / 2, 28, label, lit ? k_black : k_white, 768);
}

void draw_print(int c) {
    fill(g_draw.print, 296 * 22, 0);
    char line[64];
    // Only the "on" bits are read. state_value sets them only for an available effect, so an
    // unavailable one reads Off.
    const int kon = (c & 2) != 0, pon = (c & 8) != 0;
    snprintf(line, sizeof line, "Print Knob FX: %s  Pad FX: %s", kon ? "On" : "Off",
             pon ? "On" : "Off");
    {
        int x = (296 - text_width(line, 768)) / 2;
        text_draw(g_draw.print, 296, 22, x < 0 ? 0 : x, 16, line, kon || pon ? k_white : k_grey,
                  768);
    }
}

void draw_tail(int tail) {
    fill(g_draw.tail, 92 * 28, 0);
    char v[16];
    snprintf(v, sizeof v, "%d s", tail);
    {
        text_draw(g_draw.tail, 92, 28, 11, 11, "Tail", k_white, 704);
        text_draw(g_draw.tail, 92, 28, 80 - text_width(v, 704), 11, v, k_grey, 704);
    }
    int lit = 0;
    // The track is 74 pixels wide, x = 7 to 80. A tail of 5 lights 5 * 73 / 10 + 1 = 37 pixels and
    // 10 lights all 74; longer tails look the same, since the loop stops at the track's end. A
    // tail of 0 lights nothing.
    if (tail >= 1) {
        lit = tail * 73 / 10;
        if (lit > 84) lit = 84;
        lit += 1;
    }
    for (int y = 20; y <= 23; y++)
        for (int x = 7; x <= 80; x++) g_draw.tail[y * 92 + x] = x - 7 < lit ? k_white : k_bar;
}

void draw_warning(const char* text) {
    fill(g_draw.warn, 320 * 26, 0);
    int x = (320 - text_width(text, 768)) / 2;
    text_draw(g_draw.warn, 320, 26, x < 0 ? 0 : x, 17, text, k_amber, 768);
}

void show(int row, const uint32_t* px, int s) {
    overlay_update(row, px, s);
}

void* rsui_thread(void*) {
    for (;;) {
        rsui_pass();
        usleep(30000);
    }
    return nullptr;
}

} // namespace

// Compares the current state with g_draw and touches an overlay row only when something differs.
// g_draw has no lock, so passes must not run at the same time.
void rsui_pass() {
    const int visible = resample_visible();
    // Any pass that finds the screen open or nothing pending clears the wait, so the next closing
    // gets a full deadline.
    if (!visible && rs_pending()) ui_once_post(g_close_job, close_job);
    else g_close_wait_ms.store(0);
    const int pad = mode_pad();
    const int c = state_value();
    // Row 2: the boxes, repainted when what they show changes.
    if (visible) {
        // Bit 0 is the mode, bit 1 shift, and the print state sits above them: c = 13 in Pad mode
        // with shift held gives 52 + 1 + 2 = 55. Shift counts only with an effect available,
        // because only then does rsui_paint draw other boxes.
        const int v = (c > 0 ? c : 0) * 4 + pad + 2 * (c > 0 && g_ui.shift.load() ? 1 : 0);
        if (v != g_draw.boxes_value) {
            g_draw.boxes_value = v;
            show(k_row_boxes, nullptr, 1);
        }
    } else if (g_draw.boxes_value >= 0) {
        g_draw.boxes_value = -1;
        show(k_row_boxes, nullptr, 0);
    }
    // Row 43: the print line.
    if (c != g_draw.c) {
        g_draw.c = c;
        if (c >= 0) {
            draw_print(c);
            show(k_row_print, g_draw.print, 1);
        } else {
            show(k_row_print, nullptr, 0);
        }
    }
    // Row 50: the tail box.
    if (visible && pad && !on(context_knob_fx_active) && !on(context_question_active)) {
        const int tail = settings_resample_tail ? settings_resample_tail() : 0;
        if (tail != g_draw.tail_drawn || !g_draw.tail_shown) {
            g_draw.tail_drawn = tail;
            g_draw.tail_shown = 1;
            draw_tail(tail);
            show(k_row_tail, g_draw.tail, 1);
        }
    } else if (g_draw.tail_shown) {
        g_draw.tail_shown = 0;
        g_draw.tail_drawn = -1;
        show(k_row_tail, nullptr, 0);
    }
    // Row 3: a warning waits until the Resample screen has gone.
    if (visible || on(context_midi_config_active)) {
        if (g_draw.warn_shown) {
            g_draw.warn_shown = 0;
            show(k_row_warn, nullptr, 0);
        }
        // Leaving here keeps g_ui.warning in place, so a warning raised while the page is open
        // appears after it closes. One already on screen is removed and does not come back.
        return;
    }
    const char* w = nullptr;
    {
        // Taking and clearing the pointer in one locked step shows each warning once; the drawing
        // then runs without the lock.
        zov_guard g(g_ui.warn_mu);
        w = g_ui.warning;
        g_ui.warning = nullptr;
    }
    if (w) {
        draw_warning(w);
        show(k_row_warn, g_draw.warn, 1);
        g_draw.warn_shown = 1;
        // A newer warning replaces the shown one and starts its own three seconds.
        g_draw.warn_until = now() + 3000;
    } else if (g_draw.warn_shown && now() >= g_draw.warn_until) {
        g_draw.warn_shown = 0;
        show(k_row_warn, nullptr, 0);
    }
}

// Writes a few bytes into a page that may be read-only: finds the page's protection, adds write
// access, copies, then puts the old protection back. Returns 0 on success and -1 if nothing was
// written.
int rsui_write_ro(uint64_t address, const void* bytes, size_t n) {
    if (!bytes || n == 0) return -1;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    // Only one page is unlocked, so the bytes must not cross into the next. With 4096-byte pages,
    // 4 bytes at 0x1ffe end at 0x2001 and are refused.
    if ((address & ~(page - 1)) != ((address + n - 1) & ~(page - 1))) return -1;
    FILE* f = fopen("/proc/self/maps", "re");
    if (!f) return -1;
    char line[512];
    // Stays -1 if no mapping holds the address, which ends the call before mprotect.
    int prot = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (address < lo || address >= hi) continue;
        prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
        break;
    }
    fclose(f);
    if (prot < 0) return -1;
    void* p = reinterpret_cast<void*>(address & ~(page - 1));
    // Write is added to the existing rights, so code that reads or runs from this page keeps its
    // access meanwhile.
    if (mprotect(p, page, prot | PROT_WRITE) != 0) return -1;
    memcpy(reinterpret_cast<void*>(address), bytes, n);
    mprotect(p, page, prot);
    return 0;
}

void rsui_init(uint64_t base) {
    if (g_ui.ready.load()) return;
    g_ui.base.store(base);
    const char* t = reinterpret_cast<const char*>(base + rsui_off::title);
    char got[13];
    // Read safely: a host build without this text may have nothing mapped there.
    if (base && zov_peek_mem(base + rsui_off::title, got, 13) == 0 &&
        memcmp(got, "Resample Seq", 13) == 0) {
        // The 13 compared bytes include the terminator. A zero over the space at index 8 cuts
        // "Resample Seq" to "Resample".
        const char nul = 0;
        if (rsui_write_ro(base + rsui_off::title + 8, &nul, 1) == 0)
            zov_log("rsui: title -> \"%s\"\n", t);
        else
            zov_log("rsui: title page not writable -- title stays stock\n");
    } else {
        zov_log("rsui: title string not found -- title stays stock\n");
    }
    g_ui.ready.store(1);
    // The exchange lets only the first caller start the thread.
    if (!g_ui.thread_started.exchange(1) && zov_thread_start(rsui_thread, nullptr, "rsui") != 0)
        zov_log("rsui: thread not started\n");
    zov_log("rsui: init (mode %s)\n", mode_pad() ? "Pad" : "Seq");
}

// Puts the state back to its starting values. With ready set, a later rsui_init returns at once.
void rsui_attach_for_test(uint64_t base, int64_t (*clock_ms)()) {
    g_ui.base.store(base);
    g_ui.clock = clock_ms ? clock_ms : real_now_ms;
    g_ui.ready.store(base ? 1 : 0);
    g_ui.thread_started.store(1); // tests run the passes themselves
    g_close_wait_ms.store(0);
    g_ui.shift.store(0);
    g_ui.last_k1.store(-1);
    g_ui.k1_acc.store(0);
    for (auto& c : g_ui.consumed) c.store(0);
    {
        zov_guard g(g_ui.warn_mu);
        g_ui.warning = nullptr;
    }
    g_draw.boxes_value = -1;
    g_draw.c = -2;
    g_draw.tail_drawn = -1;
    g_draw.tail_shown = 0;
    g_draw.warn_shown = 0;
}

const char* rsui_pending_warning() {
    zov_guard g(g_ui.warn_mu);
    return g_ui.warning;
}

// Dropping the knob reference and the leftover steps on a shift change keeps movement from before
// it out of the tail.
void rsui_shift(int state) {
    g_ui.shift.store(state ? 1 : 0);
    g_ui.last_k1.store(-1);
    g_ui.k1_acc.store(0);
}

// Returns 1 for a note taken here and 0 for one that is not.
int rsui_note(int note, int pressed) {
    if (!g_ui.ready.load() || note < 0 || note > 127) return 0;
    // A release follows its press, not the current screen: if the press was taken, so is the
    // release, even when the page has closed in between.
    if (!pressed) return g_ui.consumed[note].exchange(0) ? 1 : 0;
    if (note != 13 && note != 14) return 0;
    const int k = kfx_available(), p = pfx_available();
    if (g_ui.shift.load() && (k || p)) {
        if (note == 14 && k)
            settings_set_resample_kfx(!on(settings_resample_kfx));
        if (note == 13 && p && settings_set_resample_pfx)
            settings_set_resample_pfx(!on(settings_resample_pfx));
        // With shift held, a button whose effect is unavailable changes nothing but is still
        // taken, so it cannot switch the mode by accident.
        g_ui.consumed[note].store(1);
        return 1;
    }
    if (!resample_visible()) return 0;
    settings_set_resample_pad(note == 13 ? 1 : 0);
    g_ui.consumed[note].store(1);
    return 1;
}

int rsui_cc(int controller, int value) {
    if (!g_ui.ready.load() || (controller != 100 && controller != 16)) return 0;
    if (!resample_visible() || !mode_pad() || on(context_knob_fx_active) ||
        on(context_question_active))
        return 0;
    if (controller == 100) {
        // The wheel sends relative steps as seven-bit two's complement: 1 is +1, 127 is -1.
        add_tail(value < 64 ? value : value - 128);
        return 1;
    }
    const int64_t t = now();
    const int last = g_ui.last_k1.load();
    // K1 sends positions, so the step is the difference from the last one. After a second's pause
    // or a reset the first value only sets the reference, which avoids a jump.
    const int delta = (last >= 0 && t - g_ui.k1_ms.load() < 1000) ? value - last : 0;
    g_ui.last_k1.store(value);
    g_ui.k1_ms.store(t);
    int acc = g_ui.k1_acc.load() + delta;
    // Six knob steps make one second of tail, and the rest is carried over: 13 adds 2 and keeps 1,
    // -7 takes away 1 and keeps -1.
    if (acc > 5 || acc < -5) {
        add_tail(acc / 6);
        acc %= 6;
    }
    g_ui.k1_acc.store(acc);
    return 1;
}

void rsui_paint(uint32_t* px, int stride, int height) {
    if (!px) return;
    const int shift = g_ui.shift.load();
    const int k = kfx_available(), p = pfx_available();
    // The same test as in rsui_note, so the boxes show what the buttons will do: the left one
    // belongs to note 13, the right one to note 14.
    if (shift && (k || p)) {
        if (p) draw_box(px, stride, height, 115, "Pad FX", on(settings_resample_pfx));
        if (k) draw_box(px, stride, height, 222, "Knob FX", on(settings_resample_kfx));
        return;
    }
    const int pad = mode_pad();
    draw_box(px, stride, height, 115, "Pad", pad);
    draw_box(px, stride, height, 222, "Seq", !pad);
}

// Keeps the pointer, not a copy, so the text must stay valid until a pass has drawn it; string
// literals do. A second warning replaces one not yet shown.
void rsui_warn(const char* text) {
    if (!text) return;
    {
        zov_guard g(g_ui.warn_mu);
        g_ui.warning = text;
    }
    zov_log("rsui: warn \"%s\"\n", text);
}

void rsui_undo_label(int want_pad) {
    const uint64_t base = g_ui.base.load();
    // Both variants are 7 bytes, written after "Resample". The Pad one starts with a UTF-8
    // no-break space and ends in a zero, which hides the "ce" behind it; that "ce" stays in
    // memory, so the Sequence text can be put back.
    static const char k_pad[7] = {(char)0xC2, (char)0xA0, 'P', 'a', 'd', ' ', 0};
    static const char k_seq[7] = {' ', 'S', 'e', 'q', 'u', 'e', 'n'};
    char got[18];
    // Either variant is accepted, since an earlier call may have written the Pad one. Anything
    // else at this address is left alone.
    if (!base || zov_peek_mem(base + rsui_off::undo_label, got, 18) != 0 ||
        memcmp(got, "Resample", 8) != 0 ||
        (memcmp(got + 8, k_pad, 7) != 0 && memcmp(got + 8, k_seq, 7) != 0) ||
        memcmp(got + 15, "ce", 3) != 0) {
        zov_log("rsui: undo label string not found -- stays stock\n");
        return;
    }
    const char* want = want_pad ? k_pad : k_seq;
    if (memcmp(got + 8, want, 7) == 0) return;
    if (rsui_write_ro(base + rsui_off::undo_label + 8, want, 7) != 0)
        zov_log("rsui: undo label page not writable -- stays stock\n");
}
