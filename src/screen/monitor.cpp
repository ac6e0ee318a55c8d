// The monitor bar's thread: one pass a second over /proc, the audio counters and the setting.
#include "screen/monitor.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/paths.h"
#include "screen/overlay.h"
#include "screen/text.h"
#include "core/pcm.h"
#include "screen/fpick.h"
#include "screen/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Counters of the PCM interposers: timing sums taken and reset, under-runs only read.

namespace {
// Samples processor, memory and audio load once a second, decides whether the bar is wanted,
// paints it into g_bar and passes it to the overlay. The thread fills a monitor_inputs from /proc,
// the audio counters and the setting, and monitor_second does the rest from that struct alone, so
// it can be driven with made-up inputs. Loads are differences against g_prev, so one earlier
// sample is needed before they mean anything. Apart from the atomic g_shown, the state has no lock
// and belongs to whoever calls monitor_second.
std::atomic<int> g_shown{0};
monitor_sample g_prev;
int g_have_prev = 0;
long g_tick = 0, g_warn_end = 0, g_xrun_until = 0;
int g_busy_secs = 0;
unsigned long long g_last_xruns = 0;
int g_have_xruns = 0;
uint32_t g_bar[320 * 13];

// Busy share of entry i between two samples, in percent. Total 1000 to 1100 with busy 300 to 380
// gives 80 * 100 / 100 = 80. The counters are unsigned, so a total that stood still or went
// backwards returns 0 instead of dividing by zero or wrapping.
int load_of(const monitor_sample& now, const monitor_sample& old, int i) {
    unsigned long long dt = now.total[i] - old.total[i];
    if (!dt || now.total[i] < old.total[i]) return 0;
    return (int)((now.busy[i] - old.busy[i]) * 100 / dt);
}

long free_mb(const char* path) {
    struct statvfs v;
    if (!path || statvfs(path, &v) != 0) return -1;
    // f_bavail counts what an ordinary user may still fill, in f_frsize units. The product is
    // widened first so it can't overflow a 32-bit long.
    return (long)((unsigned long long)v.f_bavail * v.f_frsize / 1048576);
}

void draw_bar(int load, int maxcore, long used, long total, int warn_only, int xrun) {
    const uint32_t bg = warn_only ? 0xff7f00 : 0x000000;
    const uint32_t lab = warn_only ? 0 : 0xa6a6a6, num = warn_only ? 0 : 0xffffff;
    const uint32_t hot = warn_only ? 0 : (maxcore >= 90 ? 0xffbb00 : 0xffffff);
    for (auto& p : g_bar) p = bg;
    char t1[16], t2[16], t3[48];
    snprintf(t1, sizeof t1, "%3d%% ", load);
    snprintf(t2, sizeof t2, "%3d%%  ", maxcore);
    snprintf(t3, sizeof t3, "%4ld/%ldM", used, total);
    const char* parts[6] = {"CPU", t1, "max", t2, "RAM ", t3};
    const uint32_t cols[6] = {lab, num, lab, hot, lab, num};
    int sum = 0;
    for (const char* p : parts) sum += text_width(p, k_size_small);
    // All six parts are measured before the first is drawn, so the line is centred as a whole: a
    // sum of 200 starts at x = 60.
    int x = (320 - sum) / 2;
    for (int i = 0; i < 6; i++) {
        text_draw(g_bar, 320, 13, x, 10, parts[i], cols[i], k_size_small);
        x += text_width(parts[i], k_size_small);
    }
    if (xrun) text_draw(g_bar, 320, 13, 4, 10, "XRUN", warn_only ? 0 : 0xffbb00, k_size_small);
}

void* monitor_thread(void*) {
    monitor_sample first{};
    // A sample taken before the first sleep lets the very first second show a real load.
    if (monitor_read_stat("/proc/stat", &first) > 0) {
        g_prev = first;
        g_have_prev = 1;
    }
    for (;;) {
        sleep(1);
        monitor_inputs in{};
        monitor_read_stat("/proc/stat", &in.cpu);
        in.mem_total_kb = monitor_read_status("/proc/meminfo", "MemTotal");
        in.mem_avail_kb = monitor_read_status("/proc/meminfo", "MemAvailable");
        monitor_take_audio(&in);
        // A null settings_monitor counts as Off; the flag file can still bring up the bar, and it
        // is looked for again every second.
        in.setting = settings_monitor ? settings_monitor() : 0;
        in.flag_file = access(zov_path(ZOV_PATH_MON), F_OK) == 0;
        monitor_second(in);
    }
    return nullptr;
}
} // namespace

int monitor_read_stat(const char* path, monitor_sample* out) {
    *out = monitor_sample{};
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[512];
    // Nine entries at most: the "cpu" total line, then eight cores. The first line that doesn't
    // start with "cpu" ends the block.
    while (out->count < 9 && fgets(line, sizeof line, f) && !strncmp(line, "cpu", 3)) {
        unsigned long long v[8] = {};
        const char* p = strchr(line, ' ');
        if (!p) break;
        if (sscanf(p, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5], &v[6], &v[7]) < 4)
            break;
        unsigned long long total = 0;
        for (auto x : v) total += x;
        out->total[out->count] = total;
        // Fields 3 and 4 are idle and I/O wait, which is why a line needs at least four numbers.
        // "100 0 50 800 50 0 0 0" gives total 1000 and busy 150. The guest fields after these
        // eight aren't read, as the kernel already counts them in user time.
        out->busy[out->count] = total - v[3] - v[4];
        out->count++;
    }
    fclose(f);
    return out->count;
}

// Returns the number after "name:", in the file's own unit (kB for the names used here), or 0 when
// the file, the name or the number is missing. The colon test keeps a name from matching a longer
// one that starts with it.
long monitor_read_status(const char* path, const char* name) {
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[256];
    size_t n = strlen(name);
    long v = 0;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, name, n) && line[n] == ':') {
            if (sscanf(line + n + 1, "%ld", &v) != 1) v = 0;
            break;
        }
    fclose(f);
    return v;
}

void monitor_second(const monitor_inputs& in) {
    int load = 0, maxcore = 0;
    char cores[64] = "";
    if (g_have_prev && in.cpu.count > 0 && g_prev.count > 0) {
        load = load_of(in.cpu, g_prev, 0);
        int n = in.cpu.count < g_prev.count ? in.cpu.count : g_prev.count;
        size_t len = 0;
        for (int i = 1; i < n; i++) {
            int l = load_of(in.cpu, g_prev, i);
            if (l > maxcore) maxcore = l;
            int w = snprintf(cores + len, sizeof cores - len, i > 1 ? ",%d" : "%d", l);
            // A core that no longer fits is cut off whole. Eight cores at 100 need 31 characters,
            // so the 64 bytes suffice.
            if (w < 0 || len + (size_t)w >= sizeof cores) {
                cores[len] = 0;
                break;
            }
            len += (size_t)w;
        }
    }
    // A failed read keeps the older sample, so the next good one simply covers a longer interval.
    if (in.cpu.count > 0) {
        g_prev = in.cpu;
        g_have_prev = 1;
    }
    long total = in.mem_total_kb / 1024;
    long used = total - in.mem_avail_kb / 1024;
    // The under-run count only grows; a change since the last second is a new under-run.
    if (g_have_xruns && in.underruns != g_last_xruns) g_xrun_until = g_tick + 3;
    g_last_xruns = in.underruns;
    g_have_xruns = 1;
    const int xrun = g_tick < g_xrun_until;
    int warn = 0;
    if (maxcore >= 80) {
        // Only the third second in a row at 80% or more warns; a single quieter second starts the
        // count again.
        if (g_busy_secs >= 2) warn = 1;
        g_busy_secs++;
    } else {
        g_busy_secs = 0;
    }
    if (!warn && ((total > 0 && used * 100 >= total * 80) || xrun)) warn = 1;
    // The tick is advanced before it is compared, so a warning at tick 10 sets the end to 21 and
    // shows for ticks 11 to 20: ten seconds, counted anew by each further warning.
    if (warn) g_warn_end = g_tick + 11;
    g_tick++;
    const int show =
        in.setting == 1 || (in.setting == 2 && g_tick < g_warn_end) || in.flag_file;
    if (!show) {
        // The exchange makes the take-down happen once, not every hidden second.
        if (g_shown.exchange(0)) overlay_update(0, nullptr, 0);
        return;
    }
    const int warn_only = in.setting == 2 && !in.flag_file;
    draw_bar(load, maxcore, used, total, warn_only, xrun);
    overlay_update(0, g_bar, 1);
    g_shown.store(1);
    if (g_tick % 5 == 0) {
        long rss = monitor_read_status("/proc/self/status", "VmRSS") / 1024;
        // -1 stands for no audio period in this second, and for free space that couldn't be read.
        int dsp = in.period_ns ? (int)(in.busy_ns * 100 / in.period_ns) : -1;
        char sd[384];
        long sd_free = (fpick_sd_mount(sd, sizeof sd)) ? free_mb(sd) : -1;
        zov_log("mon: cpu=%d cores=[%s] ram=%ld/%ldM rss=%ldM dsp=%d%% peak=%.2fms xruns=%llu "
                "data=%ldM sd=%ldM\n",
                load, cores, used, total, rss, dsp, (double)in.peak_ns / 1e6, in.underruns,
                free_mb("/data"), sd_free);
    }
}

int monitor_shown() { return g_shown.load(); }

void monitor_take_audio(monitor_inputs* in) {
    // The locals are needed because uint64_t and unsigned long long can be different types, so the
    // fields' addresses might not fit the call. Taking resets the sums, so a second caller would
    // shorten this second's figures.
    uint64_t busy = 0, period = 0, peak = 0;
    zov_pcm_take_timing(&busy, &period, &peak);
    in->busy_ns = busy;
    in->period_ns = period;
    in->peak_ns = peak;
    in->underruns = zov_pcm_underruns();
}

const uint32_t* monitor_picture() { return g_bar; }

void monitor_init(uint64_t base) {
    // The font comes first, since the thread measures and draws text from its first shown second.
    int r = text_init(base);
    if (r != 0) {
        zov_log("monitor: font init failed (%d), no bar\n", r);
        return;
    }
    if (zov_thread_start(monitor_thread, nullptr, "monitor") != 0) {
        zov_log("monitor: thread create failed, no bar\n");
        return;
    }
    zov_log("monitor: init (flag %s)\n", zov_path(ZOV_PATH_MON));
}

void monitor_reset_for_test() {
    g_shown.store(0);
    g_prev = monitor_sample{};
    g_have_prev = 0;
    g_tick = g_warn_end = g_xrun_until = 0;
    g_busy_secs = 0;
    g_last_xruns = 0;
    g_have_xruns = 0;
}
