// brinzo.conf as a card written on another computer hands it over: read at start-up, saved,
// read again. Whatever loads must come back the same after the save, and a second save of the
// same values must write the same bytes.
#include "fuzz.h"
#include "screen/settings.h"

#include <cstring>
#include <sys/stat.h>

namespace {

std::string g_conf;

// What the settings getters report at one moment, so the state after the first load can be held
// against the state after the reload.
struct values {
    int32_t rows[k_settings_rows];
    uint32_t masks[SETTINGS_MASK_COUNT];
    char tpl[256];
    char dirs[2][256];
};

void take(values& out) {
    // Zeroed first, so a getter that writes nothing leaves an empty string for the strcmp calls in
    // expect_same instead of stack bytes.
    memset(&out, 0, sizeof out);
    for (int i = 0; i < k_settings_rows; i++) out.rows[i] = settings_row_value(i);
    for (int k = 0; k < SETTINGS_MASK_COUNT; k++) out.masks[k] = settings_mask(k);
    settings_template(out.tpl, sizeof out.tpl);
    settings_export_dir(out.dirs[0], sizeof out.dirs[0]);
    settings_home_dir(out.dirs[1], sizeof out.dirs[1]);
}

void expect_same(const values& a, const values& b) {
    for (int i = 0; i < k_settings_rows; i++)
        FUZZ_CHECK(a.rows[i] == b.rows[i], "row %d: %d, after the save %d", i, a.rows[i], b.rows[i]);
    for (int k = 0; k < SETTINGS_MASK_COUNT; k++)
        FUZZ_CHECK(a.masks[k] == b.masks[k], "mask %d: %u, after the save %u", k, a.masks[k], b.masks[k]);
    FUZZ_CHECK(strcmp(a.tpl, b.tpl) == 0, "template '%s', after the save '%s'", a.tpl, b.tpl);
    for (int d = 0; d < 2; d++)
        FUZZ_CHECK(strcmp(a.dirs[d], b.dirs[d]) == 0, "folder %d '%s', after the save '%s'", d, a.dirs[d],
                   b.dirs[d]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test_root& root = fuzz_root();
    const std::string mount = root.path("media/SDCARD");
    mkdir(mount.c_str(), 0755);
    const std::string mounts = root.path("mounts");
    // The settings calls are given no path: the replaced mounts table names the card's mount
    // point, so g_conf has to lie directly under that same folder.
    write_file(mounts, "/dev/mmcblk0p2 /data ext4 rw 0 0\n/dev/mmcblk1p1 " + mount + " vfat rw 0 0\n");
    zov_paths_override(ZOV_PATH_PROC_MOUNTS, mounts.c_str());
    g_conf = mount + "/brinzo.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_log_trim();
    write_file(g_conf, fuzz_text(data, size));
    settings_load();
    values loaded;
    take(loaded);
    FUZZ_CHECK(settings_save() == 1, "the save failed");
    // The first save is the baseline for the byte comparison, not the input, whose layout need not
    // be what a save writes.
    const std::string saved = read_file(g_conf);
    // Without this reload the second take would only repeat the values still in memory, and
    // nothing would show that the saved file can be read back.
    settings_load();
    values again;
    take(again);
    expect_same(loaded, again);
    FUZZ_CHECK(settings_save() == 1, "the second save failed");
    FUZZ_CHECK(read_file(g_conf) == saved, "a second save of the same values wrote other bytes");
    return 0;
}
