// The host's mixer model behind its Knob FX object: the Out 1/2 master with its eight insert
// slots, Submix 1 and 2 with four, the effects in them and the Knob FX table.
#pragma once
#include <cstdint>

// The model laid out (once) and the Knob FX object's +0x130 pointed at it.
void kfxm_make();
// The channels: 0 the Out 1/2 master, 1 Submix 1, 2 Submix 2; null for any other index.
uint64_t kfxm_channel(int which);
uint64_t kfxm_chain(int which);
// An effect made as the host makes one for a descriptor's uid, every parameter at 0.5 (null
// when the pool is spent).
uint64_t kfxm_effect_new(uint32_t uid);
// The uid a table row loads (0 outside the table), and the Knob FX object.
uint32_t kfxm_row_uid(int row);
uint64_t kfxm_object();
// The effect's text for the record: its table row's name, a performance effect's name, or "-".
const char* kfxm_effect_name(uint64_t effect);
// The effect in a slot and its enable, read as the stock getters do (silent).
uint64_t kfxm_get(int which, int slot);
int kfxm_enabled(int which, int slot);
// An effect's parameter (-1 when it has none there); its parameters set to first + step * i.
float kfxm_param(uint64_t effect, int index);
void kfxm_set_params(uint64_t effect, float first, float step);
// The host caller that puts a removed effect back on undo: 0 the command's own, 3 or 4 one of the
// callers whose slot sets never re-adopt the Knob FX (-1 for any other).
int kfxm_undo_from(int caller);
// Puts an effect into a slot as the project's content, past every hook (0 removes it).
void kfxm_lay(int which, int slot, uint64_t effect, int enable);
