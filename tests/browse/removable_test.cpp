#include "core/log.h"
#include "core/paths.h"
#include "files/ejectfix.h"
#include "files/hideauto.h"
#include "files/umount.h"
#include "fixture.h"
#include "screen/dialog.h"
#include "testenv.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- umount ----

std::vector<std::string> g_umounts;
std::vector<int> g_results; // errno per call, 0 = success; the last one repeats
int g_pauses;

// The call number picks the result, held at the last entry: with EBUSY and 0 the first call fails
// and later ones succeed, with EBUSY alone every call fails, and an empty list means success.
int fake_umount(const char* path) {
    g_umounts.push_back(path ? path : "(null)");
    const size_t i = g_umounts.size() - 1;
    const int e = g_results.empty() ? 0 : g_results[i < g_results.size() ? i : g_results.size() - 1];
    if (e == 0) return 0;
    // Follows the convention of the system call, -1 with the reason in errno, because the code
    // under test decides on a retry from errno.
    errno = e;
    return -1;
}
// Takes the place of the wait between two attempts, so the tests run without delay and can count
// the waits.
void count_pause() { g_pauses++; }

// The tests call plain umount, which leads through the interposer to the fake installed here. The
// last argument of 1 makes the process count as the host; one test passes 0 to see the other
// behaviour.
struct Umount : ::testing::Test {
    test_root root;
    void SetUp() override {
        g_umounts.clear();
        g_results.clear();
        g_pauses = 0;
        dialog_reset_for_test();
        umount_set_next_for_test(fake_umount, count_pause, 1);
    }
    void TearDown() override {
        umount_set_next_for_test(nullptr, nullptr, -1);
        dialog_reset_for_test();
    }
};

// Only the octals for space, tab, newline and backslash are decoded: 040 is 4 times 8, or 32, the
// space. The result is 1 if something was decoded and 0 if the caller should go on with its own
// string, so the output buffer is compared only in the first case.
TEST(UmountDecode, OctalEscapesOfTheMountTable) {
    struct {
        const char* in;
        int changed;
        const char* out;
    } cases[] = {
        {"/media/My\\040Card", 1, "/media/My Card"},
        {"/media/A\\011B\\134C", 1, "/media/A\tB\\C"},
        {"/media/My\\477Card", 0, nullptr}, // 4 cannot begin an escape
        {"/media/My\\04", 0, nullptr},      // too short to be one
        {"/media/A\\012B", 1, "/media/A\nB"},
        // Octals the mount table never writes stay as they are: they would cut the path, add a
        // separator or climb out of /media.
        {"/media/SD\\000/x", 0, nullptr},
        {"/media/SD\\057..\\057..", 0, nullptr},
        {"/media/\\056\\056/sda1", 0, nullptr},
        {"/media/SD\\101", 0, nullptr},
        {"/media/plain", 0, nullptr},
    };
    for (const auto& c : cases) {
        char out[512];
        EXPECT_EQ(umount_decode(c.in, out, sizeof out), c.changed) << c.in;
        if (c.changed) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    // A path that reaches 511 characters is used as it is.
    std::string longp = "/media/" + std::string(520, 'x') + "\\040";
    // The input has 7 + 520 + 4 = 531 characters and cannot fit. It ends in a valid escape, so the
    // 0 comes from the length and not from a lack of anything to decode.
    char out[512];
    EXPECT_EQ(umount_decode(longp.c_str(), out, sizeof out), 0);
}

TEST_F(Umount, EscapedPathIsUnmountedDecodedAndLogged) {
    EXPECT_EQ(umount("/media/My\\040Card"), 0);
    EXPECT_EQ(g_umounts, std::vector<std::string>{"/media/My Card"});
    // The log names both forms, the escaped path as the caller gave it and the decoded one that
    // was really unmounted.
    EXPECT_EQ(log_text(), "sdaccess: umount /media/My\\040Card as /media/My Card -> ok\n");
    EXPECT_EQ(g_pauses, 0);
}

// Two reasons for leaving a path alone, told apart by the log. The one outside /media is passed on
// without a line, though its escape is valid. The one under /media is logged, but without a
// decoded form, as 477 is no escape.
TEST_F(Umount, PathsOutsideMediaAndUnescapedPathsPassUnchanged) {
    EXPECT_EQ(umount("/mnt/My\\040Card"), 0);
    EXPECT_EQ(umount("/media/SD\\477"), 0);
    EXPECT_EQ(g_umounts, (std::vector<std::string>{"/mnt/My\\040Card", "/media/SD\\477"}));
    EXPECT_EQ(log_text(), "sdaccess: umount /media/SD\\477 -> ok\n");
}

TEST_F(Umount, BusyCardIsRetriedOnceAndTheSecondCallCounts) {
    g_results = {EBUSY, 0};
    EXPECT_EQ(umount("/media/SD"), 0);
    EXPECT_EQ(g_umounts.size(), 2u);
    EXPECT_EQ(g_pauses, 1);
    EXPECT_EQ(dialog_open(), 0);
    // The failed first attempt leaves no line of its own; the log carries the final result only.
    EXPECT_EQ(log_text(), "sdaccess: umount /media/SD -> ok\n");
}

TEST_F(Umount, StillBusyTellsTheUserAndKeepsTheError) {
    g_results = {EBUSY};
    errno = 0;
    EXPECT_EQ(umount("/media/SD"), -1);
    // Logging, the search for open files and the notice all run after the failure and may change
    // errno themselves. The caller must still find the error of the unmount.
    EXPECT_EQ(errno, EBUSY);
    // One retry is the limit: the single EBUSY entry repeats, so a loop without a bound would
    // never end here.
    EXPECT_EQ(g_umounts.size(), 2u);
    EXPECT_EQ(dialog_open(), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("sdaccess: umount /media/SD -> " + std::string(strerror(EBUSY)) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sdaccess: busy: no open file of the app under /media\n"), std::string::npos);
    // A second failure while the notice is up does not stack a second one.
    log_clear();
    EXPECT_EQ(umount("/media/SD"), -1);
    EXPECT_EQ(errno, EBUSY);
    // The notice from the first failure is still open. The second failure is then only logged, and
    // the caller gets the same -1 and EBUSY as before.
    EXPECT_NE(log_text().find("sdaccess: busy notice not shown (another dialog is open)\n"),
              std::string::npos);
}

// Waiting helps only against a busy drive. With EINVAL there is one call, no notice, and the error
// goes straight to the caller.
TEST_F(Umount, OtherErrorsAreNotRetried) {
    g_results = {EINVAL};
    EXPECT_EQ(umount("/media/SD"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(g_umounts.size(), 1u);
    EXPECT_EQ(dialog_open(), 0);
}

TEST_F(Umount, AProcessThatIsNotTheHostGetsTheSystemCallUntouched) {
    // The path contains an escape and the result is EBUSY, so decoding, retry and logging would
    // each show up if they were still active in this mode.
    umount_set_next_for_test(fake_umount, count_pause, 0);
    g_results = {EBUSY};
    EXPECT_EQ(umount("/media/My\\040Card"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(g_umounts, std::vector<std::string>{"/media/My\\040Card"});
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(log_text(), "");
}

// The real function behind the interposer, on a path that does not exist: it answers with an
// error and nothing is unmounted.
TEST_F(Umount, RealNextFunctionIsFoundAndAnswers) {
    umount_set_next_for_test(nullptr, nullptr, 0);
    errno = 0;
    EXPECT_EQ(umount("/media/brinzo-no-such-drive-\\040x"), -1);
    EXPECT_NE(errno, 0);
    // Which error comes depends on the rights of the test process, for example EPERM without them
    // and ENOENT with them. So the test rules out only ENOSYS, the errno for a function that is
    // not implemented.
    EXPECT_NE(errno, ENOSYS);
}

// ---- eject clean-up ----

uint64_t g_eject_args[8];
// Keeps all eight arguments and returns a value of its own, so the test can see that the hook
// passes the call on complete and hands the result back.
uint64_t fake_eject(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7) {
    const uint64_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(g_eject_args, a, sizeof a);
    return 0x55;
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// ASSERT_EQ returns from this helper only, not from the test that called it. A failed mkdir is
// recorded, and the test goes on.
void mk(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

TEST(EjectFix, EmptyStockFoldersAndTheirMountPointGo) {
    test_root root;
    const std::string m = root.path("media");
    // Each mount point is one case: A holds nothing but empty stock folders, B also gets a file
    // beside them, C gets a file inside them, and the hidden one has an empty stock folder.
    // Parents come before children, since mkdir makes a single level.
    for (const char* d : {"/A", "/A/ZOR-Riruve", "/A/ZOR-Riruve/Riruves", "/A/ZOR-Riruve/Projects",
                          "/B", "/B/ZOR-Riruve", "/B/ZOR-Riruve/Riruves", "/C", "/C/ZOR-Riruve",
                          "/C/ZOR-Riruve/Projects", "/.hidden", "/.hidden/ZOR-Riruve"})
        mk(m + d);
    write_file(m + "/B/notes.txt", "x");
    write_file(m + "/C/ZOR-Riruve/Projects/song.xpj", "x");
    // A link under /media that points elsewhere must not lead the removals there.
    const std::string outside = root.path("data/elsewhere");
    mk(outside);
    mk(outside + "/ZOR-Riruve");
    // The stock folder behind the link is empty and would qualify for removal, so it survives only
    // if the link is not followed.
    ASSERT_EQ(symlink(outside.c_str(), (m + "/L").c_str()), 0);

    ejectfix_set_stock_for_test(reinterpret_cast<void*>(fake_eject));
    EXPECT_EQ(ejectfix_hook(1, 2, 3, 4, 5, 6, 7, 8), 0x55u);
    // The arguments 1 to 8 all differ, so a swapped or dropped one would be noticed.
    for (int i = 0; i < 8; i++) EXPECT_EQ(g_eject_args[i], (uint64_t)i + 1);

    EXPECT_FALSE(exists(m + "/A"));
    EXPECT_TRUE(exists(m + "/B/notes.txt"));
    // B loses its empty stock folder but keeps the mount point, because notes.txt is still there.
    EXPECT_FALSE(exists(m + "/B/ZOR-Riruve"));
    EXPECT_TRUE(exists(m + "/C/ZOR-Riruve/Projects/song.xpj"));
    // This folder is as empty as the one on A. Only the leading dot in the name of its mount point
    // keeps it.
    EXPECT_TRUE(exists(m + "/.hidden/ZOR-Riruve"));
    EXPECT_TRUE(exists(outside + "/ZOR-Riruve"));
    const std::string log = log_text();
    EXPECT_NE(log.find("ejectfix: removed the stock folders on the mount point " + m + "/A\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ejectfix: removed the stock folders on the mount point " + m +
                       "/B (mount point kept: not empty)\n"),
              std::string::npos)
        << log;
    // Nothing was removed on C, so the log must not mention it.
    EXPECT_EQ(log.find("/C"), std::string::npos);
    ejectfix_set_stock_for_test(nullptr);
}

TEST(EjectFix, WrapIsPlacedOnAStockEntry) {
    test_root root;
    lay_host();
    // The word has to be in the fake host before the init call, which is given only the base
    // address and finds the entry from there.
    fakehost_word(host(), ejectfix_off::eject, 0xd503233f);
    ejectfix_init(host().base);
    EXPECT_NE(log_text().find("ejectfix: wrap installed target=0x"), std::string::npos)
        << log_text();
    ejectfix_set_stock_for_test(nullptr);
}

// ---- hidden autorun folder ----

uint64_t g_filter_calls;
// Returns 3 rather than 1, while the tests expect 1 from the hook for a shown entry. The hook thus
// answers with a plain yes or no and does not hand on the raw value.
uint64_t fake_filter(uint64_t, uint64_t) {
    g_filter_calls++;
    return 3;
}

// Hidden means exactly one non-empty drive name between /media and autorun, in any letter case. An
// empty name, a deeper path, a longer last name or another root leaves the decision to stock.
TEST(HideAuto, DriveRootAutorunIsHiddenAndEverythingElseGoesToStock) {
    test_root root;
    hideauto_set_stock_for_test(reinterpret_cast<void*>(fake_filter));
    struct {
        const char* path;
        uint64_t shown;
    } cases[] = {
        {"/media/SD/AUTORUN", 0},       {"/media/SD/autorun", 0},  {"/media/SD/AutoRun", 0},
        {"/media/SD/autorun/kits", 1},  {"/media/autorun", 1},     {"/media//autorun", 1},
        {"/data/UserContent/autorun", 1}, {"/media/SD/autorunx", 1},
    };
    for (const auto& c : cases) {
        g_filter_calls = 0;
        const char* p = c.path;
        // The second argument is the address of a pointer to the path, not the path itself.
        EXPECT_EQ(hideauto_hook(7, (uint64_t)&p), c.shown) << c.path;
        // The expected answer doubles as the expected number of stock calls: a hidden entry is
        // decided without asking stock, any other one asks it once.
        EXPECT_EQ(g_filter_calls, c.shown) << c.path;
    }
    EXPECT_NE(log_text().find("hideauto: kit folder hidden\n"), std::string::npos);
    hideauto_set_stock_for_test(nullptr);
}

// A path whose bytes run across a page boundary is still seen whole.
TEST(HideAuto, PathAcrossAPageBoundaryIsHidden) {
    test_root root;
    hideauto_set_stock_for_test(reinterpret_cast<void*>(fake_filter));
    const size_t ps = (size_t)sysconf(_SC_PAGESIZE);
    char* two = static_cast<char*>(mmap(nullptr, 2 * ps, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    const char path[] = "/media/SD/autorun";
    // The path takes 18 bytes with its terminator: 6 lie on the first page and 12 on the second.
    // Reading just to the end of the first page would see /media alone and show the folder.
    char* at = two + ps - 6; // "/media" on the first page, the rest on the second
    memcpy(at, path, sizeof path);
    const char* p = at;
    g_filter_calls = 0;
    EXPECT_EQ(hideauto_hook(7, (uint64_t)&p), 0u);
    EXPECT_EQ(g_filter_calls, 0u);
    munmap(two, 2 * ps);
    hideauto_set_stock_for_test(nullptr);
}

// A path that ends right before an unmapped page is read without touching that page.
TEST(HideAuto, ReadStopsAtTheEndOfThePage) {
    test_root root;
    hideauto_set_stock_for_test(reinterpret_cast<void*>(fake_filter));
    const long page = sysconf(_SC_PAGESIZE);
    auto* m = static_cast<char*>(
        mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    // Any access to the second page now faults and ends the test process, so reading even one byte
    // too far cannot go unnoticed.
    ASSERT_EQ(mprotect(m + page, (size_t)page, PROT_NONE), 0);
    const char text[] = "/media/SD/autorun";
    // sizeof counts the terminator, which puts the zero byte on the last readable byte. The whole
    // path is there and must still be recognised.
    char* p = m + page - sizeof text;
    memcpy(p, text, sizeof text);
    EXPECT_EQ(hideauto_hook(0, (uint64_t)&p), 0u);
    // Without a terminator in the page the entry is not ours to judge.
    char* q = m + page - 8;
    // Copies eight characters without a zero byte, so the readable page ends in the middle of the
    // string. The hook must stop there and let stock decide, seen as one call and the answer 1.
    memcpy(q, "/media/S", 8);
    g_filter_calls = 0;
    EXPECT_EQ(hideauto_hook(0, (uint64_t)&q), 1u);
    EXPECT_EQ(g_filter_calls, 1u);
    munmap(m, (size_t)page * 2);
    hideauto_set_stock_for_test(nullptr);
}

// With this word at the filter entry, the line that starts with hideauto: autorun must be absent.
// One that starts with hideauto: 0x is still expected, so the log does show that init ran.
TEST(HideAuto, WithoutTheWrapTheModuleSaysNothing) {
    test_root root;
    lay_host();
    fakehost_word(host(), hideauto_off::filter, 0xd503201f);
    hideauto_init(host().base);
    EXPECT_EQ(log_text().find("hideauto: autorun"), std::string::npos);
    EXPECT_NE(log_text().find("hideauto: 0x"), std::string::npos);
}

} // namespace
