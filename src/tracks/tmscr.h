#pragma once
#include "core/api.h"
#include "core/records.h"

// The 4 x 4 track grid over the host screen, drawn into a 320 x 240 buffer of 0xRRGGBB pixels.
ZOV_WEAK void tmscr_draw(uint32_t* buffer, const track_grid* record);
// Only the title tab: filled 1 white with black text, 0 cleared with white text.
ZOV_API void tmscr_tab(uint32_t* buffer, const char* title, int filled);
// Drops whole UTF-8 characters from the end of text until it is at most px wide at size.
ZOV_API void tmscr_fit(char* text, int px, int size);
