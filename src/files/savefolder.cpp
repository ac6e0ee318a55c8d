// Save folders. The picker runs on the page thread; the saves run on the host's UI thread,
// where the host's save path and so the observers run too.
#include "files/savefolder.h"

#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "screen/dialog.h"
#include "screen/fpick.h"
#include "screen/overlay.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/context.h"
#include "tracks/trkname.h"


namespace {

constexpr int k_page_h = 231, k_page_y = 9;
constexpr int k_rows[3] = {38, 39, 40};
constexpr int k_row_top[3] = {0, 31, 191}; // image rows where the three overlay rows begin

// A host string given back through the indirect-result register, built in place (its text may
// point into itself, so it is never copied).
struct returned_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
    returned_string(const returned_string&);
};

using screen_fn = void (*)(uint64_t screen);
using flag_fn = void (*)(uint64_t widget, uint64_t value);
using path_fn = void (*)(void* path, const host_string* text);
using name_fn = returned_string (*)(uint64_t field);

screen_fn g_save_riruve, g_save_project;
flag_fn g_flag;
path_fn g_path;
name_fn g_name;

std::atomic<int> g_on{0};
std::atomic<int> g_mode{0};
std::atomic<int> g_open{0};
std::atomic<int> g_busy{0};
std::atomic<int> g_thread{0};
std::atomic<uint32_t> g_redraw{0};
std::atomic<uint8_t> g_consumed[128];

fpick_state g_pick;
char g_last[2][k_fpick_path];
char g_chosen[k_fpick_path];

// Sample save: the chosen folder as a host string and as an optional path {path, flag at +8}.
host_string g_sample_text;
alignas(16) uint8_t g_sample_opt[32];
bool g_sample_built;
std::atomic<int> g_sample_armed{0};
std::atomic<int> g_disarm_posted{0}; // a disarm job waits on the UI thread
// Project save: the chosen folder as a path object, for one save.
alignas(16) uint8_t g_project_path[32];
std::atomic<int> g_project_armed{0};
std::atomic<int> g_overwrite{0};
char g_project_name[128];

uint32_t g_page[320 * k_page_h];
uint32_t g_drawn_redraw = ~0u;
int g_drawn_view = -1;
bool g_rows_shown;
int g_either_was;

const savefolder_services k_services = {
    context_screen_object,      context_project_save_object, context_question_active,
    context_note_repeat_active, context_knob_fx_active,      context_visible_screen,
    context_visible_screen_vt,  trkname_active,
};
const savefolder_services* g_svc = &k_services;

long tid() { return (long)syscall(SYS_gettid); }
int ask0(int (*fn)()) { return fn ? fn() : 0; }
bool shown(uint64_t s) { return s && (zov_peek_u32(s + savefolder_off::visible, 0) & 2) != 0; }

uint64_t riruve_screen() {
    return g_svc->screen_object ? g_svc->screen_object(savefolder_off::riruve_vt) : 0;
}
uint64_t project_screen() { return g_svc->project_save_object ? g_svc->project_save_object() : 0; }
uint64_t mode_screen(int mode) { return mode == 1 ? riruve_screen() : mode == 2 ? project_screen() : 0; }

// 0 nothing over the screen, 1 Note Repeat, 2 Knob FX, 3 anything else.
int view_of(uint64_t screen) {
    if (g_svc->visible_screen && g_svc->visible_screen(screen)) return 3;
    if (ask0(g_svc->note_repeat_active)) return 1;
    if (ask0(g_svc->knob_fx_active)) return 2;
    return 0;
}

void release(void* p) {
    if (g_hc.release) g_hc.release(p);
}

void drop_sample_pair() {
    if (!g_sample_built) return;
    hostcall_string_free(&g_sample_text);
    release(g_sample_opt);
    memset(g_sample_opt, 0, sizeof g_sample_opt);
    g_sample_built = false;
}

void clear_flags_job(void*) {
    if (!g_flag) return;
    const uint64_t r = riruve_screen(), p = project_screen();
    if (shown(r))
        for (uint64_t f : savefolder_off::riruve_flags) g_flag(r + f, 0);
    if (shown(p))
        for (uint64_t f : savefolder_off::project_flags) g_flag(p + f, 0);
}

// Runs between the host's UI work, never inside a save: the screen is checked again here.
void disarm_job(void*) {
    g_disarm_posted.store(0);
    if (!shown(riruve_screen()) && g_sample_armed.exchange(0))
        zov_log("savefolder: sample redirect disarmed\n");
}

void open_picker(int mode, uint64_t screen) {
    const int k = mode - 1;
    char start[k_fpick_path];
    if (g_last[k][0]) {
        snprintf(start, sizeof start, "%s", g_last[k]);
    } else {
        const uint64_t drive = mode == 1 ? savefolder_off::riruve_drive : savefolder_off::project_drive;
        const bool sd = (zov_peek_u32(screen + drive, 0) & 1) != 0;
        if (sd)
            snprintf(start, sizeof start, "%s/%s", fpick_sd(), mode == 1 ? "Riruves/User" : "Projects");
        else
            snprintf(start, sizeof start, "%s/%s", zov_path(ZOV_PATH_DATA_ROOT),
                     mode == 1 ? "Riruves/User" : "Projects/User");
    }
    fpick_open(&g_pick, start);
    const uint64_t vt = g_svc->visible_screen_vt ? g_svc->visible_screen_vt(0) : 0;
    zov_log("savefolder: page on %s in %s (top screen vt 0x%lx)\n",
            mode == 1 ? "Save Riruve" : "Save Project", g_pick.path, (unsigned long)vt);
}

void hide_rows() {
    if (!g_rows_shown) return;
    for (int row : k_rows) overlay_update(row, nullptr, 0);
    g_rows_shown = false;
}

void draw(int mode, int view) {
    const uint32_t redraw = g_redraw.load();
    if (view == 3) {
        hide_rows();
        g_drawn_view = view;
        return;
    }
    if (redraw == g_drawn_redraw && view == g_drawn_view) return;
    g_drawn_redraw = redraw;
    g_drawn_view = view;
    if (mode == 0) {
        hide_rows();
        return;
    }
    fpick_draw(&g_pick, g_page, k_page_h, k_page_y, "Save");
    overlay_batch_begin();
    for (int i = 0; i < 3; i++) {
        const bool show = !(i == 0 && view == 1) && !(i == 2 && view == 2);
        overlay_update(k_rows[i], show ? g_page + 320 * k_row_top[i] : nullptr, show);
    }
    overlay_batch_end();
    g_rows_shown = true;
}

void trim(const char* in, char* out, size_t size) {
    while (*in == ' ' || *in == '\t') in++;
    size_t n = strlen(in);
    while (n > 0 && (in[n - 1] == ' ' || in[n - 1] == '\t')) n--;
    if (n > size - 1) n = size - 1;
    memcpy(out, in, n);
    out[n] = 0;
}

void name_of(uint64_t screen, char* out, size_t size) {
    out[0] = 0;
    if (!g_name) return;
    returned_string s = g_name(screen + savefolder_off::name_field);
    char raw[256] = "";
    const uint64_t text = (uint64_t)s.text;
    for (size_t n = 0; text && n + 1 < sizeof raw; n++) {
        char c;
        if (zov_peek_mem(text + n, &c, 1) != 0 || c == 0) break;
        raw[n] = c;
        raw[n + 1] = 0;
    }
    release(&s);
    trim(raw, out, size);
}

void on_exists_answer(int answer) {
    if (answer == 3) {
        g_overwrite.store(1);
        if (ui_job_post(savefolder_save_project) == 0) return;
    } else {
        zov_log("savefolder: project exists -> cancel\n");
    }
    g_busy.store(0);
}

void* page_thread(void*) {
    for (;;) {
        savefolder_page_pass();
        usleep(30 * 1000);
    }
    return nullptr;
}

} // namespace

int savefolder_mode() { return g_mode.load(); }
int savefolder_busy() { return g_busy.load(); }
const char* savefolder_chosen() { return g_chosen; }
fpick_state* savefolder_picker() { return &g_pick; }
const uint32_t* savefolder_page() { return g_page; }

int savefolder_note(int note, int velocity, int shift) {
    if (!g_on.load() || note < 0 || note > 127) return 0;
    if (velocity == 0) return g_consumed[note].exchange(0);
    const int mode = g_mode.load();
    if (mode == 0) {
        if (note != cs::b3 || shift || g_busy.load()) return 0;
        int kind = 0;
        uint64_t screen = riruve_screen();
        if (shown(screen) && !ask0(g_svc->rename_active)) {
            kind = 1;
        } else {
            screen = project_screen();
            if (shown(screen)) kind = 2;
        }
        if (!kind || ask0(g_svc->question_active)) return 0;
        const int view = view_of(screen);
        if (view == 1 || view == 3) return 0;
        g_open.store(1);
        g_mode.store(kind);
        g_redraw.fetch_add(1);
        g_consumed[note].store(1);
        return 1;
    }
    const uint64_t screen = mode_screen(mode);
    if (!shown(screen)) {
        g_mode.store(0);
        g_redraw.fetch_add(1);
        return 0;
    }
    if (ask0(g_svc->question_active)) return 0;
    const int view = view_of(screen);
    if (view == 3 || (view == 1 && (note < cs::b1 || note > cs::b3))) return 0;
    if (!fpick_note(&g_pick, note)) return 0;
    g_redraw.fetch_add(1);
    g_consumed[note].store(1);
    return 1;
}

int savefolder_cc(int cc, int value) {
    const int mode = g_mode.load();
    if (!g_on.load() || mode == 0) return 0;
    const uint64_t screen = mode_screen(mode);
    if (!shown(screen) || ask0(g_svc->question_active)) return 0;
    const int view = view_of(screen);
    if (view == 3) return 0;
    if (cc == cs::wheel) {
        fpick_turn(&g_pick, value < 64 ? value : value - 128);
        g_redraw.fetch_add(1);
        return 1;
    }
    return view != 2 && cc >= cs::k1 && cc <= cs::k3;
}

void savefolder_page_pass() {
    const int riruve_up = shown(riruve_screen());
    // A host save that stopped before its path call left the sample observers armed: with the
    // screen gone, the next stock Save Riruve must not land in our folder. The disarm is a UI
    // job, so it can never fall between the observers of a save still running there.
    if (!riruve_up && g_sample_armed.load() && !g_disarm_posted.exchange(1) &&
        ui_job_post(disarm_job) != 0)
        g_disarm_posted.store(0);
    const int either = riruve_up || shown(project_screen());
    if (either && !g_either_was) ui_job_post(clear_flags_job);
    g_either_was = either;

    const int mode = g_mode.load();
    if (mode == 0) {
        draw(0, 0);
        return;
    }
    const uint64_t screen = mode_screen(mode);
    if (!shown(screen)) {
        g_mode.store(0);
        g_redraw.fetch_add(1);
        draw(0, 0);
        return;
    }
    const int view = ask0(g_svc->question_active) ? 3 : view_of(screen);
    if (view != 3) {
        if (g_open.exchange(0)) {
            open_picker(mode, screen);
            g_redraw.fetch_add(1);
        }
        const int action = g_pick.action.exchange(0);
        if (action) {
            const int r = fpick_run(&g_pick, action);
            g_redraw.fetch_add(1);
            if (r == FPICK_RESULT_LEAVE) {
                g_mode.store(0);
            } else if (r == FPICK_RESULT_USE && !g_busy.exchange(1)) {
                snprintf(g_last[mode - 1], sizeof g_last[mode - 1], "%s", g_pick.path);
                snprintf(g_chosen, sizeof g_chosen, "%s", g_pick.path);
                g_mode.store(0);
                if (ui_job_post(mode == 1 ? savefolder_save_riruve : savefolder_save_project) != 0)
                    g_busy.store(0);
            }
        }
    }
    draw(g_mode.load(), view);
}

void savefolder_save_riruve(void*) {
    g_sample_armed.store(0); // an arm left by an earlier save that stopped short
    const uint64_t screen = riruve_screen();
    if (!shown(screen) || !g_save_riruve || !g_path) {
        zov_log("savefolder: Save Riruve screen gone -- not saved\n");
        g_busy.store(0);
        return;
    }
    drop_sample_pair();
    hostcall_string_make(&g_sample_text, g_chosen);
    g_path(g_sample_opt, &g_sample_text);
    g_sample_opt[8] = 1;
    g_sample_built = true;
    g_sample_armed.store(1);
    zov_log("savefolder: Save Riruve -> %s (tid %ld)\n", g_chosen, tid());
    g_save_riruve(screen);
    g_busy.store(0);
}

void savefolder_save_project(void*) {
    const int confirmed = g_overwrite.exchange(0);
    const uint64_t screen = project_screen();
    if (!shown(screen) || !g_save_project || !g_path) {
        zov_log("savefolder: Save Project screen gone -- not saved\n");
        g_busy.store(0);
        return;
    }
    name_of(screen, g_project_name, sizeof g_project_name);
    // The name is a file name inside the chosen folder: no separators, no dot names.
    if (strchr(g_project_name, '/') || !strcmp(g_project_name, ".") ||
        !strcmp(g_project_name, "..")) {
        zov_log("savefolder: name \"%s\" refused -- not saved\n", g_project_name);
        g_busy.store(0);
        return;
    }
    char target[k_fpick_path + 160];
    snprintf(target, sizeof target, "%s/%s.xpj", g_chosen, g_project_name);
    if (!confirmed && g_project_name[0] && fpick_exists(target)) {
        dialog_request r{};
        r.title = "PROJECT EXISTS";
        r.line1 = g_project_name;
        r.line2 = "is already in this folder.";
        r.line3 = "Overwrite it?";
        r.b3_label = "Overwrite";
        r.answer = on_exists_answer;
        if (dialog_ask(&r) != 0) g_busy.store(0);
        return;
    }
    host_string text;
    hostcall_string_make(&text, g_chosen);
    memset(g_project_path, 0, sizeof g_project_path);
    g_path(g_project_path, &text);
    hostcall_string_free(&text);
    zov_log("savefolder: Save Project \"%s\" -> %s (tid %ld)\n", g_project_name, g_chosen, tid());
    g_project_armed.store(1);
    g_save_project(screen);
    g_project_armed.store(0);
    release(g_project_path);
    memset(g_project_path, 0, sizeof g_project_path);
    g_busy.store(0);
}

void savefolder_exists_hook(zov_saved_regs* r) {
    if (g_sample_armed.load()) r->x[3] = (uint64_t)g_sample_opt;
}

void savefolder_path_hook(zov_saved_regs* r) {
    if (!g_sample_armed.exchange(0)) return;
    r->x[4] = (uint64_t)&g_sample_text;
    zov_log("savefolder: sample path -> chosen folder (tid %ld)\n", tid());
}

void savefolder_psave_hook(zov_saved_regs* r) {
    if (g_project_armed.load()) r->x[2] = 0;
}

void savefolder_pdir_hook(zov_saved_regs* r) {
    if (!g_project_armed.load()) return;
    r->x[0] = (uint64_t)g_project_path;
    zov_log("savefolder: project path -> chosen folder (tid %ld)\n", tid());
}

void savefolder_attach_for_test(uint64_t base) {
    g_save_riruve = reinterpret_cast<screen_fn>(base + savefolder_off::save_riruve);
    g_save_project = reinterpret_cast<screen_fn>(base + savefolder_off::save_project);
    g_flag = reinterpret_cast<flag_fn>(base + savefolder_off::widget_flag);
    g_path = reinterpret_cast<path_fn>(base + savefolder_off::path_from_string);
    g_name = reinterpret_cast<name_fn>(base + savefolder_off::name_text);
    g_on.store(1);
}

void savefolder_init(uint64_t base) {
    if (!base || g_on.load()) return;
    struct observer {
        uint64_t site, callee;
        void (*handler)(zov_saved_regs*);
        const char* name;
    };
    using namespace savefolder_off;
    const observer obs[4] = {
        {exists_site, exists_callee, savefolder_exists_hook, "sf_riruve_exists"},
        {path_site, path_callee, savefolder_path_hook, "sf_riruve_path"},
        {psave_site, psave_callee, savefolder_psave_hook, "sf_project_save"},
        {pdir_site, pdir_callee, savefolder_pdir_hook, "sf_project_dir"},
    };
    for (const observer& o : obs)
        if (zov_hook_call_pre(base + o.site, base + o.callee, reinterpret_cast<void*>(o.handler),
                              o.name) != 0) {
            zov_log("savefolder: a call hook failed -- Save folder off\n");
            return;
        }
    savefolder_attach_for_test(base);
    if (!g_thread.exchange(1) && zov_thread_start(page_thread, nullptr, "savefolder") != 0)
        zov_log("savefolder: thread not started\n");
    zov_log("savefolder: init\n");
}

void savefolder_set_services_for_test(const savefolder_services* s) {
    g_svc = s ? s : &k_services;
}

void savefolder_reset_for_test() {
    g_on.store(0);
    g_mode.store(0);
    g_open.store(0);
    g_busy.store(0);
    g_redraw.store(0);
    for (auto& c : g_consumed) c.store(0);
    memset(g_last, 0, sizeof g_last);
    g_chosen[0] = 0;
    g_sample_armed.store(0);
    g_disarm_posted.store(0);
    g_project_armed.store(0);
    g_overwrite.store(0);
    g_drawn_redraw = ~0u;
    g_drawn_view = -1;
    g_rows_shown = false;
    g_either_was = 0;
    drop_sample_pair();
}
