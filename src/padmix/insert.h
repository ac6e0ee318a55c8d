// The insert-slot functions other modules use on the first four slots of a program's chain,
// and the host's set-parameter command target with its Knob Link check.
#pragma once
#include "core/api.h"

namespace insert_off {
constexpr uint64_t drum_program_vt = 0x6ec6860;
constexpr uint64_t bus_program_vt = 0x6ec91d0;
constexpr uint64_t setter_vt = 0x6d8ee00;
constexpr uint64_t target_vt = 0x6d95318;
constexpr uint64_t chain = 2440;      // program -> insert chain
constexpr uint64_t chain_flags = 80;  // chain byte, bit 0 = all inserts on
} // namespace insert_off

namespace fx_param {
constexpr uint32_t program_pad = 257; // the pad argument that stands for the program itself
constexpr uint32_t load = 320;        // + slot
constexpr uint32_t all_on = 324;
constexpr uint32_t enable = 326;      // + slot
constexpr uint32_t param = 0x6000;    // + slot * 4096 + index
} // namespace fx_param

constexpr int k_insert_slots = 4;
constexpr uint32_t k_uid_color_comp = 0x43434D50;

// Host calls on one insert effect (through its vtable).
ZOV_API int padmix_fx_count(uint64_t effect);
ZOV_API float padmix_fx_get(uint64_t effect, int index);
ZOV_API void padmix_fx_set(uint64_t effect, int index, float value);
ZOV_API uint32_t padmix_fx_uid(uint64_t effect);
// Display name (first descriptor string), "" when there is none. 1 when a name was read.
ZOV_API int padmix_fx_name(uint64_t effect, char* out, size_t size);
// Slots looked at on a chain: min(count, 4), a negative count as 0; 0 for a null chain.
ZOV_API int padmix_chain_slots(uint64_t chain);

// A parameter's name, value text and step count: the host call for them is not known, so these
// answer "unknown" (0, 0 and -1; a test stands in with its own). Name and text give 1 when known.
ZOV_API int padmix_param_name(uint64_t effect, int index, char* out, size_t size);
ZOV_API int padmix_param_text(uint64_t effect, int index, char* out, size_t size);
ZOV_API int padmix_param_steps(uint64_t effect, int index);

// The command target every set-parameter command goes to, or 0.
ZOV_API uint64_t padmix_param_target();
ZOV_API int padmix_klink_ok(uint64_t target);

ZOV_API int padmix_track_find(uint64_t program, int id);
ZOV_API int padmix_track_free(uint64_t program);
ZOV_WEAK int padmix_track_inserts_on(uint64_t program);
ZOV_API int padmix_track_add(uint64_t program, int id, int slot);
ZOV_WEAK float padmix_track_get(uint64_t program, int slot, int index);
ZOV_WEAK void padmix_track_set(uint64_t program, int slot, int index, float value);
ZOV_WEAK uint64_t padmix_track_fx(uint64_t program, int slot);
ZOV_API int padmix_slot_copy(uint64_t source_chain, int slot, uint64_t destination, int all_on);

// The host's effect id of a uid (0 when unknown).
ZOV_API uint32_t padmix_effect_id(uint32_t uid);

// Tests: the base the vtable checks use (start-up's base otherwise).
void insert_base_for_test(uint64_t base);
// The block the Knob Link fix points the host at.
const void* insert_zero_block();
// Tests: stand-ins for the neighbours this module asks (null members: the real ones).
struct insert_peers {
    uint64_t (*setter)();
    uint32_t (*effect_id)(uint64_t base, uint32_t uid);
    void (*list_insert)(int flag);
};
void insert_peers_for_test(const insert_peers* peers);
