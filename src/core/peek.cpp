#include "core/peek.h"

#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<int> g_pid;
// Decided once: qemu-user answers ENOSYS, a sandbox may answer EPERM.
std::atomic<int> g_method{PEEK_AUTO};

// Largest piece handed through the pipe at once; well under the default pipe capacity.
constexpr size_t k_pipe_chunk = 16384;

struct pipe_pair {
    int rd = -1, wr = -1;
    int owner = 0; // process that made it: a fork child shares the parent's pipe and needs its own
    int busy = 0;  // a signal handler reading while this thread was mid-read uses a pipe of its own
};
// One pipe per thread: reads on different threads never mix their bytes, and no lock is needed.
thread_local pipe_pair t_pipe;
// Closes a thread's pipe when the thread ends: a host that starts short-lived threads must not
// lose two descriptors to each.
pthread_key_t g_pipe_key;
pthread_once_t g_pipe_key_once = PTHREAD_ONCE_INIT;
std::atomic<int> g_pipe_key_ok;
std::atomic<int> g_no_pipe_told;

void pipe_close(void* p) {
    auto* pp = static_cast<pipe_pair*>(p);
    if (pp->rd >= 0) close(pp->rd);
    if (pp->wr >= 0) close(pp->wr);
    pp->rd = pp->wr = -1;
}

void pipe_key_make() { g_pipe_key_ok.store(pthread_key_create(&g_pipe_key, pipe_close) == 0); }

// Without a pipe this thread's reads fail (the callers' missing object), said once per process.
bool no_pipe() {
    const int e = errno;
    if (!g_no_pipe_told.exchange(1)) zov_log("peek: no pipe for safe reads (errno %d) -- they fail\n", e);
    return false;
}

int pid_now() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = (int)getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void drain(int fd) {
    char junk[512];
    while (read(fd, junk, sizeof junk) > 0) {
    }
}

// The kernel copies from our own address space into the pipe; an unmapped source fails with
// EFAULT or a short count (qemu checks the whole range before it copies anything).
bool copy_through(int rd, int wr, uint64_t addr, void* dst, size_t len) {
    auto* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < k_pipe_chunk ? len - done : k_pipe_chunk;
        ssize_t w = write(wr, reinterpret_cast<const void*>(addr + done), n);
        if (w != (ssize_t)n) {
            if (w > 0) drain(rd);
            return false;
        }
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(rd, out + done + got, n - got);
            if (r <= 0) {
                drain(rd);
                return false;
            }
            got += (size_t)r;
        }
        done += n;
    }
    return true;
}

bool read_via_pipe(uint64_t addr, void* dst, size_t len) {
    int fds[2];
    if (t_pipe.busy) { // re-entered from a signal handler: leave the interrupted read alone
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return no_pipe();
        bool ok = copy_through(fds[0], fds[1], addr, dst, len);
        close(fds[0]);
        close(fds[1]);
        return ok;
    }
    const int pid = pid_now();
    if (t_pipe.rd >= 0 && t_pipe.owner != pid) {
        close(t_pipe.rd);
        close(t_pipe.wr);
        t_pipe.rd = t_pipe.wr = -1;
    }
    if (t_pipe.rd < 0) {
        pthread_once(&g_pipe_key_once, pipe_key_make);
        // A pair nothing would close at the thread's end is not made.
        if (!g_pipe_key_ok.load() || pthread_setspecific(g_pipe_key, &t_pipe) != 0) {
            errno = EAGAIN;
            return no_pipe();
        }
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return no_pipe();
        t_pipe.rd = fds[0];
        t_pipe.wr = fds[1];
        t_pipe.owner = pid;
    }
    t_pipe.busy = 1;
    bool ok = copy_through(t_pipe.rd, t_pipe.wr, addr, dst, len);
    t_pipe.busy = 0;
    return ok;
}

bool read_any(uint64_t addr, void* dst, size_t len) {
    if (len == 0) return true;
    int m = g_method.load(std::memory_order_relaxed);
    if (m != PEEK_PIPE) {
        iovec local{dst, len};
        iovec remote{reinterpret_cast<void*>(addr), len};
        ssize_t n = process_vm_readv(pid_now(), &local, 1, &remote, 1, 0);
        if (n == (ssize_t)len) {
            if (m == PEEK_AUTO) g_method.store(PEEK_VM_READV, std::memory_order_relaxed);
            return true;
        }
        if (n >= 0 || m == PEEK_VM_READV || (errno != ENOSYS && errno != EPERM)) return false;
        g_method.store(PEEK_PIPE, std::memory_order_relaxed);
    }
    return read_via_pipe(addr, dst, len);
}

} // namespace

uint64_t zov_peek_ptr(uint64_t addr) {
    if (addr <= k_peek_null_limit) return 0;
    uint64_t v;
    return read_any(addr, &v, sizeof v) ? v : 0;
}

uint32_t zov_peek_u32(uint64_t addr, uint32_t dflt) {
    if (addr <= k_peek_null_limit) return dflt;
    uint32_t v;
    return read_any(addr, &v, sizeof v) ? v : dflt;
}

int zov_peek_mem(uint64_t addr, void* dst, size_t len) {
    return read_any(addr, dst, len) ? 0 : -1;
}

void peek_forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

void peek_force_method(peek_method m) { g_method.store(m, std::memory_order_relaxed); }

peek_method peek_current_method() {
    return static_cast<peek_method>(g_method.load(std::memory_order_relaxed));
}

int peek_cached_pid() { return g_pid.load(std::memory_order_relaxed); }
