// The host's UI thread: runs the jobs posted to ui_post, one at a time, in posting order.
#pragma once
#include <cstdint>

// The host's callable object: 16 captured bytes, manager, invoker.
struct hs_job {
    uint64_t data[2];
    uint32_t (*manager)(void* dst, const void* src, int op);
    void (*invoker)(void* data);
};
static_assert(sizeof(hs_job) == 32);

void ui_thread_start();
// Blocks until every job posted before this call has run.
void ui_thread_drain();
bool ui_thread_is_current();
