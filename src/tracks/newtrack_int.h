// Between the two halves of the track-edit module.
#pragma once
#include "core/api.h"

// Name of the drum track (at most size - 1 characters), "" when unreadable.
void nt_track_name(uint64_t track, char* out, size_t size);
// The first "%s-%d" (2 to 17) that no drum track carries; 0 when all are taken.
int nt_unique_name(const char* name, const uint64_t* tracks, int n, char* out, size_t size);
// Sets a track's name through its name property (no undo step).
void nt_name_prop(uint64_t track, const char* name);
// The LOOP flag of one pad of a drum program; at_load also keeps the sample's loop position.
// 1 when the flag was set, and *kept 1 when the position was copied.
int nt_pad_loop(uint64_t program, int pad, int at_load, int* kept);
// Places the two Load Kit wraps.
void nt_place_kit_hooks(uint64_t base);
