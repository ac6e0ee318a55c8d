#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void chop_init(uint64_t base);
ZOV_WEAK void chop_k3_raw(int value);
ZOV_WEAK int chop_cc(int controller, int value);
ZOV_WEAK void chop_shift(int shift);
ZOV_WEAK void chop_set_manual(uint64_t instrument);
