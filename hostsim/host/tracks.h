// The drum-track project of the host model, as its mute code reaches it.
#pragma once
#include "host/model.h"

#include <cstdint>

// A drum-track project's layout, for every area that lays one: a drum program (its class's
// vtable at +0) and a track holding it (+3000); a track list's non-bus vector (begin +224, end
// +232, and the capacity at +240 when one is given); the project's track list (+4744) and its
// sequences (the list at +4688, their count at +4700, the first the current one at +456, each
// one's index at +1152).
void tracks_lay_program(uint8_t* program);
void tracks_lay_track(uint8_t* track, uint8_t* program);
void tracks_lay_list(uint8_t* list, uint64_t* tracks, int n, int capacity = 0);
void tracks_lay_project(uint8_t* project, uint8_t* list, uint64_t* seqs, int nseq);

// The project (null before "tracks new"), its tracks in non-bus order and its sequences.
uint64_t tracks_project();
int tracks_count();
uint64_t tracks_at(int i);
const char* tracks_name(uint64_t track);
int tracks_seq_count();
uint64_t tracks_seq(int index);
// A new empty sequence after the last (null when the model holds no more).
uint64_t tracks_seq_add();
// A sequence's name (+216) and its rename; whether this is the model's command target.
const char* tracks_seq_name(uint64_t seq);
void tracks_seq_rename(uint64_t seq, const char* name);
int tracks_is_target(uint64_t target);
// The model's command target (null before "tracks new").
uint64_t tracks_target();
// A drum program the model made (a new or duplicated track's): the chop area gives its pads
// layers once it plays on a track of this project (weak: defined by that area).
__attribute__((weak)) void tracks_program_made(uint64_t program);
// The name screen, its mode manager and the Sequencer's sequence list, laid before the load.
void name_build();
// The per-sequence mute objects, laid before the project's load.
void mutes_build();
// Sequence index became the current one: each track shows its stored mute there.
void mutes_sequence(int index);
// A history group of a mute command: its undo or redo; 1 when the group was one.
int mutes_group(unsigned group, model_group_event what);
// Copy Pad (tracks_copypad.cpp): whether a pad of a drum program of this project holds a sample,
// the host's pad copy from one of its programs to another (recorded, the sample carried along),
// and a history group's pads kept for its undo and redo.
uint32_t tracks_pad_sample(uint64_t program, uint32_t pad);
// The drum track (1-based) whose program this is, 0 none.
int tracks_program_no(uint64_t program);
void tracks_pad_copied(uint64_t from, uint64_t to, uint32_t a, uint32_t b);
int copypad_group(unsigned group, model_group_event what);
