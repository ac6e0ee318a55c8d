// The WAV fold: parse, sum the passes modulo the loop, clamp, and replace the file atomically.
#include "sampling/wavfold.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void say(char* msg, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char* msg, size_t size, const char* fmt, ...) {
    if (!msg || !size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
}

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// One little-endian PCM sample, sign-extended.
int64_t pcm_at(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= (uint32_t)p[i] << (8 * i);
    const int shift = 32 - 8 * bytes;
    return (int64_t)((int32_t)(v << shift) >> shift);
}

int write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 1) {
            if (w < 0 && errno == EINTR) continue;
            if (w == 0) errno = EIO;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// The directory that holds path, synced so the rename survives a power cut; failures ignored.
void sync_dir(const char* path) {
    char dir[4096];
    const char* slash = strrchr(path, '/');
    if (!slash) return;
    size_t n = (size_t)(slash - path);
    if (n == 0) n = 1; // the root
    if (n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = 0;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int read_whole(const char* path, uint8_t** out, size_t* size, mode_t* mode) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 44 || st.st_size > k_wavfold_max_bytes) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const size_t n = (size_t)st.st_size;
    uint8_t* buf = static_cast<uint8_t*>(malloc(n));
    if (!buf) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    if (got != n) {
        free(buf);
        errno = EIO;
        return -1;
    }
    *out = buf;
    *size = n;
    *mode = st.st_mode;
    return 0;
}

struct fold_job {
    uint8_t* file = nullptr;
    void* sum = nullptr;
    uint8_t* image = nullptr;
    ~fold_job() {
        free(file);
        free(sum);
        free(image);
    }
};

} // namespace

int wavfold(const char* path, int64_t L, int channels, int rate, int bits, float* preview,
            int64_t preview_frames, wavfold_result* result, char* msg, size_t msg_size) {
    wavfold_result res{};
    if (result) *result = res;
    if (msg && msg_size) msg[0] = 0;
    if (L < 1) {
        say(msg, msg_size, "bad L %ld", (long)L);
        return -1;
    }
    if (!path) {
        say(msg, msg_size, "read: %s", strerror(EINVAL));
        return -1;
    }
    fold_job job;
    size_t size = 0;
    mode_t mode = 0;
    if (read_whole(path, &job.file, &size, &mode) != 0) {
        say(msg, msg_size, "read: %s", strerror(errno));
        return -1;
    }
    const uint8_t* f = job.file;
    if (memcmp(f, "RIFF", 4) != 0 || memcmp(f + 8, "WAVE", 4) != 0) {
        say(msg, msg_size, "not RIFF/WAVE");
        return -1;
    }
    size_t fmt_at = 0, fmt_size = 0, data_at = 0, data_size = 0;
    bool have_fmt = false, have_data = false;
    for (size_t pos = 12; size >= 20 && pos + 8 <= size;) {
        const uint32_t sz = u32(f + pos + 4);
        if ((uint64_t)pos + 8 + sz > size) {
            say(msg, msg_size, "chunk %.4s size %ld past the end", (const char*)(f + pos), (long)sz);
            return -1;
        }
        if (!have_fmt && memcmp(f + pos, "fmt ", 4) == 0 && sz >= 16) {
            have_fmt = true, fmt_at = pos + 8, fmt_size = sz;
        } else if (!have_data && memcmp(f + pos, "data", 4) == 0) {
            have_data = true, data_at = pos, data_size = sz;
        }
        pos = (pos + 8 + sz + 1) & ~(size_t)1;
    }
    if (!have_fmt || !have_data) {
        say(msg, msg_size, "no fmt/data chunk");
        return -1;
    }
    const uint8_t* fm = f + fmt_at;
    int tag = u16(fm);
    const int c = u16(fm + 2);
    const uint32_t file_rate = u32(fm + 4);
    const long align = u16(fm + 12);
    const int b = u16(fm + 14);
    if (tag == 0xFFFE) tag = fmt_size >= 40 ? u16(fm + 24) : -1;
    const bool pcm_ok = tag == 1 && (b == 16 || b == 24 || b == 32);
    const bool float_ok = tag == 3 && b == 32;
    if ((!pcm_ok && !float_ok) || c < 1 || c > 8 || align != (long)c * b / 8) {
        say(msg, msg_size, "format tag=%d ch=%d bits=%d align=%ld not supported", tag, c, b, align);
        return -1;
    }
    if ((channels && channels != c) || (rate && (uint32_t)rate != file_rate) || (bits && bits != b)) {
        say(msg, msg_size, "format ch=%d rate=%ld bits=%d, take says ch=%d rate=%d bits=%d", c,
            (long)file_rate, b, channels, rate, bits);
        return -1;
    }
    res.channels = c, res.rate = (int32_t)file_rate, res.bits = b, res.is_float = float_ok ? 1 : 0;
    const int64_t F = (int64_t)(data_size / (size_t)align);
    res.frames = F;
    if (result) *result = res;
    if (F <= L) return 1;
    res.passes = (int32_t)((F + L - 1) / L);

    const int bytes = b / 8;
    const size_t slots = (size_t)L * (size_t)c;
    job.sum = calloc(slots, 8);
    if (!job.sum) {
        say(msg, msg_size, "read: %s", strerror(ENOMEM));
        return -1;
    }
    const uint8_t* d = f + data_at + 8;
    const size_t total = (size_t)F * (size_t)c;
    int64_t* isum = static_cast<int64_t*>(job.sum);
    double* fsum = static_cast<double*>(job.sum);
    for (size_t i = 0, slot = 0; i < total; i++) {
        if (float_ok) {
            float v;
            memcpy(&v, d + 4 * i, 4);
            fsum[slot] += v;
        } else {
            isum[slot] += pcm_at(d + (size_t)bytes * i, bytes);
        }
        if (++slot == slots) slot = 0;
    }

    const uint64_t U = (uint64_t)slots * (uint64_t)bytes;
    size_t old_end = data_at + 8 + data_size;
    if ((data_size & 1) && old_end < size) old_end++;
    const size_t out_size = data_at + 8 + (size_t)U + (U & 1) + (size - old_end);
    if (U > 0xffffffffull || out_size - 8 > 0xffffffffull) {
        say(msg, msg_size, "format tag=%d ch=%d bits=%d align=%ld not supported", tag, c, b, align);
        return -1;
    }
    job.image = static_cast<uint8_t*>(malloc(out_size));
    if (!job.image) {
        say(msg, msg_size, "read: %s", strerror(ENOMEM));
        return -1;
    }
    uint8_t* o = job.image;
    memcpy(o, f, data_at);
    memcpy(o + data_at, "data", 4);
    put32(o + data_at + 4, (uint32_t)U);
    uint8_t* od = o + data_at + 8;
    const int64_t hi = bytes == 4 ? INT32_MAX : (int64_t(1) << (b - 1)) - 1, lo = -hi - 1;
    for (size_t i = 0; i < slots; i++) {
        if (float_ok) {
            double v = fsum[i];
            if (v > 1.0 || v < -1.0) {
                v = v > 1.0 ? 1.0 : -1.0;
                res.clipped++;
            }
            const float fv = (float)v;
            memcpy(od + 4 * i, &fv, 4);
            fsum[i] = v; // the clamped value, for the preview
        } else {
            int64_t v = isum[i];
            if (v > hi || v < lo) {
                v = v > hi ? hi : lo;
                res.clipped++;
            }
            for (int k = 0; k < bytes; k++) od[(size_t)bytes * i + k] = (uint8_t)((uint64_t)v >> (8 * k));
            isum[i] = v;
        }
    }
    size_t at = data_at + 8 + (size_t)U;
    if (U & 1) o[at++] = 0;
    memcpy(o + at, f + old_end, size - old_end);
    put32(o + 4, (uint32_t)(out_size - 8));

    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.odtmp", path) >= (int)sizeof tmp) {
        say(msg, msg_size, "path too long");
        return -1;
    }
    // Never through a link someone left at the temporary name.
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        say(msg, msg_size, "create %s: %s", tmp, strerror(errno));
        return -1;
    }
    int failed = write_all(fd, o, out_size);
    if (!failed) failed = fchmod(fd, mode & 0xFFF);
    if (!failed) failed = fsync(fd);
    int e = errno;
    if (close(fd) != 0 && !failed) failed = -1, e = errno;
    if (failed) {
        say(msg, msg_size, "write %s: %s", tmp, strerror(e));
        unlink(tmp);
        return -1;
    }
    if (rename(tmp, path) != 0) {
        say(msg, msg_size, "rename: %s", strerror(errno));
        unlink(tmp);
        return -1;
    }
    sync_dir(path);
    if (preview) {
        const int64_t pf = preview_frames < L ? preview_frames : L;
        const double scale = float_ok ? 1.0 : std::ldexp(1.0, b - 1);
        for (int64_t i = 0; i < pf * c; i++)
            preview[i] = float_ok ? (float)fsum[i] : (float)((double)isum[i] / scale);
    }
    if (result) *result = res;
    return 0;
}
