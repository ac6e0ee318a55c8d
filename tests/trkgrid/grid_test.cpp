// The track grid drawing and the selection-grid thread's passes.
#include "fakehost.h"
#include "font_host.h"
#include "testenv.h"
#include "screen/text.h"
#include "tracks/selgrid.h"
#include "tracks/tmscr.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One call to text_draw. The string is copied, so an entry stays valid after the caller reuses its
// buffer.
struct drawn_text {
    std::string text;
    int x, y;
    uint32_t colour;
    int size;
};
// Grows with each text_draw and is not emptied by a draw, so a test that draws twice clears it in
// between or sees both sets of calls.
std::vector<drawn_text> g_texts;

// Whole-string match, the earliest call winning. The pointer goes into g_texts, so the next draw
// or clear can invalidate it.
const drawn_text* find_text(const std::string& t) {
    for (auto& d : g_texts)
        if (d.text == t) return &d;
    return nullptr;
}

} // namespace

// Text positions are checked from the calls; the glyphs themselves are the font's.
extern "C" int text_draw(uint32_t*, int, int, int x, int y, const char* text, uint32_t colour,
                         int size) {
    // No pixel is written, so a probe in the middle of a cell, such as (40, 212), reads the fill
    // and not a glyph. The return value is the x just past the text.
    g_texts.push_back({text, x, y, colour, size});
    return x + text_width(text, size);
}

namespace {

class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(font.ok);
        g_texts.clear();
        memset(&g, 0, sizeof g);
        // current counts cells from 0, so the zeroed record would mark the first cell as current;
        // -1 marks none.
        g.current = -1;
        // A grey that the grid does not use: a pixel still 0x777777 was never touched, while one
        // at 0 was cleared.
        buf.assign(320 * 240, 0x777777);
    }
    uint32_t px(int x, int y) const { return buf[y * 320 + x]; }
    void draw() { tmscr_draw(buf.data(), &g); }
    // Centre of the cell's box at column c, row r (0 = bottom).
    static int cx(int i) { return 79 * (i % 4) + 41; }
    // Offset from the bottom row, negative because cells count upwards while y grows downwards.
    // Cell 6 is column 2, row 1: its centre x is 79 * 2 + 41 = 199 and its offset is -49.
    static int y0(int i) { return -49 * (i / 4); }
    test_root root;
    font_host font;
    track_grid g;
    std::vector<uint32_t> buf;
};

TEST_F(GridTest, EmptyGridWithNewTrackCell) {
    // white_cell counts from 1, unlike current: 1 is cell 0, and the zeroed record's 0 means no
    // cell.
    g.white_cell = 1;
    // Added to the cell's one-based number: cell 1 shows 16 + 2 = 18 and cell 15 shows 32. Cell 0
    // would be 17, but the new-track cell takes its place.
    g.number_base = 16;
    buf[5 * 320 + 5] = 0x123456; // above row 9: left alone
    draw();
    EXPECT_EQ(px(5, 5), 0x123456u);
    EXPECT_EQ(px(1, 100), 0u); // between cells: cleared
    for (int i = 0; i < 16; i++) {
        // Probed corners lie 75 pixels apart across and 45 down, so with steps of 79 and 49 a
        // 3-pixel gap stays between neighbouring boxes.
        const int x0 = 79 * (i % 4), top = y0(i) + 189, bottom = y0(i) + 234;
        SCOPED_TRACE(i);
        const uint32_t edge = i == 0 ? 0xffffffu : 0x2e2e33u;
        EXPECT_EQ(px(x0 + 3, top), edge);
        EXPECT_EQ(px(x0 + 78, bottom), edge);
        EXPECT_EQ(px(x0 + 40, top + 12), 0u); // no fill
        if (i == 0) continue;
        const drawn_text* n = find_text(std::to_string(17 + i));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->colour, 0x45454du);
        EXPECT_EQ(n->size, 704);
        EXPECT_EQ(n->y, y0(i) + 209);
        // x is a whole number, so an odd width cannot be centred exactly: a text 15 wide around 41
        // starts at 33 or 34, giving a centre of 40.5 or 41.5.
        EXPECT_NEAR(n->x + text_width(n->text.c_str(), 704) / 2.0, cx(i), 1);
    }
    // the new-track cell: a 3-pixel white frame, "+" and "New track"
    for (int k = 0; k < 3; k++) EXPECT_EQ(px(3 + k, 212), 0xffffffu);
    EXPECT_EQ(px(6, 212), 0u);
    EXPECT_EQ(find_text("17"), nullptr);
    const drawn_text* plus = find_text("+");
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->size, 896);
    EXPECT_EQ(plus->y, 209);
    const drawn_text* nt = find_text("New track");
    ASSERT_NE(nt, nullptr);
    EXPECT_EQ(nt->colour, 0xffffffu);
    EXPECT_EQ(nt->y, 227);
    // the tab with the default title
    const drawn_text* title = find_text("Track Mute");
    ASSERT_NE(title, nullptr);
    // Black text goes with the filled form of the tab; the clear form writes in white, as
    // TabFilledAndClear checks.
    EXPECT_EQ(title->colour, 0u);
    EXPECT_EQ(title->y, 23);
}

TEST_F(GridTest, UsedCellsFillFramesChannelsGroupsAndLabels) {
    g.count = 6;
    g.current = 1;
    g.colour[0] = 0x112233;
    g.colour[1] = 0x445566;
    g.red_cell = 3;
    g.white_cell = 4;
    g.midi_channel[0] = 3;
    g.midi_channel[1] = 17; // Off: no text
    g.mute_group[2] = 2;
    // Nearly black but not 0, so the cell counts as coloured and its fill can still be told from
    // cleared pixels just inside the frame.
    g.colour[3] = 0x10;
    g.red_cell = 4; // red and white on one cell: white wins
    strcpy(g.name[5], "Kick");
    draw();
    // fill, current outline over the fill
    EXPECT_EQ(px(40, 212), 0x112233u);
    // A coloured cell has no grey outline: its fill runs out to the corner.
    EXPECT_EQ(px(3, 189), 0x112233u);
    EXPECT_EQ(px(79 + 3, 189), 0xffffffu);
    // One pixel in from the white corner the fill is back, so the current outline is a single
    // pixel deep, against three for the white frame.
    EXPECT_EQ(px(79 + 4, 190), 0x445566u);
    // colour 0: outline only, dim text
    EXPECT_EQ(px(158 + 3, 200), 0x2e2e33u);
    EXPECT_EQ(px(158 + 40, 212), 0u);
    // white over red, three pixels deep
    for (int k = 0; k < 3; k++) EXPECT_EQ(px(237 + 3 + k, 212), 0xffffffu);
    EXPECT_EQ(px(237 + 6, 212), 0x10u);
    // The recorded x is the left end of a text, so the expected place is given as a right end or a
    // centre and compared after adding the measured width. "Kick" is in cell 5, column 1 of the
    // second row, hence 79 + 41 and 227 - 49.
    struct { const char* text; int x_end_or_centre; int y; uint32_t colour; int size; bool right; } rows[] = {
        {"Ch 3", 75, 202, 0xffffff, 704, true},
        {"1", 33, 209, 0xffffff, 896, false},   // shifted left for the channel
        {"2", 79 + 41, 209, 0xffffff, 896, false}, // channel 17: centred
        {"3", 158 + 41, 209, 0xa6a6a6, 896, false},
        {"Track 3", 158 + 41, 227, 0xa6a6a6, 704, false},
        {"Kick", 79 + 41, 227 - 49, 0xa6a6a6, 704, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        const drawn_text* d = find_text(r.text);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->y, r.y);
        EXPECT_EQ(d->colour, r.colour);
        EXPECT_EQ(d->size, r.size);
        const int w = text_width(r.text, r.size);
        if (r.right)
            EXPECT_EQ(d->x + w, r.x_end_or_centre);
        else
            EXPECT_NEAR(d->x + w / 2.0, r.x_end_or_centre, 1);
    }
    const drawn_text* grp = find_text("G2");
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->x, 158 + 7);
    EXPECT_EQ(find_text("Ch 17"), nullptr);
}

TEST_F(GridTest, LabelsAreCutToSeventyPixelsOnCharacterBoundaries) {
    // A null want marks a name that must be cut. Where it is cut depends on the font's widths, so
    // the rules for a good cut are checked instead of an exact string.
    struct { const char* name; const char* want; } cases[] = {
        {"", "Track 1"},
        {"Short", "Short"},
        {"A very long track name", nullptr},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         nullptr},
        {"Wide name        x", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&g, 0, sizeof g);
        g.count = 1;
        snprintf(g.name[0], sizeof g.name[0], "%s", c.name);
        // Without this, a label that was not drawn would be hidden by the one from the case
        // before.
        g_texts.clear();
        draw();
        const drawn_text* d = nullptr;
        // 227 is the label line of the bottom row. With one used cell, the other cells there write
        // just their numbers, at 209.
        for (auto& t : g_texts)
            if (t.y == 227) d = &t;
        ASSERT_NE(d, nullptr);
        if (c.want) {
            EXPECT_EQ(d->text, c.want);
            continue;
        }
        EXPECT_LE(text_width(d->text.c_str(), 704), 70);
        EXPECT_LT(d->text.size(), strlen(c.name));
        EXPECT_EQ(0, strncmp(d->text.c_str(), c.name, d->text.size())); // a prefix
        EXPECT_NE(d->text.back(), ' ');
        // ends on a whole character
        const unsigned char last = (unsigned char)d->text.back();
        // Accepts ASCII or a UTF-8 continuation byte, and so rejects a lead byte left alone at the
        // end: 0xa9 & 0xc0 is 0x80 and passes, 0xc3 & 0xc0 is 0xc0 and fails.
        EXPECT_TRUE(last < 0x80 || (last & 0xc0) == 0x80);
        if ((last & 0xc0) == 0x80) {
            // The non-ASCII case uses two-byte characters, so the byte before a continuation must
            // be a two-byte lead: 0xc3 & 0xe0 is 0xc0.
            EXPECT_EQ((unsigned char)d->text[d->text.size() - 2] & 0xe0, 0xc0);
        }
    }
    // a stored name cut inside a character loses the partial character
    char partial[24] = "ab\xc3";
    tmscr_fit(partial, 70, 704);
    EXPECT_STREQ(partial, "ab");
}

TEST_F(GridTest, TabFilledAndClear) {
    tmscr_tab(buf.data(), "Sequences", 1);
    // x 105 and 213 keep the background, leaving at most 106 to 212 for the tab: 107 pixels, the
    // width of overlay row 45.
    struct { int x, y; uint32_t want; } probes[] = {
        {116, 9, 0xffffff}, {203, 28, 0xffffff}, {150, 29, 0xa6a6a6}, {110, 20, 0},
        {212, 39, 0}, {213, 20, 0x777777}, {105, 20, 0x777777}, {150, 40, 0x777777},
    };
    for (auto& p : probes) EXPECT_EQ(px(p.x, p.y), p.want) << p.x << "," << p.y;
    ASSERT_NE(find_text("Sequences"), nullptr);
    EXPECT_EQ(find_text("Sequences")->colour, 0u);
    g_texts.clear();
    // Drawn over the filled tab on purpose: the white body and the grey line at y 29 must both be
    // erased.
    tmscr_tab(buf.data(), "Tracks", 0);
    EXPECT_EQ(px(150, 20), 0u);
    EXPECT_EQ(px(150, 29), 0u);
    ASSERT_NE(find_text("Tracks"), nullptr);
    EXPECT_EQ(find_text("Tracks")->colour, 0xffffffu);
    EXPECT_NEAR(find_text("Tracks")->x + text_width("Tracks", 704) / 2.0, 160, 1);
}

// ---- the selection-grid thread ----

struct sg_world {
    // 1 is tracks, 2 sequences, 0 no grid. The mode and shown arrays are indexed by kind - 1,
    // while grid_used is given the kind itself.
    int kind = 1;
    int mode[2] = {1, 1};   // 0 Toggle, 1 On, 2 Off
    int shown[2] = {0, 0};
    int message = 0, note_repeat = 0, knob_fx = 0;
    int next_polls = 0, seq_polls = 0;
    std::vector<int> used;
    std::vector<std::pair<int, int>> rows; // (row, show)
    // One entry per overlay call, empty when no pixels were passed. rows() does not clear it, so
    // after several passes the newest is at the back.
    std::vector<std::vector<uint32_t>> pixels;
} W;

class SelgridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(font.ok);
        // The peer lambdas capture nothing and reach their state through this global, so it is
        // reset before each test.
        W = sg_world{};
        selgrid_peers p{};
        p.next_poll = [] { W.next_polls++; };
        p.seqpads_poll = [] { W.seq_polls++; };
        p.grid_kind = [] { return W.kind; };
        p.grid_mode = [](int which) { return W.mode[which]; };
        p.grid_shown = [](int which) { return W.shown[which]; };
        p.set_grid_shown = [](int which, int on) { W.shown[which] = on; };
        p.grid_used = [](int kind) { W.used.push_back(kind); };
        p.message = [] { return W.message; };
        p.note_repeat = [] { return W.note_repeat; };
        p.knob_fx = [] { return W.knob_fx; };
        p.overlay = [](int row, const uint32_t* px, int show) {
            W.rows.push_back({row, show});
            // The copy must match the size of the row's own buffer. Rows 44, 46 and 47 are 31, 160
            // and 40 lines of the full width, 231 together, which leaves the top 9 lines of the
            // screen uncovered.
            const size_t n = row == 45 ? 107 * 31 : row == 44 ? 320 * 31 : row == 46 ? 320 * 160 : 320 * 40;
            W.pixels.push_back(px ? std::vector<uint32_t>(px, px + n) : std::vector<uint32_t>());
        };
        selgrid_attach_for_test(&p);
        log_clear();
        g_texts.clear();
        memset(&rec, 0, sizeof rec);
        rec.count = 3;
        rec.current = 0;
        rec.colour[0] = 0x336699;
    }
    // Formats the overlay calls in order, "+" for show and "-" for hide, then empties the list, so
    // a result covers just the passes since the last call.
    std::string rows() {
        std::string s;
        for (auto& r : W.rows) s += std::to_string(r.first) + (r.second ? "+ " : "- ");
        W.rows.clear();
        return s;
    }
    test_root root;
    font_host font;
    track_grid rec;
};

TEST_F(SelgridTest, ModesShowGridTabOrNothing) {
    selgrid_set(1, &rec);
    // On: three bands, drawn once, the polls run every pass
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "44+ 46+ 47+ ");
    EXPECT_EQ(selgrid_shown(), 1);
    EXPECT_EQ(log_text(), "selgrid: tracks grid\n");
    ASSERT_EQ(W.pixels.size(), 3u);
    EXPECT_EQ(W.pixels[2][(212 - 200) * 320 + 40], 0x336699u); // cell 0 in the bottom band
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(W.next_polls, 2);
    EXPECT_EQ(W.seq_polls, 2);
    EXPECT_EQ(selgrid_note(13, 127), 0); // B2 only toggles in Toggle mode
    // Toggle, remembered off: the tab alone; B2 turns it on
    W.mode[0] = 0;
    log_clear();
    selgrid_pass_for_test();
    // The grid's rows are hidden before the tab is shown; turning the grid on works the other way
    // round, with the tab hidden last.
    EXPECT_EQ(rows(), "44- 46- 47- 45+ ");
    EXPECT_EQ(log_text(), "selgrid: tracks tab\n");
    ASSERT_EQ(W.pixels.back().size(), 107u * 31u);
    EXPECT_EQ(selgrid_note(13, 127), 1);
    EXPECT_EQ(W.shown[0], 1);
    EXPECT_EQ(W.used, std::vector<int>{1});
    EXPECT_EQ(selgrid_note(13, 0), 1); // its release is swallowed once
    // The swallowed release belongs to the press that was taken. A further one has no such press
    // and goes on to the host.
    EXPECT_EQ(selgrid_note(13, 0), 0);
    EXPECT_NE(log_text().find("selgrid: B2 track grid on\n"), std::string::npos);
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "44+ 46+ 47+ 45- ");
    // Toggle mode draws the B2 box in place of the tab
    ASSERT_NE(find_text("Tracks"), nullptr);
    // Off: everything hidden, B2 reaches stock
    W.mode[0] = 2;
    selgrid_pass_for_test();
    // Row 45 is missing because it was already hidden: a pass sends changes, not the whole state.
    EXPECT_EQ(rows(), "44- 46- 47- ");
    EXPECT_EQ(selgrid_shown(), 0);
    EXPECT_EQ(selgrid_note(13, 127), 0);
}

TEST_F(SelgridTest, CoversAndPopUps) {
    rec.count = 5;
    snprintf(rec.title, sizeof rec.title, "Sequences");
    selgrid_set(2, &rec);
    W.kind = 2;
    W.knob_fx = 1;
    selgrid_pass_for_test();
    // The knob display holds back the bottom row alone.
    EXPECT_EQ(rows(), "44+ 46+ ");
    EXPECT_NE(log_text().find("selgrid: sequences grid\n"), std::string::npos);
    W.knob_fx = 0;
    W.note_repeat = 1;
    selgrid_pass_for_test();
    // Two changes in one pass: Note Repeat takes away the top row, and the end of the knob display
    // brings back the bottom one. Row 46 is unaffected and not sent again.
    EXPECT_EQ(rows(), "44- 47+ ");
    // under Note Repeat, Toggle mode neither shows the tab nor takes B2
    W.mode[1] = 0;
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "46- 47- ");
    EXPECT_EQ(selgrid_note(13, 127), 0);
    // a host message hides it all
    W.note_repeat = 0;
    W.mode[1] = 1;
    W.message = 1;
    selgrid_pass_for_test();
    // The pass before had hidden all the rows, so there is nothing to hide. Without the message,
    // On mode would have shown all three here.
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(selgrid_shown(), 0);
    W.message = 0;
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "44+ 46+ 47+ ");
}

TEST_F(SelgridTest, OnlyAChangedRecordIsDrawnAgain) {
    selgrid_set(1, &rec);
    selgrid_pass_for_test();
    rows();
    log_clear();
    selgrid_set(1, &rec); // the same bytes: no change
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(log_text(), "");
    // The record is changed in place and passed from the same address, so the change has to be
    // found by content, not by pointer.
    rec.current = 2;
    selgrid_set(1, &rec);
    selgrid_set(3, &rec); // not a kind: ignored
    selgrid_pass_for_test();
    // All three rows are sent again although they were already showing, since the pixels are new.
    // The ignored kind 3 does not disturb the waiting record.
    EXPECT_EQ(rows(), "44+ 46+ 47+ ");
    EXPECT_EQ(log_text(), "selgrid: tracks grid\n");
    // the kind going away hides the rows; coming back shows them again
    W.kind = 0;
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "44- 46- 47- ");
    W.kind = 1;
    // No selgrid_set comes before this pass: the last record was kept while the kind was away.
    selgrid_pass_for_test();
    EXPECT_EQ(rows(), "44+ 46+ 47+ ");
}

} // namespace
