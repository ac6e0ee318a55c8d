// Jobs run on the host's UI thread: the host's callable-object layout, posted through ui_post.
#pragma once
#include "core/api.h"

#include <atomic>

struct ui_job {
    uint64_t data[2];                                   // captured bytes, copied with the job
    uint32_t (*manager)(void* dst, const void* src, int op); // op 2 clones, others do nothing
    void (*invoker)(void* data);                        // runs on the UI thread with the copy's data
};
static_assert(sizeof(ui_job) == 32, "the host's callable object is 32 bytes");

// The common manager: clones the 16 captured bytes on operation 2.
ZOV_API uint32_t zov_job_copy(void* dst, const void* src, int op);
// A manager that clones all 32 bytes.
ZOV_API uint32_t zov_job_copy_all(void* dst, const void* src, int op);

// Hands a job to the host's ui_post (the host keeps a copy). 0 posted, -1 no host.
int ui_job_post(void (*invoker)(void*), uint64_t a = 0, uint64_t b = 0);

// One pending job per kind: claim the flag before posting, clear it first thing in the job,
// then read the latest values, so a burst of requests gives one job.
struct ui_once {
    std::atomic<int> posted{0};
};
// 1 when this call posted the job, 0 when one is still waiting (nothing posted), -1 when there is
// no host to post to (the flag stays free).
int ui_once_post(ui_once& flag, void (*invoker)(void*), uint64_t a = 0, uint64_t b = 0);
// The job's first step. An exchange, not a plain store: it reads the claim of any poster that
// found the flag taken, so the values that poster wrote before are visible to the job.
inline void ui_once_begin(ui_once& flag) { flag.posted.exchange(0, std::memory_order_acq_rel); }
