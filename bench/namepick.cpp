// A free sample name in a data folder of 9999 numbered WAV files (every candidate taken), against
// one reading of that folder: the pick reads it once and tests each candidate against what it read,
// so it should cost a small multiple of one reading, never one reading per candidate.
#include "files/namepick.h"

#include "../tests/browse/fixture.cpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct name_result {
    char* text;
    uint64_t len;
    char inline_buf[16];
    explicit name_result(const char* t) { g_hc.string_assign(reinterpret_cast<host_string*>(this), t); }
    name_result(const name_result&) = delete;
};
name_result fake_name(uint64_t, const host_string* proposed, uint64_t) { return name_result(proposed->text); }
int fake_number(const host_string* s) {
    const char* t = s->text;
    size_t n = strlen(t);
    while (n && t[n - 1] >= '0' && t[n - 1] <= '9') n--;
    return t[n] ? atoi(t + n) : 0;
}

std::string g_root, g_live, g_folder;
alignas(16) uint8_t g_sample[0x200];

// The folder goes when the program ends.
void remove_folder() {
    for (int i = 1; i <= 9999; i++) unlink((g_folder + "/Loop " + std::to_string(i) + ".wav").c_str());
    rmdir(g_folder.c_str());
    rmdir(g_root.c_str());
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    lay_host();
    fakehost_fn(host(), namepick_off::name_fn, fake_name);
    fakehost_fn(host(), namepick_off::number, fake_number);
    namepick_attach_for_test(host().base);
    char tmpl[] = "/tmp/bench-namepick-XXXXXX";
    g_root = mkdtemp(tmpl);
    g_live = g_root + "/Song.xpj";
    g_folder = g_root + "/Song_[ProjectData]";
    atexit(remove_folder);
    mkdir(g_folder.c_str(), 0755);
    for (int i = 1; i <= 9999; i++) {
        const std::string f = g_folder + "/Loop " + std::to_string(i) + ".wav";
        close(open(f.c_str(), O_WRONLY | O_CREAT, 0644));
    }
    namepick_set_live_for_test([] { return g_live.c_str(); });
}

void BM_namepick_9999_taken(benchmark::State& state) {
    setup_once();
    for (auto _ : state) {
        host_string p;
        g_hc.string_assign(&p, "Loop 1");
        host_string result;
        namepick_pick(&result, 0x4242, &p, (uint64_t)g_sample);
        benchmark::DoNotOptimize(result.text);
        g_hc.release(&result);
        g_hc.release(&p);
    }
}
BENCHMARK(BM_namepick_9999_taken)->Unit(benchmark::kMillisecond);

void BM_one_folder_reading(benchmark::State& state) {
    setup_once();
    for (auto _ : state) benchmark::DoNotOptimize(namepick_taken(g_folder.c_str(), "Loop 10000", nullptr));
}
BENCHMARK(BM_one_folder_reading)->Unit(benchmark::kMillisecond);

} // namespace
