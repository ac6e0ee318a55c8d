// Display: three 320x240 XRGB8888 dumb framebuffers, drawn by the host (its title in the embedded
// font, through FreeType as the host's own text is) and flipped through libdrm, which the library
// interposes. Before drawing into a buffer again the host checks that it holds exactly what it
// drew there last (the library cleaned up after itself) and that nothing was written into the
// row padding or past the last row. Audio: periods through ALSA's "null" PCM.
#include "host/devices.h"

#include "host/record.h"

#include <alsa/asoundlib.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

extern "C" {
int drmOpen(const char* name, const char* busid);
int drmIoctl(int fd, unsigned long request, void* arg);
int drmModeAddFB(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp,
                 uint32_t pitch, uint32_t bo_handle, uint32_t* buf_id);
int drmModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, void* user_data);
int drmModeRmFB(int fd, uint32_t buf_id);
}

namespace {

constexpr uint32_t k_w = 320, k_nfb = 3, k_crtc = 31;
constexpr uint32_t k_canary = 0xa5c3a5c3;
constexpr unsigned long k_create_dumb = 0xc02064b2, k_map_dumb = 0xc01064b3;

struct create_dumb {
    uint32_t height, width, bpp, flags, handle, pitch;
    uint64_t size;
};
struct map_dumb {
    uint32_t handle, pad;
    uint64_t offset;
};

int g_fd = -1;
uint32_t g_fb[k_nfb];
uint32_t* g_px[k_nfb];
size_t g_map_size[k_nfb];
uint32_t* g_last[k_nfb]; // what the host drew into each buffer, to compare before drawing again
bool g_drawn[k_nfb];
uint32_t g_pitch;
uint32_t g_h = 240;
uint8_t g_title[24][k_w]; // coverage of the title text
std::atomic<int64_t> g_first_ns{0};
std::mutex g_lock;
std::condition_variable g_cv;
int g_requested, g_done;
uint32_t g_frame;
bool g_failed;

// The stock screen: a title bar, a 4x4 pad grid whose lit pad follows the frame, a level bar.
void draw(uint32_t* px, uint32_t frame) {
    for (uint32_t y = 0; y < g_h; y++)
        for (uint32_t x = 0; x < k_w; x++) {
            uint32_t c = 0x101820 + ((y / 4) << 8 & 0x3f00);
            if (y < 24) {
                uint32_t a = g_title[y][x];
                c = (0x20 + (0xff - 0x20) * a / 255) << 16 | (0x50 + (0xff - 0x50) * a / 255) << 8 |
                    (0xa0 + (0xff - 0xa0) * a / 255);
            } else if (y >= 220) c = (x < 40 + (frame * 37) % 260) ? 0x20c040 : 0x202020;
            else if (x >= 60 && x < 260 && y >= 30 && y < 210) {
                uint32_t pad = ((y - 30) / 45) * 4 + (x - 60) / 50;
                bool edge = (x - 60) % 50 < 3 || (y - 30) % 45 < 3;
                c = edge ? 0x000000 : pad == frame % 16 ? 0xf0a020 : 0x404860 + pad * 0x040404;
            }
            px[(size_t)y * (g_pitch / 4) + x] = c;
        }
}

// The title, rendered once from the font embedded in the image, as the host renders its text.
void render_title() {
    extern const uint8_t hs_site_font[] __asm__("hs_site_font");
    extern const uint8_t hs_site_font_end[] __asm__("hs_site_font_end");
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) != 0 ||
        FT_New_Memory_Face(lib, hs_site_font, hs_site_font_end - hs_site_font, 0, &face) != 0) {
        hs_record("display: font not opened");
        return;
    }
    FT_Set_Char_Size(face, 0, 15 * 64, 72, 72);
    int pen = 8;
    for (const char* p = "ZOR Riruve  Pads"; *p; p++) {
        if (FT_Load_Char(face, (unsigned char)*p, FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot g = face->glyph;
        for (int r = 0; r < (int)g->bitmap.rows; r++)
            for (int c = 0; c < (int)g->bitmap.width; c++) {
                int y = 18 - g->bitmap_top + r, x = pen + g->bitmap_left + c;
                if (y >= 0 && y < 24 && x >= 0 && x < (int)k_w)
                    g_title[y][x] = g->bitmap.buffer[r * g->bitmap.pitch + c];
            }
        pen += (int)(g->advance.x >> 6);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    hs_record("display: title drawn with the embedded font, %d px wide", pen - 8);
}

// Row padding and the bytes after the last row up to the end of the page are the host's canary.
void fill_canary(uint32_t i) {
    auto* b = reinterpret_cast<uint8_t*>(g_px[i]);
    for (uint32_t y = 0; y < g_h; y++)
        for (uint32_t o = k_w * 4; o + 4 <= g_pitch; o += 4)
            memcpy(b + (size_t)y * g_pitch + o, &k_canary, 4);
    for (size_t o = (size_t)g_pitch * g_h; o + 4 <= g_map_size[i]; o += 4) memcpy(b + o, &k_canary, 4);
}

int g_canary_reported[k_nfb];

void check_canary(uint32_t i) {
    auto* b = reinterpret_cast<const uint8_t*>(g_px[i]);
    size_t bad = 0, first = 0;
    auto at = [&](size_t o) {
        uint32_t w;
        memcpy(&w, b + o, 4);
        if (w != k_canary && !bad++) first = o;
    };
    for (uint32_t y = 0; y < g_h; y++)
        for (uint32_t o = k_w * 4; o + 4 <= g_pitch; o += 4) at((size_t)y * g_pitch + o);
    for (size_t o = (size_t)g_pitch * g_h; o + 4 <= g_map_size[i]; o += 4) at(o);
    if (bad && !g_canary_reported[i]++)
        hs_record("display canary broken fb=%u words=%zu first=row %zu byte %zu", g_fb[i], bad,
                  first / g_pitch, first % g_pitch);
}

// Before the host draws into a buffer again, it must hold what the host drew there last.
void check_clean(uint32_t i) {
    if (!g_drawn[i]) return;
    int first = -1, last = -1;
    for (uint32_t y = 0; y < g_h; y++)
        if (memcmp(g_px[i] + (size_t)y * (g_pitch / 4), g_last[i] + (size_t)y * k_w, k_w * 4) != 0) {
            if (first < 0) first = (int)y;
            last = (int)y;
        }
    if (first < 0) hs_record("display reuse fb=%u clean=1", g_fb[i]);
    else hs_record("display reuse fb=%u clean=0 rows=%d-%d", g_fb[i], first, last);
}

// With HOSTSIM_FRAMES set, the host keeps its own picture of each flip beside the stub's copy.
void keep_drawn(uint32_t i, uint32_t flip_no) {
    const char* dir = getenv("HOSTSIM_FRAMES");
    if (!dir) return;
    char path[512];
    snprintf(path, sizeof path, "%s/drawn-%03u.raw", dir, flip_no);
    FILE* f = fopen(path, "we");
    if (!f) return;
    fwrite(g_last[i], 4, (size_t)k_w * g_h, f);
    fclose(f);
}

uint32_t g_shown = 0;

void flip_one() {
    uint32_t i = g_frame % k_nfb;
    check_canary(i);
    check_clean(i);
    draw(g_px[i], g_frame);
    for (uint32_t y = 0; y < g_h; y++)
        memcpy(g_last[i] + (size_t)y * k_w, g_px[i] + (size_t)y * (g_pitch / 4), k_w * 4);
    g_drawn[i] = true;
    keep_drawn(i, g_frame + 1);
    int r = drmModePageFlip(g_fd, k_crtc, g_fb[i], 0, nullptr);
    if (g_frame == 0) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        g_first_ns = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
    }
    hs_record("display flip frame=%u fb=%u result=%d", g_frame, g_fb[i], r);
    g_shown = i;
    g_frame++;
}

// A dumb buffer for slot i, mapped and registered; false when the display cannot have one.
bool new_buffer(uint32_t i) {
    create_dumb c{};
    c.width = k_w;
    c.height = g_h;
    c.bpp = 32;
    if (drmIoctl(g_fd, k_create_dumb, &c) != 0) {
        hs_record("display: create_dumb failed errno=%d", errno);
        return false;
    }
    map_dumb m{};
    m.handle = c.handle;
    drmIoctl(g_fd, k_map_dumb, &m);
    // The whole last page too: the bytes after the buffer are part of the canary.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    g_map_size[i] = (c.size + page - 1) / page * page;
    void* p = mmap(nullptr, g_map_size[i], PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, (off_t)m.offset);
    if (p == MAP_FAILED) {
        hs_record("display: mmap failed errno=%d", errno);
        return false;
    }
    g_px[i] = static_cast<uint32_t*>(p);
    g_pitch = c.pitch;
    if (!g_last[i]) g_last[i] = static_cast<uint32_t*>(calloc((size_t)k_w * g_h, 4));
    g_drawn[i] = false;
    g_canary_reported[i] = 0;
    fill_canary(i);
    int r = drmModeAddFB(g_fd, k_w, g_h, 24, 32, c.pitch, c.handle, &g_fb[i]);
    hs_record("display addfb fb=%u result=%d", g_fb[i], r);
    return r == 0;
}

// Buffers the host removed: whatever they held then is theirs alone from then on.
struct retired {
    uint32_t fb;
    uint32_t* px;
    uint32_t* copy;
    size_t size;
};
retired g_retired[8];
int g_nretired;

void* fail() {
    std::lock_guard<std::mutex> l(g_lock);
    g_failed = true;
    g_cv.notify_all();
    return nullptr;
}

void* display_main(void*) {
    pthread_setname_np(pthread_self(), "display");
    render_title();
    if (const char* h = getenv("HOSTSIM_FB_HEIGHT")) g_h = (uint32_t)atoi(h);
    if (g_h < 1 || g_h > 240) g_h = 240;
    g_fd = drmOpen("hostsim", nullptr);
    for (uint32_t i = 0; i < k_nfb; i++)
        if (!new_buffer(i)) return fail();
    std::unique_lock<std::mutex> l(g_lock);
    flip_one();
    g_cv.notify_all();
    for (;;) {
        g_cv.wait(l, [] { return g_requested > g_done; });
        while (g_done < g_requested) {
            flip_one();
            g_done++;
        }
        g_cv.notify_all();
    }
    return nullptr;
}

snd_pcm_t* g_pcm;
FILE* g_kept;
bool g_dropped;
std::mutex g_alock;
std::condition_variable g_acv;
int g_arequested, g_adone;
// Periods from here on are written at the device's pace (256 frames at 48 kHz each), as a
// playing device takes them, instead of as fast as the null PCM takes them.
int g_apaced_from = -1;
timespec g_apace_start;

void pace_period(int index) {
    if (g_apaced_from < 0 || index < g_apaced_from) return;
    const long long ns = (long long)(index - g_apaced_from) * 256 * 1000000000LL / 48000;
    timespec due = g_apace_start;
    due.tv_sec += (time_t)(ns / 1000000000LL);
    due.tv_nsec += (long)(ns % 1000000000LL);
    if (due.tv_nsec >= 1000000000L) due.tv_sec++, due.tv_nsec -= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

void* audio_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    const char* kind = getenv("HOSTSIM_PCM");
    const bool file = kind && !strcmp(kind, "file");
    int r = snd_pcm_open(&g_pcm, file ? "file:FILE=/tmp/pcm-out.raw,FORMAT=raw" : "null",
                         SND_PCM_STREAM_PLAYBACK, 0);
    if (r == 0) r = snd_pcm_set_params(g_pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 100000);
    if (r != 0) g_pcm = nullptr;
    if (file) g_kept = fopen("/tmp/pcm-host.raw", "we");
    hs_record("audio open %s result=%d", file ? "file" : "null", r);
    static int16_t period[256 * 2];
    uint32_t n = 0;
    std::unique_lock<std::mutex> l(g_alock);
    for (;;) {
        g_acv.wait(l, [] { return g_arequested > g_adone; });
        while (g_adone < g_arequested) {
            pace_period(g_adone);
            for (int i = 0; i < 256; i++)
                period[2 * i] = period[2 * i + 1] = (int16_t)(8000 * sin((n * 256 + i) * 0.0577));
            snd_pcm_sframes_t w = g_pcm ? snd_pcm_writei(g_pcm, period, 256) : -1;
            if (w > 0 && g_kept) {
                fwrite(period, 4, (size_t)w, g_kept);
                fflush(g_kept);
            }
            if (g_dropped && g_pcm) {
                // ALSA's own answer, called past every interposer, for the same write.
                using writei_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
                void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
                auto direct = alsa ? reinterpret_cast<writei_fn>(dlsym(alsa, "snd_pcm_writei")) : nullptr;
                hs_record("audio period n=%u wrote=%ld alsa=%ld", n++, (long)w,
                          direct ? (long)direct(g_pcm, period, 256) : 0L);
            } else {
                    hs_record("audio period n=%u wrote=%ld sample1=%d", n++, (long)w, period[2]);
            }
            g_adone++;
        }
        g_acv.notify_all();
    }
    return nullptr;
}

} // namespace

void display_start() {
    pthread_t t;
    pthread_create(&t, nullptr, display_main, nullptr);
    pthread_detach(t);
}

void display_wait_first() {
    std::unique_lock<std::mutex> l(g_lock);
    g_cv.wait(l, [] { return g_frame > 0 || g_failed; });
}

void display_flip(int count) {
    std::unique_lock<std::mutex> l(g_lock);
    if (g_failed) return;
    g_requested += count;
    g_cv.notify_all();
    g_cv.wait(l, [] { return g_done >= g_requested; });
}

int64_t display_first_flip_ns() { return g_first_ns; }

int display_keep_shown(const char* path, uint32_t* frame) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_frame) return -1;
    FILE* f = fopen(path, "we");
    if (!f) return -1;
    size_t n = fwrite(g_last[g_shown], 4, (size_t)k_w * g_h, f);
    fclose(f);
    *frame = g_frame; // the flip number of the shown picture (flips count from 1)
    return n == (size_t)k_w * g_h ? 0 : -1;
}

void display_check_canaries() {
    std::lock_guard<std::mutex> l(g_lock);
    for (uint32_t i = 0; i < k_nfb; i++)
        if (g_px[i]) check_canary(i);
    for (int k = 0; k < g_nretired; k++) {
        const retired& r = g_retired[k];
        hs_record("display retired fb=%u untouched=%d", r.fb, memcmp(r.px, r.copy, r.size) == 0 ? 1 : 0);
    }
}

int display_refb(uint32_t i) {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_failed || i >= k_nfb || !g_px[i] || g_nretired >= 8) return -1;
    const uint32_t old = g_fb[i];
    int r = drmModeRmFB(g_fd, old);
    if (r == 0) {
        // Nobody may draw into it any more: kept mapped, with a copy to compare at the end.
        retired& k = g_retired[g_nretired++];
        k.fb = old;
        k.px = g_px[i];
        k.size = g_map_size[i];
        k.copy = static_cast<uint32_t*>(malloc(k.size));
        if (k.copy) memcpy(k.copy, k.px, k.size);
        else g_nretired--;
        if (!new_buffer(i)) r = -1;
    }
    hs_record("display refb index=%u old=%u new=%u result=%d", i, old, g_fb[i], r);
    return r;
}

uint32_t display_height() { return g_h; }

void audio_start() {
    pthread_t t;
    pthread_create(&t, nullptr, audio_main, nullptr);
    pthread_detach(t);
}

void audio_periods(int count) {
    std::unique_lock<std::mutex> l(g_alock);
    g_arequested += count;
    g_acv.notify_all();
    g_acv.wait(l, [] { return g_adone >= g_arequested; });
}

void audio_periods_paced(int count) {
    std::unique_lock<std::mutex> l(g_alock);
    g_apaced_from = g_arequested;
    clock_gettime(CLOCK_MONOTONIC, &g_apace_start);
    g_arequested += count;
    g_acv.notify_all();
    g_acv.wait(l, [] { return g_adone >= g_arequested; });
    g_apaced_from = -1;
}

void audio_close() {
    std::unique_lock<std::mutex> l(g_alock);
    int r = g_pcm ? snd_pcm_close(g_pcm) : -1;
    g_pcm = nullptr;
    hs_record("audio close result=%d", r);
}

void audio_drop() {
    std::unique_lock<std::mutex> l(g_alock);
    int r = g_pcm ? snd_pcm_drop(g_pcm) : -1;
    g_dropped = true;
    hs_record("audio drop result=%d", r);
}
