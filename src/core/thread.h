// Module threads: detached, never stopped, one helper for all of them.
#pragma once

// Starts fn(arg) on a detached thread. 0 started, -1 not (the caller logs why it matters).
int zov_thread_start(void* (*fn)(void*), void* arg);
