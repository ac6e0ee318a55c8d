/* A stand-in libdrm.so.2 for the host double: dumb buffers live in one memfd, so the ioctl that
   maps a dumb buffer plus mmap on the display fd give anyone the pixels the host drew. Flips and
   dirty rectangles are recorded in HOSTSIM_DRM_RECORD (default /tmp/hostsim-drm.txt). */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define API __attribute__((visibility("default")))

enum { k_create_dumb = 0xc02064b2u, k_map_dumb = 0xc01064b3u, k_destroy_dumb = 0xc00464b4u };

/* The caller's ioctl argument is read and written through these structs, so field order and widths
   must stay as the kernel interface has them. */
struct create_dumb { uint32_t height, width, bpp, flags, handle, pitch; uint64_t size; };
struct map_dumb { uint32_t handle, pad; uint64_t offset; };
typedef struct { uint16_t x1, y1, x2, y2; } clip_rect;

/* Handles and framebuffer ids count from 1, as 0 means none; hence the extra element in both
   tables. */
#define MAX_BUF 8
static struct { uint64_t offset, size; } g_buf[MAX_BUF + 1];
static struct { uint32_t handle, width, height, pitch; } g_fb[MAX_BUF + 1]; /* handle 0: free */
static uint32_t g_nbuf, g_flips;
/* End of the last buffer in the memfd; the next one starts at or after it. */
static uint64_t g_end;
static int g_fd = -1;
/* Guards the tables, the counters and the record file. rec and keep_frame take no lock themselves
   and rely on their callers holding it. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static FILE* g_rec;

/* Opens the record on first use, emptying an older one. If that fails the line is dropped and the
   next call tries again. Each line is flushed so that a reader can follow while the host runs. */
static void rec(const char* fmt, ...) {
    if (!g_rec) {
        const char* p = getenv("HOSTSIM_DRM_RECORD");
        g_rec = fopen(p ? p : "/tmp/hostsim-drm.txt", "we");
        if (!g_rec) return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_rec, fmt, ap);
    va_end(ap);
    fputc('\n', g_rec);
    fflush(g_rec);
}

/* Every open returns the same descriptor, so buffers made through one open are visible through the
   next. */
API int drmOpen(const char* name, const char* busid) {
    (void)busid;
    pthread_mutex_lock(&g_lock);
    if (g_fd < 0) g_fd = memfd_create("dumb-buffers", MFD_CLOEXEC);
    rec("open %s fd=%d", name ? name : "(null)", g_fd);
    pthread_mutex_unlock(&g_lock);
    return g_fd;
}

/* Leaves the descriptor open: other openers share its number, and the pixels live behind it. */
API int drmClose(int fd) { (void)fd; return 0; }

API int drmIoctl(int fd, unsigned long request, void* arg) {
    int r = 0;
    pthread_mutex_lock(&g_lock);
    if (fd != g_fd || !arg) {
        errno = EBADF;
        r = -1;
    } else if (request == k_create_dumb) {
        struct create_dumb* c = arg;
        /* Handles are not reused, so eight creations is the limit for the life of the process,
           even when the host destroys buffers in between. */
        if (g_nbuf >= MAX_BUF || !c->width || !c->height || c->bpp != 32) {
            errno = EINVAL;
            r = -1;
        } else {
            /* HOSTSIM_DRM_PITCH_PAD: bytes of padding after each row, as some drivers give. */
            const char* pad = getenv("HOSTSIM_DRM_PITCH_PAD");
            /* The padding is rounded down to whole pixels: a width of 320 with a pad of 10 gives
               1280 + 8 = 1288. */
            c->pitch = c->width * 4 + (pad ? (uint32_t)atoi(pad) / 4 * 4 : 0);
            c->size = (uint64_t)c->pitch * c->height;
            /* mmap needs a page-aligned offset, so each buffer starts on a 4096-byte boundary:
               after an end of 309120 the next starts at 311296. */
            uint64_t off = (g_end + 4095) & ~4095ull;
            /* The file only grows here, which leaves existing mappings valid. The handle count and
               the end move only after success, so a failed call uses up no slot. */
            if (ftruncate(fd, (off_t)(off + c->size)) != 0) {
                r = -1;
            } else {
                c->handle = ++g_nbuf;
                g_buf[c->handle].offset = off;
                g_buf[c->handle].size = c->size;
                g_end = off + c->size;
                rec("create_dumb handle=%u %ux%u pitch=%u", c->handle, c->width, c->height, c->pitch);
            }
        }
    } else if (request == k_map_dumb) {
        struct map_dumb* m = arg;
        if (!m->handle || m->handle > g_nbuf) {
            errno = EINVAL;
            r = -1;
        } else {
            /* This is the real offset in the memfd, so the caller's mmap on the display descriptor
               works without further translation. */
            m->offset = g_buf[m->handle].offset;
        }
    } else if (request == k_destroy_dumb) {
        /* buffers live until exit */
    } else {
        errno = ENOTTY;
        r = -1;
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

API int drmModeAddFB(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp,
                     uint32_t pitch, uint32_t bo_handle, uint32_t* buf_id) {
    int r = 0;
    pthread_mutex_lock(&g_lock);
    /* As a kernel does, an id given back is handed out again: the lowest free one. */
    uint32_t id = 1;
    while (id <= MAX_BUF && g_fb[id].handle) id++;
    /* An id of 9 means all eight are taken. The size is computed in 64 bits so that a large pitch
       times height cannot wrap and pass the check. */
    if (fd != g_fd || !buf_id || !bo_handle || bo_handle > g_nbuf || id > MAX_BUF ||
        (uint64_t)pitch * height > g_buf[bo_handle].size) {
        errno = EINVAL;
        r = -1;
    } else {
        *buf_id = id;
        g_fb[*buf_id].handle = bo_handle;
        g_fb[*buf_id].width = width;
        g_fb[*buf_id].height = height;
        g_fb[*buf_id].pitch = pitch;
        rec("addfb id=%u handle=%u %ux%u depth=%u bpp=%u pitch=%u", *buf_id, bo_handle, width,
            height, depth, bpp, pitch);
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

API int drmModeRmFB(int fd, uint32_t id) {
    int r = 0;
    pthread_mutex_lock(&g_lock);
    if (fd != g_fd || !id || id > MAX_BUF || !g_fb[id].handle) {
        errno = EINVAL;
        r = -1;
    } else {
        /* Zeroing the handle is what frees the id; the buffer and its pixels stay. */
        memset(&g_fb[id], 0, sizeof g_fb[id]);
        rec("rmfb id=%u", id);
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

/* With HOSTSIM_FRAMES set to a folder, every flipped frame is also kept there as raw rows. */
static void keep_frame(uint32_t id) {
    const char* dir = getenv("HOSTSIM_FRAMES");
    if (!dir) return;
    char path[512];
    snprintf(path, sizeof path, "%s/flip-%03u.raw", dir, g_flips);
    FILE* f = fopen(path, "we");
    if (!f) return;
    /* drmModeAddFB checked that pitch times height fits the buffer, so this mapping stays within
       it. Rows are then written at width x 4 bytes, without the padding. */
    size_t n = (size_t)g_fb[id].pitch * g_fb[id].height;
    uint8_t* p = mmap(NULL, n, PROT_READ, MAP_SHARED, g_fd, (off_t)g_buf[g_fb[id].handle].offset);
    if (p != MAP_FAILED) {
        for (uint32_t y = 0; y < g_fb[id].height; y++)
            fwrite(p + (size_t)y * g_fb[id].pitch, 4, g_fb[id].width, f);
        munmap(p, n);
    }
    fclose(f);
}

API int drmModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, void* user_data) {
    (void)user_data;
    int r = 0;
    pthread_mutex_lock(&g_lock);
    if (fd != g_fd || !fb_id || fb_id > MAX_BUF || !g_fb[fb_id].handle) {
        errno = EINVAL;
        r = -1;
    } else {
        /* Counted before keep_frame runs, so the first file is flip-001 and its number matches n
           in the record. */
        g_flips++;
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        /* Wall-clock nanoseconds, taken before the frame is saved so that the file writing doesn't
           shift the time. */
        rec("flip n=%u crtc=%u fb=%u flags=%u t=%lld", g_flips, crtc_id, fb_id, flags,
            (long long)t.tv_sec * 1000000000ll + t.tv_nsec);
        keep_frame(fb_id);
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

/* Succeeds whatever the descriptor or id, and records both as given; a null clip list records
   nothing. */
API int drmModeDirtyFB(int fd, uint32_t fb_id, clip_rect* clips, uint32_t num_clips) {
    pthread_mutex_lock(&g_lock);
    for (uint32_t i = 0; clips && i < num_clips; i++)
        rec("dirty fd=%d fb=%u %u,%u-%u,%u", fd, fb_id, clips[i].x1, clips[i].y1, clips[i].x2,
            clips[i].y2);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
