// umount as every caller in the process reaches it first: escaped mount points, one retry of a
// busy drive, and a notice naming why the card cannot be ejected.
#include "core/mounts.h"
#include "files/umount.h"

#include "core/log.h"
#include "core/start.h"
#include "screen/dialog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr size_t k_decode = 512;
constexpr const char* k_media = "/media/";

std::atomic<umount_fn> g_next{nullptr};
std::atomic<int> g_resolved{0};
void (*g_pause)() = nullptr;
int g_host_for_test = -1; // -1: the process is the host when start-up found its base

const dialog_request k_busy = [] {
    dialog_request r{};
    r.title = "SD CARD ACCESS";
    r.line1 = "SD card is busy.";
    r.line2 = "Do not copy files.";
    r.line3 = "Press Exit, try again.";
    r.b3_label = "OK";
    r.no_cancel = 1;
    return r;
}();

umount_fn next_fn() {
    if (!g_resolved.load(std::memory_order_acquire)) umount_next_init();
    return g_next.load(std::memory_order_acquire);
}

void pause_before_retry() {
    if (g_pause) {
        g_pause();
        return;
    }
    usleep(500 * 1000);
}

// Open files of this process under /media: what keeps the drive busy.
void log_busy_files() {
    DIR* d = opendir("/proc/self/fd");
    int found = 0;
    if (d) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[300], target[512];
            snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strncmp(target, k_media, 7) != 0) continue;
            zov_log("sdaccess: busy: fd %s -> %s\n", e->d_name, target);
            found++;
        }
        closedir(d);
    }
    if (!found) zov_log("sdaccess: busy: no open file of the app under /media\n");
}

} // namespace

void umount_next_init() {
    g_next.store(reinterpret_cast<umount_fn>(dlsym(RTLD_NEXT, "umount")),
                 std::memory_order_release);
    g_resolved.store(1, std::memory_order_release);
}

void umount_set_next_for_test(umount_fn next, void (*pause)(), int host) {
    g_host_for_test = host;
    if (next) {
        g_next.store(next, std::memory_order_release);
        g_resolved.store(1, std::memory_order_release);
    } else {
        umount_next_init();
    }
    g_pause = pause;
}

int umount_decode(const char* path, char* out, size_t size) {
    if (!path || !out || size < k_decode) return 0;
    size_t o = 0;
    int escapes = 0;
    for (size_t i = 0; path[i]; i++) {
        if (o >= k_decode - 1) return 0; // too long to decode: used as it is
        const char c = path[i];
        // Only the escapes the mount table writes: any other octal could unmount something else.
        const char e = c == '\\' ? zov_mount_escape(path + i + 1) : 0;
        if (e) {
            out[o++] = e;
            i += 3;
            escapes++;
            continue;
        }
        out[o++] = c;
    }
    out[o] = 0;
    return escapes > 0;
}

int umount(const char* path) {
    const umount_fn real = next_fn();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    // Outside the host process, or outside /media, the call is the system's own.
    const bool host = g_host_for_test >= 0 ? g_host_for_test != 0 : zov_host_base() != 0;
    if (!host || !path || strncmp(path, k_media, 7) != 0) return real(path);
    char decoded[k_decode];
    const bool changed = umount_decode(path, decoded, sizeof decoded);
    const char* use = changed ? decoded : path;
    int r = real(use);
    int err = errno;
    if (r != 0 && err == EBUSY) {
        sync();
        pause_before_retry();
        r = real(use);
        err = errno;
    }
    zov_log("sdaccess: umount %s%s%s -> %s\n", path, changed ? " as " : "", changed ? decoded : "",
            r == 0 ? "ok" : strerror(err));
    if (r != 0 && err == EBUSY) {
        log_busy_files();
        if (dialog_open() || dialog_ask(&k_busy) != 0)
            zov_log("sdaccess: busy notice not shown (another dialog is open)\n");
    }
    errno = err;
    return r;
}
