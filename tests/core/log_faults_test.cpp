// The log on a failing /tmp: whole lines or none, a count of what was lost, no planted file used.
#include "core/log.h"
#include "core/paths.h"
#include "testenv.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file size limit stands in for a full /tmp: the write that crosses it is cut short, later
// ones fail, exactly as on a disk that has run out of room.
struct size_limit {
    rlimit old{};
    void (*old_sig)(int);
    explicit size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        old_sig = signal(SIGXFSZ, SIG_IGN);
        set(bytes);
    }
    void set(rlim_t bytes) {
        rlimit r = old;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~size_limit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_sig);
    }
};

} // namespace

TEST(LogFaults, FullDiskLeavesNoTornLineAndCountsWhatWasLost) {
    test_root root;
    zov_log("a: first\n");
    {
        size_limit full(20);
        zov_log("note: 0x31 vel=100 shift=0\n"); // crosses the limit half-way
        zov_log("b: gone\n");
        EXPECT_EQ(log_text(), "a: first\n");
        full.set(RLIM_INFINITY);
        zov_log("c: back\n");
        zov_log("d: after\n");
    }
    EXPECT_EQ(log_text(), "a: first\nlog: 2 lines lost\nc: back\nd: after\n");
}

TEST(LogFaults, LinesLostWhileTheFileCannotBeOpenedAreCounted) {
    test_root root;
    const std::string log = zov_path(ZOV_PATH_LOG);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); // without O_NONBLOCK the first line would hang here
    zov_log("a: one\n");
    zov_log("b: two\n");
    zov_log("%s", ""); // no text, nothing lost
    ASSERT_EQ(unlink(log.c_str()), 0);
    zov_log("c: three\n");
    EXPECT_EQ(log_text(), "log: 2 lines lost\nc: three\n");
}

TEST(LogFaults, RefusesAFileWithASecondName) {
    test_root root;
    const std::string other = root.path("data/owned-elsewhere");
    write_file(other, "keep\n");
    ASSERT_EQ(link(other.c_str(), zov_path(ZOV_PATH_LOG)), 0);
    zov_log("x: never here\n");
    EXPECT_EQ(read_file(other), "keep\n");
}

TEST(LogFaults, RotationAfterALossKeepsTheCount) {
    test_root root;
    write_file(zov_path(ZOV_PATH_LOG), std::string(0x200000 - 30, 'x'));
    {
        size_limit full(0x200000 - 10);
        zov_log("a: this line does not fit in what is left\n");
    }
    EXPECT_EQ(log_text().size(), 0x200000u - 30);
    zov_log("b: thirty bytes of text here.\n"); // the note and this line pass 2 MiB: rotated
    const std::string old = read_file(zov_path(ZOV_PATH_LOG_OLD));
    EXPECT_EQ(old.substr(0x200000 - 30), "log: 1 lines lost\nb: thirty bytes of text here.\n");
    EXPECT_EQ(log_text(), "=== brinzo log continued pid=" + std::to_string(getpid()) + " ===\n");
}
