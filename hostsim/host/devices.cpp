// Display: three 320x240 XRGB8888 dumb framebuffers, drawn by the host and flipped through
// libdrm (which the library interposes). Audio: periods through ALSA's "null" PCM.
#include "host/devices.h"

#include "host/record.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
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
}

namespace {

constexpr uint32_t k_w = 320, k_h = 240, k_nfb = 3, k_crtc = 31;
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
uint32_t g_pitch;
std::atomic<int64_t> g_first_ns{0};
std::mutex g_lock;
std::condition_variable g_cv;
int g_requested, g_done;
uint32_t g_frame;
bool g_failed;

// The stock screen: a title bar, a 4x4 pad grid whose lit pad follows the frame, a level bar.
void draw(uint32_t* px, uint32_t frame) {
    for (uint32_t y = 0; y < k_h; y++)
        for (uint32_t x = 0; x < k_w; x++) {
            uint32_t c = 0x101820 + ((y / 4) << 8 & 0x3f00);
            if (y < 24) c = 0x2050a0;
            else if (y >= 220) c = (x < 40 + (frame * 37) % 260) ? 0x20c040 : 0x202020;
            else if (x >= 60 && x < 260 && y >= 30 && y < 210) {
                uint32_t pad = ((y - 30) / 45) * 4 + (x - 60) / 50;
                bool edge = (x - 60) % 50 < 3 || (y - 30) % 45 < 3;
                c = edge ? 0x000000 : pad == frame % 16 ? 0xf0a020 : 0x404860 + pad * 0x040404;
            }
            px[(size_t)y * (g_pitch / 4) + x] = c;
        }
}

void flip_one() {
    uint32_t i = g_frame % k_nfb;
    draw(g_px[i], g_frame);
    int r = drmModePageFlip(g_fd, k_crtc, g_fb[i], 0, nullptr);
    if (g_frame == 0) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        g_first_ns = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
    }
    hs_record("display flip frame=%u fb=%u result=%d", g_frame, g_fb[i], r);
    g_frame++;
}

void* fail() {
    std::lock_guard<std::mutex> l(g_lock);
    g_failed = true;
    g_cv.notify_all();
    return nullptr;
}

void* display_main(void*) {
    pthread_setname_np(pthread_self(), "display");
    g_fd = drmOpen("hostsim", nullptr);
    for (uint32_t i = 0; i < k_nfb; i++) {
        create_dumb c{};
        c.width = k_w;
        c.height = k_h;
        c.bpp = 32;
        if (drmIoctl(g_fd, k_create_dumb, &c) != 0) {
            hs_record("display: create_dumb failed errno=%d", errno);
            return fail();
        }
        map_dumb m{};
        m.handle = c.handle;
        drmIoctl(g_fd, k_map_dumb, &m);
        void* p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, (off_t)m.offset);
        if (p == MAP_FAILED) {
            hs_record("display: mmap failed errno=%d", errno);
            return fail();
        }
        g_px[i] = static_cast<uint32_t*>(p);
        g_pitch = c.pitch;
        int r = drmModeAddFB(g_fd, k_w, k_h, 24, 32, c.pitch, c.handle, &g_fb[i]);
        hs_record("display addfb fb=%u result=%d", g_fb[i], r);
    }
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
std::mutex g_alock;
std::condition_variable g_acv;
int g_arequested, g_adone;

void* audio_main(void*) {
    pthread_setname_np(pthread_self(), "audio");
    int r = snd_pcm_open(&g_pcm, "null", SND_PCM_STREAM_PLAYBACK, 0);
    if (r == 0) r = snd_pcm_set_params(g_pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 100000);
    hs_record("audio open null result=%d", r);
    static int16_t period[256 * 2];
    uint32_t n = 0;
    std::unique_lock<std::mutex> l(g_alock);
    for (;;) {
        g_acv.wait(l, [] { return g_arequested > g_adone; });
        while (g_adone < g_arequested) {
            for (int i = 0; i < 256; i++)
                period[2 * i] = period[2 * i + 1] = (int16_t)(8000 * sin((n * 256 + i) * 0.0577));
            snd_pcm_sframes_t w = g_pcm ? snd_pcm_writei(g_pcm, period, 256) : -1;
            hs_record("audio period n=%u wrote=%ld", n++, (long)w);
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
