#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void tail_init(uint64_t base);
ZOV_WEAK int tail_ui_cc(int controller, int value, int erase);
ZOV_WEAK int tail_ui_note(int note, int velocity);
ZOV_WEAK int tail_render_seconds(uint64_t instrument);
ZOV_WEAK int tail_ui_open();
ZOV_WEAK void tail_marker_paint(uint32_t* pixels, int stride, int height);
