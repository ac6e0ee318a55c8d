// The side file on storage: its name beside the project, the writer (temporary file, sync,
// rename) and the line reader.
#include "files/sidecar_mod.h"

#include "core/log.h"
#include "core/paths.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* k_suffix = "_[ProjectData]/.tandrel";
const char* const k_kind_key[3] = {"padfx", "flexbeat", "colorcomp"};
const char* const k_state_word[3] = {"off", "insert", "hidden"};

// Buffered output on the stack: the file is the only thing the writer allocates.
struct out_file {
    int fd;
    bool failed;
    size_t n;
    char buf[4096];
};

void out_flush(out_file& o) {
    size_t done = 0;
    while (!o.failed && done < o.n) {
        const ssize_t w = write(o.fd, o.buf + done, o.n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) o.failed = true;
        else done += (size_t)w;
    }
    o.n = 0;
}

void out_bytes(out_file& o, const char* p, size_t len) {
    while (len > 0 && !o.failed) {
        if (o.n == sizeof o.buf) out_flush(o);
        size_t k = sizeof o.buf - o.n;
        if (k > len) k = len;
        memcpy(o.buf + o.n, p, k);
        o.n += k;
        p += k;
        len -= k;
    }
}

__attribute__((format(printf, 2, 3))) void out_line(out_file& o, const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        o.failed = true;
        return;
    }
    if ((size_t)n > sizeof line - 2) n = (int)sizeof line - 2; // cannot happen with our limits
    line[n] = '\n';
    out_bytes(o, line, (size_t)n + 1);
}

void write_record(out_file& o, const char* prefix, const sidecar_fx_record& r, bool row) {
    if (row) out_line(o, "%sfx=%d", prefix, r.row);
    out_line(o, "%sen=%d", prefix, r.enable);
    const int count = r.count < 0 ? 0 : r.count > k_sidecar_params ? k_sidecar_params : r.count;
    for (int i = 0; i < count; i++) out_line(o, "%sp%d=%.9g", prefix, i, (double)r.params[i]);
}

bool model_empty(const sidecar_state& m) {
    if (m.kfx != -2 || m.kept_len || m.present[0] || m.present[1] || m.padname_count ||
        m.track_count)
        return false;
    for (int g : m.submix)
        if (g) return false;
    for (int r : m.row)
        if (r != -2) return false;
    return true;
}

// The folder of a file, for the sync that makes its rename last.
void sync_folder(const char* file) {
    char dir[k_sidecar_path];
    snprintf(dir, sizeof dir, "%s", file);
    char* slash = strrchr(dir, '/');
    if (!slash) return;
    slash[slash == dir ? 1 : 0] = 0;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A decimal number of at most max that fills [p, end) exactly; -1 otherwise.
int number_exact(const char* p, const char* end, int max) {
    if (p >= end) return -1;
    long v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > max) return -1;
    }
    return (int)v;
}

// The line feed a logged line needs when it had none (the last line of a file).
const char* lf(const char* line) { return strchr(line, '\n') ? "" : "\n"; }

bool is_eol_only(const char* p) {
    for (; *p; p++)
        if (*p != '\r' && *p != '\n') return false;
    return true;
}

void read_padname(const char* line) {
    const char* key = line + 8; // after "padname."
    const char* eq = strchr(key, '=');
    const char* dot = nullptr;
    for (const char* p = key; eq && p < eq; p++)
        if (*p == '.') dot = p;
    bool ok = eq && dot;
    int pad = ok ? number_exact(dot + 1, eq, 127) : -1;
    const size_t tlen = ok ? (size_t)(dot - key) : 0;
    const char* name = ok ? eq + 1 : nullptr;
    const size_t nlen = ok ? strcspn(name, "\r\n") : 0;
    ok = ok && pad >= 0 && tlen >= 1 && tlen <= 63 && !memchr(key, '\r', tlen) && nlen >= 1 &&
         nlen <= 31 && g_sc.padname_count < k_sidecar_padnames;
    if (!ok) {
        zov_log("sidecar: bad or too many padname line, ignored: %s%s", line, lf(line));
        return;
    }
    sidecar_padname_entry& e = g_sc.padnames[g_sc.padname_count++];
    memcpy(e.track, key, tlen);
    e.track[tlen] = 0;
    e.pad = pad;
    memcpy(e.name, name, nlen);
    e.name[nlen] = 0;
}

void read_track_line(const char* line, size_t prefix, bool midich) {
    const char* key = line + prefix;
    const char* eq = strchr(key, '=');
    const size_t tlen = eq ? (size_t)(eq - key) : 0;
    int value = -1;
    if (eq) {
        const char* v = eq + 1;
        const char* e = v;
        while (*e >= '0' && *e <= '9') e++;
        if (is_eol_only(e)) value = number_exact(v, e, midich ? 17 : 8);
    }
    int i = -1;
    bool ok = value >= 1 && tlen >= 1 && tlen <= 63 && !memchr(key, '\r', tlen);
    if (ok) {
        char name[64];
        memcpy(name, key, tlen);
        name[tlen] = 0;
        for (int k = 0; k < g_sc.track_count && i < 0; k++)
            if (strcmp(g_sc.tracks[k].track, name) == 0) i = k;
        if (i < 0 && g_sc.track_count < k_sidecar_tracks) {
            i = g_sc.track_count++;
            memset(&g_sc.tracks[i], 0, sizeof g_sc.tracks[i]);
            memcpy(g_sc.tracks[i].track, name, tlen + 1);
        }
        ok = i >= 0;
    }
    if (!ok) {
        zov_log("sidecar: bad or too many track line, ignored: %s%s", line, lf(line));
        return;
    }
    (midich ? g_sc.tracks[i].midich : g_sc.tracks[i].mutegrp) = value;
}

void read_submix(const char* line) {
    int n = 0, g = 0;
    if (sscanf(line + 10, "%d=%d", &n, &g) != 2 || n < 1 || n > 8 || g < 1 || g > 8) {
        zov_log("sidecar: bad submixgrp line, ignored: %s%s", line, lf(line));
        return;
    }
    g_sc.submix[n - 1] = g;
}

// A parameter value is a whole finite number: the load hands it to the host's effect as it is.
bool sidecar_param_ok(const char* text, float* out) {
    char* end = nullptr;
    const float v = strtof(text, &end);
    if (end == text || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

void read_record(int i, const char* key, const char* rest, const char* value) {
    int param = -1;
    const bool fx = strcmp(rest, "fx") == 0, en = strcmp(rest, "en") == 0;
    if (!fx && !en && rest[0] == 'p') param = number_exact(rest + 1, rest + strlen(rest), 63);
    if (!fx && !en && param < 0) {
        zov_log("sidecar: bad %s, ignored\n", key);
        return;
    }
    float v = 0;
    if (param >= 0 && !sidecar_param_ok(value, &v)) {
        zov_log("sidecar: bad %s=%s, ignored\n", key, value);
        return;
    }
    sidecar_fx_record& r = g_sc.fx[i];
    if (!g_sc.present[i]) {
        g_sc.present[i] = 1;
        memset(&r, 0, sizeof r);
        r.row = -1;
        r.enable = 1;
    }
    if (fx) r.row = (int32_t)strtol(value, nullptr, 10);
    else if (en) r.enable = strtol(value, nullptr, 10) != 0;
    else {
        r.params[param] = v;
        if (param >= r.count) r.count = param + 1;
    }
}

void read_other(const char* line, size_t len) {
    char key[64], value[32];
    if (sscanf(line, "%63[^=]=%31s", key, value) != 2) return;
    if (strcmp(key, "v") == 0) return;
    for (int k = 0; k < 3; k++)
        if (strcmp(key, k_kind_key[k]) == 0) {
            for (int s = 0; s < 3; s++)
                if (strcmp(value, k_state_word[s]) == 0) {
                    g_sc.row[k] = s;
                    return;
                }
            zov_log("sidecar: bad %s=%s, ignored\n", key, value);
            return;
        }
    if (strncmp(key, "kfx.", 4) == 0) return read_record(0, key, key + 4, value);
    if (strncmp(key, "colorcomp.", 10) == 0) return read_record(1, key, key + 10, value);
    if (strcmp(key, "kfx") == 0) {
        if (strcmp(value, "off") == 0) g_sc.kfx = -1;
        else if (strcmp(value, "hidden") == 0) g_sc.kfx = 7;
        else if (value[0] >= '0' && value[0] <= '3' && value[1] == 0) g_sc.kfx = value[0] - '0';
        else zov_log("sidecar: bad kfx=%s, ignored\n", value);
        return;
    }
    sidecar_keep_line(line, len);
}

void read_line(const char* line, size_t len) {
    if (strncmp(line, "padname.", 8) == 0) return read_padname(line);
    if (strncmp(line, "mutegrp.", 8) == 0) return read_track_line(line, 8, false);
    if (strncmp(line, "midich.", 7) == 0) return read_track_line(line, 7, true);
    if (strncmp(line, "submixgrp.", 10) == 0) return read_submix(line);
    read_other(line, len);
}

// Lines of at most 255 bytes, as a 256-byte line buffer reads them.
// Every line is under 256 bytes, so this holds every line the model can keep (each pad name, both
// records' parameters, every track, the kept keys) with room to spare; a larger file is junk.
constexpr size_t k_side_max =
    (size_t)(k_sidecar_padnames + 2 * (k_sidecar_params + 2) + k_sidecar_tracks + 64) * 256 + k_sidecar_kept;

struct in_file {
    int fd;
    size_t pos, end;
    size_t left; // bytes still to be read before the cap
    char buf[4096];
};

int in_byte(in_file& f) {
    if (f.pos == f.end) {
        if (!f.left) return -1;
        ssize_t r;
        do r = read(f.fd, f.buf, f.left < sizeof f.buf ? f.left : sizeof f.buf);
        while (r < 0 && errno == EINTR);
        if (r <= 0) return -1;
        f.pos = 0;
        f.end = (size_t)r;
        f.left -= (size_t)r;
    }
    return (unsigned char)f.buf[f.pos++];
}

// 1 a line, 0 the end of the file. *len is the line's length with its LF.
int in_line(in_file& f, char line[256], size_t* len) {
    size_t n = 0;
    int c = 0;
    while (n < 255 && (c = in_byte(f)) >= 0) {
        line[n++] = (char)c;
        if (c == '\n') break;
    }
    line[n] = 0;
    *len = n;
    return n > 0;
}

} // namespace

int sidecar_file_name(const char* path, char* out) {
    out[0] = 0;
    if (!path) return 0;
    const size_t n = strnlen(path, k_sidecar_path);
    if (n < 5 || n >= k_sidecar_path || memcmp(path + n - 4, ".xpj", 4) != 0) return 0;
    const int w = snprintf(out, k_sidecar_path, "%.*s%s", (int)(n - 4), path, k_suffix);
    if (w < 0 || w >= k_sidecar_path) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

int sidecar_write(const char* path) {
    char side[k_sidecar_path];
    if (!sidecar_file_name(path, side)) {
        zov_log("sidecar: no project file for '%s', not written\n", path ? path : "");
        return 1;
    }
    const sidecar_state& m = g_sc;
    if (model_empty(m)) {
        if (unlink(side) == 0) zov_log("sidecar: %s deleted (no entries)\n", side);
        else if (errno != ENOENT) {
            // The old values stay on disk: the next load would bring them back.
            zov_log("sidecar: delete %s failed: %s\n", side, strerror(errno));
            return -1;
        }
        return 1;
    }
    char tmp[k_sidecar_path + 8];
    snprintf(tmp, sizeof tmp, "%s.new", side);
    // A leftover temporary file (or a link someone left at its name) goes first; the new one is
    // ours alone, never a link's target.
    unlink(tmp);
    out_file o;
    o.fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (o.fd < 0) {
        zov_log("sidecar: cannot write %s yet\n", tmp);
        return 0;
    }
    o.failed = false;
    o.n = 0;
    out_line(o, "v=%d", 1);
    if (m.kfx == -1) out_line(o, "kfx=off");
    else if (m.kfx >= 4) out_line(o, "kfx=hidden");
    else if (m.kfx >= 0) out_line(o, "kfx=%d", m.kfx);
    for (int k = 0; k < 3; k++)
        if (m.row[k] >= 0 && m.row[k] <= 2)
            out_line(o, "%s=%s", k_kind_key[k], k_state_word[m.row[k]]);
    if (m.present[0]) write_record(o, "kfx.", m.fx[0], true);
    if (m.present[1]) write_record(o, "colorcomp.", m.fx[1], false);
    for (int i = 0; i < m.padname_count; i++)
        out_line(o, "padname.%s.%d=%s", m.padnames[i].track, m.padnames[i].pad,
                 m.padnames[i].name);
    for (int i = 0; i < m.track_count; i++) {
        if (m.tracks[i].midich) out_line(o, "midich.%s=%d", m.tracks[i].track, m.tracks[i].midich);
        if (m.tracks[i].mutegrp)
            out_line(o, "mutegrp.%s=%d", m.tracks[i].track, m.tracks[i].mutegrp);
    }
    for (int n = 0; n < 8; n++)
        if (m.submix[n]) out_line(o, "submixgrp.%d=%d", n + 1, m.submix[n]);
    const size_t kept = m.kept_len < 0 ? 0 : (size_t)m.kept_len > sizeof m.kept ? sizeof m.kept
                                                                                  : (size_t)m.kept_len;
    out_bytes(o, m.kept, kept);
    out_flush(o);
    bool failed = o.failed;
    if (fsync(o.fd) != 0) failed = true;
    if (close(o.fd) != 0) failed = true;
    if (!failed && rename(tmp, side) != 0) failed = true;
    if (failed) {
        unlink(tmp);
        zov_log("sidecar: write %s failed\n", side);
        return -1;
    }
    sync_folder(side);
    zov_log("sidecar: wrote %s (kfx %d, rows %d %d %d, params %d %d, pad names %d, midich %d)\n",
            side, m.kfx, m.row[0], m.row[1], m.row[2], m.present[0] ? m.fx[0].count : -1,
            m.present[1] ? m.fx[1].count : -1, m.padname_count, m.track_count);
    return 1;
}

void sidecar_keep_line(const char* line, size_t length) {
    if (!line) return;
    const bool add_lf = length == 0 || line[length - 1] != '\n';
    const size_t need = length + (add_lf ? 1 : 0);
    const size_t used = (size_t)g_sc.kept_len;
    if (used + need > sizeof g_sc.kept) {
        zov_log("sidecar: no space, dropped line: %.*s%s", (int)length, line, add_lf ? "\n" : "");
        return;
    }
    memcpy(g_sc.kept + used, line, length);
    if (add_lf) g_sc.kept[used + length] = '\n';
    g_sc.kept_len = (int32_t)(used + need);
}

void sidecar_read(const char* path) {
    char side[k_sidecar_path];
    // A file on the card: never through a link (it could name any file off the card), never a FIFO
    // (the load on the UI thread would wait for a writer), and never more than the model can hold.
    off_t size = 0;
    const int fd = sidecar_file_name(path, side) ? zov_open_regular(side, &size) : -1;
    if (fd < 0 && side[0] && errno != ENOENT)
        zov_log("sidecar: %s not read (%s)\n", side, errno == EINVAL ? "not a regular file" : strerror(errno));
    if (fd >= 0) {
        in_file f;
        f.fd = fd;
        f.pos = f.end = 0;
        f.left = k_side_max;
        if ((uint64_t)size > k_side_max)
            zov_log("sidecar: %s too large, %lld bytes past %zu dropped\n", side,
                    (long long)((uint64_t)size - k_side_max), k_side_max);
        char line[256];
        size_t len;
        while (in_line(f, line, &len)) {
            if (len == 255 && line[254] != '\n') {
                int c;
                do c = in_byte(f);
                while (c >= 0 && c != '\n');
                zov_log("sidecar: line too long, dropped\n");
                continue;
            }
            // A NUL inside would hide the rest of the line from every text parser.
            if (memchr(line, 0, len)) continue;
            // The line the cap cut in two is not a line of the file.
            if (line[len - 1] != '\n' && f.pos == f.end && !f.left && (uint64_t)size > k_side_max) break;
            read_line(line, len);
        }
        close(fd);
    }
    zov_log("sidecar: load %s -> kfx %d, rows %d %d %d, %zu bytes of other keys\n",
            path ? path : "", g_sc.kfx, g_sc.row[0], g_sc.row[1], g_sc.row[2],
            (size_t)g_sc.kept_len);
}
