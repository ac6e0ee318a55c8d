// The selection's text: the name field's source and cut, the label's red words, the sequence
// name after the SEQ label, the Song rows and the name of a copied sequence.
#include "core/hostcall.h"
#include "core/patch.h"
#include "screen/settings_store.h"
#include "fixture.h"
#include "testenv.h"
#include "tracks/trksel_mod.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct drawn {
    std::string text;
    int x, y, w, h;
    unsigned align, clip;
    float scale;
    uint32_t pen;
};

std::vector<drawn> g_drawn;
uint32_t g_pen;
std::vector<uint32_t> g_pens;
int g_pad_label_calls;
int g_widget_updates;
uint64_t g_updated_widget;

constexpr uint64_t k_font = 0xf0f0;
constexpr uint32_t k_style = 0xff112233;

int chars(const char* s) {
    int n = 0;
    for (; *s; s++)
        if ((*s & 0xc0) != 0x80) n++;
    return n;
}

int g_assigns = 0;
void f_assign(host_string* s, const char* text) {
    g_assigns++;
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_release(void* v) {
    host_string* s = static_cast<host_string*>(v);
    free(s->text);
    s->text = nullptr;
}
uint64_t f_draw(uint64_t, const host_string* s, uint64_t pos, uint64_t size, uint64_t align,
                uint64_t clip, float scale) {
    g_drawn.push_back({s && s->text ? s->text : "", (int32_t)pos, (int32_t)(pos >> 32),
                       (int32_t)size, (int32_t)(size >> 32), (unsigned)align, (unsigned)clip,
                       scale, g_pen});
    return 77;
}
// Ten pixels a character.
float f_width(uint64_t font, const host_string* s) {
    return font == k_font && s && s->text ? 10.0f * (float)chars(s->text) : -1.0f;
}
uint32_t f_style(uint64_t, uint64_t role) { return role == 0x1000281 ? k_style : 0; }
void f_pen(uint64_t, uint64_t argb) {
    g_pen = (uint32_t)argb;
    g_pens.push_back(g_pen);
}
void f_append(host_string* s, const char* text) {
    std::string t = std::string(s->text) + text;
    free(s->text);
    s->text = strdup(t.c_str());
}
void f_name_set(uint64_t property, const host_string* s) {
    for (int i = 0; i < 40; i++)
        if (property == (uint64_t)model().seqs[i] + 136)
            snprintf(model().names[i], sizeof model().names[i], "%s", s->text);
}
void f_widget(uint64_t w, uint64_t, uint64_t) {
    g_widget_updates++;
    g_updated_widget = w;
}
uint64_t font_of(uint64_t) { return k_font; }

// A painter whose canvas (at +8) gives the font through its vtable's +224.
uint64_t g_canvas_vt[64];
struct {
    const uint64_t* vt;
} g_canvas{g_canvas_vt};
struct {
    uint64_t zero;
    void* canvas;
} g_painter{0, &g_canvas};
const uint64_t k_painter = (uint64_t)&g_painter;

alignas(16) uint8_t g_screen[6000];   // the Riruve screen object
alignas(16) uint8_t g_seqscr[4000];   // a main sequence screen
char g_track_names[17][48];

uint64_t pos(int x, int y) { return (uint64_t)(uint32_t)x | (uint64_t)(uint32_t)y << 32; }

struct TextTest : ::testing::Test {
    test_root root;
    void SetUp() override {
        ts_setup(4, 20);
        fake_host& h = ts_host();
        fakehost_fn(h, host_off::string_assign, f_assign);
        fakehost_fn(h, host_off::release, f_release);
        fakehost_fn(h, trksel_off::draw_text, f_draw);
        fakehost_fn(h, trksel_off::text_width, f_width);
        fakehost_fn(h, trksel_off::style_colour, f_style);
        fakehost_fn(h, trksel_off::pen_colour, f_pen);
        fakehost_fn(h, trksel_off::text_append, f_append);
        fakehost_fn(h, trksel_off::name_set, f_name_set);
        fakehost_fn(h, trksel_off::widget_update, f_widget);
        g_canvas_vt[224 / 8] = (uint64_t)&font_of;
        g_drawn.clear();
        g_pens.clear();
        g_pen = 0;
        settings_put(20, 0);
        g_pad_label_calls = 0;
        g_widget_updates = 0;
        g_updated_widget = 0;
        memset(g_screen, 0, sizeof g_screen);
        memset(g_seqscr, 0, sizeof g_seqscr);
        model().riruve_screen = (uint64_t)g_screen;
        model().screen_over = 0;
        for (int i = 0; i < 17; i++) {
            snprintf(g_track_names[i], sizeof g_track_names[i], "Track %d", i + 1);
            char* p = g_track_names[i];
            memcpy(model().tracks[i] + 2080, &p, 8);
        }
        trksel_paint_widget_set(0);
    }
    void TearDown() override {
        settings_put(20, 0);
        model().riruve_screen = (uint64_t)model().riruve;
        model().screen_over = 0;
        trksel_reset_for_test();
    }
};

uint64_t name_widget() { return (uint64_t)g_screen + trksel_f::name_widget; }
uint64_t label_widget() { return (uint64_t)g_screen + trksel_f::label_widget; }

std::string source() {
    const host_string* s = trksel_name_source();
    return s ? s->text : "(null)";
}

host_string hs(const char* text) {
    host_string s{};
    f_assign(&s, text);
    return s;
}

uint64_t paint(uint64_t widget, const char* text, int width, unsigned align = 1,
               unsigned clip = 1, float scale = 1.0f) {
    trksel_paint_widget_set(widget);
    host_string s = hs(text);
    const uint64_t r =
        trksel_paint_hook(k_painter, &s, pos(40, 5), pos(width, 20), align, clip, scale);
    f_release(&s);
    return r;
}

} // namespace

extern "C" {
int trkname_pad_label(uint64_t track, uint64_t, int number, char* buf, size_t size) {
    g_pad_label_calls++;
    if (track != (uint64_t)model().tracks[0]) return 0;
    snprintf(buf, size, "Kick %d", number + 1);
    return 1;
}
}

TEST_F(TextTest, NameSourceFollowsTheHeldButtonsAndTheSetting) {
    g_ts.label_pad.store(4); // the label pad
    snprintf(model().names[6], sizeof model().names[6], "Verse");
    struct {
        int setting, seq_held, bank_held, queued;
        const char* want;
    } cases[] = {
        {0, 0, 0, -1, "Kick 5"},          // Pad: the pad's name through the track's labels
        {1, 0, 0, -1, "Track 1"},         // Track: the current drum track's name
        {2, 0, 0, -1, "Sequence 01"},     // Sequence: the current sequence's name
        {0, 1, 0, -1, "Sequence 01"},     // SEQ held wins over the setting
        {2, 0, 1, -1, "Track 1"},         // PAD BANK held: the track
        {0, 0, 0, 6, "Next Verse"},       // a queued sequence
        {1, 0, 0, 6, "Next Verse"},
        {2, 0, 0, 6, "Sequence 01"},      // Sequence: never the "Next" text
        {0, 1, 0, 6, "Sequence 01"},      // SEQ held: the previewed sequence
        {0, 0, 1, 6, "Track 1"},          // PAD BANK held: the track, not the queue
    };
    for (auto& c : cases) {
        settings_put(20, c.setting);
        trksel_state.seq_held.store(c.seq_held);
        ts_pad_bank_down(c.bank_held);
        g_ts.queued_seq.store(c.queued);
        EXPECT_EQ(source(), c.want) << c.setting << c.seq_held << c.bank_held << c.queued;
    }
    ts_pad_bank_down(false);
    g_ts.queued_seq.store(-1);
    trksel_state.seq_held.store(0);
    // a queued sequence without a name: "Next " and nothing after
    model().names[6][0] = 0;
    g_ts.queued_seq.store(6);
    EXPECT_EQ(source(), "Next ");
    g_ts.queued_seq.store(-1);
    // the wheel preview while SEQ is held names the previewed sequence
    trksel_state.seq_held.store(1);
    trksel_state.seq_queue.store(2);
    EXPECT_EQ(source(), "Sequence 03");
    trksel_state.seq_held.store(0);
    trksel_state.seq_queue.store(0);
    // a pick of the new-track slot has no name yet: the stock text
    settings_put(20, 1);
    trksel_state.pick_pad.store(4);
    g_ts.pick_pending.store(1);
    EXPECT_EQ(source(), "(null)");
    trksel_state.pick_pad.store(2);
    EXPECT_EQ(source(), "Track 3");
    g_ts.pick_pending.store(0);
    // the current track is not a drum track: its own name
    const uint64_t other = (uint64_t)model().tracks[9];
    memcpy(model().project + 320, &other, 8);
    EXPECT_EQ(source(), "Track 10");
    // an empty name, and a pad without a label: the stock text
    g_track_names[9][0] = 0;
    EXPECT_EQ(source(), "(null)");
    settings_put(20, 0);
    EXPECT_EQ(source(), "(null)");
}

TEST_F(TextTest, PadNameStringIsRebuiltOnlyWhenItsTextChanges) {
    g_ts.label_pad.store(4);
    const host_string* a = trksel_name_source();
    ASSERT_NE(a, nullptr);
    const int assigns = g_assigns;
    EXPECT_STREQ(trksel_name_source()->text, "Kick 5");
    EXPECT_EQ(g_assigns, assigns); // same text: the host string is not built again
    g_ts.label_pad.store(9);
    EXPECT_STREQ(trksel_name_source()->text, "Kick 10");
    EXPECT_EQ(g_assigns, assigns + 1);
}

TEST_F(TextTest, RefreshLogsTheNameFieldText) {
    settings_put(20, 1);
    trksel_refresh();
    EXPECT_NE(log_text().find("trksel: name field: Track 1\n"), std::string::npos) << log_text();
    log_clear();
    g_track_names[0][0] = 0;
    trksel_refresh();
    EXPECT_NE(log_text().find("trksel: name field: (stock)\n"), std::string::npos) << log_text();
}

TEST_F(TextTest, NameFieldIsCutToItsBoxWithDots) {
    settings_put(20, 1);
    struct {
        const char* name;
        int width;
        unsigned clip;
        float scale;
        const char* want;
        unsigned want_clip;
    } cases[] = {
        {"Bass Line", 90, 1, 1.0f, "Bass Line", 1},         // exactly as wide as the box: whole
        {"Bass Line", 89, 1, 1.0f, "Bass L..", 1},          // wider: 8 characters fit, 6 kept
        {"Bass Line Two", 70, 1, 1.0f, "Bass..", 1},        // the blank before the cut goes
        {"Bass Line", 89, 0, 1.0f, "Bass Line", 0},         // no clip flag: whole
        {"Bass Line", 45, 1, 0.5f, "Bass Line", 1},         // 45 / 0.5 = 90: fits at the scale
        {"Bass Line", 62, 1, 0.0f, "Bass L..", 1},          // no scale: 0.7 (62 / 0.7 = 88.6)
        {"Bass Line", 25, 1, 1.0f, "Bass Line", 1},         // two characters: too few to cut
        {"Ünïcödé Bass", 100, 1, 1.0f, "Ünïcödé..", 1},     // characters, not bytes
    };
    for (auto& c : cases) {
        snprintf(g_track_names[0], sizeof g_track_names[0], "%s", c.name);
        g_drawn.clear();
        EXPECT_EQ(paint(name_widget(), "stock text", c.width, 1, c.clip, c.scale), 77u);
        ASSERT_EQ(g_drawn.size(), 1u);
        EXPECT_EQ(g_drawn[0].text, c.want) << c.name << " " << c.width;
        EXPECT_EQ(g_drawn[0].clip, c.want_clip);
        EXPECT_EQ(g_drawn[0].scale, c.scale);
        EXPECT_EQ(g_drawn[0].x, 40);
        EXPECT_EQ(g_drawn[0].w, c.width);
    }
    // no name of its own: the caller's text, cut the same way
    g_track_names[0][0] = 0;
    g_drawn.clear();
    paint(name_widget(), "stock text", 50);
    EXPECT_EQ(g_drawn.at(0).text, "sto..");
}

TEST_F(TextTest, NameCutEndsOnACharacterBoundaryWithin125Bytes) {
    std::string e70, e62;
    for (int i = 0; i < 70; i++) e70 += "é";
    for (int i = 0; i < 62; i++) e62 += "é";
    std::string a130(130, 'a');
    struct {
        std::string text;
        int keep;
        std::string want;
    } cases[] = {
        {e70, 68, e62 + ".."},                 // 125 bytes would split the 63rd character
        {a130, 128, std::string(125, 'a') + ".."},
        {"ab  cd", 4, "ab.."},
        {"日本語テキスト", 3, "日本語.."},
        {"x", 5, "x.."},
    };
    for (auto& c : cases) {
        char out[128];
        trksel_name_cut(c.text.c_str(), c.keep, out, sizeof out);
        EXPECT_EQ(std::string(out), c.want) << c.keep;
    }
    // through the field: a long multibyte name is cut at the cap, never inside a character
    std::string long_name = e70;
    static char buf[256];
    snprintf(buf, sizeof buf, "%s", long_name.c_str());
    char* p = buf;
    memcpy(model().tracks[0] + 2080, &p, 8);
    settings_put(20, 1);
    paint(name_widget(), "", 695); // 69 characters fit, 67 kept: over the cap
    ASSERT_EQ(g_drawn.size(), 1u);
    EXPECT_EQ(g_drawn[0].text, e62 + "..");
}

TEST_F(TextTest, LabelWordsAreRedWhileTheirButtonIsHeld) {
    // "S03 T02 B05": 11 bytes, 110 pixels measured, a box of 88 pixels: 8 pixels a byte
    struct {
        int seq_held, queued, bank_held, riruve;
        uint32_t s, t, b;
    } cases[] = {
        {1, -1, 0, 0, 0xffff0000, k_style, k_style},
        {0, 3, 0, 0, 0xffff0000, k_style, k_style},
        {0, -1, 1, 0, k_style, 0xffff0000, k_style},
        {0, -1, 0, 1, k_style, k_style, 0xffff0000},
        {1, -1, 1, 1, 0xffff0000, 0xffff0000, 0xffff0000},
    };
    for (auto& c : cases) {
        trksel_state.seq_held.store(c.seq_held);
        g_ts.queued_seq.store(c.queued);
        ts_pad_bank_down(c.bank_held);
        trksel_state.riruve_no_shift.store(c.riruve);
        g_drawn.clear();
        g_pens.clear();
        paint(label_widget(), "S03 T02 B05", 88, 0x81, 0, 0.9f);
        ASSERT_EQ(g_drawn.size(), 3u);
        const drawn& s = g_drawn[0];
        const drawn& t = g_drawn[1];
        const drawn& b = g_drawn[2];
        EXPECT_EQ(s.text, "S03");
        EXPECT_EQ(t.text, "T02");
        EXPECT_EQ(b.text, "B05");
        EXPECT_EQ(s.pen, c.s);
        EXPECT_EQ(t.pen, c.t);
        EXPECT_EQ(b.pen, c.b);
        // x + lroundf(i x W / len), width ceil(n x W / len), the caller's height and flags
        EXPECT_EQ(s.x, 40);
        EXPECT_EQ(t.x, 72);
        EXPECT_EQ(b.x, 104);
        EXPECT_EQ(s.w, 24);
        EXPECT_EQ(b.w, 24);
        EXPECT_EQ(b.y, 5);
        EXPECT_EQ(b.h, 20);
        EXPECT_EQ(b.align, 0x81u);
        EXPECT_EQ(b.scale, 0.9f);
        EXPECT_EQ(g_pens.back(), k_style); // the pen goes back at the end
    }
    // nothing held: the label as the host draws it
    ts_pad_bank_down(false);
    trksel_state.seq_held.store(0);
    trksel_state.riruve_no_shift.store(0);
    g_ts.queued_seq.store(-1);
    g_drawn.clear();
    paint(label_widget(), "S03 T02 B05", 88);
    ASSERT_EQ(g_drawn.size(), 1u);
    EXPECT_EQ(g_drawn[0].text, "S03 T02 B05");
    EXPECT_EQ(g_drawn[0].w, 88);
    // a wide box: the measured width, not the box, parts the bytes; a word never leaves the box
    trksel_state.riruve_no_shift.store(1);
    g_drawn.clear();
    paint(label_widget(), "T05+ A01", 200);
    ASSERT_EQ(g_drawn.size(), 2u);
    EXPECT_EQ(g_drawn[1].x, 90);
    EXPECT_EQ(g_drawn[1].w, 30);
    EXPECT_EQ(g_drawn[1].pen, 0xffff0000u);
    EXPECT_EQ(g_drawn[0].pen, k_style);
}

TEST_F(TextTest, SeqLabelGetsTheSequenceNameInSmallGreyLetters) {
    uint64_t vt = ts_host().base + trksel_off::seq_screen_vt;
    memcpy(g_seqscr, &vt, 8);
    const uint64_t w = (uint64_t)g_seqscr + 3016;
    snprintf(model().names[0], sizeof model().names[0], "Intro");
    // "S01": 30 pixels, g = ceil(30 + 30 / 3) = 40
    EXPECT_EQ(paint(w, "S01", 200, 0x81, 0, 1.0f), 77u);
    ASSERT_EQ(g_drawn.size(), 2u);
    EXPECT_EQ(g_drawn[0].text, "S01"); // the caller's draw first, unchanged
    EXPECT_EQ(g_drawn[0].w, 200);
    EXPECT_EQ(g_drawn[1].text, "Intro");
    EXPECT_EQ(g_drawn[1].x, 80);
    EXPECT_EQ(g_drawn[1].y, 5);
    EXPECT_EQ(g_drawn[1].w, 160);
    EXPECT_EQ(g_drawn[1].h, 20);
    EXPECT_EQ(g_drawn[1].clip, 1u);
    EXPECT_EQ(g_drawn[1].align, 0x81u);
    EXPECT_EQ(g_drawn[1].scale, 0.75f);
    EXPECT_EQ(g_drawn[1].pen, 0xffa6a6a6u);
    EXPECT_EQ(g_pens.back(), k_style);
    struct {
        const char* text;
        int width;
        unsigned align;
        const char* seq_name;
        size_t draws;
    } cases[] = {
        {"S01", 40, 1, "Intro", 1},  // no room after the label
        {"S01", 41, 1, "Intro", 2},
        {"Intro", 200, 1, "Intro", 1}, // the label already is the name
        {"", 200, 1, "Intro", 1},
        {"S01", 200, 1, "", 1},
        {"S01", 200, 2, "Intro", 1},   // right-aligned: logged, no name
    };
    for (auto& c : cases) {
        snprintf(model().names[0], sizeof model().names[0], "%s", c.seq_name);
        g_drawn.clear();
        log_clear();
        paint(w, c.text, c.width, c.align, 0, 1.0f);
        EXPECT_EQ(g_drawn.size(), c.draws) << c.text << " " << c.width;
    }
    EXPECT_EQ(log_text(), "trksel: SEQ label justification 0x2, not left: no name\n");
    // another widget: the host's draw alone
    g_drawn.clear();
    paint((uint64_t)g_seqscr + 3024, "S01", 200);
    EXPECT_EQ(g_drawn.size(), 1u);
}

TEST_F(TextTest, SongRowsGetTheirSequenceNames) {
    struct {
        const char* row;
        int seq;
        const char* name;
        const char* want;
        bool emptied;
    } cases[] = {
        {"B05", 20, "Chorus", "B05 Chorus", true},
        {"A01", 0, "Intro", "A01 Intro", true},
        {"B05", 3, "Chorus", "B05", false},         // the label names another sequence
        {"B05", 20, "Sequence 21", "B05", true},    // its default name
        {"B05", 20, "Seq B05", "B05", true},
        {"B05", 20, "", "B05", true},
        {"B05x", 20, "Chorus", "B05x", false},      // something after the number
        {"b05", 20, "Chorus", "b05", false},
        {"B-1", 14, "Chorus", "B-1", false},        // not digits
    };
    for (auto& c : cases) {
        snprintf(model().names[c.seq], sizeof model().names[c.seq], "%s", c.name);
        host_string row = hs(c.row), other = hs("1:1");
        struct {
            host_string* other;
            host_string* row;
            uint8_t pad[64];
            uint64_t seq;
        } r{&other, &row, {}, (uint64_t)model().seqs[c.seq]};
        static_assert(offsetof(decltype(r), seq) == 80);
        zov_saved_regs regs{};
        regs.x[0] = (uint64_t)&r;
        trksel_song_hook(&regs);
        EXPECT_STREQ(row.text, c.want) << c.row << " " << c.name;
        EXPECT_STREQ(other.text, c.emptied ? "" : "1:1") << c.row;
        f_release(&row);
        f_release(&other);
    }
}

namespace {
uint64_t g_copy_args;
uint64_t stock_copy(uint64_t k, uint64_t, uint64_t, uint64_t) {
    g_copy_args = k;
    return 5;
}
} // namespace

TEST_F(TextTest, CopiedSequenceLosesItsOldDefaultName) {
    fakehost_fn(ts_host(), 0x3000000, stock_copy);
    // the wrap's stock path: the copy itself
    trksel_copy_stock_set(ts_host().base + 0x3000000);
    struct {
        const char* dest_name;
        int dest;
        const char* want;
    } cases[] = {
        {"Sequence 03", 6, "Sequence 07"}, // copying the default-named sequence 3 onto 7
        {"Verse", 6, "Verse"},              // a name of its own stays
        {"Seq A03", 6, "Sequence 07"},
        {"Sequence 07", 6, "Sequence 07"},
        {"Sequence 3x", 6, "Sequence 3x"},
        {"Seq a03", 6, "Seq a03"},
    };
    uint64_t vt = ts_host().base + trksel_off::seq_screen_vt;
    memcpy(g_seqscr, &vt, 8);
    uint32_t word = 0x55;
    memcpy(g_seqscr + 3056, &word, 4);
    model().screen_over = (uint64_t)g_seqscr;
    for (auto& c : cases) {
        snprintf(model().names[c.dest], sizeof model().names[c.dest], "%s", c.dest_name);
        struct {
            uint8_t pad[80];
            uint64_t project;
            uint8_t pad2[12];
            int32_t dest;
        } k{{}, (uint64_t)model().project, {}, c.dest};
        static_assert(offsetof(decltype(k), dest) == 100);
        g_widget_updates = 0;
        EXPECT_EQ(trksel_copyseq_hook((uint64_t)&k, 0, 0, 0), 5u);
        EXPECT_EQ(g_copy_args, (uint64_t)&k);
        EXPECT_STREQ(model().names[c.dest], c.want) << c.dest_name;
        // two copies before the job runs: one repaint of the sequence screen's name field
        trksel_copyseq_hook((uint64_t)&k, 0, 0, 0);
        ts_run_ui();
        EXPECT_EQ(g_widget_updates, 1);
        EXPECT_EQ(g_updated_widget, (uint64_t)g_seqscr + 3016);
    }
    EXPECT_NE(log_text().find("trksel: copy to sequence 7: \"Sequence 03\" -> \"Sequence 07\"\n"),
              std::string::npos)
        << log_text();
    // another screen shown: no repaint
    model().screen_over = 0;
    g_widget_updates = 0;
    struct {
        uint8_t pad[80];
        uint64_t project;
        uint8_t pad2[12];
        int32_t dest;
    } k{{}, (uint64_t)model().project, {}, 6};
    trksel_copyseq_hook((uint64_t)&k, 0, 0, 0);
    ts_run_ui();
    EXPECT_EQ(g_widget_updates, 0);
}

#if defined(__aarch64__)
// The draw call inside a host widget's paint, with the widget in x19, through the placed redirect.
TEST_F(TextTest, PaintRedirectHandsOverX19AndTheFloatScale) {
    fake_host& h = ts_host();
    const uint64_t f = 0x1138a70;
    const uint32_t head[] = {0xd503233f, 0xa9be7bfd, 0x910003fd, 0xf9000bf3,
                             0xaa0603f3, 0xd503201f, 0xd503201f};
    for (int i = 0; i < 7; i++) fakehost_word(h, f + 4 * i, head[i]);
    fakehost_bl(h, trksel_off::paint_site, trksel_off::draw_text);
    const uint32_t tail[] = {0xf9400bf3, 0xa8c27bfd, 0xd50323bf, 0xd65f03c0};
    for (int i = 0; i < 4; i++) fakehost_word(h, trksel_off::paint_site + 4 + 4 * i, tail[i]);
    using caller = uint64_t (*)(uint64_t, const host_string*, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t, float);
    auto widget_paint = reinterpret_cast<caller>(h.base + f);
    host_string s = hs("S03 T02 B05");
    // before the redirect: the host's draw, whole
    EXPECT_EQ(widget_paint(k_painter, &s, pos(40, 5), pos(88, 20), 1, 0, label_widget(), 0.625f),
              77u);
    ASSERT_EQ(g_drawn.size(), 1u);
    trksel_text_place_paint(h.base);
    trksel_state.seq_held.store(1);
    g_drawn.clear();
    EXPECT_EQ(widget_paint(k_painter, &s, pos(40, 5), pos(88, 20), 1, 0, label_widget(), 0.625f),
              77u);
    ASSERT_EQ(g_drawn.size(), 3u); // the label's widget came through x19: word by word
    for (auto& d : g_drawn) EXPECT_EQ(d.scale, 0.625f);
    EXPECT_EQ(g_drawn[0].pen, 0xffff0000u);
    // another widget in x19: the host's draw with the same float
    g_drawn.clear();
    widget_paint(k_painter, &s, pos(40, 5), pos(88, 20), 1, 0, 0x1234, 0.25f);
    ASSERT_EQ(g_drawn.size(), 1u);
    EXPECT_EQ(g_drawn[0].scale, 0.25f);
    EXPECT_EQ(g_drawn[0].text, "S03 T02 B05");
    f_release(&s);
}
#endif
