// The overlay compositor: 57 stacked layers drawn over the host's frame at every page flip,
// and updated straight in the shown frame between flips.
#include "screen/overlay.h"

#include "core/log.h"
#include "core/paths.h"
#include "screen/drm.h"
#include "screen/text.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include "core/lock.h"
#include "core/thread.h"
#include "core/context.h"
#include "sampling/sspads.h"
#include "stepedit/stepscr.h"
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>


namespace {

// Keeps a stack of layers on top of the host's frames and puts the host's pixels back when a layer
// goes. A flip draws the enabled layers into the incoming frame and cleans the outgoing one;
// between flips, overlay_update changes the shown frame directly or through a compose buffer. Each
// layer saves what lies under it, so layers go on from the bottom up and come off from the top
// down. A background pass handles popups, waiting pictures and the volume bar. One mutex guards
// frames and layers, and callbacks run while it is held.
constexpr int k_max_fb = 4;
constexpr int k_vol_x = 228, k_vol_y = 213, k_vol_w = 74, k_vol_h = 21;
constexpr int k_mask_w = 66, k_mask_h = 10;

// Both pointers stay null until map_fb succeeds and are equal except while composing. Unmapping
// must use real, because mapping may then point at the compose buffer.
struct overlay_fb {
    uint32_t id, handle, width, height, pitch, reserved;
    uint8_t* mapping; // where drawing goes: the frame, or the compose buffer while composing
    uint8_t* real;    // the frame's own mapping
};

struct overlay_layer {
    int x, y, w, h;
    int enabled;
    // Saved host pixels, one set per framebuffer, because each frame has its own content under the
    // layer.
    uint32_t* save[k_max_fb];
    // Nonzero while the layer's pixels are in that frame and save holds what they cover. Only then
    // may restore write the save back.
    int drawn[k_max_fb];
    overlay_kind kind;
    overlay_paint_fn paint;
    uint32_t* pixels;
    // A new picture is stored but not yet drawn; the next flip or a later thread pass draws it.
    int pending;
    overlay_live_fn live;
    int band[3];     // the step screen's band when last drawn
    int has_picture; // a picture was handed over at least once
};

// Half-open rectangle: x2 and y2 lie just outside. x1 >= x2 means empty, which is how every
// collection starts.
struct dirty_rect {
    int x1, y1, x2, y2;
};

struct dirty_batch {
    int active;
    int count;
    drmModeClip rects[8];
};

// Static buffers: one save buffer per layer and framebuffer, one picture per Blit/Band layer.
uint32_t g_save_pool[k_max_fb][rows_total_area()];
uint32_t g_pixel_pool[rows_picture_area()];

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
overlay_fb g_fb[k_max_fb]; // id 0: a free slot (the kernel never hands out 0)
overlay_layer g_layer[k_overlay_layers];
int g_shown = -1;
int g_fd = -1;
// Far enough in the past that no flip counts as recent before the first one.
int64_t g_last_flip = -1000000;
int g_msg_hidden = 0;
uint8_t* g_compose = nullptr;
size_t g_compose_cap = 0;
int g_composing = -1; // framebuffer whose mapping points at the compose buffer
// Set by the first show and left set when layers are hidden again, so flips keep taking the full
// path from then on.
std::atomic<int> g_any_shown{0};
std::atomic<uint64_t> g_copied{0};

// Volume bar.
float g_vol_level = 1.0f;
float g_vol_drawn = -1.0f;
int g_vol_covered = 0;
// The last answer on whether an audio item is selected, held while shift is down.
int g_vol_audio = 0;
std::atomic<int64_t> g_k3_time{-1000000};
std::atomic<int> g_shift{0};
uint8_t g_mask[k_mask_h][k_mask_w];
std::atomic<int> g_mask_ready{0};

// Each thread collects its own rectangles, so begin and end must be called on the same thread.
thread_local dirty_batch t_batch;

overlay_services g_test_svc;
int g_use_test_svc = 0;
overlay_paint_fn g_test_paint[k_overlay_layers];

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_ms() {
    if (g_use_test_svc && g_test_svc.now_ms) return g_test_svc.now_ms();
    return real_now_ms();
}
// This and the queries below take either the test's functions or the real ones, and a null
// function gives a neutral answer.
int q_message() {
    auto fn = g_use_test_svc ? g_test_svc.message_active : context_message_active;
    return fn ? fn() : 0;
}
int q_riruve_select() {
    auto fn = g_use_test_svc ? g_test_svc.riruve_select_active : context_riruve_select_active;
    return fn ? fn() : 0;
}
int q_other_screen() {
    auto obj = g_use_test_svc ? g_test_svc.fsel_object : context_fsel_object;
    auto fn = g_use_test_svc ? g_test_svc.other_screen_active : context_other_screen_active;
    return fn ? fn(obj ? obj() : 0) : 0;
}
int q_audio() {
    auto fn = g_use_test_svc ? g_test_svc.selected_is_audio : context_selected_is_audio;
    return fn ? fn() : 0;
}
void q_band(int b[3]) {
    b[0] = b[1] = b[2] = 0; // no step screen: every row of the layer is drawn
    auto fn = g_use_test_svc ? g_test_svc.band : stepscr_band;
    if (fn) fn(&b[0], &b[1], &b[2]);
}
float q_volume() {
    auto fn = g_use_test_svc ? g_test_svc.current_volume : zov_current_volume;
    return fn ? fn() : -1.0f;
}

// Hands out the pools in layer order, with the same offset in every framebuffer's save pool.
// Running it again clears every layer's state, pictures included, but keeps the test paint
// functions.
void setup_layers() {
    size_t save_off = 0, pix_off = 0;
    for (int z = 0; z < k_overlay_layers; z++) {
        const overlay_layer_def& d = k_layer_defs[z];
        overlay_layer& L = g_layer[z];
        L = overlay_layer{};
        L.x = d.x;
        L.y = d.y;
        L.w = d.w;
        L.h = d.h;
        L.kind = d.kind;
        L.paint = g_test_paint[z] ? g_test_paint[z] : rows_paint_of(z);
        for (int f = 0; f < k_max_fb; f++) L.save[f] = &g_save_pool[f][save_off];
        save_off += (size_t)d.w * d.h;
        if (d.kind == OVK_BLIT || d.kind == OVK_BAND) {
            L.pixels = &g_pixel_pool[pix_off];
            memset(L.pixels, 0, (size_t)d.w * d.h * 4);
            pix_off += (size_t)d.w * d.h;
        }
    }
}

pthread_once_t g_setup_once = PTHREAD_ONCE_INIT;
void ensure_setup() { pthread_once(&g_setup_once, setup_layers); }

// Touching edges don't overlap: a layer on rows 0 to 12 and one starting at row 13 are
// independent.
bool overlaps(const overlay_layer& a, const overlay_layer& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool live_ok(const overlay_layer& L) { return !L.live || L.live() != 0; }

// Maps a framebuffer on first need; a failure leaves it unmapped and it is skipped.
bool map_fb(int f) {
    if (f < 0 || f >= k_max_fb || !g_fb[f].id) return false;
    overlay_fb& fb = g_fb[f];
    // While composing, this returns the compose buffer as it stands, so drawing code needs no
    // special case.
    if (fb.mapping) return true;
    if (g_fd < 0) return false;
    auto ioc = drm_next().ioctl;
    if (!ioc) return false;
    // Laid out like the kernel's drm_mode_map_dumb. The call fills in offset, which mmap then
    // takes as the position on the DRM descriptor.
    struct {
        uint32_t handle, pad;
        uint64_t offset;
    } req{fb.handle, 0, 0};
    if (ioc(g_fd, k_drm_map_dumb, &req) != 0) return false;
    void* p = mmap(nullptr, (size_t)fb.height * fb.pitch, PROT_READ | PROT_WRITE, MAP_SHARED,
                   g_fd, (off_t)req.offset);
    if (p == MAP_FAILED) return false;
    fb.mapping = fb.real = static_cast<uint8_t*>(p);
    return true;
}

int find_fb(uint32_t id) {
    if (!id) return -1;
    for (int i = 0; i < k_max_fb; i++)
        if (g_fb[i].id == id) return i;
    return -1;
}

// Forgets a framebuffer the host gave back: its pixels are no longer ours to restore, and its id
// may come back for a different buffer.
void drop_fb_locked(int f) {
    overlay_fb& fb = g_fb[f];
    if (fb.real) munmap(fb.real, (size_t)fb.height * fb.pitch);
    // The flags are cleared without restoring; otherwise the next buffer in this slot would get
    // pixels saved from the old one.
    for (overlay_layer& L : g_layer) L.drawn[f] = 0;
    if (g_shown == f) g_shown = -1;
    if (g_composing == f) g_composing = -1;
    fb = overlay_fb{};
}

// The layer's rectangle cut to the framebuffer: false when nothing of it lies inside.
bool clip_to_fb(const overlay_fb& fb, int x, int y, int w, int h, int& x0, int& y0, int& x1,
                int& y1) {
    x0 = x < 0 ? 0 : x;
    y0 = y < 0 ? 0 : y;
    x1 = x + w;
    y1 = y + h;
    if (x1 > (int)fb.width) x1 = (int)fb.width;
    if (y1 > (int)fb.height) y1 = (int)fb.height;
    return x0 < x1 && y0 < y1;
}

// The pitch is in bytes and can exceed width * 4, so rows must be found through it and not through
// the width.
uint32_t* fb_row(const overlay_fb& fb, int y) {
    return reinterpret_cast<uint32_t*>(fb.mapping + (size_t)y * fb.pitch);
}

void copy_px(uint32_t* dst, const uint32_t* src, int n) {
    memcpy(dst, src, (size_t)n * 4);
    g_copied.fetch_add((uint64_t)n * 4, std::memory_order_relaxed);
}

// Must run before the layer's own pixels are drawn. A clipped pixel keeps its unclipped place in
// the save buffer, so restore finds it with the same arithmetic.
void save_under(overlay_layer& L, int f) {
    const overlay_fb& fb = g_fb[f];
    int x0, y0, x1, y1;
    if (!clip_to_fb(fb, L.x, L.y, L.w, L.h, x0, y0, x1, y1)) return;
    for (int y = y0; y < y1; y++)
        copy_px(L.save[f] + (size_t)(y - L.y) * L.w + (x0 - L.x), fb_row(fb, y) + x0, x1 - x0);
}

// With overlapping layers the upper one must be restored first: its save contains the lower
// layer's pixels, and the other order would bring those back.
void restore(overlay_layer& L, int f) {
    if (!L.drawn[f]) return;
    L.drawn[f] = 0;
    const overlay_fb& fb = g_fb[f];
    if (!fb.mapping) return;
    int x0, y0, x1, y1;
    if (!clip_to_fb(fb, L.x, L.y, L.w, L.h, x0, y0, x1, y1)) return;
    for (int y = y0; y < y1; y++)
        copy_px(fb_row(fb, y) + x0, L.save[f] + (size_t)(y - L.y) * L.w + (x0 - L.x), x1 - x0);
}

// r is a screen row, not a row of the layer. With band {100, 120, 30}, rows 30 to 99 and 120
// onwards are drawn, while 0 to 29 and 100 to 119 stay the host's.
bool band_row_drawn(const int band[3], int r) {
    return r >= band[2] && (r < band[0] || r >= band[1]);
}

// Drawn outside the lock (text is slow), then handed over under it: a flip drawing the bar
// meanwhile sees the old mask or the whole new one, never one half-written.
void build_mask() {
    if (g_mask_ready.load(std::memory_order_acquire)) return;
    uint32_t buf[k_mask_w * k_mask_h] = {};
    // The font may open after our first pass: until the pen has moved there is no label to keep.
    if (text_draw(buf, k_mask_w, k_mask_h, 0, 8, "Prev. Vol.", 0xffffff, 576) <= 0) return;
    uint8_t mask[k_mask_h][k_mask_w];
    for (int y = 0; y < k_mask_h; y++)
        for (int x = 0; x < k_mask_w; x++) mask[y][x] = (uint8_t)(buf[y * k_mask_w + x] & 0xff);
    zov_guard g(g_lock);
    memcpy(g_mask, mask, sizeof g_mask);
    g_mask_ready.store(1, std::memory_order_release);
}

void draw_volume(int f) {
    const overlay_fb& fb = g_fb[f];
    int x0, y0, x1, y1;
    if (!clip_to_fb(fb, k_vol_x, k_vol_y, k_vol_w, k_vol_h, x0, y0, x1, y1)) return;
    // Filled width, rounded to the nearest pixel: level 0.25 gives 18.5 + 0.5 = 19 of 74.
    int n = (int)(g_vol_level * 74 + 0.5f);
    for (int y = y0; y < y1; y++) {
        uint32_t* row = fb_row(fb, y);
        int ry = y - k_vol_y;
        for (int x = x0; x < x1; x++) {
            int rx = x - k_vol_x;
            uint32_t px = 0;
            if (ry < k_mask_h && rx < k_mask_w) {
                uint32_t a = g_mask[ry][rx];
                uint32_t c = a; // blended from black towards white
                px = (c << 16) | (c << 8) | c;
            }
            // The bottom four rows are the level strip. The label ends at row 9, and the pixels
            // between are written black, so the bar is opaque.
            if (ry >= 17 && ry <= 20) px = rx < n ? 0xffffff : 0x45454d;
            row[x] = px;
        }
        g_copied.fetch_add((uint64_t)(x1 - x0) * 4, std::memory_order_relaxed);
    }
    // Remembered so that the thread pass redraws only when the level has moved.
    g_vol_drawn = g_vol_level;
}

void run_kind(overlay_layer& L, int f) {
    const overlay_fb& fb = g_fb[f];
    int x0, y0, x1, y1;
    switch (L.kind) {
    case OVK_BLIT:
    case OVK_BAND: {
        // The band is stored as drawn, so band_same can later tell whether the step screen has
        // moved it.
        if (L.kind == OVK_BAND) q_band(L.band);
        if (!clip_to_fb(fb, L.x, L.y, L.w, L.h, x0, y0, x1, y1)) return;
        for (int y = y0; y < y1; y++) {
            if (L.kind == OVK_BAND && !band_row_drawn(L.band, y)) continue;
            copy_px(fb_row(fb, y) + x0, L.pixels + (size_t)(y - L.y) * L.w + (x0 - L.x), x1 - x0);
        }
        break;
    }
    case OVK_VOLUME: draw_volume(f); break;
    case OVK_PAINT:
        if (L.paint)
            L.paint(reinterpret_cast<uint32_t*>(fb.mapping), (int)(fb.pitch / 4), (int)fb.height);
        break;
    }
}

// A layer already in this frame must be restored first, or its save would pick up its own pixels
// and the host's would be lost.
void draw_into(overlay_layer& L, int f) {
    save_under(L, f);
    L.drawn[f] = 1;
    run_kind(L, f);
    L.pending = 0;
}

// Widens d to take in the layer. {0, 0, 320, 13} and the volume bar's {228, 213, 302, 234} become
// {0, 0, 320, 234}.
void grow(dirty_rect& d, const overlay_layer& L) {
    if (d.x1 >= d.x2) {
        d = {L.x, L.y, L.x + L.w, L.y + L.h};
        return;
    }
    if (L.x < d.x1) d.x1 = L.x;
    if (L.y < d.y1) d.y1 = L.y;
    if (L.x + L.w > d.x2) d.x2 = L.x + L.w;
    if (L.y + L.h > d.y2) d.y2 = L.y + L.h;
}

// Draws (show 1) or takes down (show 0) one layer in the shown frame; 1 when the screen changed.
int draw_layer(int z, int show, dirty_rect& dirty) {
    if (g_shown < 0 || g_fd < 0) return 0;
    if (!map_fb(g_shown)) return 0;
    overlay_layer& L = g_layer[z];
    // A show that a popup or the live callback forbids turns into a take-down, so the layer can't
    // stay on screen by mistake.
    if (show && !g_msg_hidden && live_ok(L)) {
        if (L.drawn[g_shown]) restore(L, g_shown);
        draw_into(L, g_shown);
    } else {
        if (!L.drawn[g_shown]) return 0;
        restore(L, g_shown);
    }
    grow(dirty, L);
    return 1;
}

void report_now(drmModeClip c) {
    auto fn = drm_next().dirty_fb;
    // The rectangle is cut to the frame that is shown now, which for a batch may differ from the
    // one it was drawn in.
    if (g_shown < 0 || !fn || g_fd < 0) return;
    const overlay_fb& fb = g_fb[g_shown];
    if (c.x2 > fb.width) c.x2 = (uint16_t)fb.width;
    if (c.y2 > fb.height) c.y2 = (uint16_t)fb.height;
    if (c.x1 >= c.x2 || c.y1 >= c.y2) return;
    fn(g_fd, fb.id, &c, 1);
}

uint32_t area(const drmModeClip& c) { return (uint32_t)(c.x2 - c.x1) * (uint32_t)(c.y2 - c.y1); }

void dirty(const dirty_rect& d) {
    if (d.x1 >= d.x2 || d.y1 >= d.y2) return;
    drmModeClip c{(uint16_t)(d.x1 < 0 ? 0 : d.x1), (uint16_t)(d.y1 < 0 ? 0 : d.y1),
                  (uint16_t)d.x2, (uint16_t)d.y2};
    dirty_batch& b = t_batch;
    if (b.active) {
        for (int i = 0; i < b.count; i++) {
            drmModeClip& o = b.rects[i];
            drmModeClip bb{o.x1 < c.x1 ? o.x1 : c.x1, o.y1 < c.y1 ? o.y1 : c.y1,
                           o.x2 > c.x2 ? o.x2 : c.x2, o.y2 > c.y2 ? o.y2 : c.y2};
            // Two rectangles merge when their common box costs at most 2560 pixels more than both
            // apart. Two 320 x 13 strips at y 0 and 20 merge (10560 against 10880); at y 0 and 22
            // they don't (11200). With eight stored, the new one always joins the first, so the
            // array can't overflow.
            if (b.count >= 8 || area(o) + area(c) + 2560 >= area(bb)) {
                o = bb;
                return;
            }
        }
        b.rects[b.count++] = c;
        return;
    }
    report_now(c);
}

// Off-screen composition: draws go to the compose buffer, the dirty part is copied at the end.
int compose_begin() {
    if (g_shown < 0 || g_fd < 0 || !map_fb(g_shown)) return 0;
    overlay_fb& fb = g_fb[g_shown];
    size_t need = (size_t)fb.height * fb.pitch;
    if (g_compose_cap < need) {
        void* p = realloc(g_compose, need);
        if (!p) {
            zov_log("overlay: no compose buffer (%zu bytes) -- drawing on screen\n", need);
            return 0;
        }
        g_compose = static_cast<uint8_t*>(p);
        g_compose_cap = need;
    }
    // The whole frame is copied, because saving and restoring read and write through mapping and
    // need the current pixels there.
    memcpy(g_compose, fb.real, need);
    fb.mapping = g_compose;
    g_composing = g_shown;
    return 1;
}

// Copies only the changed rectangle, so take-downs and redraws in between never reach the screen.
// Every compose_begin needs this call before the lock is released, or later draws would go to the
// buffer instead of the frame.
void compose_end(const dirty_rect& d) {
    if (g_composing >= 0) {
        overlay_fb& fb = g_fb[g_composing];
        fb.mapping = fb.real;
        g_composing = -1;
        int x0, y0, x1, y1;
        if (d.x1 < d.x2 && clip_to_fb(fb, d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1, x0, y0, x1, y1))
            for (int y = y0; y < y1; y++)
                copy_px(reinterpret_cast<uint32_t*>(fb.real + (size_t)y * fb.pitch) + x0,
                        reinterpret_cast<uint32_t*>(g_compose + (size_t)y * fb.pitch) + x0,
                        x1 - x0);
    }
    dirty(d);
}

// Changes one layer below others. The enabled layers above that overlap it come off from the top,
// it is drawn or removed, then they go back on from the bottom up. Without this their saves would
// still hold its old pixels and bring them back later.
void recompose(int z, int show) {
    dirty_rect d{0, 0, 0, 0};
    compose_begin();
    overlay_layer& L = g_layer[z];
    for (int a = k_overlay_layers - 1; a > z; a--)
        if (g_layer[a].enabled && overlaps(g_layer[a], L)) draw_layer(a, 0, d);
    draw_layer(z, show, d);
    for (int a = z + 1; a < k_overlay_layers; a++)
        if (g_layer[a].enabled && overlaps(g_layer[a], L)) draw_layer(a, 1, d);
    compose_end(d);
    L.pending = 0;
}

bool band_same(const overlay_layer& L) {
    if (L.kind != OVK_BAND) return true;
    int b[3];
    q_band(b);
    return b[0] == L.band[0] && b[1] == L.band[1] && b[2] == L.band[2];
}

bool copyable(const overlay_layer& L) {
    return L.pixels && (L.kind == OVK_BLIT || (L.kind == OVK_BAND && band_same(L)));
}

// Copies part of a layer's stored picture straight to the screen; 0 when that is not allowed.
int blit_band(int z, int x, int y, int w, int h) {
    overlay_layer& L = g_layer[z];
    if (!copyable(L) || !L.enabled || L.pending) return 0;
    // The message is asked for directly as well, because g_msg_hidden only follows at the next
    // thread pass.
    if (g_msg_hidden || q_message()) return 0;
    if (g_shown < 0 || g_fd < 0 || !map_fb(g_shown)) return 0;
    if (!L.drawn[g_shown]) return 0;
    overlay_layer band{};
    band.x = x;
    band.y = y;
    band.w = w;
    band.h = h;
    for (int a = z + 1; a < k_overlay_layers; a++)
        if (g_layer[a].enabled && overlaps(g_layer[a], band)) return 0;
    if (w < 1 || h < 1) return 1;
    const overlay_fb& fb = g_fb[g_shown];
    int x0, y0, x1, y1;
    // Only what lies inside both the layer and the frame is ever written.
    if (clip_to_fb(fb, x, y, w, h, x0, y0, x1, y1)) {
        if (x0 < L.x) x0 = L.x;
        if (y0 < L.y) y0 = L.y;
        if (x1 > L.x + L.w) x1 = L.x + L.w;
        if (y1 > L.y + L.h) y1 = L.y + L.h;
        for (int r = y0; r < y1 && x0 < x1; r++) {
            if (L.kind == OVK_BAND && !band_row_drawn(L.band, r)) continue;
            copy_px(fb_row(fb, r) + x0, L.pixels + (size_t)(r - L.y) * L.w + (x0 - L.x), x1 - x0);
        }
    }
    dirty({x, y, x + w, y + h});
    return 1;
}

void update_locked(int z, const uint32_t* pixels, int show, int force_changed) {
    overlay_layer& L = g_layer[z];
    int d = 0, c = 0;
    size_t row_bytes = (size_t)L.w * 4;
    // Looks for the changed rows: d becomes the first and c one past the last. In a 13-row layer
    // with changes in rows 4 and 6, d is 4 and c is 7, so three rows are copied. has_picture
    // matters because the stored pixels start as zeros, which an all-black first picture would
    // equal. force_changed is for a caller that may have stored the picture already, where a
    // comparison would find no difference.
    if (show && pixels && L.enabled && copyable(L) && L.has_picture && !force_changed) {
        while (d < L.h && !memcmp(pixels + (size_t)d * L.w, L.pixels + (size_t)d * L.w, row_bytes))
            d++;
        if (d == L.h) return; // nothing changed: nothing drawn or reported
        c = L.h;
        while (c > d &&
               !memcmp(pixels + (size_t)(c - 1) * L.w, L.pixels + (size_t)(c - 1) * L.w, row_bytes))
            c--;
    }
    if (pixels && L.pixels) {
        memcpy(L.pixels, pixels, row_bytes * L.h);
        L.has_picture = 1;
    }
    if (show) {
        g_any_shown.store(1, std::memory_order_relaxed);
        if (L.live && !L.live()) {
            // Enabled but not drawn; the thread pass draws it once the callback says yes.
            L.enabled = 1;
            return;
        }
        // The host is flipping at the moment, so the picture waits for its next frame. If flips
        // stop, the thread pass draws it after 100 ms without one.
        if (L.enabled && pixels && L.kind == OVK_BLIT && !g_msg_hidden && !q_message() &&
            g_shown >= 0 && L.drawn[g_shown] && now_ms() - g_last_flip < 150) {
            L.pending = 1;
            return;
        }
    }
    if (c > d && blit_band(z, L.x, L.y + d, L.w, c - d)) return;
    // Hiding a layer that isn't enabled costs nothing. recompose goes by its show argument for
    // this layer, so enabled can be set afterwards.
    if (show || L.enabled) recompose(z, show);
    L.enabled = show;
}

void flush_batch_locked() {
    dirty_batch& b = t_batch;
    for (int i = 0; i < b.count; i++) report_now(b.rects[i]);
    b.count = 0;
}

// The volume bar's wish, from the screen queries (no lock).
int volume_wish() {
    int rs = q_riruve_select();
    int other = rs ? q_other_screen() : 0;
    int shift = g_shift.load(std::memory_order_relaxed);
    if (rs) {
        if (!shift) g_vol_audio = other ? 0 : q_audio();
    } else if (!shift) {
        g_vol_audio = 0;
    }
    return rs && !other && g_vol_audio == 1;
}

void screenshot_locked() {
    const char* path = zov_path(ZOV_PATH_SCREEN_RAW);
    bool ok = false;
    if (g_shown >= 0 && g_fd >= 0 && map_fb(g_shown)) {
        // Never through a link, FIFO or second name planted at the fixed name; the picture is the
        // user's screen, so for the user alone.
        int fd = zov_open_fixed(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            const overlay_fb& fb = g_fb[g_shown];
            ok = true;
            for (uint32_t y = 0; y < fb.height && ok; y++) {
                const uint8_t* row = fb.mapping + (size_t)y * fb.pitch;
                // Only the visible pixels are written, without the pitch padding: a 320 x 240
                // frame makes 307200 bytes. The inner loop goes on after short writes and
                // interrupted calls.
                size_t left = (size_t)fb.width * 4;
                while (left) {
                    ssize_t n = write(fd, row, left);
                    if (n <= 0) {
                        if (n < 0 && errno == EINTR) continue;
                        ok = false;
                        break;
                    }
                    row += n;
                    left -= (size_t)n;
                }
            }
            if (close(fd) != 0) ok = false;
        }
    }
    zov_log("overlay: screenshot %s\n", ok ? "ok" : "failed");
}

// Counts host pixels under the volume bar with a channel of 64 or more: 0x3f3f3f doesn't count,
// 0x400000 does. While the bar is drawn they come from its save, since the frame would show the
// bar itself.
int count_covered() {
    const overlay_layer& V = g_layer[k_overlay_volume_z];
    int n = 0;
    if (g_shown < 0 || !map_fb(g_shown)) return 0;
    const overlay_fb& fb = g_fb[g_shown];
    bool from_save = V.drawn[g_shown];
    for (int y = 0; y < k_vol_h; y++)
        for (int x = 0; x < k_vol_w; x++) {
            uint32_t px;
            if (from_save) {
                px = V.save[g_shown][(size_t)y * k_vol_w + x];
            } else {
                int sx = k_vol_x + x, sy = k_vol_y + y;
                if (sx >= (int)fb.width || sy >= (int)fb.height) continue;
                px = fb_row(fb, sy)[sx];
            }
            if (px & 0xc0c0c0) n++;
        }
    return n;
}

void* overlay_thread(void*) {
    for (;;) {
        usleep(50000);
        overlay_thread_pass();
    }
    return nullptr;
}

} // namespace

void overlay_track_fb(int fd, uint32_t width, uint32_t height, uint32_t bpp, uint32_t pitch,
                      uint32_t handle, uint32_t id) {
    (void)fd;
    // A pitch shorter than a row of pixels would make every copy run past the mapping.
    ensure_setup();
    zov_guard g(g_lock);
    // An id handed out again names a new buffer: the old entry's handle and mapping are stale.
    int f = find_fb(id);
    if (f >= 0) drop_fb_locked(f);
    // 234 rows is the lower edge of the volume bar, 213 + 21. The old entry is dropped before this
    // test, so an id reused for an unsuitable buffer isn't left behind.
    if (!id || height < 234 || width < 320 || bpp != 32 || pitch < width * 4) return;
    f = 0;
    while (f < k_max_fb && g_fb[f].id) f++;
    // With all slots taken the buffer stays untracked and is shown without layers.
    if (f == k_max_fb) return;
    g_fb[f] = overlay_fb{id, handle, width, height, pitch, 0, nullptr, nullptr};
    zov_log("overlay: track fb=%u %ux%u pitch=%u\n", id, width, height, pitch);
}

void overlay_forget_fb(uint32_t id) {
    ensure_setup();
    zov_guard g(g_lock);
    int f = find_fb(id);
    if (f < 0) return;
    drop_fb_locked(f);
    zov_log("overlay: forget fb=%u\n", id);
}

// The lock is held across the real flip, so no other thread can draw into either frame while
// g_shown changes.
int overlay_page_flip(int fd, uint32_t crtc, uint32_t fbid, uint32_t flags, void* user) {
    auto real = drm_next().page_flip;
    ensure_setup();
    zov_guard g(g_lock);
    if (!g_any_shown.load(std::memory_order_relaxed)) {
        // Nothing of ours is on screen: the call goes through untouched, but the display and the
        // shown frame are remembered, so a screenshot or a first show needs no further flip.
        g_fd = fd;
        g_shown = find_fb(fbid);
        g_last_flip = now_ms();
        return real ? real(fd, crtc, fbid, flags, user) : -1;
    }
    g_fd = fd;
    int f = find_fb(fbid);
    bool mapped = f >= 0 && map_fb(f);
    // A frame is cleaned when it leaves the screen, so layers are found here only when the shown
    // frame is flipped again. They must come off before being saved and drawn anew.
    if (f >= 0)
        for (int z = k_overlay_layers - 1; z >= 0; z--) restore(g_layer[z], f);
    if (mapped && !g_msg_hidden && !q_message())
        for (int z = 0; z < k_overlay_layers; z++) {
            overlay_layer& L = g_layer[z];
            if (L.enabled && live_ok(L)) draw_into(L, f);
        }
    g_last_flip = now_ms();
    int r = real ? real(fd, crtc, fbid, flags, user) : -1;
    // The outgoing frame gets its host pixels back after the flip, so the host doesn't find our
    // layers in it when it draws there again.
    if (g_shown >= 0 && g_shown != f)
        for (int z = k_overlay_layers - 1; z >= 0; z--) restore(g_layer[z], g_shown);
    // This becomes -1 for an untracked frame, and updates then only store their picture until a
    // tracked one is flipped in.
    g_shown = f;
    return r;
}

void overlay_update(int row, const uint32_t* pixels, int show) {
    int z = rows_layer_of(row);
    if (z < 0) return;
    ensure_setup();
    zov_guard g(g_lock);
    update_locked(z, pixels, show ? 1 : 0, 0);
}

// pixels is the layer's full picture, while the rectangle, in screen coordinates, only says which
// part changed.
void overlay_update_rect(int row, const uint32_t* pixels, int x, int y, int w, int h) {
    int z = rows_layer_of(row);
    if (z < 0) return;
    ensure_setup();
    zov_guard g(g_lock);
    overlay_layer& L = g_layer[z];
    // The rectangle is cut to the layer: with the layer at x 10, x 4 and w 20 become x 10 and w
    // 14.
    if (x < L.x) {
        w -= L.x - x;
        x = L.x;
    }
    if (x + w > L.x + L.w) w = L.x + L.w - x;
    if (y < L.y) {
        h -= L.y - y;
        y = L.y;
    }
    if (y + h > L.y + L.h) h = L.y + L.h - y;
    if (pixels && copyable(L) && L.enabled && !L.pending) {
        memcpy(L.pixels, pixels, (size_t)L.w * L.h * 4);
        L.has_picture = 1;
        if (blit_band(z, x, y, w, h)) return;
    }
    if (w >= 1 && h >= 1) update_locked(z, pixels, 1, 1);
}

void overlay_set_live(int row, overlay_live_fn fn) {
    int z = rows_layer_of(row);
    if (z < 0) return;
    ensure_setup();
    zov_guard g(g_lock);
    // Nothing is drawn here; a change of answer is picked up by the next flip or thread pass. The
    // callback runs with the lock held, so it must not call overlay functions that take it.
    g_layer[z].live = fn;
}

void overlay_batch_begin() { t_batch.active = 1; }

void overlay_batch_end() {
    // Batches don't nest: the first end closes the batch and reports what was gathered.
    t_batch.active = 0;
    if (!t_batch.count) return;
    zov_guard g(g_lock);
    flush_batch_locked();
}

int64_t overlay_peek(int x, int y) {
    zov_guard g(g_lock);
    if (x < 0 || y < 0 || g_shown < 0 || !map_fb(g_shown)) return -1;
    const overlay_fb& fb = g_fb[g_shown];
    if ((uint32_t)x >= fb.width || (uint32_t)y >= fb.height) return -1;
    return fb_row(fb, y)[x] & 0xffffff;
}

void overlay_shift(int held) { g_shift.store(held ? 1 : 0, std::memory_order_relaxed); }

// Clamps the knob value to 0-127 and scales it to 0-1, so 64 gives about 0.504. The time noted
// here keeps a covered bar visible for one second.
void overlay_note_k3(int value) {
    if (value < 0) value = 0;
    if (value > 127) value = 127;
    g_k3_time.store(now_ms(), std::memory_order_relaxed);
    zov_guard g(g_lock);
    g_vol_level = (float)value / 127.0f;
}

void overlay_thread_pass() {
    ensure_setup();
    // Removing the file both detects the request and uses it up, so one file gives one screenshot.
    if (unlink(zov_path(ZOV_PATH_SHOT)) == 0) {
        zov_guard g(g_lock);
        screenshot_locked();
    }
    // The queries and the text drawing come before the lock, so a page flip doesn't have to wait
    // for them.
    int wish = volume_wish();
    float level = q_volume();
    int popup = q_message() ? 1 : 0;
    build_mask();
    zov_guard g(g_lock);
    if (popup != g_msg_hidden) {
        dirty_rect d{0, 0, 0, 0};
        compose_begin();
        if (popup) {
            g_msg_hidden = 1;
            for (int z = k_overlay_layers - 1; z >= 0; z--) draw_layer(z, 0, d);
        } else {
            // Cleared before drawing, because draw_layer refuses to show anything while it is set.
            g_msg_hidden = 0;
            for (int z = 0; z < k_overlay_layers; z++)
                if (g_layer[z].enabled) draw_layer(z, 1, d);
        }
        compose_end(d);
    }
    if (!popup && now_ms() - g_last_flip >= 100)
        for (int z = 0; z < k_overlay_layers; z++)
            if (g_layer[z].enabled && g_layer[z].pending) recompose(z, 1);
    if (!popup && g_shown >= 0)
        for (int z = 0; z < k_overlay_layers; z++) {
            overlay_layer& L = g_layer[z];
            // Catches layers that were enabled while their callback said no, and draws them once
            // it says yes.
            if (L.enabled && L.live && !L.drawn[g_shown] && L.live()) recompose(z, 1);
        }
    // A negative level means there is none to read, and the last one is kept.
    if (level >= 0) g_vol_level = level > 1.0f ? 1.0f : level;
    if (wish && !popup) {
        // Up to two bright pixels are tolerated. The result is only renewed while the bar is
        // wanted and no popup is up.
        int covered = count_covered() > 2;
        if (covered != g_vol_covered) {
            g_vol_covered = covered;
            zov_log("overlay: vol covered=%d\n", covered);
        }
    }
    overlay_layer& V = g_layer[k_overlay_volume_z];
    // Over a covered area the bar appears only while shift is held or within a second of the knob
    // moving.
    int show = wish && (!g_vol_covered || g_shift.load(std::memory_order_relaxed) ||
                        now_ms() - g_k3_time.load(std::memory_order_relaxed) < 1000);
    if (show != V.enabled) {
        // Set before recomposing, and also during a popup: nothing is drawn then, but the bar
        // comes back with the other layers when the popup closes.
        V.enabled = show;
        if (show) g_any_shown.store(1, std::memory_order_relaxed);
        recompose(k_overlay_volume_z, show);
    } else if (show && g_vol_level != g_vol_drawn) {
        recompose(k_overlay_volume_z, 1);
    }
}

void overlay_init() {
    ensure_setup();
    if (zov_thread_start(overlay_thread, nullptr, "overlay") != 0) {
        zov_log("overlay: thread create failed\n");
        return;
    }
    zov_log("overlay: init (vol %d,%d %dx%d, mon 0,0 %dx%d, set 0,%d %dx%d)\n", 228, 213, 74, 21,
            320, 13, 13, 320, 227);
}

void overlay_shift_arrow(uint32_t* buffer, int w, int h, int x, int y) {
    // g grey edge, W white body, . black
    static const char* const k_rows[8] = {"...gg...", "..gWWg..", ".gWWWWg.", "gWWWWWWg",
                                          ".ggWWgg.", "..gWWg..", "..gWWg..", "..gWWg.."};
    if (!buffer) return;
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            int px = x + c, py = y + r;
            if (px < 0 || py < 0 || px >= w || py >= h) continue;
            char k = k_rows[r][c];
            // All 64 pixels are written, the dots as black, so the arrow has a solid background.
            // Pixels outside the buffer are skipped one by one, and w doubles as the row stride.
            buffer[(size_t)py * w + px] = k == 'W' ? 0xffffff : k == 'g' ? 0x808080 : 0;
        }
}

void overlay_set_services_for_test(const overlay_services* s) {
    zov_guard g(g_lock);
    if (s) g_test_svc = *s;
    g_use_test_svc = s != nullptr;
}

void overlay_set_paint_for_test(int z, overlay_paint_fn fn) {
    if (z < 0 || z >= k_overlay_layers) return;
    ensure_setup();
    zov_guard g(g_lock);
    // Kept apart from the layer as well, so the choice survives the layer setup that a test reset
    // runs.
    g_test_paint[z] = fn;
    g_layer[z].paint = fn ? fn : rows_paint_of(z);
}

void overlay_reset_for_test() {
    ensure_setup();
    zov_guard g(g_lock);
    for (int i = 0; i < k_max_fb; i++)
        if (g_fb[i].real) munmap(g_fb[i].real, (size_t)g_fb[i].height * g_fb[i].pitch);
    memset(g_fb, 0, sizeof g_fb);
    // Clears every drawn flag, so nothing tries to restore into the frames just unmapped.
    setup_layers();
    g_shown = -1;
    g_fd = -1;
    g_last_flip = -1000000;
    g_msg_hidden = 0;
    g_vol_level = 1.0f;
    g_vol_drawn = -1.0f;
    g_vol_covered = 0;
    g_vol_audio = 0;
    g_mask_ready.store(0);
    memset(g_mask, 0, sizeof g_mask);
    g_k3_time.store(-1000000);
    g_shift.store(0);
    g_any_shown.store(0);
    g_copied.store(0);
    t_batch = dirty_batch{};
}

uint64_t overlay_bytes_copied() { return g_copied.load(); }
