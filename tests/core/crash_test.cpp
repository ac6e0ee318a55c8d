// Crash report: a forked child faults inside a fake host image and the report is read back.
#include "core/crashlog.h"
#include "core/paths.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests expect this same number back as "pc stock 0x1234", so the report must give the pc
// relative to h.base and not as a raw address.
constexpr uint64_t k_fault_off = 0x1234;

// Code at k_fault_off that loads from address 0x8 (pc = base + 0x1234 at the fault).
void lay_fault(const fake_host& h) {
#if defined(__aarch64__)
    // The mov goes one word ahead so that the load itself sits at k_fault_off; the 8 it leaves in
    // x0 becomes the fault address.
    fakehost_word(h, k_fault_off - 4, 0xd2800100); // mov x0, #8
    fakehost_word(h, k_fault_off, 0xf9400001);     // ldr x1, [x0]
    fakehost_word(h, k_fault_off + 4, 0xd65f03c0);
#else
    // mov rax, [8] at k_fault_off, reached through a short lead-in
    const unsigned char code[] = {0x48, 0x8b, 0x04, 0x25, 0x08, 0, 0, 0, 0xc3};
    // The nine code bytes go in as three words. At i = 8 one byte is left, 0xc3, and w = 0 fills
    // the other three.
    for (size_t i = 0; i < sizeof code; i += 4) {
        uint32_t w = 0;
        memcpy(&w, code + i, sizeof code - i < 4 ? sizeof code - i : 4);
        fakehost_word(h, k_fault_off + i, w);
    }
#endif
}

// On AArch64 the call enters one word early to run the mov first; elsewhere the load is the first
// instruction.
void jump_to_fault(const fake_host& h) {
#if defined(__aarch64__)
    reinterpret_cast<void (*)()>(h.base + k_fault_off - 4)();
#else
    reinterpret_cast<void (*)()>(h.base + k_fault_off)();
#endif
}

// A newline at the end adds no empty last element, so the size is the number of report lines.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// A signal handler takes no argument of the test's choosing, so the child leaves the pipe's write
// end here before it faults.
int g_report_fd = -1;
// Sends the fault address as bare hex, so 0x8 arrives as "8", and ends with a status that differs
// from the 99 of a body that returned.
void earlier_handler(int, siginfo_t* info, void*) {
    char b[32];
    int n = snprintf(b, sizeof b, "%lx", (unsigned long)info->si_addr);
    ssize_t r = write(g_report_fd, b, (size_t)n);
    (void)r;
    _exit(42);
}

struct crash : ::testing::Test {
    test_root root;
    // Made before the fork, so the child has the same image at the same base.
    fake_host h = fakehost_create(0x100000);
    void SetUp() override { lay_fault(h); }
    void TearDown() override { fakehost_destroy(h); }
    std::string report() const { return read_file(zov_path(ZOV_PATH_CRASH)); }
    // Runs body in a child that faults; gives back its wait status.
    template <typename F> int child(F body) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "crashkid", 0, 0, 0);
            // Dispositions are inherited over fork; with the defaults back, crashlog_init finds no
            // earlier handler unless body sets one.
            for (int s : {SIGSEGV, SIGBUS, SIGABRT}) signal(s, SIG_DFL);
            body();
            // Reached when body returns without a fault. The child then counts as exited, so the
            // WIFSIGNALED checks fail.
            _exit(99);
        }
        int st = 0;
        // Waits for the child's end, so the report is complete before a test reads it.
        waitpid(pid, &st, 0);
        last_pid = pid;
        return st;
    }
    pid_t last_pid = 0;
};

} // namespace

TEST_F(crash, FaultInTheImageGivesStockOffsetsAndDiesOfTheSignal) {
    int st = child([&] {
        crashlog_init(h.base, 0);
        jump_to_fault(h);
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    auto l = lines(report());
    ASSERT_GE(l.size(), 3u) << report();
    // The forked child has one thread, whose tid equals its pid, so last_pid can stand for the
    // tid.
    EXPECT_EQ(l[0], "signal 11 addr 0x8 thread \"crashkid\" tid " + std::to_string(last_pid));
    EXPECT_EQ(l[1], "  pc stock 0x1234");
    EXPECT_TRUE(std::regex_match(l[2], std::regex("  lr (stock |test_core )?0x[0-9a-f]+"))) << l[2];
    // Outside debug mode: nothing but fp lines after that.
    for (size_t i = 3; i < l.size(); i++)
        EXPECT_TRUE(std::regex_match(l[i], std::regex("  fp (stock |test_core )?0x[0-9a-f]+"))) << l[i];
    // Three head lines and at most 24 frame pointer lines.
    EXPECT_LE(l.size(), 3u + 24u);
}

TEST_F(crash, AbortInDebugModeAddsTheBacktrace) {
    int st = child([&] {
        crashlog_init(h.base, 1);
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    auto l = lines(report());
    ASSERT_GE(l.size(), 4u);
    // A null pointer may be printed as "(nil)", so both forms pass.
    EXPECT_TRUE(std::regex_match(l[0], std::regex("signal 6 addr (\\(nil\\)|0x[0-9a-f]+) thread "
                                                  "\"crashkid\" tid [0-9]+")))
        << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex("  #0 (stock |test_core )?0x[0-9a-f]+"))) << l[1];
    // Frame 0 is checked above. The number of frames varies, so the loop runs past them to the pc
    // line that must follow.
    size_t i = 1;
    while (i < l.size() && l[i].rfind("  #", 0) == 0) i++;
    ASSERT_LT(i, l.size());
    EXPECT_TRUE(std::regex_match(l[i], std::regex("  pc (stock |test_core )?0x[0-9a-f]+"))) << l[i];
}

// Installed once per process: a second call keeps the first base and debug flag.
TEST_F(crash, SecondInitChangesNothing) {
    child([&] {
        crashlog_init(h.base, 0);
        // Had this base been taken, the pc would read 0x234, and the debug flag would put a
        // backtrace line at l[1].
        crashlog_init(h.base + 0x1000, 1);
        jump_to_fault(h);
    });
    auto l = lines(report());
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[1], "  pc stock 0x1234");
}

// A handler that was there first still ends the process, and sees the real fault.
TEST_F(crash, EarlierHandlerIsHonoured) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int st = child([&] {
        g_report_fd = fds[1];
        struct sigaction sa {};
        sa.sa_sigaction = earlier_handler;
        sa.sa_flags = SA_SIGINFO;
        // Set before crashlog_init, so that it is the handler found in place.
        sigaction(SIGSEGV, &sa, nullptr);
        crashlog_init(h.base, 0);
        jump_to_fault(h);
    });
    // With the parent's write end closed and the child gone, read returns 0 instead of blocking
    // when nothing was sent.
    close(fds[1]);
    char buf[32] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 42);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(buf, "8");
    // earlier_handler leaves through _exit, so the report must have been written before control
    // was passed on to it.
    EXPECT_EQ(lines(report()).at(1), "  pc stock 0x1234");
}

TEST_F(crash, ReportIsNotWrittenThroughASymlink) {
    std::string target = root.path("elsewhere");
    write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), zov_path(ZOV_PATH_CRASH)), 0);
    int st = child([&] {
        crashlog_init(h.base, 0);
        jump_to_fault(h);
    });
    // Refusing the file must not change how the child dies.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
    EXPECT_EQ(read_file(target), "");
}
