/*
 * Sends MIDI bytes through snd_rawmidi_write and snd_rawmidi_close and checks what comes out on
 * the far side. wire and closed are swapped in as the next functions and log into g_wire and
 * g_closed, while btnled_stock_values shows what the module remembered of the host's own values.
 * The module's state outlives a test, so SetUp resets it and empties the logs, and TearDown puts
 * the saved next functions back.
 */
#include "screen/btnled.h"
#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

extern "C" int settings_pad_brightness();

namespace {

int g_percent = 100;
struct wire_write {
    snd_rawmidi_t* handle;
    std::vector<uint8_t> bytes;
};
std::vector<wire_write> g_wire;

// The recording stand-in for the raw-MIDI device.
ssize_t wire(snd_rawmidi_t* h, const void* b, size_t n) {
    auto* p = static_cast<const uint8_t*>(b);
    // The bytes are copied because the caller's buffer need not outlive the call. An empty write
    // still adds an entry, with no bytes, so tests can count calls as well as content.
    g_wire.push_back({h, std::vector<uint8_t>(p, p + n)});
    return (ssize_t)n;
}

std::vector<snd_rawmidi_t*> g_closed;
int closed(snd_rawmidi_t* h) {
    g_closed.push_back(h);
    return 0;
}

// These addresses serve as identities to compare; the fakes store them and do not dereference
// them.
snd_rawmidi_t* const k_surface = reinterpret_cast<snd_rawmidi_t*>(0x5100);
snd_rawmidi_t* const k_other = reinterpret_cast<snd_rawmidi_t*>(0x5200);

// Builds one twelve-byte sysex message: the pad number sits at index 7 and the colour at 8 to 10.
std::vector<uint8_t> pad_msg(int pad, int r, int g, int b) {
    return {0xf0, 0x47, 0x7f, 0x5c, 0x65, 0x00, 0x04, (uint8_t)pad, (uint8_t)r, (uint8_t)g,
            (uint8_t)b, 0xf7};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct Btnled : ::testing::Test {
    test_root root;
    rawmidi_write_fn before = nullptr;
    rawmidi_close_fn before_close = nullptr;
    void SetUp() override {
        // The debug setting has to be gone before btnled_init, which is how the tests below make a
        // change to it take effect.
        unsetenv("BRINZO_DEBUG");
        btnled_init();
        btnled_reset_for_test();
        before = btnled_next_swap(wire);
        before_close = btnled_next_close_swap(closed);
        g_percent = 100;
        g_wire.clear();
        g_closed.clear();
    }
    void TearDown() override {
        btnled_next_swap(before);
        btnled_next_close_swap(before_close);
    }
    ssize_t host_write(snd_rawmidi_t* h, const std::vector<uint8_t>& b) {
        return snd_rawmidi_write(h, b.data(), b.size());
    }
    // Makes k_surface the control surface, then forgets what went on the wire.
    void claim_surface() {
        // The message carries the sysex header, which is what identifies the surface. It also
        // leaves pad 16 remembered as black.
        host_write(k_surface, pad_msg(16, 0, 0, 0));
        g_wire.clear();
    }
};

} // namespace

// The brightness the module works with comes from here, so a test changes it by setting g_percent.
extern "C" int settings_pad_brightness() { return g_percent; }

namespace {

TEST(BtnledScale, ComponentsAtEachBrightness) {
    // The product is rounded down, but a lit component stays lit: 127 at 25% is 31.75 and gives
    // 31, while 1 at 25% would fall to 0 and gives 1. Zero stays zero.
    const int cases[][3] = {{1, 25, 1}, {0, 25, 0}, {127, 25, 31}, {127, 50, 63},
                            {127, 100, 127}, {3, 75, 2}, {2, 25, 1}};
    for (auto& c : cases) EXPECT_EQ(btnled_scale(c[0], c[1]), c[2]) << c[0] << "@" << c[1];
}

TEST_F(Btnled, PadColoursAreRememberedAndScaledOnTheSurfaceOnly) {
    g_percent = 25;
    const auto msg = cat({pad_msg(3, 127, 1, 0), pad_msg(16, 64, 64, 64)});
    EXPECT_EQ(host_write(k_surface, msg), (ssize_t)msg.size());
    ASSERT_EQ(g_wire.size(), 1u);
    // At 25% the 127 goes out as 31 and each 64 as 16, and the 1 is held at 1. The remembered
    // values checked next are the unscaled ones; storing scaled values would dim the pads again on
    // a later refresh.
    EXPECT_EQ(g_wire[0].bytes, cat({pad_msg(3, 31, 1, 0), pad_msg(16, 16, 16, 16)}));
    auto s = btnled_stock_values();
    EXPECT_EQ(s.pad[3][0], 127);
    EXPECT_EQ(s.pad[3][1], 1);
    EXPECT_EQ(s.pad[16][2], 64);
    // -1 marks a pad the host has not sent yet, which differs from 0, a pad it turned off.
    EXPECT_EQ(s.pad[4][0], -1);

    // Another device's stream is never changed, even with the same bytes.
    g_wire.clear();
    host_write(k_other, msg);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_EQ(g_wire[0].handle, k_other);
    EXPECT_EQ(g_wire[0].bytes, msg);
}

TEST_F(Btnled, SurfaceIsTheFirstHandleThatSendsTheSysexHeader) {
    const std::vector<uint8_t> notes = {0x90, 0x06, 0x7f};
    host_write(k_other, notes); // no header: not the surface
    host_write(k_surface, pad_msg(1, 10, 20, 30));
    host_write(k_other, pad_msg(2, 10, 20, 30)); // the surface is already known
    auto s = btnled_stock_values();
    EXPECT_EQ(s.pad[1][0], 10);
    EXPECT_EQ(s.pad[2][0], -1);
}

TEST_F(Btnled, ButtonLedsSwapWithRunningStatusAndRealTimeBytesUntouched) {
    claim_surface();
    btnled_override(1); // before the host sent both values: nothing on the wire
    EXPECT_TRUE(g_wire.empty());
    // B0 06 10, running status 07 20, a clock byte inside, a note, then channel 2's CC 06.
    const std::vector<uint8_t> in = {0xb0, 0x06, 0x10, 0xf8, 0x07, 0x20,
                                     0x90, 0x06, 0x40, 0xb1, 0x06, 0x11};
    host_write(k_surface, in);
    ASSERT_EQ(g_wire.size(), 1u);
    // Controllers 06 and 07 trade places and keep their values. The clock byte 0xf8 does not end
    // running status, so the 07 after it is still a controller; the 06 after 0x90 is a note number
    // and the one after 0xb1 is on another channel, so both stay.
    EXPECT_EQ(g_wire[0].bytes, (std::vector<uint8_t>{0xb0, 0x07, 0x10, 0xf8, 0x06, 0x20, 0x90,
                                                     0x06, 0x40, 0xb1, 0x06, 0x11}));
    auto s = btnled_stock_values();
    EXPECT_EQ(s.riruve, 0x10);
    EXPECT_EQ(s.seq, 0x20);

    // Giving them back sends the host's own values to their own buttons.
    g_wire.clear();
    btnled_override(0);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_EQ(g_wire[0].bytes, (std::vector<uint8_t>{0xb0, 0x06, 0x10, 0xb0, 0x07, 0x20}));
    g_wire.clear();
    btnled_override(0); // no change: nothing sent
    btnled_override(1);
    ASSERT_EQ(g_wire.size(), 1u);
    // With the override on, the value remembered for 06 (0x10) goes to 07, and the one for 07
    // (0x20) goes to 06.
    EXPECT_EQ(g_wire[0].bytes, (std::vector<uint8_t>{0xb0, 0x06, 0x20, 0xb0, 0x07, 0x10}));
}

TEST_F(Btnled, ControllersInsideSysexOrAfterSystemCommonAreNotButtons) {
    const std::vector<uint8_t> in = {0xf0, 0x47, 0x7f, 0x5c, 0xb0, 0x06, 0xf7, // cut short
                                     0xb0, 0x07, 0x05, 0xf2, 0x06, 0x01};     // song position
    std::vector<int> seen;
    // The lambda captures nothing so that it can convert to a plain function pointer; the result
    // vector travels through the user pointer instead.
    auto cb = [](size_t off, int cc, int v, void* u) {
        auto* s = static_cast<std::vector<int>*>(u);
        s->insert(s->end(), {(int)off, cc, v});
    };
    EXPECT_EQ(btnled_scan(in.data(), in.size(), cb, &seen), 1);
    // The reported offset is that of the controller number: the second 0xb0 is at index 7, so its
    // 07 is at 8. The 0xf2 at index 10 ends running status, so the 06 01 after it is song position
    // data and not a button.
    EXPECT_EQ(seen, (std::vector<int>{8, 7, 5}));
}

TEST_F(Btnled, LongWritesPassUnchangedButAreStillRemembered) {
    claim_surface();
    g_percent = 50;
    btnled_override(1);
    std::vector<uint8_t> big = cat({{0xb0, 0x06, 0x33}, pad_msg(5, 100, 100, 100)});
    // The 15 bytes of real messages are padded to 1100 with clock bytes. Both the override and the
    // 50% brightness would alter the start of this buffer, so equality below shows that neither
    // was applied.
    big.resize(1100, 0xf8);
    host_write(k_surface, big);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_EQ(g_wire[0].bytes, big);
    auto s = btnled_stock_values();
    EXPECT_EQ(s.riruve, 0x33);
    EXPECT_EQ(s.pad[5][0], 100);
}

TEST_F(Btnled, RefreshResendsRememberedPadsAtTheNewBrightness) {
    host_write(k_surface, cat({pad_msg(0, 120, 60, 2), pad_msg(9, 1, 0, 127)}));
    g_wire.clear();
    g_percent = 50;
    setenv("BRINZO_DEBUG", "1", 1);
    btnled_init(); // forgets the pads, keeps the surface
    // btnled_init has just dropped the remembered pads, so they must be sent again or the refresh
    // would have nothing to resend.
    host_write(k_surface, cat({pad_msg(0, 120, 60, 2), pad_msg(9, 1, 0, 127)}));
    g_wire.clear();
    // With debug on, the changed pads above were logged too; clearing here leaves the refresh line
    // alone in the log.
    log_clear();
    btnled_pad_refresh();
    // Debug goes off before the ASSERT below, which would leave the test at once on failure with
    // the variable still set.
    unsetenv("BRINZO_DEBUG");
    btnled_init();
    ASSERT_EQ(g_wire.size(), 2u);
    EXPECT_EQ(g_wire[0].bytes, pad_msg(0, 60, 30, 1));
    // At 50% the 1 would become 0 and is held at 1, while 127 gives 63.
    EXPECT_EQ(g_wire[1].bytes, pad_msg(9, 1, 0, 63));
    EXPECT_EQ(log_text(), "btnled: pads at 50%\n");
}

TEST_F(Btnled, DebugLogsChangedPadsAndStockButtons) {
    setenv("BRINZO_DEBUG", "1", 1);
    btnled_init();
    btnled_override(1);
    host_write(k_surface, cat({pad_msg(2, 1, 2, 3), {0xb0, 0x07, 0x7f}}));
    host_write(k_surface, pad_msg(2, 1, 2, 3)); // unchanged: no line
    unsetenv("BRINZO_DEBUG");
    btnled_init();
    // The first line shows -1 twice because the host has sent neither button value yet. The second
    // write repeats pad 2's colour and adds no line.
    EXPECT_EQ(log_text(), "btnled: override 1 (RIRUVE=-1 SEQ=-1)\n"
                          "btnled: pad 2 LED 1 2 3\n"
                          "btnled: stock RIRUVE=-1 SEQ=127 (swapped)\n");
}

TEST_F(Btnled, MissingNextFunctionGivesMinusOne) {
    btnled_next_swap(nullptr);
    const auto msg = pad_msg(1, 1, 1, 1);
    EXPECT_EQ(host_write(k_surface, msg), -1);
    EXPECT_TRUE(g_wire.empty());
}

TEST_F(Btnled, EmptyWritesGoStraightThrough) {
    EXPECT_EQ(snd_rawmidi_write(k_surface, nullptr, 0), 0);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_TRUE(g_wire[0].bytes.empty());
}

// The host closes its surface and opens it again: nothing is written through the closed handle,
// and the new one is found by its first message.
TEST_F(Btnled, ClosedSurfaceIsForgottenWithItsStockValuesAndANewOneIsFoundAgain) {
    host_write(k_surface, cat({pad_msg(4, 9, 8, 7), {0xb0, 0x06, 0x11, 0xb0, 0x07, 0x22}}));
    EXPECT_EQ(snd_rawmidi_close(k_other), 0); // not the surface: it stays
    btnled_override(1);
    // Entry 0 is the host's own write and entry 1 the override, which shows that closing k_other
    // did not drop the surface.
    ASSERT_EQ(g_wire.size(), 2u);
    EXPECT_EQ(g_wire[1].handle, k_surface);
    // The override has to be off again here: repeating the current state sends nothing, and the
    // silence checked after the close would then prove less.
    btnled_override(0);
    g_wire.clear();

    EXPECT_EQ(snd_rawmidi_close(k_surface), 0);
    EXPECT_EQ(g_closed, (std::vector<snd_rawmidi_t*>{k_other, k_surface}));
    auto s = btnled_stock_values();
    EXPECT_EQ(s.riruve, -1);
    EXPECT_EQ(s.seq, -1);
    EXPECT_EQ(s.pad[4][0], -1);
    btnled_override(1);
    btnled_pad_refresh();
    btnled_override(0);
    EXPECT_TRUE(g_wire.empty()) << "nothing through the closed handle";

    // The reopened surface (here another handle) is recognised by its header and used.
    host_write(k_other, cat({pad_msg(4, 1, 2, 3), {0xb0, 0x06, 0x05, 0xb0, 0x07, 0x06}}));
    g_wire.clear();
    btnled_override(1);
    btnled_pad_refresh();
    ASSERT_EQ(g_wire.size(), 2u);
    EXPECT_EQ(g_wire[0].handle, k_other);
    // The values came from the new handle: 05 was stored for controller 06 and 06 for 07, so the
    // swap sends 06 06 and 07 05.
    EXPECT_EQ(g_wire[0].bytes, (std::vector<uint8_t>{0xb0, 0x06, 0x06, 0xb0, 0x07, 0x05}));
    EXPECT_EQ(g_wire[1].handle, k_other);
    EXPECT_EQ(g_wire[1].bytes, pad_msg(4, 1, 2, 3));
    btnled_override(0);

    // Without a next close the call fails, and the surface is still forgotten.
    btnled_next_close_swap(nullptr);
    // k_other is the surface by now, and pad 4 was remembered for it, so the refresh below would
    // write if the failed close had kept them.
    EXPECT_EQ(snd_rawmidi_close(k_other), -ENOSYS);
    g_wire.clear();
    btnled_pad_refresh();
    EXPECT_TRUE(g_wire.empty());
}

} // namespace
