// Saved sample list: an entry whose sample is bound for the next purge is left out, unless a
// sample in use shares its name or file (then the purge would not really lose it).
#include "files/savelist.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// A host set or list as the purge and in-use functions give it back: +0x10 first node, +0x18
// count; nodes {next, sample}. It may point into itself, so it is built in place and never
// copied (a declared copy keeps the compiler from moving it).
struct savelist_set {
    uint64_t words[8];
    savelist_set(const savelist_set&);
};

using builder_fn = savelist_list (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t);
using purge_fn = savelist_set (*)(uint64_t project);
using in_use_fn = savelist_set (*)(void* record);
using release_fn = void (*)(void* set);
using release_ref_fn = void (*)(uint64_t reference);

builder_fn g_builder;
purge_fn g_purge;
in_use_fn g_in_use;
release_fn g_release;
release_ref_fn g_release_ref;

// Nodes are walked with a bound: a broken list must not hang the save.
constexpr int k_max_nodes = 1 << 16;

void attach(uint64_t base) {
    g_builder = reinterpret_cast<builder_fn>(base + savelist_off::builder);
    g_purge = reinterpret_cast<purge_fn>(base + savelist_off::purge_bound);
    g_in_use = reinterpret_cast<in_use_fn>(base + savelist_off::in_use);
    g_release = reinterpret_cast<release_fn>(base + savelist_off::release_set);
    g_release_ref = reinterpret_cast<release_ref_fn>(base + savelist_off::release_ref);
}

void text_of(uint64_t sample, uint64_t field, char* out, size_t size) {
    out[0] = 0;
    const uint64_t text = zov_peek_ptr(sample + field);
    if (!text) return;
    size_t n = 0;
    while (n + 1 < size) {
        char c;
        if (zov_peek_mem(text + n, &c, 1) != 0 || c == 0) break;
        out[n++] = c;
    }
    out[n] = 0;
}

bool in_set(const savelist_set& s, uint64_t sample) {
    uint64_t node = s.words[2];
    for (int i = 0; node && i < k_max_nodes; i++) {
        if (zov_peek_ptr(node + 8) == sample) return true;
        node = zov_peek_ptr(node);
    }
    return false;
}

// A sample in use with the same name or file path (any case).
bool twin_in_use(const savelist_set& used, uint64_t sample) {
    char name[256], path[1024];
    text_of(sample, savelist_off::sample_name, name, sizeof name);
    text_of(sample, savelist_off::sample_path, path, sizeof path);
    uint64_t node = used.words[2];
    for (int i = 0; node && i < k_max_nodes; i++) {
        const uint64_t other = zov_peek_ptr(node + 8);
        char on[256], op[1024];
        text_of(other, savelist_off::sample_name, on, sizeof on);
        text_of(other, savelist_off::sample_path, op, sizeof op);
        if ((name[0] && strcasecmp(name, on) == 0) || (path[0] && strcasecmp(path, op) == 0))
            return true;
        node = zov_peek_ptr(node);
    }
    return false;
}

// The purge-bound samples and the in-use samples' names and files are read once per save into
// sorted tables, so each entry costs a lookup instead of a walk of both host lists with a safe
// read per node and per character. Lists longer than a table fall back to the walks.
constexpr int k_table_max = 4096;
struct keyed {
    uint64_t key; // a case-folded hash of the text, told apart by kind
    uint64_t sample;
    bool operator<(const keyed& o) const { return key < o.key; }
};
keyed g_used_keys[2 * k_table_max];
int g_used_n;
uint64_t g_purge_samples[k_table_max];
int g_purge_n;
std::atomic<int> g_tables_busy{0}; // two saves at once: the second walks

uint64_t folded_hash(const char* text, uint64_t kind) {
    uint64_t h = 0xcbf29ce484222325ull ^ kind;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; c++)
        h = (h ^ (uint64_t)tolower(*c)) * 0x100000001b3ull;
    return h;
}

// False when the set is longer than the table.
bool read_purge(const savelist_set& s) {
    g_purge_n = 0;
    uint64_t node = s.words[2];
    for (int i = 0; node && i < k_max_nodes; i++) {
        if (g_purge_n == k_table_max) return false;
        g_purge_samples[g_purge_n++] = zov_peek_ptr(node + 8);
        node = zov_peek_ptr(node);
    }
    std::sort(g_purge_samples, g_purge_samples + g_purge_n);
    return true;
}

bool read_used(const savelist_set& used) {
    g_used_n = 0;
    uint64_t node = used.words[2];
    for (int i = 0; node && i < k_max_nodes; i++) {
        if (g_used_n + 2 > 2 * k_table_max) return false;
        const uint64_t other = zov_peek_ptr(node + 8);
        char name[256], path[1024];
        text_of(other, savelist_off::sample_name, name, sizeof name);
        text_of(other, savelist_off::sample_path, path, sizeof path);
        if (name[0]) g_used_keys[g_used_n++] = {folded_hash(name, 0), other};
        if (path[0]) g_used_keys[g_used_n++] = {folded_hash(path, 1), other};
        node = zov_peek_ptr(node);
    }
    std::sort(g_used_keys, g_used_keys + g_used_n);
    return true;
}

bool purge_listed(uint64_t sample) {
    return std::binary_search(g_purge_samples, g_purge_samples + g_purge_n, sample);
}

// A used sample whose text of this kind matches (any case); a hash match is checked on the text.
bool used_match(const char* text, uint64_t kind, uint64_t field, size_t size) {
    if (!text[0]) return false;
    const keyed want{folded_hash(text, kind), 0};
    for (const keyed* k = std::lower_bound(g_used_keys, g_used_keys + g_used_n, want);
         k < g_used_keys + g_used_n && k->key == want.key; k++) {
        char other[1024];
        text_of(k->sample, field, other, size < sizeof other ? size : sizeof other);
        if (strcasecmp(text, other) == 0) return true;
    }
    return false;
}

bool used_twin(uint64_t sample) {
    char name[256], path[1024];
    text_of(sample, savelist_off::sample_name, name, sizeof name);
    text_of(sample, savelist_off::sample_path, path, sizeof path);
    return used_match(name, 0, savelist_off::sample_name, sizeof name) ||
           used_match(path, 1, savelist_off::sample_path, sizeof path);
}

} // namespace

savelist_list savelist_filter(uint64_t object, uint64_t project, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    savelist_list list = g_builder(object, project, a2, a3, a4, a5, a6, a7);
    if (!project || list.begin == list.end) return list;
    // A torn list (its end before its start, or between two entries) is the host's to keep.
    if (list.end < list.begin ||
        ((uint64_t)list.end - (uint64_t)list.begin) % sizeof(savelist_entry) != 0)
        return list;
    savelist_set purge = g_purge(project);
    if (purge.words[3] == 0) {
        g_release(&purge);
        return list;
    }
    alignas(16) uint8_t record[0x98] = {};
    memcpy(record + 0x90, &project, 8);
    savelist_set used = g_in_use(record);
    const bool tables = !g_tables_busy.exchange(1);
    const bool purge_read = tables && read_purge(purge);
    const bool used_read = tables && read_used(used);
    int left_out = 0, kept = 0;
    savelist_entry* out = list.begin;
    for (savelist_entry* e = list.begin; e < list.end; e++) {
        if (purge_read ? purge_listed(e->sample) : in_set(purge, e->sample)) {
            if (!(used_read ? used_twin(e->sample) : twin_in_use(used, e->sample))) {
                char name[256];
                text_of(e->sample, savelist_off::sample_name, name, sizeof name);
                zov_log("savelist: not in the xpj: '%s' (unused, the next purge deletes it)\n",
                        name);
                if (e->reference) g_release_ref(e->reference);
                left_out++;
                continue;
            }
            kept++;
        }
        *out++ = *e;
    }
    list.end = out;
    if (tables) g_tables_busy.store(0);
    g_release(&used);
    g_release(&purge);
    if (left_out || kept)
        zov_log("savelist: %d unused sample(s) left out, %d kept (name/file of a used one)\n",
                left_out, kept);
    return list;
}

void savelist_init(uint64_t base) {
    if (!base) return;
    attach(base);
    if (install_call_redirect(base + savelist_off::site, base + savelist_off::builder,
                              reinterpret_cast<void*>(savelist_filter), "savelist") == 0)
        zov_log("savelist: xpj sample list without purge-bound samples\n");
}

void savelist_attach_for_test(uint64_t base) { attach(base); }
