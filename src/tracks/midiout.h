#pragma once
#include "core/api.h"

// MIDI out per drum track: the channel (or Off) stored per track name applied to its pads, and
// pitched notes (root + tune) for tracks with a channel of their own.
// Weak: the modules that call it also link without it (their tests leave it out).
ZOV_WEAK void midiout_init(uint64_t base);
// Applies every drum track's channel and rebuilds the tables: at once on the host's UI thread,
// through one posted job from any other thread.
ZOV_WEAK void midiout_sync();
// 1 when it closed the recorded note itself (once per chord tone), 0 for the caller's own close.
ZOV_WEAK uint64_t midiout_rec_close(uint64_t a, uint64_t b, uint64_t c, int note, uint64_t (*close)(uint64_t, uint64_t, uint64_t, uint64_t));
// Switches off the pitched notes of a program about to leave the drum tracks (a track delete),
// through its own MIDI-out object while that still lives. UI thread.
ZOV_WEAK void midiout_release(uint64_t program);
// 17 when the track's program is Off, its channel 1-16, 0 none.
ZOV_WEAK int midiout_track_ch(uint64_t track);

// The host map's result: the MIDI note (low 32 bits) with a second word, and the send flag.
struct midiout_map_result {
    uint64_t note_word;
    uint64_t flag;
};

using midiout_param_fn = void (*)(uint64_t target, uint64_t object, uint64_t pad, uint64_t id,
                                  float value);
using midiout_map_fn = midiout_map_result (*)(uint64_t object, uint64_t note, uint64_t a2,
                                              uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                              uint64_t a7);
using midiout_off_fn = uint64_t (*)(uint64_t object, uint64_t a, uint64_t port, uint64_t word,
                                    uint64_t source);
using midiout_on_fn = uint64_t (*)(uint64_t object, uint64_t a, uint64_t port, uint64_t record);
using midiout_fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t);

// Wrap handlers (placed by midiout_init).
ZOV_API void midiout_param_hook(uint64_t target, uint64_t object, uint64_t pad, uint64_t id,
                                float value);
ZOV_API midiout_map_result midiout_map_hook(uint64_t object, uint64_t note, uint64_t a2,
                                            uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                            uint64_t a7);
ZOV_API uint64_t midiout_off_hook(uint64_t object, uint64_t a, uint64_t port, uint64_t word,
                                  uint64_t source);
ZOV_API uint64_t midiout_on_hook(uint64_t object, uint64_t a, uint64_t port, uint64_t record);
ZOV_API uint64_t midiout_recjob_hook(uint64_t recorder, uint64_t key, uint64_t b, uint64_t note,
                                     uint64_t d, uint64_t time, uint64_t a6, uint64_t a7);
ZOV_API uint64_t midiout_rel_hook(uint64_t a, uint64_t b, uint64_t track, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t midiout_flush_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

namespace midiout_off {
constexpr uint64_t param = 0x1968020, map = 0x2869c90, note_off = 0x28a8eb0, note_on = 0x28a8d00,
                   recjob = 0x213b130, rel = 0x2118810, flush = 0x2119550, ui_post = 0xff4f70;
constexpr uint64_t track_name = 2080, track_program = 3000;
constexpr uint64_t pads_begin = 0x2808, pads_end = 0x2810, pad_channel = 0x2288,
                   pad_mode = 0x2230;
constexpr uint64_t out_object = 0x1b48; // the MIDI-out object inside a drum program
} // namespace midiout_off

// Tests: neighbours and host functions replaced by stand-ins (null members: the real ones or
// none), nothing patched; every wrap counts as placed unless its stock is null.
struct midiout_peers {
    int (*drum_tracks)(uint64_t* out);
    int (*midich)(const char* name);
    int (*keys_default)();
    int (*live)(int* pad, int* press);
    int (*off_tune)(int* tune);
    int (*keep_owner)();
    int (*pad_tunes)(int pad, int* out, int max);
    void (*post)(void (*job)(void*));
    midiout_param_fn param;
    midiout_map_fn map;
    midiout_off_fn note_off;
    midiout_on_fn note_on;
    midiout_fn8 recjob;
    midiout_fn8 rel;
    midiout_fn8 flush;
};
void midiout_attach_for_test(const midiout_peers* peers);
void midiout_detach_for_test();
// The channel table entry of a program: 0 none, 1-16, 17 Off.
int midiout_program_entry_for_test(uint64_t program);
// Sounding slots now; 1 when the plain counters overflowed.
int midiout_sounding_for_test();
int midiout_overflow_for_test();
// Runs the sync on this thread as the UI thread would.
void midiout_sync_now_for_test();
// Forget the UI thread (the next sync posts its job again).
void midiout_forget_ui_thread_for_test();
