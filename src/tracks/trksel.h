// Track and sequence selection from the pads and the wheel, and the host state that follows the
// current drum track (arm, Mute mode, the saved index, load fixes).
#pragma once
#include "core/api.h"
#include "core/selection.h"

// One 4 x 4 grid of drum tracks or sequences, as the grid drawer takes it.
struct track_grid {
    int32_t count;
    int32_t current;
    uint8_t muted[16];
    int32_t colour[16];
    char name[16][24];
    uint8_t midi_channel[16];
    uint8_t mute_group[16];
    int32_t white_cell;
    int32_t red_cell;
    int32_t number_base;
    char title[16];
};

ZOV_API void trksel_init(uint64_t base);

// Input handlers the dispatchers call.
ZOV_API int trksel_seq_note(int note, int velocity, int shift);
ZOV_API int trksel_note(int note, int velocity);
ZOV_API int trksel_move_note(int note, int velocity, int shift);
ZOV_API int trksel_cc(int controller, int value);
ZOV_API void trksel_shift(int held);
ZOV_API int trksel_pick_armed();
ZOV_API void trksel_pick_post();
ZOV_API void trksel_seq_pad_job(void* data);

// Queries and services.
ZOV_API void trksel_refresh();
ZOV_API void trksel_set_current(int index);
ZOV_API int trksel_preview(int current, int count);
ZOV_API int trksel_held();
ZOV_API int trksel_seq_held();
ZOV_API int trksel_seq_rgb(uint32_t* rgb);
ZOV_API int trksel_bank_rgb(uint32_t* rgb);
ZOV_API int trksel_grid_kind();
ZOV_API void trksel_grid_used(int kind);
ZOV_API void trksel_next_poll();
ZOV_API void trksel_select_sequence(int index, const char* source);

// Following the current track.
ZOV_API void trksel_audio_tick();
ZOV_API void trksel_loaded();

// Hook handlers (placed by trksel_init).
ZOV_API int trksel_pb_hook(uint64_t object);
ZOV_API uint64_t trksel_seq_hook(uint64_t a0, uint64_t sequence, uint64_t a2, uint64_t a3);
ZOV_API int trksel_pbled_hook(uint64_t object);
ZOV_API uint64_t trksel_shiftled_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_submit_hook(uint64_t a0, uint64_t command_ptr, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_tsync_hook(uint64_t a0, uint64_t track, uint64_t a2, uint64_t a3);
ZOV_API uint64_t trksel_mutemode_hook(uint64_t object, uint64_t on);
ZOV_API uint64_t trksel_settrack_hook(uint64_t project, uint64_t track);
ZOV_API int trksel_save_hook(uint64_t object);
