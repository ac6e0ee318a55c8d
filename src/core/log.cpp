#include "core/log.h"

#include "core/paths.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr long long k_rotate_above = 0x200000;
// Longer lines are cut, their line break kept: one write per line needs one buffer per line.
constexpr size_t k_line_max = 8192;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;
long long g_count;
// Lines that never reached the file (no file, or a write the disk refused), told once it takes
// lines again.
unsigned long long g_lost;
char g_buf[k_line_max];

// A fixed name in /tmp: never through a link, a FIFO or a second name someone planted there.
int open_log(bool append) {
    return zov_open_fixed(zov_path(ZOV_PATH_LOG), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
}

// The whole line in one write, or nothing of it: a short write on a full disk is cut off again, so
// a later line never continues a torn one.
bool put(const char* text, size_t n) {
    if (n == 0) return true;
    ssize_t w;
    do w = write(g_fd, text, n);
    while (w < 0 && errno == EINTR);
    if (w == (ssize_t)n) {
        g_count += w;
        return true;
    }
    if (w > 0 && ftruncate(g_fd, (off_t)g_count) != 0) g_count += w; // the torn piece stays counted
    return false;
}

// Tells how many lines were lost before the one now written; the count stays while that fails.
bool put_lost() {
    if (!g_lost) return true;
    char note[80];
    const int n = snprintf(note, sizeof note, "log: %llu lines lost\n", g_lost);
    if (!put(note, (size_t)n)) return false;
    g_lost = 0;
    return true;
}

void rotate() {
    close(g_fd);
    bool moved = rename(zov_path(ZOV_PATH_LOG), zov_path(ZOV_PATH_LOG_OLD)) == 0;
    g_fd = open_log(moved);
    g_count = 0;
    if (g_fd < 0) return;
    char head[64];
    const int n = snprintf(head, sizeof head, "=== brinzo log continued pid=%d ===\n", (int)getpid());
    put(head, (size_t)n);
}

} // namespace

void zov_log(const char* fmt, ...) {
    pthread_mutex_lock(&g_mutex);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(g_buf, sizeof g_buf, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof g_buf) {
        n = (int)sizeof g_buf - 1;
        g_buf[n - 1] = '\n';
    }
    if (g_fd < 0) {
        g_fd = open_log(true);
        if (g_fd < 0) {
            g_count = 0;
            if (n > 0) g_lost++;
            pthread_mutex_unlock(&g_mutex);
            return;
        }
        off_t pos = lseek(g_fd, 0, SEEK_END);
        g_count = pos < 0 ? 0 : pos;
    }
    if (n > 0 && !(put_lost() && put(g_buf, (size_t)n))) g_lost++;
    if (g_count > k_rotate_above) rotate();
    pthread_mutex_unlock(&g_mutex);
}

void log_reset_for_test() {
    pthread_mutex_lock(&g_mutex);
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_count = 0;
    g_lost = 0;
    pthread_mutex_unlock(&g_mutex);
}
