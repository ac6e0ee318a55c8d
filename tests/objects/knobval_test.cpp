// Knob values in the host's knob boxes: what the redirected draw hands to the host's own draw,
// the value text's tidying, and the caption timing.
#include "core/hostcall.h"
#include "objfixture.h"
#include "screen/knobval.h"
#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {
int g_always = 1;
} // namespace
// Defined outside the unnamed namespace, with C linkage, so that the knob value code can link to
// it. Tests flip g_always behind it: 1 puts the value beside the label, 0 leaves the label alone.
extern "C" int settings_knob_values() { return g_always; }

namespace {

// One call of the host's draw as fake_draw saw it. The label is copied, because the host string
// behind it may be destroyed once the draw returns. Position and scale are the same in every draw,
// so the fake checks them itself.
struct drawn {
    std::string label;
    int width;
    uint64_t flags;
    bool operator==(const drawn& o) const {
        return label == o.label && width == o.width && flags == o.flags;
    }
};
std::ostream& operator<<(std::ostream& os, const drawn& d) {
    return os << "{" << d.label << "," << d.width << "," << d.flags << "}";
}
std::vector<drawn> g_draws;
std::set<char*> g_live; // host strings made and not yet destroyed
std::string g_value;

// Returns 9 so that a test can tell that the host's result comes back through knobval_draw_label.
uint64_t fake_draw(uint64_t, const host_string* label, uint64_t x, uint64_t y, uint64_t width,
                   uint64_t, uint64_t flags, uint64_t, float f) {
    EXPECT_EQ(x, 11u);
    EXPECT_EQ(y, 22u);
    EXPECT_FLOAT_EQ(f, 1.5f);
    g_draws.push_back({label->text, (int)(int64_t)width, flags});
    return 9;
}
void fake_make(host_string* s, const char* text) {
    s->text = strdup(text);
    g_live.insert(s->text);
}
// Strings are tracked by pointer, so a second destroy, or one of a string that fake_make never
// made, erases nothing and fails here.
void fake_free(host_string* s) {
    EXPECT_EQ(g_live.erase(s->text), 1u) << "destroyed a string not made";
    free(s->text);
}
// An arbitrary mark: fake_value_text expects exactly this number, which proves that the one call's
// result is handed to the other. The font's 0xf0 does the same for fake_measure.
uint64_t fake_value_arg(uint64_t) { return 0x77; }
// The returned string belongs to the caller and stays in g_live until the caller destroys it.
host_string fake_value_text(uint64_t, uint64_t arg) {
    EXPECT_EQ(arg, 0x77u);
    host_string s{};
    fake_make(&s, g_value.c_str());
    return s;
}
uint64_t fake_font(uint64_t) { return 0xf0; }
// Six pixels a character.
float fake_measure(uint64_t font, const host_string* s) {
    EXPECT_EQ(font, 0xf0u);
    return 6.0f * (float)strlen(s->text);
}

// The least host memory a labelled knob draw needs. The parameter holds its vtable at 0 and its
// name at 8, and its value text method sits in slot 384. The draw context leads through the object
// at 8 to a vtable whose slot 224 gives the font. Label and parameter share one name buffer, so
// the name must fit in 64 bytes with its terminator.
struct knob_box {
    arena a{1 << 14};
    uint64_t param, ctx;
    host_string label{};
    explicit knob_box(const char* name) {
        const fake_host& h = obj_host();
        fakehost_fn(h, knobval_off::draw, fake_draw);
        fakehost_fn(h, knobval_off::value_arg, fake_value_arg);
        fakehost_fn(h, knobval_off::measure, fake_measure);
        fakehost_fn(h, knobval_off::string_make, fake_make);
        fakehost_fn(h, knobval_off::string_free, fake_free);
        const uint64_t pvt = a.take(400), cvt = a.take(240), chars = a.take(64);
        param = a.take(64);
        ctx = a.take(32);
        const uint64_t cobj = a.take(16);
        a.put(pvt + 384, (uint64_t)&fake_value_text);
        a.put(cvt + 224, (uint64_t)&fake_font);
        strcpy(reinterpret_cast<char*>(chars), name);
        a.put(param, pvt);
        a.put(param + 8, chars);
        a.put(ctx + 8, cobj);
        a.put(cobj, cvt);
        label.text = reinterpret_cast<char*>(chars);
    }
    // 11, 22 and 1.5 must match what fake_draw expects.
    uint64_t draw(int width, uint64_t flags = 0x41) {
        return knobval_draw_label(ctx, &label, 11, 22, (uint64_t)width, 0, flags, 0, 1.5f);
    }
};

class KnobVal : public ::testing::Test {
  protected:
    test_root root;
    void SetUp() override {
        g_draws.clear();
        g_always = 1;
        // The kept short label of an earlier test may still be in the set; without this, a later
        // test that expects no live strings would fail.
        for (char* p : g_live) free(p);
        g_live.clear();
    }
    // The test's knob_box is already gone here, so its parameter address must not stay set.
    void TearDown() override { knobval_test_set(0, 0, 0); }
};

// The label gets what the value leaves, less a gap of 4: 120 - 36 - 4 = 80 holds the 54 px name,
// 80 - 36 - 4 = 40 holds only the 24 px short one, and 60 - 36 - 4 = 20 holds neither. The value
// is drawn over the whole box width.
TEST_F(KnobVal, LabelAndValueShareTheBoxOrStayStock) {
    knob_box box("Frequency");
    knobval_test_set(obj_host().base, 1, box.param);
    g_value = "1.20 kHz"; // drawn as "1.2kHz", 36 px; "Frequency" is 54 px, "Freq" 24 px
    struct row {
        int width;
        std::vector<drawn> want;
    } rows[] = {
        {120, {{"Frequency", 80, 0x41}, {"1.2kHz", 120, 0x42}}}, // full
        {80, {{"Freq", 40, 0x41}, {"1.2kHz", 80, 0x42}}},        // abbr
        {60, {{"Frequency", 60, 0x41}}},                          // stock: Freq does not fit
    };
    for (const row& r : rows) {
        g_draws.clear();
        EXPECT_EQ(box.draw(r.width), 9u);
        EXPECT_EQ(g_draws, r.want) << "box " << r.width;
    }
    // The alignment bits of the value's draw are replaced, the other flags kept.
    g_draws.clear();
    // 0xf7 becomes 0xf2: the low bits turn into 2 and the upper ones stay, just as 0x41 became
    // 0x42 above.
    box.draw(120, 0xf7);
    ASSERT_EQ(g_draws.size(), 2u);
    EXPECT_EQ(g_draws[1].flags, 0xf2u);
    // Only the kept short label outlives the draws.
    EXPECT_EQ(g_live.size(), 1u);
    // Each (label, outcome) is logged once.
    box.draw(80);
    // Five draws give three lines, since the second full and the second abbreviated draw repeat an
    // outcome already logged.
    EXPECT_EQ(log_text(),
              "knobval: full \"Frequency\" = \"1.2kHz\" box=120 label=54 value=36 room=80\n"
              "knobval: abbr \"Frequency\" = \"1.2kHz\" box=80 label=54 value=36 room=40\n"
              "knobval: STOCK \"Frequency\" = \"1.2kHz\" box=60 label=54 value=36 room=20\n");
}

TEST_F(KnobVal, StockDrawWhenTheValueIsTheLabelOrAnythingIsMissing) {
    knob_box box("Mode");
    knobval_test_set(obj_host().base, 0, box.param);
    g_value = "Mode";
    box.draw(200);
    EXPECT_EQ(g_draws, (std::vector<drawn>{{"Mode", 200, 0x41}}));
    // The setting at Stock, a missing parameter, or a parameter without a value method.
    g_value = "12 dB";
    g_always = 0;
    g_draws.clear();
    box.draw(200);
    EXPECT_EQ(g_draws, (std::vector<drawn>{{"Mode", 200, 0x41}}));
    g_always = 1;
    knobval_test_set(obj_host().base, 0, 0);
    g_draws.clear();
    box.draw(200);
    EXPECT_EQ(g_draws, (std::vector<drawn>{{"Mode", 200, 0x41}}));
    knobval_test_set(obj_host().base, 0, box.param);
    // Clears the value text slot in the vtable that the parameter's first word points to.
    box.a.put(*reinterpret_cast<uint64_t*>(box.param) + 384, 0);
    g_draws.clear();
    box.draw(200);
    EXPECT_EQ(g_draws, (std::vector<drawn>{{"Mode", 200, 0x41}}));
    // This covers the first draw too, where a value equal to the label is dropped.
    EXPECT_TRUE(g_live.empty()); // every value string destroyed
    EXPECT_EQ(log_text(), "");
}

// Two rules show here. A space goes only between a digit and a following unit, so "1 2", "12 " and
// "A 1" keep theirs. A last zero goes only from exactly two decimals, so "10.00" keeps one and
// "1.500" is left alone. The result is a flag, not a count: "1.20 kHz" loses two characters and
// still gives 1.
TEST(KnobValTidy, Cases) {
    struct row {
        const char *in, *out;
        int dropped;
    } rows[] = {{"12 dB", "12dB", 1},   {"1.50", "1.5", 1},       {"1.20 kHz", "1.2kHz", 1},
                {"1.05", "1.05", 0},    {"1.500", "1.500", 0},    {"10.00", "10.0", 1},
                {"-3 %", "-3%", 1},     {"1 2", "1 2", 0},        {"12 ", "12 ", 0},
                {"A 1", "A 1", 0},      {"Off", "Off", 0},        {"", "", 0}};
    for (const row& r : rows) {
        char out[64];
        EXPECT_EQ(knobval_tidy(r.in, out, sizeof out), r.dropped) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
    std::string longer(80, '7');
    char out[64];
    knobval_tidy(longer.c_str(), out, sizeof out);
    // 80 digits are cut to the 63 that fit before the terminator.
    EXPECT_EQ(strlen(out), 63u);
}

int64_t g_now = 50000;
int64_t fake_now() { return g_now; }

// Needs no fixture, so it resets the state and the clock itself. With g_always at 0, knobval_show
// gives 2 for a knob turned less than 400 ms ago and 1 otherwise, and the key changes along with
// it so that a change can be noticed.
TEST(KnobValCaptions, StockShowsTheValueFor400msAfterATurn) {
    knobval_test_set(0, 0, 0);
    knobval_set_clock(fake_now);
    g_always = 0;
    EXPECT_EQ(knobval_show(1), 1); // never turned
    EXPECT_EQ(knobval_key(), 0);
    knobval_turned(1);
    knobval_turned(7); // ignored
    EXPECT_EQ(knobval_show(1), 2);
    EXPECT_EQ(knobval_show(0), 1);
    EXPECT_EQ(knobval_show(3), 1);
    EXPECT_EQ(knobval_key(), 2);
    // Both sides of the limit: at 399 ms the value still shows, at 400 ms it is gone.
    g_now += 399;
    EXPECT_EQ(knobval_show(1), 2);
    g_now += 1;
    EXPECT_EQ(knobval_show(1), 1);
    EXPECT_EQ(knobval_key(), 0);
    g_always = 1;
    EXPECT_EQ(knobval_show(1), 0);
    EXPECT_EQ(knobval_key(), 8);
    knobval_set_clock(nullptr);
}

} // namespace
