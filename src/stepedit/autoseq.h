// Automation rest values per sequence: what each automated program-level lane of a drum track
// returns to where the current sequence has no curve for it, and the guard of the host's
// track-state restore.
#pragma once
#include "core/api.h"

#include <atomic>

constexpr int k_rest_slots = 96;
constexpr int k_parked_slots = 16;
constexpr int k_sync_items = 64;

// One lane's rest value; version is odd while a write is under way.
struct rest_entry {
    std::atomic<uint32_t> version;
    std::atomic<uint64_t> track; // 0 = a free slot
    std::atomic<uint32_t> param;
    std::atomic<float> rest;
    std::atomic<int32_t> curve_here;
    std::atomic<uint64_t> fx;
};

struct rest_registry {
    rest_entry slot[k_rest_slots];
    std::atomic<int> count; // slots ever used; only grows
};

struct parked_rest {
    uint64_t project; // 0 = empty or consumed
    uint32_t param;
    float rest;
    char track_name[32];
};

// An end point the save wrote: found again by where it is, never by a kept address.
struct end_point_sync {
    uint64_t project, sequence, track;
    int32_t index; // the sequence's index in the project
    uint32_t param;
    int64_t tick;
    uint32_t old_value;
    uint32_t new_value;
};

namespace autoseq_off {
constexpr uint64_t restore = 0x20f4620;
constexpr uint64_t track_dtor = 0x29c6a10;
constexpr uint64_t fx_set = 0x2758270;
constexpr uint64_t sequence_at = 0x2909be0;
constexpr uint64_t track_list = 0x2957ae0;
constexpr uint64_t getter = 0x28c6510;
constexpr uint64_t direct_write = 0x28d03b0;
constexpr uint64_t set_param = 0x1968020;
constexpr uint64_t guard_vt_a = 0x6dbbad8;
constexpr uint64_t guard_vt_a2 = 0x6dbbb38;
constexpr uint64_t guard_vt_b = 0x6dbbbb8;
constexpr uint64_t guard_vt_b2 = 0x6dbbc18;
} // namespace autoseq_off

ZOV_WEAK void autoseq_init(uint64_t base);
ZOV_API void autoseq_note(uint64_t track, uint32_t param, uint64_t fx, float value);
ZOV_API int autoseq_rest(uint64_t track, uint32_t param, float* out);
ZOV_WEAK int autoseq_volume_curve_here(uint64_t track);
ZOV_WEAK void autoseq_volume_step(uint64_t track, float from, float to);
ZOV_WEAK void autoseq_loaded();
ZOV_WEAK void autoseq_history_done();
ZOV_WEAK void autoseq_save_begin();
ZOV_WEAK void autoseq_save_end();
ZOV_WEAK int autoseq_cmd(const char* line);

ZOV_API void autoseq_set(uint64_t track, uint32_t param, int curve_here, uint64_t fx, int keep,
                         float value);
ZOV_API int autoseq_scan_track(uint64_t project, uint64_t sequence, int index, uint64_t track,
                               int bind);
ZOV_API void autoseq_end_points(int sync);

// The three wraps' handlers.
ZOV_API uint64_t autoseq_restore_hook(uint64_t restore, uint64_t second);
ZOV_API uint64_t autoseq_dtor_hook(uint64_t track);
ZOV_API uint64_t autoseq_fxset_hook(uint64_t effect, uint32_t index, float value);

// The restore guard.
ZOV_API void cpguard_init(uint64_t base);
ZOV_API int cp_restore_safe(uint64_t restore);
ZOV_API int cpguard_skips();

// Inside the module and for tests.
rest_registry* autoseq_registry();
int autoseq_parked_in_use();
// The debug dump's first line: state and counters.
void autoseq_counters_line(int used);
uint64_t autoseq_base();
int autoseq_enabled();
int autoseq_is_debug();
// Tests: the state init would make, with the stock functions the wraps would have given.
using autoseq_restore_fn = uint64_t (*)(uint64_t, uint64_t);
using autoseq_dtor_fn = uint64_t (*)(uint64_t);
using autoseq_fxset_fn = uint64_t (*)(uint64_t, uint32_t, float);
void autoseq_test_set(uint64_t base, int debug, autoseq_restore_fn restore, autoseq_dtor_fn dtor,
                      autoseq_fxset_fn fxset);
void autoseq_test_reset();
