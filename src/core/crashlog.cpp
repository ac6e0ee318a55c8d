#include "core/crashlog.h"

#include "core/paths.h"
#include "core/peek.h"

#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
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
// The library's own code: its frames are written as offsets into its file, for addr2line on the
// debug file of the same build.
uint64_t g_lib_bias, g_lib_lo, g_lib_hi;
char g_lib_name[64] = "libbrinzo.so";
constexpr size_t k_alt_size = 64 * 1024;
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

// An address as the files know it: an offset into the host, an offset into the library, or as is.
void where(line& l, uint64_t a, bool nil) {
    if (a >= g_base && a < g_end) {
        l.str("stock ");
        l.hex(a - g_base);
    } else if (a >= g_lib_lo && a < g_lib_hi) {
        l.str(g_lib_name);
        l.str(" ");
        l.hex(a - g_lib_bias);
    } else if (nil) {
        l.ptr(a);
    } else {
        l.hex(a);
    }
}

void addr_line(int fd, const char* label, uint64_t a) {
    line l;
    l.str("  ");
    l.str(label);
    l.str(" ");
    where(l, a, false);
    l.str("\n");
    l.out(fd);
}

// The loaded object that holds this code: its load bias and the span of its segments.
int find_lib(dl_phdr_info* info, size_t, void* data) {
    const uint64_t me = *static_cast<uint64_t*>(data);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t s = info->dlpi_addr + ph.p_vaddr, e = s + ph.p_memsz;
        if (s < lo) lo = s;
        if (e > hi) hi = e;
    }
    if (me < lo || me >= hi) return 0;
    g_lib_bias = info->dlpi_addr;
    g_lib_lo = lo;
    g_lib_hi = hi;
    return 1;
}

void note_library() {
    uint64_t me = (uint64_t)reinterpret_cast<void*>(&crashlog_on_signal);
    if (!dl_iterate_phdr(find_lib, &me)) return;
    Dl_info di;
    if (dladdr(reinterpret_cast<void*>(&crashlog_on_signal), &di) && di.dli_fname && di.dli_fname[0]) {
        const char* slash = strrchr(di.dli_fname, '/');
        const char* base = slash ? slash + 1 : di.dli_fname;
        size_t n = strlen(base);
        if (n >= sizeof g_lib_name) n = sizeof g_lib_name - 1;
        memcpy(g_lib_name, base, n);
        g_lib_name[n] = 0;
    }
}

// A thread's handler stack, given back when the thread ends.
pthread_key_t g_alt_key;
pthread_once_t g_alt_once = PTHREAD_ONCE_INIT;
int g_alt_key_ok;

void alt_free(void* mem) {
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, k_alt_size + 4096);
}

void alt_key_make() { g_alt_key_ok = pthread_key_create(&g_alt_key, alt_free) == 0; }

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
                where(l, a, true);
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

void crashlog_thread_stack() {
    stack_t now;
    // A thread that has one (its own, or the host's) keeps it.
    if (sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;
    pthread_once(&g_alt_once, alt_key_make);
    if (!g_alt_key_ok) return;
    // One guard page below: an overflow of the handler itself faults instead of writing past.
    void* mem = mmap(nullptr, k_alt_size + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, 4096, PROT_NONE);
    stack_t st;
    memset(&st, 0, sizeof st);
    st.ss_sp = static_cast<char*>(mem) + 4096;
    st.ss_size = k_alt_size;
    if (sigaltstack(&st, nullptr) != 0 || pthread_setspecific(g_alt_key, mem) != 0) {
        alt_free(mem);
        return;
    }
}

void crashlog_init(uint64_t base, int debug) {
    if (g_done) return;
    g_done = 1;
    g_base = base;
    g_end = base + k_image_span;
    g_debug = debug;
    note_library();
    crashlog_thread_stack();
    if (debug) {
        void* warm[2];
        backtrace(warm, 2); // loads the unwinder now, not inside the handler
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashlog_on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; i++) sigaction(k_signals[i], &sa, &g_prev[i]);
}
