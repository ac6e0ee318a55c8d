#include "world.h"

#include "fakeui.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/peek.h"
#include "screen/dialog.h"
#include "stepedit/stepjobs.h"
#include "standin.h"
#include "testenv.h"

#include <cstdio>
#include <cstring>

world g_w;

namespace {

std::vector<row_update> g_rows;

// g_w.dialog is another module's question: it holds the one dialog while it is set.
void other_question() { standin_dialog_hold_other(g_w.dialog); }
// A test's answer goes through the dialog, which closes before the module hears it.
void answer_open_question(int a) { standin_dialog_answer(a); }

} // namespace

// Built on first use and shared by every test in the program; lay_host puts functions into it
// again but does not make a new one.
fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

// Leaves g_w and the event maps alone: a fixture has to reset g_w itself, and a map goes only
// through h_map_destroy.
void lay_host() {
    fake_host& h = host();
    fakehost_fn(h, 0xff4f70, fakeui_post);
    hostcall_init(h.base);
    fakeui_clear();
    calls_clear();
    g_rows.clear();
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

namespace {
// The objects and screens the world's fields describe, in the screen model the queries answer
// from: the Sequencer with the sequence it holds (none while it is not valid), Step Edit, the
// fader menu, Knob FX and Note Repeat, in that order in memory.
void lay_screens() {
    // Starts from an empty model, so nothing from an earlier query or test stays behind.
    standin_screens_reset();
    standin_keep(CO_SEQUENCER, g_w.sequencer);
    // Without the null check, a world with no sequencer would peek at address 1936.
    const uint64_t current = g_w.sequencer ? zov_peek_ptr(g_w.sequencer + 1936) : 0;
    // Clearing seq_valid removes only the sequence. The Sequencer object is still found, so tests
    // can tell "not there" from "not valid".
    standin_sequence(g_w.seq_valid ? current : 0, 0, 0);
    standin_keep(CO_ERASER, g_w.eraser);
    standin_keep(CO_STEPEDIT, g_w.stepedit);
    standin_keep(CO_PADBANK, g_w.padbank);
    standin_keep(CO_FADER, g_w.fader_resp);
    standin_screen(0x8100, ctx_vt::step_edit, g_w.step_edit_active);
    standin_screen(0x8200, ctx_vt::fader_menu, g_w.fader_menu);
    standin_screen(0x8300, ctx_vt::knob_fx, g_w.knob_fx);
    standin_screen(0x8400, ctx_vt::note_repeat, g_w.note_repeat);
}
} // namespace

// The neighbour modules, as the step-edit modules see them.
extern "C" {
uint64_t padroute_project() { return g_w.project; }
// Fills only the first track_count entries, so that field must not exceed 16, the size of both
// arrays.
int padroute_drum_tracks(uint64_t tracks[16]) {
    for (int i = 0; i < g_w.track_count; i++) tracks[i] = g_w.tracks[i];
    return g_w.track_count;
}
// The comma lays the screens first and then returns the answer; the other context queries below
// work the same way.
uint64_t context_sequencer_object() { return lay_screens(), standin_object(CO_SEQUENCER); }
int context_sequencer_valid(uint64_t object, uint64_t transport) {
    return lay_screens(), standin_sequencer_valid(object, transport);
}
uint64_t context_eraser_object() { return lay_screens(), standin_object(CO_ERASER); }
uint64_t context_stepedit_object() { return lay_screens(), standin_object(CO_STEPEDIT); }
uint64_t context_padbank_object() { return lay_screens(), standin_object(CO_PADBANK); }
uint64_t context_fader_responder() { return lay_screens(), standin_object(CO_FADER); }
int context_fader_menu_active() { return lay_screens(), standin_screen_shown(ctx_vt::fader_menu); }
int context_note_repeat_active() { return lay_screens(), standin_screen_shown(ctx_vt::note_repeat); }
int context_knob_fx_active() { return lay_screens(), standin_screen_shown(ctx_vt::knob_fx); }
int context_step_edit_active() { return lay_screens(), standin_screen_shown(ctx_vt::step_edit); }
int context_popup(const char* title, const char* text) {
    const int r = standin_popup(title, text);
    // Only a popup that was accepted, with result 0, is recorded.
    if (r == 0) rec("popup " + standin_popups().back());
    return r;
}
void undo_name(char* buf, size_t size, const char* first, const char* second) {
    standin_undo_name(buf, size, first, second);
}
// Numbers count from 1, so tracks[2] gives 3; 0 means the track is not in the list.
int undo_track_no(uint64_t track) {
    for (int i = 0; i < g_w.track_count; i++)
        if (g_w.tracks[i] == track) return i + 1;
    return 0;
}
void stepscr_job_push(const stepscr_job* job) {
    // Stores a copy, so the caller's job may go away after the push.
    g_w.pushed.push_back(*job);
    rec("push " + std::to_string(job->type) + "/" + std::to_string(job->value));
}
int dialog_open() {
    other_question();
    return standin_dialog_open();
}
int dialog_ask(const dialog_request* q) {
    other_question();
    // Recorded before the outcome is known, so a refused question appears in the record too.
    rec(std::string("ask ") + q->title);
    const int r = standin_dialog_ask(q);
    // A refused request leaves the open question, as the real layer does.
    if (r == 0) {
        g_w.last_q = *q;
        // The copy's callback is replaced, so a test that answers through last_q or last_answer
        // closes the dialog first. Calling the module's own callback would leave it open.
        g_w.last_q.answer = answer_open_question;
        g_w.last_answer = answer_open_question;
    }
    return r;
}
int settings_riruve_step_edit() { return g_w.riruve_step_edit; }
int settings_fader_follow() { return g_w.fader_follow; }
void settings_set_fader_follow(int on) {
    g_w.fader_follow = on;
    rec("set_follow " + std::to_string(on));
}
int settings_erase_all_start() { return g_w.erase_all_start; }
void settings_set_erase_all_last(int on) {
    // Kept apart from erase_all_start, which this does not change. The field begins at -1, so a
    // test can see that nothing was set.
    g_w.erase_last = on;
    rec("set_erase_last " + std::to_string(on));
}
void overlay_update(int row, const uint32_t* pixels, int show) {
    // Notes only whether pixels were passed, not what they hold.
    g_rows.push_back(row_update{row, show, pixels != nullptr});
}
int64_t overlay_peek(int, int) { return g_w.peek_pixel; }
int text_width(const char* text, int size) { return standin_text_width(text, size); }
int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text, uint32_t colour,
              int size) {
    // Longer lines are cut to 95 characters in the record, while the drawing below gets the whole
    // text.
    char line[96];
    snprintf(line, sizeof line, "text %d,%d %s #%06x %d", x, y, text, colour, size);
    rec(line);
    return standin_text_draw(buffer, w, h, x, y, text, colour, size);
}
}

// Orders by raw bytes, padding included, which is enough for a map key but is not tick order. On a
// little-endian machine tick 256 (bytes 00 01) sorts before tick 1 (01 00).
bool ev_less::operator()(const host_event& a, const host_event& b) const {
    return memcmp(&a, &b, sizeof a) < 0;
}
std::map<uint64_t, event_map>& event_maps() {
    static std::map<uint64_t, event_map> maps;
    return maps;
}
void h_event_copy(void* dst, const void* src) { memcpy(dst, src, sizeof(host_event)); }
// A zero in word 2 marks a map with no root yet; it gets the next number, 0x7000 for the first.
// The pair is two events in a row, old then new. A key already present keeps its first value, and
// word 5 then holds the unchanged size.
void h_map_insert(void* map, const void* pair) {
    static uint64_t next_root = 0x7000;
    auto* words = reinterpret_cast<uint64_t*>(map);
    if (!words[2]) words[2] = next_root++;
    const auto* p = reinterpret_cast<const host_event*>(pair);
    event_maps()[words[2]].emplace(p[0], p[1]);
    words[5] = event_maps()[words[2]].size();
}
void h_map_destroy(uint64_t root) { event_maps().erase(root); }
// Each key replaces the first equal event only: with two identical events in the list, the second
// stays. An unknown root changes nothing.
void apply_event_map(uint64_t root, std::vector<host_event>& events) {
    for (const auto& kv : event_maps()[root])
        for (auto& e : events)
            if (memcmp(&e, &kv.first, sizeof e) == 0) {
                e = kv.second;
                break;
            }
}

// The buffers are used in turn, so the ninth string overwrites the first. Text is cut to 95
// characters.
void h_string(host_string* s, const char* text) {
    static char strs[8][96];
    static int n = 0;
    char* b = strs[n++ % 8];
    snprintf(b, sizeof strs[0], "%s", text);
    s->text = b;
}
// Nothing to free, since the strings live in static buffers.
void h_release(void*) {}

// Fields not set here start at zero, which matters because events are compared as whole blocks of
// bytes. The note must fit in a signed byte.
host_event note_ev(int64_t tick, int note, float vel, int64_t len) {
    host_event e{};
    e.tick = tick;
    e.kind = 3;
    e.velocity = vel;
    e.length = len;
    e.note = (int8_t)note;
    return e;
}
