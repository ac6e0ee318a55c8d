#pragma once
#include "core/api.h"
#include "core/records.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void selgrid_init();
ZOV_WEAK int selgrid_note(int note, int velocity);
ZOV_WEAK int selgrid_shown();
ZOV_WEAK void selgrid_set(int kind, const track_grid* record);
