// Module threads: detached, never stopped, one helper for all of them.
#pragma once
#include <atomic>
#include <cstdint>
#include <sched.h>

// Starts fn(arg) on a detached thread named name (the module's prefix; 15 characters are kept),
// with a stack of its own for the crash handler. 0 started, -1 not (the caller logs it).
int zov_thread_start(void* (*fn)(void*), void* arg, const char* name);

// The stacks of the threads started here, [lo, hi) each, for walks of memory that must not take
// what a module thread keeps on its stack (or kept there before it ended: glibc keeps an ended
// thread's stack for the next one) for the host's. Returns how many it wrote.
constexpr int k_thread_stacks_max = 64;
int zov_thread_stacks(uint64_t (*out)[2], int max);
// Lists the calling thread's stack (once); every thread zov_thread_start starts does it first.
void zov_thread_note_stack();

// Takes the first free one of n busy flags (yielding while none is free: their holders are short)
// and gives its index; the holder stores 0 into it to give it back.
inline int zov_slot_take(std::atomic<int>* busy, int n) {
    for (;;) {
        for (int i = 0; i < n; i++)
            if (!busy[i].exchange(1, std::memory_order_acquire)) return i;
        sched_yield();
    }
}
