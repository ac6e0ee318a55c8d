// The effect catalogue: list positions, names, groups, kinds, the added effects and the host's
// plug-in list.
#include "effects/fxdump.h"
#include "kfxhost.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(Catalogue, ListPositionsPlaceTheAddedEffects) {
    struct {
        int pos, entry;
        const char* name;
    } cases[] = {{0, 0, "Delay"},           {11, 11, "Bus Compressor"},
                 {12, 28, "Studio Compressor"}, {14, 30, "Mother Ducker Input"},
                 {15, 12, "Limiter"},       {27, 24, "Auto-Pan"},
                 {28, 31, "Stereo Width"},  {31, 27, "Tape Emulator"}};
    for (auto& c : cases) {
        const char* name = nullptr;
        EXPECT_EQ(fxlist_item(c.pos, &name), c.entry) << c.pos;
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.pos;
    }
    // The name pointer starts at a marker text, so the last check shows that a position just
    // outside 0 to 31 returns -1 and leaves the caller's pointer as it was.
    const char* untouched = "x";
    EXPECT_EQ(fxlist_item(32, &untouched), -1);
    EXPECT_EQ(fxlist_item(-1, &untouched), -1);
    EXPECT_STREQ(untouched, "x");
}

TEST(Catalogue, NamesGroupsAndKinds) {
    EXPECT_STREQ(fxfilter_name(9), "LP Filter");
    EXPECT_EQ(fxfilter_group(9), 3);
    EXPECT_EQ(fxfilter_group(16), 4);
    EXPECT_STREQ(fxfilter_name(28), "?");
    EXPECT_STREQ(fxfilter_name(-1), "?");
    EXPECT_EQ(fxfilter_group(28), 0);
    EXPECT_EQ(knobfx_perf_of(0x5043746c), 1);
    EXPECT_EQ(knobfx_perf_of(0x464c4250), 2);
    // Two different uids share kind 3, while a uid with no performance kind answers 0 instead of
    // failing.
    EXPECT_EQ(knobfx_perf_of(0x43434d50), 3);
    EXPECT_EQ(knobfx_perf_of(0x43436d70), 3);
    EXPECT_EQ(knobfx_perf_of(0x41435662), 0);
}

// With 0 for the Knob FX object there is no table to read. The added effects still answer, because
// their rows are negative numbers (-12, -13) that need no table, while the table row 3 gives 0.
TEST(Catalogue, AddedEffectsWithoutAnObject) {
    int rows[4];
    EXPECT_EQ(fxmap_rows(0, fx_uid::stereo_width, rows, 4), 1);
    EXPECT_EQ(rows[0], -13);
    fx_row_info info;
    ASSERT_EQ(fxmap_get_row(0, -12, &info), 1);
    EXPECT_STREQ(info.name, "Mother Ducker Input");
    EXPECT_EQ(info.ids[0], 0);
    EXPECT_EQ(info.ids[1], -1);
    EXPECT_STREQ(info.names[1], "");
    fx_pick_item it{fx_uid::studio_comp, -10, 2, "Studio Compressor"};
    fx_preset_pair p[8];
    EXPECT_EQ(fxlist_preset(0, &it, p, 8), 4);
    EXPECT_EQ(p[3].id, 6u);
    EXPECT_EQ(p[3].value, 1.0f);
    // The same four pairs are cut to the two that the caller's array can hold, and the return
    // value counts what was written.
    EXPECT_EQ(fxlist_preset(0, &it, p, 2), 2);
    EXPECT_EQ(fxmap_get_row(0, 3, &info), 0);
}

TEST(Catalogue, HostRowsListedWithTheAddedEffectsBetween) {
    test_root root;
    kh_world();
    fx_pick_item items[40];
    const int n = fxlist_get(kh_knobfx(), items, 40);
    // The default world lays 28 table rows, and the four added effects bring the list to 32. Up to
    // item 11 position and row agree; after that they part, so item 15 is row 12.
    ASSERT_EQ(n, 32);
    EXPECT_EQ(items[11].row, 11);
    EXPECT_EQ(items[12].row, -10);
    EXPECT_EQ(items[14].row, -12);
    EXPECT_EQ(items[15].row, 12);
    EXPECT_EQ(items[28].row, -13);
    EXPECT_EQ(items[28].group, 5u);
    EXPECT_STREQ(items[0].name, "?"); // the fake rows carry no name text
    EXPECT_EQ(items[9].uid, fx_uid::lp_filter);
    EXPECT_EQ(fxlist_get(kh_knobfx(), items, 5), 5);
    EXPECT_EQ(fxlist_get(0, items, 40), 0);
}

TEST(Catalogue, RowNameOfAKnobWithoutIdStaysEmpty) {
    test_root root;
    kfx_world& w = kh_world();
    static const char name[] = "Cutoff";
    // The literal is split after the escape because F is a hex digit: written in one piece, the
    // escape would take it in as well. The control byte must come out as a dot in the row name.
    static const char row_name[] = "LP\x01" "Filter";
    const uint64_t np = reinterpret_cast<uint64_t>(name), rp = reinterpret_cast<uint64_t>(row_name);
    uint8_t* r = w.table.data() + 9 * 344;
    memcpy(r + 8, &rp, 8);
    for (int i = 0; i < 6; i++) {
        // Knob 1 gets the id -1 but still a valid name pointer, so the empty name expected below
        // comes from the id and not from a null pointer. The other ids are 10 + i, hence 12 for
        // knob 2.
        const int32_t id = i == 1 ? -1 : 10 + i;
        memcpy(r + 32 + 48 * i, &id, 4);
        memcpy(r + 40 + 48 * i, &np, 8);
    }
    fx_row_info info;
    ASSERT_EQ(fxmap_get_row(kh_knobfx(), 9, &info), 1);
    EXPECT_STREQ(info.name, "LP.Filter");
    EXPECT_EQ(info.ids[0], 10);
    EXPECT_STREQ(info.names[0], "Cutoff");
    EXPECT_EQ(info.ids[1], -1);
    EXPECT_STREQ(info.names[1], "");
    // Looking up by uid reaches the row filled above, since kh_world gives row 9 the LP Filter
    // uid.
    ASSERT_EQ(fxmap_get(kh_knobfx(), fx_uid::lp_filter, &info), 1);
    EXPECT_EQ(info.ids[2], 12);
}

} // namespace
