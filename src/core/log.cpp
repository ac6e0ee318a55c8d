#include "core/log.h"

#include "core/paths.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr long long k_rotate_above = 0x200000;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
FILE* g_stream;
long long g_count;

// A fixed name in /tmp: never follow a link someone planted there.
FILE* open_log(bool append) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(zov_path(ZOV_PATH_LOG), flags, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, append ? "a" : "w");
    if (!f) close(fd);
    return f;
}

void rotate() {
    fclose(g_stream);
    bool moved = rename(zov_path(ZOV_PATH_LOG), zov_path(ZOV_PATH_LOG_OLD)) == 0;
    g_stream = open_log(moved);
    g_count = 0;
    if (!g_stream) return;
    int n = fprintf(g_stream, "=== brinzo log continued pid=%d ===\n", (int)getpid());
    fflush(g_stream);
    if (n > 0) g_count = n;
}

} // namespace

void zov_log(const char* fmt, ...) {
    pthread_mutex_lock(&g_mutex);
    if (!g_stream) {
        g_stream = open_log(true);
        if (!g_stream) {
            g_count = 0;
            pthread_mutex_unlock(&g_mutex);
            return;
        }
        off_t pos = lseek(fileno(g_stream), 0, SEEK_END);
        g_count = pos < 0 ? 0 : pos;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(g_stream, fmt, ap);
    va_end(ap);
    fflush(g_stream);
    if (n > 0) g_count += n;
    if (g_count > k_rotate_above) rotate();
    pthread_mutex_unlock(&g_mutex);
}

void log_reset_for_test() {
    pthread_mutex_lock(&g_mutex);
    if (g_stream) fclose(g_stream);
    g_stream = nullptr;
    g_count = 0;
    pthread_mutex_unlock(&g_mutex);
}
