// The WAV fold of a three-pass take (64 and 256 MiB, 16-bit stereo) against copying the same
// file (read, write, fsync): "ratio" is the time goal, "rss_growth_mib" the memory one (the
// accumulator, L x channels x 8 bytes, plus at most the streaming buffer's few MiB).
#include "sampling/wavfold.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Appends the low n bytes of v, lowest first, as RIFF stores numbers, whatever the machine's byte
// order: 44100 in four bytes becomes 44 AC 00 00.
void le(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; i++) s += (char)(v >> (8 * i));
}

// A 16-bit stereo take of `mib` MiB in all (the largest fold takes 256 MiB with its header),
// written to path; returns its frames.
int64_t make_take(const std::string& path, int mib) {
    // The 44 header bytes come out of the size and the mask keeps whole 4-byte frames: 64 MiB
    // leaves 67108820 bytes, or 16777205 frames.
    const uint64_t data = (((uint64_t)mib << 20) - 44) & ~3ull;
    std::string head = "RIFF";
    le(head, 36 + data, 4);
    head += "WAVEfmt ";
    le(head, 16, 4);
    le(head, 1, 2);
    le(head, 2, 2);
    le(head, 44100, 4);
    le(head, 44100 * 4, 4);
    le(head, 4, 2);
    le(head, 16, 2);
    head += "data";
    le(head, data, 4);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(head.data(), 1, head.size(), f);
    std::vector<int16_t> block(1 << 19);
    for (size_t i = 0; i < block.size(); i++) block[i] = (int16_t)((i * 37) % 2000 - 1000);
    // Written in 1 MiB blocks; the last one is cut to what remains, so the file matches the length
    // its header gives.
    for (uint64_t done = 0; done < data; done += block.size() * 2) {
        const uint64_t n = data - done < block.size() * 2 ? data - done : block.size() * 2;
        fwrite(block.data(), 1, n, f);
    }
    fclose(f);
    return (int64_t)(data / 4);
}

int copy_file(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buf(1 << 20);
    int ok = in >= 0 && out >= 0;
    // A short write counts as failure: it ends the loop and skips the fsync, but both descriptors
    // are still closed below.
    for (ssize_t n; ok && (n = read(in, buf.data(), buf.size())) > 0;)
        ok = write(out, buf.data(), (size_t)n) == n;
    if (ok) ok = fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok ? 0 : -1;
}

// The process's peak, in KiB on Linux. It never falls, so a difference of two readings shows only
// growth beyond the earlier peak.
long max_rss_kib() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_wavfold_vs_copy(benchmark::State& state) {
    const int mib = (int)state.range(0);
    const char* tmp = getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string src = dir + "/bench-take.wav", take = dir + "/bench-fold.wav",
                      copy = dir + "/bench-copy.wav";
    const int64_t frames = make_take(src, mib);
    if (!frames) return state.SkipWithError("cannot write the take");
    // Rounds up so that three passes of L cover every frame: 16777205 frames give L = 5592402, and
    // the last pass is one frame short.
    const int64_t L = (frames + 2) / 3;
    using clk = std::chrono::steady_clock;
    double fold_s = 0, copy_s = 0;
    long growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each fold gets a fresh copy of the source, whatever the previous fold did to its file.
        if (copy_file(src, take) != 0) return state.SkipWithError("cannot copy the take");
        state.ResumeTiming();
        char msg[200];
        const long before = max_rss_kib();
        const auto t0 = clk::now();
        const int r = wavfold(take.c_str(), L, 2, 44100, 16, nullptr, 0, nullptr, msg, sizeof msg);
        const auto t1 = clk::now();
        if (r != 0) return state.SkipWithError(msg);
        const long g = max_rss_kib() - before;
        // The largest growth is kept, since a later iteration that reuses memory under the old
        // peak would read as zero.
        if (g > growth) growth = g;
        const auto t2 = clk::now();
        if (copy_file(src, copy) != 0) return state.SkipWithError("cannot copy");
        const auto t3 = clk::now();
        fold_s += std::chrono::duration<double>(t1 - t0).count();
        copy_s += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["ratio"] = copy_s > 0 ? fold_s / copy_s : 0;
    state.counters["rss_growth_mib"] = (double)growth / 1024.0;
    // Two channels of 8 bytes per frame of L, to set beside the measured growth: about 85.3 MiB
    // for the 64 MiB take.
    state.counters["accumulator_mib"] = (double)L * 2 * 8 / (1 << 20);
    unlink(src.c_str());
    unlink(take.c_str());
    unlink(copy.c_str());
}
BENCHMARK(BM_wavfold_vs_copy)->Arg(64)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
