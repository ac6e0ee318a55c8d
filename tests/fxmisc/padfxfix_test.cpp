// Pad FX Fixed: latching pads, the fixed level from the fader, leaving the screen, and the
// process wrap's releases and refreshes.
#include "effects/padfxfix.h"
#include "fixture.h"
#include "screen/settings.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Expected texts come from the same function as the recorded ones, so both are rounded to three
// decimals alike: 64 / 127 reads 0.504 on either side. Text beyond 63 characters would be cut off.
std::string fmt(const char* name, int pad, float v) {
    char b[64];
    snprintf(b, sizeof b, "%s(%d,%.3f)", name, pad, v);
    return b;
}
uint64_t host_release(uint64_t, int pad) {
    note_call("release(" + std::to_string(pad) + ")");
    return 0;
}
uint64_t host_pressure(uint64_t, int pad, float v) {
    note_call(fmt("pressure", pad, v));
    return 0;
}
uint64_t host_press(uint64_t, int pad, float v) {
    note_call(fmt("press", pad, v));
    return 0;
}
uint64_t host_leave(uint64_t) {
    note_call("leave");
    return 0;
}
// Records the sum of its four arguments, which shows that they were all passed on: 1, 2, 3 and 4
// give process(10). Arguments in the wrong order would go unnoticed.
uint64_t host_process(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    note_call("process(" + std::to_string(a + b + c + d) + ")");
    return 0;
}

// Global because the module gets a plain function pointer, which can't carry state of its own.
int g_shown = 1;
int padfx_shown() { return g_shown; }

// The handler and the chain of host objects behind it to the per-pad effects.
struct pad_fx_host {
    // The path runs from the handler at +0x40 to the owner, from there at +0x88 to the engine, at
    // +0xd0 to the pads object, and from +0x1d0 on to sixteen effect pointers. These end at 0x250,
    // inside the 0x260 bytes. Engine and pads also carry a class pointer, which lets the module
    // check what it has reached.
    mem handler{0x100}, owner{0x100}, engine{0x100}, pads{0x260};
    mem fx[16] = {mem(0x20), mem(0x20), mem(0x20), mem(0x20), mem(0x20), mem(0x20),
                  mem(0x20), mem(0x20), mem(0x20), mem(0x20), mem(0x20), mem(0x20),
                  mem(0x20), mem(0x20), mem(0x20), mem(0x20)};
    pad_fx_host() {
        const uint64_t base = fx_host().base;
        handler.put<uint64_t>(0x40, owner.at());
        owner.put<uint64_t>(0x88, engine.at());
        engine.put<uint64_t>(0, base + padfxfix_off::vt_engine);
        engine.put<uint64_t>(0xd0, pads.at());
        pads.put<uint64_t>(0, base + padfxfix_off::vt_pads);
        for (int p = 0; p < 16; p++) pads.put<uint64_t>(0x1d0 + 8 * p, fx[p].at());
    }
    uint64_t h() { return handler.at(); }
    // This byte marks an effect whose pad keeps the host's own press and release behaviour and is
    // not latched.
    void pass_through(int pad, int on) { fx[pad].put<uint8_t>(0x10, on ? 1 : 0); }
    // A value of 0 means the effect has ended in the host; the module reads it when it rebuilds
    // the active mask.
    void running(int pad, float v) { fx[pad].put<float>(0x14, v); }
};

struct Padfxfix : ::testing::Test {
    test_root root;
    pad_fx_host hx;
    // The reset comes before the attach because it also forgets the attached base. The shown
    // callback is set after it for the same reason, and the setting starts as off so that tests
    // turn it on themselves.
    void SetUp() override {
        const fake_host& h = fx_host();
        fakehost_fn(h, padfxfix_off::release, host_release);
        fakehost_fn(h, padfxfix_off::pressure, host_pressure);
        fakehost_fn(h, padfxfix_off::press, host_press);
        fakehost_fn(h, padfxfix_off::leave, host_leave);
        fakehost_fn(h, padfxfix_off::process, host_process);
        padfxfix_reset_for_test();
        padfxfix_attach_for_test(h.base, 1);
        padfxfix_set_padfx_shown_for_test(padfx_shown);
        g_shown = 1;
        settings_set_padfx_fixed(0);
        calls().clear();
    }
    void TearDown() override {
        settings_set_padfx_fixed(0);
        padfxfix_reset_for_test();
    }
    // Enough process calls that the active mask is rebuilt once.
    void process_round() {
        // The rebuild comes once every 32 calls, so 32 in a row contain exactly one, wherever the
        // count stood before.
        for (int i = 0; i < 32; i++) padfxfix_process(1, 2, 3, 4);
    }
};

// With the setting off, calls reach the host unchanged, but a press still sets the pad's bit in
// passed and a release clears it. Pad 19 lands on bit 3, since 19 % 16 = 3, while the host still
// gets 19.
TEST_F(Padfxfix, SettingOffIsStockAndOnlyRecordsPassedPads) {
    padfxfix_press(hx.h(), 3, 0.5f);
    padfxfix_pressure(hx.h(), 3, 0.7f);
    EXPECT_EQ(padfxfix_state().passed, 1u << 3);
    padfxfix_release(hx.h(), 3);
    padfxfix_press(hx.h(), 19, 0.25f); // pads beyond 15 share the mask bit of pad % 16
    EXPECT_EQ(padfxfix_state().passed, 1u << 3);
    EXPECT_EQ(calls_text(),
              "press(3,0.500) pressure(3,0.700) release(3) press(19,0.250)");
    EXPECT_EQ(padfxfix_state().held, 0u);
}

// The first press latches the pad. Its release and pressure are dropped so that the effect keeps
// running after the finger lifts. The second press reaches the host as a release, and its own
// value, 0.8, goes nowhere.
TEST_F(Padfxfix, SettingOnLatchesAndASecondPressReleases) {
    settings_set_padfx_fixed(1);
    padfxfix_press(hx.h(), 3, 0.4f);
    EXPECT_EQ(padfxfix_state().held, 1u << 3);
    padfxfix_release(hx.h(), 3);
    padfxfix_pressure(hx.h(), 3, 0.9f);
    EXPECT_EQ(calls_text(), "press(3,0.400)") << "no level yet: the press's own value; "
                                                 "release and pressure dropped";
    padfxfix_press(hx.h(), 3, 0.8f);
    EXPECT_EQ(calls_text(), "press(3,0.400) release(3)");
    EXPECT_EQ(padfxfix_state().held, 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find("padfxfix: pad 3 held\n"), std::string::npos) << log;
    EXPECT_NE(log.find("padfxfix: pad 3 off\n"), std::string::npos) << log;
}

TEST_F(Padfxfix, PassThroughEffectsKeepStockBehaviour) {
    settings_set_padfx_fixed(1);
    hx.pass_through(5, 1);
    padfxfix_press(hx.h(), 5, 0.3f);
    padfxfix_pressure(hx.h(), 5, 0.6f);
    padfxfix_release(hx.h(), 5);
    EXPECT_EQ(calls_text(), "press(5,0.300) pressure(5,0.600) release(5)");
    EXPECT_EQ(padfxfix_state().held, 0u);
    EXPECT_EQ(padfxfix_state().passed, 0u) << "the release cleared its passed bit";
    // A chain object of another class: the pad latches as if its effect were not of that kind.
    hx.engine.put<uint64_t>(0, fx_host().base + 0x100);
    calls().clear();
    // The flag byte is still set, but it can't be reached through an engine with the wrong class
    // pointer, so the same press that passed through before now latches.
    padfxfix_press(hx.h(), 5, 0.3f);
    EXPECT_EQ(padfxfix_state().held, 1u << 5);
}

// A fader move only stores the level. The next process call sends it to the latched pads in rising
// order and then calls the host, so pressure reaches the host only from within process. A level
// from 0 to 127 is sent as a fraction: 64 / 127 = 0.504.
TEST_F(Padfxfix, TheFaderSetsOneLevelForEveryLatchedPad) {
    settings_set_padfx_fixed(1);
    padfxfix_press(hx.h(), 1, 0.9f);
    padfxfix_press(hx.h(), 4, 0.2f);
    calls().clear();
    EXPECT_EQ(padfxfix_cc(20, 64), 1);
    EXPECT_EQ(padfxfix_state().fixed_level, 64);
    padfxfix_process(1, 1, 1, 1);
    EXPECT_EQ(calls_text(), fmt("pressure", 1, 64 / 127.0f) + " " + fmt("pressure", 4, 64 / 127.0f) +
                                " process(4)");
    calls().clear();
    padfxfix_process(1, 1, 1, 1);
    EXPECT_EQ(calls_text(), "process(4)") << "sent once per change";
    // Picked up, the fader moves the level on.
    EXPECT_EQ(padfxfix_cc(20, 70), 1);
    EXPECT_EQ(padfxfix_state().fixed_level, 70);
    // A newly latched pad takes the fixed level, not its press value.
    calls().clear();
    // Pad 9 starts at 70 / 127 = 0.551, equal to the pads latched before it, although it was
    // pressed with 0.1.
    padfxfix_press(hx.h(), 9, 0.1f);
    EXPECT_EQ(calls_text(), fmt("press", 9, 70 / 127.0f));
}

// The first case meets every condition and each of the others breaks just one. A fader move that
// isn't taken returns 0, which leaves it to the host, and the level keeps its unset value of -1.
TEST_F(Padfxfix, TheFaderIsTakenOnlyOnThePadFxScreenWithTheSettingOn) {
    struct {
        const char* name;
        int controller, fixed, shown, installed, taken;
    } cases[] = {
        {"fader, all set", 20, 1, 1, 1, 1},     {"another controller", 16, 1, 1, 1, 0},
        {"setting off", 20, 0, 1, 1, 0},        {"Pad FX screen not up", 20, 1, 0, 1, 0},
        {"process wrap not placed", 20, 1, 1, 0, 0},
    };
    for (auto& c : cases) {
        padfxfix_reset_for_test();
        // The attach is skipped for the last case. Since process is what sends the level, taking
        // the fader without it would swallow the move with no effect.
        if (c.installed) padfxfix_attach_for_test(fx_host().base, 0);
        padfxfix_set_padfx_shown_for_test(padfx_shown);
        settings_set_padfx_fixed(c.fixed);
        g_shown = c.shown;
        EXPECT_EQ(padfxfix_cc(c.controller, 50), c.taken) << c.name;
        EXPECT_EQ(padfxfix_state().fixed_level, c.taken ? 50 : -1) << c.name;
    }
}

// Toggling only notes that releases are due. The process call makes them, lowest pad first and
// before the host's own processing, and clears held. Turning the setting on again later doesn't
// bring the latches back.
TEST_F(Padfxfix, TurningTheSettingOffReleasesEveryLatchedPadAtTheNextProcess) {
    settings_set_padfx_fixed(1);
    padfxfix_press(hx.h(), 2, 0.5f);
    padfxfix_press(hx.h(), 7, 0.5f);
    calls().clear();
    padfxfix_toggle();
    EXPECT_EQ(settings_padfx_fixed(), 0);
    EXPECT_NE(log_text().find("padfxfix: Fixed off\n"), std::string::npos);
    EXPECT_EQ(calls_text(), "") << "nothing until the process call";
    padfxfix_process(0, 0, 0, 0);
    EXPECT_EQ(calls_text(), "release(2) release(7) process(0)");
    EXPECT_EQ(padfxfix_state().held, 0u);
    padfxfix_toggle();
    EXPECT_EQ(settings_padfx_fixed(), 1);
    EXPECT_NE(log_text().find("padfxfix: Fixed on\n"), std::string::npos);
}

// The host's leave runs first and the levels follow, because a level sent earlier could be undone
// by it. No fader level is set here, so each pad gets the value of its own press. The log shows
// the mask in hex: bits 6 and 11 are 0x40 + 0x800 = 0x840.
TEST_F(Padfxfix, LeavingKeepsLatchedPadsAndResendsTheirLevels) {
    settings_set_padfx_fixed(1);
    padfxfix_press(hx.h(), 6, 0.25f);
    padfxfix_press(hx.h(), 11, 0.75f);
    calls().clear();
    padfxfix_leave(hx.h());
    EXPECT_EQ(calls_text(), "leave " + fmt("pressure", 6, 0.25f) + " " + fmt("pressure", 11, 0.75f));
    EXPECT_EQ(padfxfix_state().held, (1u << 6) | (1u << 11));
    EXPECT_NE(log_text().find("padfxfix: leave (held 840, keep 840)\n"), std::string::npos)
        << log_text();
    // With the setting off, leaving forgets them; stock ends the effects itself.
    settings_set_padfx_fixed(0);
    calls().clear();
    padfxfix_leave(hx.h());
    EXPECT_EQ(calls_text(), "leave");
    EXPECT_EQ(padfxfix_state().held, 0u);
}

// The rebuild compares the latches with what really runs. Only pad 0 has a running value, so after
// the 32nd call active is 1 and pad 8, which was latched but isn't running, drops out of held.
// Until then padfxfix_on stays 0, even with two pads latched.
TEST_F(Padfxfix, EveryThirtySecondProcessCallRebuildsTheActiveMask) {
    settings_set_padfx_fixed(1);
    padfxfix_press(hx.h(), 0, 0.5f);
    padfxfix_press(hx.h(), 8, 0.5f);
    hx.running(0, 0.5f);
    EXPECT_EQ(padfxfix_on(), 0);
    for (int i = 0; i < 31; i++) padfxfix_process(0, 0, 0, 0);
    EXPECT_EQ(padfxfix_on(), 0) << "not yet rebuilt";
    padfxfix_process(0, 0, 0, 0);
    EXPECT_EQ(padfxfix_on(), 1);
    EXPECT_EQ(padfxfix_state().active, 1u);
    EXPECT_EQ(padfxfix_state().held, 1u) << "pad 8's effect ended in the host";
    hx.running(0, 0);
    process_round();
    EXPECT_EQ(padfxfix_on(), 0);
    // No per-pad effect at all (an unreadable table): latches stay.
    padfxfix_press(hx.h(), 3, 0.5f);
    // With all sixteen pointers at 0 there is nothing to compare with, so the rebuild leaves held
    // alone. Had the pointers stayed in place, pad 3 would have been dropped like pad 8, as it has
    // no running value either.
    for (int p = 0; p < 16; p++) hx.pads.put<uint64_t>(0x1d0 + 8 * p, 0);
    process_round();
    EXPECT_EQ(padfxfix_state().held, 1u << 3);
}

// Turning the setting off asks for releases at the next process call. If turning it on again left
// that request standing, pad 4, latched afterwards, would be released at once.
TEST_F(Padfxfix, AReleaseRequestWithdrawnByTurningBackOnSparesLaterLatches) {
    settings_set_padfx_fixed(1);
    padfxfix_toggle(); // off, with nothing latched and no process call since
    padfxfix_toggle(); // on again
    padfxfix_press(hx.h(), 4, 0.5f);
    calls().clear();
    padfxfix_process(1, 2, 3, 4);
    EXPECT_EQ(calls_text(), "process(10)");
    EXPECT_EQ(padfxfix_state().held, 1u << 4);
}

// The wraps are placed in the order release, pressure, press, leave, process, and the first
// failure stops the rest. Press has no suitable word here, so leave and process aren't tried
// although theirs would fit, and their names don't appear in the log.
TEST(PadfxfixInit, TheFirstRefusedWrapEndsTheChain) {
    test_root root;
    padfxfix_reset_for_test();
    fake_host h = fakehost_create();
    fakehost_word(h, padfxfix_off::release, 0xd503233f);
    fakehost_word(h, padfxfix_off::pressure, 0xd503233f);
    fakehost_word(h, padfxfix_off::leave, 0xd503233f); // placeable, but after the refused press
    fakehost_word(h, padfxfix_off::process, 0xd503233f);
    padfxfix_init(h.base);
    const std::string log = log_text();
    EXPECT_NE(log.find("padfxfix_release: wrap installed"), std::string::npos) << log;
    EXPECT_NE(log.find("padfxfix_pressure: wrap installed"), std::string::npos) << log;
    EXPECT_NE(log.find("padfxfix_press: 0x"), std::string::npos) << log;
    EXPECT_EQ(log.find("padfxfix_leave"), std::string::npos) << log;
    EXPECT_EQ(log.find("padfxfix_process"), std::string::npos) << log;
    // Setting and screen are made right for the fader, so the unplaced process wrap is the only
    // reason left for refusing it.
    settings_set_padfx_fixed(1);
    padfxfix_set_padfx_shown_for_test(padfx_shown);
    g_shown = 1;
    EXPECT_EQ(padfxfix_cc(20, 64), 0) << "without the process wrap the fader stays the host's";
    EXPECT_EQ(padfxfix_on(), 0);
    settings_set_padfx_fixed(0);
    // Forgets the base and the two placed wraps before the memory they belong to is destroyed.
    padfxfix_reset_for_test();
    fakehost_destroy(h);
}

} // namespace
