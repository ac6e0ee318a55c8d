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
// Writes the host's own picture of the shown buffer (as it drew it) to path; frame gets the
// number of the flip that showed it. 0 when written.
int display_keep_shown(const char* path, uint32_t* frame);
// Checks every buffer's padding and tail canary (a broken one is recorded once per buffer).
void display_check_canaries();
uint32_t display_height();
// Removes framebuffer slot i (0-2) and registers a new buffer in its place. 0 when done.
int display_refb(uint32_t i);

// Opens the playback PCM (ALSA's "null", or with HOSTSIM_PCM=file its "file" PCM writing to
// /tmp/pcm-out.raw); periods are written on request, and with the file PCM each period's
// written frames are also kept by the host in /tmp/pcm-host.raw. close closes the PCM, drop
// stops it (the next writes fail as ALSA says).
void audio_start();
void audio_periods(int count);
// The same at the device's pace: each period written when a playing device would take it.
void audio_periods_paced(int count);
void audio_close();
void audio_drop();
