// The guard of the host's track-state restore: the restore runs only when its pointers lead
// into live objects of the two host classes it expects.
#include "stepedit/autoseq.h"

#include "core/peek.h"

#include <atomic>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace {
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_pid{0};
std::atomic<int> g_skips{0};
std::atomic<int> g_vm_readv{1}; // 0 once the kernel (or an emulator) turned it down

// The two words at a and b, read together; false when either is unreadable.
bool read_pair(uint64_t a, uint64_t b, uint64_t out[2]) {
    if (g_vm_readv.load(std::memory_order_relaxed)) {
        iovec local[2] = {{&out[0], 8}, {&out[1], 8}};
        iovec remote[2] = {{reinterpret_cast<void*>(a), 8}, {reinterpret_cast<void*>(b), 8}};
        const ssize_t n = process_vm_readv(g_pid.load(std::memory_order_relaxed), local, 2,
                                           remote, 2, 0);
        if (n == 16) return true;
        if (!(n < 0 && errno == ENOSYS)) return false;
        g_vm_readv.store(0, std::memory_order_relaxed);
    }
    return zov_peek_mem(a, &out[0], 8) == 0 && zov_peek_mem(b, &out[1], 8) == 0;
}

// p points `inner` bytes into an object of one of the two classes (secondary vtable at 880).
bool in_class(uint64_t p, uint64_t inner) {
    const uint64_t base = g_base.load(std::memory_order_relaxed);
    if (!base || p - inner < 0x10000 || (p & 7)) return false;
    uint64_t w[2];
    if (!read_pair(p - inner, p - inner + 880, w)) return false;
    return (w[0] == base + autoseq_off::guard_vt_a && w[1] == base + autoseq_off::guard_vt_a2) ||
           (w[0] == base + autoseq_off::guard_vt_b && w[1] == base + autoseq_off::guard_vt_b2);
}
} // namespace

void cpguard_init(uint64_t base) {
    g_base.store(base);
    g_pid.store((int)getpid());
}

int cpguard_skips() { return g_skips.exchange(0); }

int cp_restore_safe(uint64_t restore) {
    const uint64_t o = zov_peek_ptr(restore + 400);
    uint8_t flag = 0;
    if (!o) return 1;
    // An object that cannot be read is not live: the restore would read it too.
    if (zov_peek_mem(o + 27, &flag, 1) != 0) {
        g_skips.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (flag == 0) return 1;
    const uint64_t b = zov_peek_ptr(restore + 416), e = zov_peek_ptr(restore + 424);
    if (!b || e <= b) return 1;
    const uint64_t a = zov_peek_ptr(b + 16);
    if (!a) return 1;
    if (in_class(a, 736)) {
        const uint64_t p = zov_peek_ptr(b + 8);
        const uint64_t ev = p ? zov_peek_ptr(p + 24) : 0;
        if (!p || !ev || ev == a - 432) return 1;
        if (in_class(ev, 304)) return 1;
    }
    g_skips.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
