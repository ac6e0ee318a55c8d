#include "core/crashlog.h"

#include "core/paths.h"
#include "core/peek.h"

#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr uint64_t k_image_span = 0x8000000;
constexpr int k_signals[] = {SIGABRT, SIGSEGV, SIGBUS};
constexpr int k_backtrace_max = 48;
constexpr int k_frames_max = 24;

int g_done;
uint64_t g_base, g_end;
int g_debug;
// What each signal did before ours, so the process ends the way it would have without us.
struct sigaction g_prev[3];

// A tiny formatter onto a stack buffer: nothing here may allocate or take a lock.
struct line {
    char buf[160];
    size_t n = 0;
    void str(const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
    }
    void dec(long v) {
        char t[24];
        int i = 0;
        unsigned long u = v < 0 ? (unsigned long)-v : (unsigned long)v;
        do t[i++] = (char)('0' + u % 10);
        while ((u /= 10) && i < 23);
        if (v < 0) t[i++] = '-';
        while (i && n < sizeof buf) buf[n++] = t[--i];
    }
    void hex(uint64_t v) {
        str("0x");
        char t[16];
        int i = 0;
        do t[i++] = "0123456789abcdef"[v & 15];
        while ((v >>= 4) && i < 16);
        while (i && n < sizeof buf) buf[n++] = t[--i];
    }
    void ptr(uint64_t v) {
        if (v) hex(v);
        else str("(nil)");
    }
    void out(int fd) {
        ssize_t r = write(fd, buf, n);
        (void)r;
        n = 0;
    }
};

void addr_line(int fd, const char* label, uint64_t a) {
    line l;
    l.str("  ");
    l.str(label);
    l.str(" ");
    if (a >= g_base && a < g_end) {
        l.str("stock ");
        l.hex(a - g_base);
    } else {
        l.hex(a);
    }
    l.str("\n");
    l.out(fd);
}

// Frame words come through the safe reads: a torn stack must not fault inside the handler.
bool read_frame(uint64_t at, uint64_t out[2]) { return zov_peek_mem(at, out, 16) == 0; }

void regs_of(void* context, uint64_t* pc, uint64_t* lr, uint64_t* fp, uint64_t* sp) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__aarch64__)
    *pc = uc->uc_mcontext.pc;
    *lr = uc->uc_mcontext.regs[30];
    *fp = uc->uc_mcontext.regs[29];
    *sp = uc->uc_mcontext.sp;
#elif defined(__x86_64__)
    // The test build's stand-in: no link register, the frame's return address instead.
    *pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    *fp = (uint64_t)uc->uc_mcontext.gregs[REG_RBP];
    *sp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
    uint64_t ret[2] = {0, 0};
    *lr = read_frame(*sp, ret) ? ret[0] : 0;
#endif
}

} // namespace

void crashlog_on_signal(int sig, siginfo_t* info, void* context) {
    // A fixed name in /tmp: a FIFO, link or second name planted there gets no report.
    int fd = zov_open_fixed(zov_path(ZOV_PATH_CRASH), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        char name[17] = {0};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        line l;
        l.str("signal ");
        l.dec(sig);
        l.str(" addr ");
        l.ptr(info ? (uint64_t)info->si_addr : 0);
        l.str(" thread \"");
        l.str(name);
        l.str("\" tid ");
        l.dec((long)syscall(SYS_gettid));
        l.str("\n");
        l.out(fd);
        if (g_debug) {
            void* frames[k_backtrace_max];
            int n = backtrace(frames, k_backtrace_max);
            for (int i = 0; i < n; i++) {
                uint64_t a = (uint64_t)frames[i];
                l.str("  #");
                l.dec(i);
                l.str(" ");
                if (a >= g_base && a < g_end) {
                    l.str("stock ");
                    l.hex(a - g_base);
                } else {
                    l.ptr(a);
                }
                l.str("\n");
                l.out(fd);
            }
        }
        if (context) {
            uint64_t pc, lr, fp, sp;
            regs_of(context, &pc, &lr, &fp, &sp);
            addr_line(fd, "pc", pc);
            addr_line(fd, "lr", lr);
            for (int i = 0; i < k_frames_max; i++) {
                if (fp < sp || fp - sp >= 0x100000 || (fp & 7)) break;
                uint64_t fr[2];
                if (!read_frame(fp, fr)) break;
                addr_line(fd, "fp", fr[1] & 0x0000ffffffffffffull);
                if (fr[0] <= fp) break;
                fp = fr[0];
            }
        }
        close(fd);
    }
    int idx = sig == SIGABRT ? 0 : sig == SIGSEGV ? 1 : 2;
    const struct sigaction& prev = g_prev[idx];
    bool had_handler = (prev.sa_flags & SA_SIGINFO)
                           ? prev.sa_sigaction != nullptr
                           : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    if (!had_handler) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    sigaction(sig, &prev, nullptr);
    // A fault the kernel raised comes back by itself when the instruction runs again, and then
    // the earlier handler sees the real fault information; anything else is sent again.
    const bool from_fault = sig != SIGABRT && info && info->si_code > 0;
    if (!from_fault) raise(sig);
}

void crashlog_init(uint64_t base, int debug) {
    if (g_done) return;
    g_done = 1;
    g_base = base;
    g_end = base + k_image_span;
    g_debug = debug;
    if (debug) {
        void* warm[2];
        backtrace(warm, 2); // loads the unwinder now, not inside the handler
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashlog_on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; i++) sigaction(k_signals[i], &sa, &g_prev[i]);
}
