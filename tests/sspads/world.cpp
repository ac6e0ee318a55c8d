/*
 * Answers the calls that the pad code makes to the host and to its neighbour modules, out of one
 * plain struct, g_w. A test calls lay_host first, sets the fields of g_w, makes its calls, drains
 * the UI queue with run_ui and then compares what was recorded. Setters and actions leave text
 * lines in the recorder, row images go to g_rows, and plain getters read g_w and record nothing.
 * The screen queries rebuild the screen model from g_w before they answer, so a changed field
 * counts from the next query on.
 */
#include "world.h"

#include "standin.h"

#include "fakeui.h"

#include "core/context.h"
#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/start.h"
#include "sampling/sspads.h"

#include <cstdio>

world g_w;

namespace {

std::vector<row_update> g_rows;

// The first argument is dropped, so a test cannot tell from the record which object the note was
// sent to.
void stock_note(uint64_t, uint64_t note, uint64_t velocity) {
    rec("note " + std::to_string(note) + "/" + std::to_string(velocity));
}

// A pad selected on any other context than g_w.ctx is recorded as "select? 5" instead of "select
// 5", so a wrong pointer fails the comparison of the text.
void select_pad(uint64_t ctx, uint32_t pad) {
    rec(std::string(ctx == g_w.ctx ? "select " : "select? ") + std::to_string(pad));
}

} // namespace

// Made at the first call and kept for the whole process, so addresses taken from its base stay
// valid from one test to the next.
fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

// Functions are laid at their offsets before the same addresses go into g_host. It leaves g_w
// alone: a test that needs the defaults must assign a fresh world itself.
void lay_host() {
    fake_host& h = host();
    fakehost_fn(h, 0xff4f70, fakeui_post);
    fakehost_fn(h, host_off::stock_note, stock_note);
    fakehost_fn(h, host_off::select_pad, select_pad);
    hostcall_init(h.base);
    g_host.stock_note = h.base + host_off::stock_note;
    g_host.select_pad = h.base + host_off::select_pad;
    fakeui_clear();
    calls_clear();
    g_rows.clear();
    standin_popup_reset();
}

int run_ui() { return fakeui_run(); }

size_t ui_pending() { return fakeui_pending(); }
void rec(const std::string& line) { calls_rec(line); }
void clear_calls() { calls_clear(); }
std::string joined() { return calls_joined(); }
std::vector<row_update>& row_updates() { return g_rows; }

namespace {
// The screens and objects the world's fields describe, in the screen model the queries answer
// from, in this order in memory: Riruve Select, another stock screen (Project Save), Note Repeat
// and the question.
void lay_screens() {
    // The reset comes first because this runs again for every query; without it the screens of the
    // previous query would still be there.
    standin_screens_reset();
    standin_keep(CO_FSEL, g_w.fsel);
    standin_show(g_w.fsel, g_w.riruve_select);
    standin_screen(0x8200, ctx_vt::project_save, g_w.other_screen);
    standin_screen(0x8300, ctx_vt::note_repeat, g_w.note_repeat);
    standin_keep(CO_QUESTION, 0x8400);
    standin_show(0x8400, g_w.question);
    standin_keep(CO_SETTER, g_w.setter);
    standin_keep(CO_PADBANK, g_w.padbank);
    standin_keep(CO_SFA, g_w.sfa_located);
}
} // namespace

// The neighbour modules, as these two modules see them.
extern "C" {
int context_riruve_select_active() { return lay_screens(), standin_object_shown(CO_FSEL); }
int context_note_repeat_active() { return lay_screens(), standin_screen_shown(ctx_vt::note_repeat); }
uint64_t context_setter_object() { return lay_screens(), standin_object(CO_SETTER); }
uint64_t context_padbank_object() { return lay_screens(), standin_object(CO_PADBANK); }
uint64_t context_fsel_object() { return lay_screens(), standin_object(CO_FSEL); }
uint64_t context_sfa_object() { return lay_screens(), standin_object(CO_SFA); }
int context_other_screen_active(uint64_t o) { return lay_screens(), standin_other_screen_active(o); }
int context_question_active() { return lay_screens(), standin_object_shown(CO_QUESTION); }
int context_popup(const char* title, const char* text) {
    rec(std::string("popup ") + title + "|" + text); // asked, shown or not
    return standin_popup(title, text);
}
int dialog_open() { return g_w.dialog; }
int settings_ss_own() { return g_w.ss_own; }
void settings_set_ss_own(int on) {
    g_w.ss_own = on;
    rec("set_ss_own " + std::to_string(on));
}
// Pads count from 1, so slot 0 of the 17 is not reachable here, and a number outside 1 to 16 reads
// as 0.
int settings_shortcut(int pad) { return pad >= 1 && pad <= 16 ? g_w.shortcut[pad] : 0; }
void settings_pad8_press() { rec("pad8_press"); }
int settings_countin_start() { return g_w.countin; }
int settings_follow_playhead() { return g_w.follow; }
void settings_set_follow_playhead(int on) {
    g_w.follow = on;
    rec("set_follow " + std::to_string(on));
}
void overlay_update(int row, const uint32_t* pixels, int show) {
    row_update u{row, show, {}};
    // The pixels are copied, so the caller may reuse its buffer; a null pointer leaves the vector
    // empty.
    if (pixels) u.pixels.assign(pixels, pixels + k_sspads_w * k_sspads_h);
    g_rows.push_back(u);
}
int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text, uint32_t colour,
              int size) {
    char line[96];
    snprintf(line, sizeof line, "text %d,%d %s #%06x %d", x, y, text, colour, size);
    rec(line);
    buffer[y * w + x] = colour; // a mark where the text begins
    return standin_text_draw(buffer, w, h, x, y, text, colour, size);
}
void newfolder_open(uint64_t browser) {
    rec(browser == g_w.fsel ? "newfolder" : "newfolder?");
}
void mixview_padhit(int pad) { rec("mixview " + std::to_string(pad)); }
void stepscr_view(int view) { rec("stepscr_view " + std::to_string(view)); }
void padmix_force() { rec("padmix_force"); }
void padmix_force_mode(int mode) {
    char line[32];
    snprintf(line, sizeof line, "padmix_mode 0x%x", mode);
    rec(line);
}
void tuner_close() { rec("tuner_close"); }
void tuner_toggle() { rec("tuner_toggle"); }
}
