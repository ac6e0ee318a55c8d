/*
 * Packs a function and two captured words into the host's callable for its UI thread, either on
 * each call or behind a flag that merges a burst into one job.
 */
#include "core/uijob.h"

#include "core/hostcall.h"

#include <cstring>

uint32_t zov_job_copy(void* dst, const void* src, int op) {
    if (op == 2) memcpy(dst, src, 16);
    return 0;
}

uint32_t zov_job_copy_all(void* dst, const void* src, int op) {
    if (op == 2) memcpy(dst, src, 32);
    return 0;
}

int ui_job_post(void (*invoker)(void*), uint64_t a, uint64_t b) {
    if (!g_hc.ui_post) return -1;
    ui_job job{{a, b}, zov_job_copy, invoker};
    g_hc.ui_post(&job);
    return 0;
}

int ui_once_post(ui_once& flag, void (*invoker)(void*), uint64_t a, uint64_t b) {
    if (flag.posted.exchange(1, std::memory_order_acq_rel)) return 0;
    if (ui_job_post(invoker, a, b) != 0) {
        // Left claimed, the flag would make later calls return 0 with no job waiting.
        flag.posted.store(0, std::memory_order_release);
        return -1;
    }
    return 1;
}
