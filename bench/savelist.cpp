// The saved sample list's filter at one save: a list of 1000 samples, half of them bound for the
// next purge, against 500 or 4000 samples in use (names of about 12 characters, files of about
// 30), the host's lists walked through the safe reads. Goal: the filter within 2x of one read
// of the name and file of every in-use and every purge-bound sample (the reads a save cannot
// avoid), at both sizes.
#include "core/peek.h"
#include "fakehost.h"
#include "files/savelist.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct host_set {
    uint64_t words[8];
};
struct node {
    uint64_t next, sample;
};
struct sample_obj {
    alignas(16) uint8_t bytes[0x200] = {};
    std::string name, path;
    sample_obj(std::string n, std::string p) : name(std::move(n)), path(std::move(p)) {
        const uint64_t nt = (uint64_t)name.c_str(), pt = (uint64_t)path.c_str();
        memcpy(bytes + savelist_off::sample_name, &nt, 8);
        memcpy(bytes + savelist_off::sample_path, &pt, 8);
    }
    sample_obj(const sample_obj&) = delete;
    uint64_t at() const { return (uint64_t)bytes; }
};

struct world {
    std::vector<std::unique_ptr<sample_obj>> listed, used;
    std::vector<savelist_entry> entries, work;
    std::vector<node> purge_nodes, used_nodes;
};
world* g_w;

host_set list_of(std::vector<node>& nodes) {
    host_set s{};
    s.words[2] = nodes.empty() ? 0 : (uint64_t)nodes.data();
    s.words[3] = nodes.size();
    return s;
}
savelist_list f_builder(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    g_w->work = g_w->entries; // the host builds a fresh list for every save
    savelist_entry* b = g_w->work.data();
    return {b, b + g_w->work.size(), b + g_w->work.size()};
}
host_set f_purge(uint64_t) { return list_of(g_w->purge_nodes); }
host_set f_in_use(const uint8_t*) { return list_of(g_w->used_nodes); }
void f_release_set(const host_set*) {}
void f_release_ref(uint64_t) {}

void chain(std::vector<node>& nodes) {
    for (size_t i = 0; i < nodes.size(); i++)
        nodes[i].next = i + 1 < nodes.size() ? (uint64_t)&nodes[i + 1] : 0;
}

world& lay(int in_use) {
    static fake_host h = fakehost_create();
    static bool laid = false;
    if (!laid) {
        fakehost_fn(h, savelist_off::builder, f_builder);
        fakehost_fn(h, savelist_off::purge_bound, f_purge);
        fakehost_fn(h, savelist_off::in_use, f_in_use);
        fakehost_fn(h, savelist_off::release_set, f_release_set);
        fakehost_fn(h, savelist_off::release_ref, f_release_ref);
        savelist_attach_for_test(h.base);
        laid = true;
    }
    static world w;
    w = world{};
    for (int i = 0; i < 1000; i++) {
        w.listed.push_back(std::make_unique<sample_obj>("Take " + std::to_string(i),
                                                        "/data/Samples/take-" +
                                                            std::to_string(i) + ".wav"));
        w.entries.push_back({w.listed.back()->at(), (uint64_t)i + 1});
        if (i % 2) w.purge_nodes.push_back({0, w.listed.back()->at()});
    }
    for (int i = 0; i < in_use; i++) {
        // Every tenth purge-bound take has a used twin by name.
        const std::string name = i < 50 ? "Take " + std::to_string(20 * i + 1)
                                        : "Used " + std::to_string(i);
        w.used.push_back(std::make_unique<sample_obj>(
            name, "/data/Samples/used-" + std::to_string(i) + ".wav"));
        w.used_nodes.push_back({0, w.used.back()->at()});
    }
    chain(w.purge_nodes);
    chain(w.used_nodes);
    g_w = &w;
    return w;
}

size_t read_text(uint64_t sample, uint64_t field, char* out, size_t size) {
    const uint64_t text = zov_peek_ptr(sample + field);
    size_t n = 0;
    while (text && n + 1 < size && zov_peek_mem(text + n, &out[n], 1) == 0 && out[n]) n++;
    out[n] = 0;
    return n;
}

void BM_Filter(benchmark::State& state) {
    lay((int)state.range(0));
    for (auto _ : state) {
        const savelist_list l = savelist_filter(1, 2, 0, 0, 0, 0, 0, 0);
        benchmark::DoNotOptimize(l.end);
    }
}

void BM_ReadOnce(benchmark::State& state) {
    world& w = lay((int)state.range(0));
    for (auto _ : state) {
        size_t total = 0;
        char buf[1024];
        for (uint64_t list : {(uint64_t)w.used_nodes.data(), (uint64_t)w.purge_nodes.data()})
            for (uint64_t n = list; n; n = zov_peek_ptr(n)) {
                const uint64_t s = zov_peek_ptr(n + 8);
                total += read_text(s, savelist_off::sample_name, buf, 256);
                total += read_text(s, savelist_off::sample_path, buf, sizeof buf);
            }
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(BM_Filter)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnce)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond);
