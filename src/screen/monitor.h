// The monitor bar: processor, memory and audio load across the top 13 rows (overlay row 0).
#pragma once
#include "core/api.h"

ZOV_WEAK void monitor_init(uint64_t base);
ZOV_API int monitor_shown();

struct monitor_sample {
    int count; // entries used: 0 the whole processor, 1-8 the cores
    unsigned long long busy[9], total[9];
};

// What one second of the monitor looks at.
struct monitor_inputs {
    monitor_sample cpu;
    long mem_total_kb, mem_avail_kb;
    unsigned long long busy_ns, period_ns, peak_ns; // taken and reset this second
    unsigned long long underruns;                   // monotonic
    int setting;                                    // 0 Off, 1 On, 2 Warn Only
    int flag_file;                                  // the switch file exists
};

int monitor_read_stat(const char* path, monitor_sample* out);
long monitor_read_status(const char* path, const char* name);
// The audio figures of one second, from the PCM interposers' counters (busy, period and peak
// are taken and reset; the under-run count is read).
void monitor_take_audio(monitor_inputs* in);
// One second's work: loads, warnings, the bar and the log line.
void monitor_second(const monitor_inputs& in);
// The bar's last picture, 320 x 13.
const uint32_t* monitor_picture();
// Tests: forget the previous sample, ticks and warnings.
void monitor_reset_for_test();
