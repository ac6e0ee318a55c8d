// The side file as a damaged card or another build hands it over: read at a project load into a
// fresh model, written back, read again. The model must survive its own file unchanged, and a
// second write of it must give the same bytes.
#include "files/sidecar_mod.h"
#include "fuzz.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_project, g_side;
sidecar_state g_first; // static: the model is some 90 KB

// The Color Comp record's row is read from older files but never written.
bool same_record(const sidecar_fx_record& a, const sidecar_fx_record& b, bool row) {
    if ((row && a.row != b.row) || a.enable != b.enable || a.count != b.count) return false;
    const int n = a.count < 0 ? 0 : a.count > k_sidecar_params ? k_sidecar_params : a.count;
    return memcmp(a.params, b.params, sizeof(float) * (size_t)n) == 0;
}

// Field by field: bytes past a string's end are not part of the model.
void expect_same(const sidecar_state& a, const sidecar_state& b) {
    FUZZ_CHECK(a.kfx == b.kfx, "kfx %d, after the write %d", a.kfx, b.kfx);
    for (int k = 0; k < 3; k++)
        FUZZ_CHECK(a.row[k] == b.row[k], "row %d: %d, after the write %d", k, a.row[k], b.row[k]);
    for (int i = 0; i < 2; i++) {
        FUZZ_CHECK(a.present[i] == b.present[i], "record %d present %d, after the write %d", i,
                   a.present[i], b.present[i]);
        if (a.present[i]) FUZZ_CHECK(same_record(a.fx[i], b.fx[i], i == 0), "record %d changed by the write", i);
    }
    FUZZ_CHECK(a.kept_len == b.kept_len && memcmp(a.kept, b.kept, (size_t)a.kept_len) == 0,
               "kept lines (%d bytes, after the write %d)", a.kept_len, b.kept_len);
    FUZZ_CHECK(a.padname_count == b.padname_count, "pad names %d, after the write %d", a.padname_count,
               b.padname_count);
    for (int i = 0; i < a.padname_count; i++) {
        const sidecar_padname_entry &x = a.padnames[i], &y = b.padnames[i];
        FUZZ_CHECK(strcmp(x.track, y.track) == 0 && x.pad == y.pad && strcmp(x.name, y.name) == 0,
                   "pad name %d: '%s' %d '%s', after the write '%s' %d '%s'", i, x.track, x.pad, x.name,
                   y.track, y.pad, y.name);
    }
    FUZZ_CHECK(a.track_count == b.track_count, "tracks %d, after the write %d", a.track_count, b.track_count);
    for (int i = 0; i < a.track_count; i++) {
        const sidecar_track_entry &x = a.tracks[i], &y = b.tracks[i];
        FUZZ_CHECK(strcmp(x.track, y.track) == 0 && x.midich == y.midich && x.mutegrp == y.mutegrp,
                   "track %d: '%s' %d %d, after the write '%s' %d %d", i, x.track, x.midich, x.mutegrp,
                   y.track, y.midich, y.mutegrp);
    }
    for (int n = 0; n < 8; n++)
        FUZZ_CHECK(a.submix[n] == b.submix[n], "submix %d: %d, after the write %d", n, a.submix[n], b.submix[n]);
}

void load() {
    sidecar_model_reset(g_sc);
    sidecar_read(g_project.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test_root& root = fuzz_root();
    g_project = root.path("data/UserContent/Song.xpj");
    const std::string folder = root.path("data/UserContent/Song_[ProjectData]");
    mkdir(root.path("data/UserContent").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    g_side = folder + "/.tandrel";
    sidecar_reset_for_test(1);
    sidecar_live_for_test(g_project.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_log_trim();
    write_file(g_side, fuzz_text(data, size));
    load();
    g_first = g_sc;
    FUZZ_CHECK(sidecar_write(g_project.c_str()) == 1, "the write could not start");
    const bool written = access(g_side.c_str(), F_OK) == 0;
    const std::string saved = written ? read_file(g_side) : std::string();
    load();
    expect_same(g_first, g_sc);
    FUZZ_CHECK(sidecar_write(g_project.c_str()) == 1, "the second write could not start");
    const std::string again = access(g_side.c_str(), F_OK) == 0 ? read_file(g_side) : std::string();
    FUZZ_CHECK(again == saved, "a second write of the same model gave other bytes");
    return 0;
}
