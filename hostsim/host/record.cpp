// The record file: written line by line and flushed, so a crash keeps what came before.
#include "host/record.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" char __ehdr_start;

namespace {
std::mutex g_lock;
FILE* g_file;
} // namespace

uint64_t hs_base() { return (uint64_t)&__ehdr_start; }

void hs_record_open(const char* path) {
    g_file = fopen(path, "we");
    if (!g_file) g_file = stderr;
}

namespace {
void vrecord(const char* fmt, va_list ap) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_file) g_file = stderr;
    vfprintf(g_file, fmt, ap);
    fputc('\n', g_file);
    fflush(g_file);
}
} // namespace

void hs_record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vrecord(fmt, ap);
    va_end(ap);
}

// The record for the test module (found with dlsym): before main opens the file it is stderr.
extern "C" __attribute__((visibility("default"))) void hostsim_record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vrecord(fmt, ap);
    va_end(ap);
}
