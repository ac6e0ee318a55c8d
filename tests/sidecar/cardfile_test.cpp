// A side file on a card someone else prepared: a FIFO, a link off the card, a huge file and
// numbers the host's effect must never be handed.
#include "files/sidecar_mod.h"
#include "peers.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plants hand-made side files where sidecar_read looks for them and checks what reaches the shared
// model g_sc and what the log says. SetUp turns storing on, names the live project and then
// empties the model and the log, so a test starts from absent values (-2 for kfx). Most tests then
// write or link something at the side file's name, call sidecar_read and look at g_sc, the getters
// and exact log lines. The last test goes through sidecar_set_fx instead and compares the file's
// text before and after a refusal.
struct CardFile : ::testing::Test {
    test_root root;
    std::string project, folder, side;
    void SetUp() override {
        project = root.path("media/Song.xpj");
        folder = root.path("media/Song_[ProjectData]");
        side = folder + "/.tandrel";
        mkdir(folder.c_str(), 0755);
        sidecar_reset_for_test(1);
        sidecar_live_for_test(project.c_str());
        sidecar_model_reset(g_sc);
        log_clear();
    }
    void TearDown() override { sidecar_reset_for_test(0); }
};

} // namespace

TEST_F(CardFile, FifoIsNotWaitedOnAndALinkOffTheCardIsNotRead) {
    ASSERT_EQ(mkfifo(side.c_str(), 0644), 0); // opened for reading without O_NONBLOCK it hangs
    sidecar_read(project.c_str());
    EXPECT_EQ(log_count("sidecar: " + side + " not read (not a regular file)\n"), 1);
    EXPECT_EQ(g_sc.kept_len, 0);
    // The FIFO has to go first, because symlink fails when the name is already taken.
    unlink(side.c_str());

    const std::string secret = root.path("data/root-only");
    write_file(secret, "token=hunter2\nkfx=1\n");
    ASSERT_EQ(symlink(secret.c_str(), side.c_str()), 0);
    log_clear();
    sidecar_read(project.c_str());
    EXPECT_EQ(g_sc.kept_len, 0);
    // The linked file holds a valid kfx=1, so -2 (absent) shows that not even a well-formed line
    // was taken from it.
    EXPECT_EQ(g_sc.kfx, -2);
    EXPECT_EQ(log_count("sidecar: " + side + " not read ("), 1);
    EXPECT_EQ(log_text().find("hunter2"), std::string::npos);
}

TEST_F(CardFile, JunkPastTheSizeCapIsDroppedWithOneLine) {
    // Real keys first, then megabytes of lines no model holds, then a key that must not count.
    std::string text = "kfx=2\npadname.Kick.3=Hat\n";
    const std::string junk = "kfx.px=1\n"; // each refused with a line of its own
    const size_t want = 4u << 20;
    // The loop can overshoot by at most 8 bytes and the last line adds 13, so 32 spare bytes avoid
    // a regrow.
    text.reserve(want + 32);
    while (text.size() < want) text += junk;
    text += "padfx=insert\n";
    write_file(side, text);
    sidecar_read(project.c_str());
    EXPECT_EQ(g_sc.kfx, 2);
    EXPECT_STREQ(sidecar_padname("Kick", 3), "Hat");
    EXPECT_EQ(g_sc.row[0], -2) << "a line past the cap was read";
    EXPECT_EQ(log_count(" too large, "), 1);
    // Each refused junk line is logged once, so this count tells how far the reader went. At 9
    // bytes a line, staying below 256 KiB allows at most 29127 refusals, while the file holds
    // about 466000 such lines.
    const int refused = log_count("sidecar: bad kfx.px, ignored\n");
    EXPECT_GT(refused, 1000);
    EXPECT_LT((size_t)refused * junk.size(), 256u * 1024) << "the reader went far past the cap";
}

// Values that are not finite, that overflow a float (1e60), that have no digits or that have
// trailing text are refused one line at a time; good lines around them still count.
TEST_F(CardFile, NonFiniteOrMalformedParametersAreRefusedOnRead) {
    struct {
        const char* line;
        bool kept;
    } const cases[] = {
        {"kfx.p0=0.25", true},  {"kfx.p1=nan", false},   {"kfx.p2=inf", false},
        {"kfx.p3=-inf", false}, {"kfx.p4=1e60", false},  {"kfx.p5=.", false},
        {"kfx.p6=abc", false},  {"kfx.p7=0.5x", false},  {"kfx.p8=-0.75", true},
        {"colorcomp.p0=NAN", false},
    };
    std::string text;
    for (const auto& c : cases) text += std::string(c.line) + "\n";
    write_file(side, text);
    sidecar_read(project.c_str());
    for (const auto& c : cases)
        EXPECT_EQ(log_count("sidecar: bad " + std::string(c.line) + ", ignored\n"), c.kept ? 0 : 1) << c.line;
    const sidecar_fx_record* k = sidecar_fx(0);
    ASSERT_NE(k, nullptr);
    // The count is the highest accepted index plus one. p8 makes it 9, and the refused p1 to p7
    // stay inside it as zeros.
    EXPECT_EQ(k->count, 9);
    for (int i = 0; i < k->count; i++) EXPECT_TRUE(std::isfinite(k->params[i])) << i;
    EXPECT_EQ(k->params[0], 0.25f);
    EXPECT_EQ(k->params[1], 0.0f);
    EXPECT_EQ(k->params[8], -0.75f);
    // Whether a refused line leaves an empty Color Comp record or none is left open; only a stored
    // parameter would be wrong.
    const sidecar_fx_record* c = sidecar_fx(1);
    if (c) { EXPECT_EQ(c->count, 0); }
}

TEST_F(CardFile, SetterRefusesANonFiniteParameterAndKeepsTheStoredRecord) {
    sidecar_fx_record r{};
    r.row = 3;
    r.enable = 1;
    r.count = 4;
    r.params[3] = 0.5f;
    sidecar_set_fx(0, &r);
    ASSERT_NE(sidecar_fx(0), nullptr);
    // The text on storage before the bad calls; a refusal must neither change the record in memory
    // nor rewrite this file.
    const std::string stored = read_file(side);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        sidecar_fx_record b = r;
        b.params[2] = bad;
        log_clear();
        sidecar_set_fx(0, &b);
        EXPECT_EQ(log_count("sidecar: fx record 0 refused (parameter 2 not a number)\n"), 1);
        EXPECT_EQ(sidecar_fx(0)->params[2], 0.0f);
        EXPECT_EQ(read_file(side), stored);
    }
    // Past the count nothing is read: a NaN there is no parameter.
    sidecar_fx_record tail = r;
    // Index 10 lies beyond the count of 4, so the record is accepted and its new first parameter
    // is stored.
    tail.params[10] = NAN;
    tail.params[0] = 0.125f;
    sidecar_set_fx(0, &tail);
    EXPECT_EQ(sidecar_fx(0)->params[0], 0.125f);
}
