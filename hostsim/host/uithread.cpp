// ui_post and the UI thread's queue. The posted job is cloned through its manager (operation 2)
// and the copy runs later here; the poster's object is never touched again.
#include "host/uithread.h"

#include "host/record.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace {
// Guards the queue and both counters. g_cv serves two kinds of waiter, the worker waiting for a
// job and ui_thread_drain waiting for g_ran, so every wake-up is notify_all: notify_one could wake
// only the wrong one.
std::mutex g_lock;
std::condition_variable g_cv;
std::deque<hs_job*> g_queue;
uint64_t g_posted, g_ran;
pthread_t g_thread;

constexpr int k_clone = 2;
constexpr int k_destroy = 3;

void* ui_main(void*) {
    pthread_setname_np(pthread_self(), "ui");
    for (;;) {
        hs_job* job;
        {
            std::unique_lock<std::mutex> l(g_lock);
            g_cv.wait(l, [] { return !g_queue.empty(); });
            job = g_queue.front();
            g_queue.pop_front();
        }
        // Runs with g_lock released, so a job may itself call ui_post without deadlocking.
        if (job->invoker) job->invoker(job->data);
        if (job->manager) job->manager(job, job, k_destroy);
        delete job;
        std::lock_guard<std::mutex> l(g_lock);
        // Counted only after the job has run and its copy is destroyed, so a drain that returns
        // has seen both finished.
        g_ran++;
        g_cv.notify_all();
    }
    return nullptr;
}
} // namespace

extern "C" uint64_t hs_stock_ui_post(const hs_job* job) {
    auto* copy = new hs_job;
    memset(copy, 0, sizeof *copy);
    copy->manager = job->manager;
    copy->invoker = job->invoker;
    if (job->manager) job->manager(copy, job, k_clone);
    hs_record("ui_post invoker=0x%lx", (unsigned long)job->invoker);
    std::lock_guard<std::mutex> l(g_lock);
    g_queue.push_back(copy);
    g_posted++;
    g_cv.notify_all();
    return 0;
}

void ui_thread_start() { pthread_create(&g_thread, nullptr, ui_main, nullptr); }

bool ui_thread_is_current() { return pthread_equal(pthread_self(), g_thread); }

void ui_thread_drain() {
    std::unique_lock<std::mutex> l(g_lock);
    // Later posts don't extend the wait: with 5 posted and 3 run, it ends at the fifth. Called
    // from a job it would never end, since that job is counted only after it returns.
    uint64_t want = g_posted;
    g_cv.wait(l, [want] { return g_ran >= want; });
}
