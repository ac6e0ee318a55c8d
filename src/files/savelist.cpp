// Saved sample list: an entry whose sample is bound for the next purge is left out, unless a
// sample in use shares its name or file (then the purge would not really lose it).
#include "files/savelist.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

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

using builder_fn = savelist_list (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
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

} // namespace

savelist_list savelist_filter(uint64_t object, uint64_t project, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5) {
    savelist_list list = g_builder(object, project, a2, a3, a4, a5);
    if (!project || list.begin == list.end) return list;
    savelist_set purge = g_purge(project);
    if (purge.words[3] == 0) {
        g_release(&purge);
        return list;
    }
    alignas(16) uint8_t record[0x98] = {};
    memcpy(record + 0x90, &project, 8);
    savelist_set used = g_in_use(record);
    int left_out = 0, kept = 0;
    savelist_entry* out = list.begin;
    for (savelist_entry* e = list.begin; e != list.end; e++) {
        if (in_set(purge, e->sample)) {
            if (!twin_in_use(used, e->sample)) {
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
