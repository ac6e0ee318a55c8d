// Rec Input Effects: SHIFT+B2 on the Riruve Record screen switches whether the recorded input
// passes through the input effects; the To Seq label reads the state while SHIFT is held.
#pragma once
#include "core/api.h"

namespace recfx_off {
constexpr uint64_t prop_set = 0x13ae070; // bool property setter (property, 0 or 1)
constexpr uint64_t prop_ptr = 312;       // DO50KnobFxInserts: the property
constexpr uint64_t prop_byte = 27;       // the property's value, bit 0
} // namespace recfx_off

ZOV_WEAK void recfx_init(uint64_t base);
ZOV_WEAK void recfx_shift(int state);
ZOV_WEAK int recfx_note(int note, int pressed);
ZOV_WEAK int recfx_label();
ZOV_API void recfx_toggle_job(void* data);

// Tests: back to the state at load.
void recfx_reset_for_test();
