// Stock bodies that more than one area's model answers: the single stock body asks each area in
// turn whether the object is its own (0 when not).
#pragma once
#include <cstdint>

extern "C" {
// The event list of (sequence, track) in an area's project, or 0.
uint64_t export_event_container(uint64_t sequence, uint64_t track);
uint64_t stepedit_event_container(uint64_t sequence, uint64_t track);
// A project saved to target: the Step Edit model's sequence record goes through the host's
// record function and into the saved file (nothing without the model).
void stepedit_save_sequences(const char* target);
// The mode manager leaving the name mode for mode `to`: 1 when the manager was the area's own.
int tracks_name_mode_leave(uint64_t manager, uint64_t zero, uint64_t to);
// The mode manager the name screen leads to (null before the drum-track project is loaded).
uint64_t tracks_name_manager();
// Any other manager: the render screen's, recorded.
void export_name_mode_leave(uint64_t manager, uint32_t mode);
// A program's parameter: 1 with the value when the program is the chop area's own.
int sampling_pad_param_get(uint64_t program, uint32_t pad, uint32_t id, float* value);
// The bool property setter: 1 when the property was the input monitor's gate, or a field of the
// export area's project (written, a track's mute recorded).
int audio_inmon_bset(uint64_t property, uint64_t value);
int export_bset(uint8_t* field, uint64_t value);
// The Pad Mix model: its pad's sample name (null for any other pad); the mode switch on its
// own manager (1 when it was).
const char* padmix_pad_sample_name(uint64_t pad);
int padmix_mode_switch(uint64_t manager, uint64_t mode);
// The host's property setter for a path or name (0x13bf450): a drum-track sequence's name
// property (+136) renames it (1), any other is the export area's render path.
int tracks_seq_name_set(uint64_t property, const char* text);
// The export area's render writer: a 24-bit stereo 44.1 kHz WAV file of frames of silence.
bool export_write_wav(const char* path, int64_t frames);
// The resample area's pads: a layer block's play region (0 when not its own), and a property
// of a pad set (1) or not its own (0).
uint64_t sampling_resample_region(uint64_t layers);
int sampling_resample_prop(uint64_t property, uint32_t value);
// The host's set-parameter command: the Pad Mix model's program (1 when it was), else the
// chop area's (recorded with the program's name).
int padmix_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float value);
// ... or the Knob FX area's master (1 when it was: a removal is a command of the history).
int knobfx_model_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id, float value);
void sampling_set_param(uint64_t target, uint64_t program, uint32_t pad, uint32_t id, float value);
// The mixer area's part of it: a drum track's program muted or soloed (pad 257, 256 or 257).
void mixview_set_param(uint64_t program, uint32_t pad, uint32_t id, float value);
// An insert chain's effect in a slot and whether it is on: the chop area's chains (1 with the
// answer, silent), else the Pad Mix model's (0 for a chain of neither).
int sampling_knobfx_getfx(uint64_t chain, uint64_t slot, uint64_t* fx);
int sampling_knobfx_geten(uint64_t chain, uint64_t slot, uint64_t* on);
uint64_t padmix_knobfx_getfx(uint64_t chain, uint64_t slot);
uint64_t padmix_knobfx_geten(uint64_t chain, uint64_t slot);
// The text of an edit field of the Files area's screens (the project save screen's name), null
// for any other field.
const char* files_entry_text(uint64_t entry);
// The Knob FX area's mixer chains: the slot count (-1 for a chain not its own), the effect in a
// slot and its enable (1 with the answer, silent).
int knobfx_model_count(uint64_t chain);
int knobfx_model_getfx(uint64_t chain, uint64_t slot, uint64_t* fx);
int knobfx_model_geten(uint64_t chain, uint64_t slot, uint64_t* on);
}
