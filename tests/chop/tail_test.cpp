// The Tail page: the B1 page switch and labels, the knobs and wheel on Tail Start and Length,
// the waveform markers and their paint, the light job, and the tail a resample asks for.
#include "core/log.h"
#include "screen/ktake.h"
#include "sampling/tail.h"
#include "testenv.h"
#include "world.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using u64 = uint64_t;

int64_t g_now = 100000;
int64_t clock_ms() { return g_now; }

// Host objects, laid in one zeroed arena per test.
struct arena {
    alignas(16) uint8_t bytes[256 * 1024];
    size_t next = 0;
    u64 take(size_t n) {
        next = (next + 15) & ~size_t(15);
        const u64 at = addr(bytes + next);
        next += n;
        return at;
    }
};
arena* g_mem = nullptr;

std::map<u64, u64> g_settings_of; // layer -> play settings
std::vector<std::string> g_labels;
int g_label_count_after_set = 4;
u64 g_smode = 0;
int g_repaints = 0;
std::map<u64, int> g_light; // entry -> (bit0 of test A) | (bit0 of test B) << 1

u64 play_settings(u64 layer) {
    auto it = g_settings_of.find(layer);
    return it == g_settings_of.end() ? 0 : it->second;
}
struct span {
    const char* const* texts;
    u64 count;
};
void label_list(void* out, const span* s) {
    put<u64>(addr(out), s->count);
    g_labels.clear();
    for (u64 i = 0; i < s->count; i++) g_labels.push_back(s->texts[i]);
}
void label_release(void* list) { rec("release " + std::to_string(*static_cast<u64*>(list))); }
void set_labels(u64, void* list) {
    rec("set_labels " + std::to_string(*static_cast<u64*>(list)));
    put<int32_t>(g_smode + tail_off::sm_label_count, g_label_count_after_set);
}
void refresh(u64 holder) { rec("refresh " + std::to_string(holder == 0 ? 0 : 1)); }
void page_object_fn(u64 self, u64 arg) {
    rec("page " + std::to_string(*reinterpret_cast<int*>(self + 8)) + "," + std::to_string(arg));
}
u64 light_a(u64 e) { return (u64)(g_light[e] & 1); }
u64 light_b(u64 e) { return (u64)((g_light[e] >> 1) & 1); }

struct Tail : ::testing::Test {
    test_root root;
    arena mem;
    u64 smode = 0, instr = 0, area = 0, wave = 0;
    std::vector<u64> layers, settings;
    void SetUp() override {
        lay_host();
        g_mem = &mem;
        memset(mem.bytes, 0, sizeof mem.bytes);
        fake_host& h = host();
        fakehost_fn(h, tail_off::play_settings, play_settings);
        fakehost_fn(h, tail_off::label_list, label_list);
        fakehost_fn(h, tail_off::label_release, label_release);
        fakehost_fn(h, tail_off::set_labels, set_labels);
        fakehost_fn(h, tail_off::page_refresh, refresh);
        fakehost_fn(h, tail_off::light_a, light_a);
        fakehost_fn(h, tail_off::light_b, light_b);
        g_settings_of.clear();
        g_labels.clear();
        g_light.clear();
        g_label_count_after_set = 4;
        g_repaints = 0;
        g_now = 100000;
        tail_set_clock_for_test(clock_ms);
        ktake_set_clock(clock_ms);
        tail_reset_for_test(h.base);
        // Riruve screen on page 3 with a waveform: area at x 20 (10 + parent 10), y 90, 280 x 100.
        smode = mem.take(9400);
        g_smode = smode;
        g_w.smode = smode;
        put<int32_t>(smode + tail_off::sm_label_count, 4);
        put<int32_t>(smode + tail_off::sm_page, 3);
        put<u64>(smode + tail_off::sm_label_widget, mem.take(64));
        const u64 parent = mem.take(64);
        put<int32_t>(parent + tail_off::widget_x, 10);
        put<int32_t>(parent + tail_off::widget_y, 80);
        wave = mem.take(800);
        put<u64>(smode + tail_off::sm_waveform, wave);
        put<u64>(wave + tail_off::widget_parent, parent);
        put<int32_t>(wave + tail_off::widget_x, 4);
        put<int32_t>(wave + tail_off::widget_w, 290);
        const u64 inner = mem.take(300);
        put<u64>(wave + tail_off::wave_inner, inner);
        area = mem.take(64);
        put<u64>(inner + tail_off::inner_area, area);
        put<u64>(area + tail_off::widget_parent, parent);
        put<int32_t>(area + tail_off::widget_x, 10);
        put<int32_t>(area + tail_off::widget_y, 10);
        put<int32_t>(area + tail_off::widget_w, 280);
        put<int32_t>(area + tail_off::widget_h, 100);
        instr = mem.take(9000);
        g_w.instr = instr;
        g_w.riruve_mode = 1;
        set_layers({0.5f}, {0.25f});
        log_clear();
    }
    void TearDown() override {
        tail_set_clock_for_test(nullptr);
        ktake_set_clock(nullptr);
        g_w = world{};
    }
    // Layers with samples of 1000 frames at 1000 Hz, region 0-1000, the given L and S.
    void set_layers(std::vector<float> L, std::vector<float> S, bool with_sample = true) {
        g_settings_of.clear();
        layers.clear();
        settings.clear();
        const u64 arr = mem.take(tail_off::layer_size * (L.size() + 1));
        for (size_t i = 0; i < L.size(); i++) {
            const u64 layer = arr + tail_off::layer_size * i;
            const u64 ps = mem.take(900);
            put<float>(ps + tail_off::ps_length, L[i]);
            put<float>(ps + tail_off::ps_start, i < S.size() ? S[i] : 0.0f);
            put<int64_t>(ps + tail_off::ps_region_start, 0);
            put<int64_t>(ps + tail_off::ps_region_end, 1000);
            if (with_sample) {
                const u64 sample = mem.take(320), data = mem.take(16);
                put<u64>(sample + tail_off::sample_data, data);
                put<uint32_t>(data + tail_off::data_frames, 1000);
                put<uint32_t>(data + tail_off::data_rate, 1000);
                put<u64>(layer + tail_off::layer_sample, sample);
            }
            g_settings_of[layer] = ps;
            layers.push_back(layer);
            settings.push_back(ps);
        }
        put<u64>(instr + tail_off::instr_layers, arr);
        put<u64>(instr + tail_off::instr_layers_end, arr + tail_off::layer_size * L.size());
    }
    void host_values(float S, float L) {
        put<float>(settings[0] + tail_off::ps_start, S);
        put<float>(settings[0] + tail_off::ps_length, L);
    }
    // One thread pass and the jobs it posted.
    void pass() {
        tail_thread_pass();
        run_ui();
    }
    void refresh_values() {
        pass();
        clear_calls();
    }
};

TEST_F(Tail, RenderSecondsIsTheLongestLayerTailRoundedUp) {
    const float nan = std::nanf("");
    struct row {
        std::vector<float> L;
        int with_sample;
        int seconds;
    } rows[] = {
        {{0.5f, 1.0f}, 1, 5}, // 5000 ms
        {{0.1f}, 1, 1},       // 53.96 ms
        {{0.0f}, 1, 0},       // tail off
        {{}, 1, 0},           // no layers
        {{1.0f}, 0, 0},       // no sample on the layer
        {{nan, 0.1f}, 1, 1},  // a NaN layer does not count
        {{1.5f}, 1, 0},       // out of range: absent, not 11.2 s
        {{-0.5f}, 1, 0},
    };
    for (const row& r : rows) {
        set_layers(r.L, {}, r.with_sample != 0);
        EXPECT_EQ(tail_render_seconds(instr), r.seconds) << r.L.size() << " layers";
    }
    EXPECT_EQ(tail_render_seconds(0), 0);
}

TEST_F(Tail, PageThreeSwitchTellsThePagesAndRefreshesOnce) {
    // Owner -> page holder with two page objects.
    const u64 owner = mem.take(128), holder = mem.take(39000);
    put<u64>(owner + tail_off::owner_holder, holder);
    const u64 vt = mem.take(128);
    put<u64>(vt + tail_off::page_slot, host().base + 0x6ff0000);
    fakehost_fn(host(), 0x6ff0000, page_object_fn);
    const u64 list = mem.take(16);
    for (int i = 0; i < 2; i++) {
        const u64 obj = mem.take(16);
        put<u64>(obj, vt);
        put<int>(obj + 8, i + 1);
        put<u64>(list + 8 * i, obj);
    }
    put<u64>(holder + tail_off::holder_begin, list);
    put<u64>(holder + tail_off::holder_end, list + 16);
    EXPECT_EQ(tail_b1_hook(owner, 2), 0);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(tail_b1_hook(owner, 3), 1);
    EXPECT_EQ(joined(), "page 1,0 page 2,0 refresh 1");
    EXPECT_EQ(tail_b1_hook(owner, 3), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("tail: page switch tid="), std::string::npos);
    EXPECT_EQ(log.find("tail: page switch", log.find("tail: page switch") + 1), std::string::npos);
}

TEST_F(Tail, LabelsGainTailAndGainItAgainAfterAReset) {
    char texts[3][48];
    snprintf(texts[0], 48, "Main");
    snprintf(texts[1], 48, "%s", std::string(40, 'x').c_str()); // longer than 31
    const u64 arr = mem.take(24);
    put<u64>(arr, addr(texts[0]));
    put<u64>(arr + 8, addr(texts[1]));
    put<u64>(arr + 16, 0); // a missing text is empty
    put<u64>(smode + tail_off::sm_label_texts, arr);
    put<int32_t>(smode + tail_off::sm_label_count, 3);
    pass();
    const std::string x31(31, 'x');
    ASSERT_EQ(g_labels.size(), 4u);
    EXPECT_EQ(g_labels[0], "Main");
    EXPECT_EQ(g_labels[1], x31);
    EXPECT_EQ(g_labels[2], "");
    EXPECT_EQ(g_labels[3], "Tail");
    EXPECT_EQ(joined(), "set_labels 4 release 4");
    EXPECT_TRUE(log_has("tail: B1 labels Main/" + x31 + "//Tail\n"));
    clear_calls();
    pass(); // count is 4 now: nothing
    EXPECT_EQ(joined(), "");
    put<int32_t>(smode + tail_off::sm_label_count, 3); // the host reset its row
    pass();
    EXPECT_EQ(joined(), "set_labels 4 release 4");
    // The screen not shown: no job.
    clear_calls();
    put<int32_t>(smode + tail_off::sm_label_count, 3);
    g_w.riruve_mode = 0;
    pass();
    EXPECT_EQ(joined(), "");
}

TEST_F(Tail, OpenNeedsPageThreeAndNoOtherScreenButNoteRepeat) {
    struct row {
        int riruve, page, other, open;
    } rows[] = {
        {1, 3, 0, 1}, {1, 2, 0, 0}, {0, 3, 0, 0}, {1, 3, 1, 0},
    };
    for (const row& r : rows) {
        g_w.riruve_mode = r.riruve;
        g_w.other_screen = r.other;
        put<int32_t>(smode + tail_off::sm_page, r.page);
        EXPECT_EQ(tail_ui_open(), r.open) << r.riruve << r.page << r.other;
        EXPECT_EQ(tail_ui_cc(18, 1, 0), r.open);
        EXPECT_EQ(tail_ui_note(111, 127), r.open);
    }
}

TEST_F(Tail, WheelMovesTheFocusedValueClamped) {
    struct row {
        float S, L;
        int focus_length, wheel, erase;
        const char* wrote;
    } rows[] = {
        {0.25f, 0.99f, 1, 5, 0, "eq_set 1178 1.0000"},       // clamped at 1
        {0.25f, 0.5f, 0, 125, 0, "eq_set 1182 0.2264"},      // down 3
        {0.0f, 0.5f, 0, 127, 0, ""},                         // already at 0: no write
        {0.25f, 0.5f, 0, 0, 0, ""},                          // no step
        {0.25f, 0.5f, 0, 5, 1, ""},                          // ERASE held: ignored
        {std::nanf(""), 0.5f, 0, 5, 0, ""},                  // no value in force
        {0.25f, 2.0f, 1, 5, 0, ""},                          // out of range: no value
    };
    for (const row& r : rows) {
        tail_reset_for_test(host().base);
        host_values(r.S, r.L);
        refresh_values();
        if (r.focus_length) {
            EXPECT_EQ(tail_ui_note(111, 127), 1);
            EXPECT_EQ(tail_ui_note(111, 0), 1);
        }
        EXPECT_EQ(tail_focus(), r.focus_length);
        EXPECT_EQ(tail_ui_cc(100, r.wheel, r.erase), 1);
        EXPECT_EQ(joined(), r.wrote) << r.S << " " << r.L << " " << r.wheel;
        clear_calls();
    }
}

TEST_F(Tail, OwnWriteHoldsForHalfASecondOverALaggingHostValue) {
    host_values(0.5f, 0.5f);
    refresh_values();
    tail_ui_cc(100, 10, 0); // 0.5 + 10/127
    tail_ui_cc(100, 10, 0); // from our own value, though the host still says 0.5
    EXPECT_EQ(joined(), "eq_set 1182 0.5787 eq_set 1182 0.6575");
    clear_calls();
    g_now += 500; // our value expired: the host's counts again
    pass();
    tail_ui_cc(100, 1, 0);
    EXPECT_EQ(joined(), "eq_set 1182 0.5079");
}

TEST_F(Tail, EraseTurnAsksOncePerSecond) {
    EXPECT_EQ(tail_ui_cc(16, 60, 1), 1);
    EXPECT_EQ(tail_ui_cc(16, 61, 1), 1);
    g_now += 999;
    EXPECT_EQ(tail_ui_cc(17, 62, 1), 1);
    EXPECT_EQ(joined(), "eq_erase 1182");
    g_now += 2;
    EXPECT_EQ(tail_ui_cc(17, 62, 1), 1);
    EXPECT_EQ(joined(), "eq_erase 1182 eq_erase 1178");
}

TEST_F(Tail, KnobsWriteThroughTakeoverAndIdleWithoutAValue) {
    g_w.takeover = KTAKE_JUMP;
    host_values(0.25f, 0.5f);
    refresh_values();
    EXPECT_EQ(tail_ui_cc(17, 127, 0), 1);
    EXPECT_EQ(tail_focus(), 1);
    EXPECT_EQ(joined(), "eq_set 1178 1.0000");
    clear_calls();
    EXPECT_EQ(tail_ui_cc(16, 0, 0), 1);
    EXPECT_EQ(tail_focus(), 0);
    EXPECT_EQ(joined(), "eq_set 1182 0.0000");
    clear_calls();
    // Without a sample layer the knobs are consumed but idle.
    set_layers({}, {});
    g_now += 600;
    refresh_values();
    EXPECT_FLOAT_EQ(tail_host_value(0), -1.0f);
    EXPECT_EQ(tail_ui_cc(16, 64, 0), 1);
    EXPECT_EQ(joined(), "");
}

// Row 18 names its two knobs, and shows a knob's value text for 1.5 s after the knob set it:
// milliseconds below one second, seconds with two decimals from there, and Length 0 as Off.
TEST_F(Tail, KnobRowShowsTheValueTextForASecondAndAHalfAfterAChange) {
    g_w.takeover = KTAKE_JUMP;
    float S = 0.25f, L = 0.5f;
    host_values(S, L);
    refresh_values();
    struct row {
        int cc, value;
        const char* start;  // the texts of the two columns after the change
        const char* length;
    } rows[] = {
        {16, 0, "4 ms", "Length"},      {16, 64, "257 ms", "Length"},
        {16, 127, "1.00 s", "Length"},  {17, 0, "Start", "Off"},
        {17, 64, "Start", "1.27 s"},    {17, 127, "Start", "5.00 s"},
        {17, 13, "Start", "56 ms"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.cc) + " " + std::to_string(r.value));
        g_now += 2000; // the last change's text has gone
        ASSERT_EQ(tail_ui_cc(r.cc, r.value, 0), 1);
        // The host takes the value the knob set, as its parameter write does.
        (r.cc == 16 ? S : L) = (float)r.value / 127.0f;
        host_values(S, L);
        drawn_texts().clear();
        pass();
        ASSERT_EQ(drawn_texts().size(), 2u);
        EXPECT_EQ(drawn_texts()[0], r.start);
        EXPECT_EQ(drawn_texts()[1], r.length);
        g_now += 1499;
        drawn_texts().clear();
        pass();
        ASSERT_EQ(drawn_texts().size(), 2u);
        EXPECT_EQ(drawn_texts()[r.cc - 16], r.cc == 16 ? r.start : r.length) << "still shown";
        g_now += 1;
        drawn_texts().clear();
        pass();
        EXPECT_EQ(drawn_texts(), (std::vector<std::string>{"Start", "Length"}));
    }
}

// A host question over the page takes the knobs and leaves the wheel. The Question screen is a
// stock screen, so the page counts as covered while it shows: the question is asked first.
TEST_F(Tail, AQuestionOverThePageTakesTheKnobsAndLeavesTheWheel) {
    g_w.takeover = KTAKE_JUMP;
    host_values(0.25f, 0.5f);
    refresh_values();
    clear_calls();
    g_w.question = 1;
    EXPECT_EQ(tail_ui_cc(16, 90, 0), 1);
    EXPECT_EQ(tail_ui_cc(100, 1, 0), 0);
    EXPECT_EQ(tail_ui_cc(20, 1, 0), 0);
    g_w.question = 0;
    EXPECT_EQ(joined(), "");
}

TEST_F(Tail, MarkerSitsWhereTheTailStarts) {
    // Area x0 20, width 280; 1000 frames, region 0-1000 unless set, rate 1000.
    struct row {
        float S, L;
        int reverse;
        int64_t f, g;
        int valid, x, lo, hi;
    } rows[] = {
        // S 0.25: m = trunc(66.25) = 66 frames; p = 934 -> x 20 + round(261.52 - 2) = 280
        {0.25f, 0.5f, 0, 0, 1000, 1, 280, 282, 300},
        // reversed: p = 66, range [0, 66]
        {0.25f, 0.5f, 1, 0, 1000, 1, 36, 20, 38},
        // m of 1000 frames past a 100-frame region: clamped to its start / end
        {1.0f, 0.5f, 0, 400, 500, 1, 130, 132, 160},
        {1.0f, 0.5f, 1, 400, 500, 1, 158, 132, 160},
        {0.25f, 0.0f, 0, 0, 1000, 0, 0, 0, 0},           // tail off
        {0.25f, std::nanf(""), 0, 0, 1000, 0, 0, 0, 0}, // L NaN: no marker
        {-0.1f, 0.5f, 0, 0, 1000, 0, 0, 0, 0},          // S outside 0-1
        {0.25f, 0.5f, 0, 500, 500, 0, 0, 0, 0},         // empty region
    };
    for (const row& r : rows) {
        host_values(r.S, r.L);
        put<int64_t>(settings[0] + tail_off::ps_region_start, r.f);
        put<int64_t>(settings[0] + tail_off::ps_region_end, r.g);
        put<uint32_t>(layers[0] + tail_off::layer_reverse, (uint32_t)r.reverse);
        pass();
        pass(); // the marker uses what the previous pass's job read
        const tail_marker m = tail_marker_state();
        EXPECT_EQ(m.valid, r.valid) << r.S << " " << r.L << " " << r.reverse << " " << r.f;
        if (!r.valid) continue;
        EXPECT_EQ(m.x, r.x) << r.S << " " << r.reverse << " " << r.f;
        EXPECT_EQ(m.lo, r.lo);
        EXPECT_EQ(m.hi, r.hi);
        EXPECT_EQ(m.area_y, 90);
        EXPECT_EQ(m.area_h, 100);
        EXPECT_EQ(m.clip_l, 14);
        EXPECT_EQ(m.clip_r, 304);
    }
}

TEST_F(Tail, MarkerRowShowsWhileOpenAndHidesWhenItGoes) {
    host_values(0.25f, 0.5f);
    pass();
    pass();
    auto row19 = [] {
        std::string s;
        for (const row_update& u : row_updates())
            if (u.row == 19) s += std::to_string(u.show);
        row_updates().clear();
        return s;
    };
    EXPECT_EQ(row19(), "1");
    pass();
    EXPECT_EQ(row19(), ""); // unchanged: not handed over again
    host_values(0.5f, 0.5f);
    pass();
    pass();
    EXPECT_EQ(row19(), "1"); // moved
    put<int32_t>(smode + tail_off::sm_page, 1);
    pass();
    EXPECT_EQ(row19(), "0");
    EXPECT_EQ(tail_marker_state().valid, 0);
}

TEST_F(Tail, PaintDrawsSquaresLineAndShadingInsideTheFrame) {
    host_values(0.25f, 0.5f); // marker x 280, range 282-300, area y 90 height 100
    pass();
    pass();
    ASSERT_EQ(tail_marker_state().valid, 1);
    std::vector<uint32_t> frame(320 * 240, 0x000000);
    tail_marker_paint(frame.data(), 320, 240);
    auto at = [&](int x, int y) { return frame[(size_t)y * 320 + x]; };
    EXPECT_EQ(at(280, 92), 0x36b2ffu);  // top square, d 2
    EXPECT_EQ(at(283, 95), 0x36b2ffu);  // d 5
    EXPECT_EQ(at(284, 92), 0u);         // past the square
    EXPECT_EQ(at(280, 186), 0x36b2ffu); // bottom square, d = H - 4
    // The line: 189/256 of the way from black.
    EXPECT_EQ(at(281, 140), (uint32_t)((0x36 * 189 / 256) << 16 | (0xb2 * 189 / 256) << 8 |
                                       (0xff * 189 / 256)));
    EXPECT_EQ(at(280, 140), 0u);
    // Shading: 36/256 toward amber inside the range, rows 5 < d <= H - 7.
    const uint32_t shade = (uint32_t)((0xff * 36 / 256) << 16 | (0xbb * 36 / 256) << 8);
    EXPECT_EQ(at(290, 96), shade);
    EXPECT_EQ(at(290, 95), 0u);
    EXPECT_EQ(at(290, 183), shade);
    EXPECT_EQ(at(290, 184), 0u);
    EXPECT_EQ(at(301, 140), 0u);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            if (y < 82 || y > 195 || x < 14 || x >= 304) {
                ASSERT_EQ(at(x, y), 0u) << x << "," << y;
            }

    // A narrow, short frame: nothing written past its stride or its last row.
    std::vector<uint32_t> small(290 * 150 + 64, 0x123456);
    tail_marker_paint(small.data(), 290, 150);
    for (size_t i = 290 * 150; i < small.size(); i++) ASSERT_EQ(small[i], 0x123456u);
    // Columns past the stride would wrap into the next row's left edge, which stays clear.
    for (int y = 0; y < 150; y++)
        for (int x = 0; x < 14; x++) ASSERT_EQ(small[(size_t)y * 290 + x], 0x123456u) << y;
    EXPECT_NE(small[(size_t)140 * 290 + 289], 0x123456u); // the shading reaches the last column
    tail_marker_paint(nullptr, 320, 240);
}

TEST_F(Tail, LightJobRepaintsWhenTheCountDrops) {
    const u64 setter = mem.take(64), ctx = mem.take(256), prog = mem.take(10400);
    g_w.setter = setter;
    put<u64>(setter + tail_off::setter_ctx, ctx);
    put<u64>(ctx + tail_off::ctx_program, prog);
    const u64 list = mem.take(24), e[3] = {mem.take(8), mem.take(8), mem.take(8)};
    for (int i = 0; i < 3; i++) put<u64>(list + 8 * i, e[i]);
    put<u64>(prog + tail_off::prog_list, list);
    put<u64>(prog + tail_off::prog_list_end, list + 24);
    g_light[e[0]] = 1, g_light[e[1]] = 1, g_light[e[2]] = 3; // two count
    pass();
    EXPECT_EQ(g_repaints, 0); // no light object seen yet: no job
    const u64 obj = mem.take(16), other = mem.take(16);
    put<u64>(other, host().base + 0x1234);
    tail_light_hook(other); // not the class: ignored
    pass();
    EXPECT_EQ(g_repaints, 0);
    put<u64>(obj, host().base + tail_off::light_vt);
    EXPECT_EQ(tail_light_hook(obj), 0);
    pass();
    EXPECT_EQ(g_repaints, 0); // first count
    g_light[e[1]] = 3;        // one
    pass();
    EXPECT_EQ(g_repaints, 1);
    g_light[e[1]] = 1; // up again: no repaint
    pass();
    EXPECT_EQ(g_repaints, 1);
}

} // namespace

// Neighbours the page draws and lights with.
extern "C" {
void text_knob_focus(uint32_t*, int, int, int, int, uint32_t, uint32_t) {}
void text_knob_arrow(uint32_t*, int, int, int, int, uint32_t, float) {}
void padled_riruve_repaint() { g_repaints++; }
}
