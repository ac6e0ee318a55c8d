// The overlay compositor: the system's layers over the host's framebuffers.
#pragma once
#include "core/api.h"
#include "screen/rows.h"

using overlay_live_fn = int (*)();

ZOV_API void overlay_update(int row, const uint32_t* pixels, int show);
ZOV_API void overlay_update_rect(int row, const uint32_t* pixels, int x, int y, int w, int h);
ZOV_API void overlay_set_live(int row, overlay_live_fn fn);
ZOV_API void overlay_batch_begin();
ZOV_API void overlay_batch_end();
ZOV_API int64_t overlay_peek(int x, int y);
ZOV_WEAK void overlay_shift(int held);
ZOV_WEAK void overlay_note_k3(int value);
ZOV_WEAK void overlay_init();
ZOV_API void overlay_shift_arrow(uint32_t* buffer, int w, int h, int x, int y);

// Called by the display interposers (under no lock).
void overlay_track_fb(int fd, uint32_t width, uint32_t height, uint32_t bpp, uint32_t pitch,
                      uint32_t handle, uint32_t id);
// The host removed framebuffer id: unmapped and forgotten, its slot free again.
void overlay_forget_fb(uint32_t id);
int overlay_page_flip(int fd, uint32_t crtc, uint32_t fb, uint32_t flags, void* user);

// One pass of the overlay thread (screenshot, volume bar, pop-up, pending and live layers).
void overlay_thread_pass();

// Tests: the screen queries, the step screen's band, the audition volume and the clock the
// compositor uses (null restores the built-in ones).
struct overlay_services {
    int (*message_active)();
    int (*riruve_select_active)();
    uint64_t (*fsel_object)();
    int (*other_screen_active)(uint64_t);
    int (*selected_is_audio)();
    void (*band)(int* start, int* end, int* top);
    float (*current_volume)();
    int64_t (*now_ms)();
};
void overlay_set_services_for_test(const overlay_services* s);
void overlay_set_paint_for_test(int z, overlay_paint_fn fn);
// Forgets every framebuffer, picture, flag and the shown frame.
void overlay_reset_for_test();
// Bytes the compositor copied into framebuffers and save buffers since the last reset.
uint64_t overlay_bytes_copied();
