// Safe reads on both readers: the null rule, all-or-nothing copies, and the fork child's own id.
#include "core/paths.h"
#include "core/peek.h"
#include "core/start.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

const size_t ps = (size_t)sysconf(_SC_PAGESIZE);

bool kernel_copy_works() {
    uint64_t a = 7, b = 0;
    iovec l{&b, 8}, r{&a, 8};
    return process_vm_readv(getpid(), &l, 1, &r, 1, 0) == 8 && b == 7;
}

// Runs the body once per reader this machine has (qemu-user has no kernel copy).
struct each_method : ::testing::TestWithParam<peek_method> {
    void SetUp() override {
        if (GetParam() == PEEK_VM_READV && !kernel_copy_works())
            GTEST_SKIP() << "no process_vm_readv here";
        peek_force_method(GetParam());
    }
    void TearDown() override { peek_force_method(PEEK_AUTO); }
};

// Two pages, the second unmapped: reads that end in it fail whole.
struct edge {
    char* p;
    edge() {
        p = static_cast<char*>(mmap(nullptr, 2 * ps, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        munmap(p + ps, ps);
        memset(p, 0x5a, ps);
    }
    ~edge() { munmap(p, ps); }
};

} // namespace

TEST_P(each_method, ValuesAndBlocks) {
    uint64_t v = 0x1122334455667788ull;
    EXPECT_EQ(zov_peek_ptr((uint64_t)&v), v);
    EXPECT_EQ(zov_peek_u32((uint64_t)&v, 9), 0x55667788u);
    std::vector<unsigned char> src(40000), dst(40000);
    for (size_t i = 0; i < src.size(); i++) src[i] = (unsigned char)(i * 7);
    EXPECT_EQ(zov_peek_mem((uint64_t)src.data(), dst.data(), src.size()), 0);
    EXPECT_EQ(src, dst);
    EXPECT_EQ(zov_peek_mem((uint64_t)src.data(), dst.data(), 0), 0);
    EXPECT_EQ(peek_current_method(), GetParam());
}

TEST_P(each_method, ReadsCrossingIntoAnUnmappedPageFailWhole) {
    edge e;
    const uint64_t end = (uint64_t)e.p + ps;
    EXPECT_EQ(zov_peek_ptr(end - 8), 0x5a5a5a5a5a5a5a5aull);
    EXPECT_EQ(zov_peek_ptr(end - 4), 0u);
    EXPECT_EQ(zov_peek_u32(end - 4, 3), 0x5a5a5a5au);
    EXPECT_EQ(zov_peek_u32(end - 2, 3), 3u);
    EXPECT_EQ(zov_peek_u32(end, 3), 3u);
    std::vector<char> buf(ps, 0);
    EXPECT_EQ(zov_peek_mem(end - ps / 2, buf.data(), ps), -1);
    EXPECT_EQ(zov_peek_mem((uint64_t)e.p, buf.data(), ps), 0);
    EXPECT_EQ(zov_peek_mem(8, buf.data(), 8), -1);
    // A failed read leaves nothing behind for the next one.
    uint64_t v = 42;
    EXPECT_EQ(zov_peek_ptr((uint64_t)&v), 42u);
}

// 0x10000 is null without a look; 0x10001 is read. Needs a page mapped at 0x10000.
TEST_P(each_method, NullRuleAtTheLimit) {
    void* p = mmap(reinterpret_cast<void*>(0x10000), ps, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(0x10000)) {
        if (p != MAP_FAILED) munmap(p, ps);
        GTEST_SKIP() << "cannot map 0x10000 here";
    }
    memset(p, 0x77, 16);
    EXPECT_EQ(zov_peek_ptr(0x10000), 0u);
    EXPECT_EQ(zov_peek_u32(0x10000, 5), 5u);
    EXPECT_EQ(zov_peek_ptr(0x10001), 0x7777777777777777ull);
    EXPECT_EQ(zov_peek_u32(0x10001, 5), 0x77777777u);
    // The block reader applies no rule of its own.
    uint32_t w = 0;
    EXPECT_EQ(zov_peek_mem(0x10000, &w, 4), 0);
    EXPECT_EQ(w, 0x77777777u);
    munmap(p, ps);
}

// The child of a fork reads its own memory: the handler start-up registers drops the cached id.
TEST_P(each_method, ForkChildUsesItsOwnProcess) {
    test_root root;
    write_file(root.path("maps"), "");
    zov_paths_override(ZOV_PATH_PROC_MAPS, root.path("maps").c_str());
    zov_constructor(); // no host: only the fork handler and two log lines
    zov_paths_override(ZOV_PATH_PROC_MAPS, nullptr);
    static volatile uint64_t value = 1;
    value = 1;
    EXPECT_EQ(zov_peek_ptr((uint64_t)&value), 1u);
    EXPECT_EQ(peek_cached_pid(), getpid());
    pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        if (peek_cached_pid() != 0) code |= 1;
        value = 2; // only the child's copy
        if (zov_peek_ptr((uint64_t)&value) != 2) code |= 2;
        if (peek_cached_pid() != getpid()) code |= 4;
        _exit(code);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(zov_peek_ptr((uint64_t)&value), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peek, each_method, ::testing::Values(PEEK_VM_READV, PEEK_PIPE),
                         [](const auto& i) {
                             return std::string(i.param == PEEK_PIPE ? "pipe" : "vm_readv");
                         });

// Left to itself the reader settles on what the machine offers.
TEST(Peek, AutoPicksAWorkingReader) {
    peek_force_method(PEEK_AUTO);
    uint64_t v = 5;
    EXPECT_EQ(zov_peek_ptr((uint64_t)&v), 5u);
    EXPECT_EQ(peek_current_method(), kernel_copy_works() ? PEEK_VM_READV : PEEK_PIPE);
    peek_force_method(PEEK_AUTO);
}
