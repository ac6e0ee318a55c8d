// Event pad mutes: the note wrap drops new notes of muted pads; the veneers hide the mute flag
// from the voice, ramp and mix code under Event; the mute-fade veneer lets fading voices finish.
#include "fakehost.h"
#include "testenv.h"
#include "tracks/padevmute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

ZOV_API int32_t* settings_mute_type_addr();

namespace {

// Zeroed memory with a 16-byte aligned start. The 16 spare bytes cover the rounding: data ending
// in 0x8 moves up by 8, and n bytes still follow. Offsets are not checked against the size.
struct mem {
    std::vector<uint8_t> bytes;
    explicit mem(size_t n) : bytes(n + 16, 0) {}
    uint64_t at(uint64_t off = 0) { return (((uint64_t)bytes.data() + 15) & ~(uint64_t)15) + off; }
    template <typename T> void put(uint64_t off, T v) { memcpy((void*)at(off), &v, sizeof v); }
};

// Writes straight to the setting, so the next call sees it. In these tests 1 is Event and 0 is
// Audio.
void set_mute_type(int v) { *settings_mute_type_addr() = v; }

int g_calls;
uint64_t g_args[5];
// Keeps its arguments for comparison and returns 0x55, which cannot be confused with the 1 the
// wrap returns for a dropped note.
uint64_t stock_note(uint64_t o, uint64_t a, uint64_t b, uint64_t c, uint64_t e) {
    g_calls++;
    g_args[0] = o, g_args[1] = a, g_args[2] = b, g_args[3] = c, g_args[4] = e;
    return 0x55;
}

// A note object with four pads: 0 muted, 1 playing, 2 muted, 3 missing (null).
struct note_obj {
    mem o{6696};
    mem pads[3] = {mem(0x300), mem(0x300), mem(0x300)};
    // The object stores pointers into this array, so a note_obj must not be copied or moved: the
    // copy would still point at the old array.
    uint64_t vec[4];
    note_obj() {
        // One 32-bit pad index per note, with -1 for no pad. Notes left out of the table below,
        // such as 39, keep it.
        for (int n = 0; n < 128; n++) o.put<int32_t>(padevmute_off::obj_map + n * 4, -1);
        pads[0].put<uint8_t>(padevmute_off::pad_mute, 1);
        pads[1].put<uint8_t>(padevmute_off::pad_mute, 0xfe); // only bit 0 is the mute
        pads[2].put<uint8_t>(padevmute_off::pad_mute, 3);
        for (int i = 0; i < 3; i++) vec[i] = pads[i].at();
        vec[3] = 0;
        o.put<uint64_t>(padevmute_off::obj_pads, (uint64_t)vec);
        // Begin and end pointers, the end one past the last entry. That makes four pads, so index
        // 3 is in range but null, and index 5 is outside.
        o.put<uint64_t>(padevmute_off::obj_pads + 8, (uint64_t)(vec + 4));
        // Pairs of note and pad index: note 36 goes to pad 0, and note 0 to pad 2, both muted.
        const int map[][2] = {{36, 0}, {0, 2}, {37, 1}, {38, 5}, {40, 200}, {41, 3}, {42, 128}};
        for (auto& m : map) o.put<int32_t>(padevmute_off::obj_map + m[0] * 4, m[1]);
    }
};

struct PadEvMute : ::testing::Test {
    test_root root;
    void SetUp() override {
        padevmute_test_set(stock_note);
        g_calls = 0;
    }
    void TearDown() override {
        // The setting is global, so a type left at Event would reach later tests.
        set_mute_type(0);
        padevmute_test_set(nullptr);
    }
};

// The pass-through rows check that the wrap tests the note, the index and the pad pointer before
// it reads a mute flag; each of them must reach the stock function once with its arguments intact.
TEST_F(PadEvMute, NoteWrapDropsOnlyNewNotesOfMutedPadsUnderEvent) {
    note_obj obj;
    struct row {
        int mute_type;
        int note; // -1: no event
        bool dropped;
    } rows[] = {
        {1, 36, true},   {1, 0, true},     // muted pads; note 0 counts
        {1, 37, false},                    // not muted (other bits set)
        {1, 38, false},                    // pad index past the vector
        {1, 39, false},                    // no pad for the note
        {1, 40, false},  {1, 42, false},   // pad index above 127
        {1, 41, false},                    // pad missing in the vector
        {1, 0xa4, false},                  // negative note
        {1, -1, false},                    // no event
        {0, 36, false},  {0, 0, false},    // Audio: stock
        {2, 36, false},                    // not the Event type
    };
    for (const row& r : rows) {
        set_mute_type(r.mute_type);
        mem ev(16);
        // 0xa4 is negative as a signed byte, and its low seven bits are 36, the note of a muted
        // pad. A wrap that masked the note would drop it by mistake.
        ev.put<uint8_t>(0, (uint8_t)(r.note < 0 ? 0 : r.note));
        const uint64_t e = r.note < 0 ? 0 : ev.at();
        g_calls = 0;
        // Three different middle values, so swapped arguments would show.
        const uint64_t res = padevmute_note(obj.o.at(), 7, 8, 9, e);
        SCOPED_TRACE("type " + std::to_string(r.mute_type) + " note " + std::to_string(r.note));
        if (r.dropped) {
            EXPECT_EQ(res, 1u);
            EXPECT_EQ(g_calls, 0);
        } else {
            EXPECT_EQ(res, 0x55u);
            ASSERT_EQ(g_calls, 1);
            const uint64_t want[] = {obj.o.at(), 7, 8, 9, e};
            for (int i = 0; i < 5; i++) EXPECT_EQ(g_args[i], want[i]);
        }
    }
}

// Neither the type nor the pad's flag may be cached between notes. The first and third calls reach
// the stock function and the second is dropped, hence a count of 2.
TEST_F(PadEvMute, SwitchingTheTypeActsAtTheNextNote) {
    note_obj obj;
    mem ev(16);
    ev.put<uint8_t>(0, 36);
    set_mute_type(0);
    EXPECT_EQ(padevmute_note(obj.o.at(), 0, 0, 0, ev.at()), 0x55u);
    set_mute_type(1);
    EXPECT_EQ(padevmute_note(obj.o.at(), 0, 0, 0, ev.at()), 1u);
    obj.pads[0].put<uint8_t>(padevmute_off::pad_mute, 0); // unmuted again
    EXPECT_EQ(padevmute_note(obj.o.at(), 0, 0, 0, ev.at()), 0x55u);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(PadEvMute, VeneerBodiesSaveTheirScratchRegistersAndBranchBack) {
    const padevmute_body plain = padevmute_veneer(0x394b8001, 0x1122334455667788ull, -1, 0, 0);
    EXPECT_EQ(plain.w[0], 0x394b8001u);
    EXPECT_EQ(plain.w[5], 0x52800001u); // clears w1, the stock word's destination
    // The slot at index back, after the restore, is still 0 in the built body.
    EXPECT_EQ(plain.w[plain.back], 0u);
    EXPECT_EQ(plain.w[1], 0xa9bf47f0u);
    EXPECT_EQ(plain.w[plain.back - 1], 0xa8c147f0u);
    // The 64-bit address is stored as two words, low half first: w[8] is 0x55667788 and w[9] is
    // 0x11223344.
    EXPECT_EQ(((uint64_t)plain.w[9] << 32) | plain.w[8], 0x1122334455667788ull);
    // With a register number in place of -1, the body also loads the object's first 8 bytes
    // through that register and carries the two class values to compare them with.
    const padevmute_body vt = padevmute_veneer(0x394b8000, 0x10, 19, 0xaaa0, 0xbbb0);
    EXPECT_EQ(vt.w[2], 0xf9400271u); // ldr x17, [x19]
    EXPECT_EQ(vt.w[vt.back], 0u);
    EXPECT_EQ(vt.w[18], 0xaaa0u);
    EXPECT_EQ(vt.w[20], 0xbbb0u);
}

#if defined(__aarch64__)
constexpr uint32_t k_ret = 0xd65f03c0;
constexpr uint32_t k_push19 = 0xa9bf7bf3, k_mov19 = 0xaa0003f3, k_pop19 = 0xa8c17bf3;
constexpr uint32_t k_w0_w1 = 0x2a0103e0;
#endif

// Lays each site inside a small host function (on AArch64 they run).
void lay_sites(const fake_host& h, uint32_t rampreset_word) {
    fakehost_word(h, padevmute_off::voice, padevmute_word::voice);
    fakehost_word(h, padevmute_off::ramp, padevmute_word::ramp);
    // Passed in so that a test can lay a word the installer does not expect.
    fakehost_word(h, padevmute_off::rampreset, rampreset_word);
    fakehost_word(h, padevmute_off::mix, padevmute_word::mix);
    fakehost_word(h, padevmute_off::mixreset, padevmute_word::mixreset);
    fakehost_word(h, padevmute_off::mutefade, padevmute_word::mutefade);
#if defined(__aarch64__)
    // These two sites are the function's first instruction, so a return after them is enough, and
    // callers enter at the site itself.
    fakehost_word(h, padevmute_off::voice + 4, k_ret);
    fakehost_word(h, padevmute_off::mutefade + 4, k_ret);
    // Here the first argument is copied to x19 ahead of the site. x19 belongs to the caller, so it
    // is pushed before and popped after, and callers enter 8 bytes before the site.
    for (uint64_t s : {padevmute_off::ramp, padevmute_off::mixreset}) {
        fakehost_word(h, s - 8, k_push19);
        fakehost_word(h, s - 4, k_mov19);
        fakehost_word(h, s + 4, k_pop19);
        fakehost_word(h, s + 8, k_ret);
    }
    // These two leave the flag in w1, so it is moved to w0, the return register.
    for (uint64_t s : {padevmute_off::rampreset, padevmute_off::mix}) {
        fakehost_word(h, s + 4, k_w0_w1);
        fakehost_word(h, s + 8, k_ret);
    }
#endif
}

TEST_F(PadEvMute, InitPlacesTheWrapAndEachVeneerIndependentlyOnce) {
    fake_host h = fakehost_create();
#if defined(__aarch64__)
    fakehost_fn(h, padevmute_off::note, stock_note);
#else
    // The note entry is not run on other machines; it just has to hold a word that the wrap
    // accepts.
    fakehost_word(h, padevmute_off::note, 0xd503233f);
#endif
    lay_sites(h, 0x394b8002); // one site differs from stock
    log_clear();
    padevmute_init(h.base);
    mutefade_init(h.base);
    const std::string log = log_text();
    for (const char* n : {"padevmute_note: wrap installed", "padevmute_voice: insn veneer installed",
                          "padevmute_ramp: insn veneer installed",
                          "padevmute_mix: insn veneer installed",
                          "padevmute_mixreset: insn veneer installed",
                          "mutefade: insn veneer installed"})
        EXPECT_NE(log.find(n), std::string::npos) << n << "\n" << log;
    // The message holds the absolute address, so the expected text is built from this image's
    // base.
    char want[128];
    snprintf(want, sizeof want, "padevmute_rampreset: 0x%lx is 0x394b8002, not 0x394b8001 -- not patched\n",
             (unsigned long)(h.base + padevmute_off::rampreset));
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(fakehost_read_word(h, padevmute_off::rampreset), 0x394b8002u);
    // Order of the table.
    EXPECT_LT(log.find("padevmute_note:"), log.find("padevmute_voice:"));
    EXPECT_LT(log.find("padevmute_voice:"), log.find("padevmute_ramp:"));
    EXPECT_LT(log.find("padevmute_mix:"), log.find("padevmute_mixreset:"));
    log_clear();
    // A second init logs nothing at all: it neither installs again nor repeats the message about
    // the refused site.
    padevmute_init(h.base);
    mutefade_init(h.base);
    EXPECT_EQ(log_text(), "");

#if defined(__aarch64__)
    // The host's own note call reaches the wrap.
    note_obj obj;
    mem ev(16);
    ev.put<uint8_t>(0, 36);
    auto note = reinterpret_cast<padevmute_note_fn>(h.base + padevmute_off::note);
    set_mute_type(1);
    g_calls = 0;
    EXPECT_EQ(note(obj.o.at(), 1, 2, 3, ev.at()), 1u);
    set_mute_type(0);
    EXPECT_EQ(note(obj.o.at(), 1, 2, 3, ev.at()), 0x55u);
    // The count stays at 1 because the call under Event was dropped before the stock function.
    EXPECT_EQ(g_calls, 1);

    // The flag reads: pad with the mute bit (and another bit) set, class a, b or another.
    using rd = uint64_t (*)(uint64_t);
    // Offsets passed in are function entries, which for ramp and mixreset lie 8 bytes before the
    // site.
    auto fn = [&](uint64_t off) { return reinterpret_cast<rd>(h.base + off); };
    mem pad(0x300);
    // 5 is bit 0 plus another bit. A hidden read gives 0, not 4, because the whole byte is
    // replaced.
    pad.put<uint8_t>(padevmute_off::pad_mute, 5);
    // Class values are addresses inside the image, so they are built from its base; the third
    // matches neither a nor b.
    const uint64_t classes[] = {h.base + padevmute_off::mix_vt_a, h.base + padevmute_off::mix_vt_b,
                                h.base + 0x6ec0000};
    for (int type : {0, 1, 2}) {
        set_mute_type(type);
        // Types 1 and 2 both hide the flag here, while the note wrap drops notes under type 1
        // alone.
        const uint64_t hidden = type ? 0 : 5;
        SCOPED_TRACE("type " + std::to_string(type));
        EXPECT_EQ(fn(padevmute_off::voice - 0)(pad.at()), hidden);
        EXPECT_EQ(fn(padevmute_off::ramp - 8)(pad.at()), hidden);
        for (int c = 0; c < 3; c++) {
            pad.put<uint64_t>(0, classes[c]);
            // The mix sites look at the class in the pad's first 8 bytes: a and b are hidden like
            // the others, and the third reads 5 under each type.
            const uint64_t want_mix = c < 2 ? hidden : 5;
            EXPECT_EQ(fn(padevmute_off::mix)(pad.at()), want_mix) << "class " << c;
            EXPECT_EQ(fn(padevmute_off::mixreset - 8)(pad.at()), want_mix) << "class " << c;
        }
    }
    // The fade rows below run under Audio, so clearing the mute byte there does not depend on the
    // Event type.
    set_mute_type(0);

    // Mute fade: only a set mute byte with the fade word above 0x80000000 reads as clear.
    using fade_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
    // The voice is the fourth argument; the first three are unused by this check.
    auto fade = reinterpret_cast<fade_fn>(h.base + padevmute_off::mutefade);
    struct frow {
        uint8_t mute;
        uint32_t word;
        uint64_t want;
    } frows[] = {{1, 0x80000001u, 0},   {1, 0xffffffffu, 0},   {3, 0x90000000u, 0},
                 {1, 0x80000000u, 1},   {1, 0x7fffffffu, 1},   {1, 0, 1},
                 {0, 0xffffffffu, 0},   {2, 0xffffffffu, 2}};
    // The limit is strict and unsigned: 0x80000001 reads as 0, while 0x80000000 keeps the 1. Bit 0
    // decides whether the byte is muted, so 3 is cleared whole but 2 comes back as 2 even at the
    // highest fade word.
    for (const frow& r : frows) {
        mem voice(0xa00);
        voice.put<uint8_t>(0x358, r.mute);
        voice.put<uint32_t>(padevmute_off::voice_fade, r.word);
        EXPECT_EQ(fade(0, 0, 0, voice.at()), r.want) << (int)r.mute << " " << std::hex << r.word;
    }
#endif
    padevmute_test_set(nullptr);
}

} // namespace
