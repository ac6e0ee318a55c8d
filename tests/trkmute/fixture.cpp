#include "fixture.h"
#include "tracks/tmscr.h"

#include "core/hostcall.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Valid only between SetUp and TearDown; own, own_str and the thunks dereference it without a
// check.
tm_model* g_m;

// The block belongs to the model and is freed in TearDown, so callers must not free it themselves.
uint8_t* own(size_t n) {
    auto* p = static_cast<uint8_t*>(calloc(1, n));
    g_m->owned.push_back(p);
    return p;
}
char* own_str(const char* t) {
    char* p = strdup(t);
    g_m->owned.push_back(p);
    return p;
}

namespace {

uint64_t u(const void* p) { return (uint64_t)p; }
// Changes bit 0 alone and keeps the other seven: 0x06 becomes 0x07 when on, and 0x07 goes back to
// 0x06 when off.
void set_bit(uint8_t* p, bool on) { p[0] = (uint8_t)((p[0] & ~1u) | (on ? 1u : 0u)); }
void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
    // Longer text is cut to 255 characters plus the terminator.
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_m->calls.push_back(b);
}
// Numbers start at 1 to match the T1, T2 labels in the records, so 0 is free to mean an address
// outside the model's tracks.
int track_no(uint64_t t) {
    for (int i = 0; i < g_m->count; i++)
        if (u(g_m->tracks[i]) == t) return i + 1;
    return 0;
}

// The job is copied and not run here, which lets a test count the queued jobs before anything
// takes effect.
void f_post(const ui_job* j) { g_m->jobs.push_back(*j); }
void f_track_param(uint64_t, uint64_t track, uint32_t what, uint32_t, uint32_t, float v) {
    rec("track T%d %u %.0f", track_no(track), what, v);
    set_bit(reinterpret_cast<uint8_t*>(track + 648), v >= 0.5f);
}
void f_prog_param(uint64_t, uint64_t prog, uint32_t what, uint32_t param, float v) {
    // For this parameter, what is a pad index from 0 to 127 and the program address is ignored.
    // With what 5 and v 0 the record reads "pad 5 0" and bit 0 of that pad's byte 120 is cleared.
    if (param == 526) {
        rec("pad %u %.0f", what, v);
        set_bit(g_m->pads[what] + 120, v >= 0.5f);
        return;
    }
    // The search only finds the track number for the record. The bit below is set for the given
    // program even when no track holds it.
    for (int i = 0; i < g_m->count; i++)
        if (u(g_m->programs[i]) == prog) rec("prog T%d %u %u %.0f", i + 1, what, param, v);
    set_bit(reinterpret_cast<uint8_t*>(prog + 240), v >= 0.5f);
}
host_undo_scope f_begin(uint64_t, const host_string* name, const host_string*) {
    g_m->groups_opened.push_back(name->text);
    rec("begin");
    return host_undo_scope{{1, 2, 3, 4}};
}
void f_end(host_undo_scope*) { rec("end"); }
// The text is a heap copy owned by the string until f_free releases it; f_free leaves the
// host_string itself to its owner.
void f_make(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_free(void* p) {
    auto* s = static_cast<host_string*>(p);
    free(s->text);
    s->text = nullptr;
}
void f_led_state(uint64_t, uint64_t, const uint32_t* state, float rate) {
    rec("led %u %.1f", *state, rate);
}
uint64_t f_led_stock(uint64_t) {
    rec("led stock");
    return 0;
}
// Stores the new mode in the manager as well as recording it, so code that reads the field after
// the call sees the switch done.
uint64_t f_switch(uint64_t mgr, uint64_t mode, uint64_t) {
    *reinterpret_cast<uint32_t*>(mgr + 128) = (uint32_t)mode;
    rec("switch 0x%x", (unsigned)mode);
    return 0;
}
uint64_t f_allmutes(uint64_t, uint64_t, uint64_t) {
    rec("allmutes stock");
    return 0;
}
void f_erase_dialog(uint64_t, uint32_t p) { rec("erase dialog %u", p); }
void f_make_current(uint64_t proj, uint64_t track) {
    *reinterpret_cast<uint64_t*>(proj + 320) = track;
    rec("current T%d", track_no(track));
}
uint64_t f_filter(uint64_t, uint64_t) { return 0; }

uint64_t p_project() { return u(g_m->project); }
int p_tracks(uint64_t* out) {
    for (int i = 0; i < g_m->count; i++) out[i] = u(g_m->tracks[i]);
    return g_m->count;
}
uint64_t p_setter() { return u(g_m->setter); }
uint64_t p_eraser() { return u(g_m->eraser); }
uint64_t p_padbank() { return u(g_m->padbank); }
int p_question() { return g_m->question; }
int p_zero() { return 0; }
// Reports 0 when the visible screen is the one the caller excludes, the same answer as for no
// screen at all.
uint64_t p_visible(uint64_t except) { return g_m->visible == except ? 0 : g_m->visible; }
int p_mute_type() { return g_m->mute_type; }
// Looks up by name, not index: with duplicate names the first track's group wins, and an unknown
// name gives 0.
int p_group(const char* name) {
    for (int i = 0; i < g_m->count; i++)
        if (g_m->names[i] == name) return g_m->groups[i];
    return 0;
}
// A null colour pointer is kept as an empty vector, which tests read as a restore. The call is
// recorded even when led_ok makes it report a refusal.
int p_override(const uint32_t* c) {
    g_m->overrides.push_back(c ? std::vector<uint32_t>(c, c + 16) : std::vector<uint32_t>());
    return g_m->led_ok;
}
int p_padmix() { return g_m->padmix_leds; }
int p_padbank_held() { return g_m->padbank_held; }
void p_cc(uint32_t mode) { g_m->modes.push_back(mode); }
void p_overlay(int row, const uint32_t* px, int show) {
    // Pixel counts for a 320-wide strip: row 31 is 160 lines high, row 30 is 31 and the others 40.
    // The copy reads exactly this many, so the drawn buffer must be at least that large.
    const size_t n = row == 31 ? 320 * 160 : row == 30 ? 320 * 31 : 320 * 40;
    g_m->rows.push_back({row, show && px ? std::vector<uint32_t>(px, px + n) : std::vector<uint32_t>()});
}
int p_fader() { return g_m->fader_volume; }
uint64_t p_prog() { return u(g_m->current_program); }

} // namespace

void TrkmuteTest::SetUp() {
    // Must come first, because own stores its blocks through this pointer.
    g_m = &m;
    host = fakehost_create();
    const uint64_t b = host.base;
    fakehost_fn(host, tm_off::ui_post, f_post);
    fakehost_fn(host, tm_off::track_param, f_track_param);
    fakehost_fn(host, tm_off::prog_param, f_prog_param);
    fakehost_fn(host, tm_off::undo_begin, f_begin);
    fakehost_fn(host, tm_off::undo_end, f_end);
    fakehost_fn(host, tm_off::str_make, f_make);
    fakehost_fn(host, tm_off::str_free, f_free);
    fakehost_fn(host, tm_off::led_state, f_led_state);
    fakehost_fn(host, tm_off::led, f_led_stock);
    fakehost_fn(host, tm_off::mode_switch, f_switch);
    fakehost_fn(host, tm_off::allmutes_callee, f_allmutes);
    fakehost_fn(host, tm_off::erase_dialog, f_erase_dialog);
    fakehost_fn(host, tm_off::make_current, f_make_current);
    fakehost_fn(host, tm_off::filter, f_filter);
    m.project = own(8192);
    m.setter = own(256);
    m.target = own(256);
    m.history = own(1024);
    m.sequencer = own(4096);
    m.eraser = own(256);
    m.padbank = own(512);
    *reinterpret_cast<uint64_t*>(m.setter) = b + tm_off::setter_vt;
    *reinterpret_cast<uint64_t*>(m.setter + 32) = u(m.target);
    *reinterpret_cast<uint64_t*>(m.setter + 40) = u(m.history);
    *reinterpret_cast<uint64_t*>(m.target + 96) = u(m.history);
    *reinterpret_cast<uint64_t*>(m.target + 40) = u(m.project);
    *reinterpret_cast<uint64_t*>(m.target + 80) = u(m.sequencer);
    for (auto& p : m.pads) p = own(256);
    trkmute_peers peers{};
    peers.project = p_project;
    peers.drum_tracks = p_tracks;
    peers.setter = p_setter;
    peers.eraser = p_eraser;
    peers.padbank = p_padbank;
    peers.question = p_question;
    peers.message = p_zero;
    peers.note_repeat = p_zero;
    peers.knob_fx = p_zero;
    peers.dialog_open = p_zero;
    peers.visible_screen = p_visible;
    peers.mute_type = p_mute_type;
    peers.mutegrp = p_group;
    peers.led_override = p_override;
    peers.padmix_leds = p_padmix;
    peers.padbank_held = p_padbank_held;
    peers.seq_held = p_zero;
    peers.step_seq_held = p_zero;
    peers.colorcomp_switch = p_cc;
    peers.overlay = p_overlay;
    // The real drawing function, not a fake, so the rows the tests inspect hold actual pixels.
    peers.grid_draw = tmscr_draw;
    peers.fader_volume = p_fader;
    peers.current_program = p_prog;
    trkmute_attach_for_test(b, &peers);
    log_clear();
}

// Tests call this themselves; until then count is 0 and the loops over tracks do nothing. n must
// not exceed 16, the size of the model's arrays.
void TrkmuteTest::tracks(int n) {
    m.count = n;
    for (int i = 0; i < n; i++) {
        m.tracks[i] = own(4096);
        m.programs[i] = own(10300);
        m.names[i] = "Track " + std::to_string(i + 1);
        char* name = own_str(m.names[i].c_str());
        *reinterpret_cast<uint64_t*>(m.tracks[i] + 2080) = u(name);
        *reinterpret_cast<uint64_t*>(m.tracks[i] + 3000) = u(m.programs[i]);
        m.groups[i] = 0;
    }
}

void TrkmuteTest::TearDown() {
    // The module is reset while the blocks and the fake host still exist; only then is the memory
    // they occupy released.
    trkmute_reset_for_test();
    for (void* p : m.owned) free(p);
    g_m = nullptr;
    fakehost_destroy(host);
}

void TrkmuteTest::run_jobs() {
    // Jobs posted by a running job are run in the same call, up to 100 in total, so a job that
    // keeps re-posting itself cannot hang the test.
    for (int guard = 0; !m.jobs.empty() && guard < 100; guard++) {
        // Copied out and erased before the call, since the job may post another and make the
        // vector move its elements.
        ui_job j = m.jobs.front();
        m.jobs.erase(m.jobs.begin());
        j.invoker(j.data);
    }
}

// The index starts at 0, so muted(0) asks about the track recorded as T1.
int TrkmuteTest::muted(int i) const { return trkmute_muted(u(m.tracks[i])); }
