// brinzo.conf on the SD card: read once at start-up (with the older keys carried forward) and
// written back whole through "brinzo.conf.new", fsync and rename, so a cut never tears the file.
#include "screen/settings_store.h"

#include "core/context.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/uijob.h"
#include "screen/fpick.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>


namespace {

constexpr int k_path_max = 384;
constexpr int k_line = 216;
// Far above any file the writer makes; what lies past it on a crafted card is not read.
constexpr long k_conf_max = 64 * 1024;
// Bytes the reader may still take from the file.
long g_read_left;

// Serialises the file's reader and writers, and guards the kept lines.
pthread_mutex_t g_file_lock = PTHREAD_MUTEX_INITIALIZER;
char g_kept[k_kept_max + 1];
size_t g_kept_len;

std::atomic<int> g_fail_step;
// The last failure logged; repeats of it stay quiet until a save succeeds.
char g_last_failure[160];
// The user hears of a streak of failed saves once. The popup needs the host's popup manager, which
// the finder may not have found yet at start-up: a popup that could not be shown is tried again
// once a second, a minute at most. The state: 0 nothing to tell, 1 to be shown, 2 its job posted,
// 3 shown (or given up) for this streak.
std::atomic<int> g_popup;
std::atomic<uint64_t> g_popup_at;
std::atomic<int> g_popup_tries;
constexpr int k_popup_tries = 60;
// Why the streak's first save failed; written before the popup is wanted.
char g_reason[96];

void popup_job(void*) {
    // No lock: the UI thread must never wait on a save's sync to the card. The text is written only
    // when a streak begins, and its last byte is never anything but the end of the text.
    char reason[sizeof g_reason];
    snprintf(reason, sizeof reason, "%.*s", (int)sizeof g_reason - 1, g_reason);
    const bool shown = context_popup("Settings not saved", reason) == 0;
    const int tries = g_popup_tries.fetch_add(1) + 1;
    if (shown) zov_log("settings: popup \"Settings not saved\" (%s) shown\n", reason);
    else if (tries == 1) zov_log("settings: popup \"Settings not saved\" (%s) not shown\n", reason);
    int posted = 2;
    g_popup.compare_exchange_strong(posted, shown || tries >= k_popup_tries ? 3 : 1);
}

void tell_user(const char* reason) {
    int none = 0;
    if (!g_popup.compare_exchange_strong(none, 1)) return;
    snprintf(g_reason, sizeof g_reason, "%s", reason);
    g_popup_tries.store(0);
    g_popup_at.store(0);
}

// From the settings thread: hands a wanted popup to the UI thread, at most once a second, once the
// host's objects are found (a save fails first at start-up, long before the host can show one).
void popup_tick(uint64_t now_ms) {
    if (g_popup.load() != 1 || now_ms < g_popup_at.load() || !settings_host_ready()) return;
    int wanted = 1;
    if (!g_popup.compare_exchange_strong(wanted, 2)) return;
    g_popup_at.store(now_ms + 1000);
    if (ui_job_post(popup_job) != 0) {
        const int tries = g_popup_tries.fetch_add(1) + 1;
        if (tries == 1) zov_log("settings: popup \"Settings not saved\" (%s) not shown\n", g_reason);
        g_popup.store(tries >= k_popup_tries ? 3 : 1);
    }
}

int fail(int step) {
    if (g_fail_step.load() != step) return 0;
    errno = EIO;
    return 1;
}

// "%s/brinzo.conf" on the card, or 0 without a card or when too long.
int conf_path(char* out, size_t size, char* mount, size_t mount_size) {
    if (!fpick_sd_mount(mount, mount_size)) return 0;
    int n = snprintf(out, size, "%s/brinzo.conf", mount);
    return n > 0 && (size_t)n < size;
}

int find_row(const char* key) {
    const settings_row* rows = settings_table();
    for (int i = 0; i < k_settings_rows; i++)
        if (rows[i].key && strcmp(rows[i].key, key) == 0) return i;
    return -1;
}

int value_named(const settings_row& r, int v) {
    return v >= 0 && v < r.count && (!r.names || r.names[v]);
}

// An unsigned decimal of at least one digit that fits 32 bits.
int read_mask(const char* text, uint32_t* out) {
    uint64_t v = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; text++, digits++) {
        v = v * 10 + (uint64_t)(*text - '0');
        if (v > 0xffffffffull) return 0;
    }
    if (!digits) return 0;
    *out = (uint32_t)v;
    return 1;
}

// The older keys, read only to carry their choices into today's rows.
struct legacy {
    int followpad = -1, countinpad = -1;
    int followshift = -1, countinshift = -1, padviewshift = -1, padmixshift = -1;
    int sampleopens = -1, padfxopens = -1;
    bool shiftpad = false, button_keys = false, projstorage = false, tunerpad7 = false;
};

int read_legacy(const char* key, const char* value, legacy& old) {
    struct {
        const char* key;
        int* slot;
        int max;
    } const keys[] = {
        {"followpad", &old.followpad, 10},       {"countinpad", &old.countinpad, 10},
        {"followshift", &old.followshift, -1},   {"countinshift", &old.countinshift, -1},
        {"padviewshift", &old.padviewshift, -1}, {"padmixshift", &old.padmixshift, -1},
        {"sampleopens", &old.sampleopens, 1},    {"padfxopens", &old.padfxopens, 1},
    };
    for (const auto& k : keys) {
        if (strcmp(key, k.key) != 0) continue;
        int v;
        if (sscanf(value, "%d", &v) == 1 && (k.max < 0 || (v >= 0 && v <= k.max))) *k.slot = v;
        return 1;
    }
    return 0;
}

void keep_line(const char* line) {
    size_t len = strlen(line);
    int newline = len > 0 && line[len - 1] == '\n';
    if (g_kept_len + len + (newline ? 0 : 1) > (size_t)k_kept_max) {
        zov_log("settings: no space, dropped line: %s%s", line, newline ? "" : "\n");
        return;
    }
    memcpy(g_kept + g_kept_len, line, len);
    g_kept_len += len;
    if (!newline) g_kept[g_kept_len++] = '\n';
    g_kept[g_kept_len] = 0;
}

// The text after "=" up to the first CR or LF.
void line_text(const char* value, char* out, size_t size, size_t* full_len) {
    size_t n = strcspn(value, "\r\n");
    *full_len = n;
    snprintf(out, size, "%.*s", (int)n, value);
}

void read_path_key(const char* key, const char* value) {
    char text[k_line];
    size_t len;
    line_text(value, text, sizeof text, &len);
    if (strcmp(key, "template") == 0) {
        text[k_template_max] = 0;
        if (text[0] && !fpick_path_on_drive(text)) {
            zov_log("settings: template ignored, not on a drive: %s\n", text);
            return;
        }
        settings_copy(g_settings_text.template_path, sizeof g_settings_text.template_path, text);
        return;
    }
    int which = strcmp(key, "xpdir") == 0 ? SETTINGS_DIR_EXPORT : SETTINGS_DIR_HOME;
    if (len > (size_t)k_dir_max) return;
    if (text[0] && !fpick_path_on_drive(text)) {
        zov_log("settings: %s ignored, not on a drive: %s\n", key, text);
        return;
    }
    settings_copy(g_settings_text.dirs[which], k_dir_max + 1, text);
}

void read_line(const char* line, legacy& old) {
    const char* eq = strchr(line, '=');
    if (!eq) return;
    char key[64];
    if (sscanf(line, "%63[^=]", key) != 1 || strlen(key) != (size_t)(eq - line)) return;
    const char* value = eq + 1;
    if (read_legacy(key, value, old)) return;
    if (strcmp(key, "template") == 0 || strcmp(key, "xpdir") == 0 || strcmp(key, "homedir") == 0) {
        pthread_mutex_lock(&g_settings_text.template_lock);
        pthread_mutex_lock(&g_settings_text.path_lock);
        read_path_key(key, value);
        pthread_mutex_unlock(&g_settings_text.path_lock);
        pthread_mutex_unlock(&g_settings_text.template_lock);
        return;
    }
    for (int m = 0; m < SETTINGS_MASK_COUNT; m++) {
        if (strcmp(key, k_settings_mask_keys[m]) != 0) continue;
        uint32_t v;
        if (read_mask(value, &v)) {
            int bits = k_settings_mask_bits[m];
            g_settings_masks[m].store(bits == 32 ? v : v & ((1u << bits) - 1));
        }
        return;
    }
    int row = find_row(key);
    if (row < 0) {
        keep_line(line);
        return;
    }
    int v;
    if (sscanf(line, "%*[^=]=%d", &v) != 1) return;
    if (strncmp(key, "shiftpad", 8) == 0) old.shiftpad = true;
    if (row == 59 || row == 60) old.button_keys = true;
    if (row == 2) old.projstorage = true;
    if (row == 90) old.tunerpad7 = true;
    if (row == 16) v = v == 2 ? 1 : 0; // stored doubled
    if (row == 8 && v == 3) {
        v = 2;
        std::atomic_ref<int32_t>(g_settings.v[9]).store(1);
    }
    if (value_named(settings_table()[row], v)) std::atomic_ref<int32_t>(g_settings.v[row]).store(v);
}

void set_quiet(int row, int v) { std::atomic_ref<int32_t>(g_settings.v[row]).store(v); }

void shortcut_to_pad(int pad, int value) {
    int row = pad >= 1 && pad <= 7 ? 46 + pad : pad >= 12 && pad <= 15 ? 43 + pad : -1;
    if (row < 0 || !value_named(settings_table()[row], value)) return;
    set_quiet(row, value);
}

void migrate(legacy& old) {
    static const int follow_pads[11] = {0, 1, 2, 3, 4, 6, 7, 12, 13, 14, 15};
    static const int countin_pads[11] = {4, 0, 1, 2, 3, 6, 7, 12, 13, 14, 15};
    if (old.followshift < 0 && old.followpad >= 0) old.followshift = follow_pads[old.followpad];
    if (old.countinshift < 0 && old.countinpad >= 0) old.countinshift = countin_pads[old.countinpad];
    if (!old.shiftpad) {
        if (old.countinshift >= 0 && old.countinshift != 4) set_quiet(50, 5);
        shortcut_to_pad(old.padmixshift, 4);
        shortcut_to_pad(old.padviewshift, 3);
        shortcut_to_pad(old.countinshift, 2);
        shortcut_to_pad(old.followshift, 1);
    }
    if (!old.button_keys) {
        if (old.sampleopens == 0) set_quiet(59, 3);
        if (old.sampleopens == 1) set_quiet(59, 0);
        if (old.padfxopens == 0) set_quiet(60, 4);
        if (old.padfxopens == 1) set_quiet(60, 0);
    }
    if (!old.projstorage) set_quiet(2, settings_get(8));
    if (settings_get(63) == 0) set_quiet(65, 0);
    if (!old.tunerpad7) {
        if (settings_get(53) == 0) set_quiet(53, 8);
        set_quiet(90, 1);
        settings_mark_save();
    }
}

void set_defaults() {
    const settings_row* rows = settings_table();
    for (int i = 0; i < k_settings_rows; i++) set_quiet(i, rows[i].def);
    for (auto& m : g_settings_masks) m.store(0);
    pthread_mutex_lock(&g_settings_text.template_lock);
    g_settings_text.template_path[0] = 0;
    pthread_mutex_unlock(&g_settings_text.template_lock);
    pthread_mutex_lock(&g_settings_text.path_lock);
    g_settings_text.dirs[0][0] = g_settings_text.dirs[1][0] = 0;
    pthread_mutex_unlock(&g_settings_text.path_lock);
    g_kept_len = 0;
    g_kept[0] = 0;
}

// One physical line with its LF into line; 0 at the end of the file, -1 for a line that does not
// fit with its LF, even as the last line without one (read to its end and dropped; kept, it would
// be written back with an LF and dropped at the next start). Counted by bytes, not by strlen: a
// NUL inside a long line must not make its rest look like a line of its own.
int next_byte(FILE* f) {
    if (g_read_left <= 0) return EOF;
    g_read_left--;
    return fgetc(f);
}

int next_line(FILE* f, char* line, size_t size) {
    size_t n = 0;
    int c;
    while ((c = next_byte(f)) != EOF) {
        if (c == '\n') {
            line[n++] = '\n';
            break;
        }
        if (n == size - 2) {
            while (c != EOF && c != '\n') c = next_byte(f);
            return -1;
        }
        line[n++] = (char)c;
    }
    line[n] = 0;
    return n > 0;
}

void read_file(FILE* f, off_t size) {
    legacy old;
    char line[k_line];
    g_read_left = k_conf_max;
    for (int r; (r = next_line(f, line, sizeof line)) != 0;) {
        if (r < 0) {
            zov_log("settings: line too long, dropped\n");
            continue;
        }
        // The line the cap cut in two is not a line of the file.
        if (g_read_left <= 0 && size > k_conf_max && line[strlen(line) - 1] != '\n') break;
        read_line(line, old);
    }
    if (size > k_conf_max)
        zov_log("settings: brinzo.conf too large, %lld bytes past %ld dropped\n", (long long)(size - k_conf_max),
                k_conf_max);
    migrate(old);
}

void log_loaded(const char* path) {
    char tpl[k_template_max + 1];
    settings_template(tpl, sizeof tpl);
    zov_log("settings: loaded %s (monitor=%d resample=%d toseq=%d eraseall=%d eraselast=%d overdub=%d "
            "linkslices=%d keys=%d keyschops=%d storage=%d projstorage=%d samplehome=%d knobvalues=%d "
            "screen=%d pad=%d fxoff=0x%x insfxoff=0x%x template='%s', %zu bytes of other keys)\n",
            path, settings_get(43), settings_get(62), settings_get(63), settings_get(39), settings_get(64),
            settings_get(65), settings_get(15), settings_get(21), settings_get(22), settings_get(8),
            settings_get(2), settings_get(9), settings_get(44), settings_get(45), settings_get(46),
            g_settings_masks[SETTINGS_MASK_FX].load(), g_settings_masks[SETTINGS_MASK_INS].load(), tpl,
            g_kept_len);
}

void save_failed(const char* fmt, const char* arg, const char* reason) {
    tell_user(reason);
    char text[sizeof g_last_failure];
    snprintf(text, sizeof text, fmt, arg);
    if (strcmp(text, g_last_failure) == 0) return;
    snprintf(g_last_failure, sizeof g_last_failure, "%s", text);
    zov_log("%s", text);
}

int write_all(FILE* f) {
    const settings_row* rows = settings_table();
    for (int i = 0; i < k_settings_rows; i++) {
        if (!rows[i].key) continue;
        int v = settings_get(i);
        if (fprintf(f, "%s=%d\n", rows[i].key, i == 16 ? v * 2 : v) < 0) return 0;
    }
    for (int m = 0; m < SETTINGS_MASK_COUNT; m++)
        if (fprintf(f, "%s=%u\n", k_settings_mask_keys[m], g_settings_masks[m].load()) < 0) return 0;
    char text[k_template_max + 1];
    if (settings_template(text, sizeof text) && fprintf(f, "template=%s\n", text) < 0) return 0;
    if (settings_export_dir(text, sizeof text) && fprintf(f, "xpdir=%s\n", text) < 0) return 0;
    if (settings_home_dir(text, sizeof text) && fprintf(f, "homedir=%s\n", text) < 0) return 0;
    if (g_kept_len && fwrite(g_kept, 1, g_kept_len, f) != g_kept_len) return 0;
    return !fail(SETTINGS_STEP_WRITE);
}

// The directory entry of the rename reaches the card too; a card without it keeps the old name.
void sync_dir(const char* mount) {
    int fd = open(mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int save_locked() {
    char mount[k_path_max], path[k_path_max], tmp[k_path_max + 8];
    if (!conf_path(path, sizeof path, mount, sizeof mount)) {
        save_failed("settings: cannot write brinzo.conf (no SD card)\n", "", "No SD card");
        return 0;
    }
    snprintf(tmp, sizeof tmp, "%s.new", path);
    // A fixed name on a shared card: a link or file left there is removed, never written through.
    unlink(tmp);
    int fd = fail(SETTINGS_STEP_OPEN) ? -1 : open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        const int e = errno;
        if (fd >= 0) close(fd);
        save_failed("settings: cannot write %s\n", tmp, strerror(e));
        return 0;
    }
    int ok = write_all(f);
    int e = ok ? 0 : errno;
    if (ok && (fail(SETTINGS_STEP_FLUSH) || fflush(f) != 0)) ok = 0, e = errno;
    if (ok && (fail(SETTINGS_STEP_FSYNC) || fsync(fileno(f)) != 0)) ok = 0, e = errno;
    if ((fclose(f) != 0 || fail(SETTINGS_STEP_CLOSE)) && ok) ok = 0, e = errno;
    if (ok && (fail(SETTINGS_STEP_RENAME) || rename(tmp, path) != 0)) ok = 0, e = errno;
    if (!ok) {
        unlink(tmp);
        save_failed("settings: save failed\n", "", strerror(e ? e : EIO));
        return 0;
    }
    sync_dir(mount);
    g_last_failure[0] = 0;
    g_popup.store(0); // a popup not yet shown is not wanted any more
    zov_log("settings: saved\n");
    return 1;
}

} // namespace

void settings_load() {
    pthread_mutex_lock(&g_file_lock);
    settings_take_save_flag();
    g_last_failure[0] = 0;
    g_popup.store(0);
    set_defaults();
    char mount[k_path_max], path[k_path_max];
    if (!fpick_sd_mount(mount, sizeof mount)) {
        zov_log("settings: no %s, defaults\n", "SD card");
        pthread_mutex_unlock(&g_file_lock);
        return;
    }
    int n = snprintf(path, sizeof path, "%s/brinzo.conf", mount);
    // Read from start-up itself: a FIFO or device planted here must not stop the host from starting.
    off_t size = 0;
    int fd = n > 0 && (size_t)n < sizeof path ? zov_open_regular(path, &size) : -1;
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        if (fd >= 0) close(fd);
        zov_log("settings: no %s, defaults\n", path);
        pthread_mutex_unlock(&g_file_lock);
        return;
    }
    read_file(f, size);
    fclose(f);
    log_loaded(path);
    pthread_mutex_unlock(&g_file_lock);
}

int settings_save() {
    pthread_mutex_lock(&g_file_lock);
    int ok = save_locked();
    pthread_mutex_unlock(&g_file_lock);
    return ok;
}

// A failed save is not tried again until the next change: a read-only or full card would fail
// every time, and the user has been told.
void settings_save_tick(uint64_t now_ms) {
    if (settings_take_save_flag()) settings_save();
    popup_tick(now_ms);
}

void settings_save_fail_at(int step) { g_fail_step.store(step); }

ZOV_REPLACEABLE int settings_host_ready() { return context_ready(); }
