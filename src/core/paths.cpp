/*
 * Maps each path id to a built-in string or to a replacement held in static buffers, where an
 * empty first byte means no replacement. The two open functions share one course: open without
 * following a final link and without blocking, then let settle check the descriptor itself, so
 * what was checked is what gets used.
 */
#include "core/paths.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by zov_path_id, so the order must match the enum; an entry out of place would send one
// file's reads or writes to another.
const char* const k_builtin[ZOV_PATH_COUNT] = {
    "/tmp/brinzo.log",
    "/tmp/brinzo.log.1",
    "/tmp/brinzo-crash.txt",
    "/tmp/brinzo.cmd",
    "/tmp/brinzo.shot",
    "/tmp/screen.raw",
    "/tmp/brinzo.mon",
    "/proc/self/maps",
    "/proc/mounts",
    "/data/UserContent",
    "/media/",
    "/data/zov-snap",
    "/data/TempProjects",
    "/sys/class/backlight/backlight/brightness",
    "/proc/meminfo",
    "/dev/snd/midiC0D0",
    "/tmp/brinzo.tunerstep",
    "/tmp/inmon.stock",
    "/tmp/brinzo.keyssmode",
    "/tmp/brinzo.keysroot",
};

// Written only by tests before the code under test runs; read everywhere without locks.
char g_moved[ZOV_PATH_COUNT][256];

} // namespace

const char* zov_path(zov_path_id id) {
    if (id < 0 || id >= ZOV_PATH_COUNT) return "";
    return g_moved[id][0] ? g_moved[id] : k_builtin[id];
}

void zov_paths_override(zov_path_id id, const char* path) {
    if (id < 0 || id >= ZOV_PATH_COUNT) return;
    if (!path) {
        g_moved[id][0] = 0;
        return;
    }
    snprintf(g_moved[id], sizeof g_moved[id], "%s", path);
}

void zov_paths_set_root(const char* root) {
    for (int i = 0; i < ZOV_PATH_COUNT; i++) {
        // The six characters compared include the second slash. Clearing the slot also drops an
        // override set earlier for that one path.
        if (!root || strncmp(k_builtin[i], "/proc/", 6) == 0) {
            g_moved[i][0] = 0;
            continue;
        }
        // Each built-in starts with a slash, so root /tmp/t turns /media/ into /tmp/t/media/.
        snprintf(g_moved[i], sizeof g_moved[i], "%s%s", root, k_builtin[i]);
    }
}

namespace {

// Back to blocking reads and writes once the file is known to be regular (no effect on one).
int settle(int fd, bool one_link) {
    struct stat st;
    const int got = fstat(fd, &st);
    if (got != 0 || !S_ISREG(st.st_mode) || (one_link && st.st_nlink != 1)) {
        // errno is picked before close, which may overwrite it; a successful fstat sets none,
        // hence EINVAL for a refused file.
        const int e = got != 0 ? errno : EINVAL;
        close(fd);
        errno = e;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

} // namespace

int zov_open_regular(const char* path, off_t* size) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // On refusal settle has already closed the descriptor, so nothing is left to release here.
    if (fd < 0 || settle(fd, false) < 0) return -1;
    if (size) {
        struct stat st;
        *size = fstat(fd, &st) == 0 ? st.st_size : 0;
    }
    return fd;
}

int zov_open_fixed(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Truncated only once known to be ours: a hard link's other name must keep its contents.
    const int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 || settle(fd, true) < 0) return -1;
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
