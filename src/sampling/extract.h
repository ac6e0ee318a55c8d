#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void extract_init(uint64_t base);
ZOV_WEAK int extract_pick_pad(int pad, int pressed, int released);
ZOV_WEAK int extract_chop_active(uint64_t sample_screen);
