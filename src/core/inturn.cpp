// Input takes turns in debug mode: the command watcher injects events on its own thread, and the
// dispatchers' SHIFT, ERASE, swallow and per-note words assume one writer at a time.
#include "core/dispatch.h"

#include "core/log.h"
#include "core/start.h"

#include <atomic>
#include <pthread.h>
#include <time.h>

namespace {
pthread_mutex_t g_turn = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> g_gave_up_logged{0};
constexpr long k_wait_ns = 100 * 1000000L;
std::atomic<long> g_wait_ns{k_wait_ns};
} // namespace

int input_turn_take() {
    if (!zov_debug) return 0;
    // The wall clock, as timedlock takes it (and every checker models it); a clock step in a
    // debug session only makes one wait shorter or longer.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const long wait = g_wait_ns.load();
    until.tv_sec += wait / 1000000000L;
    until.tv_nsec += wait % 1000000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    if (pthread_mutex_timedlock(&g_turn, &until) == 0) return 1;
    // Whatever holds it may be stuck behind a host lock this event's thread holds: never wait on.
    if (!g_gave_up_logged.exchange(1))
        zov_log("synth: input waited over 100 ms for its turn, event runs unlocked\n");
    return 0;
}

void input_turn_give(int taken) {
    if (taken) pthread_mutex_unlock(&g_turn);
}

void input_turn_reset_for_test(long wait_ms) {
    g_gave_up_logged.store(0);
    g_wait_ns.store(wait_ms > 0 ? wait_ms * 1000000L : k_wait_ns);
}
