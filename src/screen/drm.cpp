// drmIoctl, drmModeAddFB, drmModeRmFB and drmModePageFlip: forwarded to the real libdrm, with the
// compositor's framebuffer tracking and page-flip work in between when a host is present.
#include "screen/drm.h"

#include "core/start.h"
#include "screen/overlay.h"

#include <atomic>
#include <dlfcn.h>

namespace {
// Read through drm_next(), which makes sure the lookup has run.
drm_next_fns g_next;
std::atomic<int> g_resolved{0};
int g_test_host = 0;

// A function that is not found stays null, and its wrapper then gives -1. The flag is stored after
// the table with release order, so a reader that sees 1 sees the filled table.
void resolve() {
    if (g_resolved.load(std::memory_order_acquire)) return;
    drm_next_fns n{};
    n.ioctl = reinterpret_cast<decltype(n.ioctl)>(dlsym(RTLD_NEXT, "drmIoctl"));
    n.add_fb = reinterpret_cast<decltype(n.add_fb)>(dlsym(RTLD_NEXT, "drmModeAddFB"));
    n.rm_fb = reinterpret_cast<decltype(n.rm_fb)>(dlsym(RTLD_NEXT, "drmModeRmFB"));
    n.page_flip = reinterpret_cast<decltype(n.page_flip)>(dlsym(RTLD_NEXT, "drmModePageFlip"));
    n.dirty_fb = reinterpret_cast<decltype(n.dirty_fb)>(dlsym(RTLD_NEXT, "drmModeDirtyFB"));
    g_next = n;
    g_resolved.store(1, std::memory_order_release);
}
} // namespace

void drm_next_init() { resolve(); }

const drm_next_fns& drm_next() {
    resolve();
    return g_next;
}

int drm_active() { return g_test_host || zov_host_base() != 0; }

// Also marks the lookup as done, so a null fns leaves all the functions missing instead of finding
// the real ones.
void drm_set_next_for_test(const drm_next_fns* fns, int host_present) {
    g_next = fns ? *fns : drm_next_fns{};
    g_resolved.store(1, std::memory_order_release);
    g_test_host = host_present;
}

ZOV_API int drmIoctl(int fd, unsigned long request, void* arg) {
    auto fn = drm_next().ioctl;
    if (!fn) return -1;
    return fn(fd, request, arg);
}

ZOV_API int drmModeAddFB(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp,
                         uint32_t pitch, uint32_t bo_handle, uint32_t* buf_id) {
    auto fn = drm_next().add_fb;
    if (!fn) return -1;
    int r = fn(fd, width, height, depth, bpp, pitch, bo_handle, buf_id);
    // Tracks only a framebuffer that was really created, since the id is read from buf_id after
    // the call.
    if (r == 0 && buf_id && drm_active())
        overlay_track_fb(fd, width, height, bpp, pitch, bo_handle, *buf_id);
    return r;
}

ZOV_API int drmModeRmFB(int fd, uint32_t buf_id) {
    auto fn = drm_next().rm_fb;
    if (!fn) return -1;
    int r = fn(fd, buf_id);
    // A failed removal keeps the framebuffer tracked, as it still exists.
    if (r == 0 && drm_active()) overlay_forget_fb(buf_id);
    return r;
}

ZOV_API int drmModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags,
                            void* user_data) {
    // Without a host the flip goes straight on; with one, overlay_page_flip takes over the whole
    // call and its result is returned.
    if (!drm_active()) {
        auto fn = drm_next().page_flip;
        return fn ? fn(fd, crtc_id, fb_id, flags, user_data) : -1;
    }
    return overlay_page_flip(fd, crtc_id, fb_id, flags, user_data);
}
