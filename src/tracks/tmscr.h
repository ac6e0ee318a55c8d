#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void tmscr_draw(uint32_t* buffer, const track_grid* record);
