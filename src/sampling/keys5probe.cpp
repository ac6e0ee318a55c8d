// The release probe: writers on any host thread (audio included) claim a free slot by
// compare-and-swap and never wait; the log thread prints and frees the slots in order.
#include "sampling/keys5probe.h"
#include "sampling/keyschord.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/probe_ring.h"
#include "core/thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
using fn16l = uint64_t (*)(uint64_t, uint64_t, float, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t);
constexpr int k_slots = 512;

// The meaning of v depends on kind, so each hook that fills a slot and the matching case in print
// must agree on the index of every value. The tone has its own field because its 18 bytes would
// not fit in one word.
struct k5_rec {
    std::atomic<uint32_t> state;
    uint32_t kind;
    int64_t tid;
    uint64_t v[8];
    kchord_tone tone;
};

probe_ring<k5_rec, k_slots> g_ring;
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_on{0};
std::atomic<fn8> g_rel{nullptr}, g_off{nullptr};
std::atomic<fn16l> g_16l{nullptr};

// Carries the note-off in progress from k5_off_hook to k5_rel_hook when the host releases voices
// inside that call on the same thread. tid is only a cache and does not belong to the note-off.
struct k5_thread {
    int64_t tid;
    uint64_t off_ra;
    uint64_t off_event;
    int in_off;
};
thread_local k5_thread t_probe{};
thread_local uint64_t t_test_caller = 0;

int64_t tid() {
    // Zero means not asked yet, so a thread makes the system call once and later records reuse the
    // number.
    if (!t_probe.tid) t_probe.tid = (int64_t)syscall(SYS_gettid);
    return t_probe.tid;
}

// Returns null when the probe is off or the ring gives no slot, so callers must test the result
// and then simply log nothing. Each slot that is returned must go to publish, as the log thread
// prints it only after that. The payload is cleared because slots are reused and most kinds fill
// only some of the values.
k5_rec* claim(uint32_t kind) {
    if (!g_on.load(std::memory_order_relaxed)) return nullptr;
    k5_rec* r = probe_claim(g_ring);
    if (!r) return nullptr;
    r->kind = kind;
    r->tid = tid();
    memset(r->v, 0, sizeof r->v);
    memset(&r->tone, 0, sizeof r->tone);
    return r;
}
void publish(k5_rec* r) { probe_publish(r); }

void read_tone(uint64_t addr, kchord_tone* t) {
    // A missing event or a failed read gives 18 zero bytes, so the hex text and the comparisons
    // work on defined data.
    if (!addr || zov_peek_mem(addr, t->b, k_tone_bytes) != 0) memset(t->b, 0, k_tone_bytes);
}

// The note's two held bits (A from the pair at 0x1a88, B from the pair at 0x1a60); 9 above 127.
uint64_t held_bits(uint64_t obj, uint64_t note) {
    // The result is otherwise 0 to 3, so 9 cannot be mistaken for real bits, and no word beyond
    // the first two is read.
    if (note > 127) return 9;
    uint64_t bits = 0;
    const uint64_t pa = zov_peek_ptr(obj + 0x1a88), pb = zov_peek_ptr(obj + 0x1a60);
    uint64_t w;
    // Each table is read as 64-bit words: note 70 is bit 6 of word 1, at byte offset 8. A word
    // that cannot be read counts as not held.
    if (pa && zov_peek_mem(pa + 8 * (note / 64), &w, 8) == 0) bits |= (w >> (note % 64)) & 1;
    if (pb && zov_peek_mem(pb + 8 * (note / 64), &w, 8) == 0) bits |= ((w >> (note % 64)) & 1) << 1;
    return bits;
}

struct voice_count {
    uint64_t on_note, matching, active;
};
// Walks the host's voice pointers and counts those on the note, those whose tone equals the given
// one and those active. With a null tone, matching stays 0. With emit set it also logs the voices
// it finds, so k5_rel_hook can call it for numbers alone without filling the ring.
voice_count count_voices(uint64_t obj, uint64_t note, const kchord_tone* tone, bool emit) {
    voice_count c{};
    const uint64_t b = zov_peek_ptr(obj + kchord_off::voices_begin);
    const uint64_t e = zov_peek_ptr(obj + kchord_off::voices_end);
    // The second bound limits the walk to max_voices entries even if the end pointer read from the
    // host is far off, and a null begin skips the loop.
    for (uint64_t p = b; b && p < e && p < b + 8ull * kchord_off::max_voices; p += 8) {
        const uint64_t v = zov_peek_ptr(p);
        // An unreadable note becomes 0xffffffff, which matches no note from 0 to 127, so such a
        // voice is skipped.
        if (!v || zov_peek_u32(v + kchord_off::voice_note, 0xffffffff) != note) continue;
        kchord_tone t;
        read_tone(v + kchord_off::voice_tone, &t);
        const uint64_t active = zov_peek_u32(v + kchord_off::voice_active, 0) & 1;
        const bool eq = tone && memcmp(t.b, tone->b, k_tone_bytes) == 0;
        // At most the first eight voices on the note are logged, while the counts below still
        // cover the rest.
        if (emit && c.on_note < 8) {
            if (k5_rec* r = claim(2)) {
                r->v[0] = v;
                r->v[1] = active;
                r->v[2] = zov_peek_u32(v + 0x928, 0);
                r->v[3] = eq;
                r->v[4] = note;
                r->tone = t;
                publish(r);
            }
        }
        c.on_note++;
        c.matching += eq;
        c.active += active;
    }
    return c;
}

void hex(const kchord_tone& t, char* out) {
    // Each step writes two digits and a terminator that the next step overwrites, so out needs 37
    // bytes for the 18 of a tone.
    for (int i = 0; i < k_tone_bytes; i++) snprintf(out + 2 * i, 3, "%02x", t.b[i]);
    out[2 * k_tone_bytes] = 0;
}

// Runs on the log thread when a record is printed, not on the thread that wrote it, which spares
// the host threads the file access. A thread that has ended by then is shown as "?".
void thread_name(int64_t id, char* out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/comm", (long)id);
    snprintf(out, size, "?");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) {
        snprintf(out, size, "?");
        return;
    }
    out[n] = 0;
    if (char* nl = strchr(out, '\n')) *nl = 0;
}

void print(const k5_rec& r) {
    char name[32], mods[2 * k_tone_bytes + 1];
    hex(r.tone, mods);
    const uint64_t* v = r.v;
    auto ul = [](uint64_t x) { return (unsigned long)x; };
    switch (r.kind) {
    case 0:
        thread_name(r.tid, name, sizeof name);
        zov_log("k5: OFF tid=%ld(%s) ra=0x%lx note=%lu track=0x%lx rec=0x%lx recnote=%ld "
                "rectrack=0x%lx recmods=%s\n",
                (long)r.tid, name, ul(v[0]), ul(v[1]), ul(v[2]), ul(v[3]), (long)(int64_t)v[4],
                ul(v[5]), mods);
        break;
    case 1:
        thread_name(r.tid, name, sizeof name);
        zov_log("k5: REL tid=%ld(%s) self=0x%lx note=%lu in_off_ra=0x%lx sus=%lu bitsAB=%lu "
                "voices=%lu recmods=%s\n",
                (long)r.tid, name, ul(v[0]), ul(v[1]), ul(v[2]), ul(v[3]), ul(v[4]), ul(v[5]),
                mods);
        break;
    case 2:
        zov_log("k5:   voice=0x%lx note=%lu gate=%lu state=%lu eq_rec=%lu mods=%s\n", ul(v[0]),
                ul(v[4]), ul(v[1]), ul(v[2]), ul(v[3]), mods);
        break;
    case 3:
        zov_log("k5: REL-END self=0x%lx note=%lu same_note=%lu gate_on_eq=%lu gate_on_after=%lu "
                "bitsAB_before=%lu\n",
                ul(v[0]), ul(v[1]), ul(v[2]), ul(v[3]), ul(v[4]), ul(v[5]));
        break;
    case 4: {
        thread_name(r.tid, name, sizeof name);
        float vel;
        // k5_16l_hook stored the raw bits of the float in the low four bytes of the word, so they
        // are copied back rather than converted.
        memcpy(&vel, &v[2], 4);
        zov_log("k5: 16L tid=%ld(%s) self=0x%lx pad=%lu vel=%.3f\n", (long)r.tid, name, ul(v[0]),
                ul(v[1]), vel);
        break;
    }
    default:
        break;
    }
}

void* log_thread(void*) {
    for (;;) {
        // Sleeps for 50 ms only after a pass that printed nothing, so a burst is drained without
        // pauses.
        if (keys5probe_drain() == 0) usleep(50000);
    }
    return nullptr;
}

uint64_t caller_off(uint64_t ra) {
    // Subtracting the load base turns the return address into an offset that can be compared with
    // k5_off::off_ra. A nonzero test value replaces the real caller.
    return t_test_caller ? t_test_caller : zov_strip_pac(ra) - g_base.load();
}
} // namespace

int keys5probe_drain() { return probe_drain(g_ring, print, "k5"); }

uint64_t k5_off_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t note, uint64_t a4, uint64_t a5,
                     uint64_t a6, uint64_t a7) {
    // Has to be taken in the hook itself, since inside a helper it could name the hook instead of
    // the host's call site.
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const fn8 stock = g_off.load();
    if (!stock) return 0;
    const uint64_t off = caller_off(ra);
    uint64_t event = 0;
    // The event pointer is read from obj only for the three listed call sites. From any other
    // caller it stays 0, and the record then shows no event note, track or tone.
    for (uint64_t s : k5_off::off_ra)
        if (off == s) event = zov_peek_ptr(obj + kchord_off::off_event);
    if (k5_rec* r = claim(0)) {
        r->v[0] = off;
        r->v[1] = note & 0xff;
        r->v[2] = a;
        r->v[3] = event;
        // The casts sign-extend the 32-bit note, so 0xffffffff is printed as -1 and not as
        // 4294967295.
        r->v[4] = event ? (uint64_t)(int64_t)(int32_t)zov_peek_u32(event + 64, 0) : 0;
        r->v[5] = event ? zov_peek_ptr(event + 80) : 0;
        read_tone(event ? event + 20 : 0, &r->tone);
        publish(r);
    }
    // A note-off may run inside another on the same thread, so the outer values are put back after
    // the stock call. They are restored one by one, which keeps a tid that was cached during the
    // call.
    const k5_thread saved = t_probe;
    t_probe.off_ra = off;
    t_probe.off_event = event;
    t_probe.in_off = 1;
    const uint64_t res = stock(obj, a, b, note, a4, a5, a6, a7);
    t_probe.off_ra = saved.off_ra;
    t_probe.off_event = saved.off_event;
    t_probe.in_off = saved.in_off;
    return res;
}

uint64_t k5_rel_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t note, uint64_t a5,
                     uint64_t a6, uint64_t a7) {
    const fn8 stock = g_rel.load();
    if (!stock) return 0;
    // Only the low 32 bits carry the note. The voice notes are read as 32-bit values, so leftover
    // high bits would spoil the comparison.
    const uint64_t n = note & 0xffffffff;
    kchord_tone tone{};
    // Outside a note-off, or without an event, the tone is all zeros.
    read_tone(t_probe.in_off && t_probe.off_event ? t_probe.off_event + 20 : 0, &tone);
    // Read before the stock call, which may change the held bits; the closing record repeats this
    // earlier value.
    const uint64_t bits_before = held_bits(obj, n);
    const bool on = g_on.load();
    if (on) {
        if (k5_rec* r = claim(1)) {
            r->v[0] = obj;
            r->v[1] = n;
            r->v[2] = t_probe.in_off ? t_probe.off_ra : 0;
            r->v[3] = zov_peek_u32(obj + kchord_off::rel_all, 0) & 1;
            r->v[4] = bits_before;
            // This pass only counts, so that the REL record is claimed before the records of its
            // voices and the log reads in that order.
            r->v[5] = count_voices(obj, n, nullptr, false).on_note;
            r->tone = tone;
            publish(r);
        }
        count_voices(obj, n, &tone, true);
    }
    // Counted on both sides of the stock call: if two voices are on the note before and one is
    // still active after, REL-END shows same_note=2 and gate_on_after=1.
    const voice_count before = on ? count_voices(obj, n, &tone, false) : voice_count{};
    const uint64_t res = stock(obj, a, b, c, note, a5, a6, a7);
    if (on) {
        const voice_count after = count_voices(obj, n, &tone, false);
        if (k5_rec* r = claim(3)) {
            r->v[0] = obj;
            r->v[1] = n;
            r->v[2] = before.on_note;
            r->v[3] = before.matching;
            r->v[4] = after.active;
            r->v[5] = bits_before;
            publish(r);
        }
    }
    return res;
}

// velocity is passed in a floating-point register, so the hook needs this signature of its own to
// hand it on unchanged.
uint64_t k5_16l_hook(uint64_t obj, uint64_t pad, float velocity, uint64_t a2, uint64_t a3,
                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const fn16l stock = g_16l.load();
    if (!stock) return 0;
    if (k5_rec* r = claim(4)) {
        r->v[0] = obj;
        r->v[1] = pad & 0xffffffff;
        memcpy(&r->v[2], &velocity, 4);
        publish(r);
    }
    return stock(obj, pad, velocity, a2, a3, a4, a5, a6, a7);
}

void keys5probe_init(uint64_t base) {
    // The first call with a nonzero base wins and later calls return at once. A zero base is
    // rejected before the exchange, so it does not use up that one chance.
    if (!base || g_base.exchange(base)) return;
    g_on.store(1);
    // The thread starts before the hooks are placed, so if it fails the host's functions stay
    // untouched.
    if (zov_thread_start(log_thread, nullptr, "k5") != 0) {
        g_on.store(0);
        zov_log("k5: log thread failed -- probe off\n");
        return;
    }
    void* p = zov_hook_wrap(base + k5_off::rel, reinterpret_cast<void*>(&k5_rel_hook), "k5-rel");
    g_rel.store(reinterpret_cast<fn8>(p));
    p = zov_hook_wrap(base + k5_off::off, reinterpret_cast<void*>(&k5_off_hook), "k5-off");
    g_off.store(reinterpret_cast<fn8>(p));
    p = zov_hook_wrap(base + k5_off::play16, reinterpret_cast<void*>(&k5_16l_hook), "k5-16l");
    g_16l.store(reinterpret_cast<fn16l>(p));
}

// The host entries are called directly at base plus offset, so a test must have callable code
// there. Only the calling thread's record is cleared.
void keys5probe_attach_for_test(uint64_t base) {
    g_base.store(base);
    g_on.store(1);
    g_rel.store(reinterpret_cast<fn8>(base + k5_off::rel));
    g_off.store(reinterpret_cast<fn8>(base + k5_off::off));
    g_16l.store(reinterpret_cast<fn16l>(base + k5_off::play16));
    probe_reset(g_ring);
    t_probe = k5_thread{};
    t_test_caller = 0;
}

void keys5probe_test_caller(uint64_t off) { t_test_caller = off; }
