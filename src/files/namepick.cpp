// Free sample names: a proposal whose WAV file is already in the data folder gets the next free
// number the host accepts. The sample's own file does not count, so saving it again keeps it.
#include "files/namepick.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "files/sidecar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// The folder's WAV names, read in one pass: a long run of taken numbers is tested against this,
// never with a folder scan per candidate. Kept as hashes of the lower-cased name; a collision can
// only make a free name look taken, never hand out a taken one.
struct wav_set {
    uint64_t* hash = nullptr;
    size_t n = 0, cap = 0;
};

uint64_t name_hash(const char* s, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// 1 with the set read, 0 when the folder cannot be read (nothing is taken), -1 out of memory.
int wav_set_read(wav_set& set, const char* folder, const char* own) {
    DIR* d = opendir(folder);
    if (!d) return 0;
    int rc = 1;
    while (dirent* e = readdir(d)) {
        const size_t len = strlen(e->d_name);
        if (len < 4 || strcasecmp(e->d_name + len - 4, ".wav") != 0) continue;
        if (own && own[0] && strcasecmp(e->d_name, own) == 0) continue;
        if (set.n == set.cap) {
            const size_t cap = set.cap ? set.cap * 2 : 256;
            auto* grown = static_cast<uint64_t*>(realloc(set.hash, cap * sizeof(uint64_t)));
            if (!grown) {
                rc = -1;
                break;
            }
            set.hash = grown;
            set.cap = cap;
        }
        set.hash[set.n++] = name_hash(e->d_name, len - 4);
    }
    closedir(d);
    if (rc > 0) std::sort(set.hash, set.hash + set.n);
    return rc;
}

bool wav_set_has(const wav_set& set, const char* name) {
    const uint64_t h = name_hash(name, strlen(name));
    return std::binary_search(set.hash, set.hash + set.n, h);
}

// Taken by the set, or by a scan of its own when the set could not be built.
bool taken(const wav_set& set, int have, const char* folder, const char* name, const char* own) {
    if (have < 0) return namepick_taken(folder, name, own);
    return have > 0 && wav_set_has(set, name);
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
    wav_set set;
    const int have = data_folder(folder, sizeof folder) ? wav_set_read(set, folder, own) : 0;
    if (!taken(set, have, folder, stock, own)) {
        free(set.hash);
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
        if (strcmp(answer, cand) != 0 || taken(set, have, folder, cand, own)) continue;
        zov_log("namepick: '%s' is on disk -> '%s'\n", stock, cand);
        free(set.hash);
        give(result, cand);
        release(&r);
        return;
    }
    free(set.hash);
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
