// The WAV fold: parse, sum the passes modulo the loop, clamp, and replace the file atomically.
#include "sampling/wavfold.h"

#include "core/paths.h"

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

constexpr size_t k_chunk = 1 << 20; // the read and write buffer
constexpr size_t k_block = k_chunk / 4; // slots summed at once: 2 MiB, and one buffer when written

int read_at(int fd, uint8_t* p, size_t n, uint64_t off) {
    while (n) {
        const ssize_t r = pread(fd, p, n, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return -1;
        }
        p += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return 0;
}

struct fold_job {
    int in = -1, out = -1;
    void* sum = nullptr;
    uint8_t* buf = nullptr;
    float* preview = nullptr;
    char tmp[4096] = {};
    ~fold_job() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (tmp[0]) unlink(tmp);
        free(sum);
        free(buf);
        free(preview);
    }
};

// Bytes [off, off + n) of the source to the output, with the RIFF size and the fact count
// rewritten on the way.
struct patch4 {
    uint64_t at;
    uint8_t bytes[4];
};
int copy_range(fold_job& job, uint64_t off, uint64_t n, const patch4* patches, int count) {
    while (n) {
        const size_t k = n < k_chunk ? (size_t)n : k_chunk;
        if (read_at(job.in, job.buf, k, off) != 0) return -1;
        for (int i = 0; i < count; i++)
            for (int j = 0; j < 4; j++) {
                const uint64_t a = patches[i].at + (uint64_t)j;
                if (a >= off && a < off + k) job.buf[a - off] = patches[i].bytes[j];
            }
        if (write_all(job.out, job.buf, k) != 0) return -1;
        off += k;
        n -= k;
    }
    return 0;
}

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
    // Never through a link, never waiting on a FIFO someone left at the sample's name.
    job.in = zov_open_regular(path, nullptr);
    if (job.in < 0) {
        say(msg, msg_size, "read: %s", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(job.in, &st) != 0) {
        say(msg, msg_size, "read: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 44 || st.st_size > k_wavfold_max_bytes) {
        say(msg, msg_size, "read: %s", strerror(EINVAL));
        return -1;
    }
    const size_t size = (size_t)st.st_size;
    const mode_t mode = st.st_mode;
    job.buf = static_cast<uint8_t*>(malloc(k_chunk));
    if (!job.buf) {
        say(msg, msg_size, "read: %s", strerror(ENOMEM));
        return -1;
    }
    uint8_t head[12];
    if (read_at(job.in, head, 12, 0) != 0) {
        say(msg, msg_size, "read: %s", strerror(errno));
        return -1;
    }
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        say(msg, msg_size, "not RIFF/WAVE");
        return -1;
    }
    uint8_t fm[40] = {};
    size_t fmt_size = 0, data_at = 0, data_size = 0, fact_at = 0;
    bool have_fmt = false, have_data = false, have_fact = false;
    for (size_t pos = 12; pos + 8 <= size;) {
        uint8_t ch[8];
        if (read_at(job.in, ch, 8, pos) != 0) {
            say(msg, msg_size, "read: %s", strerror(errno));
            return -1;
        }
        const uint32_t sz = u32(ch + 4);
        if ((uint64_t)pos + 8 + sz > size) {
            say(msg, msg_size, "chunk %.4s size %ld past the end", (const char*)ch, (long)sz);
            return -1;
        }
        if (!have_fmt && memcmp(ch, "fmt ", 4) == 0 && sz >= 16) {
            have_fmt = true, fmt_size = sz;
            if (read_at(job.in, fm, sz < sizeof fm ? sz : sizeof fm, pos + 8) != 0) {
                say(msg, msg_size, "read: %s", strerror(errno));
                return -1;
            }
        } else if (!have_data && memcmp(ch, "data", 4) == 0) {
            have_data = true, data_at = pos, data_size = sz;
        } else if (!have_fact && memcmp(ch, "fact", 4) == 0 && sz >= 4) {
            have_fact = true, fact_at = pos + 8;
        }
        pos = (pos + 8 + sz + 1) & ~(size_t)1;
    }
    if (!have_fmt || !have_data) {
        say(msg, msg_size, "no fmt/data chunk");
        return -1;
    }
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
    const uint64_t U = (uint64_t)slots * (uint64_t)bytes;
    size_t old_end = data_at + 8 + data_size;
    if ((data_size & 1) && old_end < size) old_end++;
    const uint64_t out_size = data_at + 8 + U + (U & 1) + (size - old_end);
    if (U > 0xffffffffull || out_size - 8 > 0xffffffffull) {
        // The RIFF and data sizes are 32-bit words; the read cap keeps this far off for now.
        say(msg, msg_size, "folded file of %llu bytes is over the WAV size limit of 4 GiB",
            (unsigned long long)out_size);
        return -1;
    }
    // The loop is summed one block of slots at a time: each pass's stretch of the block is read
    // and added in cache, the block clamped and written, so only the block and the read buffer
    // are held (and the preview's copy, handed over once the file is in place).
    const size_t block = slots < k_block ? slots : k_block;
    job.sum = malloc(block * 8);
    const int64_t pf =
        preview && preview_frames > 0 ? (preview_frames < L ? preview_frames : L) : 0;
    const size_t preview_slots = (size_t)pf * (size_t)c;
    if (preview_slots) job.preview = static_cast<float*>(malloc(preview_slots * sizeof(float)));
    if (!job.sum || (preview_slots && !job.preview)) {
        say(msg, msg_size, "read: %s", strerror(ENOMEM));
        return -1;
    }
    int64_t* isum = static_cast<int64_t*>(job.sum);
    double* fsum = static_cast<double*>(job.sum);

    if (snprintf(job.tmp, sizeof job.tmp, "%s.odtmp", path) >= (int)sizeof job.tmp) {
        job.tmp[0] = 0;
        say(msg, msg_size, "path too long");
        return -1;
    }
    // Whatever sits at the temporary name (a stale file, a link) is replaced, never written
    // through: remove the name, then create a fresh file that must not exist yet.
    if (unlink(job.tmp) != 0 && errno != ENOENT) {
        const int e = errno;
        say(msg, msg_size, "create %s: %s", job.tmp, strerror(e));
        job.tmp[0] = 0;
        return -1;
    }
    job.out = open(job.tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job.out < 0) {
        const int e = errno;
        say(msg, msg_size, "create %s: %s", job.tmp, strerror(e));
        job.tmp[0] = 0; // not ours: leave it
        return -1;
    }
    patch4 patches[2];
    int npatch = 0;
    patches[npatch].at = 4;
    put32(patches[npatch++].bytes, (uint32_t)(out_size - 8));
    if (have_fact) {
        patches[npatch].at = fact_at;
        put32(patches[npatch++].bytes, (uint32_t)L);
    }
    int failed = copy_range(job, 0, data_at, patches, npatch);
    if (!failed) {
        uint8_t dh[8];
        memcpy(dh, "data", 4);
        put32(dh + 4, (uint32_t)U);
        failed = write_all(job.out, dh, 8);
    }
    const int64_t hi = bytes == 4 ? INT32_MAX : (int64_t(1) << (b - 1)) - 1, lo = -hi - 1;
    const double scale = float_ok ? 1.0 : std::ldexp(1.0, b - 1);
    const uint64_t samples = (uint64_t)F * (uint64_t)c; // whole frames only
    const size_t per_read = k_chunk / (size_t)bytes;
    // Adds k samples at p to the sums from slot `at` on.
    const auto add = [&](size_t at, const uint8_t* p, size_t k) {
        if (float_ok) {
            for (size_t j = 0; j < k; j++) {
                float v;
                memcpy(&v, p + 4 * j, 4);
                fsum[at + j] += v;
            }
        } else if (bytes == 2) {
            for (size_t j = 0; j < k; j++) {
                int16_t v;
                memcpy(&v, p + 2 * j, 2);
                isum[at + j] += v;
            }
        } else if (bytes == 4) {
            for (size_t j = 0; j < k; j++) {
                int32_t v;
                memcpy(&v, p + 4 * j, 4);
                isum[at + j] += v;
            }
        } else {
            for (size_t j = 0; j < k; j++) isum[at + j] += pcm_at(p + 3 * j, 3);
        }
    };
    const uint64_t data0 = data_at + 8;
    for (size_t s0 = 0; !failed && s0 < slots; s0 += block) {
        const size_t n = slots - s0 < block ? slots - s0 : block;
        memset(job.sum, 0, n * 8);
        if (n == slots) {
            // The whole loop is one block: the take is read straight through in large reads,
            // each run added up to the loop's end and the rest from its start (a short loop
            // would otherwise cost one read per pass).
            size_t slot = 0;
            for (uint64_t done = 0; done < samples;) {
                const size_t k = samples - done < per_read ? (size_t)(samples - done) : per_read;
                if (read_at(job.in, job.buf, k * (size_t)bytes, data0 + done * bytes) != 0) {
                    say(msg, msg_size, "read: %s", strerror(errno));
                    return -1;
                }
                for (size_t j = 0; j < k;) {
                    const size_t run = k - j < slots - slot ? k - j : slots - slot;
                    add(slot, job.buf + j * (size_t)bytes, run);
                    j += run;
                    slot = slot + run == slots ? 0 : slot + run;
                }
                done += k;
            }
        } else {
            // Each pass's stretch of this block of slots.
            for (uint64_t first = s0; first < samples; first += slots) {
                const size_t count = samples - first < n ? (size_t)(samples - first) : n;
                for (size_t done = 0; done < count;) {
                    const size_t k = count - done < per_read ? count - done : per_read;
                    if (read_at(job.in, job.buf, k * (size_t)bytes,
                                data0 + (first + done) * (uint64_t)bytes) != 0) {
                        say(msg, msg_size, "read: %s", strerror(errno));
                        return -1;
                    }
                    add(done, job.buf, k);
                    done += k;
                }
            }
        }
        uint8_t* od = job.buf;
        for (size_t j = 0; j < n; j++) {
            const size_t i = s0 + j;
            if (float_ok) {
                double v = fsum[j];
                if (v > 1.0 || v < -1.0) {
                    v = v > 1.0 ? 1.0 : -1.0;
                    res.clipped++;
                }
                const float fv = (float)v;
                memcpy(od + 4 * j, &fv, 4);
                if (i < preview_slots) job.preview[i] = fv;
            } else {
                int64_t v = isum[j];
                if (v > hi || v < lo) {
                    v = v > hi ? hi : lo;
                    res.clipped++;
                }
                if (bytes == 2) {
                    const int16_t w = (int16_t)v; // little-endian, as the file
                    memcpy(od + 2 * j, &w, 2);
                } else if (bytes == 4) {
                    const int32_t w = (int32_t)v;
                    memcpy(od + 4 * j, &w, 4);
                } else {
                    for (int q = 0; q < bytes; q++)
                        od[(size_t)bytes * j + q] = (uint8_t)((uint64_t)v >> (8 * q));
                }
                if (i < preview_slots) job.preview[i] = (float)((double)v / scale);
            }
        }
        failed = write_all(job.out, od, n * (size_t)bytes);
    }
    if (!failed && (U & 1)) {
        const uint8_t pad = 0;
        failed = write_all(job.out, &pad, 1);
    }
    if (!failed) failed = copy_range(job, old_end, size - old_end, patches, npatch);
    // The permission bits only: set-user-id, set-group-id and sticky bits never pass to the file
    // the library writes (as another owner they would grant that owner's rights).
    if (!failed) failed = fchmod(job.out, mode & 0777);
    if (!failed) failed = fsync(job.out);
    int e = errno;
    const int closed = close(job.out);
    job.out = -1;
    if (closed != 0 && !failed) failed = -1, e = errno;
    if (failed) {
        say(msg, msg_size, "write %s: %s", job.tmp, strerror(e));
        return -1;
    }
    if (rename(job.tmp, path) != 0) {
        say(msg, msg_size, "rename: %s", strerror(errno));
        return -1;
    }
    job.tmp[0] = 0;
    sync_dir(path);
    if (preview_slots) memcpy(preview, job.preview, preview_slots * sizeof(float));
    if (result) *result = res;
    return 0;
}
