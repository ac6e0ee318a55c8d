// A temporary root with an SD card: a folder under the root's media/ and a mounts file naming it.
#pragma once
#include "core/paths.h"
#include "testenv.h"

#include <string>
#include <sys/stat.h>

struct sd_card {
    test_root root;
    std::string mount;   // the card's mount point
    std::string mounts;  // the stand-in for /proc/mounts

    explicit sd_card(bool inserted = true, const char* name = "SDCARD") {
        mount = root.path("media/") + name;
        mounts = root.path("mounts");
        if (inserted) {
            mkdir(mount.c_str(), 0755);
            write_file(mounts, "/dev/mmcblk0p2 /data ext4 rw 0 0\n/dev/mmcblk1p1 " + mount +
                                   " vfat rw,relatime 0 0\n");
        } else {
            write_file(mounts, "/dev/mmcblk0p2 /data ext4 rw 0 0\n");
        }
        zov_paths_override(ZOV_PATH_PROC_MOUNTS, mounts.c_str());
    }
    void eject() { write_file(mounts, "/dev/mmcblk0p2 /data ext4 rw 0 0\n"); }
    void insert() { write_file(mounts, "/dev/mmcblk1p1 " + mount + " vfat rw 0 0\n"); }
    std::string conf() const { return mount + "/brinzo.conf"; }
};
