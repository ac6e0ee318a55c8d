// Storage paths and the folder picker: which drive a path is on, where the SD card is mounted,
// and a page that walks folders and hands the chosen one back to its owner.
#include "core/mounts.h"
#include "screen/fpick.h"

#include "core/log.h"
#include "core/paths.h"
#include "screen/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>


namespace {

constexpr const char* k_host_folder = "/ZOR-Riruve";

// Each function that returns a pointer has a buffer of its own, so fpick_sd_folder can go on
// reading the text from fpick_sd while fpick_root writes its result.
thread_local char t_sd[k_fpick_path];
thread_local char t_sd_folder[k_fpick_path];
thread_local char t_root[k_fpick_path];

const char* media() { return zov_path(ZOV_PATH_MEDIA); }
const char* internal() { return zov_path(ZOV_PATH_DATA_ROOT); }

int is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The mount table's own escapes only, as the unmount decodes them.
void unescape(char* s) {
    // Decodes in place: an escape takes four characters, the backslash and three more, and leaves
    // one, so out never passes in. A backslash that starts no known escape is copied as it stands.
    char* out = s;
    for (char* in = s; *in;) {
        const char e = in[0] == '\\' ? zov_mount_escape(in + 1) : 0;
        if (e) {
            *out++ = e;
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

// The rows are fixed char arrays, not pointers, so what qsort hands over is the text itself.
int by_name(const void* a, const void* b) { return strcasecmp((const char*)a, (const char*)b); }

} // namespace

int fpick_path_plain(const char* path) {
    if (!path || path[0] != '/') return 0;
    for (const char* s = path; *s;) {
        while (*s == '/') s++;
        // Compares whole parts, so "/a/../b" is refused while "/a/..b" passes, its part being
        // three characters long. Doubled and trailing slashes are skipped.
        const char* e = strchr(s, '/');
        size_t n = e ? (size_t)(e - s) : strlen(s);
        if (n == 2 && s[0] == '.' && s[1] == '.') return 0;
        s += n;
    }
    return 1;
}

namespace {
// Whether a plain path lies at or below the internal root, or in a named drive below the media
// folder.
int on_drive_below(const char* path, const char* media_root, const char* internal_root) {
    // Must come first: the tests below compare text only, and a ".." further on could lead out of
    // a root whose prefix matches.
    if (!fpick_path_plain(path)) return 0;
    const size_t in = strlen(internal_root);
    // The character after the prefix must end the path or the part. With a root of "/data",
    // "/data/x" matches and "/data2" does not.
    if (strncmp(path, internal_root, in) == 0 && (path[in] == 0 || path[in] == '/')) return 1;
    const size_t mn = strlen(media_root);
    if (strncmp(path, media_root, mn) != 0) return 0;
    // A drive needs a name: "/media/" itself, "/media//x" or "/media/./x" is the folder of mounts.
    const char* name = path + mn;
    size_t n = strcspn(name, "/");
    if (n == 0 || (n == 1 && name[0] == '.')) return 0;
    return 1;
}
} // namespace

int fpick_path_on_drive(const char* path) {
    return path ? on_drive_below(path, media(), internal()) : 0;
}

int fpick_resolved_on_drive(const char* path) {
    // The path must pass as written before any link is followed, so a path outside the drives is
    // refused even when it leads onto one.
    if (!path || !fpick_path_on_drive(path)) return 0;
    // The name as stored may pass through a link on the card that leads anywhere: what is used
    // is where it leads, and that must lie on a drive as well.
    char real[PATH_MAX], real_media[PATH_MAX + 1], real_internal[PATH_MAX];
    if (!realpath(path, real)) return 0;
    // The drives' folders resolved the same way, as written when they are not there (the media
    // folder's name ends in '/').
    if (realpath(media(), real_media)) {
        const size_t n = strlen(real_media);
        // realpath drops the closing slash that on_drive_below counts on to find where the drive's
        // name starts. The two bytes copied are the slash and the terminator, hence the extra byte
        // in real_media.
        if (real_media[n - 1] != '/') memcpy(real_media + n, "/", 2);
    } else {
        snprintf(real_media, sizeof real_media, "%s", media());
    }
    if (!realpath(internal(), real_internal))
        snprintf(real_internal, sizeof real_internal, "%s", internal());
    return on_drive_below(real, real_media, real_internal);
}

int fpick_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

int fpick_sd_mount(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    // Emptied before anything can fail, so the caller finds "" after each later return of 0.
    buffer[0] = 0;
    FILE* f = fopen(zov_path(ZOV_PATH_PROC_MOUNTS), "re");
    if (!f) return 0;
    // Whole lines, however long: a line read in pieces would give a cut mount point and its rest
    // as a line of its own.
    char* line = nullptr;
    size_t cap = 0;
    int found = 0;
    size_t media_len = strlen(media());
    while (!found && getline(&line, &cap, f) >= 0) {
        char* save = nullptr;
        char* dev = strtok_r(line, " \t\n", &save);
        char* mnt = dev ? strtok_r(nullptr, " \t\n", &save) : nullptr;
        // A prefix test, so partitions such as "/dev/mmcblk1p1" match too. Lines with fewer than
        // two fields are passed over.
        if (!mnt || strncmp(dev, "/dev/mmcblk1", 12) != 0) continue;
        // Decoded only after the line is split: a blank inside the mount point is still escaped
        // until then and would otherwise cut the name in two.
        unescape(mnt);
        if (strncmp(mnt, media(), media_len) != 0) continue;
        // The first matching entry decides, even when it does not fit.
        if (strlen(mnt) < size) {
            memcpy(buffer, mnt, strlen(mnt) + 1);
            found = 1;
        }
        break;
    }
    // getline grows one buffer and reuses it for each line, so a single free at the end is enough,
    // also when nothing was read.
    free(line);
    fclose(f);
    return found;
}

const char* fpick_sd() {
    // Leaves room for the 11 characters of k_host_folder: at most 372 for the mount point plus 11
    // plus the terminator makes 384, so the snprintf below never cuts.
    char mnt[k_fpick_path - 11];
    if (!fpick_sd_mount(mnt, sizeof mnt)) {
        t_sd[0] = 0;
        return t_sd;
    }
    snprintf(t_sd, sizeof t_sd, "%s%s", mnt, k_host_folder);
    return t_sd;
}

const char* fpick_sd_folder() {
    const char* sd = fpick_sd();
    if (!sd[0]) {
        t_sd_folder[0] = 0;
    } else if (fpick_exists(sd)) {
        snprintf(t_sd_folder, sizeof t_sd_folder, "%s", sd);
    } else {
        char mnt[k_fpick_path];
        // Takes the folder name off again to get the mount point back: "/media/card/ZOR-Riruve"
        // becomes "/media/card". fpick_root then reduces a deeper mount point to its drive.
        snprintf(mnt, sizeof mnt, "%.*s", (int)(strlen(sd) - strlen(k_host_folder)), sd);
        snprintf(t_sd_folder, sizeof t_sd_folder, "%s", fpick_root(mnt));
    }
    return t_sd_folder;
}

// A comparison of text only; the disk is not asked, so the answer holds for a drive that is no
// longer there.
int fpick_is_ext(const char* path) { return path && strncmp(path, media(), strlen(media())) == 0; }

const char* fpick_root(const char* path) {
    // Whatever is not below the media folder counts as internal, a null path included.
    if (!fpick_is_ext(path)) {
        snprintf(t_root, sizeof t_root, "%s", internal());
        return t_root;
    }
    size_t n = strlen(media());
    // The search starts behind the media folder's own name. With "/media/" as that folder,
    // "/media/card/a/b" gives "/media/card", and a path without a further slash is its own root.
    const char* slash = strchr(path + n, '/');
    size_t len = slash ? (size_t)(slash - path) : strlen(path);
    snprintf(t_root, sizeof t_root, "%.*s", (int)len, path);
    return t_root;
}

void fpick_list(fpick_state* p, const char* path, const char* select) {
    // FPICK_UP passes p->path itself after shortening it, so there is nothing to copy then. Other
    // text is cut to 383 characters.
    if (path != p->path) {
        size_t n = strnlen(path, sizeof p->path - 1);
        memmove(p->path, path, n);
        p->path[n] = 0;
    }
    int drive_root = fpick_is_ext(p->path) && strcmp(p->path, fpick_root(p->path)) == 0;
    int n = 0;
    // A folder that can't be opened is shown as an empty one: n stays 0 and the path is kept.
    DIR* d = opendir(p->path);
    if (d) {
        char full[k_fpick_path + sizeof(dirent::d_name) + 2];
        // The limit applies in the order readdir delivers, before sorting, so in a folder with
        // more than 256 usable entries the ones left out are not the last by name.
        while (n < k_fpick_names) {
            struct dirent* e = readdir(d);
            if (!e) break;
            const char* name = e->d_name;
            size_t len = strlen(name);
            // Drops "." and "..", hidden folders, and names that would not fit a row with their
            // terminator. A shortened name could not be opened later.
            if (name[0] == '.' || len >= (size_t)k_fpick_name) continue;
            if (drive_root && strcasecmp(name, "autorun") == 0) continue;
            snprintf(full, sizeof full, "%s/%s", p->path, name);
            // stat follows links, so a link to a folder is listed as well.
            if (!is_dir(full)) continue;
            memcpy(p->names[n++], name, len + 1);
        }
        closedir(d);
    }
    // Sorting has to come before the search for select, because selected is an index into the
    // sorted rows. A name that is not found leaves the first row selected.
    qsort(p->names, n, sizeof p->names[0], by_name);
    int sel = 0;
    for (int i = 0; select && i < n; i++)
        if (strcmp(p->names[i], select) == 0) {
            sel = i;
            break;
        }
    p->count.store(n);
    p->selected.store(sel);
    p->first = 0;
}

void fpick_open(fpick_state* p, const char* path) {
    char want[k_fpick_path];
    snprintf(want, sizeof want, "%s", path ? path : "");
    // Only folders on a drive, named without "..", are offered; anything else starts afresh.
    int usable = fpick_path_on_drive(want);
    if (usable) {
        size_t root_len = strlen(fpick_root(want));
        // Climbs to the nearest folder that still exists: if "a" is gone, "/media/card/a/b" ends
        // at "/media/card". The length test stops the climb at the drive root, so it never reaches
        // the folder of mounts.
        while (!fpick_exists(want) && strlen(want) > root_len) {
            char* slash = strrchr(want, '/');
            if (!slash) break;
            *slash = 0;
        }
    }
    // Also taken when the drive itself is gone, since the climb then ends on a root that does not
    // exist.
    if (!usable || !fpick_exists(want)) {
        const char* sd = fpick_sd_folder();
        snprintf(want, sizeof want, "%s", sd[0] ? sd : internal());
    }
    p->notice[0] = 0;
    fpick_list(p, want, nullptr);
}

int fpick_note(fpick_state* p, int note) {
    int action;
    switch (note) {
    case 12: action = FPICK_UP; break;
    case 13: action = FPICK_DRIVE; break;
    case 14: action = FPICK_USE; break;
    case 111: action = FPICK_ENTER; break;
    default: return 0;
    }
    // There is room for one request only: a second note before the owner takes the first replaces
    // it. fpick_run does the work later, on the drawing thread.
    p->action.store(action);
    return 1;
}

void fpick_turn(fpick_state* p, int d) {
    int count = p->count.load();
    int sel = p->selected.load() + d;
    // The upper limit goes first. With an empty list it gives -1, which the next line lifts to 0.
    if (sel > count - 1) sel = count - 1;
    if (sel < 0) sel = 0;
    p->selected.store(sel);
}

int fpick_run(fpick_state* p, int action) {
    p->notice[0] = 0;
    switch (action) {
    case FPICK_ENTER: {
        int sel = p->selected.load();
        // Covers the empty list, where selected is 0 and count is 0 too.
        if (sel < 0 || sel >= p->count.load()) return 0;
        const char* name = p->names[sel];
        size_t plen = strlen(p->path), nlen = strlen(name);
        // 382 characters plus the slash and the terminator fill the 384 of next exactly. A longer
        // path leaves the picker where it is.
        if (plen + nlen > 382) return 0;
        char next[k_fpick_path];
        memcpy(next, p->path, plen);
        next[plen] = '/';
        memcpy(next + plen + 1, name, nlen + 1);
        fpick_list(p, next, nullptr);
        return 0;
    }
    case FPICK_UP: {
        // There is nothing above a drive root to show, so going up from it tells the owner to
        // close the page.
        if (strcmp(p->path, fpick_root(p->path)) == 0) return FPICK_RESULT_LEAVE;
        char* slash = strrchr(p->path, '/');
        if (!slash || slash == p->path) return FPICK_RESULT_LEAVE;
        char left[k_fpick_name];
        // Copied before the cut below, then passed as select, so the folder just left is the
        // selected row in its parent.
        snprintf(left, sizeof left, "%s", slash + 1);
        *slash = 0;
        fpick_list(p, p->path, left);
        return 0;
    }
    case FPICK_DRIVE: {
        char next[k_fpick_path];
        if (!fpick_is_ext(p->path)) {
            const char* sd = fpick_sd_folder();
            if (!sd[0] || !fpick_exists(sd)) {
                // The notice stays until the next action or fpick_open clears it; the listed
                // folder is unchanged.
                snprintf(p->notice, sizeof p->notice, "No SD card");
                zov_log("fpick: drive -> %s\n", p->notice);
                return 0;
            }
            snprintf(next, sizeof next, "%s", sd);
        } else {
            snprintf(next, sizeof next, "%s", internal());
        }
        fpick_list(p, next, nullptr);
        zov_log("fpick: drive -> %s\n", p->path);
        return 0;
    }
    // The choice itself stays in p->path, where the owner reads it.
    case FPICK_USE: return FPICK_RESULT_USE;
    default: return 0;
    }
}

// ---- drawing ----

namespace {

constexpr int k_w = 320;
constexpr uint32_t k_white = 0xffffff;

// A strip of the screen: origin is the screen row of its first line. The helpers below take screen
// rows and subtract origin themselves.
struct canvas {
    uint32_t* px;
    int height;
    int origin;
};

void dot(const canvas& c, int x, int y, uint32_t colour) {
    int row = y - c.origin;
    // Clipping here lets a caller draw the whole page into a strip of any height; with origin 100,
    // screen row 110 lands in row 10 and row 90 is dropped.
    if (x < 0 || x >= k_w || row < 0 || row >= c.height) return;
    c.px[row * k_w + x] = colour;
}

void span(const canvas& c, int x0, int x1, int y, uint32_t colour) {
    for (int x = x0; x <= x1; x++) dot(c, x, y, colour);
}

int text(const canvas& c, int x, int y, const char* s, uint32_t colour, int size) {
    return text_draw(c.px, k_w, c.height, x, y - c.origin, s, colour, size);
}

int width(const char* s, int size) { return text_width(s, size); }

// Lit part: light top, white middle, grey bottom; the unlit part in dark tones.
void switch_part(const canvas& c, int x0, int x1, int lit) {
    span(c, x0, x1, 32, lit ? 0x595959 : 0x18181b);
    for (int y = 33; y <= 35; y++) span(c, x0, x1, y, lit ? k_white : 0x45454d);
    span(c, x0, x1, 36, lit ? 0xa6a6a6 : 0x2d2d32);
}

void chevron(const canvas& c, int top) {
    for (int j = 0; j < 12; j++) {
        // k runs 5 to 0 and back to 5, so the arms meet at x 14 in rows 5 and 6. The outermost
        // rows are two pixels wide, the others three.
        int k = j < 6 ? 5 - j : j - 6;
        span(c, 14 + k, 14 + k + (k == 5 ? 1 : 2), top + j, k_white);
    }
}

} // namespace

int fpick_head_flags(const fpick_state* p) {
    return (fpick_is_ext(p->path) ? 1 : 0) | (strcmp(p->path, fpick_root(p->path)) == 0 ? 2 : 0);
}

void fpick_head(fpick_state* p, uint32_t* buffer, int height, int origin_y, int tab_top, const char* label) {
    fpick_head_as(buffer, height, origin_y, tab_top, label, fpick_head_flags(p));
}

void fpick_head_as(uint32_t* buffer, int height, int origin_y, int tab_top, const char* label,
                   int flags) {
    canvas c{buffer, height, origin_y};
    const int ext = flags & 1;
    const int at_root = (flags & 2) != 0;
    chevron(c, 17);
    text(c, 44, 27, at_root ? "Back" : "Up", k_white, 704);
    for (int y = tab_top; y <= 28; y++) span(c, 120, 205, y, k_white);
    span(c, 120, 205, 29, 0xa6a6a6);
    const char* drive = ext ? "External" : "Internal";
    // Centres the text on x 163, the middle of the tab: a width of 46 starts at 140.
    text(c, (326 - width(drive, 768)) / 2, 23, drive, 0x000000, 768);
    // The lit part is the wider one, 13 pixels against 7, and sits on the right for an external
    // drive and on the left for the internal one.
    if (ext) {
        switch_part(c, 151, 157, 0);
        switch_part(c, 162, 174, 1);
    } else {
        switch_part(c, 151, 163, 1);
        switch_part(c, 168, 174, 0);
    }
    if (label) text(c, 265 - width(label, 704) / 2, 27, label, k_white, 704);
}

void fpick_draw(fpick_state* p, uint32_t* buffer, int height, int origin_y, const char* label) {
    canvas c{buffer, height, origin_y};
    for (int i = 0; i < k_w * height; i++) buffer[i] = 0;
    // No folder has been listed yet, so the page stays black.
    if (!p->path[0]) return;
    fpick_head(p, buffer, height, origin_y, 10, label);

    if (p->notice[0]) {
        text(c, 12, 227, p->notice, k_white, 960);
    } else {
        const char* s = p->path + strlen(fpick_root(p->path));
        // With a single part left the slash goes, so "/a" is shown as "a", while "/a/b" keeps its
        // leading slash.
        if (s[0] == '/' && !strchr(s + 1, '/')) s++;
        // Drops parts from the front until the rest fits: "/a/b/c", "/b/c", "/c". The last part is
        // kept however wide it is.
        while (width(s, 960) > 296) {
            const char* next = strchr(s + 1, '/');
            if (!next) break;
            s = next;
        }
        const char* last = strrchr(s, '/');
        int x = 12;
        if (last) {
            char head[k_fpick_path];
            snprintf(head, sizeof head, "%.*s", (int)(last - s + 1), s);
            // The parents are drawn dark and the current folder white; text hands back the x where
            // the second piece goes on.
            x = text(c, x, 227, head, 0x5e5e66, 960);
            s = last + 1;
        }
        text(c, x, 227, s, k_white, 960);
    }

    int count = p->count.load();
    if (count == 0) {
        text(c, 16, 59, "No folders", 0x808080, 679);
        return;
    }
    int sel = p->selected.load();
    // Scrolls no further than needed to keep the selection among the six rows: with first 2 and
    // sel 9, first becomes 4 and rows 4 to 9 show.
    if (sel < p->first) p->first = sel;
    if (sel - p->first >= 6) p->first = sel - 5;
    for (int s = 0; s < 6 && p->first + s < count; s++) {
        int i = p->first + s;
        int top = 42 + 26 * s;
        uint32_t back = 0;
        if (i == sel) {
            back = 0x2e2e33;
            for (int y = top; y <= top + 25; y++) {
                span(c, 5, 294, y, back);
                dot(c, 4, y, 0x17171a);
                dot(c, 295, y, 0x17171a);
            }
        }
        span(c, 16, 20, 51 + 26 * s, k_white);
        for (int y = 52 + 26 * s; y <= 59 + 26 * s; y++) span(c, 16, 27, y, k_white);
        // Hollows the folder icon with the row's own background, which is why back is set even for
        // rows that are not selected.
        for (int y = 54 + 26 * s; y <= 58 + 26 * s; y++) span(c, 17, 26, y, back);
        text(c, 34, 59 + 26 * s, p->names[i], k_white, 679);
    }
}
