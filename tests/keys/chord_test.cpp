#include "sampling/keys_ctx.h"
#include "sampling/keyschord.h"
#include "testenv.h"
#include "world.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct fake_voice {
    alignas(8) uint8_t b[0xb00] = {};
    void init(int note, int tune) {
        memcpy(b + kchord_off::voice_note, &note, 4);
        b[kchord_off::voice_active] = 1;
        b[kchord_off::voice_tone] = 1;
        b[kchord_off::voice_tone + 2] = (uint8_t)(tune + 120);
    }
    bool active() const { return b[kchord_off::voice_active] & 1; }
};

// The voice-release object: its voices, held bits and counter.
struct fake_rel {
    alignas(8) uint8_t b[0x1b00] = {};
    uint64_t voices[8] = {};
    uint64_t bits[2] = {};
    void init(fake_voice* v, int n) {
        for (int i = 0; i < n; i++) voices[i] = addr(v[i].b);
        const uint64_t vb = addr(voices), ve = vb + 8 * (uint64_t)n, hb = addr(bits);
        memcpy(b + kchord_off::voices_begin, &vb, 8);
        memcpy(b + kchord_off::voices_end, &ve, 8);
        memcpy(b + kchord_off::held_bits, &hb, 8);
    }
    uint64_t counter() const {
        uint64_t c;
        memcpy(&c, b + kchord_off::held_count, 8);
        return c;
    }
};

// The host's voice release: releases each voice through the redirected one-voice call, then
// clears the note's held bit.
uint64_t host_rel(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t note) {
    fake_rel* r = reinterpret_cast<fake_rel*>(obj);
    for (uint64_t v : r->voices) {
        if (!v) continue;
        uint32_t n;
        memcpy(&n, reinterpret_cast<uint8_t*>(v) + kchord_off::voice_note, 4);
        if (n == note) kchord_voice_hook(v, 0, 0, 0, 0, 0, 0, 0);
    }
    r->bits[note / 64] &= ~(1ull << (note % 64));
    return 1;
}
uint64_t host_voice(uint64_t voice) {
    reinterpret_cast<uint8_t*>(voice)[kchord_off::voice_active] = 0;
    return 0;
}
fake_rel* g_rel = nullptr;
uint64_t host_off(uint64_t, uint64_t, uint64_t, uint64_t note) {
    rec("off");
    kchord_rel_hook(addr(g_rel->b), 0, 0, 0, note, 0, 0, 0);
    kchord_held_hook(0, 0, 0, 0, 0, 0, 0, 0);
    return 2;
}
uint64_t host_held() {
    rec("held");
    return 0;
}
// The 16 Levels pad play maps the pad (chord copies go through add_tone) and on a release sends
// one note-off without its event.
struct note_event {
    alignas(8) uint8_t b[56] = {};
};
note_event g_tones[16][3];
int g_tone_count[16];
uint64_t host_16l(uint64_t obj, uint64_t pad, float vel) {
    if (vel > 0) {
        kchord_mods_hook(obj, pad, addr(g_tones[pad][0].b), 0, 0, 0, 0, 0);
        for (int i = 1; i < g_tone_count[pad]; i++) keyschord_add_tone(addr(g_tones[pad][i].b));
    } else {
        kchord_off_hook(0x1000, 0, 0, 60, 0, 0, 0, 0);
    }
    return 5;
}
uint64_t host_map(uint64_t, uint64_t, uint64_t) { return 0; }

void tone(note_event& e, int tune) {
    e.b[20] = 1;
    e.b[22] = (uint8_t)(tune + 120);
}

struct Chord : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        g_w = world{};
        fakehost_fn(host(), kchord_off::rel, host_rel);
        fakehost_fn(host(), kchord_off::voice, host_voice);
        fakehost_fn(host(), kchord_off::off, host_off);
        fakehost_fn(host(), kchord_off::held, host_held);
        fakehost_fn(host(), kchord_off::play16, host_16l);
        fakehost_fn(host(), kchord_off::mods, host_map);
        keyschord_reset_for_test();
        keyschord_attach_for_test(host().base, 1, 1);
        memset(g_tones, 0, sizeof g_tones);
        memset(g_tone_count, 0, sizeof g_tone_count);
    }
};

TEST_F(Chord, RecordedToneNoteOffReleasesOnlyItsVoicesAndKeepsTheNoteHeld) {
    fake_voice v[2];
    v[0].init(60, 0);
    v[1].init(60, 4);
    fake_rel rel;
    rel.init(v, 2);
    rel.bits[0] = 1ull << 60;
    g_rel = &rel;
    alignas(8) uint8_t obj[0x700] = {};
    note_event ev;
    tone(ev, 0);
    const uint64_t e = addr(ev.b);
    memcpy(obj + kchord_off::off_event, &e, 8);
    keyschord_test_caller(kchord_off::off_ra[1]);
    kchord_off_hook(addr(obj), 0, 0, 60, 0, 0, 0, 0);
    EXPECT_FALSE(v[0].active());
    EXPECT_TRUE(v[1].active());
    EXPECT_EQ(rel.bits[0], 1ull << 60); // still held
    EXPECT_EQ(rel.counter(), 1u);
    EXPECT_EQ(joined(), "off held"); // a recorded tone's note-off keeps its held-note call
    EXPECT_EQ(keyschord_stats_now().filtered, 1u);
    // The second tone's note-off: nothing left to keep, a plain release.
    tone(ev, 4);
    kchord_off_hook(addr(obj), 0, 0, 60, 0, 0, 0, 0);
    EXPECT_FALSE(v[1].active());
    EXPECT_EQ(rel.bits[0], 0u);
    EXPECT_EQ(keyschord_stats_now().filtered, 1u);
}

#if defined(__aarch64__)
// A host caller laid word for word so that its BLR to the note-off hook sits just before the
// return place ret: the hook sees the host's own return address, as on the device.
uint64_t lay_caller(uint64_t ret) {
    const uint64_t blr = ret - 4, start = blr - 16;
    const uint32_t words[] = {0xd503233f,  // paciasp
                              0xa9bf7bfd,  // stp x29, x30, [sp, #-16]!
                              0x910003fd,  // mov x29, sp
                              0x580000b0,  // ldr x16, the literal 20 bytes on
                              0xd63f0200,  // blr x16
                              0xa8c17bfd,  // ldp x29, x30, [sp], #16
                              0xd50323bf,  // autiasp
                              0xd65f03c0}; // ret
    for (size_t i = 0; i < sizeof words / 4; i++) fakehost_word(host(), start + 4 * i, words[i]);
    fakehost_u64(host(), start + 4 * (sizeof words / 4),
                 reinterpret_cast<uint64_t>(&kchord_off_hook));
    __builtin___clear_cache(reinterpret_cast<char*>(host().base + start),
                            reinterpret_cast<char*>(host().base + start + 48));
    return host().base + start;
}

// The recorded-tone note-off is told by its caller's real return address: each of the three
// recorder places keeps the other tone's voice; any other caller releases the note plainly.
TEST_F(Chord, RecorderReturnPlacesAreToldByTheRealReturnAddress) {
    struct row {
        uint64_t ret;
        bool recorded;
    } rows[] = {{kchord_off::off_ra[0], true},
                {kchord_off::off_ra[1], true},
                {kchord_off::off_ra[2], true},
                {kchord_off::off_ra[0] + 0x40, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.ret);
        fake_voice v[2];
        v[0].init(60, 0);
        v[1].init(60, 4);
        fake_rel rel;
        rel.init(v, 2);
        rel.bits[0] = 1ull << 60;
        g_rel = &rel;
        alignas(8) uint8_t obj[0x700] = {};
        note_event ev;
        tone(ev, 0);
        const uint64_t e = addr(ev.b);
        memcpy(obj + kchord_off::off_event, &e, 8);
        keyschord_test_caller(0);
        clear_calls();
        using off_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
        reinterpret_cast<off_fn>(lay_caller(r.ret))(addr(obj), 0, 0, 60);
        EXPECT_FALSE(v[0].active());
        EXPECT_EQ(v[1].active(), r.recorded) << "the other tone's voice";
        EXPECT_EQ(rel.bits[0], r.recorded ? 1ull << 60 : 0u);
    }
}
#endif

TEST_F(Chord, ReleaseAllBitReleasesEveryVoice) {
    fake_voice v[2];
    v[0].init(60, 0);
    v[1].init(60, 4);
    fake_rel rel;
    rel.init(v, 2);
    rel.b[kchord_off::rel_all] = 1;
    g_rel = &rel;
    alignas(8) uint8_t obj[0x700] = {};
    note_event ev;
    tone(ev, 0);
    const uint64_t e = addr(ev.b);
    memcpy(obj + kchord_off::off_event, &e, 8);
    keyschord_test_caller(kchord_off::off_ra[0]);
    kchord_off_hook(addr(obj), 0, 0, 60, 0, 0, 0, 0);
    EXPECT_FALSE(v[0].active());
    EXPECT_FALSE(v[1].active());
}

// An end pointer far past the voice slots (a torn or stale word): the walk stops at the bound,
// here exactly where the slots' mapping ends and an unreadable page begins.
TEST_F(Chord, VoiceWalkStopsAtItsBoundWhateverTheEndPointerSays) {
    const size_t slots = 8 * (size_t)kchord_off::max_voices, page = 4096;
    void* m = mmap(nullptr, slots + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(m) + slots, page, PROT_NONE), 0);
    fake_voice v[2];
    v[0].init(60, 0);
    v[1].init(60, 4);
    fake_rel rel;
    rel.init(v, 2);
    auto* walked = static_cast<uint64_t*>(m);
    walked[0] = addr(v[0].b);
    walked[kchord_off::max_voices - 1] = addr(v[1].b); // the last slot inside the bound counts
    const uint64_t vb = addr(walked), ve = vb + slots + 64 * page;
    memcpy(rel.b + kchord_off::voices_begin, &vb, 8);
    memcpy(rel.b + kchord_off::voices_end, &ve, 8);
    rel.bits[0] = 1ull << 60;
    g_rel = &rel;
    alignas(8) uint8_t obj[0x700] = {};
    note_event ev;
    tone(ev, 0);
    const uint64_t e = addr(ev.b);
    memcpy(obj + kchord_off::off_event, &e, 8);
    keyschord_test_caller(kchord_off::off_ra[1]);
    kchord_off_hook(addr(obj), 0, 0, 60, 0, 0, 0, 0);
    EXPECT_FALSE(v[0].active());
    EXPECT_TRUE(v[1].active()) << "the other tone's voice in the last slot is kept";
    EXPECT_EQ(rel.bits[0], 1ull << 60);
    EXPECT_EQ(keyschord_stats_now().filtered, 1u);
    munmap(m, slots + page);
}

// The start-up chain: each wrap and call redirect only once the one before is in place; a link
// that is refused leaves every later one untried. Placed links have their words changed.
TEST(ChordInit, EachLinkOnlyAfterTheOneBefore) {
    struct link {
        uint64_t off, callee; // callee: a call site's target (0 for a function entry)
        const char* name;
    } chain[] = {{kchord_off::rel, 0, "kchord-rel"},
                 {kchord_off::voice_site, kchord_off::voice, "kchord-voice"},
                 {kchord_off::off, 0, "kchord-off"},
                 {kchord_off::held_site, kchord_off::held, "kchord-held"},
                 {kchord_off::mods, 0, "kchord-mods"},
                 {kchord_off::play16, 0, "kchord-16l"}};
    constexpr int n = 6;
    for (int bad = 0; bad <= n; bad++) { // bad == n: every link in place
        SCOPED_TRACE(bad < n ? chain[bad].name : "none refused");
        test_root root;
        keyschord_reset_for_test();
        fake_host h = fakehost_create();
        fakehost_word(h, kchord_off::voice, 0xd503233f);
        fakehost_word(h, kchord_off::held, 0xd503233f);
        uint32_t laid[n];
        for (int i = 0; i < n; i++) {
            if (i == bad) fakehost_word(h, chain[i].off, 0);
            else if (chain[i].callee) fakehost_bl(h, chain[i].off, chain[i].callee);
            else fakehost_word(h, chain[i].off, 0xd503233f);
            laid[i] = fakehost_read_word(h, chain[i].off);
        }
        keyschord_init(h.base, 0);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(fakehost_read_word(h, chain[i].off) != laid[i], i < bad) << chain[i].name;
        fakehost_destroy(h);
    }
    keyschord_reset_for_test();
}

TEST_F(Chord, TwoPadChordsSharingANoteKeepTheOtherPadsVoices) {
    // Pad 0 plays tones 0 and 4, pad 1 tones 7 and 11, all on the source pad's note 60.
    tone(g_tones[0][0], 0), tone(g_tones[0][1], 4), g_tone_count[0] = 2;
    tone(g_tones[1][0], 7), tone(g_tones[1][1], 11), g_tone_count[1] = 2;
    kchord_16l_hook(0x1000, 0, 1.0f, 0, 0, 0, 0, 0, 0);
    kchord_16l_hook(0x1000, 1, 1.0f, 0, 0, 0, 0, 0, 0);
    int t[8];
    ASSERT_EQ(keyschord_pad_tunes(0, t, 8), 2);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 4);
    fake_voice v[4];
    v[0].init(60, 0);
    v[1].init(60, 4); // pad 0's
    v[2].init(60, 7); // pad 1's
    v[3].init(60, 11);
    fake_rel rel;
    rel.init(v, 4);
    rel.bits[0] = 1ull << 60;
    g_rel = &rel;
    clear_calls();
    kchord_16l_hook(0x1000, 0, 0.0f, 0, 0, 0, 0, 0, 0); // release pad 0
    EXPECT_FALSE(v[0].active() || v[1].active());
    EXPECT_TRUE(v[2].active() && v[3].active());
    EXPECT_EQ(rel.bits[0], 1ull << 60);
    EXPECT_EQ(joined(), "off"); // the held-note call is skipped
    EXPECT_EQ(keyschord_pad_tunes(0, t, 8), 0); // emptied after the release
    EXPECT_EQ(keyschord_stats_now().live, 1u);
    // Releasing pad 1 now: only its own voices left on the note, plain release.
    clear_calls();
    kchord_16l_hook(0x1000, 1, 0.0f, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(v[2].active() || v[3].active());
    EXPECT_EQ(joined(), "off held");
    EXPECT_EQ(rel.bits[0], 0u);
}

TEST_F(Chord, RecordsAndQueriesFollowTheLivePlay) {
    for (int i = 0; i < 3; i++) tone(g_tones[2][i], i);
    g_tone_count[2] = 3;
    kchord_16l_hook(0x1000, 2, 1.0f, 0, 0, 0, 0, 0, 0);
    // Five tones recorded; max 3 gives 3.
    int t[8];
    ASSERT_EQ(keyschord_pad_tunes(2, t, 8), 3);
    EXPECT_EQ(keyschord_pad_tunes(2, t, 2), 2);
    EXPECT_EQ(keyschord_pad_tunes(16, t, 8), 0);
    // No tones are added outside a live press; a ninth tone is ignored.
    note_event ev;
    tone(ev, 9);
    keyschord_add_tone(addr(ev.b));
    EXPECT_EQ(keyschord_pad_tunes(2, t, 8), 3);
    int pad = -1, press = -1;
    EXPECT_EQ(keyschord_live(&pad, &press), 0);
    EXPECT_EQ(keyschord_off_tune(t), 0);
    // An untracked caller passes straight through, the record stays.
    keyschord_test_caller(kchord_off::untracked_ra[0]);
    kchord_16l_hook(0x1000, 2, 1.0f, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(keyschord_pad_tunes(2, t, 8), 3);
    // Disabled: queries answer 0.
    keyschord_attach_for_test(host().base, 0, 1);
    EXPECT_EQ(keyschord_pad_tunes(2, t, 8), 0);
    EXPECT_EQ(keyschord_keep_owner(), 0);
    note_event none;
    EXPECT_EQ(keyschord_tone_tune(*reinterpret_cast<const kchord_tone*>(none.b + 20)), 1000);
}

} // namespace
