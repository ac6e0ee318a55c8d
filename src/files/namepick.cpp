// Free sample names: a proposal whose WAV file is already in the data folder gets the next free
// number the host accepts. The sample's own file does not count, so saving it again keeps it.
#include "files/namepick.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "files/sidecar.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>


namespace {

// The host's string as its functions return it: through the indirect-result register. Not
// trivially copyable, so the compiler builds it in place and never moves it (its text may point
// into itself).
struct returned_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
    returned_string(const returned_string&);
};
static_assert(sizeof(returned_string) == sizeof(host_string));

using name_fn = returned_string (*)(uint64_t object, const host_string* proposed, uint64_t sample);
using number_fn = int (*)(const void* name);
name_fn g_name;
number_fn g_number;
const char* (*g_live)() = sidecar_live_xpj;

void attach(uint64_t base) {
    g_name = reinterpret_cast<name_fn>(base + namepick_off::name_fn);
    g_number = reinterpret_cast<number_fn>(base + namepick_off::number);
}

// A host string's text, read safely into out ("" when unreadable).
void read_text(uint64_t text, char* out, size_t size) {
    out[0] = 0;
    if (!text || size < 2) return;
    size_t n = 0;
    while (n + 1 < size) {
        char c;
        if (zov_peek_mem(text + n, &c, 1) != 0 || c == 0) break;
        out[n++] = c;
    }
    out[n] = 0;
}

void release(void* s) {
    if (g_hc.release) g_hc.release(s);
}

// Puts text into the caller's result as a fresh host string.
void give(host_string* result, const char* text) {
    memset(result, 0, sizeof *result);
    if (g_hc.string_assign) g_hc.string_assign(result, text);
}

bool data_folder(char* out, size_t size) {
    const char* live = g_live ? g_live() : nullptr;
    if (!live) return false;
    const size_t n = strlen(live);
    if (n <= 4 || strcmp(live + n - 4, ".xpj") != 0) return false;
    const int w = snprintf(out, size, "%.*s_[ProjectData]", (int)(n - 4), live);
    return w > 0 && (size_t)w < size;
}

} // namespace

int namepick_taken(const char* folder, const char* name, const char* own) {
    char want[600];
    if (snprintf(want, sizeof want, "%s.wav", name) >= (int)sizeof want) return 0;
    DIR* d = opendir(folder);
    if (!d) return 0;
    int taken = 0;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, want) != 0) continue;
        if (own && own[0] && strcasecmp(e->d_name, own) == 0) continue;
        taken = 1;
        break;
    }
    closedir(d);
    return taken;
}

void namepick_pick(host_string* result, uint64_t object, const host_string* proposed,
                   uint64_t sample) {
    if (!g_name) {
        give(result, "");
        return;
    }
    returned_string r = g_name(object, proposed, sample);
    char stock[528];
    read_text((uint64_t)r.text, stock, sizeof stock);
    char folder[1024];
    char own_path[1024];
    read_text(zov_peek_ptr(sample + namepick_off::sample_path), own_path, sizeof own_path);
    const char* slash = strrchr(own_path, '/');
    const char* own = slash ? slash + 1 : own_path;
    if (!data_folder(folder, sizeof folder) || !namepick_taken(folder, stock, own)) {
        give(result, stock);
        release(&r);
        return;
    }
    const int n = g_number ? g_number(&r) : 0;
    char cut[528];
    snprintf(cut, sizeof cut, "%s", stock);
    if (n > 0) {
        char digits[16];
        snprintf(digits, sizeof digits, "%d", n);
        char* last = nullptr;
        for (char* p = strstr(cut, digits); p; p = strstr(p + 1, digits)) last = p;
        if (last) *last = 0;
    }
    for (int v = (n > 0 ? n : 0) + 1; v <= 9999; v++) {
        char cand[528];
        if (snprintf(cand, sizeof cand, "%s%d", cut, v) >= (int)sizeof cand) break;
        host_string prop;
        hostcall_string_make(&prop, cand);
        returned_string a = g_name(object, &prop, sample);
        hostcall_string_free(&prop);
        char answer[528];
        read_text((uint64_t)a.text, answer, sizeof answer);
        release(&a);
        if (strcmp(answer, cand) != 0 || namepick_taken(folder, cand, own)) continue;
        zov_log("namepick: '%s' is on disk -> '%s'\n", stock, cand);
        give(result, cand);
        release(&r);
        return;
    }
    zov_log("namepick: no free name after '%s' -- stock name kept\n", stock);
    give(result, stock);
    release(&r);
}

#if !defined(__aarch64__)
// Here the result's address arrives as the hidden first argument: the same contract in C.
void namepick_name(host_string* result, uint64_t object, const host_string* proposed,
                   uint64_t sample) {
    namepick_pick(result, object, proposed, sample);
}
#endif

void namepick_init(uint64_t base) {
    if (!base) return;
    attach(base);
    int placed = 0;
    for (uint64_t site : namepick_off::sites)
        if (install_call_redirect(base + site, base + namepick_off::name_fn,
                                  reinterpret_cast<void*>(namepick_name), "namepick") == 0)
            placed++;
    zov_log("namepick: %d of %zu edit sites redirected\n", placed,
            sizeof namepick_off::sites / sizeof namepick_off::sites[0]);
}

void namepick_attach_for_test(uint64_t base) { attach(base); }

void namepick_set_live_for_test(const char* (*live_xpj)()) {
    g_live = live_xpj ? live_xpj : sidecar_live_xpj;
}
