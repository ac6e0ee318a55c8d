// The track-mute module's shared state between its three files.
#pragma once
#include "tracks/trkmute.h"

#include "core/hostcall.h"

#include <atomic>

using tm_track_param_fn = void (*)(uint64_t target, uint64_t track, uint32_t what, uint32_t a,
                                   uint32_t b, float value);
using tm_rec_event_fn = void (*)(uint64_t sequencer, const void* record, float value);
using tm_rec_value_fn = void (*)(uint64_t program, uint32_t what, uint32_t parameter, float value);
using tm_led_state_fn = void (*)(uint64_t owner, uint64_t hw, const uint32_t* state, float rate);
using tm_fn1 = uint64_t (*)(uint64_t);
using tm_fn2 = uint64_t (*)(uint64_t, uint64_t);
using tm_fn3 = uint64_t (*)(uint64_t, uint64_t, uint64_t);
using tm_fn4 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using tm_fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t);

struct tm_state {
    uint64_t base;
    int test; // no threads, no code patched
    trkmute_peers p;
    std::atomic<host_ui_post_fn> post{nullptr}; // set last: arms the module
    tm_track_param_fn track_param;
    host_set_param_fn prog_param;
    tm_rec_event_fn rec_event;
    tm_rec_value_fn rec_value;
    host_undo_begin_fn undo_begin;
    host_undo_end_fn undo_end;
    host_string_assign_fn str_make;
    host_release_fn str_free;
    tm_led_state_fn led_state;
    // stock pointers of the wraps and redirects
    host_set_param_fn explode_stock;
    tm_fn3 allmutes_stock;
    tm_fn1 led_stock;
    tm_fn3 switch_stock;
    std::atomic<int> verbose{0};
};
extern tm_state g_tm;

// Helpers the three files share.
uint64_t tm_ptr(uint64_t addr);
uint32_t tm_u32(uint64_t addr);
uint64_t tm_cmd_target();
int tm_tracks(uint64_t out[16]);
int tm_recording(uint64_t target);
int tm_post(void (*job)(void*), uint64_t a = 0, uint64_t b = 0);
// Starts the 50 ms drawing thread once: it also runs the erase disarm step.
void tm_thread_start();
// Reads a track's name (NUL-terminated, at most size - 1 characters); 0 when unreadable.
int tm_track_name(uint64_t track, char* out, int size);
// Undo group around one or more host writes.
struct tm_group {
    host_undo_scope scope;
    int open;
};
void tm_group_open(tm_group& g, uint64_t target, const char* name);
void tm_group_close(tm_group& g);

// Per-sequence mutes (trkmute_perseq.cpp) and the erase (trkmute_erase.cpp).
void tm_perseq_init(uint64_t base);
void tm_perseq_reset();
// The 50 ms thread's turn: posts a fill that found the object busy.
void tm_perseq_tick();
void tm_erase_init(uint64_t base);
void tm_erase_reset();
void tm_erase_pad(int pad);
