// The stacks module threads ran on, for memory walks that must leave them out.
#include "core/thread.h"

#include <atomic>
#include <pthread.h>

namespace {

// Every stack a module thread ran on; a stack glibc hands to a later thread is listed once.
constexpr int k_stacks = k_thread_stacks_max;
std::atomic<uint64_t> g_stack_lo[k_stacks], g_stack_hi[k_stacks];
std::atomic<int> g_stack_count{0};

} // namespace

void zov_thread_note_stack() {
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&a, &addr, &size);
    pthread_attr_destroy(&a);
    if (rc != 0 || !addr || !size) return;
    const uint64_t lo = (uint64_t)addr, hi = lo + size;
    const int n = g_stack_count.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < k_stacks; i++)
        if (g_stack_lo[i].load(std::memory_order_relaxed) == lo &&
            g_stack_hi[i].load(std::memory_order_relaxed) == hi)
            return;
    const int at = g_stack_count.fetch_add(1);
    if (at >= k_stacks) return;
    g_stack_lo[at].store(lo, std::memory_order_relaxed);
    g_stack_hi[at].store(hi, std::memory_order_release);
}

int zov_thread_stacks(uint64_t (*out)[2], int max) {
    int n = g_stack_count.load(std::memory_order_acquire);
    if (n > k_stacks) n = k_stacks;
    int w = 0;
    for (int i = 0; i < n && w < max; i++) {
        const uint64_t hi = g_stack_hi[i].load(std::memory_order_acquire);
        if (!hi) continue; // being written
        out[w][0] = g_stack_lo[i].load(std::memory_order_relaxed);
        out[w][1] = hi;
        w++;
    }
    return w;
}
