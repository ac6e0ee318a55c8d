// The host's pad voices: one voice rendered through the host's render call sites.
#pragma once

// voice HZ CHANNELS LOW MID HIGH LOWX HIGHX: a sine voice rendered 256 blocks long with these
// EQ parameters; the record gets the gain of the second half against the dry sine.
void voice_play(double hz, const float params[5], int channels, int blocks);
