#include "core/paths.h"

#include <cstdio>
#include <cstring>

namespace {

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
        if (!root || strncmp(k_builtin[i], "/proc/", 6) == 0) {
            g_moved[i][0] = 0;
            continue;
        }
        snprintf(g_moved[i], sizeof g_moved[i], "%s%s", root, k_builtin[i]);
    }
}
