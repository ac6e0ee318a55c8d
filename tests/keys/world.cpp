/*
 * Answers for the modules around the pad-play code, so that a test can set their state through the
 * fields of g_w. Queries return those fields or ask a screen model built from them, while setters
 * and drawing calls add text lines or row updates that the test reads back. lay_host readies the
 * shared fake host and empties the lists, but leaves g_w to the fixtures.
 */
#include "world.h"

#include "fakeui.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/records.h"
#include "core/uijob.h"
#include "standin.h"

#include <cstdio>

world g_w;

namespace {
std::vector<row_update> g_rows;

} // namespace

fake_host& host() {
    // Made at the first call and then shared by all tests in the process, so functions laid by one
    // test stay until another lays over them. Fixtures therefore lay theirs again in SetUp.
    static fake_host h = fakehost_create();
    return h;
}

void lay_host() {
    fakehost_fn(host(), 0xff4f70, fakeui_post);
    hostcall_init(host().base);
    fakeui_clear();
    calls_clear();
    g_rows.clear();
}

int run_ui() { return fakeui_run(); }

void rec(const std::string& line) { calls_rec(line); }
void clear_calls() { calls_clear(); }
std::vector<std::string>& calls() { return calls_list(); }
std::string joined() { return calls_joined(); }
int64_t test_now() { return g_w.now; }
std::vector<row_update>& row_updates() { return g_rows; }

// The neighbour modules, as the pad-play modules see them.
namespace {
// The screens and objects the world's fields describe, in the screen model the queries answer
// from, in this order in memory: the Riruve screen, another stock screen (Project Save), Knob FX,
// Note Repeat and the question.
void lay_screens() {
    // The model is rebuilt for every query, so a test only has to change a field of g_w and the
    // next query sees it.
    standin_screens_reset();
    standin_keep(CO_SMODE, g_w.smode);
    standin_show(g_w.smode, g_w.riruve);
    standin_screen(0x8200, ctx_vt::project_save, g_w.other_screen);
    standin_screen(0x8300, ctx_vt::knob_fx, g_w.knob_fx);
    standin_screen(0x8400, ctx_vt::note_repeat, g_w.note_repeat);
    standin_keep(CO_QUESTION, 0x8500);
    standin_show(0x8500, g_w.question);
    standin_keep(CO_FILEMGMT, g_w.filemgmt);
}
} // namespace

extern "C" {
int settings_keys_default() { return g_w.keys_default; }
int settings_keys_chops() { return g_w.keys_chops; }
uint64_t eq_current_instr() { return g_w.instr; }
// A pad number outside 0 to 127 gives the current instrument instead of reading past the array.
uint64_t eq_pad_instr(int n) { return n >= 0 && n < 128 ? g_w.pad_instr[n] : g_w.instr; }
uint64_t eq_current_program() { return g_w.program; }
uint64_t eq_current_params() { return g_w.params; }
void eq_set_post(int id, float value) {
    // Only recorded, with four decimals (0.51 reads 0.5100). The parameter memory doesn't change,
    // so a test that needs the new value stored must write it itself.
    char line[48];
    snprintf(line, sizeof line, "eq_set %d %.4f", id, value);
    rec(line);
}
int eq_ui_open() { return g_w.eq_open; }
int tail_ui_open() { return g_w.tail_open; }
// The comma lays the screens first and then returns the answer, which must come from the fresh
// model.
uint64_t context_smode_object() { return lay_screens(), standin_object(CO_SMODE); }
int context_riruve_mode_active() { return lay_screens(), standin_object_shown(CO_SMODE); }
int context_other_screen_active(uint64_t o) { return lay_screens(), standin_other_screen_active(o); }
int context_question_active() { return lay_screens(), standin_object_shown(CO_QUESTION); }
int context_smode_focus_slot() { return g_w.focus_slot; }
int context_note_repeat_active() { return lay_screens(), standin_screen_shown(ctx_vt::note_repeat); }
int context_knob_fx_active() { return lay_screens(), standin_screen_shown(ctx_vt::knob_fx); }
int context_param_takeover() { return g_w.takeover; }
uint64_t context_filemgmt_object() { return lay_screens(), standin_object(CO_FILEMGMT); }
int dialog_open() { return g_w.dialog; }
int settings_scale(int i) { return i >= 0 && i < 8 ? g_w.scale[i] : 0; }
void settings_set_scale(int i, int v) {
    // An unchanged value is dropped without a record, so each set_scale line stands for a real
    // change. An index outside 0 to 7 is ignored.
    if (i < 0 || i > 7 || g_w.scale[i] == v) return;
    g_w.scale[i] = v;
    rec("set_scale " + std::to_string(i) + "=" + std::to_string(v));
}
// The pixels are not kept; tests check only the row numbers, their order and whether they are
// shown.
void overlay_update(int row, const uint32_t*, int show) { g_rows.push_back({row, show}); }
int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text, uint32_t colour,
              int size) {
    char line[96];
    snprintf(line, sizeof line, "text %d,%d %s #%06x %d", x, y, text, colour, size);
    rec(line);
    return standin_text_draw(buffer, w, h, x, y, text, colour, size);
}
int text_width(const char* text, int size) { return standin_text_width(text, size); }
void text_knob(uint32_t*, int, int, int, int column, const char* label, const char* value, int,
               float level, uint32_t, uint32_t) {
    char line[96];
    // Records without drawing. The level is rounded to three decimals, so a test compares 1 / 11
    // as 0.091.
    snprintf(line, sizeof line, "knob %d %s|%s|%.3f", column, label, value, level);
    rec(line);
}
void text_knob_info(uint32_t* b, int w, int h, int oy, int column, const char* label,
                    const char* value, int bip, float level, uint32_t c1, uint32_t c2) {
    // Records the same line as text_knob, so a test can't tell from the list which of the two was
    // called.
    text_knob(b, w, h, oy, column, label, value, bip, level, c1, c2);
}
}
