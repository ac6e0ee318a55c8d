#include "core/log.h"
#include "core/start.h"
#include "sampling/shortcuts.h"
#include "testenv.h"
#include "standin.h"
#include "world.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A plain token here: host_pad() compares it to see that the relay hands on the parser it was
// given.
constexpr uint64_t k_parser = 0x7000;
uint8_t g_event[32];

// The host's pad function: which pad the relayed event acts on, and whether the relaying flag
// was up while it ran (so the pad dispatcher let it through).
uint64_t host_pad(uint64_t parser, uint64_t pad, uint64_t event) {
    char line[64];
    // A wrong parser or event adds " ?" to the record, so a relay that mixes up its arguments
    // fails the string comparison. pad counts from 0, so stock pad 4 is recorded as "hostpad 3".
    snprintf(line, sizeof line, "hostpad %d%s%s", (int)pad, shortcuts_relaying() ? " relaying" : "",
             parser == k_parser && event == addr(g_event) ? "" : " ?");
    rec(line);
    return 0;
}

uint64_t g_query_args[4];
uint64_t countin_query(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    g_query_args[0] = a, g_query_args[1] = b, g_query_args[2] = c, g_query_args[3] = d;
    rec("stock countin");
    return 0x101; // true, with junk above the answer byte
}

struct Shortcuts : ::testing::Test {
    test_root root;
    uint8_t bytes[3] = {};
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), shortcuts_off::pad_fn, host_pad);
        fakehost_fn(host(), shortcuts_off::countin_query, countin_query);
        // The call must be in place before shortcuts_init(), which refuses the site when it does
        // not find the expected BL there.
        fakehost_bl(host(), shortcuts_off::countin_site, shortcuts_off::countin_query);
        shortcuts_init(host().base);
        shortcuts_reset_for_test();
        g_w = world{};
        clear_calls();
        log_clear();
    }
    // pad counts from 0, while g_w.shortcut and the log count from 1: send(1, ...) is PAD 2, sends
    // note 0x25 and uses shortcut[2].
    int send(int pad, uint8_t status, uint8_t velocity, int shift) {
        bytes[0] = status;
        bytes[1] = (uint8_t)(0x24 + pad);
        bytes[2] = velocity;
        return shortcuts_pad(k_parser, pad, addr(g_event), addr(bytes), shift);
    }
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
};

// The press starts a relay that lasts until the release of that pad. If SHIFT were asked for
// again, letting go of it first would leave the host with a press on pad 4 and no release.
TEST_F(Shortcuts, CountInOnAnotherPadRelaysItsEventsAsPad4) {
    g_w.shortcut[2] = SC_COUNTIN;
    EXPECT_EQ(send(1, 0x90, 100, 1), 1);
    EXPECT_TRUE(has("shortcuts: Count-In on SHIFT+PAD 2 -> stock pad 4\n"));
    EXPECT_EQ(send(1, 0xA0, 40, 1), 1);  // pressure while held goes along
    EXPECT_EQ(send(1, 0x90, 0, 0), 1);   // the release too, SHIFT up or not
    // host_pad() saw the flag up during its call; between events it is down again.
    EXPECT_EQ(shortcuts_relaying(), 0);
    EXPECT_EQ(joined(), "tuner_close hostpad 3 relaying hostpad 3 relaying hostpad 3 relaying");
    clear_calls();
    EXPECT_EQ(send(1, 0x90, 0, 0), 0); // nothing left to relay
    EXPECT_EQ(send(1, 0xA0, 40, 0), 0);
    // A note-off ends it as a zero-velocity note-on does.
    EXPECT_EQ(send(1, 0x91, 90, 1), 1);
    // 0x81 is a note-off, so its velocity of 64 does not make it a press. The low nibble is the
    // channel, the same in this press and release.
    EXPECT_EQ(send(1, 0x81, 64, 1), 1);
    EXPECT_EQ(joined(), "tuner_close hostpad 3 relaying hostpad 3 relaying");
}

TEST_F(Shortcuts, CountInOnPad4ItselfIsTheHostsOwn) {
    g_w.shortcut[4] = SC_COUNTIN;
    // Index 3 is stock pad 4 already, so there is nothing to relay: press and release both go back
    // with 0.
    EXPECT_EQ(send(3, 0x90, 100, 1), 0);
    EXPECT_EQ(send(3, 0x90, 0, 1), 0);
    EXPECT_EQ(joined(), "tuner_close");
}

TEST_F(Shortcuts, ReleaseIsSwallowedAfterAShortcutRanEvenWithShiftUp) {
    g_w.shortcut[5] = SC_OFF;
    // Off does nothing but still takes the press, so the host must not get the pressure or release
    // that follows. The first release ends this, which is why the second returns 0.
    EXPECT_EQ(send(4, 0x90, 100, 1), 1);
    EXPECT_TRUE(has("shortcuts: Off on SHIFT+PAD 5\n"));
    EXPECT_EQ(send(4, 0xA0, 10, 0), 1); // pressure of the taken press
    EXPECT_EQ(send(4, 0x90, 0, 0), 1);
    EXPECT_EQ(send(4, 0x90, 0, 0), 0);
    EXPECT_EQ(joined(), "tuner_close"); // nothing relayed
}

TEST_F(Shortcuts, PressesLeftToTheHost) {
    g_w.shortcut[3] = SC_MIXER;
    EXPECT_EQ(send(2, 0x90, 100, 0), 0); // no SHIFT
    EXPECT_EQ(joined(), "");
    g_w.question = 1;
    EXPECT_EQ(send(2, 0x90, 100, 1), 0); // a Question showing: not even the tuner closes
    EXPECT_EQ(joined(), "");
    g_w.question = 0;
    EXPECT_EQ(send(8, 0x90, 100, 1), 0); // SHIFT+PAD 9 has no shortcut setting
    EXPECT_EQ(send(8, 0x90, 0, 1), 0);
    // The one tuner_close comes from the SHIFT+PAD 9 press: the tuner closes even where no
    // shortcut is found, and the release adds nothing.
    EXPECT_EQ(joined(), "tuner_close");
    clear_calls();
    EXPECT_EQ(send(16, 0x90, 100, 1), 0); // not a pad
    EXPECT_EQ(shortcuts_pad(k_parser, 2, addr(g_event), 0, 1), 0); // unreadable bytes
    EXPECT_EQ(joined(), "");
}

TEST_F(Shortcuts, Pad8RunsTheSettingsPageLogicWithAnyFunction) {
    EXPECT_EQ(send(7, 0x90, 100, 1), 0); // Stock: the host opens MIDI Config
    EXPECT_EQ(joined(), "tuner_close pad8_press");
    clear_calls();
    g_w.shortcut[8] = SC_TUNER;
    EXPECT_EQ(send(7, 0x90, 100, 1), 1); // a Tuner shortcut leaves the tuner to itself
    // No tuner_close comes first here: after a close, the toggle would open the tuner again
    // instead of shutting it.
    EXPECT_EQ(joined(), "pad8_press tuner_toggle");
    EXPECT_TRUE(has("shortcuts: Tuner on SHIFT+PAD 8\n"));
}

TEST_F(Shortcuts, EachFunctionRunsItsAction) {
    struct {
        int fn;
        const char* calls;
        const char* log;
    } cases[] = {
        {SC_FOLLOW, "", "shortcuts: Follow on SHIFT+PAD 3\n"},
        {SC_PAD_VIEW, "stepscr_view 0 note 7/127 note 7/0", "shortcuts: Pad View on SHIFT+PAD 3\n"},
        {SC_MIXER, "padmix_force note 1/127 note 1/0", "shortcuts: Pad Mix on SHIFT+PAD 3\n"},
        {SC_INPUT_CONFIG, "padmix_mode 0x30f1 note 1/127 note 1/0",
         "shortcuts: Input Config on SHIFT+PAD 3\n"},
        {SC_PAD_FX, "padmix_mode 0x20a5 note 1/127 note 1/0", "shortcuts: Pad FX on SHIFT+PAD 3\n"},
        {SC_TUNER, "tuner_toggle", "shortcuts: Tuner on SHIFT+PAD 3\n"},
        {SC_OFF, "", "shortcuts: Off on SHIFT+PAD 3\n"},
        {SC_COUNTIN, "", "shortcuts: Off on SHIFT+PAD 3\n"},
        {42, "", "shortcuts: Off on SHIFT+PAD 3\n"},
    };
    // Pad index 2 is logged as PAD 3. Count-In ends up as Off here because relaying needs the
    // event, which shortcuts_pad() receives and shortcuts_run() does not. An unknown value such as
    // 42 falls back to Off too.
    for (const auto& c : cases) {
        clear_calls();
        log_clear();
        shortcuts_run(k_parser, c.fn, 2);
        EXPECT_EQ(joined(), c.calls) << c.fn;
        EXPECT_EQ(log_text(), c.log) << c.fn;
        EXPECT_EQ(ui_pending(), c.fn == SC_FOLLOW ? 1u : 0u) << c.fn;
        // Follow has left a job in the queue; running it here lets the next row count ui_pending()
        // from 0.
        run_ui();
    }
    clear_calls();
    log_clear();
    shortcuts_button(k_parser, SC_MIXER);
    EXPECT_EQ(joined(), "padmix_force note 1/127 note 1/0");
    EXPECT_EQ(log_text(), "shortcuts: Pad Mix on SHIFT+RIRUVE\n");
}

TEST_F(Shortcuts, FollowJobFlipsTheSettingAndShowsThePopup) {
    g_w.shortcut[1] = SC_FOLLOW;
    EXPECT_EQ(send(0, 0x90, 100, 1), 1);
    EXPECT_EQ(joined(), "tuner_close"); // the setting changes on the UI thread only
    ASSERT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "tuner_close set_follow 1 popup Pad/Track View|Follow Playhead");
    clear_calls();
    standin_popup_available(0); // the host has no popup to show it with
    shortcuts_run(k_parser, SC_FOLLOW, -1);
    run_ui();
    EXPECT_EQ(joined(), "set_follow 0 popup Pad/Track View|Follow Cursor");
    EXPECT_TRUE(has("shortcuts: Follow 0: no stock popup\n"));
}

TEST_F(Shortcuts, CountInAtStartFollowsTheSetting) {
    g_w.countin = 0;
    // The setting decides the result, but the stock query still runs with the caller's arguments.
    // Its 0x101 counts as 1 in the log, since 0x101 & 0xff = 1.
    EXPECT_EQ(shortcuts_countin_start(11, 22, 33, 44), 0u);
    EXPECT_EQ(joined(), "stock countin");
    EXPECT_EQ(g_query_args[0], 11u);
    EXPECT_EQ(g_query_args[3], 44u);
    EXPECT_TRUE(has("shortcuts: Count-In at start 0 (stock settings 1)\n"));
    g_w.countin = 1;
    EXPECT_EQ(shortcuts_countin_start(0, 0, 0, 0), 1u);
    EXPECT_TRUE(has("shortcuts: Count-In at start 1 (stock settings 1)\n"));
}

TEST(ShortcutsInit, PlacesTheCountInRedirectOnlyOverTheExpectedCall) {
    test_root root;
    lay_host();
    fakehost_word(host(), shortcuts_off::countin_site, 0xd503201f); // not the BL
    EXPECT_NE(shortcuts_init(host().base), 0);
    EXPECT_NE(log_text().find("countin_start: 0x"), std::string::npos);
    EXPECT_NE(log_text().find("not the expected BL"), std::string::npos);
    log_clear();
    fakehost_bl(host(), shortcuts_off::countin_site, shortcuts_off::countin_query);
    // The refusal is not remembered: once the BL is there, the same init succeeds.
    EXPECT_EQ(shortcuts_init(host().base), 0);
    EXPECT_NE(log_text().find("countin_start: call hook installed"), std::string::npos)
        << log_text();
}

} // namespace
