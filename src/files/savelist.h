// The sample list written into the project file leaves out samples the next purge deletes.
#pragma once
#include "core/api.h"

namespace savelist_off {
constexpr uint64_t site = 0x29a3928;
constexpr uint64_t builder = 0x292ef40;
constexpr uint64_t purge_bound = 0x2921910;
constexpr uint64_t in_use = 0x1504550;
constexpr uint64_t release_set = 0x150a420;
constexpr uint64_t release_ref = 0x123bca0;
constexpr uint64_t sample_name = 0xa8;
constexpr uint64_t sample_path = 0x120;
} // namespace savelist_off

// The builder's list: 16-byte entries {sample, reference} from begin to end.
struct savelist_entry {
    uint64_t sample;
    uint64_t reference;
};
struct savelist_list {
    savelist_entry* begin;
    savelist_entry* end;
    savelist_entry* capacity;
};

ZOV_WEAK void savelist_init(uint64_t base);
// The redirect handler: the builder's arguments (all eight argument registers) and result.
ZOV_API savelist_list savelist_filter(uint64_t object, uint64_t project, uint64_t a2, uint64_t a3,
                                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

void savelist_attach_for_test(uint64_t base);
