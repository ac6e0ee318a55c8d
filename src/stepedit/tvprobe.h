// Track View probes: debug words that look into the event lists, the sequencer's timeline and
// loop data, and erase notes by track mask and bar range through the host's predicate erase.
#pragma once
#include "core/api.h"

namespace tvprobe_off {
constexpr uint64_t track_list = 0x2957ae0;
constexpr uint64_t predicate_erase = 0x19630b0;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
} // namespace tvprobe_off

// The predicate the host's erase calls once per event (the std::function the host expects is
// built around it): 1 erases the event.
struct tvprobe_predicate {
    int64_t from_tick;
    int64_t to_tick;
    long matched;
};

ZOV_WEAK void tvprobe_init(uint64_t base);
ZOV_WEAK int tvprobe_cmd(const char* word, int first, int second, int third, int fields);
// The predicate's body: 1 for a note with from <= tick < to (and counts it).
ZOV_API int tvprobe_accept(tvprobe_predicate* p, uint64_t event);

// Tests: forget the init.
void tvprobe_test_reset();
