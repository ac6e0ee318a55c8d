// /proc/mounts as the kernel hands it over with whatever a card's volume name holds: the SD card's
// mount point and the paths built on it, and the umount decoder on every mount point listed.
// The decoder that umount uses and the one the storage paths use must agree on every name.
#include "files/umount.h"
#include "fuzz.h"
#include "screen/fpick.h"

#include <cerrno>
#include <cstring>

namespace {

std::string g_mounts;
std::string g_seen;
bool g_called;

int fake_umount(const char* path) {
    g_seen = path;
    g_called = true;
    errno = EINVAL;
    return -1;
}

// The second field of a mounts line as the kernel wrote it, escapes and all.
bool mount_field(const std::string& line, std::string* out) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return false;
    size_t b = line.find_first_of(" \t", a);
    if (b == std::string::npos) return false;
    size_t c = line.find_first_not_of(" \t", b);
    if (c == std::string::npos) return false;
    size_t d = line.find_first_of(" \t", c);
    *out = line.substr(c, d == std::string::npos ? std::string::npos : d - c);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_mounts = fuzz_root().path("mounts");
    zov_paths_override(ZOV_PATH_PROC_MOUNTS, g_mounts.c_str());
    umount_set_next_for_test(fake_umount, nullptr, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_log_trim();
    const std::string text = fuzz_text(data, size);
    write_file(g_mounts, text);

    char mount[512];
    const int found = fpick_sd_mount(mount, sizeof mount);
    if (found) {
        FUZZ_CHECK(strlen(mount) < sizeof mount, "mount point not ended");
        FUZZ_CHECK(strncmp(mount, zov_path(ZOV_PATH_MEDIA), strlen(zov_path(ZOV_PATH_MEDIA))) == 0,
                   "SD card outside the media folder: %s", mount);
        char small[8];
        FUZZ_CHECK(fpick_sd_mount(small, sizeof small) == (strlen(mount) < sizeof small),
                   "a buffer of 8 for a mount point of %zu", strlen(mount));
    }
    const char* sd = fpick_sd();
    // The SD folder is the mount point and the host's folder when both fit its buffer.
    const bool fits = found && strlen(mount) + strlen("/ZOR-Riruve") < (size_t)k_fpick_path;
    FUZZ_CHECK(fits == (sd[0] != 0), "SD folder '%s' for the mount point '%s'", sd, found ? mount : "");
    if (fits) FUZZ_CHECK(strncmp(sd, mount, strlen(mount)) == 0, "SD folder '%s' not on '%s'", sd, mount);
    (void)fpick_sd_folder();

    // Every listed mount point through the umount decoder, and through umount itself as the
    // host's eject calls it for a drive under /media.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string field;
        if (mount_field(text.substr(start, end - start), &field) && field.find('\0') == std::string::npos) {
            char out[512];
            const int changed = umount_decode(field.c_str(), out, sizeof out);
            if (changed) FUZZ_CHECK(strlen(out) < field.size(), "decoded '%s' is not shorter", field.c_str());
            // The storage paths' own decoding of the same name, as the card's mount point, agrees.
            if (changed || field.find('\\') == std::string::npos) {
                const std::string media = zov_path(ZOV_PATH_MEDIA);
                write_file(g_mounts, "/dev/mmcblk1p1 " + media + field + " vfat rw 0 0\n");
                char again[1024];
                if (fpick_sd_mount(again, sizeof again))
                    FUZZ_CHECK(media + (changed ? out : field) == again, "'%s' decodes to '%s' and '%s'",
                               field.c_str(), changed ? out : field.c_str(), again + media.size());
            }
            std::string path = "/media/" + field;
            g_called = false;
            umount(path.c_str());
            FUZZ_CHECK(g_called, "umount did not reach the system's");
            // The decoded name when it fits, else the path as given.
            char decoded[512];
            const int fits = umount_decode(path.c_str(), decoded, sizeof decoded);
            FUZZ_CHECK(g_seen == (fits ? decoded : path), "umount of '%s' reached the system as '%s'", path.c_str(),
                       g_seen.c_str());
        }
        start = end + 1;
    }
    return 0;
}
