// The pipe reader's descriptors: one pair per thread, closed when the thread ends, and a thread
// without a pair reads nothing rather than zeros.
#include "core/log.h"
#include "core/peek.h"
#include "testenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

const uint64_t k_word = 0x1122334455667788ull;

void* read_once(void* out) {
    *static_cast<uint64_t*>(out) = zov_peek_ptr((uint64_t)&k_word);
    return nullptr;
}

void run_thread(void* (*fn)(void*), void* arg) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, fn, arg), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

struct pipe_reader : ::testing::Test {
    test_root root;
    void SetUp() override { peek_force_method(PEEK_PIPE); }
    void TearDown() override { peek_force_method(PEEK_AUTO); }
};

// Reads with no descriptor to spare: the pair cannot be made, so the read must fail.
void* read_starved(void* out) {
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    const int lowest = dup(0);
    close(lowest);
    rlimit r = old;
    r.rlim_cur = (rlim_t)lowest;
    setrlimit(RLIMIT_NOFILE, &r);
    auto* got = static_cast<uint64_t*>(out);
    got[0] = zov_peek_u32((uint64_t)&k_word, 0xdeadbeef);
    got[1] = zov_peek_ptr((uint64_t)&k_word);
    setrlimit(RLIMIT_NOFILE, &old);
    got[2] = zov_peek_ptr((uint64_t)&k_word); // descriptors again: this thread can read now
    return nullptr;
}

} // namespace

TEST_F(pipe_reader, EndedThreadsLeaveNoDescriptorsBehind) {
    uint64_t got = 0;
    run_thread(read_once, &got); // the first one may open what stays for the process
    ASSERT_EQ(got, k_word);
    const int before = open_fds();
    for (int i = 0; i < 20; i++) {
        got = 0;
        run_thread(read_once, &got);
        ASSERT_EQ(got, k_word);
    }
    EXPECT_EQ(open_fds(), before);
}

TEST_F(pipe_reader, ThreadWithoutAPairFailsItsReadsAndSaysSoOnce) {
    zov_log("test: log open before the descriptors run out\n");
    uint64_t got[3] = {1, 1, 1};
    run_thread(read_starved, got);
    EXPECT_EQ(got[0], 0xdeadbeefu);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], k_word);
    const std::string log = log_text();
    const std::string line = "peek: no pipe for safe reads (errno 24) -- they fail\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}
