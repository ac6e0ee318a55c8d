#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void copyx_init(uint64_t base);
ZOV_WEAK int copyx_cc(int controller, int value);
ZOV_WEAK int copyx_note(int note, int velocity, int shift);
