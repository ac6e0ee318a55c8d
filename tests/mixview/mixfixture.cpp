/*
 * Builds a small host in real memory for the mixer tests and records what the mixer code does to
 * it. SetUp clears the shared model g_x, installs the fake host functions and services, starts the
 * mixer module and then lays out the project, setter, target and master. Tests add tracks, pads
 * and submixes to that layout, queue work through the module and drain it with run_ui, after which
 * the recorded calls can be read from g_x. TearDown checks that undo groups and host strings are
 * balanced and frees the memory, so addresses from one test must not be used in the next.
 */
#include "fakeui.h"
#include "mixfixture.h"

#include "padmix/mixmeter_int.h"
#include "padmix/mixview_int.h"
#include "padmix/strip_svc.h"

#include <cstdlib>
#include <cstring>

mx_model g_x;

namespace {
// Owns every block handed out by mx_block. TearDown frees them together, so tests never free one
// themselves.
std::vector<void*> g_blocks;
const fake_host& host() {
    // Created once and shared by all tests in the process. A test may overwrite its code words,
    // which is why SetUp writes them again each time.
    static fake_host h = fakehost_create();
    return h;
}

// Records the write without storing the value at the object. A test that needs the new state for a
// following action has to put it in memory itself.
void f_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float value) {
    EXPECT_EQ(target, g_x.target);
    g_x.writes.push_back({object, (int)pad, (int)id, value});
}
host_undo_scope f_undo_begin(uint64_t history, const host_string* name, const host_string*) {
    EXPECT_EQ(history, g_x.project);
    // Copies the text, because the caller's host string may be released before the test looks at
    // the name.
    g_x.groups.push_back(name->text);
    g_x.groups_open++;
    // The marker 0x77 is checked in f_undo_end, which shows that the scope handed back there is
    // one that came from here.
    return host_undo_scope{{0x77, 0, 0, 0}};
}
void f_undo_end(host_undo_scope* s) {
    EXPECT_EQ(s->words[0], 0x77u);
    g_x.groups_open--;
}
void f_str_make(host_string* s, const char* t) {
    s->text = strdup(t);
    // Counts strings made minus strings released. TearDown expects 0, so a leak leaves it positive
    // and a double release leaves it negative.
    g_x.strings_live++;
}
void f_str_free(void* v) {
    auto* s = static_cast<host_string*>(v);
    free(s->text);
    s->text = nullptr;
    g_x.strings_live--;
}
uint64_t f_events(uint64_t seq, uint64_t track, uint32_t zero) {
    EXPECT_EQ(zero, 0u);
    auto it = g_x.containers.find({seq, track});
    return it == g_x.containers.end() ? 0 : it->second;
}
uint32_t f_pad_test(uint64_t, uint32_t) { return 1; }
void f_route_set(uint64_t holder, const void* rec) {
    route_pair p;
    // The record is opaque to the mixer code. Its first 8 bytes hold type and index just as the
    // route_record fake below wrote them, so the two must keep the same layout.
    memcpy(&p, rec, 8);
    g_x.routes.push_back({holder, p});
}
void m_take(uint64_t meter) {
    g_x.taken.push_back(meter);
    // Raises the taker count inside the meter, and m_release lowers it again, so a matched pair
    // leaves the count as it was.
    mx_put32(meter + 32, zov_peek_u32(meter + 32, 0) + 1);
}
void m_release(uint64_t meter) {
    g_x.released.push_back(meter);
    mx_put32(meter + 32, zov_peek_u32(meter + 32, 0) - 1);
}
void m_reset(uint64_t meter) { g_x.resets.push_back(meter); }

strip_services fakes() {
    strip_services s{};
    s.project = [] { return g_x.project; };
    // No capacity is passed, so the caller's array must have room for all tracks in the model.
    s.drum_tracks = [](uint64_t* t) {
        int n = 0;
        for (uint64_t x : g_x.tracks) t[n++] = x;
        return n;
    };
    s.master = [] { return g_x.master; };
    // Takes an index from 0 and gives 0 past the end, unlike submix_group below, which takes the
    // strip number from 1.
    s.submix = [](int i) { return i < (int)g_x.submixes.size() ? g_x.submixes[i] : 0; };
    s.submix_count = [] { return (int)g_x.submixes.size(); };
    s.setter = [] { return g_x.setter; };
    s.param_takeover = [] { return 2; }; // jump: the knob position is the value
    s.fader_takeover = [] { return 2; };
    s.route_name = outroute_name;
    s.route_zone = outroute_zone;
    s.route_options = [](int, route_pair* out, int cap) {
        int n = 0;
        for (auto c : g_x.choices)
            if (n < cap) out[n++] = c;
        return n;
    };
    s.route_record = [](void* rec, int type, int index) -> uint64_t {
        int32_t w[2] = {type, index};
        memcpy(rec, w, 8);
        return 0;
    };
    s.trk_muted = [](uint64_t t) { return g_x.muted_tracks[t]; };
    s.trk_write = [](uint64_t, uint64_t t, int m) {
        g_x.trk_writes.push_back({t, m});
        // Unlike f_set_param, this applies the change, so a later trk_muted call sees the new
        // state.
        g_x.muted_tracks[t] = m;
    };
    // Number 2 looks up submixes[1]. A number out of range gives 0, and so does a submix for which
    // the test set no group.
    s.submix_group = [](int n) {
        return n >= 1 && n <= (int)g_x.submixes.size() ? g_x.groups_of_submix[g_x.submixes[n - 1]]
                                                         : 0;
    };
    s.strip_grp = [](int kind, int, uint64_t, uint64_t, int* range) {
        *range = kind == 3 ? 32 : 8;
        return kind == 2 ? 5 : 0;
    };
    s.fader_on = [] { return g_x.fader_on; };
    s.mutegrp = [](int k, int n, int v) { g_x.mutegrp.push_back({k, n, v}); };
    s.inserts = [](int k, int n) { g_x.inserts.push_back({k, n, 0}); };
    return s;
}
} // namespace

uint64_t mx_block(size_t bytes) {
    // The size is rounded up to a multiple of the 64-byte alignment, as aligned_alloc expects:
    // 10400 bytes become 10432. The zero fill covers the requested bytes, which lets callers set
    // just the fields they need.
    void* p = aligned_alloc(64, (bytes + 63) / 64 * 64);
    memset(p, 0, bytes);
    g_blocks.push_back(p);
    return reinterpret_cast<uint64_t>(p);
}
void mx_put64(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }
void mx_put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }
void mx_putf(uint64_t at, float v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }
void mx_put8(uint64_t at, uint8_t v) { *reinterpret_cast<uint8_t*>(at) = v; }
float mx_getf(uint64_t at) {
    float f;
    memcpy(&f, reinterpret_cast<void*>(at), 4);
    return f;
}

// A channel strip with the values a fresh host channel has.
static void channel_defaults(uint64_t c) {
    // The argument is the start of the channel, not of the object holding it. Programs, submixes
    // and the master keep theirs at offset 120, while a pad is itself a channel.
    mx_putf(c + ch::volume, 0.5f);
    mx_putf(c + ch::pan, 0.5f);
    mx_putf(c + ch::gain, 1.0f);
}

void mix_fixture::SetUp() {
    h = host();
    g_x = mx_model{};
    fakeui_clear();
    mixmeter_test_reset();
    mixview_test_reset();
    mixview_test_forget();
    // These words must be in place before mixmeter_init, which checks for them and leaves the
    // mixer views off when one does not match.
    for (uint64_t off : {mm_off::meter_take, mm_off::meter_release, mm_off::meter_reset})
        fakehost_word(h, off, mm_off::bti_c);
    fakehost_fn(h, mm_off::ui_post, fakeui_post);
    fakehost_fn(h, host_off::set_param, f_set_param);
    fakehost_fn(h, host_off::undo_begin, f_undo_begin);
    fakehost_fn(h, host_off::undo_end, f_undo_end);
    fakehost_fn(h, host_off::string_assign, f_str_make);
    fakehost_fn(h, host_off::release, f_str_free);
    fakehost_fn(h, mm_off::events, f_events);
    fakehost_fn(h, host_off::pad_test, f_pad_test);
    fakehost_fn(h, host_off::route_set, f_route_set);
    const strip_services s = fakes();
    strip_set_services_for_test(&s);
    mixmeter_init(h.base);
    // The words above merely satisfy the check at init and are no working functions, so the meter
    // calls are pointed at the recording fakes.
    mixmeter_test_meters(m_take, m_release, m_reset);

    g_x.project = mx_block(1024);
    mx_put64(g_x.project + ch::proj_seq, mx_block(64));
    g_x.sel_obj = mx_block(2048);
    // All bits set is -1, no pad selected. select_pad writes this same field.
    mx_put32(g_x.sel_obj + 1528, 0xffffffffu);
    g_x.setter = mx_block(128);
    g_x.target = mx_block(256);
    mx_put64(g_x.setter, h.base + mm_off::setter_vt);
    mx_put64(g_x.setter + 24, g_x.sel_obj);
    mx_put64(g_x.setter + 32, g_x.target);
    mx_put64(g_x.setter + 40, g_x.project);
    // Closes the loop: the setter and its target name the same project. Actions are refused when
    // this link differs.
    mx_put64(g_x.target + 96, g_x.project);
    g_x.master = mx_block(4096);
    channel_defaults(g_x.master + 120);
}

void mix_fixture::TearDown() {
    strip_set_services_for_test(nullptr);
    // The module is reset before the blocks are freed, since it may still hold meters that lie
    // inside them.
    mixmeter_test_reset();
    EXPECT_EQ(g_x.groups_open, 0);
    EXPECT_EQ(g_x.strings_live, 0);
    for (void* p : g_blocks) free(p);
    g_blocks.clear();
}

uint64_t mix_fixture::add_track(const char* name, bool notes) {
    const uint64_t t = mx_block(4096);
    const uint64_t p = mx_block(10400);
    mx_put64(p, h.base + 0x6ec6860);
    mx_put64(t + ch::track_program, p);
    mx_put32(p + ch::prog_route, 2); // Master
    channel_defaults(p + 120);
    const size_t len = strlen(name) + 1;
    const uint64_t text = mx_block(len + 32);
    memcpy(reinterpret_cast<void*>(text), name, len);
    mx_put64(t + ch::track_name, text);
    const uint64_t vec = mx_block(8 * 128);
    mx_put64(p + ch::prog_pads, vec);
    mx_put64(p + ch::prog_pads_end, vec + 8 * 128);
    // A zeroed table would map every pad to note 0, so each entry starts as -1, no note.
    for (int q = 0; q < 128; q++) mx_put32(p + ch::prog_notes + 4 * q, 0xffffffffu);
    // The event container: a chain of note events as a right-leaning tree.
    const uint64_t seq = zov_peek_ptr(g_x.project + ch::proj_seq);
    const uint64_t c = mx_block(256);
    mx_put32(c + 136, 0);
    g_x.containers[{seq, t}] = c;
    if (notes) {
        // One event of type 3, a note, with number 36. The node hangs off the tree header at c +
        // 104, is also its leftmost entry at c + 120, and the count at c + 136 says 1. Pads mapped
        // to 36 therefore count as played.
        const uint64_t node = mx_block(128);
        mx_put8(node + 40, 3);
        mx_put32(node + 80, 36);
        mx_put64(node + 8, c + 104);
        mx_put64(c + 120, node);
        mx_put32(c + 136, 1);
    }
    // The order of calls decides the strip numbers: the first track added is number 1.
    g_x.tracks.push_back(t);
    return t;
}

uint64_t mix_fixture::program(uint64_t track) const { return zov_peek_ptr(track + ch::track_program); }

// Takes the program, not the track, and a slot from 0 to 127. A negative note leaves the slot's
// entry at -1, so the pad exists but no event plays it.
uint64_t mix_fixture::add_pad(uint64_t p, int q, int note) {
    const uint64_t pad = mx_block(2400);
    channel_defaults(pad);
    mx_put64(zov_peek_ptr(p + ch::prog_pads) + 8 * q, pad);
    mx_put32(pad + ch::route, 0);
    mx_put32(pad + ch::route + 4, 0);
    if (note >= 0) mx_put32(p + ch::prog_notes + 4 * q, (uint32_t)note);
    return pad;
}

uint64_t mix_fixture::add_submix() {
    const uint64_t b = mx_block(4096);
    channel_defaults(b + 120);
    g_x.submixes.push_back(b);
    return b;
}

void mix_fixture::set_current(uint64_t track) { mx_put64(g_x.project + ch::proj_track, track); }
void mix_fixture::select_pad(int p) { mx_put32(g_x.sel_obj + 1528, (uint32_t)p); }

void mix_fixture::run_ui() {
    // The limit keeps a job that posts itself again from hanging the test.
    for (int guard = 0; guard < 1000 && fakeui_run_one(); guard++) {
    }
}

strip_snapshot mix_fixture::snap() {
    strip_snapshot s;
    mixmeter_snapshot(&s);
    return s;
}

int mix_fixture::tick(int view) {
    // The tick just queues a job. The strips are rebuilt when run_ui executes it, so the count has
    // to be read afterwards.
    mixmeter_tick(view);
    run_ui();
    return snap().count;
}
