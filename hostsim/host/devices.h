// The host's display and audio threads.
#pragma once
#include <cstdint>

// Registers the framebuffers, draws and flips the first frame, then flips on request.
void display_start();
// Draws the next stock frame into the next buffer and flips it; waits until it is done.
void display_flip(int count);
// CLOCK_REALTIME of the first flip in ns (0 before it).
int64_t display_first_flip_ns();
void display_wait_first();

// Opens the playback PCM; periods are written on request.
void audio_start();
void audio_periods(int count);
