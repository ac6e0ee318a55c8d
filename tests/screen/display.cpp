/*
 * Replaces the kernel side of the display with a memfd and a set of hooks that record into the
 * current fake_display. display_open installs the hooks, maps each buffer and registers it; a test
 * then draws a known host pattern, flips, and compares pixels. The hooks find their display
 * through g_disp, so one display is active at a time and it must stay alive until display_close.
 * services_install separately supplies the screen state and clock.
 */
#include "display.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

fake_display* g_disp = nullptr;
// Atomic, so a test can move the clock while another thread reads it.
std::atomic<int64_t> g_now{10000};
int screen_services::message = 0;
int screen_services::band[3] = {0, 0, 0};
float screen_services::volume = -1.0f;
int screen_services::riruve_select = 0;
int screen_services::other = 0;
int screen_services::audio = 0;

namespace {
int f_ioctl(int, unsigned long request, void* arg) {
    if (request != k_drm_map_dumb || !g_disp) return -1;
    struct req {
        uint32_t handle, pad;
        uint64_t offset;
    }* r = static_cast<req*>(arg);
    if (r->handle < 1 || (int)r->handle > g_disp->count) return -1;
    // Handles start at 1 and buffers lie end to end: with 307200-byte slots, handle 2 maps at
    // offset 307200.
    r->offset = (uint64_t)(r->handle - 1) * g_disp->slot;
    return 0;
}
int f_add_fb(int, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t handle, uint32_t* id) {
    *id = g_disp && g_disp->give_id ? g_disp->give_id : 100 + handle;
    // The chosen id is used once; the next buffer gets 100 + handle again, unless a test sets it
    // anew.
    if (g_disp) g_disp->give_id = 0;
    return 0;
}
int f_rm_fb(int, uint32_t id) {
    if (!g_disp) return -1;
    g_disp->removed.push_back(id);
    return 0;
}
int f_flip(int, uint32_t, uint32_t, uint32_t, void*) {
    if (g_disp) g_disp->flips++;
    return 0;
}
int f_dirty(int, uint32_t, drmModeClipPtr clips, uint32_t n) {
    if (!g_disp) return -1;
    g_disp->dirty_calls++;
    for (uint32_t i = 0; i < n; i++) g_disp->dirty.push_back(clips[i]);
    return 0;
}
int64_t f_now() { return g_now; }
void f_band(int* s, int* e, int* t) {
    *s = screen_services::band[0];
    *e = screen_services::band[1];
    *t = screen_services::band[2];
}
} // namespace

void services_install() {
    // Filled by position, so the order must match the fields of overlay_services. The functions
    // read the statics on each call, so changes apply without installing again.
    static const overlay_services s{
        [] { return screen_services::message; },
        [] { return screen_services::riruve_select; },
        []() -> uint64_t { return 0x1234000; },
        [](uint64_t) { return screen_services::other; },
        [] { return screen_services::audio; },
        f_band,
        [] { return screen_services::volume; },
        f_now,
    };
    overlay_set_services_for_test(&s);
}

void display_open(fake_display& d, int n, uint32_t w, uint32_t h, uint32_t pitch, int host_present,
                  uint8_t bpp) {
    d.width = w;
    d.height = h;
    d.pitch = pitch ? pitch : w * 4;
    // Rounded up to whole 4096-byte pages, because mmap needs page-aligned offsets. A pitch of
    // 1300 with 240 rows is 312000 bytes and becomes 315392.
    d.slot = ((size_t)d.pitch * h + 4095) & ~(size_t)4095;
    d.count = n;
    d.fd = memfd_create("display", 0);
    ftruncate(d.fd, (off_t)(d.slot * n));
    // Set before the buffers are registered, because the hooks read it.
    g_disp = &d;
    static const drm_next_fns fns{f_ioctl, f_add_fb, f_flip, f_dirty, f_rm_fb};
    drm_set_next_for_test(&fns, host_present);
    for (int i = 0; i < n; i++) {
        d.handle[i] = (uint32_t)i + 1;
        d.map[i] = static_cast<uint32_t*>(mmap(nullptr, d.slot, PROT_READ | PROT_WRITE, MAP_SHARED,
                                               d.fd, (off_t)(d.slot * i)));
        drmModeAddFB(d.fd, w, h, 24, bpp, d.pitch, d.handle[i], &d.id[i]);
    }
}

void display_close(fake_display& d) {
    for (int i = 0; i < d.count; i++) munmap(d.map[i], d.slot);
    close(d.fd);
    g_disp = nullptr;
}

// Each channel is masked to 0-63, so anything brighter cannot be the host's. For x 10, y 4, seed 1
// the pixel is 0x250d0e.
uint32_t host_px(int x, int y, int seed) {
    return ((uint32_t)(x * 7 + seed * 31) & 0x3f) << 16 | ((uint32_t)(y * 3 + seed) & 0x3f) << 8 |
           (uint32_t)((x ^ y) & 0x3f);
}

void host_draw(fake_display& d, int i, int seed) {
    for (uint32_t y = 0; y < d.height; y++)
        for (uint32_t x = 0; x < d.width; x++)
            d.map[i][(size_t)y * (d.pitch / 4) + x] = host_px((int)x, (int)y, seed);
}

// Compares visible pixels only; padding between the width and the pitch is not checked.
bool host_intact(const fake_display& d, int i, int seed) {
    for (uint32_t y = 0; y < d.height; y++)
        for (uint32_t x = 0; x < d.width; x++)
            if (d.map[i][(size_t)y * (d.pitch / 4) + x] != host_px((int)x, (int)y, seed)) return false;
    return true;
}

int flip(fake_display& d, int i) { return drmModePageFlip(d.fd, 7, d.id[i], 0, nullptr); }

uint32_t screen_px(const fake_display& d, int i, int x, int y) {
    return d.map[i][(size_t)y * (d.pitch / 4) + x];
}
