// The debug command channel: lines of the command file become synthetic input events, raw
// bytes to the surface and calls of the modules' inspection and test entry points.
#include "core/synth.h"

#include "core/dispatch.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/start.h"
#include "core/context.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

constexpr size_t k_take = 64 * 1024; // bytes taken from the file per pass; the rest is dropped
constexpr int k_out_max = 64;
constexpr int k_fd_max = 256;

synth_handlers g_h = synth_default_handlers();
bool g_refusal_logged;
bool g_take_logged; // a file that cannot be taken is said once, not every pass

using midi_dispatch_fn = void (*)(uint64_t input, void* message);

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// Track numbers arrive from 1; the entry points count from 0.
int from_one(int a) { return a == INT_MIN ? INT_MIN : a - 1; }

// A missing module takes the word but says so, instead of pretending it ran.
#define RUN(fn, ...)                                                                               \
    do {                                                                                           \
        if (g_h.fn)                                                                                \
            g_h.fn(__VA_ARGS__);                                                                   \
        else                                                                                       \
            zov_log("synth: %s: %s is not in this build\n", l.word, #fn);                          \
    } while (0)

// Table A: the core's resample and trigger words.
bool table_a(const synth_line& l, const char* line) {
    if (!strcmp(l.word, "rsmode")) {
        int pad = strstr(line, "pad") != nullptr;
        RUN(set_resample_pad, pad);
        zov_log("rs: mode=%s\n", pad ? "pad" : "seq");
        return true;
    }
    if (!strcmp(l.word, "rskfx") && l.n >= 2) {
        RUN(set_resample_kfx, l.a);
        zov_log("rs: knob FX print setting=%d\n", l.a);
        return true;
    }
    if (!strcmp(l.word, "rsflaga") && l.n >= 2) {
        g_rs_state.flag_a.store(l.a != 0);
        zov_log("rs: flag A=%d\n", l.a != 0);
        return true;
    }
    if (!strcmp(l.word, "trig") && l.n >= 3) {
        if (!g_h.tseq_trigger_post) {
            zov_log("synth: %s: %s is not in this build\n", l.word, "tseq_trigger_post");
            return true;
        }
        g_h.tseq_trigger_post(l.a, l.b);
        zov_log("tseq: trigger posted pad=%d off=%dms\n", l.a, l.b);
        return true;
    }
    return false;
}

struct word_row {
    const char* word;
    int fields;
    void (*run)(const synth_line& l);
};

// Table B: the fixed words, in their order.
const word_row k_words[] = {
    {"pmload", 3, [](const synth_line& l) { RUN(padmix_load, l.a, l.b); }},
    {"pmhide", 2, [](const synth_line& l) { RUN(padmix_hide, l.a); }},
    {"mslots", 1, [](const synth_line& l) { RUN(knobfx_mslots); }},
    {"pmmode", 1, [](const synth_line& l) { RUN(padmix_mode_log); }},
    {"pmparams", 2, [](const synth_line& l) { RUN(padmix_params, l.a); }},
    {"pmset", 4, [](const synth_line& l) { RUN(padmix_set, l.a, l.b, l.c); }},
    {"fxdump", 1, [](const synth_line& l) { RUN(fxdump_run, zov_host_base()); }},
    {"kfxdump", 1,
     [](const synth_line& l) {
         uint64_t kfx = g_h.context_knobfx_object ? g_h.context_knobfx_object() : 0;
         RUN(fxdump_kfx, zov_host_base(), kfx);
     }},
    {"pmkilleq", 2, [](const synth_line& l) { RUN(padmix_load_killeq, l.a); }},
    {"keqdump", 1, [](const synth_line& l) { RUN(killeq_dump); }},
    {"eqget", 1, [](const synth_line& l) { RUN(eq_dump); }},
    {"eqset", 3, [](const synth_line& l) { RUN(eq_set_post, l.a, (float)l.b / 1000000.0f); }},
    {"subroute", 4, [](const synth_line& l) { RUN(submix_debug_route, l.a, l.b, l.c); }},
    {"padout", 4, [](const synth_line& l) { RUN(submix_debug_out, l.a, l.b, l.c); }},
    {"subtrack", 3, [](const synth_line& l) { RUN(submix_debug_route, l.a, 255, l.b); }},
    {"tmpsq", 1, [](const synth_line& l) { RUN(trkmute_dev_psq, l.n >= 2 ? l.a : 2); }},
    {"tmtrk", 3, [](const synth_line& l) { RUN(trkmute_dev_track, l.a, l.b); }},
    {"dupt", 4, [](const synth_line& l) { RUN(newtrack_dup_post, from_one(l.a), l.b, l.c); }},
    {"ntrk", 2, [](const synth_line& l) { RUN(newtrack_post, from_one(l.a)); }},
    {"pcopen", 1, [](const synth_line& l) { RUN(trkname_pad_post); }},
    {"dtrk", 2, [](const synth_line& l) { RUN(newtrack_delete_post, from_one(l.a)); }},
    {"ktmode", 3, [](const synth_line& l) { RUN(context_takeover_set, l.a, l.b); }},
    {"ledpal", 2,
     [](const synth_line& l) {
         RUN(padled_palette, l.a, l.n >= 3 ? l.b : 100, l.n >= 4 ? l.c : 10);
     }},
    {"tuner", 2, [](const synth_line& l) { RUN(tuner_tap_set, l.a); }},
    {"note", 3, [](const synth_line& l) { synth_dispatch(0x90, l.a, l.b); }},
    {"noteoff", 2, [](const synth_line& l) { synth_dispatch(0x80, l.a, 0); }},
    {"cc", 3, [](const synth_line& l) { synth_dispatch(0xb0, l.a, l.b); }},
    {"pad", 3, [](const synth_line& l) { synth_dispatch(0x99, l.a, l.b); }},
    {"tap", 2,
     [](const synth_line& l) {
         synth_dispatch(0x90, l.a, 100);
         usleep(60000);
         synth_dispatch(0x80, l.a, 0);
     }},
    {"midi", 4, [](const synth_line& l) { synth_dispatch(l.a, l.b, l.c); }},
    {"out", 1, [](const synth_line& l) { synth_out(l.rest); }},
};

#undef RUN

// The surface's device among our own descriptors, open for writing; -1 when there is none.
int surface_fd() {
    const char* dev = zov_path(ZOV_PATH_MIDI_DEV);
    const size_t want = strlen(dev);
    for (int fd = 0; fd < k_fd_max; fd++) {
        char link[32], target[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target);
        if (n < 0 || (size_t)n != want || memcmp(target, dev, want) != 0) continue;
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) continue;
        if ((fl & O_ACCMODE) == O_WRONLY || (fl & O_ACCMODE) == O_RDWR) return fd;
    }
    return -1;
}

// The command file is ours only when it is a regular file (not a link, pipe or device) that we
// or the superuser own and nobody else may write: anybody else's text must not drive the host.
// A second name (a hard link made by anyone to a file of ours) would let its text run and the
// file be removed, so the file must have this one name only.
bool trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

char g_buf[k_take + 1]; // one watcher; too big for a small thread stack

} // namespace

synth_handlers synth_default_handlers() { return synth_wiring; }

void synth_set_handlers_for_test(const synth_handlers* h) { g_h = h ? *h : synth_default_handlers(); }

int synth_parse(const char* line, synth_line* out) {
    *out = synth_line{};
    const char* p = line;
    while (*p && isspace((unsigned char)*p)) p++;
    if (!*p) return 0;
    int len = 0;
    while (*p && !isspace((unsigned char)*p) && len < 15) out->word[len++] = *p++;
    out->word[len] = 0;
    out->rest = p;
    out->n = 1;
    int* nums[3] = {&out->a, &out->b, &out->c};
    for (int i = 0; i < 3; i++) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(p, &end, 0);
        if (end == p) break;
        *nums[i] = clamp_int(v);
        out->n++;
        p = end;
    }
    return 1;
}

void synth_dispatch(int status, int data1, int data2) {
    const uint64_t input = zov_parser();
    const uint64_t fn = g_host.midi_dispatch;
    if (!input || !fn) {
        zov_log("synth: not ready (parser=%p dispatch=%p)\n", (void*)input, (void*)fn);
        return;
    }
    // The host's byte container: short messages lie inline, the length at +16.
    alignas(8) uint8_t message[32] = {};
    message[0] = (uint8_t)status;
    message[1] = (uint8_t)(data1 & 0x7f);
    message[2] = (uint8_t)(data2 & 0x7f);
    const uint32_t len = 3;
    memcpy(message + 16, &len, sizeof len);
    zov_log("synth: dispatch %02x %02x %02x\n", message[0], message[1], message[2]);
    // The whole injected event is one turn: real input waits until its hooks are done.
    const input_turn turn;
    reinterpret_cast<midi_dispatch_fn>(fn)(input, message);
}

void synth_out(const char* text) {
    uint8_t bytes[k_out_max];
    size_t len = 0;
    const char* p = text ? text : "";
    while (len < (size_t)k_out_max) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 16);
        if (end == p) break;
        if (v > 0xff) {
            zov_log("synth: out byte > ff\n");
            return;
        }
        bytes[len++] = (uint8_t)v;
        p = end;
    }
    const int fd = surface_fd();
    if (!len || fd < 0) {
        zov_log("synth: out fd=%d len=%zu, nothing sent\n", fd, len);
        return;
    }
    ssize_t wrote = write(fd, bytes, len);
    zov_log("synth: out fd=%d len=%zu wrote=%zd\n", fd, len, wrote);
}

void synth_run_line(const char* line) {
    synth_line l;
    if (!synth_parse(line, &l)) return;
    if (g_h.recq_cmd && g_h.recq_cmd(l.word, l.a)) return;
    if (table_a(l, line)) return;
    if (g_h.automate_cmd && g_h.automate_cmd(line)) return;
    if (g_h.autoseq_cmd && g_h.autoseq_cmd(line)) return;
    if (g_h.tvprobe_cmd && g_h.tvprobe_cmd(l.word, l.a, l.b, l.c, l.n)) return;
    if (g_h.colorcomp_cmd && g_h.colorcomp_cmd(l.word, l.a, l.b, l.n)) return;
    for (const word_row& r : k_words) {
        if (l.n >= r.fields && !strcmp(l.word, r.word)) {
            r.run(l);
            return;
        }
    }
    zov_log("synth: bad cmd '%s'\n", l.word);
}

int synth_poll_once() {
    const char* path = zov_path(ZOV_PATH_CMD);
    struct stat named;
    if (lstat(path, &named) != 0) {
        g_take_logged = false;
        return -1;
    }
    if (!trusted(named)) {
        if (!g_refusal_logged) zov_log("synth: %s is not our own plain file, ignored\n", path);
        g_refusal_logged = true;
        return -1;
    }
    g_refusal_logged = false;
    if (named.st_size == 0) return -1;
    // Taken away from the name before reading: a writer that opens the name afterwards starts a
    // new file, so nothing it writes is lost between our read and our clean-up.
    char taken[512];
    if (snprintf(taken, sizeof taken, "%s.%d.run", path, (int)getpid()) >= (int)sizeof taken) return -1;
    if (rename(path, taken) != 0) {
        if (!g_take_logged) zov_log("synth: cannot take %s (%s)\n", path, strerror(errno));
        g_take_logged = true;
        return -1;
    }
    g_take_logged = false;
    int fd = open(taken, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino || !trusted(st)) {
        // Swapped between the look and the rename: not ours to run or to remove.
        zov_log("synth: %s changed while taken, left as %s\n", path, taken);
        if (fd >= 0) close(fd);
        return -1;
    }
    size_t got = 0;
    bool whole = false;
    for (;;) {
        if (got == k_take) {
            char probe;
            ssize_t n = read(fd, &probe, 1);
            if (n < 0 && errno == EINTR) continue;
            whole = n == 0;
            break;
        }
        ssize_t n = read(fd, g_buf + got, k_take - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            whole = true;
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    unlink(taken);
    if (!whole) {
        if (got == k_take)
            zov_log("synth: %s holds more than %zu bytes, the rest dropped\n", path, k_take);
        else
            zov_log("synth: %s read failed, the rest dropped\n", path);
    }
    if (!got) return -1;
    // A line cut by the read limit must not run in part ("dtrk 12" would become "dtrk 1").
    size_t end = got;
    if (!whole) {
        while (end > 0 && g_buf[end - 1] != '\n' && g_buf[end - 1] != '\r') end--;
    }
    g_buf[end] = 0;
    int lines = 0;
    char* p = g_buf;
    char* const stop = g_buf + end;
    while (p < stop) {
        char* q = p;
        while (q < stop && *q != '\n' && *q != '\r' && *q != 0) q++;
        *q = 0;
        if (q > p) {
            synth_run_line(p);
            lines++;
        }
        p = q + 1;
    }
    return lines;
}

void* synth_watcher(void*) {
    for (;;) {
        usleep(100000);
        synth_poll_once();
    }
    return nullptr;
}
