/*
 * Runs the scale mode hooks and page against a fake host and checks the tunes, recorded calls,
 * settings and log lines they give. The Scale fixture lays recording functions at the scale_off
 * offsets and keeps raw byte blocks for the host's objects, so a hook reads its pointers and flags
 * from memory that the test has filled. A test first stores settings and a root, then calls hooks
 * by hand in the order of a pad hit: mapping, then the chord play. Time moves only when a test
 * adds to g_w.now. ScalePage adds the wheel, buttons and drawing, and the last test runs the real
 * start-up on a host of its own.
 */
#include "core/log.h"
#include "sampling/keys.h"
#include "sampling/keys_ctx.h"
#include "sampling/scale.h"
#include "screen/ktake.h"
#include "testenv.h"
#include "world.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Starts at a tune that no test expects, so a mapping that never reaches tune_set can't pass a
// check by chance.
int g_last_tune = 999;
void tune_set(uint64_t block, uint32_t, uint32_t, int32_t tune) {
    g_last_tune = tune;
    reinterpret_cast<uint8_t*>(block)[0] |= 1;
    // The tune is kept with 120 added so that negative ones fit an unsigned byte: -5 is stored as
    // 115. play takes the same 120 off again. It reads byte 22 of the event, which is byte 2 of a
    // block that begins 20 bytes into it.
    reinterpret_cast<uint8_t*>(block)[2] = (uint8_t)(tune + 120);
}
uint64_t play(uint64_t, uint64_t, uint64_t event, uint64_t) {
    const uint8_t* e = reinterpret_cast<uint8_t*>(event);
    rec("play " + std::to_string((int)e[22] - 120) + (e[35] ? " marked" : ""));
    // The fakes return distinct values (4 here, 6 from host_close), so a test can see that a hook
    // hands the host's result back to its caller.
    return 4;
}
int g_host_arp = 1;
uint64_t host_arp(uint64_t, uint64_t) { return (uint64_t)g_host_arp; }
uint64_t host_close(uint64_t, uint64_t, uint64_t, uint64_t note) {
    rec("close " + std::to_string(note));
    return 6;
}
uint64_t host_colour(uint64_t colour) {
    char line[32];
    snprintf(line, sizeof line, "colour %06x", (unsigned)colour);
    rec(line);
    return 0;
}

struct Scale : ::testing::Test {
    test_root root;
    alignas(8) uint8_t levels[1024] = {};
    alignas(8) uint8_t riruve_screen[256] = {};
    void SetUp() override {
        lay_host();
        // The world is cleared before smode is set, as the assignment would wipe the pointer. The
        // same holds for the derived fixture, which sets its own fields after this SetUp.
        g_w = world{};
        g_w.smode = reinterpret_cast<uint64_t>(riruve_screen); // the page lies on the Riruve screen
        fakehost_fn(host(), scale_off::tune_set, tune_set);
        fakehost_fn(host(), scale_off::play, play);
        // The same recorder stands behind play and nrsend, so a call through either one reads as
        // "play" in the list.
        fakehost_fn(host(), scale_off::nrsend, play);
        fakehost_fn(host(), scale_off::arp, host_arp);
        fakehost_fn(host(), scale_off::rec_close, host_close);
        fakehost_fn(host(), scale_off::colour, host_colour);
        scale_reset_for_test();
        scale_set_clock_for_test(test_now);
        ktake_set_clock(test_now);
        const uint32_t one = 1, flags = 1u << 24;
        // The mapping hook takes a pad only while this word is 1. The mapping test writes 2 here
        // later and gets 0 back.
        memcpy(levels + scale_off::lv_mode, &one, 4);
        memcpy(levels + scale_off::lv_word52, &one, 4);
        memcpy(levels + scale_off::lv_flags, &flags, 4);
        g_host_arp = 1;
        keys_reset_for_test();
        keys_attach_for_test(host().base, 1);
        // Comes last, so that the log checks see only lines written by the test itself.
        log_clear();
    }
    void TearDown() override {
        scale_set_clock_for_test(nullptr);
        ktake_set_clock(nullptr);
        scale_reset_for_test();
        keys_reset_for_test();
    }
    // Writes all eight scale settings, with the first one on, and attaches again so that the
    // module takes them up. Octave 2 is the neutral value and each step from it is 12 semitones: 3
    // adds 12, 4 adds 24. The root set earlier is kept, so a test may call this again without
    // set_root.
    void settings(int key, int type, int oct, int chord, int arp = 0, int octs = 0) {
        const int v[8] = {1, key, type, oct, chord, arp, octs, 0};
        memcpy(g_w.scale, v, sizeof v);
        scale_attach_for_test(host().base);
    }
    // Sets the root through the refresh, as the module thread does.
    void set_root(int root) {
        // The source pad number must be in levels before the refresh, which gets from it to the
        // pad's instrument and note.
        memcpy(levels + scale_off::lv_source, &k_src, 4);
        scale_button_obj(root);
    }
    static constexpr int k_src = 3;
    alignas(8) uint8_t obj[128] = {};
    alignas(8) uint8_t program[0x1400] = {};
    // Builds the chain that the refresh follows: obj points to levels, levels names pad 3,
    // pad_instr[3] points to instr, and instr points to the sound that holds the root. The refresh
    // runs last, once every link is in place.
    void scale_button_obj(int root) {
        const uint64_t lv = addr(levels);
        memcpy(obj + scale_off::obj_levels, &lv, 8);
        scale_button_hook(addr(obj));
        // The source pad's own root (Off for -1), read through the keys module.
        const uint64_t snd = addr(sound);
        memcpy(instr + keys_off::instr_sound, &snd, 8);
        // The root is stored one higher than its note, so 60 is written as 61. Off is written as
        // 1, the same word that root 0 gives, so a test can't use this helper to tell those two
        // apart.
        const int raw = root < 0 ? 1 : root + 1;
        memcpy(sound + keys_off::sound_root, &raw, 4);
        g_w.pad_instr[k_src] = addr(instr);
        g_w.program = addr(program);
        const int note = 48;
        // The notes are four-byte entries indexed by pad. The 48 comes back from scale_source_note
        // and in the log line, and is the note the recorder test closes.
        memcpy(program + scale_off::program_notes + 4 * k_src, &note, 4);
        scale_root_refresh();
    }
    alignas(8) uint8_t instr[0x2300] = {};
    alignas(8) uint8_t sound[0x5300] = {};
};


TEST_F(Scale, DegreeTunesFollowKeyRootAndOctave) {
    settings(0, 0, 2, 0);
    set_root(60);
    EXPECT_EQ(scale_root(), 60);
    EXPECT_EQ(scale_source_note(), 48);
    EXPECT_EQ(scale_base(0), 0);
    EXPECT_EQ(scale_base(12), 12);
    settings(7, 1, 2, 0); // G major over a C root: the tonic 5 below
    EXPECT_EQ(scale_base(0), -5);
    // Seven degrees make an octave, so degree 7 is the tonic again: -5 + 12 = 7.
    EXPECT_EQ(scale_base(7), 7);
    settings(5, 1, 2, 0); // F: 5 above
    EXPECT_EQ(scale_base(0), 5);
    settings(0, 4, 3, 0); // Maj Pent one octave up
    // A pentatonic octave has five degrees, so degree 5 is the next tonic at 12, and octave
    // setting 3 adds 12 more.
    EXPECT_EQ(scale_base(5), 24);
    set_root(-1); // unknown root: relative to C
    settings(2, 0, 2, 0);
    EXPECT_EQ(scale_base(0), 2);
    EXPECT_NE(log_text().find("scale: root -1 (source pad 3, note 48)\n"), std::string::npos);
}

TEST_F(Scale, ChordTonesCountDegreesOrMajorStepsInChromatic) {
    settings(0, 0, 2, 1);
    set_root(60);
    EXPECT_EQ(scale_chord_tone_tune(0, 2), 4);
    EXPECT_EQ(scale_chord_tone_tune(0, 4), 7);
    // In Chromatic the added tone is counted in major scale steps from the pad's own tune. Step 8
    // is one octave (7 steps, 12 semitones) and one step more (2), so pad 3 gives 3 + 14 = 17.
    EXPECT_EQ(scale_chord_tone_tune(3, 8), 3 + 12 + 2);
    settings(0, 1, 2, 9); // 1-5-8 in Major: the octave step
    // Step 100 stands for the octave: degree 2 of C major is 4, and 4 + 12 = 16. The next check
    // counts degrees instead: 2 + 4 is degree 6, which is B at 11.
    EXPECT_EQ(scale_chord_tone_tune(2, 100), 16);
    EXPECT_EQ(scale_chord_tone_tune(2, 4), 11);
}

TEST_F(Scale, MappingTunesThePadAndChordCopiesPlayMarkedAfterIt) {
    settings(0, 1, 2, 1);
    set_root(60);
    alignas(8) uint8_t ev[56] = {};
    ev[8] = 3;
    ev[49] = 7;
    // Only the place within sixteen pads counts: 0x12 is 18, and 18 - 16 is degree 2. Taken as
    // degree 18 it would give 31 instead of 4.
    EXPECT_EQ(scale_map_hook(addr(levels), 0x12, addr(ev)), 1u); // degree 2: E
    EXPECT_EQ(g_last_tune, 4);
    EXPECT_EQ(ev[49], 0);
    // The mapping leaves a chord waiting and this call uses it up. The pad's own tone goes first
    // and unmarked, then the added ones: degrees 2, 4 and 6 of C major are 4, 7 and 11.
    EXPECT_EQ(scale_chord_pad_hook(1, 2, addr(ev), 3, 0, 0, 0, 0), 4u);
    EXPECT_EQ(joined(), "play 4 play 7 marked play 11 marked"); // G and B above E
    clear_calls();
    EXPECT_EQ(scale_chord_pad_hook(1, 2, addr(ev), 3, 0, 0, 0, 0), 4u); // taken: plays once
    EXPECT_EQ(joined(), "play 4");
    // Kind 4 is never chorded.
    scale_map_hook(addr(levels), 0, addr(ev));
    ev[8] = 4;
    clear_calls();
    scale_chord_pad_hook(1, 2, addr(ev), 3, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "play 0");
    // Scale off or pitch levels off: stock mapping.
    const uint32_t two = 2;
    memcpy(levels + scale_off::lv_mode, &two, 4);
    EXPECT_EQ(scale_map_hook(addr(levels), 0, addr(ev)), 0u);
}

TEST_F(Scale, RecorderClosesOneMoreTimePerChordTone) {
    settings(0, 1, 2, 2); // three added tones
    set_root(60);
    // Note 48 belongs to the source pad, so it closes once for itself and once for each of the
    // three added tones. Note 50 does not, and closes once.
    EXPECT_EQ(scale_rec_close_hook(1, 2, 3, 48, 0, 0, 0, 0), 6u);
    EXPECT_EQ(joined(), "close 48 close 48 close 48 close 48");
    clear_calls();
    scale_rec_close_hook(1, 2, 3, 50, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "close 50");
}

TEST_F(Scale, ArpeggioStepsThroughTheSortedTonesOfAllHeldPads) {
    settings(0, 1, 2, 1, 1, 1); // Major, 1-3-5, Up, two octaves
    set_root(60);
    levels[scale_off::lv_arp] = 1;
    alignas(8) uint8_t arp[512] = {};
    float held[16] = {};
    held[0] = 1.0f; // C E G
    held[2] = 1.0f; // E G B
    const uint64_t b = addr(held), e = b + sizeof held;
    // The hook finds the held pads through a begin and an end pointer, 16 floats apart, where a
    // value above zero means held.
    memcpy(arp + 456, &b, 8);
    memcpy(arp + 464, &e, 8);
    // Tones 0 4 7 11: k = 4, eight positions, the second four an octave up.
    const int want[9] = {0, 4, 7, 11, 12, 16, 19, 23, 0};
    for (int s = 0; s < 9; s++) {
        // Time moves once per step, before both pads are asked, so the two calls fall in the same
        // step. Position s gives tone s % 4 plus 12 for the second four: s = 5 is tone 4 + 12 =
        // 16, and s = 8 starts over at 0.
        g_w.now += 100;
        // E and G belong to both held chords, and the lower pad plays them. Only one pad may get 1
        // in a step, or the tone would sound twice.
        const int chosen_pad = (want[s] % 12 == 11) ? 2 : 0; // B comes only from pad 2
        const uint64_t a0 = scale_arp_hook(addr(arp), 0, 0, 0, 0, 0, 0, 0);
        // Read straight after each call, because both calls share the one context. Only the chosen
        // pad's value is compared.
        const int t0 = pad_play_ctx()->arp_tune;
        const uint64_t a2 = scale_arp_hook(addr(arp), 2, 0, 0, 0, 0, 0, 0);
        const int t2 = pad_play_ctx()->arp_tune;
        EXPECT_EQ(a0, chosen_pad == 0 ? 1u : 0u) << s;
        EXPECT_EQ(a2, chosen_pad == 2 ? 1u : 0u) << s;
        EXPECT_EQ(chosen_pad == 0 ? t0 : t2, want[s]) << s;
    }
    // A long pause restarts the pattern.
    g_w.now += 10000;
    scale_arp_hook(addr(arp), 0, 0, 0, 0, 0, 0, 0);
    // The last step of the loop was already 0, so without the restart this one would be 4.
    EXPECT_EQ(pad_play_ctx()->arp_tune, 0);
    EXPECT_EQ(pad_play_ctx()->arp_pad, 0);
    // The mapping gives the chosen pad the arpeggio tone.
    alignas(8) uint8_t ev[56] = {};
    scale_map_hook(addr(levels), 0, addr(ev));
    EXPECT_EQ(g_last_tune, 0);
}

TEST_F(Scale, CycleSwitchesScaleOnAndOffAndTheLightTurnsOrange) {
    settings(0, 0, 2, 0);
    // settings() writes 1 here, so the test clears it and attaches again to begin with scale off.
    g_w.scale[0] = 0;
    scale_attach_for_test(host().base);
    const uint64_t lv = addr(levels);
    memcpy(obj + scale_off::obj_levels, &lv, 8);
    EXPECT_EQ(scale_cycle_hook(addr(obj)), 1u);
    EXPECT_EQ(g_w.scale[0], 1);
    EXPECT_EQ(scale_cycle_hook(addr(obj)), 0u);
    EXPECT_EQ(g_w.scale[0], 0);
    EXPECT_NE(log_text().find("scale: on\nscale: off\n"), std::string::npos);
    scale_cycle_hook(addr(obj));
    alignas(8) uint8_t lit[256] = {};
    memcpy(lit + scale_off::lit_levels, &lv, 8);
    // The light hook notes the lit object for one colour call. That call turns a000ff into ff4000,
    // the next passes a000ff through, and 123456 stays as it is even straight after a light call.
    scale_light_hook(addr(lit));
    scale_colour_hook(0xa000ff, 0, 0, 0, 0, 0, 0, 0);
    scale_colour_hook(0xa000ff, 0, 0, 0, 0, 0, 0, 0); // the lit object was taken
    scale_light_hook(addr(lit));
    scale_colour_hook(0x123456, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "set_scale 0=1 set_scale 0=0 set_scale 0=1 colour ff4000 colour a000ff "
                        "colour 123456");
}

struct ScalePage : Scale {
    void SetUp() override {
        Scale::SetUp();
        settings(0, 0, 2, 0);
        set_root(60);
        // With the jump takeover a knob sets its value at once, which the K3 checks below rely on.
        g_w.takeover = KTAKE_JUMP;
        clear_calls();
    }
};

TEST_F(ScalePage, WheelDoesNotWrapAndPushMovesTheFocus) {
    EXPECT_TRUE(scale_page_active());
    // The wheel sends relative steps: 1 is one up and 127 is one down. A step refused at the end
    // of the range still returns 1, so the stock screen doesn't get it.
    EXPECT_EQ(scale_ui_cc(100, 127, 0), 1); // key 0 down: refused
    EXPECT_EQ(scale_setting(SC_KEY), 0);
    EXPECT_EQ(scale_ui_cc(100, 1, 0), 1);
    EXPECT_EQ(scale_setting(SC_KEY), 1);
    EXPECT_EQ(scale_note(111, 127, 1), 1); // back: focus 2 (octave)
    EXPECT_EQ(scale_note(111, 0, 1), 1);
    // Octave goes from 2 to 4 in two steps, and the other two are refused at the top.
    for (int i = 0; i < 4; i++) scale_ui_cc(100, 1, 0);
    EXPECT_EQ(scale_setting(SC_OCT), 4);
    EXPECT_EQ(scale_ui_cc(100, 1, 1), 1); // SHIFT: arp octaves
    EXPECT_EQ(scale_setting(SC_ARPOCTS), 1);
    EXPECT_EQ(scale_ui_cc(18, 127, 0), 1); // K3 jump to the top
    EXPECT_EQ(scale_setting(SC_OCT), 4);
    EXPECT_EQ(scale_ui_cc(18, 0, 0), 1);
    EXPECT_EQ(scale_setting(SC_OCT), 0);
    // While the EQ page is open the wheel is left alone, which the 0 shows.
    g_w.eq_open = 1;
    EXPECT_EQ(scale_ui_cc(100, 1, 0), 0);
}

TEST_F(ScalePage, GridButtonTogglesAndSwallowsItsRelease) {
    EXPECT_EQ(scale_note(13, 127, 0), 1);
    EXPECT_EQ(scale_setting(SC_GRID), 1);
    EXPECT_EQ(g_w.scale[SC_GRID], 1);
    // The release is taken only because its press was. The second release has no press before it
    // and returns 0, as does the one after the SHIFT press.
    EXPECT_EQ(scale_note(13, 0, 0), 1);
    EXPECT_EQ(scale_note(13, 0, 0), 0);
    EXPECT_EQ(scale_note(13, 127, 1), 0); // SHIFT+B2 is stock
    EXPECT_EQ(scale_note(13, 0, 1), 0);
    g_w.note_repeat = 1;
    EXPECT_EQ(scale_note(13, 127, 0), 0);
}

TEST_F(ScalePage, GridNamesNotesAndChords) {
    int m;
    char chord[32], note[16];
    scale_cell_texts(0, &m, chord, sizeof chord, note, sizeof note);
    EXPECT_EQ(m, 60);
    EXPECT_STREQ(note, "C3");
    EXPECT_STREQ(chord, "");
    settings(0, 9, 2, 1); // Blues, 1-3-5: degree 3 has 0 4 9
    // Degree 3 of Blues on C is 6 semitones up. Its tones at degrees 3, 5 and 7 lie at 6, 10 and
    // 15, which are F#, A# and D#. They get no chord name, so the notes are listed.
    scale_cell_texts(3, &m, chord, sizeof chord, note, sizeof note);
    EXPECT_STREQ(note, "F#3");
    EXPECT_STREQ(chord, "F# A# D#");
    settings(0, 1, 2, 2); // Major 1-3-5-7 on degree 1: Dm7
    scale_cell_texts(1, &m, chord, sizeof chord, note, sizeof note);
    EXPECT_STREQ(chord, "Dm7");
    set_root(-1); // Off: drawn from 60
    settings(0, 0, 2, 0);
    scale_cell_texts(0, &m, chord, sizeof chord, note, sizeof note);
    EXPECT_EQ(m, 60);
    settings(0, 0, 4, 0); // clamped to 127
    // Octave 4 adds 24 and pad 15 of Chromatic adds 15: 60 + 24 + 15 = 99.
    scale_cell_texts(15, &m, chord, sizeof chord, note, sizeof note);
    EXPECT_EQ(m, 99);
}

TEST_F(ScalePage, DrawingShowsTheRowsAndSavesAfterASecond) {
    scale_ui_cc(100, 1, 0);
    scale_tick();
    EXPECT_EQ(g_w.scale[SC_KEY], 0); // not yet saved
    std::vector<int> rows;
    // A hidden row is kept as a negative number, so one list checks order and visibility together.
    for (const auto& u : row_updates()) rows.push_back(u.row * (u.show ? 1 : -1));
    EXPECT_EQ(rows, (std::vector<int>{20, 21, 16}));
    bool key_shown = false;
    // The knob level is the key's place in the range 0 to 11: 1 / 11 is 0.091.
    for (const auto& c : calls()) key_shown |= c == "knob 0 Key|C# (C3)|0.091";
    EXPECT_TRUE(key_shown);
    g_w.now += 1500;
    row_updates().clear();
    scale_tick();
    EXPECT_EQ(g_w.scale[SC_KEY], 1);
    g_w.now += 1000; // grid time over
    scale_tick();
    ASSERT_FALSE(row_updates().empty());
    EXPECT_EQ(row_updates().back().row, 20);
    EXPECT_EQ(row_updates().back().show, 0);
    g_w.riruve = 0;
    row_updates().clear();
    scale_tick();
    EXPECT_EQ(row_updates().size(), 2u); // label and knob row hidden once
}

// Start-up: the pad-map entry comes first, and without it nothing else of scale mode goes in:
// no call redirect, no other entry, no thread.
TEST(ScaleInit, ARefusedPadMapLeavesEveryOtherSiteAlone) {
    test_root root;
    scale_reset_for_test();
    // Uses its own host, since scale_init may write to the code words and the shared host serves
    // the other tests.
    fake_host h = fakehost_create();
    const struct {
        uint64_t off, callee;
    } others[] = {{scale_off::arp_site, scale_off::arp},
                  {scale_off::chord_pad_site, scale_off::play},
                  {scale_off::chord_nr_site, scale_off::nrsend},
                  {scale_off::rec_close_site, scale_off::rec_close},
                  {scale_off::cycle, 0},
                  {scale_off::button, 0},
                  {scale_off::light, 0},
                  {scale_off::colour_site, scale_off::colour}};
    // The map word is 0 while the other entries hold 0xd503233f, so a site left alone below is due
    // to the map's refusal and not to its own word.
    fakehost_word(h, scale_off::map, 0);
    uint32_t laid[8];
    for (int i = 0; i < 8; i++) {
        // A row with a callee is a call site and gets a branch to it. A row with 0 is a function
        // entry and gets only its first word.
        if (others[i].callee) {
            fakehost_word(h, others[i].callee, 0xd503233f);
            fakehost_bl(h, others[i].off, others[i].callee);
        } else {
            fakehost_word(h, others[i].off, 0xd503233f);
        }
        // Read back after laying, so the comparison after scale_init is with the exact word at
        // each site, branches included.
        laid[i] = fakehost_read_word(h, others[i].off);
    }
    scale_init(h.base);
    EXPECT_EQ(fakehost_read_word(h, scale_off::map), 0u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(fakehost_read_word(h, others[i].off), laid[i]) << i;
    fakehost_destroy(h);
    scale_reset_for_test();
}

} // namespace
