// Track and sequence selection from the pads and the wheel, and the host state that follows the
// current drum track (arm, Mute mode, the saved index, load fixes).
#pragma once
#include "core/api.h"
#include "core/records.h"
#include "core/selection.h"

// The record the pad dispatcher reads and this module writes; a dispatcher test brings its own.
ZOV_WEAK selection_state trksel_state;

ZOV_WEAK void trksel_init(uint64_t base);

// Input handlers the dispatchers call.
ZOV_WEAK int trksel_seq_note(int note, int velocity, int shift);
ZOV_WEAK int trksel_note(int note, int velocity);
ZOV_WEAK int trksel_move_note(int note, int velocity, int shift);
ZOV_WEAK int trksel_cc(int controller, int value);
ZOV_WEAK void trksel_shift(int held);
ZOV_WEAK int trksel_pick_armed();
ZOV_WEAK void trksel_pick_post();
ZOV_WEAK void trksel_seq_pad_job(void* data);

// Queries and services.
ZOV_WEAK void trksel_refresh();
ZOV_WEAK void trksel_set_current(int index);
ZOV_WEAK int trksel_preview(int current, int count);
ZOV_WEAK int trksel_held();
ZOV_WEAK int trksel_seq_held();
ZOV_WEAK int trksel_seq_rgb(uint32_t* rgb);
ZOV_WEAK int trksel_bank_rgb(uint32_t* rgb);
ZOV_API int trksel_grid_kind();
ZOV_API void trksel_grid_used(int kind);
ZOV_API void trksel_next_poll();
ZOV_API void trksel_select_sequence(int index, const char* source);

// The host string the Riruve screen's name field shows, or null for the host's own text.
struct host_string;
ZOV_API const host_string* trksel_name_source();

// Following the current track.
ZOV_WEAK void trksel_audio_tick();
ZOV_WEAK void trksel_loaded();

// Hook handlers (placed by trksel_init).
ZOV_API int trksel_pb_hook(uint64_t object);
// The pad-label writer takes (string, pad index), as Copy Pad's and the mute eraser's do.
ZOV_API void trksel_label_hook(void* dst, uint64_t pad);
// 1 when the call at `site` passes the pad-label writer (string, pad index); 0, with the line
// "<name>: the pad-name call at +0x... sets x8 (a result pointer) -- not placed", when the
// instructions that set up its arguments write x8: a writer returning its string through x8
// would take the pad index as the string and write through it. Every redirect of that writer
// asks this first.
ZOV_API int trksel_padname_form_ok(uint64_t base, uint64_t site, const char* name);
ZOV_API uint64_t trksel_lbounds_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t trksel_nbounds_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t trksel_seq_hook(uint64_t a0, uint64_t sequence, uint64_t a2, uint64_t a3);
ZOV_API int trksel_pbled_hook(uint64_t object);
ZOV_API uint64_t trksel_shiftled_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_submit_hook(uint64_t a0, uint64_t command_ptr, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_tsync_hook(uint64_t a0, uint64_t track, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_mutemode_hook(uint64_t object, uint64_t on);
ZOV_API uint64_t trksel_settrack_hook(uint64_t project, uint64_t track);
ZOV_API int trksel_save_hook(uint64_t object);
struct zov_saved_regs;
ZOV_API uint64_t trksel_paint_hook(uint64_t painter, const host_string* text, uint64_t position,
                                   uint64_t size, uint64_t align, uint64_t clip, float scale);
ZOV_API void trksel_song_hook(zov_saved_regs* regs);
ZOV_API uint64_t trksel_copyseq_hook(uint64_t copy, uint64_t a1, uint64_t a2, uint64_t a3);

// Tests: every host function and every wrap's stock path at its offset from base, as if the
// hooks were placed (0: none).
void trksel_attach_for_test(uint64_t base);
