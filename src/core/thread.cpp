#include "core/thread.h"

#include "core/crashlog.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>

namespace {

// Start records, one per thread being started, taken back once the thread has read it.
constexpr int k_starting = 16;
struct start_rec {
    void* (*fn)(void*) = nullptr;
    void* arg = nullptr;
    char name[16] = {}; // the kernel keeps 15 characters of a thread's name
};
start_rec g_start[k_starting];
std::atomic<int> g_start_busy[k_starting];

void start_give(start_rec* r) { g_start_busy[r - g_start].store(0, std::memory_order_release); }

void* trampoline(void* p) {
    start_rec* r = static_cast<start_rec*>(p);
    void* (*fn)(void*) = r->fn;
    void* arg = r->arg;
    // Named for the crash report and the process listing: whose thread this is.
    if (r->name[0]) pthread_setname_np(pthread_self(), r->name);
    start_give(r);
    zov_thread_note_stack();
    crashlog_thread_stack();
    return fn(arg);
}

} // namespace

int zov_thread_start(void* (*fn)(void*), void* arg, const char* name) {
    start_rec* r = &g_start[zov_slot_take(g_start_busy, k_starting)]; // free once its thread began
    r->fn = fn;
    r->arg = arg;
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) {
        start_give(r);
        return -1;
    }
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int rc = pthread_create(&t, &a, trampoline, r);
    pthread_attr_destroy(&a);
    if (rc != 0) start_give(r);
    return rc == 0 ? 0 : -1;
}
