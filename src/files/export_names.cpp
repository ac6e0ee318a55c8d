// Export names: cleaned file-name parts, the tempo and its text, sequence labels, the export
// folder and the folders made for it.
#include "core/paths.h"
#include "core/peek.h"
#include "files/export_state.h"
#include "screen/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace export_field;

// Makes the texts and folders an export is built from: cleaned name parts, the tempo as number and
// as text, sequence labels and the target folder. Nothing is kept between calls; results go into
// the caller's buffers. The builder cleans the project and track names before it joins them into
// paths, while the export folder's own path is used as it is.
void export_clean_name(char* text) {
    if (!text) return;
    bool only_dots = text[0] != 0;
    for (char* c = text; *c; c++) {
        const unsigned char u = (unsigned char)*c;
        // Bytes from 0x80 up stay, so UTF-8 names survive.
        if (u < 0x20 || strchr("/\\:*?\"<>|", u)) *c = '_';
        if (*c != '.') only_dots = false;
    }
    // "." or ".." as a folder name would lead out of the export folder.
    if (only_dots)
        for (char* c = text; *c; c++) *c = '_';
}

namespace {
bool read_float(uint64_t addr, float* out) {
    if (addr <= k_peek_null_limit) return false;
    return zov_peek_mem(addr, out, sizeof *out) == 0;
}
} // namespace

double export_tempo(uint64_t project, uint64_t sequence) {
    float t = 0;
    bool ok;
    if (project && (zov_peek_u32(project + prj_tempo_rules, 0) & 1))
        ok = read_float(project + prj_tempo, &t);
    else
        ok = sequence && read_float(sequence + seq_tempo, &t);
    // Written as a negated range so that NaN fails it too; 0 then means no known tempo.
    if (!ok || !(t >= 20.0f && t <= 999.0f)) return 0;
    return t;
}

double export_render_tempo(uint64_t project, uint64_t sequence) {
    const double t = export_tempo(project, sequence);
    return t > 0 ? t : 20.0;
}

void export_bpm_text(const char* separator, double tempo, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (tempo == 0) return;
    char num[32];
    snprintf(num, sizeof num, "%.2f", tempo);
    size_t n = strlen(num);
    // 120.00 becomes 120 and 92.50 becomes 92.5. The underscore separator gives _120BPM, while
    // others put a space before BPM.
    if (strchr(num, '.')) {
        while (n > 0 && num[n - 1] == '0') num[--n] = 0;
        if (n > 0 && num[n - 1] == '.') num[--n] = 0;
    }
    const char* sep = separator ? separator : "";
    snprintf(out, size, "%s%s%sBPM", sep, num, sep[0] == '_' ? "" : " ");
}

void export_sequence_label(const export_sequence_row* row, char* out, size_t size) {
    if (!out || size == 0) return;
    if (!row) {
        out[0] = 0;
        return;
    }
    // A default name adds nothing: index 4 named Sequence 05 gives S05, while the name Intro gives
    // S05 Intro.
    if (!row->name[0] || strncmp(row->name, "Sequence ", 9) == 0)
        snprintf(out, size, "S%02d", row->index + 1);
    else
        snprintf(out, size, "S%02d %s", row->index + 1, row->name);
}

void export_default_folder(char* out, size_t size) {
    const char* sd = fpick_sd();
    const char* root = sd[0] && fpick_exists(sd) ? sd : zov_path(ZOV_PATH_DATA_ROOT);
    snprintf(out, size, "%s/%s", root, "Riruves/User/Export");
}

int export_folder(char* out, size_t size) {
    char dir[128];
    if (settings_export_dir(dir, sizeof dir) && dir[0]) {
        snprintf(out, size, "%s", dir);
        struct stat st;
        return stat(dir, &st) == 0 && fpick_resolved_on_drive(dir) ? 1 : 0;
    }
    export_default_folder(out, size);
    // The default counts as existing before it is made, since the builder creates it.
    return 1;
}

int export_mkdir_p(const char* path) {
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    char part[k_export_path];
    const size_t n = strlen(path);
    if (n >= sizeof part) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(part, path, n + 1);
    // Cuts the path at each slash in turn: /a/b makes /a, then /a/b at the final NUL. Starting at
    // 1 skips the root slash.
    for (size_t i = 1; i <= n; i++) {
        if (part[i] != '/' && part[i] != 0) continue;
        const char keep = part[i];
        part[i] = 0;
        if (mkdir(part, 0755) != 0) {
            struct stat st;
            // errno is read before stat can change it. An existing folder is fine, also through a
            // link.
            if (errno != EEXIST) return -1;
            if (stat(part, &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
        }
        part[i] = keep;
    }
    return 0;
}
