// The load guard: estimates a load's memory from the two project files and refuses it when the
// kernel reports less available.
#include "files/loadguard.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"
#include "core/peek.h"
#include "screen/dialog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using load_fn = uint64_t (*)(uint64_t controller, uint64_t path, uint64_t kind);
load_fn g_stock;
std::atomic<unsigned> g_refusals{0};

const dialog_request k_notice = [] {
    dialog_request r{};
    r.title = "NOT ENOUGH MEMORY";
    r.line1 = "Too big to load now.";
    r.line2 = "Save, turn the ZOR off";
    r.line3 = "and on, then load again.";
    r.b3_label = "OK";
    r.no_cancel = 1;
    return r;
}();

// MemAvailable in MiB, -1 when the line is missing.
long free_mib() {
    FILE* f = fopen(zov_path(ZOV_PATH_PROC_MEMINFO), "re");
    if (!f) return -1;
    char line[128];
    long kb = -1;
    while (fgets(line, sizeof line, f)) {
        long v;
        if (sscanf(line, "MemAvailable: %ld kB", &v) == 1) {
            kb = v;
            break;
        }
        // The rest of a line longer than the buffer is not a line of its own.
        while (!strchr(line, '\n') && fgets(line, sizeof line, f)) {
        }
    }
    fclose(f);
    return kb < 0 ? -1 : kb >> 10;
}

// The text of the host's path string (its first word points to it), read safely.
bool path_text(uint64_t string_object, char* out, size_t size) {
    out[0] = 0;
    const uint64_t at = string_object ? zov_peek_ptr(string_object) : 0;
    if (!at) return false;
    size_t n = 0;
    while (n + 1 < size) {
        size_t chunk = 4096 - (size_t)((at + n) & 4095);
        if (chunk > size - 1 - n) chunk = size - 1 - n;
        if (zov_peek_mem(at + n, out + n, chunk) != 0) break;
        if (memchr(out + n, 0, chunk)) return true;
        n += chunk;
    }
    out[0] = 0;
    return false;
}

} // namespace

long loadguard_file_mib(const char* path) {
    if (!path || !path[0]) return -1;
    // The file to be loaded, from a card: a FIFO must not hold the UI thread, a link is not followed.
    const int fd = zov_open_regular(path, nullptr);
    if (fd < 0) return -1;
    unsigned char head[2];
    long mib = -1;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0 && pread(fd, head, 2, 0) == 2) {
        uint64_t size = (uint64_t)end;
        if (head[0] == 0x1f && head[1] == 0x8b && end > 17) {
            unsigned char tail[4];
            if (pread(fd, tail, 4, end - 4) == 4)
                size = (uint64_t)tail[0] | (uint64_t)tail[1] << 8 | (uint64_t)tail[2] << 16 |
                       (uint64_t)tail[3] << 24;
            else
                size = (uint64_t)-1;
        }
        if (size != (uint64_t)-1) mib = (long)(size >> 20);
    }
    close(fd);
    return mib;
}

long loadguard_need(long s, long c) {
    const int64_t scaled = (56 * (int64_t)s - 40 * (int64_t)c) / 10;
    return (long)((scaled > s ? scaled : s) + 150);
}

void loadguard_init(uint64_t base) {
    if (!base) return;
    g_stock = reinterpret_cast<load_fn>(zov_hook_wrap(
        base + loadguard_off::load, reinterpret_cast<void*>(loadguard_load), "loadguard"));
    if (!g_stock) zov_log("loadguard: no hook -- loads are not guarded (stock behaviour)\n");
}

uint64_t loadguard_load(uint64_t controller, uint64_t path, uint64_t kind) {
    char text[1024];
    const long s = path_text(path, text, sizeof text) ? loadguard_file_mib(text) : -1;
    const long f = free_mib();
    const bool kit = kind != 0;
    long c = 0;
    if (!kit) {
        char cur[600];
        snprintf(cur, sizeof cur, "%s/Temp-Project.xpj", zov_path(ZOV_PATH_TEMP_PROJECTS));
        c = loadguard_file_mib(cur);
        if (c < 0) c = 0;
    }
    const char* what = kit ? "kit" : "project";
    const long need = loadguard_need(s, c);
    if (s == -1 || f == -1 || f >= need) {
        zov_log("loadguard: %s '%s' json %ld MiB, current %ld MiB, need %ld MiB, free %ld MiB: "
                "load\n",
                what, text, s, c, need, f);
        return g_stock ? g_stock(controller, path, kind) : 0;
    }
    zov_log("loadguard: refused %s '%s' json %ld MiB, current %ld MiB, need %ld MiB, free %ld "
            "MiB\n",
            what, text, s, c, need, f);
    g_refusals.fetch_add(1);
    if (dialog_ask(&k_notice) != 0)
        zov_log("loadguard: notice not shown (another dialog is open)\n");
    return 0;
}

unsigned loadguard_refusals() { return g_refusals.load(); }

void loadguard_attach_for_test(uint64_t base) {
    g_stock = reinterpret_cast<load_fn>(base + loadguard_off::load);
}

void loadguard_reset_for_test() {
    g_stock = nullptr;
}
