#include "fakehost.h"
#include "font_fixture.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <ft2build.h>
#include FT_FREETYPE_H

// The library looks FreeType up in the process, as the host provides it; this keeps the
// test binary's FreeType loaded.
FT_Error (*volatile g_keep_freetype)(FT_Library*) = FT_Init_FreeType;

namespace {

int lit(const std::vector<uint32_t>& b) {
    int n = 0;
    for (auto p : b) n += p != 0;
    return n;
}

TEST_F(Font, MeasuresAndDrawsAtEverySize) {
    for (int size : {k_size_list, k_size_small, k_size_caption, k_size_path, 1056}) {
        int w = text_width("Cancel", size);
        EXPECT_GT(w, 20) << size;
        std::vector<uint32_t> buf(200 * 30, 0);
        int pen = text_draw(buf.data(), 200, 30, 5, 20, "Cancel", 0xffffff, size);
        EXPECT_EQ(pen, 5 + w) << size;
        EXPECT_GT(lit(buf), 30) << size;
    }
    EXPECT_LT(text_width("Cancel", k_size_list), text_width("Cancel", k_size_path));
    EXPECT_EQ(text_width("", k_size_caption), 0);
}

TEST_F(Font, BlendsTowardsTheColourAndStopsAtTheRightEdge) {
    std::vector<uint32_t> buf(40 * 20, 0x000000);
    int pen = text_draw(buf.data(), 40, 20, 0, 15, "MMMMMMMMMM", 0x00ff00, k_size_caption);
    EXPECT_GE(pen, 40);
    EXPECT_LT(pen, 40 + 20);
    for (auto p : buf) EXPECT_EQ(p & 0xff00ffu, 0u); // only the green channel moves
    int full = 0;
    for (auto p : buf) full += (p >> 8) > 0x80;
    EXPECT_GT(full, 10);
}

// The advance of one character as FreeType gives it, from a face of the test's own.
int ref_advance(uint32_t code, int size) {
    static FT_Library lib;
    static FT_Face face;
    static std::string font = font_bytes();
    if (!face) {
        EXPECT_EQ(FT_Init_FreeType(&lib), 0);
        EXPECT_EQ(FT_New_Memory_Face(lib, (const FT_Byte*)font.data(), (FT_Long)font.size(), 0,
                                     &face),
                  0);
    }
    FT_Set_Char_Size(face, 0, size, 72, 72);
    if (FT_Load_Char(face, code, 0) != 0) return 0;
    return (int)(face->glyph->advance.x / 64);
}

// Names are UTF-8 where they are well formed, Latin-1 byte by byte where they are not.
TEST_F(Font, ReadsUtf8AndTakesAnyOtherByteAsLatin1) {
    const struct {
        const char* text;
        std::vector<uint32_t> chars;
    } cases[] = {
        {"\xc3\xa9", {0xe9}},                     // two bytes: one glyph
        {"\xe2\x82\xac", {0x20ac}},                // three bytes: one glyph
        {"\xf0\x9f\x98\x80", {0x1f600}},            // four bytes (the font's missing-glyph box)
        {"Caf\xc3\xa9 \xe2\x82\xac" "5", {'C', 'a', 'f', 0xe9, ' ', 0x20ac, '5'}},
        {"\xe9", {0xe9}},                          // a lone Latin-1 byte, as before
        {"Caf\xe9", {'C', 'a', 'f', 0xe9}},
        {"\xc3" "A", {0xc3, 'A'}},                    // no continuation byte
        {"\xe2\x82", {0xe2, 0x82}},                // cut short by the end of the name
        {"\xc0\xaf", {0xc0, 0xaf}},                // overlong
        {"\xe0\x80\xaf", {0xe0, 0x80, 0xaf}},       // overlong, three bytes
        {"\xed\xa0\x80", {0xed, 0xa0, 0x80}},       // a surrogate
        {"\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}}, // past U+10FFFF
        {"\xa9", {0xa9}},                          // a continuation byte alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        int want = 0;
        for (uint32_t ch : c.chars) want += ref_advance(ch, k_size_caption);
        EXPECT_EQ(text_width(c.text, k_size_caption), want);
        std::vector<uint32_t> buf(200 * 30, 0);
        EXPECT_EQ(text_draw(buf.data(), 200, 30, 3, 20, c.text, 0xffffff, k_size_caption),
                  3 + want);
        int bytes = 0;
        for (const char* p = c.text; *p; p += text_char_bytes(p)) bytes++;
        EXPECT_EQ(bytes, (int)c.chars.size()) << "characters";
    }
    EXPECT_EQ(text_char_bytes(""), 0);
    // The UTF-8 e-acute and the Latin-1 byte draw the same picture.
    std::vector<uint32_t> a(60 * 30, 0), b(60 * 30, 0);
    text_draw(a.data(), 60, 30, 5, 20, "\xc3\xa9", 0xffffff, k_size_path);
    text_draw(b.data(), 60, 30, 5, 20, "\xe9", 0xffffff, k_size_path);
    EXPECT_EQ(a, b);
    EXPECT_GT(lit(a), 10);
}

TEST(FontLength, TableDirectoryIsBoundedByTheMapping) {
    uint8_t f[64] = {0, 1, 0, 0, 0, 2};
    auto rec = [&](int i, uint32_t off, uint32_t len) {
        uint8_t* r = f + 12 + 16 * i;
        r[8] = off >> 24, r[9] = off >> 16, r[10] = off >> 8, r[11] = off;
        r[12] = len >> 24, r[13] = len >> 16, r[14] = len >> 8, r[15] = len;
    };
    rec(0, 44, 10);
    rec(1, 54, 6);
    EXPECT_EQ(text_font_length(f, 64), 60u);
    EXPECT_EQ(text_font_length(f, 59), 0u);  // a table ends past the mapping
    EXPECT_EQ(text_font_length(f, 40), 0u);  // the directory itself does not fit
    rec(1, 0xffffffff, 0xffffffff);          // no wrap-around of offset + length
    EXPECT_EQ(text_font_length(f, 64), 0u);
    f[4] = 0xff;                             // 65280 tables
    EXPECT_EQ(text_font_length(f, 64), 0u);
}

TEST(FontInit, RefusesABadHeaderAndAFontPastTheImage) {
    test_root root;
    fake_host h = fakehost_create();
    text_reset_for_test();
    EXPECT_EQ(text_init(h.base), -2); // zeros, not a TrueType header
    uint8_t f[28] = {0, 1, 0, 0, 0, 1};
    f[12 + 8] = 0x7f; // one table at 2 GiB
    f[12 + 15] = 16;
    memcpy(reinterpret_cast<void*>(h.base + k_font_offset), f, sizeof f);
    EXPECT_EQ(text_init(h.base), -5);
    // Without a font every call draws nothing.
    uint32_t buf[10 * 10] = {};
    EXPECT_EQ(text_draw(buf, 10, 10, 3, 8, "abc", 0xffffff, k_size_caption), 3);
    EXPECT_EQ(text_width("abc", k_size_caption), 0);
    EXPECT_EQ(text_knob_fits("a very long label indeed", "and a long value"), 1);
    fakehost_destroy(h);
}

// The image's font lies right before a no-access gap: the table directory may only claim what can
// be read. A directory reaching into the gap once passed and FreeType faulted at the first glyph.
TEST(FontInit, StopsAtAMappingThatCannotBeRead) {
    test_root root;
    std::string font = read_file(std::string(BRINZO_TEST_DIR) + "/../fuzz/corpus/font/box.ttf");
    ASSERT_GT(font.size(), 100u);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto* region = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(mprotect(region + page, page, PROT_NONE), 0);
    uint8_t* at = region + page - font.size();
    auto place = [&](uint32_t glyf_length) {
        memcpy(at, font.data(), font.size());
        const int tables = at[4] << 8 | at[5];
        for (int i = 0; i < tables; i++) {
            uint8_t* rec = at + 12 + 16 * i;
            if (memcmp(rec, "glyf", 4) != 0) continue;
            rec[12] = glyf_length >> 24, rec[13] = glyf_length >> 16, rec[14] = glyf_length >> 8,
            rec[15] = glyf_length;
        }
    };
    const uint64_t base = (uint64_t)at - k_font_offset;
    text_reset_for_test();
    place(1000); // 1000 bytes from its offset: well into the gap
    EXPECT_EQ(text_init(base), -5);
    text_reset_for_test();
    place(36); // the box glyph as written: all readable
    ASSERT_EQ(text_init(base), 0);
    EXPECT_GT(text_width("AA", k_size_list), 0);
    text_reset_for_test();
    // A font whose own page cannot be read is not a font at all.
    const uint64_t in_gap = (uint64_t)(region + page) - k_font_offset;
    EXPECT_EQ(text_init(in_gap), -2);
    text_reset_for_test();
    munmap(region, 3 * page);
}

// Widgets: the frame pixels are fixed; captions come from the renderer.
TEST_F(Font, ButtonBoxes) {
    std::vector<uint32_t> b(320 * 40, 0);
    text_toggle_b2(b.data(), 320, 40, 0, 0, "", 0);
    auto at = [&](int x, int y) { return b[(size_t)y * 320 + x]; };
    EXPECT_EQ(at(116, 15), 0xffffffu);
    EXPECT_EQ(at(203, 32), 0xffffffu);
    EXPECT_EQ(at(150, 15), 0xffffffu);
    EXPECT_EQ(at(150, 20), 0u);
    EXPECT_EQ(at(115, 20), 0u);
    std::fill(b.begin(), b.end(), 0);
    text_toggle_b2(b.data(), 320, 40, 0, 0, "On", 1);
    EXPECT_EQ(at(118, 20), 0xffffffu);
    int dark = 0; // the label is black on white when on
    for (int y = 16; y < 32; y++)
        for (int x = 117; x < 203; x++) dark += at(x, y) != 0xffffff;
    EXPECT_GT(dark, 10);
    std::fill(b.begin(), b.end(), 0);
    text_toggle_b3(b.data(), 320, 40, 0, 0, "", 0);
    EXPECT_EQ(at(223, 9), 0u); // cut corner
    EXPECT_EQ(at(223, 10), 0xffffffu);
    EXPECT_EQ(at(224, 9), 0xffffffu);
    EXPECT_EQ(at(310, 36), 0u);
    EXPECT_EQ(at(309, 36), 0xffffffu);
}

TEST_F(Font, KnobBars) {
    struct {
        int bipolar;
        float level;
        int lo, hi; // lit columns relative to c
    } cases[] = {{0, 0.0f, 0, 0}, {0, 1.0f, 0, 73}, {0, 2.0f, 0, 73}, {1, 0.5f, 37, 37},
                 {1, 0.0f, 0, 37}, {1, 1.0f, 37, 73}};
    for (auto& c : cases) {
        std::vector<uint32_t> b(320 * 40, 0);
        text_knob_info(b.data(), 320, 40, 200, 1, "", "", c.bipolar, c.level, 0xff0000, 0x00ff00);
        for (int x = 121; x <= 121 + 73; x++) {
            uint32_t want = (x - 121 >= c.lo && x - 121 <= c.hi) ? 0xff0000u : 0x45454du;
            ASSERT_EQ(b[(size_t)31 * 320 + x], want) << c.bipolar << " " << c.level << " x " << x;
        }
        EXPECT_EQ(b[(size_t)28 * 320 + 158], c.bipolar ? 0x00ff00u : 0u);
    }
    std::vector<uint32_t> b(320 * 40, 0);
    text_knob_info(b.data(), 320, 40, 200, 0, "", "", 0, -1.0f, 0xff0000, 0);
    EXPECT_EQ(lit(b), 0); // no bar for a negative level
}

TEST_F(Font, KnobCaptionTakesTheValueAloneWhenBothDoNotFit) {
    const char* label = "Frequency Range";
    const char* value = "12345 Hz";
    ASSERT_EQ(text_knob_fits(label, value), 0);
    // Knob values shown always: the caption does not follow the knob's last turn.
    const int was = settings_row_value(44);
    settings_set_row_value(44, 1);
    std::vector<uint32_t> got(320 * 40, 0), want(320 * 40, 0);
    text_knob_info(got.data(), 320, 40, 200, 2, label, value, 0, -1.0f, 0xffffff, 0x808080);
    text_draw(want.data(), 320, 40, 229, 22, value, 0xffffff, k_size_caption);
    EXPECT_EQ(got, want);
    // Label only when the value is empty.
    std::fill(got.begin(), got.end(), 0);
    std::fill(want.begin(), want.end(), 0);
    text_knob(got.data(), 320, 40, 200, 0, label, "", 0, -1.0f, 0xffffff, 0x808080);
    text_draw(want.data(), 320, 40, 16, 22, label, 0xffffff, k_size_caption);
    EXPECT_EQ(got, want);
    // Both when they fit: label left, value right-aligned in the value colour.
    std::fill(got.begin(), got.end(), 0);
    std::fill(want.begin(), want.end(), 0);
    text_knob(got.data(), 320, 40, 200, 0, "Vol", "64", 0, -1.0f, 0xffffff, 0x808080);
    text_draw(want.data(), 320, 40, 16, 22, "Vol", 0xffffff, k_size_caption);
    text_draw(want.data(), 320, 40, 15 + 73 - text_width("64", k_size_caption), 22, "64", 0x808080,
              k_size_caption);
    EXPECT_EQ(got, want);
    settings_set_row_value(44, was);
}

TEST(Widgets, FocusFrameAndTakeoverArrows) {
    std::vector<uint32_t> b(320 * 40, 0);
    text_knob_focus(b.data(), 320, 40, 200, 1, 0xffffff, 0x808080);
    auto at = [&](int x, int y) { return b[(size_t)(y - 200) * 320 + x]; };
    EXPECT_EQ(at(110, 202), 0xffffffu);
    EXPECT_EQ(at(207, 213), 0xffffffu);
    EXPECT_EQ(at(111, 203), 0x808080u);
    EXPECT_EQ(at(206, 213), 0x808080u);
    EXPECT_EQ(at(150, 204), 0u); // open inside
    EXPECT_EQ(at(110, 214), 0u); // open at the bottom
    std::fill(b.begin(), b.end(), 0);
    text_knob_arrow(b.data(), 320, 40, 200, 0, 0, -0.25f);
    // Mirrored at c - 11 = 4: the full-alpha column is the rightmost one.
    EXPECT_EQ(at(4 + 6, 220), 0x848484u);
    EXPECT_EQ(at(4, 220), (uint32_t)(132 * 82 / 255) * 0x010101u);
    EXPECT_EQ(at(4, 216), 0u);
    std::fill(b.begin(), b.end(), 0);
    text_knob_arrow(b.data(), 320, 40, 200, 2, 0xff0000, 1.0f);
    EXPECT_EQ(at(228 + 78, 220), 0xff0000u);
    EXPECT_EQ(at(228 + 78, 216), (uint32_t)(255 * 171 / 255) << 16);
    std::fill(b.begin(), b.end(), 0);
    text_knob_arrow(b.data(), 320, 40, 200, 3, 0xff0000, 1.0f);
    text_knob_arrow(b.data(), 320, 40, 200, 1, 0xff0000, 0.0f);
    EXPECT_EQ(lit(b), 0);
}

} // namespace
