// The load guard: sizes of the two project files against the free memory the kernel reports.
#include "core/paths.h"
#include "fakehost.h"
#include "files/loadguard.h"
#include "peers.h"
#include "screen/dialog.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the decision loadguard_load makes before it calls the host's load, for which this
// function stands in: it records its arguments and returns 0x1234, so a 0 means the load was
// refused. The fixture puts it into a fake host, redirects the kernel's memory file to one it
// writes itself, and names a project and the currently open one. Tests set file sizes and free
// memory, call load, and read the outcome from the return value, the recorded calls, the dialog
// and the log. Sizes that cannot be read let the load through.
uint64_t fake_load(uint64_t controller, const char* const* path, uint64_t kind) {
    peer_calls().push_back("load(" + std::to_string(controller) + "," + (path && *path ? *path : "") + "," +
                           std::to_string(kind) + ")");
    return 0x1234;
}

fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

// truncate extends an empty file without writing data, so the test can claim hundreds of MiB
// cheaply. The content reads as zeros and does not look like gzip.
void sized(const std::string& path, long bytes) {
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), bytes), 0);
}

// A gzip file whose trailer states this uncompressed size.
void gzip(const std::string& path, uint32_t stored, size_t length = 64) {
    std::string d(length, '\0');
    d[0] = (char)0x1f;
    d[1] = (char)0x8b;
    // The last four bytes hold the size with its low byte first: 300 MiB is 0x12c00000 and is
    // stored as 00 00 c0 12.
    for (int i = 0; i < 4; i++) d[length - 4 + i] = (char)(stored >> (8 * i));
    write_file(path, d);
}

struct Guard : ::testing::Test {
    test_root root;
    std::string meminfo, project, current;
    void SetUp() override {
        fakehost_fn(host(), loadguard_off::load, fake_load);
        loadguard_reset_for_test();
        loadguard_attach_for_test(host().base);
        dialog_reset_for_test();
        meminfo = root.path("tmp/meminfo");
        // Free memory is then read from a file the test controls and not from the machine running
        // it.
        zov_paths_override(ZOV_PATH_PROC_MEMINFO, meminfo.c_str());
        project = root.path("data/UserContent/Big.xpj");
        current = std::string(zov_path(ZOV_PATH_TEMP_PROJECTS)) + "/Temp-Project.xpj";
        peer_calls().clear();
        log_clear();
    }
    void TearDown() override {
        dialog_reset_for_test();
        loadguard_reset_for_test();
    }
    // MemFree stays at 10000 kB, under 10 MiB, so a load that passes shows that the MemAvailable
    // line was the one used.
    void free_mib(long mib) {
        write_file(meminfo, "MemTotal:        2000000 kB\nMemFree:          10000 kB\n"
                            "MemAvailable:   " + std::to_string(mib * 1024) + " kB\n");
    }
    // The guard expects the address of a pointer to the path. Kind 0 is logged as a project and
    // kind 2 as a kit.
    uint64_t load(const char* path, uint64_t kind) {
        const char* p = path;
        return loadguard_load(7, (uint64_t)&p, kind);
    }
};

TEST_F(Guard, NeedFromTheTwoSizes) {
    struct {
        // The rows agree with 150 + 5.6 * s - 4 * c, held to at least 150 + s. For 100 and 20 that
        // is 150 + 560 - 80 = 630; for 100 and 200 it would be negative, so 250 applies.
        long s, c, need;
    } cases[] = {{100, 20, 630}, {30, 0, 318}, {100, 200, 250}, {100, 140, 250}, {0, 0, 150},
                 {3000, 0, 16950}};
    for (const auto& c : cases) EXPECT_EQ(loadguard_need(c.s, c.c), c.need) << c.s << " " << c.c;
}

TEST_F(Guard, FileSizes) {
    const std::string f = root.path("data/f");
    sized(f, (3l << 20) + 5);
    // Rounded down to whole MiB; the 5 extra bytes do not count.
    EXPECT_EQ(loadguard_file_mib(f.c_str()), 3);
    gzip(f, 300u << 20);
    EXPECT_EQ(loadguard_file_mib(f.c_str()), 300) << "a gzip file counts by its stored size";
    // The largest size a trailer can state. It has to be handled as unsigned, or it would turn
    // into -1, the mark for not measured.
    gzip(f, 0xffffffffu);
    EXPECT_EQ(loadguard_file_mib(f.c_str()), 4095);
    gzip(f, 300u << 20, 17);
    // The file starts like gzip but falls back to its real length, 17 bytes, which is 0 MiB.
    EXPECT_EQ(loadguard_file_mib(f.c_str()), 0) << "17 bytes: too short for a gzip trailer";
    write_file(f, "x");
    EXPECT_EQ(loadguard_file_mib(f.c_str()), -1) << "no two first bytes";
    EXPECT_EQ(loadguard_file_mib(root.path("data/none").c_str()), -1);
    EXPECT_EQ(loadguard_file_mib(nullptr), -1);
}

// A FIFO at the project's name would hold the UI thread in the open; a link is not measured.
TEST_F(Guard, FifoOrLinkIsNotMeasured) {
    const std::string fifo = root.path("media/fifo.xpj"), real = root.path("data/real.xpj"),
                      link = root.path("media/link.xpj");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(loadguard_file_mib(fifo.c_str()), -1);
    sized(real, (5l << 20) + 1);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(loadguard_file_mib(link.c_str()), -1);
    EXPECT_EQ(loadguard_file_mib(real.c_str()), 5);
}

TEST_F(Guard, ProjectLoadsWithEnoughMemoryAndIsRefusedWithout) {
    sized(project, 100l << 20);
    sized(current, 20l << 20);
    // Exactly the needed amount is enough; 629, one MiB less, is refused.
    free_mib(630);
    EXPECT_EQ(load(project.c_str(), 0), 0x1234u);
    EXPECT_EQ(peer_joined(), "load(7," + project + ",0)");
    EXPECT_EQ(log_text(), "loadguard: project '" + project +
                              "' json 100 MiB, current 20 MiB, need 630 MiB, free 630 MiB: load\n");
    peer_calls().clear();
    log_clear();
    free_mib(629);
    EXPECT_EQ(load(project.c_str(), 0), 0u);
    EXPECT_EQ(peer_joined(), "");
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_EQ(log_text(), "loadguard: refused project '" + project +
                              "' json 100 MiB, current 20 MiB, need 630 MiB, free 629 MiB\n"
                              "dialog: \"NOT ENOUGH MEMORY\" open\n");
    log_clear();
    // The dialog from the first refusal is still open. The second load is refused all the same,
    // and just its notice is skipped.
    EXPECT_EQ(load(project.c_str(), 0), 0u);
    EXPECT_NE(log_text().find("loadguard: notice not shown (another dialog is open)\n"),
              std::string::npos);
}

TEST_F(Guard, KitIgnoresTheOpenProject) {
    gzip(project, 30u << 20);
    // Counting the open project would lower the need, since a project load replaces it. For a kit
    // it counts as 0, so the need is 150 + 168 = 318.
    sized(current, 500l << 20);
    free_mib(317);
    EXPECT_EQ(load(project.c_str(), 2), 0u);
    EXPECT_NE(log_text().find("refused kit '" + project +
                              "' json 30 MiB, current 0 MiB, need 318 MiB, free 317 MiB\n"),
              std::string::npos);
    dialog_reset_for_test();
    free_mib(318);
    EXPECT_EQ(load(project.c_str(), 2), 0x1234u);
}

TEST_F(Guard, WhatCannotBeMeasuredNeverBlocks) {
    sized(project, 900l << 20);
    // Neither total nor free memory is used in place of the missing line, so a 900 MiB project
    // still loads.
    write_file(meminfo, "MemTotal: 1000 kB\nMemFree: 10 kB\n");
    EXPECT_EQ(load(project.c_str(), 0), 0x1234u) << "no MemAvailable line";
    free_mib(1);
    // With 1 MiB free any measured size would be refused, so this passes because the project's
    // size is unknown (-1).
    EXPECT_EQ(load(root.path("data/missing.xpj").c_str(), 0), 0x1234u);
    EXPECT_EQ(loadguard_load(7, 0, 0), 0x1234u) << "no path string";
    const char* none = nullptr;
    EXPECT_EQ(loadguard_load(7, (uint64_t)&none, 0), 0x1234u);
    EXPECT_NE(log_text().find("loadguard: project '' json -1 MiB, current 0 MiB"), std::string::npos);
    // A very long line before the one we want is skipped whole.
    write_file(meminfo, std::string(300, 'x') + "MemAvailable: 5 kB\nMemAvailable:   2048 kB\n");
    sized(project, 1);
    log_clear();
    load(project.c_str(), 0);
    EXPECT_NE(log_text().find("free 2 MiB"), std::string::npos) << log_text();
}

TEST_F(Guard, InitWithoutAnEntryLeavesLoadsUnguarded) {
    fake_host h = fakehost_create();
    // This fresh host has no stock load put into it, so no hook is placed and init says so.
    loadguard_init(h.base);
    EXPECT_NE(log_text().find("loadguard: no hook -- loads are not guarded (stock behaviour)\n"),
              std::string::npos);
    fakehost_destroy(h);
}

} // namespace
