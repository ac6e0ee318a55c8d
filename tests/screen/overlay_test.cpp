#include "display.h"
#include "core/paths.h"
#include "screen/overlay.h"
#include "screen/rows.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A picture for a row: every pixel tagged with the row and a version.
std::vector<uint32_t> picture(int row, uint32_t colour) {
    const auto& d = k_layer_defs[rows_layer_of(row)];
    return std::vector<uint32_t>((size_t)d.w * d.h, colour);
}

struct Compositor : ::testing::Test {
    test_root root;
    fake_display disp;
    void SetUp() override {
        overlay_reset_for_test();
        screen_services::message = 0;
        screen_services::band[0] = screen_services::band[1] = screen_services::band[2] = 0;
        screen_services::volume = -1;
        screen_services::riruve_select = screen_services::other = screen_services::audio = 0;
        services_install();
        g_now = 10000;
        display_open(disp, 2);
        host_draw(disp, 0, 1);
        host_draw(disp, 1, 2);
    }
    void TearDown() override {
        overlay_set_services_for_test(nullptr);
        display_close(disp);
        overlay_reset_for_test();
    }
    // Flip to buffer i and let time pass beyond the flip-wait rules.
    void flip_settle(int i) {
        flip(disp, i);
        g_now += 1000;
    }
};

TEST_F(Compositor, StacksLayersInZOrderAndCleansThePreviousFrame) {
    auto low = picture(40, 0x101010), mid = picture(22, 0x202020), high = picture(37, 0x303030);
    overlay_update(40, low.data(), 1);
    overlay_update(22, mid.data(), 1);
    overlay_update(37, high.data(), 1);
    flip_settle(0);
    EXPECT_EQ(screen_px(disp, 0, 150, 210), 0x101010u);  // export bottom rows only
    EXPECT_EQ(screen_px(disp, 0, 310, 231), 0x202020u);  // SHIFT arrow above it
    EXPECT_EQ(screen_px(disp, 0, 50, 210), 0x303030u);   // colour knob above both
    EXPECT_EQ(screen_px(disp, 0, 150, 100), host_px(150, 100, 1)); // outside every layer
    // The host draws its next picture into buffer 1 and flips: buffer 0 gets its own back.
    host_draw(disp, 1, 3);
    flip_settle(1);
    EXPECT_TRUE(host_intact(disp, 0, 1));
    EXPECT_EQ(screen_px(disp, 1, 50, 210), 0x303030u);
    EXPECT_EQ(screen_px(disp, 1, 150, 100), host_px(150, 100, 3));
}

TEST_F(Compositor, UnchangedUpdateDrawsAndReportsNothing) {
    auto pic = picture(27, 0x445566);
    overlay_update(27, pic.data(), 1);
    flip_settle(0);
    disp.dirty.clear();
    uint64_t before = overlay_bytes_copied();
    overlay_update(27, pic.data(), 1);
    EXPECT_EQ(overlay_bytes_copied(), before);
    EXPECT_TRUE(disp.dirty.empty());
}

TEST_F(Compositor, ChangedRowsAreCopiedAloneAndReportedAsOneRectangle) {
    auto pic = picture(27, 0x445566);
    overlay_update(27, pic.data(), 1);
    flip_settle(0);
    disp.dirty.clear();
    for (int y = 5; y <= 9; y++)
        for (int x = 0; x < 320; x++) pic[(size_t)y * 320 + x] = 0x778899;
    uint64_t before = overlay_bytes_copied();
    overlay_update(27, pic.data(), 1);
    EXPECT_EQ(overlay_bytes_copied() - before, 5u * 320 * 4);
    ASSERT_EQ(disp.dirty.size(), 1u);
    EXPECT_EQ(disp.dirty[0].x1, 0);
    EXPECT_EQ(disp.dirty[0].y1, 45);
    EXPECT_EQ(disp.dirty[0].x2, 320);
    EXPECT_EQ(disp.dirty[0].y2, 50);
    EXPECT_EQ(screen_px(disp, 0, 3, 47), 0x778899u);
    EXPECT_EQ(screen_px(disp, 0, 3, 44), 0x445566u);
}

TEST_F(Compositor, HidingRestoresBeneathAndRedrawsLayersAbove) {
    auto low = picture(40, 0x010101), mid = picture(28, 0x020202), high = picture(37, 0x030303);
    overlay_update(40, low.data(), 1);
    overlay_update(28, mid.data(), 1);
    overlay_update(37, high.data(), 1);
    flip_settle(0);
    EXPECT_EQ(screen_px(disp, 0, 200, 220), 0x020202u);
    disp.dirty.clear();
    overlay_update(28, nullptr, 0);
    EXPECT_EQ(screen_px(disp, 0, 200, 220), 0x010101u); // the lower layer again
    EXPECT_EQ(screen_px(disp, 0, 50, 220), 0x030303u);  // the higher one still on top
    ASSERT_EQ(disp.dirty.size(), 1u);
    EXPECT_EQ(disp.dirty[0].y1, 200);
    // Hiding a hidden row changes nothing and reports nothing.
    disp.dirty.clear();
    uint64_t before = overlay_bytes_copied();
    overlay_update(28, nullptr, 0);
    EXPECT_EQ(overlay_bytes_copied(), before);
    EXPECT_TRUE(disp.dirty.empty());
    // With every row hidden the host's picture is back exactly.
    overlay_update(37, nullptr, 0);
    overlay_update(40, nullptr, 0);
    EXPECT_TRUE(host_intact(disp, 0, 1));
}

TEST_F(Compositor, PopUpHidesEveryLayerAndTheyComeBackAfterItCloses) {
    auto a = picture(27, 0x111111), b = picture(0, 0x222222);
    overlay_update(27, a.data(), 1);
    overlay_update(0, b.data(), 1);
    flip_settle(0);
    screen_services::message = 1;
    overlay_thread_pass();
    EXPECT_TRUE(host_intact(disp, 0, 1));
    // Updates while it is up are stored, not drawn; a flip draws nothing either.
    auto a2 = picture(27, 0x333333);
    overlay_update(27, a2.data(), 1);
    EXPECT_TRUE(host_intact(disp, 0, 1));
    host_draw(disp, 1, 2);
    flip_settle(1);
    EXPECT_TRUE(host_intact(disp, 1, 2));
    screen_services::message = 0;
    overlay_thread_pass(); // the next pass after closing: within 50 ms
    EXPECT_EQ(screen_px(disp, 1, 10, 100), 0x333333u);
    EXPECT_EQ(screen_px(disp, 1, 10, 5), 0x222222u);
}

int g_live = 0;
TEST_F(Compositor, LiveTestHoldsARowBackUntilItTurnsTrue) {
    g_live = 0;
    overlay_set_live(27, [] { return g_live; });
    auto a = picture(27, 0x454545);
    overlay_update(27, a.data(), 1);
    flip_settle(0);
    EXPECT_TRUE(host_intact(disp, 0, 1));
    overlay_thread_pass();
    EXPECT_TRUE(host_intact(disp, 0, 1));
    g_live = 1;
    overlay_thread_pass();
    EXPECT_EQ(screen_px(disp, 0, 10, 100), 0x454545u);
    // False again: the next flip leaves it out.
    g_live = 0;
    host_draw(disp, 1, 2);
    flip_settle(1);
    EXPECT_TRUE(host_intact(disp, 1, 2));
    overlay_set_live(27, nullptr);
    overlay_set_live(56, [] { return 0; }); // rows above 55 are ignored
}

TEST_F(Compositor, BandLayerLeavesTheStepScreensBandToTheHost) {
    screen_services::band[0] = 100;
    screen_services::band[1] = 120;
    screen_services::band[2] = 30;
    auto a = picture(23, 0x0a0b0c);
    overlay_update(23, a.data(), 1);
    flip_settle(0);
    struct {
        int y;
        bool layer;
    } cases[] = {{13, false}, {29, false}, {30, true}, {99, true}, {100, false}, {119, false},
                 {120, true}, {239, true}};
    for (auto& c : cases)
        EXPECT_EQ(screen_px(disp, 0, 5, c.y), c.layer ? 0x0a0b0cu : host_px(5, c.y, 1)) << c.y;
    // The band moved: the next update recomposes with the new band.
    screen_services::band[0] = 50;
    screen_services::band[1] = 60;
    a[0] = 0x0d0d0d;
    overlay_update(23, a.data(), 1);
    EXPECT_EQ(screen_px(disp, 0, 5, 110), 0x0a0b0cu);
    EXPECT_EQ(screen_px(disp, 0, 5, 55), host_px(5, 55, 1));
}

TEST_F(Compositor, UpdatesSoonAfterAFlipWaitForTheNextFlipOrTheThread) {
    auto a = picture(27, 0x123456);
    overlay_update(27, a.data(), 1);
    flip(disp, 0);
    g_now += 50; // within 150 ms of the flip
    auto b = picture(27, 0x654321);
    overlay_update(27, b.data(), 1);
    EXPECT_EQ(screen_px(disp, 0, 10, 100), 0x123456u);
    g_now += 40; // 90 ms since the flip: the thread still waits
    overlay_thread_pass();
    EXPECT_EQ(screen_px(disp, 0, 10, 100), 0x123456u);
    g_now += 10; // 100 ms
    overlay_thread_pass();
    EXPECT_EQ(screen_px(disp, 0, 10, 100), 0x654321u);
    // And a following flip draws a pending picture itself.
    auto c = picture(27, 0x0f0f0f);
    g_now += 500;
    flip(disp, 1);
    g_now += 20;
    overlay_update(27, c.data(), 1);
    host_draw(disp, 0, 4);
    flip(disp, 0);
    EXPECT_EQ(screen_px(disp, 0, 10, 100), 0x0f0f0fu);
}

TEST_F(Compositor, BatchFoldsRectanglesBeyondEightIntoTheFirst) {
    auto a = picture(27, 0x010203);
    overlay_update(27, a.data(), 1);
    flip_settle(0);
    disp.dirty.clear();
    overlay_batch_begin();
    for (int i = 0; i < 10; i++) {
        int y = 40 + 12 * i;
        a[(size_t)(y - 40) * 320] = 0xffffff;
        overlay_update_rect(27, a.data(), 0, y, 320, 1);
    }
    EXPECT_TRUE(disp.dirty.empty());
    overlay_batch_end();
    ASSERT_EQ(disp.dirty.size(), 8u);
    EXPECT_EQ(disp.dirty[0].y1, 40);
    EXPECT_EQ(disp.dirty[0].y2, 40 + 12 * 9 + 1);
    for (int i = 1; i < 8; i++) EXPECT_EQ(disp.dirty[i].y1, 40 + 12 * i);
    EXPECT_EQ(screen_px(disp, 0, 0, 40 + 12 * 9), 0xffffffu);
}

TEST_F(Compositor, RowsAbove55AreIgnored) {
    auto a = picture(0, 0x777777);
    overlay_update(56, a.data(), 1);
    overlay_update_rect(99, a.data(), 0, 0, 10, 10);
    flip_settle(0);
    EXPECT_TRUE(host_intact(disp, 0, 1));
}

TEST_F(Compositor, PeekReadsTheShownFrameWithinRange) {
    EXPECT_EQ(overlay_peek(0, 0), -1); // nothing shown yet
    auto a = picture(0, 0xabcdef);
    overlay_update(0, a.data(), 1);
    flip_settle(1);
    EXPECT_EQ(overlay_peek(3, 3), 0xabcdef);
    EXPECT_EQ(overlay_peek(3, 100), (int64_t)host_px(3, 100, 2));
    EXPECT_EQ(overlay_peek(-1, 0), -1);
    EXPECT_EQ(overlay_peek(320, 0), -1);
    EXPECT_EQ(overlay_peek(0, 240), -1);
}

TEST_F(Compositor, ScreenshotIsTheShownFrameRawAndNeverFollowsASymlink) {
    const std::string shot = zov_path(ZOV_PATH_SHOT), raw = zov_path(ZOV_PATH_SCREEN_RAW);
    write_file(shot, "");
    overlay_thread_pass();
    EXPECT_NE(log_text().find("overlay: screenshot failed\n"), std::string::npos);
    EXPECT_NE(access(shot.c_str(), F_OK), 0);
    auto a = picture(0, 0x00ff00);
    overlay_update(0, a.data(), 1);
    flip_settle(0);
    write_file(shot, "");
    overlay_thread_pass();
    std::string got = read_file(raw);
    ASSERT_EQ(got.size(), 320u * 240 * 4);
    EXPECT_EQ(memcmp(got.data(), disp.map[0], got.size()), 0);
    EXPECT_EQ(((const uint32_t*)got.data())[0], 0x00ff00u);
    // A symlink at the fixed name: the target stays as it was.
    unlink(raw.c_str());
    const std::string victim = root.path("victim");
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), raw.c_str()), 0);
    log_clear();
    write_file(shot, "");
    overlay_thread_pass();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_NE(log_text().find("overlay: screenshot failed\n"), std::string::npos);
}

// The picture is the user's alone, and a FIFO or a second name at the fixed name gets nothing.
TEST_F(Compositor, ScreenshotIsPrivateAndRefusesAFifoOrAHardLink) {
    const std::string shot = zov_path(ZOV_PATH_SHOT), raw = zov_path(ZOV_PATH_SCREEN_RAW);
    auto a = picture(0, 0x00ff00);
    overlay_update(0, a.data(), 1);
    flip_settle(0);
    write_file(shot, "");
    overlay_thread_pass();
    struct stat st;
    ASSERT_EQ(stat(raw.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((size_t)st.st_size, 320u * 240 * 4);

    unlink(raw.c_str());
    const std::string other = root.path("other-name");
    write_file(other, "keep");
    ASSERT_EQ(link(other.c_str(), raw.c_str()), 0);
    log_clear();
    write_file(shot, "");
    overlay_thread_pass();
    EXPECT_EQ(read_file(other), "keep");
    EXPECT_NE(log_text().find("overlay: screenshot failed\n"), std::string::npos);

    unlink(raw.c_str());
    ASSERT_EQ(mkfifo(raw.c_str(), 0600), 0); // a reader-less FIFO would block the thread
    log_clear();
    write_file(shot, "");
    overlay_thread_pass();
    EXPECT_NE(log_text().find("overlay: screenshot failed\n"), std::string::npos);
}

// Before anything of ours was shown the flips pass through, yet the shown frame is known: a
// screenshot of the host's own picture works, and a first show appears without another flip.
TEST_F(Compositor, FlipsBeforeAnyShowStillTellWhichFrameIsShown) {
    flip_settle(1);
    EXPECT_TRUE(host_intact(disp, 1, 2));
    write_file(zov_path(ZOV_PATH_SHOT), "");
    overlay_thread_pass();
    std::string got = read_file(zov_path(ZOV_PATH_SCREEN_RAW));
    ASSERT_EQ(got.size(), 320u * 240 * 4);
    EXPECT_EQ(memcmp(got.data(), disp.map[1], got.size()), 0);
    auto a = picture(0, 0x123456);
    overlay_update(0, a.data(), 1);
    EXPECT_EQ(screen_px(disp, 1, 3, 3), 0x123456u);
}

TEST_F(Compositor, SmallFramebufferIsNeverWrittenPastItsEnd) {
    // Buffer 0 of 234 rows; what follows it in the memfd must stay untouched.
    display_close(disp);
    overlay_reset_for_test();
    fake_display small;
    display_open(small, 2, 320, 234, 0);
    host_draw(small, 0, 5);
    const size_t tail = small.slot / 4 - (size_t)234 * 320;
    std::vector<uint32_t> guard(small.map[0] + (size_t)234 * 320, small.map[0] + small.slot / 4);
    for (uint32_t y = 0; y < 240; y++) // buffer 1 stands right after: fill it as a sentinel
        for (uint32_t x = 0; x < 320 && (size_t)y * 320 + x < small.slot / 4; x++)
            small.map[1][(size_t)y * 320 + x] = 0x5a5a5a;
    auto d = picture(15, 0xeeeeee), m = picture(23, 0xdddddd);
    overlay_update(23, m.data(), 1);
    overlay_update(15, d.data(), 1);
    flip(small, 0);
    g_now += 1000;
    d[(size_t)235 * 320] = 0x111111; // a change in a row beyond the frame
    overlay_update(15, d.data(), 1);
    overlay_update(15, nullptr, 0);
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), small.map[0] + (size_t)234 * 320));
    for (size_t i = 0; i < small.slot / 4; i++)
        ASSERT_EQ(small.map[1][i], 0x5a5a5au) << i;
    for (auto& c : small.dirty) EXPECT_LE(c.y2, 234);
    EXPECT_EQ(screen_px(small, 0, 0, 200), 0xddddddu);
    (void)tail;
    display_close(small);
    display_open(disp, 2);
}

TEST_F(Compositor, OnlyFramebuffersThatFitAreTracked) {
    display_close(disp);
    overlay_reset_for_test();
    log_clear();
    struct {
        uint32_t w, h, pitch;
        uint8_t bpp;
        bool tracked;
    } cases[] = {{320, 240, 1280, 32, true}, {320, 233, 1280, 32, false},
                 {319, 240, 1276, 32, false}, {320, 240, 960, 24, false},
                 {320, 240, 1200, 32, false}, {400, 240, 1600, 32, true}};
    auto a = picture(0, 0x999999);
    overlay_update(0, a.data(), 1);
    for (auto& c : cases) {
        fake_display one;
        display_open(one, 1, c.w, c.h, c.pitch, 1, c.bpp);
        host_draw(one, 0, 9);
        std::vector<uint32_t> before(one.map[0], one.map[0] + one.slot / 4);
        flip(one, 0);
        bool same = std::equal(before.begin(), before.end(), one.map[0]);
        EXPECT_EQ(same, !c.tracked) << c.w << "x" << c.h << " pitch " << c.pitch;
        display_close(one);
        overlay_reset_for_test();
        overlay_update(0, a.data(), 1);
    }
    // A fifth framebuffer is not tracked.
    fake_display five;
    display_open(five, 5);
    for (int i = 0; i < 5; i++) host_draw(five, i, i);
    flip(five, 4);
    EXPECT_TRUE(host_intact(five, 4, 4));
    flip(five, 3);
    EXPECT_EQ(screen_px(five, 3, 1, 1), 0x999999u);
    EXPECT_NE(log_text().find("overlay: track fb=104 320x240 pitch=1280\n"), std::string::npos);
    EXPECT_EQ(log_text().find("overlay: track fb=105"), std::string::npos);
    display_close(five);
    display_open(disp, 2);
}

TEST_F(Compositor, AnIdGivenBackAndHandedOutAgainNamesTheNewBuffer) {
    display_close(disp);
    overlay_reset_for_test();
    auto a = picture(0, 0x999999);
    // Four tracked (ids 101-104); the fifth memfd slot (handle 5) is the buffer registered later.
    struct {
        const char* how;
        bool remove_first;
    } cases[] = {{"removed, then added again", true}, {"added again while still tracked", false}};
    for (auto& c : cases) {
        fake_display d;
        display_open(d, 4);
        d.count = 5; // a fifth buffer in the memfd, not registered yet
        ftruncate(d.fd, (off_t)(d.slot * 5));
        d.handle[4] = 5;
        d.map[4] = static_cast<uint32_t*>(
            mmap(nullptr, d.slot, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, (off_t)(d.slot * 4)));
        for (int i = 0; i < 5; i++) host_draw(d, i, i);
        overlay_update(0, a.data(), 1);
        flip(d, 0);
        g_now += 1000;
        ASSERT_EQ(screen_px(d, 0, 1, 1), 0x999999u) << c.how;
        if (c.remove_first) {
            ASSERT_EQ(drmModeRmFB(d.fd, d.id[0]), 0);
            EXPECT_EQ(d.removed, std::vector<uint32_t>{d.id[0]});
        }
        d.give_id = d.id[0];
        ASSERT_EQ(drmModeAddFB(d.fd, 320, 240, 24, 32, d.pitch, 5, &d.id[4]), 0);
        ASSERT_EQ(d.id[4], d.id[0]);
        // The old buffer is the host's again; the flip of the id shows our layers on the new one.
        std::vector<uint32_t> old(d.map[0], d.map[0] + d.slot / 4);
        flip(d, 4);
        g_now += 1000;
        EXPECT_EQ(screen_px(d, 4, 1, 1), 0x999999u) << c.how;
        EXPECT_EQ(screen_px(d, 4, 150, 100), host_px(150, 100, 4)) << c.how;
        EXPECT_TRUE(std::equal(old.begin(), old.end(), d.map[0])) << c.how;
        display_close(d);
        overlay_reset_for_test();
    }
}

TEST_F(Compositor, ASlotFreedByRemovalTracksANewId) {
    display_close(disp);
    overlay_reset_for_test();
    fake_display d;
    display_open(d, 5); // the fifth (id 105) finds no slot
    for (int i = 0; i < 5; i++) host_draw(d, i, i);
    auto a = picture(0, 0x999999);
    overlay_update(0, a.data(), 1);
    flip(d, 1);
    g_now += 1000;
    ASSERT_EQ(drmModeRmFB(d.fd, d.id[1]), 0);
    // Removing the shown frame leaves no stale entry behind: the next flip draws afresh.
    d.give_id = 106;
    ASSERT_EQ(drmModeAddFB(d.fd, 320, 240, 24, 32, d.pitch, 5, &d.id[4]), 0);
    flip(d, 4);
    g_now += 1000;
    EXPECT_EQ(screen_px(d, 4, 1, 1), 0x999999u);
    flip(d, 0);
    g_now += 1000;
    EXPECT_EQ(screen_px(d, 0, 1, 1), 0x999999u);
    EXPECT_TRUE(host_intact(d, 4, 4)); // the new entry saved what lay beneath and put it back
    // An id nobody tracks is forwarded and changes nothing of ours.
    EXPECT_EQ(drmModeRmFB(d.fd, 999), 0);
    flip(d, 4);
    g_now += 1000;
    EXPECT_EQ(screen_px(d, 4, 1, 1), 0x999999u);
    display_close(d);
    display_open(disp, 2);
}

TEST_F(Compositor, WithoutAHostEveryCallPassesThrough) {
    display_close(disp);
    overlay_reset_for_test();
    fake_display plain;
    display_open(plain, 2, 320, 240, 0, 0);
    auto a = picture(0, 0x999999);
    overlay_update(0, a.data(), 1);
    host_draw(plain, 0, 1);
    EXPECT_EQ(flip(plain, 0), 0);
    EXPECT_EQ(plain.flips, 1);
    EXPECT_TRUE(host_intact(plain, 0, 1));
    display_close(plain);
    display_open(disp, 2);
}

TEST_F(Compositor, HostFindsItsOwnPictureWhileADrawingThreadUpdates) {
    std::atomic<int> stop{0}, bad{0};
    auto a = picture(27, 0x0000aa);
    overlay_update(27, a.data(), 1);
    std::thread display([&] {
        int seed = 10;
        int cur = 0;
        int drawn_seed[2] = {1, 2};
        for (int n = 0; n < 200; n++) {
            int next = 1 - cur;
            if (!host_intact(disp, next, drawn_seed[next])) bad++;
            host_draw(disp, next, ++seed);
            drawn_seed[next] = seed;
            flip(disp, next);
            cur = next;
        }
        stop = 1;
    });
    uint32_t v = 0;
    while (!stop) {
        g_now += 7;
        for (auto& p : a) p = v;
        v = (v + 0x010101) & 0xffffff;
        overlay_update(27, a.data(), 1);
        overlay_thread_pass();
    }
    display.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ShiftArrow, PixelsOfTheGlyphAndClipping) {
    uint32_t buf[10 * 10];
    for (auto& p : buf) p = 0x123456;
    overlay_shift_arrow(buf, 10, 10, 1, 1);
    const char* rows[8] = {"...gg...", "..gWWg..", ".gWWWWg.", "gWWWWWWg",
                           ".ggWWgg.", "..gWWg..", "..gWWg..", "..gWWg.."};
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            uint32_t want = rows[r][c] == 'W' ? 0xffffff : rows[r][c] == 'g' ? 0x808080 : 0;
            EXPECT_EQ(buf[(r + 1) * 10 + c + 1], want) << r << "," << c;
        }
    EXPECT_EQ(buf[0], 0x123456u);
    uint32_t small[4 * 4] = {};
    overlay_shift_arrow(small, 4, 4, -2, -1); // clipped on every side that lies outside
    EXPECT_EQ(small[0], 0x808080u);           // glyph row 1, column 2: grey
    EXPECT_EQ(small[1], 0xffffffu);           // glyph row 1, column 3: white
}

} // namespace
