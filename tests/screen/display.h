// A display of our own for the compositor: dumb buffers in a memfd, mapped through the map-dumb
// request, flips and dirty reports recorded, and a clock the test moves.
#pragma once
#include "screen/drm.h"
#include "screen/overlay.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct fake_display {
    int fd = -1;
    uint32_t width = 320, height = 240, pitch = 320 * 4;
    size_t slot = 0; // bytes per buffer in the memfd
    int count = 0;
    uint32_t id[6] = {}, handle[6] = {};
    uint32_t* map[6] = {};
    int flips = 0;
    std::vector<drmModeClip> dirty;
    int dirty_calls = 0;
    uint32_t give_id = 0;         // the id the next AddFB hands out (0: 100 + handle)
    std::vector<uint32_t> removed; // ids given back with RmFB
};

extern fake_display* g_disp;
extern std::atomic<int64_t> g_now;

// Opens the display with n buffers of w x h (pitch in bytes) and registers them with the
// interposed drmModeAddFB; host_present 0 makes the interposers pass everything through.
void display_open(fake_display& d, int n, uint32_t w = 320, uint32_t h = 240, uint32_t pitch = 0,
                  int host_present = 1, uint8_t bpp = 32);
void display_close(fake_display& d);
// The host's own picture: every pixel a function of (x, y, seed).
uint32_t host_px(int x, int y, int seed);
void host_draw(fake_display& d, int i, int seed);
bool host_intact(const fake_display& d, int i, int seed);
int flip(fake_display& d, int i);
uint32_t screen_px(const fake_display& d, int i, int x, int y);

// The compositor with the fake display and default screen queries (no pop-up, no band).
struct screen_services {
    static int message;
    static int band[3];
    static float volume;
    static int riruve_select, other, audio;
};
void services_install();
