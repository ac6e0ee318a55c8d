/*
 * Checks how pad and button LEDs are coloured, using byte buffers laid out like the host's objects
 * and recording functions placed at the host's offsets. Callers only leave requests, such as a
 * colour table, a repaint or a Pad View focus; padled_audio_tick() carries them out, so most tests
 * make a request, tick, and compare the recorded LED calls. The hooks are called directly, as the
 * host would, and some of them remember the object they are given for later use. The module must
 * be attached to a host base before it accepts a table.
 */
#include "core/pcm.h"
#include "screen/padled.h"
#include "fixture.h"
#include "recorder.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Start of the pointer chain to the pad LEDs: offset 368 here leads to g_controls, offset 6848
// there to g_ledobj, and offset 40 there to g_holder.
alignas(16) uint8_t g_pbc[512];
// Large enough for the pointer at 6848 and the two state bytes at 6864 and 6865 that the tests set
// and read.
alignas(16) uint8_t g_controls[7000];
alignas(16) uint8_t g_ledobj[64];
// A 32-byte start, then sixteen LEDs of 296 bytes each.
alignas(16) uint8_t g_holder[32 + 296 * 16];
uint32_t g_track_rgb[16];

// memcpy writes into the byte buffers without breaking the aliasing or alignment rules that a cast
// pointer would have to meet.
void put64(void* at, uint64_t v) { memcpy(at, &v, 8); }
void put32(void* at, uint32_t v) { memcpy(at, &v, 4); }

// The host's functions the module calls.
void led_set(uint64_t led, const led_colour* c) {
    // Turns the LED's address back into a pad number: an address 1512 bytes into the holder gives
    // (1512 - 32) / 296 = 5.
    const long pad = (long)(led - (uint64_t)g_holder - 32) / 296;
    // The recorder takes whole numbers, so a brightness of 1.0 is written as 100.
    record("led", {pad, (long)c->rgb, (long)(c->brightness * 100)});
}
// The last arguments a wrapped host function received, all eight registers.
uint64_t g_args[8];
// Keeps a copy of all eight arguments so that a test can tell whether a wrap passed on the ones it
// does not use itself.
void keep_args(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
               uint64_t a6, uint64_t a7) {
    const uint64_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(g_args, a, sizeof a);
}
uint64_t bank_paint(uint64_t obj, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7) {
    keep_args(obj, a1, a2, a3, a4, a5, a6, a7);
    // Records whether the object is g_controls rather than its address, which would change between
    // runs.
    record("paint", {obj == (uint64_t)g_controls});
    return 0;
}
uint64_t bank_mode(uint64_t a0, uint64_t mode, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                   uint64_t a6, uint64_t a7) {
    keep_args(a0, mode, a2, a3, a4, a5, a6, a7);
    // Reads the module's flag during the host's call, which is the only way to see that it was set
    // before the call and not after.
    record("mode", {(long)mode, padled_state().stock_select});
    return 0;
}
uint64_t pv_callee(uint64_t, uint64_t pad, uint64_t colour) {
    // Cut to 32 bits because a colour sits in the low half of its register; a test puts other bits
    // in the upper half.
    record("light", {(long)pad, (long)(uint32_t)colour});
    return 0;
}
uint32_t dimmer(uint32_t colour, uint32_t zero, uint32_t word, float factor) {
    record("dim", {(long)colour, (long)zero, (long)word, (long)(factor * 10)});
    // A fixed result that no test passes in as a colour, so seeing it on a pad means that the
    // dimmer's value was used.
    return 0x520e1b;
}
// The low 16 bits of the address are enough to recognise the LED; the test builds its expected
// text the same way.
void button_set(uint64_t obj, uint32_t state) { record("button", {(long)(obj & 0xffff), (long)state}); }
uint64_t ssjob(uint64_t job, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
               uint64_t a6, uint64_t a7) {
    keep_args(job, a1, a2, a3, a4, a5, a6, a7);
    uint32_t s;
    // Reads the state word at the moment of the call, so the text shows what the host would see,
    // including a change made by the hook.
    memcpy(&s, (void*)(job + 16), 4);
    record("ssjob", {(long)s});
    return 0;
}
uint64_t refresh(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                 uint64_t a6, uint64_t a7) {
    keep_args(a0, a1, a2, a3, a4, a5, a6, a7);
    record("refresh", {});
    return 0;
}
void relight(uint64_t) { record("relight", {}); }
// A relight as the host runs it: the step editor lights pad 7, in the stock selection colour.
void relight_dimming(uint64_t se) {
    // The order is needed: the Pad View hook only changes a colour after a step-edit object has
    // been seen on the same thread.
    padled_se_hook(se);
    padled_pv_hook(0x77, 7, 0xcc2244);
}
void riruve_pads(uint64_t) { record("riruve_pads", {}); }

} // namespace

extern "C" uint64_t context_padbank_object() { return (uint64_t)g_pbc; }
// Always fills the table, but the return value comes from the prepared answers and is 0 unless a
// test asks for track colours.
extern "C" int trksel_bank_rgb(uint32_t* colours) {
    memcpy(colours, g_track_rgb, sizeof g_track_rgb);
    return record("trksel_bank_rgb", {});
}
// Gives every index its own colour. Index 8 is 0x090909 + 0x640000 = 0x6d0909, the value the
// palette test expects in the log.
extern "C" uint32_t track_colour_rgb(int i) { return 0x010101u * (uint32_t)(i + 1) + 0x640000; }
extern "C" const char* track_colour_name(int) { return "Name"; }
extern "C" uint32_t colour_scale(uint32_t c, float f) {
    // Scales each channel alone and drops the fraction: for 0x6d0909 at 0.5, 109 becomes 54 and 9
    // becomes 4, giving 0x360404.
    auto ch = [&](int s) { return (uint32_t)((float)((c >> s) & 0xff) * f) << s; };
    return ch(16) | ch(8) | ch(0);
}

namespace {

// Builds the whole object chain and the host functions anew for each test, then attaches the
// module. Tests start with no table applied and with both state bytes of the controls at 0.
struct Padled : ::testing::Test {
    test_root root;
    uint32_t a[16], b[16];
    void SetUp() override {
        lay_host();
        rec().clear();
        padled_reset_for_test();
        memset(g_pbc, 0, sizeof g_pbc);
        memset(g_controls, 0, sizeof g_controls);
        put64(g_pbc + 368, (uint64_t)g_controls);
        put64(g_controls + 6848, (uint64_t)g_ledobj);
        put64(g_ledobj + 40, (uint64_t)g_holder);
        fake_host& h = host();
        // Each of these puts a recorder at an offset of the fake host, so a call the module makes
        // to base plus offset ends up in the recorded text.
        fakehost_fn(h, padled_off::led_set, led_set);
        fakehost_fn(h, padled_off::bank_paint, bank_paint);
        fakehost_fn(h, padled_off::bank_mode, bank_mode);
        fakehost_fn(h, padled_off::pv_callee, pv_callee);
        fakehost_fn(h, padled_off::dimmer, dimmer);
        fakehost_fn(h, padled_off::button_led_set, button_set);
        fakehost_fn(h, padled_off::ssjob, ssjob);
        fakehost_fn(h, padled_off::refresh, refresh);
        // Virtual calls are covered too: byte 32 is the fifth 8-byte slot of the class's function
        // table.
        fakehost_u64(h, padled_off::vt_stepedit + 32, (uint64_t)&relight);
        fakehost_u64(h, padled_off::vt_riruve_pads + 32, (uint64_t)&riruve_pads);
        padled_attach_for_test(h.base);
        for (int i = 0; i < 16; i++) {
            // The leading digit names the table and the last one the pad: a[5] is 0x100005 and
            // b[5] is 0x200005, so a mix-up is visible in a failure message.
            a[i] = 0x100000u + (uint32_t)i;
            b[i] = 0x200000u + (uint32_t)i;
            g_track_rgb[i] = 0x300000u + (uint32_t)i;
        }
    }
    void TearDown() override { padled_reset_for_test(); }
    // The expected text for a full table: sixteen LED calls, pad 0 first, at full brightness.
    static std::string leds(const uint32_t* c) {
        std::string s;
        for (int p = 0; p < 16; p++)
            s += (s.empty() ? "" : " ") + call_text("led", {p, (long)c[p], 100});
        return s;
    }
    // The controls' byte at 6865. It becomes 1 when an override is put on the pads and 0 when they
    // are given back.
    int painted() { return g_controls[6865]; }
};

// Installing a table sends nothing by itself; the next tick does. Replacing a by b goes straight
// to the new colours without a host repaint, which is needed only when the table is removed.
TEST_F(Padled, OverrideIsAppliedOnceAndRemovalGivesThePadsBack) {
    EXPECT_EQ(padled_override(a), 1);
    padled_audio_tick();
    EXPECT_EQ(joined(), leds(a));
    EXPECT_EQ(painted(), 1);
    rec().calls.clear();
    EXPECT_EQ(padled_override(a), 1); // the same table: nothing to do
    padled_audio_tick();
    padled_audio_tick();
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(padled_override(b), 1);
    padled_audio_tick();
    EXPECT_EQ(joined(), leds(b));
    rec().calls.clear();
    EXPECT_EQ(padled_override(nullptr), 1);
    padled_audio_tick();
    EXPECT_EQ(joined(), "paint(1)") << "the host repaints its own colours";
    EXPECT_EQ(painted(), 0);
    EXPECT_EQ(padled_state().applied, 0);
}

TEST_F(Padled, RefusedBeforeTheSetterIsKnownAndTickWaitsForTheObjects) {
    // Undoes the attach made in SetUp, since the refusal can only be seen while the host's LED
    // setter is unknown.
    padled_reset_for_test();
    EXPECT_EQ(padled_override(a), 0);
    padled_attach_for_test(host().base);
    // Breaks the last link of the chain. The table is still accepted and kept, so the tick after
    // the link is back applies it without a second request.
    put64(g_ledobj + 40, 0); // no LED holder yet
    EXPECT_EQ(padled_override(a), 1);
    padled_audio_tick();
    EXPECT_EQ(joined(), "");
    put64(g_ledobj + 40, (uint64_t)g_holder);
    padled_audio_tick();
    EXPECT_EQ(joined(), leds(a));
}

TEST_F(Padled, AWriteInProgressIsNeverAppliedHalfWritten) {
    // Leaves the write open with 8 of the 16 entries involved. The tick runs on this same thread,
    // so it has to skip the table and return; waiting for the writer would hang the test.
    padled_begin_write_for_test(b, 8);
    padled_audio_tick();
    EXPECT_EQ(joined(), "");
    padled_end_write_for_test(b);
    padled_audio_tick();
    EXPECT_EQ(joined(), leds(b));
}

// Walks through the host's own pad-bank selection taking over from an applied table and handing
// the pads back. While it is shown, track colours win over the override.
TEST_F(Padled, StockBankSelectionShowsTrackColoursAndKeepsThemWhenTheOverrideGoes) {
    padled_override(a);
    padled_audio_tick();
    rec().calls.clear();
    g_controls[6864] = 1; // the host shows its pad-bank selection
    rec().answers["trksel_bank_rgb"] = 1;
    // Stands in for the host switching the mode. The recorder changes neither state byte, so the
    // test sets and clears them by hand.
    padled_pbsmode_hook((uint64_t)g_controls, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "mode(1,1)") << "the flag is on before the host's function runs";
    rec().calls.clear();
    padled_audio_tick();
    // The host paints first and the track colours go on top. In the other order the host's paint
    // would cover them.
    EXPECT_EQ(joined(), "paint(1) trksel_bank_rgb() " + leds(g_track_rgb));
    EXPECT_EQ(padled_state().applied, 0);
    rec().calls.clear();
    // Removing the table normally asks for a host repaint. Here the table is no longer applied, so
    // a repaint would wipe the track colours.
    padled_override(nullptr);
    padled_audio_tick();
    EXPECT_EQ(joined(), "") << "the track colours stay";
    padled_pbsmode_hook((uint64_t)g_controls, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(padled_state().stock_select, 0);
    // A table installed while the track colours are up waits until the host has its pads back.
    rec().calls.clear();
    padled_override(a);
    // One byte cleared is not enough. The table waits until 6865 is 0 as well, so it does not mix
    // with the track colours still on the pads.
    g_controls[6864] = 0;
    padled_audio_tick();
    EXPECT_EQ(joined(), "");
    g_controls[6865] = 0;
    padled_audio_tick();
    EXPECT_EQ(joined(), leds(a));
}

TEST_F(Padled, BankRepaintRequestPaintsTrackColoursOnlyWhenNoOverrideIsApplied) {
    // Marks the host's bank colours as being on the pads, without which the request would have
    // nothing to replace.
    g_controls[6865] = 1;
    rec().answers["trksel_bank_rgb"] = 1;
    padled_override(nullptr);
    padled_bank_repaint();
    padled_audio_tick();
    EXPECT_EQ(joined(), "paint(1) trksel_bank_rgb() " + leds(g_track_rgb));
    rec().calls.clear();
    padled_audio_tick();
    EXPECT_EQ(joined(), "") << "one request, one repaint";
    // The host's own paint of another object passes untouched.
    padled_pbs_hook(0x1234, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "paint(0)");
}

// Calls the Pad View hook once per row and checks the colour that reaches the host. The on flag
// picks the rules: with pads being played, bank and mask decide; otherwise the focus, the step
// editor's marks and the host's colour do.
TEST_F(Padled, PadViewColours) {
    alignas(16) static uint8_t se[512];
    memset(se, 0, sizeof se);
    put32(se + 400, 20);        // the step editor's current pad
    se[216] = 1 << 5;           // pad 5 marked
    struct pv_case {
        const char* what;
        // Pads are numbered across banks of sixteen. Bank 1 with mask 0x0005 means pads 16 and 18:
        // 16 gets the sound colour, 17 goes dark, 18 gets the focus colour, and pad 2 goes dark
        // because it belongs to bank 0. A focus of -1 falls back on the step editor's current pad,
        // 20.
        int focus, on, bank, mask;
        int pad;
        uint32_t host, want;
    };
    const pv_case cases[] = {
        {"focused pad while playing pads", 18, 1, 1, 0x0005, 18, 0x123456, 0xff7600},
        {"a pad with sound in the bank", 18, 1, 1, 0x0005, 16, 0x123456, 0x061e28},
        {"a silent pad in the bank", 18, 1, 1, 0x0005, 17, 0x123456, 0},
        {"the same pad number in another bank", 18, 1, 1, 0x0005, 2, 0x123456, 0},
        {"no focus: the step editor's pad", -1, 1, 1, 0x0005, 20, 0x123456, 0xff7600},
        {"off, focused and marked", 5, 0, 0, 0, 5, 0x123456, 0xcc2244},
        {"off, focused, not marked", 6, 0, 0, 0, 6, 0x123456, 0xffffff},
        {"off, another pad in the stock selection colour is dimmed", 5, 0, 0, 0, 7, 0xcc2244,
         0x520e1b},
        {"off, another pad keeps its colour", 5, 0, 0, 0, 7, 0x123456, 0x123456},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        rec().calls.clear();
        padled_pv_pad(c.focus);
        padled_play_pads(c.on, c.bank, c.mask);
        // Shows the step-edit object again for every row, as one sighting serves one Pad View
        // call; the call after the loop has none and passes unchanged.
        padled_se_hook((uint64_t)se);
        // The bits above 32 must not affect the colour comparison or reach the LED.
        padled_pv_hook(0x77, (uint64_t)c.pad, 0xab00000000ull | c.host);
        // Only the last call counts, because a dimmed pad records the dimmer before the light.
        const std::string& last = rec().calls.back();
        EXPECT_EQ(last, call_text("light", {c.pad, (long)c.want}));
    }
    // Without a step-edit object seen on this thread the call passes unchanged.
    rec().calls.clear();
    padled_pv_hook(0x77, 7, 0xcc2244);
    // 13378116 is 0xcc2244 in decimal, the selection colour that would have been dimmed had an
    // object been seen.
    EXPECT_EQ(joined(), "light(7,13378116)");
}

TEST_F(Padled, ARelightOnTheAudioThreadLeavesItsLinesForTheNextCallElsewhere) {
    // Set only around the reset and attach, where the module takes up its debug setting, and
    // removed at once so that later tests do not inherit it.
    setenv("BRINZO_DEBUG", "1", 1);
    padled_reset_for_test();
    padled_attach_for_test(host().base);
    unsetenv("BRINZO_DEBUG");
    fakehost_u64(host(), padled_off::vt_stepedit + 32, (uint64_t)&relight_dimming);
    alignas(16) static uint8_t se[512];
    memset(se, 0, sizeof se);
    // The relight is a virtual call, so the object needs the right function table address in its
    // first 8 bytes.
    put64(se, host().base + padled_off::vt_stepedit);
    se[43] = 1;
    padled_se_hook((uint64_t)se);
    padled_pv_pad(5); // focus on pad 5, pads not played: pad 7 in the selection colour dims
    log_clear();
    // Runs the relight, and with it both hooks, inside the tick. Their log lines have to be held
    // back, since logging could delay the sound.
    padled_audio_tick();
    EXPECT_EQ(log_text(), "") << "nothing logged on the audio thread";
    // The same focus as before: the call serves only to bring out the lines kept from the tick.
    padled_pv_pad(5); // the next call on another thread says what happened
    const std::string log = log_text();
    EXPECT_NE(log.find("padled: Pad View pad 7 dimmed (stock selected, not the row)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("padled: Pad View pad 5 lit"), std::string::npos) << log;
    fakehost_u64(host(), padled_off::vt_stepedit + 32, (uint64_t)&relight);
}

// The module keeps object addresses between calls, so it has to check an object's class again
// right before using it.
TEST_F(Padled, RelightAndRiruvePadsGoThroughLiveObjectsOnly) {
    alignas(16) static uint8_t se[64], rp[64];
    put64(se, host().base + padled_off::vt_stepedit);
    se[43] = 1;
    padled_se_hook((uint64_t)se);
    padled_pv_pad(3);
    padled_audio_tick();
    EXPECT_EQ(joined(), "relight()");
    rec().calls.clear();
    // The focus request is made as before, but the first word no longer matches the step editor's
    // table. Calling through 0x4444 would crash.
    put64(se, 0x4444); // the object changed class
    padled_pv_pad(4);
    padled_audio_tick();
    EXPECT_EQ(joined(), "");

    put64(rp, host().base + padled_off::vt_riruve_pads);
    // An address that is not a RIRUVE-pads object must not be remembered, so the repaint request
    // that follows has nothing to act on.
    padled_ppl_hook(0x9999); // not the RIRUVE-pads object
    padled_riruve_repaint();
    padled_audio_tick();
    EXPECT_EQ(joined(), "");
    padled_ppl_hook((uint64_t)rp);
    padled_riruve_repaint();
    padled_audio_tick();
    EXPECT_EQ(joined(), "riruve_pads()");
}

// Covers the button LEDs that change while Pad Mix is shown. The effect depends on both the mode
// and the screen's number, which the module reads through the object it was given.
TEST_F(Padled, ButtonLedsUnderPadMix) {
    alignas(16) static uint8_t obj[128], screen[256], o48[512], o24[9000], job[32];
    put64(obj + 64, (uint64_t)screen);
    put64(obj + 48, (uint64_t)o48);
    put64(obj + 24, (uint64_t)o24);
    put32(screen + 216, 0x3080);
    put32(screen + 128, 0x20a7);
    o48[475] = 1;
    o24[8864] = 1;
    // Without the mode the host's refresh passes with no extra LED call. The hook also learns the
    // object here, which padled_padfx_mode needs later, as it gets only a number.
    padled_refresh_hook((uint64_t)obj, 0, 0, 0, 0, 0, 0, 0); // Pad Mix not shown yet
    EXPECT_EQ(joined(), "refresh()");
    rec().calls.clear();
    padled_padfx_mode(1);
    ASSERT_EQ(ui_queue().size(), 1u);
    run_ui();
    // The job runs the host's refresh first and sets the button afterwards; the reverse order
    // would let the refresh overwrite it.
    EXPECT_EQ(joined(), call_text("refresh", {}) + " " +
                            call_text("button", {(long)(((uint64_t)o24 + 8520) & 0xffff), 3}));
    rec().calls.clear();
    put32(job + 16, 2);
    padled_ssjob_hook((uint64_t)job, 0, 0, 0, 0, 0, 0, 0);
    // The job held state 2 and the host sees 1, so the word was changed before the host's function
    // read it.
    EXPECT_EQ(joined(), "ssjob(1)");
    // Another screen: the host's own state.
    rec().calls.clear();
    put32(screen + 128, 0x20a5);
    // Stored afresh, so this check does not depend on what the first call left in the job.
    put32(job + 16, 2);
    padled_ssjob_hook((uint64_t)job, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "ssjob(2)");
    // The mode is already 1. A repeated call must not fill the queue.
    padled_padfx_mode(1); // no change: no job
    EXPECT_TRUE(ui_queue().empty());
}

// AArch64 passes the first eight whole-number arguments in x0 to x7. A wrap that declares fewer
// could hand the host leftovers in the others.
TEST_F(Padled, WrapsHandTheHostEveryArgumentRegister) {
    // A real, zeroed buffer is needed because the ssjob recorder reads the word at offset 16 of
    // its first argument.
    alignas(8) uint8_t object[64] = {};
    const uint64_t o = (uint64_t)object;
    using hook = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t);
    const struct {
        const char* name;
        hook fn;
    } wraps[] = {{"pbs", padled_pbs_hook},
                 {"pbsmode", padled_pbsmode_hook},
                 {"ssjob", padled_ssjob_hook},
                 {"refresh", padled_refresh_hook}};
    for (const auto& w : wraps) {
        memset(g_args, 0, sizeof g_args);
        // Seven different values, so that swapped registers show up as well as lost ones.
        w.fn(o, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
        const uint64_t want[8] = {o, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        for (int i = 0; i < 8; i++) EXPECT_EQ(g_args[i], want[i]) << w.name << " x" << i;
    }
}

TEST_F(Padled, PalettePutsBrightAndDimColoursOnThePads) {
    // Palette number 1 takes track colours 8 to 15 and shows each twice: at 50 percent on pads 1
    // to 8 and at 10 percent on pads 9 to 16, counted from 1.
    padled_palette(1, 50, 10);
    padled_audio_tick();
    uint32_t want[16];
    for (int t = 1; t <= 8; t++) {
        const uint32_t c = track_colour_rgb(8 + t - 1);
        want[t - 1] = colour_scale(c, 0.5f);
        want[t + 7] = colour_scale(c, 0.1f);
    }
    EXPECT_EQ(joined(), leds(want));
    // For colour 8, 0x6d0909, half is 360404. A tenth turns 109 into 10 and 9 into 0, giving
    // 0a0000.
    EXPECT_NE(log_text().find("ledpal: pad 1/9 Name 6d0909 -> 360404 / 0a0000\n"),
              std::string::npos)
        << log_text();
    rec().calls.clear();
    // Number 3 switches the palette off, so the pads go back to the host with a repaint.
    padled_palette(3, 100, 10);
    padled_audio_tick();
    EXPECT_EQ(joined(), "paint(1)");
    EXPECT_NE(log_text().find("ledpal: off\n"), std::string::npos);
}

// Reports all frames as written, so the caller sees a successful write without any sound device.
snd_pcm_sframes_t quiet(snd_pcm_t*, const void*, snd_pcm_uframes_t n) { return (long)n; }

TEST_F(Padled, ThePlaybackWriteIsTheTick) {
    pcm_next_init();
    // pcm_next() is shared by the whole process, so the previous function is kept and put back
    // before the check.
    auto real = pcm_next().writei.exchange(quiet);
    padled_override(a);
    int16_t buf[8] = {};
    // The handle is never followed, because quiet() ignores it. The write alone, with no direct
    // tick call, must put the table on the pads.
    snd_pcm_writei(reinterpret_cast<snd_pcm_t*>(0x1000), buf, 4);
    pcm_next().writei.store(real);
    EXPECT_EQ(joined(), leds(a));
}

// Runs the real installation against a bare fake host, so it does without the fixture, which
// attaches the module by another way.
TEST(PadledInit, HooksInTheirOrderAndTheSsjobStop) {
    test_root root;
    fake_host h = fakehost_create();
    const uint32_t paciasp = 0xd503233f;
    // Gives these five offsets the instruction that begins a function, which the installer looks
    // for. ssjob is left out deliberately. refresh does get one, so its absence from the log can
    // only come from the stop at ssjob.
    for (uint64_t off : {padled_off::ppl, padled_off::bank_paint, padled_off::bank_mode,
                         padled_off::se, padled_off::refresh})
        fakehost_word(h, off, paciasp);
    // The Pad View hook replaces a call inside a function, so it needs a branch to the expected
    // target at that place instead of a function entry.
    fakehost_bl(h, padled_off::pv_site, padled_off::pv_callee);
    padled_init(h.base); // "padled_ssjob" finds no function entry
    std::string log = log_text();
    // The log is written in order of installation, so comparing positions in the text compares the
    // order of the hooks.
    auto at = [&](const char* s) { return log.find(s); };
    EXPECT_LT(at("padled_ppl: capture installed"), at("padled_pbs: wrap installed"));
    EXPECT_LT(at("padled_pbs: wrap installed"), at("padled_pbsmode: wrap installed"));
    EXPECT_LT(at("padled_pbsmode: wrap installed"), at("padled_se: capture installed"));
    EXPECT_LT(at("padled_se: capture installed"), at("padled_pv: call hook installed"));
    EXPECT_NE(at("padled_ssjob: 0x"), std::string::npos);
    EXPECT_EQ(at("padled_refresh"), std::string::npos) << "refresh is not tried without ssjob";
    // Has to come before the host is destroyed, as the module still holds addresses inside it.
    padled_reset_for_test();
    fakehost_destroy(h);
}

} // namespace
