#include "world.h"

#include "fakeui.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/records.h"
#include "standin.h"
#include "testenv.h"

#include <cstdio>
#include <cstring>

world g_w;

namespace {

std::vector<row_update> g_rows;
std::vector<std::string> g_texts;
std::vector<asked_dialog> g_dialogs;
std::vector<std::string> g_popups;

// The host's own text functions, as a std::string-like record.
void string_assign(host_string* s, const char* text) {
    const size_t n = strlen(text);
    // The limit leaves room for the terminator: 15 characters take 16 bytes and stay inline, while
    // 16 characters get a heap block of 17.
    if (n < 16) {
        s->text = s->inline_buf;
    } else {
        s->text = new char[n + 1];
    }
    memcpy(s->text, text, n + 1);
    s->len = n;
}
void release(void* v) {
    host_string* s = static_cast<host_string*>(v);
    // Only a heap block is freed. Text in inline_buf is part of the record itself, and delete[] on
    // it would be undefined behaviour.
    if (s->text && s->text != s->inline_buf) delete[] s->text;
}

// g_w.dialog is another module's question: it holds the one dialog while it is set.
void other_question() { standin_dialog_hold_other(g_w.dialog); }
// A test's answer goes through the dialog, which closes before the module hears it.
void answer_open_question(int a) { standin_dialog_answer(a); }

} // namespace

fake_host& host() {
    // Created on the first call and kept for the whole process, so each lay_host registers its
    // functions in the same host.
    static fake_host h = fakehost_create();
    return h;
}

void lay_host() {
    fake_host& h = host();
    fakehost_fn(h, 0xff4f70, fakeui_post);
    fakehost_fn(h, host_off::string_assign, string_assign);
    fakehost_fn(h, host_off::release, release);
    hostcall_init(h.base);
    fakeui_clear();
    calls_clear();
    g_rows.clear();
    g_texts.clear();
    g_dialogs.clear();
    g_popups.clear();
    // Puts every field back to its default, so a value set before lay_host is lost.
    g_w = world{};
    standin_dialog_reset();
    standin_popup_reset();
}

int run_ui() { return fakeui_run(); }

size_t ui_pending() { return fakeui_pending(); }
void rec(const std::string& line) { calls_rec(line); }
void clear_calls() { calls_clear(); }
std::string joined() { return calls_joined(); }
bool log_has(const std::string& s) { return log_text().find(s) != std::string::npos; }
std::vector<row_update>& row_updates() { return g_rows; }
std::vector<std::string>& drawn_texts() { return g_texts; }
std::vector<asked_dialog>& dialogs() { return g_dialogs; }
std::vector<std::string>& popups() { return g_popups; }

namespace {
// The screens and objects the world's fields describe, in the screen model the queries answer
// from, in this order in memory: the Riruve screen, Riruve Record (the world's, or one of its
// own), another stock screen (Project Save), Note Repeat and the question.
void lay_screens() {
    // This runs again for each screen query, so it begins with a reset instead of adding to what
    // the previous query laid.
    standin_screens_reset();
    standin_keep(CO_SMODE, g_w.smode);
    standin_show(g_w.smode, g_w.riruve_mode);
    // With rrec left at 0 the object still gets a non-zero address, 0x8100, just below the next
    // screen's 0x8200.
    const uint64_t rrec = g_w.rrec ? g_w.rrec : 0x8100;
    standin_keep(CO_RREC, rrec);
    standin_show(rrec, g_w.rrec_active);
    standin_screen(0x8200, ctx_vt::project_save, g_w.other_screen);
    standin_screen(0x8300, ctx_vt::note_repeat, g_w.note_repeat);
    standin_keep(CO_QUESTION, 0x8400);
    // g_w.question shows this screen only. Whether another module holds the dialog is g_w.dialog,
    // passed on by other_question.
    standin_show(0x8400, g_w.question);
    standin_keep(CO_KNOBFX, g_w.knobfx);
    standin_keep(CO_SETTER, g_w.setter);
    standin_keep(CO_FILEMGMT, g_w.filemgmt);
    standin_keep(CO_PADBANK, g_w.padbank);
}
} // namespace

// The neighbour modules, as the sampling modules see them.
extern "C" {
// The comma operator lays the screens and then returns the query's result, so a change to g_w
// between two calls shows in the second.
uint64_t context_knobfx_object() { return lay_screens(), standin_object(CO_KNOBFX); }
uint64_t context_screen_object(uint64_t vt) { return lay_screens(), standin_screen_object(vt); }
int context_riruve_record_active() { return lay_screens(), standin_object_shown(CO_RREC); }
int context_other_screen_active(uint64_t o) { return lay_screens(), standin_other_screen_active(o); }
int context_other_screen_active_but_nr(uint64_t o) {
    return lay_screens(), standin_other_screen_active_but_nr(o);
}
int context_question_active() { return lay_screens(), standin_object_shown(CO_QUESTION); }
uint64_t context_visible_screen(uint64_t o) { return lay_screens(), standin_visible_screen(o); }
int context_riruve_mode_active() { return lay_screens(), standin_object_shown(CO_SMODE); }
int context_note_repeat_active() { return lay_screens(), standin_screen_shown(ctx_vt::note_repeat); }
uint64_t context_smode_object() { return lay_screens(), standin_object(CO_SMODE); }
uint64_t context_setter_object() { return lay_screens(), standin_object(CO_SETTER); }
uint64_t context_filemgmt_object() { return lay_screens(), standin_object(CO_FILEMGMT); }
uint64_t context_padbank_object() { return lay_screens(), standin_object(CO_PADBANK); }
int context_param_takeover() { return g_w.takeover; }
int context_popup(const char* title, const char* text) {
    const int r = standin_popup(title, text);
    if (r == 0) g_popups.push_back(standin_popups().back());
    return r;
}
int settings_toseq() { return g_w.toseq; }
int settings_overdub() { return g_w.overdub; }
void settings_set_overdub(int on) {
    // Stored as well as recorded, so settings_overdub returns the new value afterwards.
    g_w.overdub = on;
    rec("set_overdub " + std::to_string(on));
}
int settings_link_slices() { return g_w.link_slices; }
int settings_zero_snap() { return g_w.zero_snap; }
int settings_threshold_max() { return g_w.thr_max; }
int settings_chop_warn() { return g_w.chop_warn; }
int tseq_take(uint64_t* take, int64_t* loop, float* bpm) {
    *take = g_w.tseq_take_obj;
    *loop = g_w.tseq_loop;
    *bpm = g_w.tseq_bpm;
    // Needs both: armed with tseq_take_obj at 0 still returns 0.
    return g_w.tseq_armed && g_w.tseq_take_obj;
}
int tseq_label_shown() { return g_w.tseq_label; }
uint64_t eq_current_instr() { return g_w.instr; }
uint64_t eq_current_params() { return g_w.params; }
void eq_set_post(int id, float value) {
    char line[48];
    // Four decimals are fixed, so id 3 with 0.5 records "eq_set 3 0.5000".
    snprintf(line, sizeof line, "eq_set %d %.4f", id, value);
    rec(line);
}
void eq_erase_post(int id) { rec("eq_erase " + std::to_string(id)); }
void overlay_update(int row, const uint32_t*, int show) { g_rows.push_back({row, show}); }
int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text, uint32_t colour,
              int size) {
    // A null text is recorded as an empty string, since std::string cannot be built from null.
    g_texts.push_back(text ? text : "");
    return standin_text_draw(buffer, w, h, x, y, text, colour, size);
}
int text_width(const char* text, int size) { return standin_text_width(text, size); }
int dialog_open() {
    other_question();
    return standin_dialog_open();
}
int dialog_ask(const dialog_request* r) {
    other_question();
    if (standin_dialog_ask(r) != 0) return -1;
    asked_dialog d;
    auto s = [](const char* t) { return std::string(t ? t : ""); };
    d.title = s(r->title), d.line1 = s(r->line1), d.line2 = s(r->line2), d.line3 = s(r->line3);
    d.b2 = s(r->b2_label), d.b3 = s(r->b3_label);
    d.b3_highlight = r->b3_highlight, d.b3_disabled = r->b3_disabled, d.no_cancel = r->no_cancel;
    d.answer = answer_open_question, d.check = r->check, d.knob_fn = r->knob_fn;
    g_dialogs.push_back(d);
    return 0;
}
}
