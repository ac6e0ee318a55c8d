// Renaming against a fake host: the palette functions, opening and relabelling the borrowed name
// screen, Do It! for tracks, pads and sequences with their undo groups, the colour step across
// undo and redo, side-file pad names carried over renames, the preset list and the colour knob.
#include "fakeui.h"
#include "core/hostcall.h"
#include "core/padroute.h"
#include "fakehost.h"
#include "files/sidecar.h"
#include "files/sidecar_mod.h"
#include "testenv.h"
#include "tracks/trkcolour.h"
#include "tracks/trkname_mod.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/mman.h>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_ui_post = 0xff4f70;

// What the fake host was told and what it answers. SetUp assigns a fresh model, so neither records
// nor switches carry over from one test to the next.
struct model {
    std::string entry;
    std::string title;
    // Labels and toggles are keyed by the control's address, which the tests write as the screen's
    // address plus an offset.
    std::map<uint64_t, std::string> labels;
    std::map<uint64_t, int> toggles;
    std::map<uint64_t, std::string> samples; // pad object -> sample name
    std::vector<std::string> undo_groups;
    std::vector<std::string> renames;
    std::vector<uint32_t> leaves;
    std::vector<std::pair<int, uint32_t>> pad_colours;
    std::vector<uint32_t> colour_sets;
    // The zero defaults are the ordinary case: with refuse_mode set, f_enter does nothing, and
    // question, abbrev and knob_fx are handed back by the services as they stand.
    int per_pad = 0, refuse_mode = 0, question = 0, abbrev = 0, knob_fx = 0, refreshes = 0;
    int ssave = 0, closes = 0;
    // One mask per kind of name: bit i of hidden[kind] hides preset i, so 0x7ff hides the first
    // eleven.
    uint32_t hidden[4] = {};
    uint64_t project = 0, setter = 0, target = 0, sequencer = 0, seq_screen = 0, host_screen = 0;
    uint64_t group = 0;
    // The clock moves only when a test adds to it, which makes the pause rule of the colour knob
    // repeatable.
    int64_t now = 10000;
    std::map<int, std::vector<uint32_t>> rows; // the last pixels sent per row
    std::map<int, int> row_shown;
} g;

// Owns the memory from block() and put_name() until TearDown. Nothing is freed earlier, so an
// address the tested code still holds stays readable when a test replaces a name or a list.
std::vector<void*> g_blocks;
// calloc zeroes the object, so a field that no test sets reads as null or 0.
uint64_t block(size_t n) {
    void* p = calloc(1, n);
    g_blocks.push_back(p);
    return reinterpret_cast<uint64_t>(p);
}
void put64(uint64_t a, uint64_t v) { memcpy(reinterpret_cast<void*>(a), &v, 8); }
void put32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
uint32_t get32(uint64_t a) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
}
// A host string in an object: its characters and length.
void put_name(uint64_t at, const std::string& s) {
    // The extra zeroed byte ends the text, so it can be read either as a C string or by its stored
    // length.
    char* t = static_cast<char*>(calloc(1, s.size() + 1));
    memcpy(t, s.data(), s.size());
    g_blocks.push_back(t);
    put64(at, reinterpret_cast<uint64_t>(t));
    put64(at + 8, s.size());
}
// An object that never got a name has a null pointer here and reads as empty.
std::string get_name(uint64_t at) {
    const char* t = *reinterpret_cast<char**>(at);
    return t ? std::string(t, *reinterpret_cast<uint64_t*>(at + 8)) : std::string();
}
// The text is a separate heap copy, which f_release gives back with free().
host_string mk(const std::string& s) {
    host_string h{};
    h.text = strdup(s.c_str());
    h.len = s.size();
    return h;
}

void f_string(host_string* s, const char* t) {
    s->text = strdup(t);
    s->len = strlen(t);
}
void f_release(void* s) {
    free(static_cast<host_string*>(s)->text);
    // Clearing the pointer makes a second release of the same string a free of null, which does
    // nothing.
    static_cast<host_string*>(s)->text = nullptr;
}
host_undo_scope f_undo_begin(uint64_t, const host_string* n, const host_string*) {
    // Only the group's name is kept; tests compare its beginning and count the groups.
    g.undo_groups.push_back(n->text);
    return host_undo_scope{{1, 0, 0, 0}};
}
void f_undo_end(host_undo_scope*) {}
// Entering a mode adds a second 40-byte entry to the manager's stack: the mode goes into the entry
// at +40 and the end pointer at 312 moves to +80. When refused, the manager stays untouched, which
// is all the caller can notice.
void f_enter(uint64_t m, uint32_t mode) {
    if (g.refuse_mode) return;
    put32(m + 216, mode);
    const uint64_t stack = *reinterpret_cast<uint64_t*>(m + 304);
    put32(stack + 40, mode);
    put64(m + 312, stack + 80);
}
// Undoes f_enter by pulling the end pointer back to one entry, and records the mode returned to,
// so a test can tell that the name screen was left.
void f_leave(uint64_t m, uint32_t, uint32_t mode) {
    g.leaves.push_back(mode);
    put32(m + 216, mode);
    put64(m + 312, *reinterpret_cast<uint64_t*>(m + 304) + 40);
}
host_string f_entry_text(uint64_t) { return mk(g.entry); }
void f_set_text(uint64_t, const host_string* s, int) { g.entry = s->text; }
void f_nop1(uint64_t) {}
void f_close(uint64_t) { g.closes++; }
void f_step(uint64_t, int) {}
void f_title(uint64_t, const host_string* s, int) { g.title = s->text; }
void f_toggle(uint64_t c, int on) { g.toggles[c] = on; }
void f_label(uint64_t b, const host_string* s) { g.labels[b] = s->text; }
void f_btn_refresh(uint64_t, int, int) {}
void f_screen_refresh(uint64_t) { g.refreshes++; }
// The new name is written into the track as well as recorded, because later steps, such as moving
// the pad names, read it back from there.
void f_rename(uint64_t, uint64_t track, const host_string* s) {
    g.renames.push_back(s->text);
    put_name(track + 2080, s->text);
}
void f_rename_seq(uint64_t, uint64_t seq, const host_string* s) {
    g.renames.push_back(s->text);
    put_name(seq + 216, s->text);
}
void f_pad_colour(uint64_t, uint64_t blk, uint32_t pad, uint32_t c) {
    g.pad_colours.push_back({(int)pad, c});
    // The argument points 5800 bytes into the program, so taking that off gives the program's
    // start; the pad colours begin at 6328 with four bytes per pad.
    put32(blk - 5800 + 6328 + 4 * pad, c);
}
void f_per_pad(const uint64_t*, uint64_t blk, int) {
    g.per_pad++;
    // Clears the program's flag for one universal colour, so code that looks again after the
    // switch finds per-pad colours.
    put32(blk - 5800 + 5960, 0);
}
// A pad without an entry in the map gives an empty sample name.
host_string f_sample(uint64_t pad, int) { return mk(g.samples[pad]); }
void f_colour_set(uint64_t holder, uint32_t c) {
    g.colour_sets.push_back(c);
    // The holder lies 2824 bytes into the track, and the colour is stored at the track's own
    // offset 2904, where track_colour's tests expect it.
    put32(holder - 2824 + 2904, c);
}

uint64_t s_project() { return g.project; }
uint64_t s_setter() { return g.setter; }
uint64_t s_sequencer() { return g.sequencer; }
// Screens are looked up by their vtable offset. Only two are known here; every other one gives 0,
// as does either of these while its model field is unset.
uint64_t s_screen_object(uint64_t vt) {
    return vt == tn_off::seq_screen_vt ? g.seq_screen : vt == tn_off::name_host_vt ? g.host_screen : 0;
}
int s_screen_shown(uint64_t vt) { return vt == tn_off::seq_screen_vt && g.seq_screen ? 1 : 0; }
int s_other(uint64_t) { return 0; }
int s_question() { return g.question; }
int s_zero() { return 0; }
int s_knob_fx() { return g.knob_fx; }
uint64_t s_last_group(uint64_t) { return g.group; }
int s_hidden(int kind, int i) { return (g.hidden[kind] >> i) & 1; }
int s_abbrev() { return g.abbrev; }
void s_set_abbrev(int on) { g.abbrev = on; }
void s_ssave(uint64_t) { g.ssave++; }
// A null px changes only whether the row is shown and keeps its last pixels. The pixels are
// copied, so they can be examined after the call returns.
void s_overlay(int row, const uint32_t* px, int show) {
    g.row_shown[row] = show;
    if (px) {
        // The size is not passed, so it follows from the row: 100 by 32 for the swatch in 37, the
        // full width of 320 for the others.
        const size_t n = row == 37 ? 100 * 32 : row == 34 ? 320 * 27 : row == 35 ? 320 * 160 : 320 * 40;
        g.rows[row].assign(px, px + n);
    }
}
int64_t s_now() { return g.now; }

} // namespace

// Builds just enough of the host's object graph for the renaming code to walk, and plays the
// host's part in showing the screen and pressing its buttons.
struct trkname_fixture : ::testing::Test {
    test_root root;
    fake_host h{};
    uint64_t app = 0, list = 0, manager = 0, screen = 0, slots = 0;
    std::vector<uint64_t> tracks;

    // One fake host serves all tests of this fixture; SetUp writes the fakes into it again each
    // time.
    static fake_host& host() {
        static fake_host fh = fakehost_create();
        return fh;
    }

    void SetUp() override {
        h = host();
        // The model must be cleared before the objects below are built, since their addresses are
        // stored in it.
        g = model{};
        fakeui_clear();
        fakehost_fn(h, k_ui_post, fakeui_post);
        fakehost_fn(h, 0xf535c0, f_string);
        fakehost_fn(h, 0xf0a290, f_release);
        fakehost_fn(h, 0x19d0520, f_undo_begin);
        fakehost_fn(h, 0x19cc6b0, f_undo_end);
        fakehost_fn(h, tn_off::enter_mode, f_enter);
        fakehost_fn(h, tn_off::leave_mode, f_leave);
        fakehost_fn(h, tn_off::entry_text, f_entry_text);
        fakehost_fn(h, tn_off::set_text, f_set_text);
        fakehost_fn(h, tn_off::text_done, f_nop1);
        fakehost_fn(h, tn_off::cursor_step, f_step);
        fakehost_fn(h, tn_off::cursor_done, f_nop1);
        fakehost_fn(h, tn_off::entry_refresh, f_nop1);
        fakehost_fn(h, tn_off::entry_close, f_close);
        fakehost_fn(h, tn_off::set_title, f_title);
        fakehost_fn(h, tn_off::set_toggle, f_toggle);
        fakehost_fn(h, tn_off::set_label, f_label);
        fakehost_fn(h, tn_off::button_refresh, f_btn_refresh);
        fakehost_fn(h, tn_off::screen_refresh, f_screen_refresh);
        fakehost_fn(h, tn_off::rename_track, f_rename);
        fakehost_fn(h, tn_off::rename_seq, f_rename_seq);
        fakehost_fn(h, tn_off::pad_colour, f_pad_colour);
        fakehost_fn(h, tn_off::per_pad, f_per_pad);
        fakehost_fn(h, tn_off::sample_name, f_sample);
        fakehost_fn(h, tn_off::name_field, f_btn_refresh);
        fakehost_fn(h, tn_off::action_release, f_nop1);
        fakehost_fn(h, k_trkcolour_setter_off, f_colour_set);
        hostcall_init(h.base);
        trkcolour_init(h.base);

        app = block(256);
        g.project = block(0x1400);
        list = block(256);
        // The track list is reached from app through 144 to the project and from there through
        // 4744. The chain is complete before padroute_load_hook receives app.
        put64(app + 144, g.project);
        put64(g.project + 4744, list);
        padroute_test_set(h.base, nullptr);
        padroute_load_hook(app, 0, 0, 0, 0, 0, 0, 0);

        g.target = block(256);
        put64(g.target + 40, g.project);
        put64(g.target + 96, block(512));
        // The setter leads to the current pad's context at 24 and, through the target at 32, back
        // to the project. Pad tests fill in the context.
        g.setter = block(64);
        put64(g.setter + 24, block(0x600));
        put64(g.setter + 32, g.target);

        manager = block(512);
        put64(manager + 304, block(2560));
        // The stack starts with one 40-byte entry, so the name mode is not on it until f_enter
        // adds the second.
        put64(manager + 312, *reinterpret_cast<uint64_t*>(manager + 304) + 40);
        screen = block(0x1000);
        put64(screen + 264, manager);
        slots = block(64 * 8);
        put64(screen + 3312, slots);
        put32(slots, 0xffffffffu);
        g.host_screen = block(512);
        // Opening a folder name is not given a manager, so it has to be found through this screen;
        // the folder test clears host_screen to show what happens without it.
        put64(g.host_screen + 264, manager);

        sidecar_reset_for_test(1);
        // The services are matched by position, so this order has to follow the struct's.
        trkname_services s{s_project,  s_setter,     s_sequencer,  s_screen_object, s_screen_shown,
                           s_other,    s_question,   s_zero,       s_knob_fx,       s_last_group,
                           s_hidden,   s_abbrev,     s_set_abbrev, s_ssave,         nullptr,
                           s_overlay,  s_now};
        trkname_set_services_for_test(&s);
        trkname_test_start(h.base);
        // Cleared last, so a message from the set-up cannot satisfy a test that searches the log.
        log_clear();
    }
    void TearDown() override {
        // The modules are detached with zero bases before the blocks are freed, so none of them is
        // still started on objects that no longer exist.
        trkname_test_start(0);
        trkname_set_services_for_test(nullptr);
        padroute_test_set(0, nullptr);
        trkcolour_init(0);
        hostcall_init(0);
        sidecar_reset_for_test(0);
        for (void* b : g_blocks) free(b);
        g_blocks.clear();
    }

    // Publishes tracks as begin and end pointers in both of the list's ranges. Needed after every
    // change to the vector, as the host's list does not follow it.
    void relist() {
        // The spare element gives an empty list a real array too, with begin equal to end.
        const uint64_t arr = block(8 * (tracks.size() + 1));
        for (size_t i = 0; i < tracks.size(); i++) put64(arr + 8 * i, tracks[i]);
        put64(list + 96, arr);
        put64(list + 104, arr + 8 * tracks.size());
        put64(list + 224, arr);
        put64(list + 232, arr + 8 * tracks.size());
    }
    // Makes a track with a drum program and 128 empty pads and puts it in the list. Type 0 is an
    // ordinary track; the bus test passes 8.
    uint64_t add_track(const char* name, uint32_t colour, uint32_t type = 0) {
        const uint64_t t = block(0xc00);
        const uint64_t prog = block(0x2900);
        put64(prog, h.base + tn_off::drum_vt);
        put64(t + 3000, prog);
        put32(t + 3008, type);
        // The stored colour carries 0xff in its top byte, while track_colour gives back only the
        // lower 24 bits.
        put32(t + 2904, 0xff000000u | colour);
        put_name(t + 2080, name);
        const uint64_t pads = block(128 * 8);
        for (int i = 0; i < 128; i++) put64(pads + 8 * i, block(16));
        put64(prog + 10248, pads);
        put64(prog + 10256, pads + 128 * 8);
        tracks.push_back(t);
        relist();
        return t;
    }
    // Follows track, program and pad array in the way add_track linked them; pad must be 0 to 127,
    // as nothing checks it.
    uint64_t pad_of(uint64_t track, int pad) {
        const uint64_t prog = *reinterpret_cast<uint64_t*>(track + 3000);
        return *reinterpret_cast<uint64_t*>(*reinterpret_cast<uint64_t*>(prog + 10248) + 8 * pad);
    }
    void run_jobs() {
        // Work posted through k_ui_post waits in the fake queue until this call, so results of
        // knob and SHIFT events are checked after it.
        fakeui_run();
    }
    // The host shows its name screen after the mode switch.
    void show(bool shown) {
        // The shown state is set before the hook runs, so the hook finds the screen already in its
        // new state.
        put32(screen + 168, shown ? 2 : 0);
        trkname_show_hook(screen, shown ? 1 : 0);
    }
    // trkname_open only switches the mode; the title, the labels and the text are filled in when
    // the screen is shown, hence both steps.
    void open(uint64_t object, int kind) {
        trkname_open(manager, object, kind);
        show(true);
    }
    // A full press is the note with velocity 127 and then 0. Notes 12, 13 and 14 are the buttons
    // B1, B2 and B3.
    void press(int note, int shift = 0) {
        trkname_note(note, 127, shift);
        trkname_note(note, 0, shift);
        run_jobs();
    }
};

TEST(trkcolour, scale_index_name_and_rgb) {
    // Each channel is scaled and cut to a whole number, not rounded: 0x6d is 109, times 0.55 is
    // 59.95, which gives 59 or 0x3b.
    EXPECT_EQ(colour_scale(0xff6d17, 0.55f), 0x8c3b0cu);
    EXPECT_EQ(colour_scale(0xff6d17, 1.0f), 0xff6d17u);
    // Channels are limited to 0 to 255: 0x80 times 3 is 384 and becomes 0xff, while 0x10 becomes
    // 0x30. A negative factor gives black.
    EXPECT_EQ(colour_scale(0x80ff10, 3.0f), 0xffff30u);
    EXPECT_EQ(colour_scale(0x80ff10, -1.0f), 0u);
    EXPECT_EQ(track_colour_index(0xa2a9ad), 16);
    EXPECT_EQ(track_colour_index(0x123456), -1);
    EXPECT_STREQ(track_colour_name(23), "Coral");
    // The palette has indices 0 to 23; an index outside it is named Custom and has no colour of
    // its own, so its rgb is 0.
    EXPECT_STREQ(track_colour_name(24), "Custom");
    EXPECT_STREQ(track_colour_name(-1), "Custom");
    EXPECT_EQ(track_colour_rgb(14), 0x00aaffu);
    EXPECT_EQ(track_colour_rgb(24), 0u);
    EXPECT_EQ(track_colour(0), 0u);
}

TEST_F(trkname_fixture, next_unused_colour_follows_the_new_track_order) {
    EXPECT_EQ(track_colour_next_unused(0), 0xff0000u); // no drum tracks: Fire
    add_track("A", 0xff0000);
    add_track("B", 0x00aaff);
    // The order begins with palette indices 0, 14 and 8. The first two are taken by A and B, so
    // the third is the answer.
    EXPECT_EQ(track_colour_next_unused(0xff0000), 0x55ff00u); // Neon
    // All 22 order colours in use: the entry after the source's.
    tracks.clear();
    // The first sixteen entries of the order as palette indices; with the six in rest they make
    // 22. Indices 1 and 16 of the palette are not part of it.
    const int order[] = {0, 14, 8, 20, 4, 13, 22, 3, 18, 11, 23, 7, 15, 5, 19, 12};
    for (int i : order) add_track("T", track_colour_rgb(i));
    EXPECT_EQ(track_colour_next_unused(0), 0xff00ffu); // 16 tracks: the 17th of the order, Fuschia
    const int rest[] = {21, 2, 17, 9, 6, 10};
    for (int k = 0; k < 6; k++) put32(tracks[k] + 2904, track_colour_rgb(rest[k]));
    // Tracks 0-5 now hold the last six; the first six of the order are free again.
    EXPECT_EQ(track_colour_next_unused(0), 0xff0000u);
}

TEST_F(trkname_fixture, colour_set_refuses_bus_and_foreign_tracks) {
    const uint64_t t = add_track("Kick", 0xff0000);
    const uint64_t bus = add_track("Sub 1", 0x00ff00, 8);
    EXPECT_EQ(track_colour_set(bus, 0x0000ff), 0);
    EXPECT_EQ(track_colour(bus), 0x00ff00u);
    // This track has memory but is never put in the list, and that alone makes the setter refuse
    // it.
    const uint64_t stranger = block(0xc00);
    EXPECT_EQ(track_colour_set(stranger, 0x0000ff), 0);
    // Success means that the track has the wanted colour, so 1 comes back even though nothing was
    // sent to the host.
    EXPECT_EQ(track_colour_set(t, 0xff0000), 1); // same colour: no host call
    EXPECT_TRUE(g.colour_sets.empty());
    EXPECT_EQ(track_colour_set(t, 0x00aaff), 1);
    EXPECT_EQ(track_colour(t), 0x00aaffu);
    EXPECT_EQ(g.colour_sets.size(), 1u);
}

TEST_F(trkname_fixture, open_relabels_the_screen_and_fills_the_name) {
    const uint64_t t = add_track("Kick", 0xff0000);
    put32(screen + 3504, 2); // the first storage toggle was on
    open(t, 0);
    EXPECT_NE(log_text().find("trkname: rename Track Name \"Kick\""), std::string::npos);
    EXPECT_EQ(trkname_active(), 1);
    EXPECT_EQ(g.title, "Track Name");
    EXPECT_EQ(g.entry, "Kick");
    EXPECT_EQ(g.labels[screen + 856], "Erase");
    EXPECT_EQ(g.labels[screen + 1400], "Do It!");
    // The storage toggle is switched off while the screen serves as a name screen; the value 2
    // kept at 3504 is what brings it back at the end of the test.
    EXPECT_EQ(g.toggles[screen + 3336], 0);
    // a second open while this one is on screen is refused and leaves it alone
    const uint64_t other = add_track("Snare", 0x00ff00);
    trkname_open(manager, other, 0);
    EXPECT_NE(log_text().find("trkname: a renaming is open -- Track Name"), std::string::npos);
    EXPECT_EQ(log_text().find("rename Track Name \"Snare\""), std::string::npos);
    EXPECT_EQ(g.entry, "Kick");
    // SHIFT turns B3 from Do It! into Preset. The label is changed by a posted job, so it is read
    // only after run_jobs.
    trkname_shift(1);
    run_jobs();
    EXPECT_EQ(g.labels[screen + 1400], "Preset");
    trkname_shift(0);
    run_jobs();
    // B1 cancels in the host; a later stock showing gets the stock look and the storage toggles.
    f_leave(manager, 0, 0x3080);
    show(false);
    run_jobs();
    EXPECT_NE(log_text().find("trkname: screen closed -- session ended"), std::string::npos);
    show(true);
    EXPECT_EQ(g.title, "Create name");
    EXPECT_EQ(g.toggles[screen + 3336], 1);
    EXPECT_EQ(g.ssave, 1);
    EXPECT_EQ(trkname_active(), 0);
}

TEST_F(trkname_fixture, refused_name_mode_cancels_with_a_diagnostic) {
    const uint64_t t = add_track("Kick", 0xff0000);
    // The mode switch now has no effect, and the opening code must find that out from the
    // manager's state, since the call itself returns nothing.
    g.refuse_mode = 1;
    trkname_open(manager, t, 0);
    EXPECT_NE(log_text().find("trkname: Save Riruve screen did not open -- rename cancelled"),
              std::string::npos);
    EXPECT_NE(log_text().find("trkname: guard for 0x30f8: node (nil)"), std::string::npos);
    EXPECT_EQ(g_rn.open.load(), 0);
    // An unknown kind, a null manager and a null object are each turned away before a renaming is
    // announced in the log.
    trkname_open(manager, t, 5);
    trkname_open(0, t, 0);
    trkname_open(manager, 0, 0);
    EXPECT_EQ(log_text().find("rename Track"), std::string::npos);
}

TEST_F(trkname_fixture, colour_only_is_one_group_and_survives_undo_and_redo) {
    const uint64_t t = add_track("Kick", 0xff0000); // Fire, index 0
    open(t, 0);
    // K1: the first movement sets the reference, the next ones step.
    trkname_cc(16, 60);
    g.now += 10;
    trkname_cc(16, 61);
    run_jobs();
    EXPECT_EQ(g_rn.colour_index.load(), 1);
    // Do It! asks for the host's last undo group and keeps this number with the colour step; the
    // notices below have to name the same group.
    g.group = 0x4242;
    press(14);
    ASSERT_EQ(g.undo_groups.size(), 1u);
    // A search from position 0 that gives 0 means that the text begins with this prefix. The space
    // in it is the no-break one.
    EXPECT_EQ(g.undo_groups[0].rfind("Color\u00a0T01", 0), 0u) << g.undo_groups[0];
    ASSERT_EQ(g.renames.size(), 3u); // "~Kick", "Kick", then the rename to the same name
    EXPECT_EQ(g.renames[0], "~Kick");
    EXPECT_EQ(get_name(t + 2080), "Kick");
    EXPECT_EQ(track_colour(t), 0xff6d17u);
    EXPECT_EQ(g.leaves.back(), 0x3080u);
    // The host's undo puts the name back but not the colour; the notice does.
    trkname_history(0x4242, 0);
    EXPECT_EQ(track_colour(t), 0xff0000u);
    trkname_history(0x4242, 1);
    EXPECT_EQ(track_colour(t), 0xff6d17u);
    // A colour changed elsewhere: the step is stale and forgotten.
    put32(t + 2904, 0x123456);
    trkname_history(0x4242, 0);
    EXPECT_NE(log_text().find("is not the colour step any more -- forgotten"), std::string::npos);
    EXPECT_EQ(track_colour(t), 0x123456u);
}

TEST_F(trkname_fixture, blank_name_renames_nothing_but_the_colour_changes) {
    const uint64_t t = add_track("Kick", 0x123456); // custom colour
    open(t, 0);
    trkname_cc(16, 60);
    // The value drops by ten but moves only one colour: the direction counts, not the distance.
    trkname_cc(16, 50); // first step back from a custom colour: Coral
    run_jobs();
    EXPECT_EQ(g_rn.colour_index.load(), 23);
    // Blanks at both ends are trimmed, so three spaces are an empty name. The rename is skipped,
    // yet Do It! still applies the colour.
    g.entry = "   ";
    press(14);
    EXPECT_NE(log_text().find("trkname: no rename (name \"\""), std::string::npos);
    EXPECT_EQ(get_name(t + 2080), "Kick");
    EXPECT_EQ(track_colour(t), 0xff0077u);
}

TEST_F(trkname_fixture, k1_after_a_pause_only_sets_the_reference) {
    const uint64_t t = add_track("Kick", 0x123456);
    open(t, 0);
    trkname_cc(16, 60);
    // After this pause the change from 60 to 70 is not a step. The event is still consumed, and 70
    // becomes the new reference.
    g.now += 1500;
    EXPECT_EQ(trkname_cc(16, 70), 1);
    run_jobs();
    EXPECT_EQ(g_rn.colour_index.load(), -1);
    g.now += 100;
    trkname_cc(16, 70); // same value: nothing
    run_jobs();
    EXPECT_EQ(g_rn.colour_index.load(), -1);
    trkname_cc(16, 75);
    run_jobs();
    // From 70 to 75 without a long pause is one step forward, and from a custom colour that leads
    // to index 0.
    EXPECT_EQ(g_rn.colour_index.load(), 0);
}

TEST_F(trkname_fixture, rename_carries_the_side_file_pad_names) {
    const uint64_t t = add_track("Kick", 0xff0000);
    ASSERT_EQ(sidecar_set_padname("Kick", 3, "Boom"), 1);
    // Side-file names are keyed by track name, so the names in use must be remembered before the
    // rename for the entry to be matched to its new key.
    trkname_seen_update();
    open(t, 0);
    g.entry = "  Clap ";
    press(14);
    EXPECT_EQ(get_name(t + 2080), "Clap");
    ASSERT_NE(sidecar_padname("Clap", 3), nullptr);
    EXPECT_STREQ(sidecar_padname("Clap", 3), "Boom");
    // The entry is moved, not copied, so nothing stays behind under the old name.
    EXPECT_EQ(sidecar_padname("Kick", 3), nullptr);
    EXPECT_TRUE(g.undo_groups.size() == 1 && g.undo_groups[0].find("Rename") == 0);
    char buf[32];
    EXPECT_EQ(trkname_pad_label(t, pad_of(t, 3), 3, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Boom");
}

TEST_F(trkname_fixture, swapped_names_keep_their_pad_names) {
    const uint64_t a = add_track("Kick", 0), b = add_track("Snare", 0);
    sidecar_set_padname("Kick", 0, "K0");
    sidecar_set_padname("Snare", 0, "S0");
    trkname_seen_update();
    // The names are swapped behind the module's back, so only the remembered ones can show which
    // track had which. Moving them one after the other would let Kick's entry land on Snare's.
    put_name(a + 2080, "Snare");
    put_name(b + 2080, "Kick");
    trkname_seen_rekey();
    EXPECT_STREQ(sidecar_padname("Snare", 0), "K0");
    EXPECT_STREQ(sidecar_padname("Kick", 0), "S0");
    // The undo notice re-keys the same way.
    put_name(a + 2080, "Kick");
    put_name(b + 2080, "Snare");
    // Group 0 belongs to no colour step, and the pad names are moved all the same.
    trkname_history(0, 0);
    EXPECT_STREQ(sidecar_padname("Kick", 0), "K0");
    EXPECT_STREQ(sidecar_padname("Snare", 0), "S0");
}

// A busy side file (a load or New runs) refuses the move as a whole; the next notice moves it.
TEST_F(trkname_fixture, a_refused_rekey_keeps_the_names_for_the_next_try) {
    const uint64_t a = add_track("Kick", 0), b = add_track("Snare", 0);
    sidecar_set_padname("Kick", 0, "K0");
    sidecar_set_padname("Snare", 0, "S0");
    trkname_seen_update();
    put_name(a + 2080, "Snare");
    put_name(b + 2080, "Kick");
    // Stands in for a load in progress and is lifted before the checks, so they read the outcome
    // of the refused attempt.
    g_sc_busy.store(1);
    trkname_seen_rekey();
    g_sc_busy.store(0);
    // nothing moved, nothing left under a temporary key
    EXPECT_STREQ(sidecar_padname("Kick", 0), "K0");
    EXPECT_STREQ(sidecar_padname("Snare", 0), "S0");
    // Temporary keys used during a swap begin with the character 1; one left behind would cut the
    // pad name off from its track.
    for (const auto& p : sidecar_model_for_test().padnames) EXPECT_NE(p.track[0], '\x01');
    // This works only because the refused attempt left the remembered names as they were. Had they
    // been updated, the swap would no longer be seen.
    trkname_seen_rekey();
    EXPECT_STREQ(sidecar_padname("Snare", 0), "K0");
    EXPECT_STREQ(sidecar_padname("Kick", 0), "S0");
}

TEST_F(trkname_fixture, pad_rename_names_or_follows_the_sample) {
    const uint64_t t = add_track("Kick", 0xff0000);
    const uint64_t prog = *reinterpret_cast<uint64_t*>(t + 3000);
    put64(g.project + 320, t);
    const uint64_t ctx = *reinterpret_cast<uint64_t*>(g.setter + 24);
    put64(ctx + 184, prog);
    // Pads count from 0 in banks of sixteen, so 17 is the second pad of the second bank, shown as
    // B02.
    put32(ctx + 1280, 17);
    g.samples[pad_of(t, 17)] = "kick_01";
    trkname_pad_post();
    // The request is a posted job, so it has to run before the screen can be shown.
    run_jobs();
    show(true);
    EXPECT_EQ(g.title, "Pad Name B02");
    EXPECT_EQ(g.entry, "kick_01");
    g.entry = "Thump";
    press(14);
    EXPECT_STREQ(sidecar_padname("Kick", 17), "Thump");
    char buf[40];
    // The result is 1 for a name given by the user and 0 when the buffer holds the sample's name
    // instead.
    EXPECT_EQ(trkname_pad_name(prog, 17, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Thump");
    // Typing the sample's own name clears the entry.
    trkname_pad_post();
    run_jobs();
    show(true);
    g.entry = "kick_01";
    press(14);
    // No entry is stored for the sample's own name, so the pad goes on following its sample.
    EXPECT_EQ(sidecar_padname("Kick", 17), nullptr);
    EXPECT_NE(log_text().find("follows its sample \"kick_01\""), std::string::npos);
    EXPECT_EQ(trkname_pad_name(prog, 17, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "kick_01");
    EXPECT_EQ(trkname_track_of_program(prog), t);
    EXPECT_EQ(trkname_track_of_program(block(8)), 0u);
}

TEST_F(trkname_fixture, pad_colour_seeds_the_universal_colour) {
    const uint64_t t = add_track("Kick", 0xff0000);
    const uint64_t prog = *reinterpret_cast<uint64_t*>(t + 3000);
    // The flag at 5960 says that the whole program uses the universal colour at 6320. Colouring
    // one pad ends that, so the other pads first need the green as their own.
    put32(prog + 5960, 1);
    put32(prog + 6320, 0x00ff00);
    put32(prog + 6328 + 4 * 5, 0x0000ff); // one pad has its own colour already
    put64(g.project + 320, t);
    const uint64_t ctx = *reinterpret_cast<uint64_t*>(g.setter + 24);
    put64(ctx + 184, prog);
    put32(ctx + 1280, 0);
    trkname_pad_post();
    run_jobs();
    show(true);
    trkname_cc(16, 10);
    trkname_cc(16, 11);
    run_jobs();
    press(14);
    EXPECT_EQ(g.per_pad, 1);
    // Of 128 pads, 5 keeps its blue and 0 gets the chosen colour, which leaves 126 to seed; the
    // call for pad 0 makes 127.
    EXPECT_EQ(g.pad_colours.size(), 127u); // 126 seeded (all but pads 0 and 5) and pad 0
    // The Universal green is no palette colour: the first step forward gives Fire.
    EXPECT_EQ(get32(prog + 6328), 0xff0000u);
    EXPECT_NE(log_text().find("126 pads seeded"), std::string::npos);
}

TEST_F(trkname_fixture, covered_screen_gives_the_typed_text_back) {
    const uint64_t t = add_track("Kick", 0xff0000);
    open(t, 0);
    g.entry = "Half typed";
    show(false); // a pop-up covers it; the name mode stays on the stack
    run_jobs();
    EXPECT_EQ(g_rn.open.load(), 1);
    // Imitates the entry being emptied while the screen is covered, so the text can only come back
    // from the session's own copy.
    g.entry = "";
    show(true);
    EXPECT_EQ(g.entry, "Half typed");
}

TEST_F(trkname_fixture, dead_object_closes_the_screen) {
    const uint64_t t = add_track("Kick", 0xff0000);
    open(t, 0);
    show(false);
    run_jobs();
    // The track leaves the list but its memory stays allocated, so it can be found gone only by
    // looking through the list.
    tracks.clear();
    relist();
    show(true);
    EXPECT_NE(log_text().find("trkname: track gone -- screen closed"), std::string::npos);
    // The showing only logs and posts the closing; the screen is closed and the mode left once the
    // job runs.
    run_jobs();
    EXPECT_EQ(g.closes, 1);
    EXPECT_EQ(g.leaves.back(), 0x3080u);
}

TEST_F(trkname_fixture, sequence_renamed_to_its_own_name_only_logs) {
    const uint64_t seq = block(0x500);
    put_name(seq + 216, "Verse");
    // The stored index counts from 0, so 2 appears as S03 in the undo group's name.
    put32(seq + 1152, 2);
    g.sequencer = block(1024);
    // The sequencer reaches its sequences through this holder: a pointer to the array first, and
    // the count at 12.
    const uint64_t holder = block(32), arr = block(8);
    put64(arr, seq);
    put64(holder, arr);
    put32(holder + 12, 1);
    put64(g.sequencer + 976, holder);
    open(seq, 2);
    EXPECT_EQ(g.entry, "Verse");
    press(14);
    EXPECT_NE(log_text().find("trkname: no sequence rename (name \"Verse\", old \"Verse\""),
              std::string::npos);
    // An unchanged name opens no undo group, so the user's history gets no empty step, but the
    // screen is still left.
    EXPECT_TRUE(g.undo_groups.empty());
    EXPECT_EQ(g.leaves.back(), 0x3080u);
    open(seq, 2);
    g.entry = "Chorus";
    press(14);
    ASSERT_EQ(g.undo_groups.size(), 1u);
    EXPECT_EQ(g.undo_groups[0].rfind("Rename\u00a0S03", 0), 0u);
    EXPECT_NE(log_text().find("trkname: sequence \"Verse\" -> \"Chorus\""), std::string::npos);
}

TEST_F(trkname_fixture, folder_name_goes_to_the_callback) {
    // Static, so the callback can use it without a capture; a lambda that captures does not
    // convert to a plain function pointer. It is cleared for repeated runs.
    static std::string got;
    got.clear();
    trkname_open_folder([](const char* n) { got = n; });
    show(true);
    EXPECT_EQ(g.title, "Folder Name");
    g.entry = " Beats ";
    press(14, 1); // SHIFT+B3 opens no list for folders
    EXPECT_EQ(g_ls.open.load(), 0);
    press(14);
    // The callback receives the trimmed text, without the blanks typed around it.
    EXPECT_EQ(got, "Beats");
    g.host_screen = 0;
    trkname_open_folder([](const char*) {});
    EXPECT_NE(log_text().find("trkname: folder: mgr (nil) session 0 -- not opened"),
              std::string::npos);
}

TEST_F(trkname_fixture, preset_list_visible_entries_wheel_and_pick) {
    const uint64_t t = add_track("Kick", 0xff0000);
    open(t, 0);
    g.hidden[0] = 0x7ff;
    press(14, 1);
    EXPECT_NE(log_text().find("trkname: every Track Name preset is Off in Settings"),
              std::string::npos);
    EXPECT_EQ(g_ls.open.load(), 0);
    // Clearing bits 0, 1 and 4 of the mask leaves three entries in the list, and sel counts among
    // these, not among all eleven.
    g.hidden[0] = 0x7ff & ~0x13u; // Drums, Perc and Synth visible
    press(14, 1);
    EXPECT_EQ(g_ls.open.load(), 1);
    EXPECT_EQ(g_ls.n.load(), 3);
    trkname_cc(100, 1);
    trkname_cc(100, 1);
    EXPECT_EQ(g_ls.sel.load(), 2);
    trkname_cc(100, 1); // wraps to the first
    EXPECT_EQ(g_ls.sel.load(), 0);
    // On the wheel 1 is a step forward and 127 a step back; from the first entry this wraps to the
    // last.
    trkname_cc(100, 127);
    EXPECT_EQ(g_ls.sel.load(), 2);
    EXPECT_EQ(trkname_cc(17, 5), 1); // knobs are swallowed while the list is open
    // Moves from entry 2 round to 0, so the pick below takes Drums, entered as "Drm" because
    // abbreviations are on. A pick fills the text field and closes the list; it does not rename
    // yet.
    trkname_cc(100, 1);
    g.abbrev = 1;
    press(14);
    EXPECT_EQ(g.entry, "Drm");
    EXPECT_EQ(g_ls.open.load(), 0);
    EXPECT_NE(log_text().find("trkname: preset \"Drm\" picked"), std::string::npos);
    // Reopened, the last pick is selected.
    press(14, 1);
    EXPECT_EQ(g_ls.sel.load(), 0);
    press(12);
    EXPECT_EQ(g_ls.open.load(), 0);
}

TEST_F(trkname_fixture, sequence_list_never_abbreviates) {
    const uint64_t seq = block(0x500);
    put_name(seq + 216, "S");
    g.sequencer = block(1024);
    const uint64_t holder = block(32), arr = block(8);
    put64(arr, seq);
    put64(holder, arr);
    put32(holder + 12, 1);
    put64(g.sequencer + 976, holder);
    open(seq, 2);
    press(14, 1);
    ASSERT_EQ(g_ls.open.load(), 1);
    // B2 leaves the abbreviation setting alone here, because sequence presets have no short forms.
    // Even with the setting on, the pick gives the full word.
    press(13);
    EXPECT_EQ(g.abbrev, 0);
    g.abbrev = 1;
    press(14);
    EXPECT_EQ(g.entry, "Intro");
}

TEST_F(trkname_fixture, list_draws_seven_rows_around_the_selection) {
    const uint64_t t = add_track("Kick", 0xff0000);
    const uint64_t prog = *reinterpret_cast<uint64_t*>(t + 3000);
    put64(g.project + 320, t);
    const uint64_t ctx = *reinterpret_cast<uint64_t*>(g.setter + 24);
    put64(ctx + 184, prog);
    put32(ctx + 1280, 0);
    put32(prog + 6328, 0xff0000);
    trkname_pad_post();
    run_jobs();
    show(true);
    trkname_list_tick();
    ASSERT_EQ(g.row_shown[37], 1); // the swatch while the list is closed
    // The swatch is 100 pixels wide, so this is row 25, column 20, inside the area filled with the
    // pad's colour.
    EXPECT_EQ(g.rows[37][25 * 100 + 20], 0xff0000u);
    press(14, 1);
    // Ten wheel steps from entry 0 select entry 10. Drawing waits for trkname_list_tick, so the
    // pixels are read after it.
    for (int i = 0; i < 10; i++) trkname_cc(100, 1);
    trkname_list_tick();
    EXPECT_EQ(g.row_shown[37], 0);
    ASSERT_EQ(g.row_shown[35], 1);
    EXPECT_EQ(g.row_shown[34], 1);
    EXPECT_EQ(g.row_shown[36], 1);
    // Selection 10 of 26: first row 7, the selection in the fourth box (screen row 122).
    const auto& px = g.rows[35];
    // The fourth box starts at screen row 44 + 26 * 3 = 122 and the overlay at 40, so its top is
    // overlay row 82; the sample is taken five rows lower. Column 4 lies outside the highlight,
    // and the box above has none.
    EXPECT_EQ(px[(44 + 26 * 3 - 40 + 5) * 320 + 100], 0x2e2e33u);
    EXPECT_EQ(px[(44 + 26 * 3 - 40 + 5) * 320 + 4], 0x17171au);
    EXPECT_NE(px[(44 + 26 * 2 - 40 + 5) * 320 + 100], 0x2e2e33u);
    press(12);
    // Closing the list takes effect on the display at the next tick, which hides its parts and
    // brings the swatch back.
    trkname_list_tick();
    EXPECT_EQ(g.row_shown[35], 0);
    EXPECT_EQ(g.row_shown[34], 0);
    EXPECT_EQ(g.row_shown[37], 1);
}

TEST_F(trkname_fixture, sequence_screen_b3_reads_rename_with_shift) {
    g.seq_screen = block(0x1000);
    put64(g.seq_screen + 264, manager);
    // Marker values for the button's action and state. While SHIFT is held the action is cleared
    // and B3 reads Rename; on release both must be back exactly as they were.
    put64(g.seq_screen + 2984, 0x777777);
    put32(g.seq_screen + 3012, 9);
    trkname_shift(1);
    run_jobs();
    EXPECT_EQ(g.labels[g.seq_screen + 2472], "Rename");
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(g.seq_screen + 2984), 0u);
    trkname_shift(0);
    run_jobs();
    EXPECT_EQ(g.labels[g.seq_screen + 2472], "Quant");
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(g.seq_screen + 2984), 0x777777u);
    EXPECT_EQ(get32(g.seq_screen + 3012), 9u);
    // SHIFT+B3 with no current sequence: nothing opens.
    EXPECT_EQ(trkname_note(14, 127, 1), 1);
    run_jobs();
    EXPECT_NE(log_text().find("trkname: SEQ rename: screen"), std::string::npos);
    EXPECT_EQ(trkname_note(14, 0, 1), 1);
}

TEST_F(trkname_fixture, short_labels_and_preset_table) {
    char b[8];
    track_short(7, b, sizeof b);
    EXPECT_STREQ(b, "T07");
    // The first index is the kind of name; eleven track presets match the mask 0x7ff used above.
    // The null table for kind 2 is why sequence names stay unabbreviated.
    EXPECT_EQ(trkname_presets[0].count, 11);
    EXPECT_STREQ(trkname_presets[3].abbrev[24], "VxCh");
    EXPECT_EQ(trkname_presets[2].abbrev, nullptr);
}

namespace {
// The protection of the page holding addr, as the process's map shows it ("rw-", ...).
std::string map_perms(uint64_t addr) {
    std::ifstream f("/proc/self/maps");
    std::string line;
    while (std::getline(f, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi)
            return std::string(perms, 3);
    }
    return "";
}
} // namespace

TEST(trkname_guard, vtable_slot_patched_and_its_page_protection_kept) {
    test_root root;
    // A host of its own, since the test patches a slot and changes page protection, which should
    // not reach the host shared by the fixture.
    fake_host h = fakehost_create();
    const uint64_t slot = h.base + tn_off::may_enter_slot;
    const uint64_t stock = h.base + tn_off::may_enter_stock;
    // The slot is given the stock function's address first, so the patch finds what it expects
    // there and its change can be told from the starting value.
    memcpy(reinterpret_cast<void*>(slot), &stock, 8);
    const uint64_t page = slot & ~uint64_t(4095);
    // The page is made writable on purpose: had it started read-only, a patch that always ends
    // with read-only would look the same as one that restores the protection.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
    const std::string before = map_perms(slot); // as the process's map shows it (qemu: its own)
    ASSERT_NE(before, "");
    ASSERT_NE(before, "r--");
    trkname_patch_guard(h.base);
    EXPECT_EQ(map_perms(slot), before);
    uint64_t now = 0;
    memcpy(&now, reinterpret_cast<void*>(slot), 8);
    // The protection alone proves nothing if the patch was never made, so the slot must also hold
    // another address.
    EXPECT_NE(now, stock);
    EXPECT_NE(log_text().find("trkname: init (empty-track guard on)"), std::string::npos);
    mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
    fakehost_destroy(h);
}
