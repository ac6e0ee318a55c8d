/*
 * Turns the scene a test describes in g_w into what the step screen's code reads: bytes laid out
 * at the host's field offsets, and functions that answer in place of its neighbours. lay_world
 * installs the host function thunks, empties the records and calls sync_model, which copies g_w
 * into the controller, project, program, track and list memory. A later change to the notes or
 * controller values in g_w reaches that memory only at the next sync_model, while the screen and
 * settings queries read g_w at each call. Posted jobs wait in g_queue until run_ui. Host edits are
 * recorded as lines in g_calls, job bodies in g_jobs and drawn text in g_texts.
 */
#include "world.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/thread.h"
#include "standin.h"
#include "stepedit/stepscr_mod.h"

#include <cstdio>
#include <cstring>

world g_w;
uint32_t g_led_colours[16];
int g_led_calls, g_led_null;

namespace {

std::vector<ui_job> g_queue;
std::vector<std::string> g_calls;
std::vector<stepscr_job> g_jobs;
std::vector<std::string> g_texts;

// Host objects in real memory.
alignas(16) uint8_t g_ctl[1024];
alignas(16) uint8_t g_program[6000];
alignas(16) uint8_t g_sequence[1200];
alignas(16) uint8_t g_project[4800];
alignas(16) uint8_t g_track[16][2100];
alignas(16) uint8_t g_tc[64];
char g_names[16][8];
// Has the shape of a libstdc++ red-black tree node on a 64-bit target: colour, parent, left and
// right fill the first 32 bytes and the value follows. Keep the order and the explicit pad, as
// readers go by byte offsets.
struct node {
    uint32_t colour;
    uint32_t pad;
    uint64_t parent, left, right;
    uint8_t event[56];
};
alignas(16) uint8_t g_lists[16][160];
constexpr int k_nodes = 8192; // a long track, as the snapshot benchmark lays it
node g_nodes[16][k_nodes];

uint64_t A(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <typename T> void put(uint8_t* b, size_t off, T v) { memcpy(b + off, &v, sizeof v); }

// Operation 2 has the job's manager clone its data into copy, so the queued job doesn't depend on
// the poster's own ui_job once this returns. Nothing runs here; the invoker waits for run_ui.
void ui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    g_queue.push_back(copy);
}

// Answers only for the one fake sequence and its 16 tracks; another address gives 0, as does a
// track with no notes. Emptiness is read from g_w directly, but the list behind a non-zero answer
// is as sync_model last built it.
uint64_t event_list(uint64_t sequence, uint64_t track, uint64_t) {
    if (sequence != A(g_sequence)) return 0;
    for (int t = 0; t < 16; t++)
        if (track == A(g_track[t])) return g_w.notes[t].empty() ? 0 : A(g_lists[t]);
    return 0;
}
uint64_t pad_has_sample(uint64_t program, uint64_t pad) {
    if (program != A(g_program)) return 0;
    // The pad wraps to its place in a bank of 16, so pad 17 reads bit 1 of has_sample. Callers
    // must test the low byte alone, since both answers are non-zero as a whole.
    return (g_w.has_sample >> (pad & 15) & 1) ? 0x101 : 0x100; // junk above the answer byte
}
void set_cursor(uint64_t ctl, int64_t tick) {
    char b[64];
    snprintf(b, sizeof b, "cursor %ld", (long)tick);
    rec(b);
    // With 240 ticks a step, tick 720 gives step 3; with cursor_lands at 0 the controller is left
    // at step 4, so a caller that reads the step back sees a miss. step_ticks must not be 0.
    int step = (int)(tick / g_w.step_ticks);
    if (!g_w.cursor_lands) step++;
    put(reinterpret_cast<uint8_t*>(ctl), stepscr_fld::ctl_cur_step, step);
}
void add_note(uint64_t, uint64_t pad, uint64_t, float velocity) {
    char b[64];
    snprintf(b, sizeof b, "add pad %d vel %.2f", (int)pad, (double)velocity);
    rec(b);
}
void set_tc(uint64_t holder, uint64_t tc) {
    char b[64];
    // The holder the host function expects is 8 bytes into g_tc; a call with another address still
    // stores the value but leaves a " ?" in the record.
    snprintf(b, sizeof b, "set_tc %d%s", (int)tc, holder == A(g_tc) + 8 ? "" : " ?");
    rec(b);
    put(g_tc, 36, (int32_t)tc);
}

} // namespace

fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

uint64_t controller_addr() { return A(g_ctl); }
uint64_t tc_holder_addr() { return A(g_tc); }
// Changes the same word as set_tc but adds no line to the records, so a test can set a starting
// value unnoticed.
void set_tc_now(int tc) { put(g_tc, 36, (int32_t)tc); }

// Safe to repeat: each list header and each node in use is zeroed before it is filled. It leaves
// the records, the UI queue and the controller's current step alone.
void sync_model() {
    put(g_ctl, stepscr_fld::ctl_step_ticks, g_w.step_ticks);
    put(g_ctl, stepscr_fld::ctl_length, g_w.length);
    put(g_ctl, stepscr_fld::ctl_screen, (uint64_t)(g_w.step_edit ? A(g_project) : 0));
    // Pads map to consecutive notes from 36, so pad 0 plays note 36 and pad 15 note 51.
    for (int p = 0; p < 128; p++) put(g_program, stepscr_fld::prog_pad_note + 4 * p, 36 + p);
    put(g_project, stepscr_fld::project_seq_count, (int32_t)4);
    for (int t = 0; t < 16; t++) {
        memcpy(g_names[t], "Kick", 5);
        put(g_track[t], stepscr_fld::track_name, A(g_names[t]));
        auto& v = g_w.notes[t];
        uint8_t* l = g_lists[t];
        memset(l, 0, sizeof g_lists[t]);
        // Notes past k_nodes are dropped, and the list's count is the capped number.
        const int n = (int)v.size() < k_nodes ? (int)v.size() : k_nodes;
        const uint64_t header = A(l) + stepscr_fld::list_end;
        for (int i = 0; i < n; i++) {
            node& d = g_nodes[t][i];
            memset(&d, 0, sizeof d);
            // The tree is a single chain to the right: the first note is the root, each later one
            // is the right child of the one before, and left stays 0. Walking it in order
            // therefore gives the vector's order, so a test that needs the events sorted by tick
            // must list its notes that way. The root's parent is the header, which is where a walk
            // to the next node ends.
            d.parent = i == 0 ? header : A(&g_nodes[t][i - 1]);
            d.right = i + 1 < n ? A(&g_nodes[t][i + 1]) : 0;
            put(d.event, 0, v[i].tick);
            d.event[stepscr_fld::ev_kind] = 3;
            put(d.event, stepscr_fld::ev_velocity, v[i].velocity);
            put(d.event, stepscr_fld::ev_length, v[i].length);
            d.event[stepscr_fld::ev_note] = (uint8_t)v[i].note;
        }
        // An empty track keeps the zeroed header: no root, no first node and a count of 0.
        if (n) {
            put(l, stepscr_fld::list_end + 8, A(&g_nodes[t][0]));      // root
            put(l, stepscr_fld::list_first, A(&g_nodes[t][0]));        // leftmost
            put(l, stepscr_fld::list_end + 24, A(&g_nodes[t][n - 1])); // rightmost
            put(l, stepscr_fld::list_count, (uint64_t)n);
        }
    }
}

// Leaves g_w itself as the test set it, and g_led_colours with the last colours stored. Zeroing
// the controller also drops the step an earlier set_cursor wrote, which sync_model would not.
void lay_world() {
    fake_host& h = host();
    fakehost_fn(h, stepscr_off::ui_post, ui_post);
    fakehost_fn(h, stepscr_off::event_list, event_list);
    fakehost_fn(h, stepscr_off::pad_has_sample, pad_has_sample);
    fakehost_fn(h, stepscr_off::set_cursor, set_cursor);
    fakehost_fn(h, stepscr_off::add_note, add_note);
    fakehost_fn(h, stepscr_off::set_tc, set_tc);
    hostcall_init(h.base);
    g_queue.clear();
    g_calls.clear();
    g_jobs.clear();
    g_texts.clear();
    g_led_calls = g_led_null = 0;
    memset(g_ctl, 0, sizeof g_ctl);
    memset(g_sequence, 0, sizeof g_sequence);
    memset(g_tc, 0, sizeof g_tc);
    sync_model();
}

int run_ui() {
    int n = 0;
    // Stops after 1000 jobs so that one which keeps posting itself can't hang the test; what is
    // left shows in ui_pending.
    while (!g_queue.empty() && n < 1000) {
        // Taken out by value and erased before it runs, because the invoker may post and so grow
        // the vector.
        ui_job j = g_queue.front();
        g_queue.erase(g_queue.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}
size_t ui_pending() { return g_queue.size(); }
void rec(const std::string& line) { g_calls.push_back(line); }
void clear_calls() {
    g_calls.clear();
    g_jobs.clear();
    g_texts.clear();
}
std::string joined() {
    std::string s;
    for (const auto& c : g_calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
std::vector<stepscr_job>& jobs_run() { return g_jobs; }
std::vector<std::string>& texts() { return g_texts; }

// The screens the world's fields describe, in the screen model the queries answer from: the Step
// Edit screen, another screen, Knob FX and Note Repeat, the question, in that order in memory.
namespace {
alignas(16) uint8_t g_sequencer[64];
// Run before each context query, so a test can change the screen fields of g_w between two calls
// with no sync_model. A negative playhead lays no sequence.
void lay_screens() {
    standin_screens_reset();
    if (g_w.step_edit) standin_screen(0x5000, ctx_vt::step_edit, g_w.step_active);
    if (g_w.other_vt) standin_screen(0x6000, (uint64_t)g_w.other_vt, 1);
    standin_screen(0x7000, ctx_vt::knob_fx, g_w.knob_fx);
    standin_screen(0x7100, ctx_vt::note_repeat, g_w.note_repeat);
    standin_keep(CO_QUESTION, 0x7200);
    standin_show(0x7200, g_w.question);
    standin_keep(CO_SEQUENCER, A(g_sequencer));
    if (g_w.playhead >= 0) standin_sequence(A(g_sequence), g_w.playhead, g_w.playing);
}
} // namespace

// The neighbours, as the step screen sees them.
extern "C" {
uint64_t context_step_edit_screen() { return lay_screens(), standin_screen_object(ctx_vt::step_edit); }
int context_step_edit_active() { return lay_screens(), standin_screen_shown(ctx_vt::step_edit); }
uint64_t context_visible_screen(uint64_t o) { return lay_screens(), standin_visible_screen(o); }
uint64_t context_visible_screen_vt(uint64_t o) { return lay_screens(), standin_visible_screen_vt(o); }
int context_knob_fx_active() { return lay_screens(), standin_screen_shown(ctx_vt::knob_fx); }
int context_note_repeat_active() { return lay_screens(), standin_screen_shown(ctx_vt::note_repeat); }
int context_question_active() { return lay_screens(), standin_object_shown(CO_QUESTION); }
int64_t context_playhead(int* playing) { return lay_screens(), standin_playhead(playing); }
uint64_t context_stepedit_object() { return A(g_ctl); }
// Halving makes a converted velocity tell itself apart: 0.8 comes back as 0.4.
float context_pad_vel(float v) { return v * 0.5f; }
int context_param_takeover() { return 2; } // jump
int context_fader_takeover() { return 2; }
int settings_pv_rows() { return g_w.pv_rows; }
int settings_tv_rows() { return g_w.tv_rows; }
int settings_pv_grid() { return g_w.pv_grid; }
int settings_tv_names() { return g_w.tv_names; }
int settings_follow_playhead() { return g_w.follow; }
int settings_step_pos_cursor() { return g_w.pos_cursor; }
int sidecar_save_hooked() { return g_w.save_hooked; }
int padmix_open() { return g_w.padmix_open; }
int padmix_editing() { return 0; }
int padmix_leds_on() { return 0; }
uint32_t track_colour(uint64_t) { return 0; }
// The caller's array needs room for drum_count entries, and drum_count may be at most 16.
int padroute_drum_tracks(uint64_t* tracks) {
    for (int i = 0; i < g_w.drum_count; i++) tracks[i] = A(g_track[i]);
    return g_w.drum_count;
}
void btnled_override(int) {}
int knobval_key() { return 0; }
int knobval_show(int) { return 0; }
void knobval_turned(int) {}
void overlay_set_live(int row, int (*)()) { rec("live " + std::to_string(row)); }
void overlay_update(int row, const uint32_t* pixels, int show) {
    char b[48];
    snprintf(b, sizeof b, "overlay %d %s%d", row, pixels ? "pix " : "", show);
    rec(b);
}
void overlay_update_rect(int row, const uint32_t*, int x, int y, int w, int h) {
    char b[64];
    snprintf(b, sizeof b, "rect %d %d,%d %dx%d", row, x, y, w, h);
    rec(b);
}
void overlay_shift_arrow(uint32_t*, int, int, int, int) {}
int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text, uint32_t colour,
              int size) {
    char b[96];
    snprintf(b, sizeof b, "%s @%d,%d #%06x %d", text, x, y, colour, size);
    g_texts.push_back(b);
    if (buffer && x >= 0 && y >= 0 && x < w && y < h) buffer[y * w + x] = colour;
    return standin_text_draw(buffer, w, h, x, y, text, colour, size);
}
int text_width(const char* text, int size) { return standin_text_width(text, size); }
int text_knob_fits(const char* label, const char* value) {
    // Counts 6 pixels a character: 11 characters make 71 and fit, 12 make 77 and don't.
    return 6 * (int)(strlen(label) + strlen(value)) + 5 < 74;
}
void text_knob_arrow(uint32_t*, int, int, int, int, uint32_t, float) {}
// A null call is counted in both counters and leaves g_led_colours at the last colours given.
int padled_override(const uint32_t* colours) {
    g_led_calls++;
    if (!colours) {
        g_led_null++;
        return 1;
    }
    memcpy(g_led_colours, colours, sizeof g_led_colours);
    return 1;
}
void padled_play_pads(int, int, int) {}
void padled_pv_pad(int) {}

// The edit jobs' side: the context from the fake model, and recorders of every body.
int stepscr_gather(stepscr_context* c) {
    if (!g_w.gather_ok) return 0;
    c->project = A(g_project);
    c->controller = A(g_ctl);
    c->track = A(g_track[0]);
    c->sequence = A(g_sequence);
    c->program = A(g_program);
    c->bank = g_w.bank;
    c->window = g_w.window;
    // Bank 1 and window 1 with 8 rows start at pad 24.
    c->first_pad = g_w.bank * 16 + g_w.window * g_w.pv_rows;
    c->selected_pad = g_w.selected_pad;
    return 1;
}
// Looks in track 0 of g_w, not the laid lists, and answers 1 at the first match instead of a
// count; the event array is not filled. The window is half a step either side, end excluded: step
// 2 at 240 ticks takes ticks 360 to 599.
int stepscr_notes_at_step(const stepscr_context*, int note, int step, int64_t ticks, host_event*, int) {
    for (const auto& n : g_w.notes[0])
        if (n.note == note && n.tick >= step * ticks - ticks / 2 && n.tick < step * ticks + ticks / 2)
            return 1;
    return 0;
}
int stepscr_clear_at_cursor(const stepscr_context*, int step, int pad, int note, int64_t) {
    char b[64];
    snprintf(b, sizeof b, "clear step %d pad %d note %d", step, pad, note);
    rec(b);
    return 1;
}
void stepscr_job_body(const stepscr_job* j) { g_jobs.push_back(*j); }
int stepscr_job_has_body(int type) {
    // Types 0, 1 and 14 have no body whatever no_body says. A no_body of 4 takes the body from
    // type 2 as well; the range check keeps the shift within the 64 bits, so a type outside it
    // counts as having one.
    return type != 0 && type != 1 && type != 14 && !(type >= 0 && type < 64 && (g_w.no_body >> type & 1));
}
void trksel_set_current(int index) { rec("set_current " + std::to_string(index)); }
void tvloop_restore() { rec("tvloop_restore"); }
int tvloop_again() { return 0; }
void tvloop_play(int64_t a, int64_t b, int64_t t) {
    char s[64];
    snprintf(s, sizeof s, "tvloop_play %ld %ld %ld", (long)a, (long)b, (long)t);
    rec(s);
}
int faderstep_follow() { return g_w.fader_follow; }
int faderstep_fader_on() { return g_w.fader_on; }
}

uint8_t* fake_sequence_bytes() { return g_sequence; }

// The tests run the worker passes themselves.
int zov_thread_start(void* (*)(void*), void*, const char*) { return 0; }
