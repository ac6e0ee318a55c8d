// Stock bodies that more than one area's model answers: the single stock body asks each area in
// turn whether the object is its own (0 when not).
#pragma once
#include <cstdint>

extern "C" {
// The event list of (sequence, track) in an area's project, or 0.
uint64_t export_event_container(uint64_t sequence, uint64_t track);
uint64_t stepedit_event_container(uint64_t sequence, uint64_t track);
// The mode manager leaving the name mode for mode `to`: 1 when the manager was the area's own.
int tracks_name_mode_leave(uint64_t manager, uint64_t zero, uint64_t to);
// Any other manager: the render screen's, recorded.
void export_name_mode_leave(uint64_t manager, uint32_t mode);
// A program's parameter: 1 with the value when the program is the chop area's own.
int sampling_pad_param_get(uint64_t program, uint32_t pad, uint32_t id, float* value);
// The slot count of an insert chain the chop area laid, -1 for any other.
int sampling_chain_count(uint64_t chain);
// The bool property setter: 1 when the property was the input monitor's gate, or a field of the
// export area's project (written, a track's mute recorded).
int audio_inmon_bset(uint64_t property, uint64_t value);
int export_bset(uint8_t* field, uint64_t value);
}
