// The display interposers: the host's libdrm calls land here first.
#pragma once
#include "core/api.h"

#include <xf86drm.h>
#include <xf86drmMode.h>

constexpr unsigned long k_drm_map_dumb = 0xc01064b3; // DRM_IOCTL_MODE_MAP_DUMB

struct drm_next_fns {
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*add_fb)(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp,
                  uint32_t pitch, uint32_t handle, uint32_t* id);
    int (*page_flip)(int fd, uint32_t crtc, uint32_t fb, uint32_t flags, void* user);
    int (*dirty_fb)(int fd, uint32_t fb, drmModeClipPtr clips, uint32_t count);
    int (*rm_fb)(int fd, uint32_t id);
};

ZOV_WEAK void drm_next_init();
// The real functions (resolved once); members may be null when the process has no libdrm.
const drm_next_fns& drm_next();
// 1 when a host was found (or a test said so): only then do the interposers add anything.
int drm_active();

// Tests: the "next" functions to forward to and whether a host counts as present.
void drm_set_next_for_test(const drm_next_fns* fns, int host_present);
