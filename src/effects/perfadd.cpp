// Add-effect questions: the KNOB FX wrap, the watcher of the performance-effect screens, and the
// UI-thread jobs that carry out the answers.
#include "effects/perfadd.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/thread.h"
#include "screen/dialog.h"
#include "effects/knobfx.h"
#include "files/sidecar.h"
#include "padmix/padmix.h"

#include <atomic>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>


namespace {
// Knob FX as the add and free-row calls know it. In g_kind the same effect is 0, and add_job
// translates.
constexpr int k_knobfx = 4;

struct kind_names {
    const char* line;
    const char* title;
    uint64_t vt;
};
// Indexed by kind, 1 to 3. Entry 0 is a blank placeholder that keeps the index equal to the kind,
// so loops over the table start at 1.
const kind_names k_kinds[4] = {
    {"", "", 0},
    {"Pad FX", "PAD FX", perfadd_off::vt_padfx},
    {"Flex Beat", "FLEX BEAT", perfadd_off::vt_flexbeat},
    {"Color Comp.", "COLOR COMP.", perfadd_off::vt_colorcomp},
};

std::atomic<int> g_started{0};
std::atomic<perfadd_button_fn> g_stock{nullptr};
std::atomic<host_mode_fn> g_switch{nullptr};
std::atomic<host_ui_post_fn> g_post{nullptr};
std::atomic<uint64_t> g_handler{0};
std::atomic<int> g_shift{0};
// Kind of the last question asked: 0 for the Knob FX, 1 to 3 for an entry of k_kinds.
std::atomic<int> g_kind{0};
std::atomic<int> g_answer{0};
// Set by post and cleared when the job starts. While it is 1, further posts are dropped.
std::atomic<int> g_pending{0};
// Kind of the MASTER FULL question, kept apart from g_kind because here the Knob FX is 4, not 0.
std::atomic<int> g_full_kind{0};
std::atomic<int> g_paused{0};
int g_prev_shown[4]; // watcher thread only
// Two askers (the button wrap and the watcher) must not mix their question kinds.
pthread_mutex_t g_ask_lock = PTHREAD_MUTEX_INITIALIZER;

perfadd_services g_test{};
std::atomic<int> g_use_test{0};

// The service in force: the test's when set, else the linked module's (null when absent).
template <typename F> F svc(F test, F linked) { return g_use_test.load() && test ? test : linked; }

int q_slot() {
    auto f = svc(g_test.knobfx_slot, knobfx_slot);
    return f ? f() : 0; // unknown placement: never claim the Knob FX is missing
}
uint64_t q_master() {
    auto f = svc(g_test.knobfx_master, knobfx_master);
    return f ? f() : 0;
}
// Callers take 0 as success, so an absent module (-1) counts as a failed add and no press is
// replayed.
int q_add(int kind, int row) {
    auto f = svc(g_test.knobfx_add, knobfx_add);
    return f ? f(kind, row) : -1;
}
int q_free_row(int n) {
    auto f = svc(g_test.knobfx_free_row, knobfx_free_row);
    return f ? f(n) : -1;
}
// The watcher asks on exactly 0, so the -2 of an absent module keeps it quiet.
int q_sidecar(int kind) {
    auto f = svc(g_test.sidecar_row, sidecar_row);
    return f ? f(kind) : -2;
}
int q_question() {
    auto f = svc(g_test.question_active, &context_question_active);
    return f ? f() : 0;
}
int q_shown(uint64_t vt) {
    auto f = svc(g_test.screen_shown, &context_screen_shown);
    return f ? f(vt) : 0;
}
void q_show_master(uint64_t mm) {
    auto f = svc(g_test.padmix_show_master, padmix_show_master);
    if (f) f(mm);
}

int check_no_question() { return q_question() ? 0 : 1; }
// Reads g_kind at the time of the call, so the kind has to be stored before the dialog is asked.
// Kind 0 or 4 gives 0 here; those questions use check_no_question.
int check_effect_off() {
    const int k = g_kind.load();
    return !q_question() && k >= 1 && k <= 3 && q_shown(k_kinds[k].vt) ? 1 : 0;
}

void add_job(void*);
void full_job(void*);

void post(void (*invoker)(void*)) {
    if (g_pending.exchange(1)) return;
    host_ui_post_fn p = g_post.load();
    if (!p) {
        // Nothing was posted, so the flag is released; otherwise every later answer would be
        // dropped.
        g_pending.store(0);
        return;
    }
    ui_job job{{0, 0}, zov_job_copy, invoker};
    p(&job);
}

// Answer 1 changes nothing. Answers 2 (Hidden) and 3 (Insert) are stored before the post, because
// add_job reads g_answer when it runs on the UI thread.
void on_answer(int answer) {
    if (answer == 1) return;
    g_answer.store(answer);
    post(add_job);
}

void on_full_answer(int answer) {
    if (answer == 1) return;
    g_answer.store(answer);
    post(full_job);
}

int ask_knobfx(uint64_t handler, int shift) {
    zov_guard g(g_ask_lock);
    const uint64_t h0 = g_handler.load();
    const int s0 = g_shift.load(), k0 = g_kind.load();
    // Handler, SHIFT and kind go in before dialog_ask, since the check and the answer callbacks
    // work from these globals and not from arguments.
    g_handler.store(handler);
    g_shift.store(shift);
    g_kind.store(0);
    dialog_request r{};
    r.title = "ADD KNOB FX?";
    r.line1 = "There is no Knob FX insert";
    r.line2 = "on the Master. Do you want";
    r.line3 = "to add it?";
    r.b2_label = "Hidden";
    r.b3_label = "Insert";
    r.b3_highlight = 1;
    r.check = check_no_question;
    r.answer = on_answer;
    if (dialog_ask(&r) == 0) return 0;
    // Refused: the open question keeps the state it was asked with.
    g_handler.store(h0);
    g_shift.store(s0);
    g_kind.store(k0);
    return -1;
}

int ask_effect_off(int kind) {
    zov_guard g(g_ask_lock);
    const int k0 = g_kind.load();
    g_kind.store(kind);
    char title[48], line1[48];
    // Kind 1 gives "PAD FX IS OFF" over "Pad FX is off."
    snprintf(title, sizeof title, "%s IS OFF", k_kinds[kind].title);
    snprintf(line1, sizeof line1, "%s is off.", k_kinds[kind].line);
    dialog_request r{};
    r.title = title;
    r.line1 = line1;
    r.line2 = "Add it?";
    r.b2_label = "Hidden";
    r.b3_label = "Insert";
    r.b3_highlight = 1;
    r.check = check_effect_off;
    r.answer = on_answer;
    if (dialog_ask(&r) == 0) return 0;
    g_kind.store(k0);
    return -1;
}

void ask_full(int kind) {
    zov_guard g(g_ask_lock);
    g_full_kind.store(kind);
    dialog_request r{};
    r.title = "MASTER FULL";
    r.line1 = "Free a slot on the Master";
    r.line2 = "channel in the Mixer screen";
    r.line3 = "(PAD FX button)";
    r.b2_label = "Use Hidden";
    r.b3_label = "Mixer";
    // check_effect_off accepts kinds 1 to 3 only, so the Knob FX (4) needs the plain check. For
    // the others g_kind still holds the kind that add_job was serving.
    r.check = kind == k_knobfx ? check_no_question : check_effect_off;
    r.answer = on_full_answer;
    dialog_ask(&r);
}

// The interrupted KNOB FX press goes on: stock again, or FX Select when SHIFT was held.
void replay_press() {
    // Runs after a successful add. It calls the stock pointer and not perfadd_knobfx_button, so
    // the replayed press cannot raise the question again.
    const uint64_t h = g_handler.load();
    if (!h) return;
    if (g_shift.load()) {
        const uint64_t mm = zov_peek_ptr(h + 0x58);
        host_mode_fn sw = g_switch.load();
        if (mm && sw) sw(mm, perfadd_off::mode_fx_select);
    } else if (perfadd_button_fn stock = g_stock.load()) {
        stock(h, 1);
    }
}

void add_job(void*) {
    // Cleared before the work, so an answer given from here on, such as one to the MASTER FULL
    // dialog opened below, can post its own job.
    g_pending.exchange(0);
    const int answer = g_answer.load();
    const int kind = g_kind.load();
    // Kind 0 becomes 4 for the add call; 1 to 3 pass unchanged.
    const int target = kind <= 0 ? k_knobfx : kind;
    int r;
    if (answer == 2) {
        // Row -1 asks for the hidden placement, while Insert passes a real row from q_free_row.
        r = q_add(target, -1);
    } else if (answer == 3) {
        const int row = q_free_row(target);
        // No free row: the choice moves to a second dialog, and full_job finishes the add from
        // there.
        if (row < 0) {
            ask_full(target);
            return;
        }
        r = q_add(target, row);
    } else {
        return;
    }
    // Only the Knob FX question held back a button press. The watcher's questions have nothing to
    // replay.
    if (r == 0 && target == k_knobfx) replay_press();
}

void full_job(void*) {
    g_pending.exchange(0);
    const int answer = g_answer.load();
    const int kind = g_full_kind.load();
    const uint64_t h = g_handler.load();
    if (answer == 3) {
        // The mode manager is read from the KNOB FX handler, so it is passed only for a Knob FX
        // question; other kinds pass 0.
        q_show_master(kind == k_knobfx && h ? zov_peek_ptr(h + 0x58) : 0);
    } else if (answer == 2) {
        // "Use Hidden" retries without a row, so a full master does not matter, and then lets the
        // held press go on.
        if (q_add(kind, -1) == 0 && kind == k_knobfx && h) replay_press();
    }
}

void* watcher(void*) {
    for (;;) {
        usleep(50000);
        if (!g_paused.load()) perfadd_watch_pass();
    }
    return nullptr;
}
} // namespace

// Takes the place of the host's button handler. When a question opens, it returns without calling
// stock, and the press waits in g_handler and g_shift for replay_press. In every other case,
// releases included, the call goes through to stock unchanged.
uint64_t perfadd_knobfx_button(uint64_t handler, uint64_t pressed) {
    const uint64_t holder = zov_peek_ptr(handler + 0x60);
    const int shift = holder ? (int)(zov_peek_u32(holder + 0x22a0, 0) & 1) : 0;
    uint8_t flags = 0;
    // A flag byte that cannot be read counts as clear, so the press is still eligible for the
    // question.
    if (handler <= k_peek_null_limit || zov_peek_mem(handler + 0x83, &flags, 1) != 0) flags = 0;
    // Bit 0 of the flag byte blocks the question unless SHIFT is held. The master must be known
    // and the Knob FX reported missing (slot below 0). ask_knobfx comes last because it changes
    // the shared state.
    if ((pressed & 1) && (shift || !(flags & 1)) && q_slot() < 0 && q_master() && !dialog_open() &&
        !q_question() && ask_knobfx(handler, shift) == 0) {
        zov_log("perfadd: KNOB FX%s with no Knob FX -- asked (tid %ld)\n", shift ? " (SHIFT)" : "",
                (long)syscall(SYS_gettid));
        return 0;
    }
    perfadd_button_fn stock = g_stock.load();
    return stock ? stock(handler, pressed) : 0;
}

// Asks on the change from hidden to shown, not while a screen stays open. The previous state is
// updated even when a dialog blocked the question, so a screen that opened behind a dialog is not
// asked about until it closes and opens again.
void perfadd_watch_pass() {
    for (int kind = 1; kind <= 3; kind++) {
        const int shown = q_shown(k_kinds[kind].vt) ? 1 : 0;
        if (shown && !g_prev_shown[kind] && q_sidecar(kind) == 0 && !dialog_open() &&
            !q_question() && ask_effect_off(kind) == 0)
            zov_log("perfadd: %s screen with the effect off -- asked\n", k_kinds[kind].line);
        g_prev_shown[kind] = shown;
    }
}

void perfadd_init(uint64_t base) {
    if (g_started.exchange(1)) return;
    // The host pointers are stored before the wrap is placed, because a press can arrive as soon
    // as it is. A failed wrap does not stop the watcher, whose questions do not need it.
    g_switch.store(reinterpret_cast<host_mode_fn>(base + perfadd_off::mode_switch));
    g_post.store(reinterpret_cast<host_ui_post_fn>(base + perfadd_off::ui_post));
    void* stock = zov_hook_wrap(base + perfadd_off::knobfx_button,
                                reinterpret_cast<void*>(perfadd_knobfx_button), "perfadd_kbtn");
    g_stock.store(reinterpret_cast<perfadd_button_fn>(stock));
    if (!stock) zov_log("perfadd: KNOB FX wrap failed -- stock KNOB FX (no Add question)\n");
    if (zov_thread_start(watcher, nullptr, "perfadd") != 0) zov_log("perfadd: watcher thread not started\n");
}

void perfadd_set_services_for_test(const perfadd_services* s) {
    g_test = s ? *s : perfadd_services{};
    g_use_test.store(s != nullptr);
}

// Base 0 leaves the host pointers null, so post gives up and SHIFT replays do nothing. The
// services, the pause flag and g_started keep their values.
void perfadd_attach_for_test(uint64_t base, perfadd_button_fn stock) {
    g_switch.store(base ? reinterpret_cast<host_mode_fn>(base + perfadd_off::mode_switch) : nullptr);
    g_post.store(base ? reinterpret_cast<host_ui_post_fn>(base + perfadd_off::ui_post) : nullptr);
    g_stock.store(stock);
    g_handler.store(0);
    g_shift.store(0);
    g_kind.store(0);
    g_answer.store(0);
    g_pending.store(0);
    g_full_kind.store(0);
    for (int& s : g_prev_shown) s = 0;
}

void perfadd_pause_for_test(int paused) { g_paused.store(paused); }
