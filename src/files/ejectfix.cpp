// Eject clean-up: a mount point with nothing mounted on it keeps the host's empty folders after
// an eject; they and the mount point itself are removed, never anything that holds a file.
#include "files/ejectfix.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using eject_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t);
eject_fn g_stock;

// The media folder without its trailing slash.
void media_dir(char* out, size_t size) {
    snprintf(out, size, "%s", zov_path(ZOV_PATH_MEDIA));
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/') out[--n] = 0;
}

} // namespace

void ejectfix_clean() {
    char media[256];
    media_dir(media, sizeof media);
    struct stat top;
    DIR* d = opendir(media);
    if (!d) return;
    if (stat(media, &top) != 0) {
        closedir(d);
        return;
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char mp[512];
        if (snprintf(mp, sizeof mp, "%s/%s", media, e->d_name) >= (int)sizeof mp) continue;
        // lstat: a link under /media must not lead the removals somewhere else.
        struct stat st;
        if (lstat(mp, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != top.st_dev) continue;
        char p[600];
        snprintf(p, sizeof p, "%s/ZOR-Riruve/Riruves", mp);
        rmdir(p);
        snprintf(p, sizeof p, "%s/ZOR-Riruve/Projects", mp);
        rmdir(p);
        snprintf(p, sizeof p, "%s/ZOR-Riruve", mp);
        if (rmdir(p) != 0) continue;
        const bool kept = rmdir(mp) != 0;
        zov_log("ejectfix: removed the stock folders on the mount point %s%s\n", mp,
                kept ? " (mount point kept: not empty)" : "");
    }
    closedir(d);
}

uint64_t ejectfix_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                       uint64_t a5, uint64_t a6, uint64_t a7) {
    uint64_t r = 0;
    if (g_stock) r = g_stock(a0, a1, a2, a3, a4, a5, a6, a7);
    ejectfix_clean();
    return r;
}

void ejectfix_init(uint64_t base) {
    if (!base || g_stock) return;
    g_stock = reinterpret_cast<eject_fn>(zov_hook_wrap(
        base + ejectfix_off::eject, reinterpret_cast<void*>(ejectfix_hook), "ejectfix"));
}

void ejectfix_set_stock_for_test(void* stock) { g_stock = reinterpret_cast<eject_fn>(stock); }
