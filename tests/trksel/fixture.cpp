/*
 * Stands in for the host program and the neighbouring modules, so the track-selection code can run
 * in a test without either. The module's calls land on fake host functions or on the neighbours' C
 * functions, which read or change one shared model and add a short text line to its call list.
 * Posted UI jobs wait in a queue until the test runs them, so work can be checked before and after
 * the UI thread's turn. ts_setup must come first in a test, since it clears the model, registers
 * the host functions and binds the module to the fake host.
 */
#include "fixture.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "standin.h"
#include "testenv.h"
#include "tracks/trksel_mod.h"

#include <cstdio>
#include <cstring>

namespace {

std::vector<ui_job>& queue() {
    static std::vector<ui_job> q;
    return q;
}

// Only the manager call fills the copy's data, which ts_run_ui later hands to the invoker. Without
// it the queued job would run on zeroed data.
void ui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    queue().push_back(copy);
}

uint64_t addr(const void* p) { return (uint64_t)p; }

// The arguments are long, so formats must use %ld or %lx. A line is cut at 127 characters.
void note(const char* fmt, long a = 0, long b = 0, long c = 0) {
    char line[128];
    snprintf(line, sizeof line, fmt, a, b, c);
    model().calls.push_back(line);
}

// Turns a track address into its model index, 0 to 16, or -1 for an address that is not the start
// of a model track.
int track_no(uint64_t t) {
    for (int i = 0; i < 17; i++)
        if (t == addr(model().tracks[i])) return i;
    return -1;
}

void host_set_track(uint64_t project, uint64_t track) {
    note("set_track(%ld)", track_no(track));
    memcpy((uint8_t*)project + 320, &track, 8);
}

void host_select_seq(uint64_t, int64_t index, int64_t, int64_t, int64_t) {
    note("select_seq(%ld)", (long)index);
    // While playing, the request is recorded but the project's current sequence stays as it was.
    if (!model().playing) {
        uint64_t s = addr(model().seqs[index]);
        memcpy(model().project + 456, &s, 8);
    }
}

uint64_t host_seq_by_index(uint64_t, int64_t index) {
    // The bound is the model's 40 slots, not the project's sequence count: with 4 sequences, index
    // 10 still gives an address.
    return index >= 0 && index < 40 ? addr(model().seqs[index]) : 0;
}

void host_widget(uint64_t, uint64_t, uint64_t) { note("widget"); }
void host_label(uint64_t) { note("label"); }
void host_led(uint64_t led, uint64_t level) { note("led(%ld,%ld)", (long)(led & 0xffff), (long)level); }
void host_bool(uint64_t prop, uint64_t v) {
    // The property sits at byte 2104 of its track and its value byte at 2131. Setting it to 1 on
    // track 2 logs "arm_set(2,1)". The result is used as an index unchecked, so prop must belong
    // to a model track.
    const int t = track_no(prop - 2104);
    note("arm_set(%ld,%ld)", t, (long)v);
    model().tracks[t][2131] = (uint8_t)v;
}

} // namespace

ts_model& model() {
    static ts_model m;
    return m;
}

fake_host& ts_host() {
    static fake_host h = fakehost_create();
    return h;
}

void ts_setup(int drum_tracks, int sequences) {
    ts_model& m = model();
    memset(m.project, 0, sizeof m.project);
    memset(m.seqs, 0, sizeof m.seqs);
    memset(m.tracks, 0, sizeof m.tracks);
    memset(m.padbank, 0, sizeof m.padbank);
    memset(m.bank, 0, sizeof m.bank);
    m.calls.clear();
    m.grids.clear();
    m.grid_kinds.clear();
    m.drum_count = drum_tracks;
    m.playing = 0;
    m.question = 0;
    memset(m.riruve, 0, sizeof m.riruve);
    m.riruve_screen = addr(m.riruve);
    m.screen_over = 0;
    m.created = -1;
    for (int i = 0; i < 40; i++) {
        int32_t idx = i;
        memcpy(m.seqs[i] + 1152, &idx, 4);
        snprintf(m.names[i], sizeof m.names[i], "Sequence %02d", i + 1);
        // The sequence holds a pointer to its name rather than the text, so the pointer and the
        // name must both outlive it; all three live in the static model.
        m.name_ptr[i] = m.names[i];
        memcpy(m.seqs[i] + 216, &m.name_ptr[i], 8);
    }
    int32_t n = sequences;
    memcpy(m.project + 4700, &n, 4);
    uint64_t cur = addr(m.tracks[0]), s0 = addr(m.seqs[0]), b = addr(m.bank);
    memcpy(m.project + 320, &cur, 8);
    memcpy(m.project + 456, &s0, 8);
    memcpy(m.padbank + 320, &b, 8);
    fake_host& h = ts_host();
    fakehost_fn(h, 0xff4f70, ui_post);
    fakehost_fn(h, trksel_off::set_track, host_set_track);
    fakehost_fn(h, trksel_off::select_seq, host_select_seq);
    fakehost_fn(h, trksel_off::seq_by_index, host_seq_by_index);
    fakehost_fn(h, trksel_off::widget_update, host_widget);
    fakehost_fn(h, trksel_off::label_update, host_label);
    fakehost_fn(h, trksel_off::led_set, host_led);
    fakehost_fn(h, trksel_off::bool_set, host_bool);
    uint64_t vt = h.base + trksel_off::sequencer_vt;
    memcpy(m.sequencer, &vt, 8);
    hostcall_init(h.base);
    // Jobs left over from an earlier test are dropped here, so they can't run against the fresh
    // model.
    queue().clear();
    trksel_reset_for_test();
    trksel_bind(h.base);
    trksel_state.verbose.store(1);
    trksel_pb_hook(addr(m.padbank));
    // Last, so that log lines written during setup don't reach tests that compare the whole log.
    log_clear();
}

int ts_ui_waiting() { return (int)queue().size(); }

int ts_run_ui() {
    int n = 0;
    // A job may post further jobs; they join the end and run in the same call. The limit of 100
    // ends the loop if a job keeps posting itself again.
    while (!queue().empty() && n < 100) {
        // Copied out and removed before it runs, because a post from inside the job can reallocate
        // the vector.
        ui_job j = queue().front();
        queue().erase(queue().begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}

void ts_set_bank(int bank) {
    int32_t b = bank;
    memcpy(model().bank + 344, &b, 4);
}

void ts_pad_bank_down(bool down) {
    model().padbank[176] = down ? 1 : 0;
    trksel_note(35, down ? 127 : 0);
}

std::string ts_calls() {
    std::string s;
    for (auto& c : model().calls) s += (s.empty() ? "" : " ") + c;
    // Emptied on reading, so each result covers just the calls since the previous one.
    model().calls.clear();
    return s;
}

namespace {
// The model's screens and objects in the screen model: the screen over the Riruve screen, the
// Riruve screen, the question; the Sequencer with the project's current sequence and the
// playhead at tick 100. The pad bank object reaches the module through its hook, not the finder.
void lay_screens() {
    ts_model& m = model();
    standin_screens_reset();
    if (m.screen_over)
        standin_screen(m.screen_over, zov_peek_ptr(m.screen_over) - ts_host().base, 1);
    standin_keep(CO_SMODE, m.riruve_screen);
    standin_show(m.riruve_screen, 1);
    standin_keep(CO_QUESTION, 0x8400);
    standin_show(0x8400, m.question);
    standin_keep(CO_SEQUENCER, addr(m.sequencer));
    standin_sequence(zov_peek_ptr(addr(m.project) + 456), 100, m.playing);
}
} // namespace

// The neighbours, answering from the model.
extern "C" {
uint64_t padroute_project() { return addr(model().project); }
int padroute_drum_tracks(uint64_t out[16]) {
    // out has 16 places, so drum_count must not exceed 16. Model tracks from drum_count up are the
    // non-drum ones.
    for (int i = 0; i < model().drum_count; i++) out[i] = addr(model().tracks[i]);
    return model().drum_count;
}
// Here and in the queries below, the screens are laid again before the answer is read, so a test
// can change the model between two calls.
uint64_t context_padbank_object() { return lay_screens(), standin_object(CO_PADBANK); }
uint64_t context_sequencer_object() { return lay_screens(), standin_object(CO_SEQUENCER); }
int64_t context_playhead(int* playing) { return lay_screens(), standin_playhead(playing); }
int context_question_active() { return lay_screens(), standin_object_shown(CO_QUESTION); }
int context_riruve_mode_active() { return lay_screens(), standin_object_shown(CO_SMODE); }
int context_other_screen_active(uint64_t o) { return lay_screens(), standin_other_screen_active(o); }
uint64_t context_smode_object() { return lay_screens(), standin_object(CO_SMODE); }
uint64_t context_visible_screen(uint64_t o) { return lay_screens(), standin_visible_screen(o); }
uint64_t context_visible_screen_vt(uint64_t o) {
    return lay_screens(), standin_visible_screen_vt(o);
}
void selgrid_set(int kind, const track_grid* g) {
    // Stores a copy of the record, so what the caller does to its own grid afterwards does not
    // alter the recorded one.
    model().grids.push_back(*g);
    model().grid_kinds.push_back(kind);
}
void trkmute_snap(track_grid* g) {
    g->count = model().drum_count;
    uint64_t cur;
    memcpy(&cur, model().project + 320, 8);
    // Becomes -1 when the project's current track is not one of the model's.
    g->current = track_no(cur);
}
int newtrack_create(int n) {
    model().created = n;
    note("newtrack_create(%ld)", n);
    return n + 1;
}
void newtrack_move_post(int d) { note("move(%ld)", d); }
int padled_override(const uint32_t* c) {
    // Null logs "leds(off)"; otherwise just the first colour is logged, as at least six hex
    // digits, so 0xff00 gives "leds(00ff00)".
    note(c ? "leds(%06lx)" : "leds(off)", c ? (long)c[0] : 0);
    return 1;
}
}
