#include "core/log.h"
#include "sampling/keys.h"
#include "sampling/keys_ctx.h"
#include "screen/ktake.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A pad instrument with its sound object, root word and optional slices.
struct fake_pad {
    // Zero-filled memory that the hooks read at the host's own offsets, so a field that init does
    // not write reads as 0 or a null pointer. Aligned to 8 because it holds 64-bit pointers.
    alignas(8) uint8_t instr[0x2300] = {};
    alignas(8) uint8_t sound[0x5300] = {};
    alignas(8) uint8_t a[0x500] = {};
    alignas(8) uint8_t b[0x100] = {};
    uint64_t slices[64] = {};
    // The buffers store each other's addresses, so the pad must stay where it is after init. With
    // nslices 0 the pointer at sound + 0x4a8 stays null, and the pad plays as one transposed
    // sound.
    void init(int raw, int nslices) {
        const uint64_t s = addr(sound);
        memcpy(instr + keys_off::instr_sound, &s, 8);
        memcpy(sound + keys_off::sound_root, &raw, 4);
        if (nslices) {
            // The slice list is reached over two hops, sound to a to b, and b holds its begin and
            // end. The number of slices is the distance between them: 4 slices put end 32 bytes
            // past begin. The entries themselves stay 0.
            const uint64_t pa = addr(a), pb = addr(b), begin = addr(slices),
                           end = begin + 8 * (uint64_t)nslices;
            memcpy(sound + 0x4a8, &pa, 8);
            memcpy(a + 0x130, &pb, 8);
            memcpy(b + 0x70, &begin, 8);
            memcpy(b + 0x78, &end, 8);
        }
    }
    // Changes the root word alone and leaves the slice pointers as init laid them.
    void set_raw(int raw) { memcpy(sound + keys_off::sound_root, &raw, 4); }
};

// The track object, program context and drum program of one play.
struct fake_play {
    alignas(8) uint8_t track[0x800] = {};
    alignas(8) uint8_t progctx[0x1000] = {};
    alignas(8) uint8_t program[0x2900] = {};
    uint64_t pads[16] = {};
    // selected indexes both the pad list and the note table, so it must be 0 to 15. The other pad
    // slots stay null: a hook that picks the wrong pad finds no instrument there.
    void init(int selected, fake_pad* pad, int note_of_pad) {
        const uint64_t pc = addr(progctx), pr = addr(program), b = addr(pads), e = b + sizeof pads;
        memcpy(track + keys_off::track_progctx, &pc, 8);
        memcpy(progctx + keys_off::progctx_pad, &selected, 4);
        memcpy(progctx + keys_off::progctx_program, &pr, 8);
        memcpy(program + keys_off::program_pads_begin, &b, 8);
        memcpy(program + keys_off::program_pads_end, &e, 8);
        pads[selected] = addr(pad->instr);
        memcpy(program + keys_off::program_notes + 4 * selected, &note_of_pad, 4);
    }
};

// A 56-byte host event: tick at byte 0, velocity as a float at 16, tone bytes at 20 and 22, the
// marks at 34 and 35, note at 48. Velocity 0 makes it a note-off.
struct note_event {
    alignas(8) uint8_t b[56] = {};
    note_event(int note, float vel, int64_t tick = 0) {
        memcpy(b, &tick, 8);
        b[8] = 3;
        memcpy(b + 16, &vel, 4);
        b[48] = (uint8_t)note;
    }
    float vel() const {
        float v;
        memcpy(&v, b + 16, 4);
        return v;
    }
    int64_t tick() const {
        int64_t t;
        memcpy(&t, b, 8);
        return t;
    }
};

// Stores the tune the way tone bytes hold it, with 120 added so that negative tunes fit an
// unsigned byte: -5 becomes 115 and 4 becomes 124. Bit 0 of the first byte says a tune is set.
void tune_set(uint64_t block, uint32_t a, uint32_t b, int32_t tune) {
    rec("tune " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(tune));
    reinterpret_cast<uint8_t*>(block)[0] |= 1;
    reinterpret_cast<uint8_t*>(block)[2] = (uint8_t)(tune + 120);
}
// The value arrives as a fraction of 127 and is scaled back for the text, so slice 3 comes in as
// 3/127 and is noted as "mod 15 3".
void mod_set(uint64_t, uint32_t kind, float v) {
    char line[48];
    snprintf(line, sizeof line, "mod %u %.0f", kind, v * 127.0f);
    rec(line);
}
uint64_t g_sound_seen = 0;
// param points inside the sound object. Taking sound_param off gives the object's start, from
// which the root word is found; without this store the knob tests would read the old value back.
void param_set(uint64_t param, int32_t raw) {
    rec("param " + std::to_string(raw));
    // The host stores the value in the sound object's root word.
    memcpy(reinterpret_cast<void*>(param - keys_off::sound_param + keys_off::sound_root), &raw, 4);
    g_sound_seen = param - keys_off::sound_param;
}
// Notes keys_note while the host call is running, which a check after the hook returns could not
// see, as the hook has cleared it by then. The 7 must come back through the hook unchanged.
uint64_t play(uint64_t track, uint64_t, uint64_t event, uint64_t code) {
    char line[64];
    snprintf(line, sizeof line, "play 0x%lx keys_note=%d", (unsigned long)code,
             pad_play_ctx()->keys_note);
    rec(line);
    (void)track;
    (void)event;
    return 7;
}
// The 9 tells a sent note from one the hook held back, for which the hook itself answers 0.
uint64_t nrsend(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t event) {
    rec("nrsend " + std::to_string(reinterpret_cast<uint8_t*>(event)[48]));
    return 9;
}

// The host's event sets: (set, tick) -> tone byte 22 of the event stored there.
std::map<std::pair<uint64_t, int64_t>, int> g_sets;
// One node serves all lookups, so a result holds until the next find overwrites it.
alignas(8) uint8_t g_node[0x60];
// Looks up by tick alone. A miss answers set + 8, the set's end position; a hit answers a node
// whose event starts at 0x20, with just its two tone bytes filled, enough to compare tones.
uint64_t evset_find(uint64_t set, uint64_t event) {
    int64_t t;
    memcpy(&t, reinterpret_cast<void*>(event), 8);
    auto it = g_sets.find({set, t});
    if (it == g_sets.end()) return set + 8;
    memset(g_node, 0, sizeof g_node);
    g_node[0x20 + 20] = 1;
    g_node[0x20 + 22] = (uint8_t)it->second;
    return addr(g_node);
}

struct Keys : ::testing::Test {
    test_root root;
    fake_pad pad;
    fake_play pl;
    void SetUp() override {
        lay_host();
        g_w = world{};
        fakehost_fn(host(), keys_off::tune_set, tune_set);
        fakehost_fn(host(), keys_off::mod_set, mod_set);
        fakehost_fn(host(), keys_off::param_set, param_set);
        fakehost_fn(host(), keys_off::evin, play);
        fakehost_fn(host(), keys_off::nrsend, nrsend);
        fakehost_fn(host(), keys_off::evsetfind, evset_find);
        keys_reset_for_test();
        keys_attach_for_test(host().base, 1);
        keys_set_clock_for_test(test_now);
        ktake_set_clock(test_now);
        g_sets.clear();
        log_clear();
    }
    void TearDown() override {
        keys_set_clock_for_test(nullptr);
        ktake_set_clock(nullptr);
        keys_reset_for_test();
    }
};

// Raw 0 takes the default root, 1 means Off, and 2 to 128 give raw - 1, so 61 is root 60. Anything
// outside 0 to 128 is Off as well, shown as -1.
TEST_F(Keys, RootRuleOfTheRawPadValue) {
    const struct {
        int raw, dflt, root;
    } cases[] = {{0, 60, 60}, {0, -1, -1}, {1, 60, -1}, {2, 60, 1},
                 {61, -1, 60}, {128, 60, 127}, {129, 60, -1}, {-5, 60, -1}};
    for (const auto& c : cases) {
        g_w.keys_default = c.dflt;
        EXPECT_EQ(keys_root_of_raw(c.raw), c.root) << c.raw << " default " << c.dflt;
    }
}

TEST_F(Keys, DefaultRootPlaysTheSelectedPadTransposed) {
    pad.init(0, 0);
    pl.init(5, &pad, 41);
    // The root, its octave above and a key below it: the tunes are 0, 12 and -5, so both signs are
    // covered.
    for (const int key : {60, 72, 55}) {
        note_event ev(key, 0.8f);
        clear_calls();
        EXPECT_EQ(keys_evin_hook(addr(pl.track), 0, addr(ev.b), 0x10, 0, 0, 0, 0), 7u);
        EXPECT_EQ(joined(), "tune 0,0," + std::to_string(key - 60) + " play 0x10 keys_note=" +
                                std::to_string(key));
        EXPECT_EQ(ev.b[48], key);           // the played key stays the event's note
        // Byte 35 holds the pad's note plus one, 41 giving 42, which leaves 0 free to mean an
        // unmarked event.
        EXPECT_EQ(ev.b[35], 42);            // marked with the pad's own note
        EXPECT_TRUE(keys_marked(ev.b));
        EXPECT_EQ(pad_play_ctx()->keys_note, -1); // cleared after the host call
    }
}

TEST_F(Keys, AllPadsDefaultAndOutOfRangeCodesLeaveTheEventStock) {
    pad.init(0, 0);
    pl.init(5, &pad, 41);
    // Raw 0 with a default of -1 resolves to no root at all, so the host call goes out without a
    // tune and keys_note stays -1.
    g_w.keys_default = -1;
    note_event ev(72, 0.8f);
    keys_evin_hook(addr(pl.track), 0, addr(ev.b), 0x10, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "play 0x10 keys_note=-1");
    g_w.keys_default = 60;
    // With a root set again, these codes still reach the host with no tune before them, as the
    // single call shows. 0x7ffffff6 below lies between two of them and is transformed, so they do
    // not form one unbroken range.
    for (const uint32_t code : {0x7ffffff0u, 0x7ffffff5u, 0x7ffffffau, 0x7fffffffu}) {
        clear_calls();
        keys_evin_hook(addr(pl.track), 0, addr(ev.b), code, 0, 0, 0, 0);
        EXPECT_EQ(calls().size(), 1u) << std::hex << code;
    }
    clear_calls();
    keys_evin_hook(addr(pl.track), 0, addr(ev.b), 0x7ffffff6u, 0, 0, 0, 0);
    // Two calls are the tune and the play; a single one is the play by itself.
    EXPECT_EQ(calls().size(), 2u);
    note_event off(72, 0.0f); // note-offs pass untouched
    clear_calls();
    keys_evin_hook(addr(pl.track), 0, addr(off.b), 0x10, 0, 0, 0, 0);
    EXPECT_EQ(calls().size(), 1u);
}

// Root 48 with 4 slices covers keys 48 to 51, and the slice is key - root, so 51 picks slice 3.
// Keys 47 and 52 still reach the host, but with their velocity set to 0 and no slice chosen.
TEST_F(Keys, SlicesPickAChopOrFallSilentOutsideThem) {
    pad.init(49, 4); // root 48
    pl.init(2, &pad, 40);
    const struct {
        int key;
        const char* calls;
        float vel;
    } cases[] = {{47, "play 0x1 keys_note=-1", 0.0f},
                 {48, "mod 15 0 play 0x1 keys_note=48", 0.5f},
                 {51, "mod 15 3 play 0x1 keys_note=51", 0.5f},
                 {52, "play 0x1 keys_note=-1", 0.0f}};
    for (const auto& c : cases) {
        note_event ev(c.key, 0.5f);
        clear_calls();
        keys_evin_hook(addr(pl.track), 0, addr(ev.b), 1, 0, 0, 0, 0);
        EXPECT_EQ(joined(), c.calls) << c.key;
        EXPECT_FLOAT_EQ(ev.vel(), c.vel);
        if (c.vel > 0) {
            // The event itself also carries the 15 that was the kind in the mod call, at byte 49.
            EXPECT_EQ(ev.b[49], 15);
        }
    }
    // Pitch mode tunes the chopped pad instead.
    g_w.keys_chops = 0;
    // Key 52 was silent as a chop; now it sounds 52 - 48 = 4 semitones up, since pitch mode has no
    // upper slice bound.
    note_event ev(52, 0.5f);
    clear_calls();
    keys_evin_hook(addr(pl.track), 0, addr(ev.b), 1, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "tune 0,0,4 play 0x1 keys_note=52");
}

// This send has no code argument, so the hook looks the code up by note in the track's table.
// Unlike the normal play, a key outside the slices is not sent with velocity 0 but not sent at
// all.
TEST_F(Keys, NoteRepeatSendSkipsSilencedKeysAndTakesTheCodeFromTheTrack) {
    pad.init(49, 4);
    pl.init(2, &pad, 40);
    uint32_t table[0x100] = {};
    // Entries for notes start at index 0x80. Key 52 is outside slices 48 to 51, so without this
    // code it would be silenced; with it the event goes out as it is.
    table[0x80 + 52] = 0x7ffffff1; // a code that passes untouched
    const uint64_t t = addr(table);
    memcpy(pl.track + keys_off::track_nrtable, &t, 8);
    note_event ev(52, 0.5f);
    EXPECT_EQ(keys_nrsend_hook(addr(pl.track), 0, 0, 0, addr(ev.b), 0, 0, 0), 9u);
    EXPECT_EQ(joined(), "nrsend 52");
    note_event ev2(53, 0.5f); // code 0: transformed, out of the slices, not sent
    clear_calls();
    EXPECT_EQ(keys_nrsend_hook(addr(pl.track), 0, 0, 0, addr(ev2.b), 0, 0, 0), 0u);
    EXPECT_EQ(joined(), "");
    // A note that is not sent must not leave its key behind, or the next play would take it for
    // its own.
    EXPECT_EQ(pad_play_ctx()->keys_note, -1);
}

uint32_t g_table_seen = 0;
// Reads the note's table entry during the host call, the one moment when the hook's temporary pad
// number can be seen.
uint64_t prognote(uint64_t noteobj, uint64_t, uint64_t, uint64_t, uint64_t msg) {
    const uint8_t note = *reinterpret_cast<uint8_t*>(msg);
    g_table_seen = reinterpret_cast<uint32_t*>(noteobj + keys_off::noteobj_table)[note];
    return 3;
}

TEST_F(Keys, ProgramNoteSoundsTheSelectedPadAndPutsTheTableBack) {
    fakehost_fn(host(), keys_off::prognote, prognote);
    // The fixture attached before prognote was laid, so the attach is repeated with it in place.
    keys_attach_for_test(host().base, 1);
    pad.init(0, 0);
    pl.init(5, &pad, 41);
    // The note object is part of the program context, so its table is reached through both offsets
    // added together.
    uint32_t* table = reinterpret_cast<uint32_t*>(pl.progctx + keys_off::progctx_noteobj +
                                                  keys_off::noteobj_table);
    table[72] = 9;
    note_event ev(72, 0.8f);
    // Called directly and not through the event hook, which would clear keys_note after its host
    // call. Here the key stays pending for the program-note hook to take.
    keys_event_transpose(addr(pl.track), addr(ev.b), 0);
    uint8_t msg[4] = {72, 0, 0, 0};
    const uint64_t noteobj = addr(pl.progctx) + keys_off::progctx_noteobj;
    EXPECT_EQ(keys_prognote_hook(noteobj, 0, 0, 0, addr(msg), 0, 0, 0), 3u);
    // During the call entry 72 names the selected pad 5; afterwards it is 9 again, as the table
    // outlives this one note.
    EXPECT_EQ(g_table_seen, 5u);
    EXPECT_EQ(table[72], 9u);
    EXPECT_EQ(pad_play_ctx()->keys_note, -1); // taken: a second message plays its own pad
    keys_prognote_hook(noteobj, 0, 0, 0, addr(msg), 0, 0, 0);
    EXPECT_EQ(g_table_seen, 9u);
}

// keys_rec_mark hides the source pad's note in the event, and the lookup hook puts it back when
// the recorder is the caller. Both tones then have note 60, so the tick is what keeps them apart
// in the set.
TEST_F(Keys, RecorderRestoreMovesChordTonesToFreeTicks) {
    const uint64_t set = 0x5000;
    // Sets the return place the hook takes as its caller, since the call here really comes from
    // the test.
    keys_test_caller(keys_off::rec_ra[1]);
    // Two chord tones on tick 100 with the same key: the second lands one tick later.
    note_event a(64, 0.5f, 100), b(64, 0.5f, 100);
    // Tone bytes: 120 is tune 0 and 124 is tune +4, so the two events differ in tone though they
    // share a key.
    a.b[20] = 1, a.b[22] = 120;
    b.b[20] = 1, b.b[22] = 124;
    ASSERT_EQ(keys_rec_mark(addr(a.b), 60), 1);
    ASSERT_EQ(keys_rec_mark(addr(b.b), 60), 1);
    keys_evsetfind_hook(set, addr(a.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(a.tick(), 100);
    EXPECT_EQ(a.b[48], 60); // the source pad's note
    // Both mark bytes are cleared, so a second lookup would not restore the event again.
    EXPECT_EQ(a.b[34] | a.b[35], 0);
    // The hook looks up but does not store, so the test enters the first tone itself. The second
    // then finds tune byte 120 against its own 124 and moves on.
    g_sets[{set, 100}] = 120;
    keys_evsetfind_hook(set, addr(b.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(b.tick(), 101);
    EXPECT_EQ(b.b[48], 60);
    // The same tone already there is no collision.
    note_event c(64, 0.5f, 100);
    c.b[20] = 1, c.b[22] = 120;
    keys_rec_mark(addr(c.b), 60);
    keys_evsetfind_hook(set, addr(c.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(c.tick(), 100);
}

// The search tries the 16 ticks after the event's own, then the one before. At tick 0, with 1 to
// 16 taken, there is no earlier tick, so the event keeps 0 although another tone is there.
TEST_F(Keys, RecorderRestoreAtTickZeroKeepsItsTickWhenLaterOnesAreTaken) {
    const uint64_t set = 0x6000;
    keys_test_caller(keys_off::rec_ra[0]);
    for (int t = 0; t <= 16; t++) g_sets[{set, t}] = 100;
    note_event e(64, 0.5f, 0);
    e.b[20] = 1, e.b[22] = 124;
    keys_rec_mark(addr(e.b), 60);
    keys_evsetfind_hook(set, addr(e.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(e.tick(), 0);
    // From tick 5 with 5..21 taken it goes one tick earlier.
    for (int t = 0; t <= 21; t++) g_sets[{set, t}] = 100;
    // From tick 5 the sixteen later places are 6 to 21, all taken; 4 is now the one free place
    // next to it.
    g_sets.erase({set, 4});
    note_event f(64, 0.5f, 5);
    f.b[20] = 1, f.b[22] = 124;
    keys_rec_mark(addr(f.b), 60);
    keys_evsetfind_hook(set, addr(f.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(f.tick(), 4);
    // The set's length limit stops the later search.
    int64_t limit = 7;
    // A set with real memory behind it, as its length is read at 0x30. Tick 6 is taken and 7 is
    // already the limit, so the event cannot move later and goes to 5.
    uint8_t setmem[0x40] = {};
    memcpy(setmem + 0x30, &limit, 8);
    const uint64_t s2 = addr(setmem);
    g_sets[{s2, 6}] = 100;
    note_event h(64, 0.5f, 6);
    h.b[20] = 1, h.b[22] = 124;
    keys_rec_mark(addr(h.b), 60);
    keys_evsetfind_hook(s2, addr(h.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(h.tick(), 5);
}

#if defined(__aarch64__)
// A host caller laid word for word so that its BLR to fn sits just before the return place ret:
// the hook sees the host's own return address, as on the device.
uint64_t lay_caller(uint64_t ret, const void* fn) {
    // The BLR is the fifth word, 16 bytes in, and the return address is the word after it. So ret
    // = start + 20.
    const uint64_t start = ret - 4 - 16;
    const uint32_t words[] = {0xd503233f,  // paciasp
                              0xa9bf7bfd,  // stp x29, x30, [sp, #-16]!
                              0x910003fd,  // mov x29, sp
                              0x580000b0,  // ldr x16, the literal 20 bytes on
                              0xd63f0200,  // blr x16
                              0xa8c17bfd,  // ldp x29, x30, [sp], #16
                              0xd50323bf,  // autiasp
                              0xd65f03c0}; // ret
    for (size_t i = 0; i < sizeof words / 4; i++) fakehost_word(host(), start + 4 * i, words[i]);
    // The load is the fourth word, at start + 12, and reads 20 bytes on: start + 32, just behind
    // the eight words, is where the hook's address goes.
    fakehost_u64(host(), start + 4 * (sizeof words / 4), reinterpret_cast<uint64_t>(fn));
    // ARM does not keep the instruction cache in step with data writes. The rows lay callers over
    // each other, the last one just 4 bytes from the first, so the processor could otherwise run
    // words of an earlier row. 48 bytes cover the code and the literal.
    __builtin___clear_cache(reinterpret_cast<char*>(host().base + start),
                            reinterpret_cast<char*>(host().base + start + 48));
    return host().base + start;
}

// The recorder's three places are told by the real return address of the host's call: a marked
// chord tone gets its source pad's note back there, and nowhere else.
TEST_F(Keys, RecorderPlacesAreToldByTheRealReturnAddress) {
    // The last row returns one instruction past a recorder place, so a near match must not count.
    struct row {
        uint64_t ret;
        bool recorder;
    } rows[] = {{keys_off::rec_ra[0], true},
                {keys_off::rec_ra[1], true},
                {keys_off::rec_ra[2], true},
                {keys_off::rec_ra[0] + 4, false}};
    // 0 drops any set caller, and the hook goes by its real return address.
    keys_test_caller(0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.ret);
        note_event e(64, 0.5f, 100);
        e.b[20] = 1, e.b[22] = 124;
        ASSERT_EQ(keys_rec_mark(addr(e.b), 60), 1);
        using find_fn = uint64_t (*)(uint64_t, uint64_t);
        reinterpret_cast<find_fn>(lay_caller(r.ret, reinterpret_cast<const void*>(
                                                        &keys_evsetfind_hook)))(0x7000, addr(e.b));
        // The played key 64 stays when the caller is not the recorder. The tick stays 100 in both
        // cases, as the set is empty and nothing collides.
        EXPECT_EQ(e.b[48], r.recorder ? 60 : 64);
        EXPECT_EQ(e.tick(), 100);
    }
}
#endif

TEST_F(Keys, RecorderRestoreIgnoresOtherCallersAndUnmarkedEvents) {
    note_event e(64, 0.5f, 0);
    keys_rec_mark(addr(e.b), 60);
    // A refused caller leaves the marks in the event, so the same event can be used for the
    // check-byte case below.
    keys_test_caller(0x213aae4); // not a recorder site
    keys_evsetfind_hook(0x5000, addr(e.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(e.b[48], 64);
    keys_test_caller(keys_off::rec_ra[2]);
    e.b[34] ^= 1; // a check byte that does not match
    keys_evsetfind_hook(0x5000, addr(e.b), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(e.b[48], 64);
    // Without the recorder wrap nothing is marked.
    keys_attach_for_test(host().base, 0);
    note_event f(64, 0.5f);
    EXPECT_EQ(keys_rec_mark(addr(f.b), 60), 0);
    EXPECT_EQ(f.b[35], 0);
    EXPECT_EQ(keys_rec_mark(addr(f.b), 128), 0);
}

// Adds what a knob change needs: a pad in focus, the screen mode and a file management object that
// can be marked as modified.
struct KeysKnob : Keys {
    alignas(8) uint8_t smode[4096] = {};
    alignas(8) uint8_t fm[128] = {};
    // The base SetUp comes first because it clears g_w, which would wipe the pointers set here.
    void SetUp() override {
        Keys::SetUp();
        pad.init(1, 0); // Off
        g_w.instr = addr(pad.instr);
        g_w.smode = addr(smode);
        const uint32_t one = 1;
        memcpy(smode + keys_off::smode_mode, &one, 4);
        g_w.focus_slot = 0;
        // The fake object starts with the host's vtable address, as a C++ object with virtual
        // functions does.
        const uint64_t vt = host().base + keys_off::filemgmt_vt;
        memcpy(fm, &vt, 8);
        g_w.filemgmt = addr(fm);
    }
    // Reads the root word that param_set writes, so it shows a change after run_ui and not at the
    // time of the control message.
    int raw() {
        int r;
        memcpy(&r, pad.sound + keys_off::sound_root, 4);
        return r;
    }
};

// The wheel sends relative steps: 1 is one up and 127 one down. Up from Off jumps to raw 61, root
// 60, instead of stepping to raw 2. The answer 1 means the message was taken, whether or not it
// changes anything.
TEST_F(KeysKnob, WheelUpFromOffStartsAtC3AndDownReachesTheDefault) {
    EXPECT_EQ(keys_ui_cc(100, 1, 1), 1);
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(raw(), 61);
    EXPECT_NE(log_text().find("keys: pad value set to 61 (root 60)\n"), std::string::npos);
    EXPECT_EQ(fm[64], 1); // project marked modified
    // Time moves on so that the next step starts from the pad's own word and not from the 61 just
    // set. From raw 1, one down gives 0.
    g_w.now += 1000;
    pad.set_raw(1);
    EXPECT_EQ(keys_ui_cc(100, 127, 1), 1); // down from Off gives the default
    run_ui();
    EXPECT_EQ(raw(), 0);
    g_w.now += 1000;
    EXPECT_EQ(keys_ui_cc(100, 127, 1), 1); // at 0 nothing more
    // The message was taken but no job was queued, as there is no value below 0.
    EXPECT_EQ(run_ui(), 0);
}

// This knob sends its position, so a step is the difference from the last message: 42 to 45 adds 3
// and 61 becomes 64. The first position has nothing to compare with and changes nothing.
TEST_F(KeysKnob, K1StepsFromItsLastValueAfterTheFirstMessage) {
    keys_ui_shift(1);
    EXPECT_EQ(keys_ui_cc(16, 40, 1), 1); // reference only
    EXPECT_EQ(run_ui(), 0);
    EXPECT_EQ(keys_ui_cc(16, 42, 1), 1);
    run_ui();
    EXPECT_EQ(raw(), 61); // up from Off: 60
    g_w.now += 100;
    EXPECT_EQ(keys_ui_cc(16, 45, 1), 1); // pending 61 + 3
    run_ui();
    EXPECT_EQ(raw(), 64);
    // Releasing and pressing SHIFT forgets the last position. Without that, 50 after 45 would jump
    // the root by 5.
    keys_ui_shift(0);
    keys_ui_shift(1);
    g_w.now += 100;
    EXPECT_EQ(keys_ui_cc(16, 50, 1), 1); // after a SHIFT change: reference again
    EXPECT_EQ(run_ui(), 0);
}

// 0 leaves the message to others and 1 takes it. The third argument says whether the page is
// shown.
TEST_F(KeysKnob, KnobIsNotTakenOffThePageOrWithoutShift) {
    EXPECT_EQ(keys_ui_cc(100, 1, 0), 0);
    EXPECT_EQ(keys_ui_cc(17, 1, 1), 0);
    g_w.focus_slot = 2;
    EXPECT_EQ(keys_ui_cc(100, 1, 1), 0); // stereo's third
    g_w.focus_slot = -1;
    EXPECT_EQ(keys_ui_cc(100, 1, 1), 1); // nothing focused: swallowed, no change
    EXPECT_EQ(run_ui(), 0);
    g_w.focus_slot = 0;
    g_w.question = 1;
    EXPECT_EQ(keys_ui_cc(100, 1, 1), 0);
    g_w.question = 0;
    // Writes the low byte of the mode word, which turns its 1 into 2 on a little-endian machine.
    smode[keys_off::smode_mode] = 2;
    EXPECT_EQ(keys_ui_cc(100, 1, 1), 0);
}

// The stored word is root + 1, and root 0 would become 1, which already means Off. So -1 and 1 to
// 127 are accepted, and the three values here queue no job.
TEST_F(KeysKnob, RootPostAcceptsOffAndNotesOnly) {
    for (const int r : {0, 128, -2}) keys_set_root_post(r);
    EXPECT_EQ(run_ui(), 0);
    keys_set_root_post(-1);
    // Changed between the post and the job: the job still writes the posted value, so raw ends as
    // 1.
    pad.set_raw(50);
    run_ui();
    EXPECT_EQ(raw(), 1);
    EXPECT_EQ(keys_current_root(), -1);
    keys_set_root_post(127);
    run_ui();
    EXPECT_EQ(keys_current_root(), 127);
    // The job drops a change meant for a pad that is no longer selected.
    keys_set_root_post(40);
    g_w.instr = 0x1234000;
    // The job runs and is counted, but it writes nothing; the root read below is still 127.
    EXPECT_EQ(run_ui(), 1);
    g_w.instr = addr(pad.instr);
    EXPECT_EQ(keys_current_root(), 127);
    // Without a file management object the log says it is not saved.
    g_w.filemgmt = 0;
    keys_set_root_post(40);
    run_ui();
    EXPECT_NE(log_text().find("keys: pad value set to 41 (root 40) (not saved: no FileManagement)\n"),
              std::string::npos);
}

// Brackets mark a root that comes from the default. Names count octaves so that note 60 is C3,
// which makes raw 25, note 24, C0. Without a sound the label is Off whatever the default says.
TEST_F(KeysKnob, LabelShowsTheRootWhileShiftIsHeld) {
    char t[16];
    const struct {
        int raw, has_sound, dflt;
        const char* text;
    } cases[] = {{61, 1, 60, "C3"}, {1, 1, 60, "Off"}, {0, 1, 60, "(C3)"},
                 {0, 1, -1, "(Off)"}, {0, 0, 60, "Off"}, {25, 1, 60, "C0"}};
    for (const auto& c : cases) {
        g_w.keys_default = c.dflt;
        keys_label_text(c.raw, c.has_sound, t, sizeof t);
        EXPECT_STREQ(t, c.text) << c.raw;
    }
    g_w.keys_default = 60;
    keys_label_tick();
    EXPECT_TRUE(row_updates().empty());
    keys_ui_shift(1);
    // Two passes with SHIFT held give two row updates but one drawing, since the text has not
    // changed in between. The value is Off here because the fixture starts the pad at raw 1.
    keys_label_tick();
    keys_label_tick();
    ASSERT_EQ(row_updates().size(), 2u); // handed over every pass while shown
    EXPECT_EQ(row_updates()[0].row, 17);
    EXPECT_EQ(joined(), "text 8,10 Keys #ffffff 768 text 62,10 Off #808080 768"); // drawn once
    keys_ui_shift(0);
    keys_label_tick();
    keys_label_tick();
    ASSERT_EQ(row_updates().size(), 3u); // hidden once
    EXPECT_EQ(row_updates()[2].show, 0);
}

} // namespace
