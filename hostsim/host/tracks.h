// The drum-track project of the host model, as its mute code reaches it.
#pragma once
#include "host/model.h"

#include <cstdint>

// The project (null before "tracks new"), its tracks in non-bus order and its sequences.
uint64_t tracks_project();
int tracks_count();
uint64_t tracks_at(int i);
const char* tracks_name(uint64_t track);
int tracks_seq_count();
uint64_t tracks_seq(int index);
// The per-sequence mute objects, laid before the project's load.
void mutes_build();
// A history group of a mute command: its undo or redo; 1 when the group was one.
int mutes_group(unsigned group, model_group_event what);
