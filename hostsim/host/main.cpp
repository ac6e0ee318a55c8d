// The host double's main: starts the UI, display and audio threads, then feeds the scenario's
// input lines through the hooked parser functions, as the host's input path would.
#include "host/devices.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/knobbox.h"
#include "host/mixer.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/padfx.h"
#include "host/record.h"
#include "host/waits.h"
#include "host/uithread.h"
#include "host/voice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" {
uint64_t hs_site_cchook(uint64_t parser, uint32_t cc, uint32_t value);
uint64_t hs_site_notehook(uint64_t parser, uint32_t note, uint32_t velocity);
uint64_t hs_site_trksel_pad(uint64_t parser, uint32_t pad, uint64_t msg);
uint64_t hs_site_ui_post(const hs_job* job);
uint32_t hs_site_tapled(uint32_t index);
uint64_t hs_site_recundo_undo(uint64_t object, uint64_t event);
uint64_t hs_site_recundo_redo(uint64_t object, uint64_t event);
void hs_site_crash_here();
uint64_t hs_site_ejectfix(uint64_t a0, uint64_t a1, uint64_t a2);
uint64_t hs_site_loadguard(uint64_t controller, uint64_t path, uint64_t kind);
uint64_t hs_site_hideauto(uint64_t value, uint64_t path_ref);
uint64_t hs_site_ret_getfx_refill(uint64_t chain, uint64_t slot);
uint64_t hs_site_newfolder_sel(uint64_t browser, uint64_t a1, uint64_t a2, uint64_t a3);
void hs_site_stepmap_0(uint64_t object, uint64_t flags);
void hs_site_srstop_0(uint64_t object, uint64_t flags);
}

uint64_t g_program_ctx[16];
int g_stock_pads; // runs of the stock pad handler (the input thread's)

namespace {

// The host's input object and program context: opaque to the scenario, passed as the host does.
uint64_t g_parser_obj[16];
std::atomic<int> g_job_runs[64];

// modecode stepmap|srstop [MODE]: runs the mode manager's code laid word for word (SHIFT+RIRUVE
// or STOP) with flags 1, on an object whose mode manager (+48) is in MODE (+128; Riruve Record
// 0x20a8 unless given), whose +104 block marks SHIFT+RIRUVE as chosen (+0x22a0 bit 0), and whose
// PadRecordMode (+864) has its class's vtable. The mode it switches to is in the host's record
// ("stock mode_switch"); the word at +928 afterwards is recorded here.
void mode_code(const char* line) {
    char which[16] = "";
    unsigned mode = 0x20a8;
    sscanf(line, "%*s %15s %x", which, &mode);
    static uint8_t object[1024], manager[256], block[0x2400], prm[64];
    memset(object, 0, sizeof object);
    memset(manager, 0, sizeof manager);
    memset(block, 0, sizeof block);
    uint64_t v = (uint64_t)manager;
    memcpy(object + 48, &v, 8);
    v = (uint64_t)block;
    memcpy(object + 104, &v, 8);
    block[0x22a0] = 1;
    memcpy(manager + 128, &mode, 4);
    v = hs_base() + 0x6d8df40;
    memcpy(prm, &v, 8);
    v = (uint64_t)prm;
    memcpy(object + 864, &v, 8);
    hs_record("modecode %s manager=0x%lx prm=0x%lx", which, (unsigned long)manager, (unsigned long)prm);
    if (!strcmp(which, "stepmap"))
        hs_site_stepmap_0((uint64_t)object, 1);
    else if (!strcmp(which, "srstop"))
        hs_site_srstop_0((uint64_t)object, 1);
    else
        return;
    uint32_t stored;
    memcpy(&stored, object + 928, 4);
    hs_record("modecode %s done stored=0x%x", which, stored);
}

// caller NAME [FRAMES]: runs the host caller laid for the call row NAME (a return place), as the
// host would: with an object, a second argument of 0 and a configuration whose +168 holds FRAMES
// (256 unless given). What the called function did is in the record and the log.
void run_caller(const char* line) {
    char name[48] = "";
    unsigned frames = 256;
    sscanf(line, "%*s %47s %u", name, &frames);
    for (int i = 0; i < hs_site_count; i++) {
        if (strcmp(hs_sites[i].name, name) || strcmp(hs_sites[i].kind, "call")) continue;
        // the caller begins before its BL (PACIASP, the frame, the stack arguments, the call)
        const uint64_t fn = hs_base() + hs_sites[i].off - hs_sites[i].lead;
        uint32_t first;
        memcpy(&first, reinterpret_cast<const void*>(fn), 4);
        if (first != 0xd503233f) break;
        static uint8_t object[4096], config[256];
        memset(object, 0, sizeof object);
        memset(config, 0, sizeof config);
        memcpy(config + 168, &frames, 4);
        hs_record("caller %s object=0x%lx", name, (unsigned long)object);
        reinterpret_cast<void (*)(uint64_t, uint64_t, uint64_t)>(fn)((uint64_t)object, 0, (uint64_t)config);
        hs_record("caller %s done", name);
        return;
    }
    hs_record("caller %s: no caller laid for it", name);
}

// The double's own test job: records where it ran and whether it got the clone's data.
void test_job(void* data) {
    auto* d = static_cast<uint64_t*>(data);
    uint64_t tag = d[0];
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    int n = tag < 64 ? ++g_job_runs[tag] : 0;
    hs_record("job ran tag=%lu run=%d thread=%s ui=%d clone=%d", (unsigned long)tag, n, name,
              ui_thread_is_current() ? 1 : 0, d[1] != (uint64_t)data ? 1 : 0);
}

uint32_t test_job_manager(void* dst, const void* src, int op) {
    if (op == 2) memcpy(dst, src, 16);
    return 0;
}

// The stock refill reads row 2 of the master (empty here) from its own return place, and then
// calls the virtual methods of what it got: every one must answer.
void refill_row2_line() {
    struct pair16 {
        uint64_t a, b;
    };
    static uint64_t chain[8];
    const uint64_t fx = hs_site_ret_getfx_refill((uint64_t)chain, 1);
    int entries = 0, zero = 0;
    if (fx) {
        const uint64_t* vt = *reinterpret_cast<const uint64_t* const*>(fx);
        for (int i = 0; i < 128 && vt; i++) {
            if (!vt[i]) continue;
            entries++;
            const pair16 r = reinterpret_cast<pair16 (*)(uint64_t)>(vt[i])(fx);
            zero += r.a == 0 && r.b == 0;
        }
    }
    hs_record("refill2 fx=%d entries=%d zero=%d", fx ? 1 : 0, entries, zero);
}

// nfsel PATH: the Riruve Select browser showing PATH has a new selection (a folder entry).
void newfolder_select_line(const char* path) {
    static uint8_t browser[0x1400];
    static uint8_t drive[0x100];
    static char folder[256];
    memset(browser, 0, sizeof browser);
    snprintf(folder, sizeof folder, "%s", path);
    const char* text = folder;
    memcpy(drive + 0xa8, &text, 8);
    const uint8_t* d = drive;
    memcpy(browser + 0x1390, &d, 8);
    hs_site_newfolder_sel((uint64_t)browser, 0, 0, 0);
    hs_record("nfsel %s", path);
}

void post_test_job(uint64_t tag) {
    hs_job job;
    job.data[0] = tag;
    job.data[1] = (uint64_t)&job; // the original's own address: the copy must not be it
    job.manager = test_job_manager;
    job.invoker = test_job;
    hs_site_ui_post(&job);
    memset(&job, 0xee, sizeof job); // the poster's object is gone once ui_post returned
}

void record_site_words() {
    uint64_t base = hs_base();
    for (int i = 0; i < hs_site_count; i++) {
        if (!strcmp(hs_sites[i].kind, "font") || !strcmp(hs_sites[i].kind, "data")) continue;
        uint32_t w;
        memcpy(&w, reinterpret_cast<const void*>(base + hs_sites[i].off), 4);
        if (!strcmp(hs_sites[i].kind, "slot")) {
            // a vtable slot holds an address: recorded as its offset from the base, as in the file
            uint64_t v;
            memcpy(&v, reinterpret_cast<const void*>(base + hs_sites[i].off), 8);
            w = (uint32_t)(v - base);
        }
        hs_record("word %s 0x%lx 0x%08x", hs_sites[i].name, (unsigned long)hs_sites[i].off, w);
    }
}

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

off_t file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

// One screenshot through the library's request file: the overlay thread deletes the request,
// writes the shown frame raw and logs that it did; it is kept as /tmp/shots/NAME.raw beside the
// host's own picture of that frame (NAME.host.raw). 0 when both were written.
int take_shot(const char* name, uint32_t* frame) {
    const char* raw = "/tmp/screen.raw";
    const char* done = "overlay: screenshot ";
    const off_t want = (off_t)320 * display_height() * 4;
    unlink(raw);
    const int before = hs_file_count("/tmp/brinzo.log", done);
    int fd = open("/tmp/brinzo.shot", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);
    // Until the library's line about this request: a file still being written, or one a late
    // answer to an earlier request left, is never taken for this frame.
    const int64_t until = now_ms() + 5000;
    while (hs_file_count("/tmp/brinzo.log", done) == before && now_ms() < until) usleep(2000);
    if (hs_file_count("/tmp/brinzo.log", done) == before) {
        unlink("/tmp/brinzo.shot");
        return -1;
    }
    if (file_size(raw) != want) return -1;
    mkdir("/tmp/shots", 0755);
    char path[256];
    snprintf(path, sizeof path, "/tmp/shots/%s.raw", name);
    if (rename(raw, path) != 0) return -1;
    snprintf(path, sizeof path, "/tmp/shots/%s.host.raw", name);
    return display_keep_shown(path, frame);
}

// How many of rows a..b (cut at the frame's last row) of the screenshot differ from the host's own
// picture of that frame; -1 when either picture is missing.
int shot_rows_differing(const char* name, unsigned a, unsigned b) {
    char p1[256], p2[256];
    snprintf(p1, sizeof p1, "/tmp/shots/%s.raw", name);
    snprintf(p2, sizeof p2, "/tmp/shots/%s.host.raw", name);
    FILE* f1 = fopen(p1, "re");
    FILE* f2 = fopen(p2, "re");
    int n = f1 && f2 ? 0 : -1;
    std::vector<uint32_t> r1(320), r2(320);
    for (unsigned y = 0; n >= 0 && y <= b && y < display_height(); y++) {
        if (fread(r1.data(), 4, 320, f1) != 320 || fread(r2.data(), 4, 320, f2) != 320) n = -1;
        else if (y >= a && r1 != r2) n++;
    }
    if (f1) fclose(f1);
    if (f2) fclose(f2);
    return n;
}

struct shot_cond {
    unsigned a, b;
    bool same;
};

// A condition holds only for the whole range: "same" when no row of it differs, "differ" when
// every row does (a frame the library is still drawing into holds neither).
bool shot_holds(const char* name, const shot_cond& c) {
    const unsigned last = c.b < display_height() ? c.b : display_height() - 1;
    const int n = shot_rows_differing(name, c.a, c.b);
    if (n < 0 || c.a > last) return false;
    return c.same ? n == 0 : n == (int)(last - c.a + 1);
}

// Whether every probe (x, y, colour) of the screenshot holds its colour.
bool shot_pixels_hold(const char* name, const unsigned (*probe)[3], int count) {
    char path[256];
    snprintf(path, sizeof path, "/tmp/shots/%s.raw", name);
    FILE* f = fopen(path, "re");
    bool ok = f != nullptr;
    for (int i = 0; ok && i < count; i++) {
        uint32_t px = 0;
        ok = probe[i][0] < 320 && probe[i][1] < display_height() &&
             fseek(f, (long)(probe[i][1] * 320 + probe[i][0]) * 4, SEEK_SET) == 0 &&
             fread(&px, 4, 1, f) == 1 && (px & 0xffffff) == probe[i][2];
    }
    if (f) fclose(f);
    return ok;
}

// shot NAME pixel X Y RRGGBB [pixel X Y RRGGBB ...] [MS [flip]]: shots until every probe holds.
bool shot_pixel_line(const char* line) {
    char name[64] = "shot", flip[16] = "";
    unsigned probe[8][3];
    int count = 0, used = 0;
    if (sscanf(line, "%*s %63s%n", name, &used) != 1) return false;
    const char* p = line + used;
    for (; count < 8; count++) {
        int k = 0;
        if (sscanf(p, " pixel %u %u %x%n", &probe[count][0], &probe[count][1], &probe[count][2],
                   &k) != 3)
            break;
        p += k;
    }
    if (!count) return false;
    unsigned ms = 3000;
    sscanf(p, "%u %15s", &ms, flip);
    for (char* c = name; *c; c++)
        if (*c == '/' || *c == '.') *c = '_';
    const int64_t until = now_ms() + ms;
    for (int tries = 1;; tries++) {
        uint32_t frame = 0;
        const bool got = take_shot(name, &frame) == 0;
        const bool held = got && shot_pixels_hold(name, probe, count);
        if (held || now_ms() >= until) {
            hs_record("shot %s frame=%u pixels=%d tries=%d held=%d", name, frame, count, tries,
                      held ? 1 : 0);
            return true;
        }
        if (!strcmp(flip, "flip")) display_flip(1);
        else usleep(20000);
    }
}

// shot NAME [rows A-B same|differ]... [MS [flip]]: with conditions, shots are taken until all of
// them hold (each range of the screen the host's own picture, or every row of it different), for
// up to MS ms; with "flip" the host flips a frame between tries, as the running host would.
int shot_line(const char* line) {
    if (shot_pixel_line(line)) return 0;
    char name[64] = "shot";
    shot_cond conds[4];
    int nc = 0;
    unsigned ms = 3000;
    bool flip = false;
    char words[16][64];
    int nw = 0;
    for (int used = 0, at = 0; nw < 16 && sscanf(line + at, "%63s%n", words[nw], &used) == 1; at += used)
        nw++;
    if (nw >= 2) snprintf(name, sizeof name, "%s", words[1]);
    for (char* c = name; *c; c++)
        if (*c == '/' || *c == '.') *c = '_';
    int i = 2;
    for (; i + 2 < nw && !strcmp(words[i], "rows") && nc < 4; i += 3) {
        shot_cond& c = conds[nc];
        if (sscanf(words[i + 1], "%u-%u", &c.a, &c.b) != 2 ||
            (strcmp(words[i + 2], "same") && strcmp(words[i + 2], "differ")))
            break;
        c.same = !strcmp(words[i + 2], "same");
        nc++;
    }
    if (i < nw && sscanf(words[i], "%u", &ms) == 1) i++;
    if (i < nw && !strcmp(words[i], "flip")) flip = true, i++;
    if (i < nw) return -1;
    char what[160] = "";
    for (int k = 0; k < nc; k++)
        snprintf(what + strlen(what), sizeof what - strlen(what), "%srows %u-%u %s", k ? " " : "",
                 conds[k].a, conds[k].b, conds[k].same ? "same" : "differ");
    int64_t until = now_ms() + ms;
    for (int tries = 1;; tries++) {
        uint32_t frame = 0;
        bool got = take_shot(name, &frame) == 0;
        if (!nc) {
            if (got) hs_record("shot %s frame=%u", name, frame);
            else hs_record("shot %s failed", name);
            return 0;
        }
        bool held = got;
        for (int k = 0; held && k < nc; k++) held = shot_holds(name, conds[k]);
        if (held || now_ms() >= until) {
            // a frame that could not be taken is no frame whose rows failed to hold
            if (!got) hs_record("shot %s failed", name);
            else hs_record("shot %s frame=%u %s tries=%d held=%d", name, frame, what, tries, held ? 1 : 0);
            return 0;
        }
        if (flip) display_flip(1);
        else usleep(20000);
    }
}

// The whole log: a line past its first 64 KiB is found too.
bool log_has(const char* text) { return hs_file_has("/tmp/brinzo.log", text); }

// The host's MIDI message container: up to 8 bytes inline, else the first word points to them;
// the length-or-capacity word at +16.
struct midi_container {
    uint8_t bytes[16];
    uint32_t len;
    uint32_t pad;
};

// pad N [V [on|off|touch [out]]]: a note-on (velocity V, 127 when not given), a note-off or a
// pressure message of pad N on channel 10, through the host's pad handler; "out" keeps the bytes
// out of line, as the host does for its longer messages.
void pad_line(const char* line, uint32_t pad, uint32_t vel) {
    char kind[16] = "on", where[16] = "";
    sscanf(line, "%*s %*u %*u %15s %15s", kind, where);
    uint8_t status = !strcmp(kind, "off") ? 0x89 : !strcmp(kind, "touch") ? 0xa9 : 0x99;
    static uint8_t outside[32];
    midi_container c{};
    uint8_t* b = c.bytes;
    c.len = 3;
    if (!strcmp(where, "out")) {
        b = outside;
        c.len = 16; // the capacity of the out-of-line bytes
        uint64_t at = (uint64_t)outside;
        memcpy(c.bytes, &at, 8);
    }
    b[0] = status;
    b[1] = (uint8_t)((36 + pad) & 0x7f);
    b[2] = (uint8_t)(vel & 0x7f);
    // A consumed event returns at once: whether the stock handler ran is what the host sees.
    const int before = g_stock_pads;
    hs_site_trksel_pad((uint64_t)g_parser_obj, pad, (uint64_t)&c);
    hs_record("input pad %u %s %u stock=%d", pad, kind, vel, g_stock_pads - before);
}

// midi DEVICE HEX...: the host writes the bytes to a raw-MIDI device (opened on first use).
int midi_line(const char* line) {
    static struct {
        char name[32];
        snd_rawmidi_t* h;
    } devs[4];
    char name[32];
    int used = 0;
    if (sscanf(line, "%*s %31s %n", name, &used) != 1 || !used) return -1;
    snd_rawmidi_t* h = nullptr;
    for (auto& d : devs) {
        if (d.h && !strcmp(d.name, name)) h = d.h;
        if (h) break;
        if (!d.h) {
            if (snd_rawmidi_open(nullptr, &d.h, name, 0) != 0) return -1;
            snprintf(d.name, sizeof d.name, "%s", name);
            h = d.h;
            break;
        }
    }
    if (!h) return -1;
    // "xN" before the bytes repeats them N times: long writes without long lines.
    unsigned times = 1;
    int k = 0;
    const char* p = line + used;
    if (sscanf(p, "x%u %n", &times, &k) == 1) p += k;
    uint8_t one[256];
    size_t m = 0;
    unsigned v;
    while (m < sizeof one && sscanf(p, "%x%n", &v, &k) == 1) {
        one[m++] = (uint8_t)v;
        p += k;
    }
    static uint8_t bytes[8192];
    size_t n = 0;
    for (unsigned t = 0; t < times && n + m <= sizeof bytes; t++, n += m) memcpy(bytes + n, one, m);
    ssize_t r = snd_rawmidi_write(h, bytes, n);
    hs_record("midi write %s n=%zu result=%ld", name, n, (long)r);
    return 0;
}

int run_line(char* line, int lineno) {
    char cmd[32];
    unsigned a = 0, b = 0;
    int n = sscanf(line, "%31s %u %u", cmd, &a, &b);
    // expect, env, sd, data and require lines are the runner's, and so are the card's.
    if (n < 1 || cmd[0] == '#' || !strcmp(cmd, "expect") || !strcmp(cmd, "env") || !strcmp(cmd, "sd") ||
        !strcmp(cmd, "data") || !strcmp(cmd, "require"))
        return 0;
    if (!strcmp(cmd, "sdfifo") || !strcmp(cmd, "sdlink") || !strcmp(cmd, "card") || !strcmp(cmd, "tmp") ||
        !strcmp(cmd, "frames") || !strcmp(cmd, "nofile"))
        return 0;
    if (!strcmp(cmd, "cc") && n == 3) {
        uint64_t r = hs_site_cchook((uint64_t)g_parser_obj, a, b);
        hs_record("input cc %u %u", a, b);
        (void)r;
    } else if (!strcmp(cmd, "umount") || !strcmp(cmd, "eject")) {
        // umount PATH: the host unmounts a drive by the path its mount table gives (escapes
        // kept); eject: the SD card's eject, the unmount and then the host's eject step.
        char path[256] = "/media/sd";
        if (cmd[0] == 'u' && sscanf(line, "%*s %255s", path) != 1) {
            hs_record("scenario: line %d: umount PATH", lineno);
            return -1;
        }
        errno = 0;
        const int r = umount(path);
        hs_record("host umount %s result=%d errno=%d", path, r, r ? errno : 0);
        if (cmd[0] == 'e') {
            hs_site_ejectfix(0, 0, 0);
            struct stat st;
            hs_record("eject: /media/sd %s", stat("/media/sd", &st) == 0 ? "kept" : "gone");
        }
    } else if (!strcmp(cmd, "browse")) {
        // browse PATH: the host's browser asks its entry filter whether to show PATH.
        static char entry[256];
        if (sscanf(line, "%*s %255s", entry) != 1) {
            hs_record("scenario: line %d: browse PATH", lineno);
            return -1;
        }
        const char* p = entry;
        hs_record("browse %s shown=%lu", entry, (unsigned long)(hs_site_hideauto(7, (uint64_t)&p) & 1));
    } else if (!strcmp(cmd, "meminfo") && n >= 2) {
        // meminfo KB: the memory the kernel says is available from now on.
        FILE* f = fopen("/tmp/hostsim-meminfo", "r+");
        if (!f || ftruncate(fileno(f), 0) != 0) {
            if (f) fclose(f);
            hs_record("scenario: line %d: meminfo needs the planted /proc/meminfo", lineno);
            return -1;
        }
        fprintf(f, "MemTotal:        2048000 kB\nMemAvailable:    %u kB\n", a);
        fclose(f);
        hs_record("meminfo available %u kB", a);
    } else if (!strcmp(cmd, "open")) {
        // open PATH project|kit: the host's load of a project or kit file.
        static char path[256];
        char kind[16] = "project";
        if (sscanf(line, "%*s %255s %15s", path, kind) < 1) {
            hs_record("scenario: line %d: open PATH project|kit", lineno);
            return -1;
        }
        host_string s{path, strlen(path), {}};
        const uint64_t r = hs_site_loadguard((uint64_t)g_parser_obj, (uint64_t)&s,
                                             strcmp(kind, "kit") ? 0 : 1);
        hs_record("open %s %s result=%lu", path, kind, (unsigned long)r);
    } else if (!strcmp(cmd, "cat")) {
        // cat PATH: the host record gets the file's lines as they are now.
        char path[256], text[512];
        FILE* f = sscanf(line, "%*s %255s", path) == 1 ? fopen(path, "re") : nullptr;
        if (!f) hs_record("cat %s: missing", path);
        while (f && fgets(text, sizeof text, f)) {
            text[strcspn(text, "\n")] = 0;
            hs_record("cat %s: %s", path, text);
        }
        if (f) fclose(f);
    } else if (!strcmp(cmd, "knobbox")) {
        // knobbox WIDTH LABEL|VALUE: "|" parts the two texts, which may hold blanks.
        char texts[160];
        unsigned width = 0;
        char* bar = nullptr;
        if (sscanf(line, "%*s %u %159[^\n]", &width, texts) != 2 || !(bar = strchr(texts, '|'))) {
            hs_record("scenario: line %d: knobbox WIDTH LABEL|VALUE", lineno);
            return -1;
        }
        *bar = 0;
        knobbox_draw(texts, bar + 1, width);
    } else if (!strcmp(cmd, "voice")) {
        double hz = 0;
        int channels = 0;
        float p[5];
        if (sscanf(line, "%*s %lf %d %f %f %f %f %f", &hz, &channels, &p[0], &p[1], &p[2], &p[3],
                   &p[4]) != 7 || (channels != 1 && channels != 2)) {
            hs_record("scenario: line %d: voice HZ 1|2 LOW MID HIGH LOWX HIGHX", lineno);
            return -1;
        }
        voice_play(hz, p, channels, 256);
    } else if (!strcmp(cmd, "padfx")) {
        char what[16];
        int pad = 0;
        float value = 0;
        if (sscanf(line, "%*s %15s %d %f", what, &pad, &value) < 1) {
            hs_record("scenario: line %d: padfx press|release|pressure|leave|process PAD VALUE", lineno);
            return -1;
        }
        padfx_line(what, pad, value);
    } else if (!strcmp(cmd, "mixer")) {
        mixer_build();
    } else if (!strcmp(cmd, "screen")) {
        // screen NAME on|off: the host shows or hides one of its stock screens.
        char name[32], state[8];
        if (sscanf(line, "%*s %31s %7s", name, state) != 2 ||
            objects_show(name, !strcmp(state, "on")) != 0) {
            hs_record("scenario: line %d: screen NAME on|off: %s", lineno, line);
            return -1;
        }
    } else if (!strcmp(cmd, "stepled")) {
        objects_stepled();
    } else if (!strcmp(cmd, "bankselect") && n >= 2) {
        objects_bank_select(a ? 1 : 0);
    } else if (!strcmp(cmd, "audition")) {
        char what[16] = "";
        if (sscanf(line, "%*s %15s", what) != 1 || objects_audition(what) != 0) {
            hs_record("scenario: line %d: audition call|volume|audio|folder", lineno);
            return -1;
        }
    } else if (!strcmp(cmd, "listener")) {
        // listener undo|redo EVENT: the host's Riruve Record undo or redo listener with an event.
        char which[8] = "";
        sscanf(line, "%*s %7s", which);
        unsigned event = 0;
        sscanf(line, "%*s %*s %u", &event);
        const bool redo = !strcmp(which, "redo");
        const uint64_t r = redo ? hs_site_recundo_redo(0, event) : hs_site_recundo_undo(0, event);
        hs_record("input listener %s event=%u result=%lu", redo ? "redo" : "undo", event,
                  (unsigned long)r);
    } else if (!strcmp(cmd, "setter") && strstr(line, " history")) {
        // setter history: the setter's command manager (+40) is the model's, whose history the
        // Riruve Record undo and redo act on.
        const uint64_t m = model_manager();
        memcpy(objects_setter() + 40, &m, 8);
        hs_record("setter manager is the history's");
    } else if (!strcmp(cmd, "note") && n == 3) {
        hs_site_notehook((uint64_t)g_parser_obj, a, b);
        hs_record("input note %u %u", a, b);
    } else if (!strcmp(cmd, "pad") && n >= 2) {
        pad_line(line, a, n == 3 ? b : 127);
    } else if (!strcmp(cmd, "led") && n >= 2) {
        hs_record("led index=%u value=%u", a, hs_site_tapled(a));
    } else if (!strcmp(cmd, "post") && n >= 2) {
        for (unsigned i = 0; i < a; i++) post_test_job(i);
    } else if (!strcmp(cmd, "sync")) {
        ui_thread_drain();
    } else if (!strcmp(cmd, "flip")) {
        display_flip(n >= 2 ? (int)a : 1);
    } else if (!strcmp(cmd, "audio")) {
        char what[16] = "";
        if (sscanf(line, "%*s %15s", what) == 1 && !strcmp(what, "close")) audio_close();
        else if (!strcmp(what, "drop")) audio_drop();
        else if (strstr(line, " paced")) audio_periods_paced(n >= 2 ? (int)a : 1);
        else audio_periods(n >= 2 ? (int)a : 1);
    } else if (!strcmp(cmd, "edit") && n >= 2) {
        model_edit(a);
    } else if (!strcmp(cmd, "undo")) {
        model_undo();
    } else if (!strcmp(cmd, "redo")) {
        model_redo();
    } else if (!strcmp(cmd, "load") && n >= 2) {
        model_load(a, strstr(line, " fail") != nullptr);
    } else if (!strcmp(cmd, "midi")) {
        if (midi_line(line) != 0) {
            hs_record("scenario: line %d: midi DEVICE HEX...: %s", lineno, line);
            return -1;
        }
    } else if (!strcmp(cmd, "caller") && n >= 1) {
        run_caller(line);
    } else if (!strcmp(cmd, "modecode") && n >= 1) {
        mode_code(line);
    } else if (!strcmp(cmd, "wait") && n >= 2) {
        usleep(a * 1000);
    } else if (!strcmp(cmd, "waitlog") && n >= 2) {
        // waitlog MS TEXT: until the library's log has TEXT, for up to MS ms.
        int used = 0;
        sscanf(line, "%*s %*u %n", &used);
        const char* text = line + used;
        const int64_t until = now_ms() + a;
        bool found = false;
        while (used && !(found = log_has(text)) && now_ms() < until) usleep(5000);
        hs_record("waitlog %s found=%d", text, found ? 1 : 0);
        // a wait that runs out is a missing event, never a pause: the run fails
        if (!found) {
            hs_record("scenario: line %d: waited %u ms, no log line has: %s", lineno, a, text);
            return -1;
        }
    } else if (!strcmp(cmd, "shot")) {
        if (shot_line(line) != 0) {
            hs_record("scenario: line %d: shot NAME [rows A-B same|differ]... [MS [flip]]: %s", lineno, line);
            return -1;
        }
    } else if (!strcmp(cmd, "mod")) {
        // The scenario's word to the preloaded test module (a user of the library's calls).
        using mod_fn = int (*)(const char*, void (*)(const char*, ...));
        auto fn = reinterpret_cast<mod_fn>(dlsym(RTLD_DEFAULT, "hostsim_mod_command"));
        if (!fn) {
            hs_record("mod: no test module");
            return -1;
        }
        if (fn(line + 4, hs_record) != 0) {
            hs_record("scenario: line %d: the test module refused: %s", lineno, line);
            return -1;
        }
    } else if (!strcmp(cmd, "procstat")) {
        // procstat: the process's threads, open descriptors (pipes apart) and resident memory into
        // the record. Ten looks 10 ms apart, the fewest of each kept: a file some thread has open
        // for a moment (a /proc read, a flag file) is not one it keeps.
        int threads = -1, fds = -1, pipes = -1;
        long rss = -1;
        for (int look = 0; look < 10; look++) {
            if (look) usleep(10000);
            int t = -1;
            long r = -1;
            char l[256];
            if (FILE* f = fopen("/proc/self/status", "re")) {
                while (fgets(l, sizeof l, f)) {
                    sscanf(l, "Threads: %d", &t);
                    sscanf(l, "VmRSS: %ld", &r);
                }
                fclose(f);
            }
            int n = 0, p = 0;
            DIR* d = opendir("/proc/self/fd");
            if (!d) continue;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                n++;
                char link[300], to[64];
                snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
                const ssize_t k = readlink(link, to, sizeof to - 1);
                p += k > 5 && !memcmp(to, "pipe:", 5);
            }
            closedir(d);
            n--; // the folder's own descriptor
            if (threads < 0 || t < threads) threads = t;
            if (fds < 0 || n - p < fds - pipes) fds = n, pipes = p;
            rss = r;
        }
        hs_record("procstat threads=%d fds=%d pipes=%d rss_kb=%ld", threads, fds, pipes, rss);
    } else if (!strcmp(cmd, "fill") || !strcmp(cmd, "waitgone")) {
        // fill /tmp/FILE: FILE grows until /tmp has no room left; waitgone MS /tmp/FILE: until
        // FILE is gone (taken by whoever reads it), for up to MS ms.
        char path[256];
        const bool fill = cmd[0] == 'f';
        if (sscanf(line, fill ? "%*s %255s" : "%*s %*u %255s", path) != 1 || strncmp(path, "/tmp/", 5) != 0) {
            hs_record("scenario: line %d: %s takes a file under /tmp/", lineno, cmd);
            return -1;
        }
        if (fill) {
            static char zeros[65536];
            const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            long long total = 0;
            for (ssize_t w; fd >= 0 && (w = write(fd, zeros, sizeof zeros)) > 0;) total += w;
            if (fd >= 0) close(fd);
            hs_record("fill %s bytes=%lld", path, total);
        } else {
            const int64_t until = now_ms() + a;
            bool gone = false;
            while (!(gone = access(path, F_OK) != 0) && now_ms() < until) usleep(5000);
            hs_record("waitgone %s gone=%d", path, gone ? 1 : 0);
            if (!gone) {
                hs_record("scenario: line %d: waited %u ms, %s is still there", lineno, a, path);
                return -1;
            }
        }
    } else if (!strcmp(cmd, "touch") || !strcmp(cmd, "rm")) {
        char path[256];
        if (sscanf(line, "%*s %255s", path) != 1 || strncmp(path, "/tmp/", 5) != 0) {
            hs_record("scenario: line %d: %s takes a file under /tmp/", lineno, cmd);
            return -1;
        }
        int r = 0;
        if (cmd[0] == 't') {
            int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            r = fd < 0 ? -1 : close(fd);
        } else {
            r = unlink(path);
        }
        hs_record("%s %s result=%d", cmd, path, r);
    } else if (!strcmp(cmd, "nfsel") && strlen(line) > 6) {
        char path[200] = {0};
        sscanf(line, "%*s %199s", path);
        newfolder_select_line(path);
    } else if (!strcmp(cmd, "refill2")) {
        refill_row2_line();
    } else if (!strcmp(cmd, "refb") && n >= 2) {
        display_refb(a);
    } else if (!strcmp(cmd, "append")) {
        // append /tmp/FILE TEXT: TEXT and a line end added to the file, created 0600 if missing.
        char path[256];
        int used = 0;
        if (sscanf(line, "%*s %255s %n", path, &used) != 1 || !used || strncmp(path, "/tmp/", 5) != 0) {
            hs_record("scenario: line %d: append takes a file under /tmp/ and a text", lineno);
            return -1;
        }
        char text[512];
        const int len = snprintf(text, sizeof text, "%s\n", line + used);
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        const ssize_t w = fd < 0 ? -1 : write(fd, text, (size_t)len);
        if (fd >= 0) close(fd);
        hs_record("append %s result=%d", path, w == len ? 0 : -1);
    } else if (!strcmp(cmd, "fault")) {
        hs_record("fault at crash_here");
        hs_site_crash_here();
    } else if (!strcmp(cmd, "abort")) {
        // abort: the host gives up, as its own checks do, with SIGABRT.
        hs_record("abort");
        abort();
    } else if (hs_line_fn fn = hs_line_find(cmd)) {
        if (fn(line, lineno) != 0) {
            hs_record("scenario: line %d failed: %s", lineno, line);
            return -1;
        }
    } else {
        hs_record("scenario: line %d not understood: %s", lineno, line);
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* rec = getenv("HOSTSIM_RECORD");
    hs_record_open(rec ? rec : "/tmp/hostsim.rec");
    pthread_setname_np(pthread_self(), "input");
    hs_record("host start pid=%d base=0x%lx", (int)getpid(), (unsigned long)hs_base());
    objects_create();
    ui_thread_start();
    display_start();
    audio_start();
    display_wait_first();
    // Start-up placed everything before main ran: these are the words the host now executes.
    record_site_words();
    int bad = 0;
    if (argc > 1) {
        FILE* f = fopen(argv[1], "re");
        if (!f) {
            hs_record("scenario: cannot open %s", argv[1]);
            return 2;
        }
        // expect lines can be long; a longer line than this is an error, never read as two
        static char line[8192];
        int lineno = 0;
        while (fgets(line, sizeof line, f)) {
            const size_t len = strlen(line);
            ++lineno;
            if (len == sizeof line - 1 && line[len - 1] != '\n') {
                hs_record("scenario: line %d longer than %zu bytes", lineno, sizeof line - 2);
                bad = 1;
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {}
                continue;
            }
            line[strcspn(line, "\r\n")] = 0;
            if (run_line(line, lineno) != 0) bad = 1;
        }
        fclose(f);
    }
    ui_thread_drain();
    display_check_canaries();
    hs_record("host exit first_flip_ns=%ld", (long)display_first_flip_ns());
    fflush(nullptr);
    _exit(bad ? 3 : 0); // threads are still parked in their loops
}
