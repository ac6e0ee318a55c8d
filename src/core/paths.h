// Every fixed file the library reads or writes, built in one place so tests can move them.
#pragma once

enum zov_path_id {
    ZOV_PATH_LOG,         // /tmp/brinzo.log
    ZOV_PATH_LOG_OLD,     // /tmp/brinzo.log.1
    ZOV_PATH_CRASH,       // /tmp/brinzo-crash.txt
    ZOV_PATH_CMD,         // /tmp/brinzo.cmd
    ZOV_PATH_SHOT,        // /tmp/brinzo.shot
    ZOV_PATH_SCREEN_RAW,  // /tmp/screen.raw
    ZOV_PATH_MON,         // /tmp/brinzo.mon
    ZOV_PATH_PROC_MAPS,   // /proc/self/maps
    ZOV_PATH_PROC_MOUNTS, // /proc/mounts
    ZOV_PATH_DATA_ROOT,   // /data/UserContent
    ZOV_PATH_MEDIA,       // /media/
    ZOV_PATH_SNAP,        // /data/zov-snap
    ZOV_PATH_TEMP_PROJECTS, // /data/TempProjects
    ZOV_PATH_BACKLIGHT,   // /sys/class/backlight/backlight/brightness
    ZOV_PATH_PROC_MEMINFO, // /proc/meminfo
    ZOV_PATH_MIDI_DEV,    // /dev/snd/midiC0D0
    ZOV_PATH_TUNER_STEP,  // /tmp/brinzo.tunerstep
    ZOV_PATH_INMON_STOCK, // /tmp/inmon.stock
    ZOV_PATH_KEYSSMODE,   // /tmp/brinzo.keyssmode
    ZOV_PATH_KEYSROOT,    // /tmp/brinzo.keysroot
    ZOV_PATH_COUNT
};

// The path of a fixed file: the built-in one, or under the root a test chose.
const char* zov_path(zov_path_id id);

// Tests: put every fixed path (except those under /proc) below root; null restores the built-in.
void zov_paths_set_root(const char* root);
// Tests: point one path somewhere else; null restores it.
void zov_paths_override(zov_path_id id, const char* path);

#include <sys/types.h>

// Opens a file for reading from a card, a drive or a fixed place: a link is never followed, a FIFO
// or device never blocks the caller, and anything but a regular file is refused (-1, errno EINVAL
// for a file of another kind). The descriptor is blocking again once open; size, when given, gets
// the file's length.
int zov_open_regular(const char* path, off_t* size);

// Opens one of the library's fixed files in /tmp for writing (flags as for open, O_CREAT among
// them): never through a link, never blocking on a FIFO, and refused (-1, errno EINVAL) unless it is
// a regular file with one name, so a file planted there or hard-linked from elsewhere is never
// written through.
int zov_open_fixed(const char* path, int flags, mode_t mode);
