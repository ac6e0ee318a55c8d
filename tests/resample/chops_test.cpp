// Resample keeping chops: snapshot of a source's chops, mapping onto the new sample, the write.
#include "world.h"
#include "sampling/rschops.h"
#include "testenv.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using u64 = uint64_t;
// Callers cast the value because the width written is that of T: a u64 stores eight bytes, a plain
// int four. memcpy lets any offset work without regard to alignment.
template <typename T> void put(void* base, size_t off, T v) { memcpy((uint8_t*)base + off, &v, sizeof v); }

struct chop_obj {
    alignas(16) uint8_t b[0x140] = {};
};

// Holds addresses of its own parts (data at 304, the pointer list at 112 and 120), so a copied or
// moved object would still point into the old one. Build it where it will stay.
struct sample_obj {
    alignas(16) uint8_t s[0x140] = {};
    alignas(16) uint8_t data[0x100] = {};
    std::vector<chop_obj> chops;
    std::vector<u64> ptrs;
    sample_obj(uint32_t frames, uint32_t rate) {
        put(s, 304, (u64)data);
        put(data, 4, frames);
        put(data, 8, rate);
    }
    // Each row is {start, end, inner}. Rows are stored as given, neither sorted nor checked, so a
    // test can pass an inner point below the start.
    void set_chops(const std::vector<std::array<int64_t, 3>>& list) {
        // The vector gets its full size before an address is taken; growing it inside the loop
        // would leave earlier entries of ptrs dangling.
        chops.assign(list.size(), chop_obj{});
        ptrs.clear();
        for (size_t i = 0; i < list.size(); i++) {
            put(chops[i].b, 120, list[i][0]);
            put(chops[i].b, 208, list[i][1]);
            put(chops[i].b, 296, list[i][2]);
            ptrs.push_back((u64)chops[i].b);
        }
        // A begin/end pair, the end one past the last pointer: three chops put the two words 24
        // bytes apart. It is written after the loop because push_back can move the storage of
        // ptrs.
        put(data, 112, ptrs.empty() ? (u64)0 : (u64)ptrs.data());
        put(data, 120, ptrs.empty() ? (u64)0 : (u64)(ptrs.data() + ptrs.size()));
    }
};

struct region_obj {
    alignas(16) uint8_t r[0x100] = {};
};
region_obj g_region;
u64 f_region(u64) { return (u64)g_region.r; }

// The chop count f_open reports, as the distance between its two pointers: 2 gives 16 bytes. Keep
// it within 0 to 4, the size of fake_list.
int g_ctx_chops = 0;
void f_open(uint8_t* ctx, u64) {
    static u64 fake_list[4];
    put(ctx, 96, (u64)fake_list);
    put(ctx, 104, (u64)(fake_list + g_ctx_chops));
    call("open");
}
// Logs start, inner, end, while set_chops takes start, end, inner: the row {500, 1000, 700} comes
// back as chop(500,700,1000).
void f_make(void*, int64_t s, int64_t m, int64_t e, int, int) {
    call("chop(" + std::to_string(s) + "," + std::to_string(m) + "," + std::to_string(e) + ")");
}
void f_add(void*, void*) {}
void f_release(void*) {}
void f_apply(u64, void*) { call("apply"); }
void f_close(void*) { call("close"); }
wav_write_result f_wav(u64, u64, int) {
    wav_write_result r{};
    r.code = 0;
    memcpy(r.msg.inline_buf, "ok", 3);
    r.msg.text = r.msg.inline_buf; // the host writes into the record it returns
    r.msg.len = 2;
    return r;
}

struct Chops : ::testing::Test {
    test_root root;
    alignas(16) uint8_t instr[0x2400] = {};
    std::vector<uint8_t> layers = std::vector<uint8_t>(2864 * 8 + 64);
    sample_obj src{44100 * 10, 44100};
    void SetUp() override {
        world_reset();
        fake_host& h = host();
        fakehost_fn(h, rschops_off::play_region, f_region);
        fakehost_fn(h, rschops_off::ctx_open, f_open);
        fakehost_fn(h, rschops_off::chop_make, f_make);
        fakehost_fn(h, rschops_off::ctx_add, f_add);
        fakehost_fn(h, rschops_off::chop_release, f_release);
        fakehost_fn(h, rschops_off::ctx_apply, f_apply);
        fakehost_fn(h, rschops_off::wav_write, f_wav);
        fakehost_fn(h, rschops_off::ctx_close, f_close);
        rschops_init(h.base);
        // One test calls SetUp again for each row. Without the wipe, a sample put on layer 3 by
        // one row would still be there for the next.
        std::fill(layers.begin(), layers.end(), 0);
        put(instr, 8936, (u64)layers.data());
        put(layers.data(), 1192, (u64)src.s);
        put<int32_t>(layers.data(), 1048, -1);
        region(0, 44100 * 10);
        g_ctx_chops = 0;
        name_set((u64)instr, "dest");
        log_clear();
    }
    void region(int64_t a, int64_t b) {
        put(g_region.r, 120, a);
        put(g_region.r, 208, b);
    }
};

// The usable length is 220500 - 2 x 44100 = 132300 frames against a source region of 441000, so
// each position is scaled by 0.3.
TEST_F(Chops, ThreeChopsScaleToTheLengthWithoutTheTail) {
    const int64_t F = 44100 * 10;
    src.set_chops({{0, F / 4, 100}, {F / 4, F / 2, F / 4}, {F / 2, F, F / 2 + 10}});
    rschops_snapshot((u64)instr);
    sample_obj out(44100 * 5, 44100); // 5 s, 2 s of it tail: 3 s usable
    rschops_entry e[128];
    ASSERT_EQ(rschops_map((u64)out.s, 2, e), 3);
    const int64_t U = 44100 * 3;
    EXPECT_EQ(e[0].start, 0);
    EXPECT_EQ(e[0].end, U / 4);
    EXPECT_EQ(e[0].inner, 30); // 100 x 0.3
    EXPECT_EQ(e[1].start, U / 4);
    EXPECT_EQ(e[2].end, U);
    EXPECT_EQ(e[2].inner, U / 2 + 3);
}

// A position p becomes 4000 - p and start and end change places: {1000, 4000} with inner 2000
// turns into 0 to 3000 with inner 2000. The scale is 1, as the new sample also has 4000 frames and
// no tail.
TEST_F(Chops, ReversedSourceMirrorsAndSorts) {
    src.set_chops({{0, 1000, 0}, {1000, 4000, 2000}});
    region(0, 4000);
    put<uint32_t>(layers.data(), 784, 1);
    rschops_snapshot((u64)instr);
    sample_obj out(4000, 1000);
    rschops_entry e[128];
    ASSERT_EQ(rschops_map((u64)out.s, 0, e), 2);
    EXPECT_EQ(e[0].start, 0); // the last chop comes first
    EXPECT_EQ(e[0].end, 3000);
    EXPECT_EQ(e[0].inner, 2000);
    EXPECT_EQ(e[1].start, 3000);
    EXPECT_EQ(e[1].end, 4000);
    EXPECT_EQ(e[1].inner, 4000);
}

// The third start checks rounding: 950 x 0.45 = 427.5 gives 428. The gap between the second and
// third chop stays a gap, 405 to 428.
TEST_F(Chops, ClippedToTheRegionAndEndingAtTheUsableLength) {
    src.set_chops({{0, 500, 0}, {500, 900, 600}, {950, 1000, 960}, {1500, 2500, 1400}});
    region(0, 2000);
    rschops_snapshot((u64)instr);
    rschops_entry snap[128];
    int64_t rs, re;
    int rev;
    ASSERT_EQ(rschops_snapshot_for_test(snap, &rs, &re, &rev), 4);
    EXPECT_EQ(snap[3].end, 2000);   // clipped to the region
    EXPECT_EQ(snap[3].inner, 1500); // inner below the start gives the start
    sample_obj out(1900, 1000);     // 1 s tail: U = 900 frames at scale 0.45
    rschops_entry e[128];
    ASSERT_EQ(rschops_map((u64)out.s, 1, e), 4);
    EXPECT_EQ(e[1].end, 405);
    EXPECT_EQ(e[2].start, 428);
    EXPECT_EQ(e[2].end, 450);
    EXPECT_EQ(e[3].start, 675);
    EXPECT_EQ(e[3].end, 900); // the region's end lands on the usable length exactly
    EXPECT_EQ(e[3].inner, 675);
}

TEST_F(Chops, RefusalsKeepNothing) {
    src.set_chops({{0, 1000, 0}});
    struct row {
        const char* what;
        const char* log;
        void (*spoil)(Chops*);
    } rows[] = {
        {"layer 3 holds a sample", "rschops: layer 3 has a sample -- chops not kept\n",
         [](Chops* c) { put(c->layers.data(), 1192 + 2864 * 2, (u64)c->src.s); }},
        {"one chop only", "rschops: pad plays chop 4 only -- no chops to keep\n",
         [](Chops* c) { put<int32_t>(c->layers.data(), 1048, 4); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        src.set_chops({{0, 1000, 0}});
        r.spoil(this);
        rschops_snapshot((u64)instr);
        rschops_entry e[128];
        EXPECT_EQ(rschops_map((u64)src.s, 0, e), 0);
        EXPECT_NE(log_text().find(r.log), std::string::npos);
    }
}

// The chops past the limit are dropped from the end of the list: entry 127 starts at 127 x 10 =
// 1270, and the last twelve are not taken.
TEST_F(Chops, AtMost128AreTaken) {
    std::vector<std::array<int64_t, 3>> list;
    for (int i = 0; i < 140; i++) list.push_back({i * 10, i * 10 + 10, i * 10});
    src.set_chops(list);
    region(0, 1400);
    rschops_snapshot((u64)instr);
    rschops_entry snap[128];
    int64_t rs, re;
    int rev;
    EXPECT_EQ(rschops_snapshot_for_test(snap, &rs, &re, &rev), 128);
    EXPECT_EQ(snap[127].start, 1270);
}

TEST_F(Chops, WriteAddsChopsOnceAndLeavesChoppedSamplesAlone) {
    src.set_chops({{0, 500, 0}, {500, 1000, 700}});
    region(0, 1000);
    rschops_snapshot((u64)instr);
    sample_obj out(1000, 100);
    put(layers.data(), 1192, (u64)out.s); // the destination is this instrument now
    rschops_write((u64)instr, (u64)out.s, 0);
    EXPECT_EQ(calls(), "open chop(0,0,500) chop(500,700,1000) apply close manual(dest,resample)");
    EXPECT_NE(log_text().find("rschops: WAV write code 0 \"ok\"\n"), std::string::npos);
    world().calls.clear();
    // f_open now reports two chops, so the write must close the context again without making or
    // applying any.
    g_ctx_chops = 2;
    rschops_write((u64)instr, (u64)out.s, 0);
    EXPECT_EQ(calls(), "open close");
    EXPECT_NE(log_text().find("rschops: new sample has 2 chops already -- not changed\n"),
              std::string::npos);
    world().calls.clear();
    sample_obj other(1000, 100);
    rschops_write((u64)instr, (u64)other.s, 0); // not the sample on the destination's layer 1
    EXPECT_EQ(calls(), "");
    rschops_clear();
    rschops_entry e[128];
    EXPECT_EQ(rschops_map((u64)out.s, 0, e), 0);
}

} // namespace
