// The double's record: one line per thing that reached the host, for the runner to check.
#pragma once
#include <cstdint>

struct hs_site_row {
    const char* name;
    uint64_t off;
    const char* kind;
    uint64_t lead; // bytes its code begins before the offset
};
extern const hs_site_row hs_sites[];
extern const int hs_site_count;

void hs_record_open(const char* path);
void hs_record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Load address of the host image (its ELF header).
uint64_t hs_base();
