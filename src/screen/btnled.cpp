/*
 * Stands in front of ALSA's snd_rawmidi_write and snd_rawmidi_close and edits what the host sends
 * to one control surface. The first handle that carries the sysex head becomes the surface; writes
 * to other handles pass straight through. A surface write is scanned for the two button
 * controllers and for pad colours, the host's own values are stored, and a swapped or dimmed copy
 * goes out where needed. btnled_override and btnled_pad_refresh later rebuild LED messages from
 * the stored values. g_lock guards the surface and those values, while the forwarding pointers are
 * atomics.
 */
#include "screen/btnled.h"

#include "core/log.h"
#include "screen/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>


namespace {

constexpr uint8_t k_sysex_head[4] = {0xf0, 0x47, 0x7f, 0x5c};
constexpr uint8_t k_pad_head[7] = {0xf0, 0x47, 0x7f, 0x5c, 0x65, 0x00, 0x04};
constexpr size_t k_pad_msg = 12;
// A longer write goes out exactly as the host gave it, neither swapped nor dimmed, though its
// values are still stored.
constexpr size_t k_copy_max = 1024;
constexpr int k_pads = 17;
constexpr int k_cc_riruve = 0x06, k_cc_seq = 0x07;

std::atomic<rawmidi_write_fn> g_next{nullptr};
std::atomic<rawmidi_close_fn> g_next_close{nullptr};
// 1 once a lookup has run, even if it found nothing, so a missing symbol is not searched for on
// each write.
std::atomic<int> g_resolved{0};
std::atomic<int> g_swap{0};
int g_debug;

// Under g_lock: one host write, refresh or swap on the wire at a time.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
snd_rawmidi_t* g_surface;
int g_stock_riruve = -1, g_stock_seq = -1;
struct pad_table {
    int v[k_pads][3];
};
// Being constexpr, this gives the table its -1 entries before any code runs, so a write that comes
// before btnled_init already finds valid "unknown" marks.
constexpr pad_table unknown_pads() {
    pad_table t{};
    for (auto& p : t.v) p[0] = p[1] = p[2] = -1;
    return t;
}
pad_table g_pads = unknown_pads(); // -1 until the host sends a colour
auto& g_pad = g_pads.v;

struct lock_guard {
    lock_guard() { pthread_mutex_lock(&g_lock); }
    ~lock_guard() { pthread_mutex_unlock(&g_lock); }
};

// The caller holds g_lock.
void forget_stock() {
    g_stock_riruve = g_stock_seq = -1;
    for (auto& p : g_pad) p[0] = p[1] = p[2] = -1;
}

rawmidi_write_fn next() {
    rawmidi_write_fn fn = g_next.load(std::memory_order_acquire);
    if (!fn && !g_resolved.load(std::memory_order_acquire)) {
        rawmidi_next_init();
        fn = g_next.load(std::memory_order_acquire);
    }
    return fn;
}

// A setting outside 1 to 100 counts as full brightness, so 0 does not darken the pads.
int brightness() {
    int p = settings_pad_brightness();
    return p <= 0 || p > 100 ? 100 : p;
}

bool contains(const uint8_t* b, size_t n, const uint8_t* pat, size_t m) {
    // Written as i + m <= n because n - m would wrap around when the buffer is shorter than the
    // pattern.
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(b + i, pat, m) == 0) return true;
    return false;
}

// Data bytes of a channel message with this status.
int data_len(uint8_t status) { return (status >= 0xc0 && status <= 0xdf) ? 1 : 2; }

} // namespace

int btnled_scale(int v, int percent) {
    if (v <= 0) return v;
    // Integer division can reach 0 for a dim colour: 1 at 50 percent gives 0 and is raised to 1,
    // while 127 gives 63.
    int s = v * percent / 100;
    return s ? s : 1;
}

// A small MIDI parser whose state lives only for this call, so a message split over two writes is
// not joined. It follows running status: b0 06 7f 07 00 counts as two messages, the second without
// its own status byte.
int btnled_scan(const uint8_t* b, size_t n,
                void (*cb)(size_t offset, int controller, int value, void* user), void* user) {
    int found = 0;
    uint8_t status = 0; // running status; 0 none
    bool in_sysex = false;
    uint8_t data[2];
    int have = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = b[i];
        if (c >= 0xf8) continue; // real-time bytes may sit anywhere
        if (c == 0xf0) {
            in_sysex = true;
            status = 0;
            continue;
        }
        if (c >= 0x80) {
            in_sysex = false;
            // System common messages end the running status.
            status = c < 0xf0 ? c : 0;
            have = 0;
            continue;
        }
        // Data inside a sysex, or with no status in force, belongs to no channel message; without
        // this test a 06 in a pad message could pass for a controller.
        if (in_sysex || !status) continue;
        data[have++] = c;
        if (have < data_len(status)) continue;
        have = 0;
        if (status == 0xb0 && (data[0] == k_cc_riruve || data[0] == k_cc_seq)) {
            found++;
            if (cb) cb(i - 1, data[0], data[1], user);
        }
    }
    return found;
}

namespace {

struct scan_ctx {
    uint8_t* copy;
    bool swap;
    bool swapped;
    bool seen;
};

// Runs inside btnled_scan with g_lock held by snd_rawmidi_write. The host's value is stored under
// its original controller; only the controller number in the copy changes, so 06 with value 127
// leaves as 07 with value 127.
void on_button(size_t off, int controller, int value, void* user) {
    auto* s = static_cast<scan_ctx*>(user);
    s->seen = true;
    if (controller == k_cc_riruve) g_stock_riruve = value;
    if (controller == k_cc_seq) g_stock_seq = value;
    if (s->swap && s->copy) {
        s->copy[off] = (uint8_t)(controller == k_cc_riruve ? k_cc_seq : k_cc_riruve);
        s->swapped = true;
    }
}

// The caller holds g_lock and has checked that g_surface is set and the pad's colour is known; a
// stored -1 would otherwise go out as 0xff, which is no MIDI data byte.
void send_pad(rawmidi_write_fn real, int pad, int percent) {
    uint8_t m[k_pad_msg];
    memcpy(m, k_pad_head, sizeof k_pad_head);
    m[7] = (uint8_t)pad;
    for (int k = 0; k < 3; k++) m[8 + k] = (uint8_t)btnled_scale(g_pad[pad][k], percent);
    m[11] = 0xf7;
    real(g_surface, m, sizeof m);
}

} // namespace

void rawmidi_next_init() {
    g_next.store(reinterpret_cast<rawmidi_write_fn>(dlsym(RTLD_NEXT, "snd_rawmidi_write")),
                 std::memory_order_release);
    g_next_close.store(
        reinterpret_cast<rawmidi_close_fn>(dlsym(RTLD_NEXT, "snd_rawmidi_close")),
        std::memory_order_release);
    // Stored last with release order, so a thread that reads 1 also sees both pointers.
    g_resolved.store(1, std::memory_order_release);
}

ssize_t snd_rawmidi_write(snd_rawmidi_t* handle, const void* bytes_in, size_t length) {
    rawmidi_write_fn real = next();
    if (!real) return -1;
    if (!length || !bytes_in) return real(handle, bytes_in, length);
    const auto* bytes = static_cast<const uint8_t*>(bytes_in);

    pthread_mutex_lock(&g_lock);
    // The choice sticks until this handle is closed; a second handle sending the same head does
    // not replace it.
    if (!g_surface && contains(bytes, length, k_sysex_head, sizeof k_sysex_head))
        g_surface = handle;
    if (handle != g_surface) {
        pthread_mutex_unlock(&g_lock);
        return real(handle, bytes_in, length);
    }
    uint8_t copy[k_copy_max];
    const bool have_copy = length <= k_copy_max;
    if (have_copy) memcpy(copy, bytes, length);

    scan_ctx sc{have_copy ? copy : nullptr, g_swap.load() != 0, false, false};
    btnled_scan(bytes, length, on_button, &sc);

    const int percent = brightness();
    bool scaled = false;
    uint32_t changed = 0;
    if (length >= k_pad_msg) {
        for (size_t i = 0; i + k_pad_msg <= length;) {
            // A pad message counts only when all 12 bytes are in this write, the end byte is in
            // place and the pad index is below 17. Otherwise the search moves on by one byte, so
            // messages may start at any offset.
            if (memcmp(bytes + i, k_pad_head, sizeof k_pad_head) != 0 || bytes[i + 11] != 0xf7 ||
                bytes[i + 7] >= k_pads) {
                i++;
                continue;
            }
            const int pad = bytes[i + 7];
            for (int k = 0; k < 3; k++) {
                const int v = bytes[i + 8 + k];
                if (g_pad[pad][k] != v) {
                    // The undimmed colour is stored, so a later refresh scales from the host's
                    // value and rounding does not add up.
                    g_pad[pad][k] = v;
                    changed |= 1u << pad;
                }
                if (have_copy && percent < 100) {
                    copy[i + 8 + k] = (uint8_t)btnled_scale(v, percent);
                    scaled = true;
                }
            }
            i += k_pad_msg;
        }
    }
    // Both edits replace bytes in place, so the length holds for either buffer. The call is made
    // under g_lock to keep an override or refresh from cutting in.
    const ssize_t r = real(handle, (sc.swapped || scaled) ? copy : bytes_in, length);
    const int riruve = g_stock_riruve, seq = g_stock_seq;
    int pads[k_pads][3];
    if (g_debug) memcpy(pads, g_pad, sizeof pads);
    pthread_mutex_unlock(&g_lock);

    if (g_debug) {
        for (int p = 0; p < k_pads; p++)
            if (changed & (1u << p))
                zov_log("btnled: pad %d LED %d %d %d\n", p, pads[p][0], pads[p][1], pads[p][2]);
        if (sc.seen)
            zov_log("btnled: stock RIRUVE=%d SEQ=%d%s\n", riruve, seq,
                    sc.swapped ? " (swapped)" : "");
    }
    return r;
}

int snd_rawmidi_close(snd_rawmidi_t* handle) {
    // Called for its side effect: a first lookup fills the close pointer as well.
    next();
    rawmidi_close_fn real = g_next_close.load(std::memory_order_acquire);
    {
        // Forgotten before the handle is freed: no override or refresh writes through it after,
        // and the next surface is recognised again by its first message.
        lock_guard l;
        if (handle && handle == g_surface) {
            g_surface = nullptr;
            forget_stock();
        }
    }
    return real ? real(handle) : -ENOSYS;
}

void btnled_init() {
    const char* v = getenv("BRINZO_DEBUG");
    lock_guard l;
    g_debug = v && v[0] == '1';
    forget_stock();
}

void btnled_override(int on) {
    on = on ? 1 : 0;
    // The flag changes before the lock is taken, so a host write that comes between is already
    // swapped; repeating the current state sends nothing.
    if (g_swap.exchange(on) == on) return;
    rawmidi_write_fn real = next();
    int riruve, seq;
    {
        lock_guard l;
        riruve = g_stock_riruve;
        seq = g_stock_seq;
        // Until both values are known nothing is sent, and the swap takes effect with the host's
        // next button message. With RIRUVE=127 and SEQ=0 stored, turning it on sends 06 as 0 and
        // 07 as 127.
        if (real && g_surface && riruve >= 0 && seq >= 0) {
            // The RIRUVE LED shows what the host meant for SEQ, and the other way round.
            const uint8_t m[6] = {0xb0, k_cc_riruve, (uint8_t)(on ? seq : riruve),
                                  0xb0, k_cc_seq,    (uint8_t)(on ? riruve : seq)};
            // Goes to the real function directly; through the interposer the swapped values would
            // be stored as the host's own.
            real(g_surface, m, sizeof m);
        }
    }
    if (g_debug) zov_log("btnled: override %d (RIRUVE=%d SEQ=%d)\n", on, riruve, seq);
}

int btnled_swapped() { return g_swap.load(); }

void btnled_pad_refresh() {
    rawmidi_write_fn real = next();
    const int percent = brightness();
    {
        lock_guard l;
        if (real && g_surface)
            for (int p = 0; p < k_pads; p++)
                if (g_pad[p][0] != -1) send_pad(real, p, percent);
    }
    if (g_debug) zov_log("btnled: pads at %d%%\n", percent);
}

rawmidi_write_fn btnled_next_swap(rawmidi_write_fn fn) {
    // Marks the lookup as done, so next() keeps the given function, even a null one, and does not
    // search for the real one.
    g_resolved.store(1);
    return g_next.exchange(fn);
}

rawmidi_write_fn btnled_next() { return g_next.load(); }

rawmidi_close_fn btnled_next_close_swap(rawmidi_close_fn fn) {
    g_resolved.store(1);
    return g_next_close.exchange(fn);
}

void rawmidi_next_forget_for_test() {
    g_next.store(nullptr);
    g_resolved.store(0);
}

void btnled_reset_for_test() {
    lock_guard l;
    g_surface = nullptr;
    g_swap.store(0);
    forget_stock();
}

// Gives a copy made under the lock; -1 marks a value the host has not sent.
btnled_stock btnled_stock_values() {
    lock_guard l;
    btnled_stock s;
    s.riruve = g_stock_riruve;
    s.seq = g_stock_seq;
    memcpy(s.pad, g_pad, sizeof s.pad);
    return s;
}
