// Effect filter: stepping over hidden Knob FX types, the picker wraps, the icons and the list.
#include "effects/fxfilter.h"
#include "fixture.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

// Flips just the bits in which the stored mask and the wanted one differ, so the result doesn't
// depend on what an earlier case left behind: with 0110 stored and 0011 wanted, bits 0 and 2 flip.
// Bits of want above 27 are ignored.
void set_hidden(uint32_t want) {
    const uint32_t now = settings_mask(SETTINGS_MASK_FX);
    for (int b = 0; b < 28; b++)
        if (((now ^ want) >> b) & 1) settings_mask_flip(SETTINGS_MASK_FX, b);
}
// Both ends are inclusive: rows(1, 26) is 0x7FFFFFE, which leaves only rows 0 and 27 visible when
// used as the hidden mask. An end row above 31 would shift past the width of the mask.
uint32_t rows(int from, int to) {
    uint32_t m = 0;
    for (int r = from; r <= to; r++) m |= 1u << r;
    return m;
}

// Records only the delta, so a test can tell a call that was passed on unchanged, one that was
// passed on with a new delta, and one that never reached the host.
uint64_t host_turn(uint64_t, uint64_t, int delta) {
    note_call("turn(" + std::to_string(delta) + ")");
    return 0;
}
uint64_t host_encoder(uint64_t, int delta) {
    note_call("encoder(" + std::to_string(delta) + ")");
    return 0;
}

// A picker screen with its list, its list encoder and a Knob FX object of 28 rows.
struct picker {
    // The row count lies in the distance between table_begin and table_end, at 344 bytes a row.
    // Tests move table_end alone to make the object look too short or too long.
    mem screen{0x800}, list{0x100}, knobfx{0x200}, table{28 * 344};
    // The class pointers are built from fx_host().base, the same base SetUp attaches the filter
    // to. With another base the objects would not be recognised and turns would go through
    // unfiltered.
    picker() {
        const uint64_t base = fx_host().base;
        screen.put<uint64_t>(0, base + fxfilter_off::vt_picker);
        screen.put<uint64_t>(fxfilter_off::screen_knobfx, knobfx.at());
        screen.put<uint64_t>(fxfilter_off::screen_list, list.at());
        // The encoder is part of the screen object, so encoder() is an address inside screen. It
        // has its own pointer to the list and must lead to the same cursor as the screen does.
        screen.put<uint64_t>(fxfilter_off::screen_encoder + fxfilter_off::encoder_list, list.at());
        knobfx.put<uint64_t>(0, base + fxfilter_off::vt_knobfx);
        knobfx.put<uint64_t>(fxfilter_off::table_begin, table.at());
        knobfx.put<uint64_t>(fxfilter_off::table_end, table.at() + 28 * 344);
        visible(1);
    }
    void cursor(uint32_t row) { list.put<uint32_t>(fxfilter_off::list_cursor, row); }
    // Turns and encoder steps take the wrap setting from this list flag, not from an argument.
    void wraps(int on) { list.put<uint32_t>(fxfilter_off::list_flags, on ? 0x100 : 0); }
    void current(uint32_t row) { knobfx.put<uint32_t>(fxfilter_off::knobfx_row, row); }
    void visible(int on) { screen.put<uint32_t>(fxfilter_off::screen_flags, on ? 2 : 0); }
    uint64_t s() { return screen.at(); }
    uint64_t encoder() { return screen.at() + fxfilter_off::screen_encoder; }
};

// State for the fake services. Their lambdas capture nothing, so what a test wants to vary has to
// be global; SetUp resets it. The screen stays 0 until a test sets it, and then the list pass
// finds no picker.
struct world {
    uint64_t screen = 0;
    int other = 0;
    uint64_t knobfx = 0;
    int pick = 0;
    int target_step = 0;
} g_w;

const char* k_names[28] = {"Delay", "Diff Delay", "Tape Delay", "Riruve Delay", "Reverb Small",
                           "Reverb Medium", "Reverb Large", "Spring Reverb", "HP Filter",
                           "LP Filter", "BP Filter", "Bus Compressor", "Limiter", "Pumper",
                           "Transient", "Noise Gate", "Amp Sim", "Tube Drive", "Soft Clipper",
                           "Ensemble", "Multi-Chorus", "Phaser", "Flanger", "Auto-Wah",
                           "Auto-Pan", "Vintage Emulator", "Vinyl Emulator", "Tape Emulator"};

fxfilter_services fakes() {
    fxfilter_services s{};
    s.screen_object = [](uint64_t vt) { return vt == fxfilter_off::vt_picker ? g_w.screen : 0; };
    s.other_screen_active = [](uint64_t) { return g_w.other; };
    s.knobfx_object = [] { return g_w.knobfx; };
    s.kfxpick_shown = [] { return g_w.pick; };
    // The target goes through the real step function without wrapping, so it respects the hidden
    // mask: row 9 with target_step 2 gives 11 when nothing is hidden.
    s.kfxpick_target = [](int row) { return fxfilter_step(row, g_w.target_step, 0); };
    s.name = [](int row) { return row >= 0 && row < 28 ? k_names[row] : "?"; };
    // Rows 0 to 7 are group 1, 8 to 10 group 3, 11 to 15 group 2, 16 to 18 group 4 and 19 to 27
    // group 5. Group 6 has an icon but no row here uses it.
    s.group = [](int row) { return row < 8 ? 1 : row < 11 ? 3 : row < 16 ? 2 : row < 19 ? 4 : 5; };
    return s;
}

struct Fxfilter : ::testing::Test {
    test_root root;
    picker pk;
    // The host functions are put in place before the attach, which hands over their addresses. The
    // call record is cleared last so that a test starts from an empty one. One test also calls
    // this inside its loop to start each case afresh.
    void SetUp() override {
        const fake_host& h = fx_host();
        fakehost_fn(h, fxfilter_off::turn, host_turn);
        fakehost_fn(h, fxfilter_off::encoder, host_encoder);
        overlay_reset_for_test();
        g_w = world{};
        g_w.knobfx = pk.knobfx.at();
        // Static because the filter is given a pointer to it, which has to stay valid after SetUp
        // returns.
        static fxfilter_services s;
        s = fakes();
        fxfilter_set_services_for_test(&s);
        fxfilter_attach_for_test(h.base, reinterpret_cast<fxfilter_turn_fn>(h.base + fxfilter_off::turn),
                                 reinterpret_cast<fxfilter_encoder_fn>(h.base + fxfilter_off::encoder));
        set_hidden(0);
        calls().clear();
    }
    // The mask, the services and the attached base outlive the fixture, so they are put back here.
    // Otherwise the filter would keep addresses of pk's objects and later tests would start with
    // rows hidden.
    void TearDown() override {
        set_hidden(0);
        fxfilter_set_services_for_test(nullptr);
        fxfilter_attach_for_test(0, nullptr, nullptr);
        overlay_reset_for_test();
    }
    // The picture is stored line by line, k_fxfilter_list_w pixels each. Nothing checks the range,
    // so x and y must lie inside it.
    uint32_t px(int x, int y) { return fxfilter_picture()[y * k_fxfilter_list_w + x]; }
};

// A step counts visible rows only. With 3 to 5 hidden, two steps down from 7 go to 6 and then 2.
// Without wrap the walk stops at the last visible row it can reach; with wrap, 30 steps from 0
// among 28 visible rows end at 2. A hidden start row stays put when there are no steps, and a mask
// that hides all 28 rows counts as hiding none.
TEST_F(Fxfilter, StepsPassOverHiddenRows) {
    struct {
        const char* name;
        uint32_t hidden;
        int row, steps, wrap, want;
    } cases[] = {
        {"no steps", rows(1, 26), 5, 0, 0, 5},
        {"up over 1..26", rows(1, 26), 0, 1, 0, 27},
        {"up from the end, no wrap", rows(1, 26), 27, 1, 0, 27},
        {"up from the end, wrapping", rows(1, 26), 27, 1, 1, 0},
        {"down from 0 wrapping, 27 hidden", 1u << 27, 0, -1, 1, 26},
        {"two steps down over hidden rows", rows(3, 5), 7, -2, 0, 2},
        {"more steps than rows, no wrap", rows(1, 26), 0, 5, 0, 27},
        {"more steps than rows, wrapping", 0, 0, 30, 1, 2},
        {"all hidden: nothing skipped", rows(0, 27), 3, 2, 0, 5},
        {"only the start row visible, wrapping", rows(0, 27) & ~(1u << 4), 4, 1, 1, 4},
    };
    for (auto& c : cases) {
        set_hidden(c.hidden);
        EXPECT_EQ(fxfilter_step(c.row, c.steps, c.wrap), c.want) << c.name;
    }
}

// The delta handed on is the target row minus the cursor: from 0 over the hidden 1 to 26 it is 27
// - 0 = 27. At row 27 there is no visible row left and the list doesn't wrap, so the result is 0
// and the host isn't called.
TEST_F(Fxfilter, TheTurnWrapHandsStockTheFilteredDeltaOrSwallowsIt) {
    set_hidden(rows(1, 26));
    pk.cursor(0);
    fxfilter_turn(pk.s(), 1, 1);
    pk.cursor(27);
    fxfilter_turn(pk.s(), 1, 1);
    fxfilter_turn(pk.s(), 0, 1); // bit 0 clear: unchanged, still logged
    fxfilter_turn(pk.s(), 1, 0);
    // Four turns leave three entries because the second was swallowed. The last shows that a delta
    // that was 0 from the start does reach the host, unlike one the filter reduced to 0.
    EXPECT_EQ(calls_text(), "turn(27) turn(1) turn(0)");
    const std::string log = log_text();
    EXPECT_NE(log.find("fxfilter: turn delta=1 -> 27 (row 0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fxfilter: turn delta=1 -> 0 (row 27)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fxfilter: turn delta=1 -> 1 (row 27)\n"), std::string::npos) << log;
}

// Each case spoils one condition. With rows 1 to 26 hidden and the cursor at 0, a working filter
// would send 27, so turn(1) shows that it stepped aside. The case that hides all rows sets its
// mask over the one made in the loop.
TEST_F(Fxfilter, TheTurnIsStockWhenThePickerStateIsNotOurs) {
    struct {
        const char* name;
        void (*setup)(picker&);
    } cases[] = {
        {"every row hidden", [](picker&) { set_hidden(rows(0, 27)); }},
        {"no Knob FX object", [](picker& p) { p.screen.put<uint64_t>(fxfilter_off::screen_knobfx, 0); }},
        {"another vtable", [](picker& p) { p.knobfx.put<uint64_t>(0, fx_host().base + 8); }},
        {"27 rows", [](picker& p) { p.knobfx.put<uint64_t>(fxfilter_off::table_end, p.table.at() + 27 * 344); }},
        {"cursor outside the table", [](picker& p) { p.cursor(28); }},
    };
    for (auto& c : cases) {
        // Clears the calls of the case before. The picker below is new each time too, because most
        // setups damage its objects.
        SetUp();
        set_hidden(rows(1, 26));
        picker p;
        p.cursor(0);
        c.setup(p);
        fxfilter_turn(p.s(), 1, 1);
        EXPECT_EQ(calls_text(), "turn(1)") << c.name;
    }
}

// From row 0 a step of -1 wraps past the hidden row 27 to 26, and the host gets 26 - 0 = 26, a
// positive delta for a turn down. An encoder address that doesn't belong to a picker screen passes
// its delta on untouched.
TEST_F(Fxfilter, TheEncoderWrapFiltersOnlyThePickersOwnEncoder) {
    set_hidden(1u << 27);
    pk.wraps(1);
    pk.cursor(0);
    fxfilter_encoder(pk.encoder(), -1);
    EXPECT_NE(log_text().find("fxfilter: encoder delta=-1 -> 26 (row 0)\n"), std::string::npos)
        << log_text();
    // Only row 0 stays visible and wrapping is off, so the next step has no target. That is why
    // this call leaves no entry in the record.
    set_hidden(rows(1, 27));
    pk.wraps(0);
    fxfilter_encoder(pk.encoder(), 1); // nowhere to go: swallowed
    mem other(0x800);
    fxfilter_encoder(other.at(0x6f8), 1);
    EXPECT_EQ(calls_text(), "encoder(26) encoder(1)");
}

// Checks the coverage maps first, then the blend pixel by pixel, then the clipping. A map is 26 by
// 22 bytes, and groups outside 1 to 6 have none. The bounds on lit pixels rule out an empty map
// and a solid block.
TEST_F(Fxfilter, IconsBlendTowardsTheColourAndClipToTheBuffer) {
    for (int g = 1; g <= 6; g++) {
        const uint8_t* c = fxfilter_icon_coverage(g);
        ASSERT_NE(c, nullptr);
        int lit = 0;
        for (int i = 0; i < 26 * 22; i++) lit += c[i] != 0;
        EXPECT_GT(lit, 40) << "group " << g;
        EXPECT_LT(lit, 26 * 22) << "group " << g;
    }
    EXPECT_EQ(fxfilter_icon_coverage(0), nullptr);
    EXPECT_EQ(fxfilter_icon_coverage(7), nullptr);

    // A 30 x 30 buffer at screen (100, 50) with a guard band after it.
    std::vector<uint32_t> buf(30 * 30 + 64, 0x204060);
    fxfilter_icon(buf.data(), 30, 30, 100, 50, 7, 88, 48, 0xffffff);
    for (uint32_t p : buf) ASSERT_EQ(p, 0x204060u) << "group 7 draws nothing";
    // Top-left of the icon at screen (x+12, y+2) = (100, 50): buffer (0, 0).
    fxfilter_icon(buf.data(), 30, 30, 100, 50, 1, 88, 48, 0xff7f00);
    const uint8_t* c = fxfilter_icon_coverage(1);
    for (int line = 0; line < 22; line++)
        for (int col = 0; col < 26; col++) {
            const int v = c[line * 26 + col];
            // Each channel moves from background to colour by v/255, with integer division that
            // rounds towards zero. For v = 128, red goes from 32 to 32 + 111 = 143 and blue from
            // 96 to 96 - 48 = 48. The drawing code must round the same way, falling channels
            // included, or single pixels fail.
            const uint32_t want = ((0x20 + v * (0xff - 0x20) / 255) << 16) |
                                  ((0x40 + v * (0x7f - 0x40) / 255) << 8) |
                                  (uint32_t)(0x60 + v * (0x00 - 0x60) / 255);
            ASSERT_EQ(buf[line * 30 + col], want) << line << "," << col;
        }
    // Shifted past the right and bottom edges: nothing lands outside the buffer.
    std::fill(buf.begin(), buf.end(), 0);
    // With the inset of 12 and 2 the icon starts at (22, 22) and would reach (47, 43). Only its
    // first 8 columns and 8 lines fit; a missing check on the lines would write into the guard
    // band.
    fxfilter_icon(buf.data(), 30, 30, 0, 0, 1, 10, 20, 0xffffff);
    for (size_t i = 30 * 30; i < buf.size(); i++) ASSERT_EQ(buf[i], 0u);
    EXPECT_NE(buf[29 * 30 + 24], 0u) << "the first bar's top-left part lies inside";
}

TEST_F(Fxfilter, ThePickerListShowsVisibleRowsAndTheHiddenCursorRow) {
    g_w.screen = pk.s();
    set_hidden(rows(1, 26));
    pk.cursor(5); // hidden, reached before the setting changed
    pk.current(0);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_header_shown(), 1);
    EXPECT_EQ(fxfilter_list_shown(), 1);
    // Entries: 0, 5, 27; the cursor is entry 1: its box spans lines 30..55.
    EXPECT_EQ(px(4, 30), 0x17171Au);
    EXPECT_EQ(px(100, 30), 0x2E2E33u);
    EXPECT_EQ(px(296, 30), 0u);
    EXPECT_EQ(px(100, 29), 0u);
    EXPECT_EQ(px(100, 56), 0u);
    // The current row's icon is orange: its first bar's bottom-left at (14, 6+21) in entry 0.
    EXPECT_EQ(px(14, 6 + 21), 0xFF7F00u);
    // Entry 2 (row 27) is white: some icon pixel at full coverage in its box.
    bool white = false;
    for (int y = 58; y < 80; y++)
        for (int x = 12; x < 38; x++) white |= px(x, y) == 0xFFFFFFu;
    EXPECT_TRUE(white);
    // Scroll marks; three entries give no thumb.
    EXPECT_EQ(px(304, 4), 0x777780u);
    EXPECT_EQ(px(315, 8), 0x777780u);
    EXPECT_EQ(px(305, 159), 0x777780u);
    EXPECT_EQ(px(310, 20), 0u);
}

// Six entries fit, and the scroll moves only as far as needed to keep the cursor among them. Going
// down to 10 gives 10 - 5 = 5, 7 lies within 5 to 10 and changes nothing, 2 becomes the top entry,
// and 27 gives 22, the last possible position. The passes build on each other, so their order
// matters.
TEST_F(Fxfilter, TheThumbAndScrollFollowTheCursor) {
    g_w.screen = pk.s();
    pk.current(0);
    pk.cursor(10);
    fxfilter_list_pass(); // 28 entries, cursor at 10: scroll 5
    EXPECT_EQ(fxfilter_scroll(), 5);
    const int top = 9 + (150 - 32) * 5 / 22;
    EXPECT_EQ(px(309, top), 0xFFFFFFu);
    EXPECT_EQ(px(310, top + 31), 0xFFFFFFu);
    EXPECT_NE(px(309, top + 32), 0xFFFFFFu);
    EXPECT_NE(px(309, top - 1), 0xFFFFFFu);
    pk.cursor(7); // inside the shown six: stays
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_scroll(), 5);
    pk.cursor(2);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_scroll(), 2);
    pk.cursor(27);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_scroll(), 22);

    // Seven entries: a 128-line thumb.
    set_hidden(rows(7, 27));
    // Rows 0 to 6 remain, so the thumb is 150 * 6 / 7 = 128 lines. The only scroll position
    // besides 0 is 1, which puts the thumb at the end of the track, 22 lines down.
    pk.cursor(6);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_scroll(), 1);
    EXPECT_EQ(px(309, 9 + 22), 0xFFFFFFu);
    EXPECT_EQ(px(309, 9 + 22 + 127), 0xFFFFFFu);
    EXPECT_NE(px(309, 9 + 22 + 128), 0xFFFFFFu);
}

// A mask that hides all rows is ignored, as it is for steps. If it were obeyed, only the cursor's
// row would be listed and the scroll would be 0 instead of 12 - 5 = 7.
TEST_F(Fxfilter, EveryRowHiddenListsAllRows) {
    g_w.screen = pk.s();
    set_hidden(rows(0, 27));
    pk.cursor(12);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_scroll(), 7) << "28 entries with the cursor at 12";
}

// The header patch belongs to the picker alone, while the list is shared with the quick pick. The
// other screen stays in front from its first use to the end, so what shows after that comes from
// the quick pick.
TEST_F(Fxfilter, TheHeaderPatchAndListFollowThePickerAndTheQuickPick) {
    g_w.screen = pk.s();
    pk.cursor(3);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_header_shown(), 1);
    g_w.other = 1; // another host screen in front
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_header_shown(), 0);
    EXPECT_EQ(fxfilter_list_shown(), 0);
    // The quick pick draws the list with its target as the cursor.
    g_w.pick = 1;
    g_w.target_step = 2;
    pk.current(9);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_header_shown(), 0);
    EXPECT_EQ(fxfilter_list_shown(), 1);
    EXPECT_EQ(fxfilter_scroll(), 6) << "cursor 11 among all 28";
    // Gone: the list is hidden, and then nothing more happens.
    g_w.pick = 0;
    pk.visible(0);
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_list_shown(), 0);
    // Without a valid Knob FX object the quick pick draws nothing.
    g_w.pick = 1;
    // Only the service's answer becomes 0; the screen still points to a valid object. The quick
    // pick therefore depends on the service and has no fallback to the picker's pointer.
    g_w.knobfx = 0;
    fxfilter_list_pass();
    EXPECT_EQ(fxfilter_list_shown(), 0);
}

// The row count must be exactly 28: one row more is refused just like one less. The table end is
// restored before the class pointer is spoiled, so each refusal has a single cause.
TEST_F(Fxfilter, TheKnobFxObjectNeedsItsClassAndTwentyEightRows) {
    EXPECT_EQ(fxfilter_knobfx(), pk.knobfx.at());
    pk.knobfx.put<uint64_t>(fxfilter_off::table_end, pk.table.at() + 29 * 344);
    EXPECT_EQ(fxfilter_knobfx(), 0u);
    pk.knobfx.put<uint64_t>(fxfilter_off::table_end, pk.table.at() + 28 * 344);
    pk.knobfx.put<uint64_t>(0, 0x1234);
    EXPECT_EQ(fxfilter_knobfx(), 0u);
    // The base is dropped before the class pointer is made valid again, so the unknown base is the
    // only thing left that can make the answer 0.
    fxfilter_attach_for_test(0, nullptr, nullptr);
    pk.knobfx.put<uint64_t>(0, fx_host().base + fxfilter_off::vt_knobfx);
    EXPECT_EQ(fxfilter_knobfx(), 0u) << "nothing before the base is known";
}

} // namespace

namespace {
// Uses a host of its own rather than the shared one, because init looks at the words at the wrap
// addresses and changes what is there.
TEST(FxfilterInit, PlacesBothWrapsAfterStartingTheList) {
    test_root root;
    fxfilter_pause_for_test(1);
    fake_host h = fakehost_create();
    // A wrap is placed only where the expected word stands, so both addresses need it before init
    // runs.
    fakehost_word(h, fxfilter_off::turn, 0xd503233f);
    fakehost_word(h, fxfilter_off::encoder, 0xd503233f);
    fxfilter_init(h.base);
    const std::string log = log_text();
    // The colon keeps this search from matching the other line, whose name continues with _list.
    // That makes the comparison of the two positions below meaningful.
    const size_t turn = log.find("fxfilter: wrap installed");
    const size_t list = log.find("fxfilter_list: wrap installed");
    EXPECT_NE(turn, std::string::npos) << log;
    EXPECT_NE(list, std::string::npos) << log;
    EXPECT_LT(turn, list);
    EXPECT_EQ(log.find("list thread not started"), std::string::npos);
    // Detached before the host goes, so the filter keeps no addresses into destroyed memory.
    fxfilter_attach_for_test(0, nullptr, nullptr);
    fakehost_destroy(h);
}
} // namespace
