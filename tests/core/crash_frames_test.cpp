// Crash report on the faults that matter most: a frame inside the library written as an offset
// into its file, a stack overflow, and a module thread that says whose it is.
#include "core/crashlog.h"
#include "core/paths.h"
#include "core/thread.h"
#include "testenv.h"

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// The load bias of the object holding this code (the test binary here, libbrinzo.so on the
// device): what addr2line needs subtracted.
uint64_t g_probe;
int bias_of(dl_phdr_info* info, size_t, void* out) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto& ph = info->dlpi_phdr[i];
        const uint64_t s = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && g_probe >= s && g_probe < s + ph.p_memsz) {
            *static_cast<uint64_t*>(out) = info->dlpi_addr;
            return 1;
        }
    }
    return 0;
}

volatile uintptr_t g_bad = 8;
__attribute__((noinline)) void fault_here() { *reinterpret_cast<volatile int*>(g_bad) = 1; }

// Deep enough never to end before the stack does; the limit only keeps the compiler from calling
// the recursion infinite.
volatile int g_limit = 1 << 30;
__attribute__((noinline)) int overflow(int depth) {
    volatile char pad[512];
    pad[0] = (char)depth;
    if (depth >= g_limit) return pad[0];
    return overflow(depth + 1) + pad[0];
}

void* overflow_thread(void*) {
    overflow(0);
    return nullptr;
}

int run_child(void (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int s : {SIGSEGV, SIGBUS, SIGABRT}) signal(s, SIG_DFL);
        body();
        _exit(99);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

} // namespace

TEST(CrashFrames, LibraryFramesAreOffsetsIntoItsFile) {
    test_root root;
    g_probe = (uint64_t)reinterpret_cast<void*>(&fault_here);
    uint64_t bias = 0;
    ASSERT_TRUE(dl_iterate_phdr(bias_of, &bias));
    const int st = run_child([] {
        crashlog_init(0x10000000, 0); // a host image elsewhere
        fault_here();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    const auto l = lines(read_file(zov_path(ZOV_PATH_CRASH)));
    ASSERT_GE(l.size(), 2u);
    const std::string head = "  pc test_core 0x";
    ASSERT_EQ(l[1].rfind(head, 0), 0u) << l[1];
    const uint64_t off = strtoull(l[1].c_str() + head.size(), nullptr, 16);
    EXPECT_GE(off, g_probe - bias);
    EXPECT_LT(off, g_probe - bias + 256) << "not an offset into the function that faulted";
}

TEST(CrashFrames, StackOverflowStillWritesTheReport) {
    test_root root;
    const int st = run_child([] {
        crashlog_init(0x10000000, 0);
        overflow(0);
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    const auto l = lines(read_file(zov_path(ZOV_PATH_CRASH)));
    ASSERT_GE(l.size(), 2u) << "no report: the handler had no stack to run on";
    EXPECT_EQ(l[0].rfind("signal 11 addr 0x", 0), 0u) << l[0];
    // The faulting frame is the recursion's own, or under a sanitizer the runtime's hook it calls
    // on every entry; which of them touches the guard page first is chance.
    EXPECT_EQ(l[1].rfind("  pc ", 0), 0u) << l[1];
}

// A module thread is named after its module, and has a handler stack of its own.
TEST(CrashFrames, ModuleThreadOverflowNamesTheModule) {
    test_root root;
    const int st = run_child([] {
        crashlog_init(0x10000000, 0);
        if (zov_thread_start(overflow_thread, nullptr, "padmix") != 0) _exit(98);
        for (;;) pause();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    const auto l = lines(read_file(zov_path(ZOV_PATH_CRASH)));
    ASSERT_GE(l.size(), 1u) << "no report from the module thread";
    EXPECT_NE(l[0].find(" thread \"padmix\" tid "), std::string::npos) << l[0];
}
