// Sequence-select race fix: a queued select job that an older select left behind no longer
// brings its sequence back after a newer select.
#pragma once
#include "core/api.h"

namespace selrace_off {
constexpr uint64_t select = 0x2113ed0;    // select (owner, sequence, ...)
constexpr uint64_t job = 0x211f800;       // the queued select job (job)
constexpr uint64_t job_call = 0x2123678;  // the job's call of select
constexpr uint32_t job_call_word = 0x97ffc216;
constexpr uint64_t job_owner = 8;         // job: owner pointer
constexpr uint64_t job_stamp = 16;        // job: int32 stamp
constexpr uint64_t job_seq = 20;          // job: int32 sequence index
constexpr uint64_t owner_stamp = 2224;    // owner: int32 current stamp
} // namespace selrace_off

using selrace_select_fn = uint64_t (*)(uint64_t owner, int64_t seq, uint64_t a, uint64_t b,
                                       uint64_t c, uint64_t d);
using selrace_job_fn = uint64_t (*)(uint64_t job);

ZOV_WEAK void selrace_init(uint64_t base);
ZOV_API uint64_t selrace_cts(uint64_t owner, int64_t seq, uint64_t a, uint64_t b, uint64_t c,
                             uint64_t d);
ZOV_API uint64_t selrace_job(uint64_t job);

// Tests: set the host base, both stock functions and fresh state; and the handler body with a
// given (already stripped) return address.
void selrace_test_set(uint64_t base, selrace_select_fn sel, selrace_job_fn job);
uint64_t selrace_cts_from(uint64_t ra, uint64_t owner, int64_t seq, uint64_t a, uint64_t b,
                          uint64_t c, uint64_t d);
struct selrace_state {
    uint64_t owner;
    int32_t newest, pending;
    uint32_t reasserts;
};
selrace_state selrace_peek_state();
