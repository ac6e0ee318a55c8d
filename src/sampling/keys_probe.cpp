// The keyed-note probe: writers on any host thread claim a free slot by compare-and-swap of the
// write counter and never wait; the probe thread prints and frees the slots in order.
#include "sampling/keys_probe.h"
#include "sampling/keys.h"
#include "sampling/keys_ctx.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"
#include "core/peek.h"
#include "core/probe_ring.h"
#include "core/thread.h"
#include "core/context.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace {
constexpr int k_slots = 256;
// The meaning of v depends on kind: 0 keyed event, 1 note-off, 2 message, 3 program note, 4
// recorded note. Writer and print must use the same indexes.
struct probe_rec {
    std::atomic<uint32_t> state;
    uint32_t kind;
    int64_t tid;
    uint64_t v[15];
};
// That is 4 + 4 + 8 bytes of header and 15 words of 8 bytes. Adding a value to v changes the size
// and stops the build here.
static_assert(sizeof(probe_rec) == 136, "probe records are 136 bytes");

probe_ring<probe_rec, k_slots> g_ring;
std::atomic<int> g_on{0};

// Null means the probe is off or no slot was given, and the caller then drops its record. Values a
// writer leaves unset print as zero, because the slot is cleared here.
probe_rec* claim(uint32_t kind) {
    if (!g_on.load(std::memory_order_relaxed)) return nullptr;
    probe_rec* r = probe_claim(g_ring);
    if (!r) return nullptr;
    r->kind = kind;
    r->tid = (int64_t)syscall(SYS_gettid);
    memset(r->v, 0, sizeof r->v);
    return r;
}
void publish(probe_rec* r) { probe_publish(r); }

void hex(const uint8_t* b, int n, char* out) {
    for (int i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", b[i]);
    out[2 * n] = 0;
}

void print(const probe_rec& r) {
    const uint64_t* v = r.v;
    switch (r.kind) {
    case 0: {
        uint8_t ev[56];
        // The 56 event bytes fill v[4] to v[10], which is why the program pointer and the pad's
        // note follow in v[11] and v[12].
        memcpy(ev, &v[4], 56);
        float vel;
        memcpy(&vel, ev + 16, 4);
        char h[2 * k_tone_bytes + 1];
        hex(ev + 20, k_tone_bytes, h);
        zov_log("keys: tid=%ld port=0x%x type=%u ch=%u note=%u vel=%.3f seq=0x%lx seq3c0=0x%lx "
                "cur=0x%lx pad=%d uictx=0x%lx uipad=%d prog=0x%lx padnote=%d ev=%s\n",
                (long)r.tid, (unsigned)v[1], ev[8], 0u, ev[48], vel, (unsigned long)v[0],
                (unsigned long)v[2], (unsigned long)v[0], (int)(int32_t)v[3],
                (unsigned long)v[2], (int)(int32_t)v[3], (unsigned long)v[11],
                (int)(int32_t)v[12], h);
        break;
    }
    case 1:
        zov_log("keys: OFF tid=%ld note=%lu port=0x%lx ch=%lu seq=0x%lx ctx=0x%lx\n", (long)r.tid,
                (unsigned long)v[1], (unsigned long)v[2], (unsigned long)v[3],
                (unsigned long)v[0], (unsigned long)v[4]);
        break;
    case 2: {
        uint8_t m[16];
        // Sixteen bytes were copied into v[4] and v[5], of which the first three are printed.
        memcpy(m, &v[4], 16);
        zov_log("keys: MSG tid=%ld bytes=%02x %02x %02x size=%d x2=0x%lx x3=0x%lx port=0x%lx\n",
                (long)r.tid, m[0], m[1], m[2], (int)(int32_t)v[1], (unsigned long)v[2],
                (unsigned long)v[3], (unsigned long)v[0]);
        break;
    }
    case 3:
        zov_log("keys: PROGNOTE tid=%ld self=0x%lx prog=0x%lx tls_key=%ld pn=%lu old=%ld hit=%lu "
                "pad=%d artic=%d id=%d trig=%d poly=%d mute=%d voices=%d evartic=%d\n",
                (long)r.tid, (unsigned long)v[0], (unsigned long)v[1], (long)(int64_t)v[2],
                (unsigned long)v[3], (long)(int64_t)v[4], (unsigned long)v[5],
                (int)(int32_t)v[6], 0, 0, 0, 0, 0, 0, 0);
        break;
    case 4:
        // moved is the second time minus the first, so 960 to 948 prints as -12.
        zov_log("keys: REC tid=%ld site=0x%lx rec=0x%lx key=%lu note=%u tune=%u slice=%u "
                "mask=%02x%02x t=%ld->%ld moved=%ld adds=0x%lx ev31=%02x len=%d\n",
                (long)r.tid, (unsigned long)v[0], (unsigned long)v[1], (unsigned long)v[2],
                (unsigned)v[3], (unsigned)v[4], (unsigned)v[5], (unsigned)(v[6] & 0xff),
                (unsigned)((v[6] >> 8) & 0xff), (long)(int64_t)v[7], (long)(int64_t)v[8],
                (long)((int64_t)v[8] - (int64_t)v[7]), (unsigned long)v[9],
                (unsigned)(v[10] & 0xff), 56);
        break;
    default:
        break;
    }
}

// The two switch files of the probe: a look at the Riruve screen object, and a root to set.
void check_switches() {
    const char* smode = zov_path(ZOV_PATH_KEYSSMODE);
    if (access(smode, F_OK) == 0) {
        zov_log("keys: smode=0x%lx\n",
                (unsigned long)(context_smode_object()));
        // Removing the file makes the request one-shot: it is answered once each time the file is
        // created.
        unlink(smode);
    }
    const char* rootf = zov_path(ZOV_PATH_KEYSROOT);
    // Not through a link: the file is only ever one the developer wrote there.
    const int fd = open(rootf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // Removed before the text is parsed, so a malformed file is also used up and not read again at
    // every check.
    unlink(rootf);
    int root = 0;
    if (n <= 0 || sscanf(text, "%d", &root) != 1) return;
    zov_log("keys: dev root %d for the selected pad (now %d)\n", root, keys_current_root());
    // Takes -1 for Off or a note from 1 to 127. Other numbers, 0 among them, are logged above but
    // change nothing.
    if (root == -1 || (root >= 1 && root <= 127)) keys_set_root_post(root);
}

void* probe_thread(void*) {
    int idle = 0;
    for (;;) {
        if (keys_probe_drain() == 0) {
            // Only empty passes count, so with nothing to print the switch files are looked at
            // about every half second, ten sleeps of 50 ms. While records keep coming the check
            // waits.
            if (++idle % 10 == 0) check_switches();
            usleep(50000);
        }
    }
    return nullptr;
}
} // namespace

int keys_probe_drain() { return probe_drain(g_ring, print, "keys"); }

// Takes the pad and program context from this thread's pad-play record, so it must be called on
// the thread that plays the event while those fields are set.
void keys_probe_event(uint64_t track, uint64_t event, int32_t code) {
    probe_rec* r = claim(0);
    if (!r) return;
    const pad_play_context* c = pad_play_ctx();
    r->v[0] = track;
    r->v[1] = (uint32_t)code;
    r->v[2] = c->keys_progctx;
    r->v[3] = c->keys_pad;
    zov_peek_mem(event, &r->v[4], 56);
    const uint64_t prog = zov_peek_ptr(c->keys_progctx + keys_off::progctx_program);
    r->v[11] = prog;
    // The program holds one 32-bit note per pad, so pad 3 is read 12 bytes into the table. A
    // missing program or a failed read is printed as -1.
    r->v[12] = prog ? zov_peek_u32(prog + keys_off::program_notes + 4 * (uint64_t)c->keys_pad,
                                   0xffffffff)
                    : 0xffffffff;
    publish(r);
}

void keys_probe_prognote(uint64_t noteobj, uint64_t msg) {
    probe_rec* r = claim(3);
    if (!r) return;
    const pad_play_context* c = pad_play_ctx();
    const uint32_t pn = msg ? zov_peek_u32(msg, 0) & 0xff : 0;
    r->v[0] = noteobj;
    r->v[1] = c->keys_progctx;
    r->v[2] = (uint64_t)(int64_t)c->keys_note;
    r->v[3] = pn;
    // The low byte of the message picks one of the 32-bit table entries, and an unreadable entry
    // is logged as -1.
    r->v[4] = (uint64_t)(int64_t)(int32_t)zov_peek_u32(noteobj + keys_off::noteobj_table + 4 * pn,
                                                      0xffffffff);
    // pn lies between 0 and 255, so a keys_note of -1, meaning no keyed play, cannot count as a
    // hit.
    r->v[5] = c->keys_note == (int32_t)pn;
    r->v[6] = c->keys_pad;
    publish(r);
}

// ev and mask are read directly and not through the peek helpers, so the caller must pass readable
// memory, with at least 50 bytes at ev. The event is only looked at, not changed.
void keys_probe_rec(uint64_t site, uint64_t set, int key, const uint8_t* ev, const uint8_t mask[2],
                    int64_t t0, int64_t t1, uint64_t pending) {
    probe_rec* r = claim(4);
    if (!r) return;
    r->v[0] = site;
    r->v[1] = set;
    r->v[2] = (uint64_t)key;
    r->v[3] = ev[48];
    r->v[4] = ev[22];
    r->v[5] = ev[49];
    // The first mask byte goes into the low bits: 0x12 and 0x34 become 0x3412, and print takes
    // them apart in the same order.
    r->v[6] = (uint64_t)mask[0] | ((uint64_t)mask[1] << 8);
    r->v[7] = (uint64_t)t0;
    r->v[8] = (uint64_t)t1;
    r->v[9] = pending;
    r->v[10] = ev[31];
    publish(r);
}

// Returns 0 whether or not a slot was free, so a full ring makes no difference to the caller.
uint64_t keys_probe_off_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
    probe_rec* r = claim(1);
    if (!r) return 0;
    r->v[0] = a0;
    r->v[1] = a1;
    r->v[2] = a2;
    r->v[3] = a3;
    r->v[4] = zov_peek_ptr(a0 + keys_off::track_progctx);
    publish(r);
    return 0;
}

uint64_t keys_probe_msg_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
    probe_rec* r = claim(2);
    if (!r) return 0;
    r->v[0] = a0;
    // A null message is logged with size 0 and zero bytes, and its address is not read.
    r->v[1] = a1 ? zov_peek_u32(a1 + 8, 0) : 0;
    r->v[2] = a2;
    r->v[3] = a3;
    if (a1) zov_peek_mem(a1, &r->v[4], 16);
    publish(r);
    return 0;
}

void keys_probe_start(uint64_t base) {
    // Set before the thread and the hooks exist, so that the first hooked call can already claim a
    // slot. If the thread cannot start, it is cleared again and no hook is placed, as nothing
    // would drain the ring.
    g_on.store(1);
    if (zov_thread_start(probe_thread, nullptr, "keys") != 0) {
        g_on.store(0);
        zov_log("keys: log thread failed -- probe off\n");
        return;
    }
    zov_hook_entry(base + keys_off::probe_off, reinterpret_cast<void*>(&keys_probe_off_hook),
                   "keysprobe-off");
    zov_hook_entry(base + keys_off::probe_msg, reinterpret_cast<void*>(&keys_probe_msg_hook),
                   "keysprobe-msg");
}

// Starts neither thread nor hooks. Records stay in the emptied ring until the test calls
// keys_probe_drain itself.
void keys_probe_enable_for_test(int on) {
    g_on.store(on);
    probe_reset(g_ring);
}
