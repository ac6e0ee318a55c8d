#include "core/thread.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace {

// Start records, one per thread being started, taken back once the thread has read it.
constexpr int k_starting = 16;
struct start_rec {
    std::atomic<int> busy{0};
    void* (*fn)(void*) = nullptr;
    void* arg = nullptr;
};
start_rec g_start[k_starting];

void* trampoline(void* p) {
    start_rec* r = static_cast<start_rec*>(p);
    void* (*fn)(void*) = r->fn;
    void* arg = r->arg;
    r->busy.store(0, std::memory_order_release);
    zov_thread_note_stack();
    return fn(arg);
}

} // namespace

int zov_thread_start(void* (*fn)(void*), void* arg) {
    start_rec* r = nullptr;
    while (!r) { // a start record is free again as soon as its thread has begun
        for (auto& s : g_start)
            if (!s.busy.exchange(1, std::memory_order_acquire)) {
                r = &s;
                break;
            }
        if (!r) sched_yield();
    }
    r->fn = fn;
    r->arg = arg;
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) {
        r->busy.store(0, std::memory_order_release);
        return -1;
    }
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int rc = pthread_create(&t, &a, trampoline, r);
    pthread_attr_destroy(&a);
    if (rc != 0) r->busy.store(0, std::memory_order_release);
    return rc == 0 ? 0 : -1;
}
