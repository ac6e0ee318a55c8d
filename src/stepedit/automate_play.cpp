// The writer's play state, in an object of its own: modules that only ask whether a sequence
// plays link this read without the automation writer.
#include "stepedit/automate.h"

#include "core/peek.h"

int automate_plays(uint64_t base, uint64_t writer) {
    namespace o = automate_off;
    const uint64_t a = writer ? zov_peek_ptr(writer + o::play_a) : 0;
    const uint64_t b = a ? zov_peek_ptr(a + o::play_b) : 0;
    const uint64_t c = b ? zov_peek_ptr(b + o::play_c) : 0;
    const uint64_t vt = c ? zov_peek_ptr(c) : 0;
    if (!base || !vt || zov_peek_ptr(vt + 24) != base + o::direct_vslot) return 1;
    uint8_t byte = 0;
    if (zov_peek_mem(c + o::play_flag, &byte, 1) != 0) return 1;
    return byte & 1;
}
