// Project-load dispatch, the drum-track list (T01-T16) and the text and choices of routes.
#include "core/padroute.h"

#include "core/patch.h"
#include "core/peek.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<uint64_t> g_base;
// The application object from the latest load, 0 until one has run. Everything that reads the
// project starts from it.
std::atomic<uint64_t> g_app;
std::atomic<padroute_load_fn> g_stock;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

// Held to 0-8, and 0 when no counter is wired in. With 8, the track and master entries make ten
// choices, which is what the array in outroute_zone holds.
int submix_count() {
    int n = padroute_submix_count ? padroute_submix_count() : 0;
    return n < 0 ? 0 : n > 8 ? 8 : n;
}
} // namespace

void* padroute_init(uint64_t base) {
    g_base.store(base);
    // The result is the address that continues into the stock load, or null when the wrap was
    // refused.
    void* stock = zov_hook_wrap(base + k_padroute_load_off,
                                reinterpret_cast<void*>(padroute_load_entry), "padroute_load");
    g_stock.store(reinterpret_cast<padroute_load_fn>(stock));
    return stock;
}

void padroute_test_set(uint64_t base, padroute_load_fn stock) {
    g_base.store(base);
    g_stock.store(stock);
    g_app.store(0);
}

// Runs ahead of the stock load and returns the address to call next. The object is kept first, so
// code running during the load already finds it.
uint64_t padroute_wrap_before(zov_wrap_regs* r) {
    g_app.store(r->x[0]);
    return reinterpret_cast<uint64_t>(g_stock.load());
}

void padroute_wrap_after(zov_wrap_regs*) {
    // The host gets the load's own result back, whatever the notices do.
    const uint64_t project = padroute_project();
    // Notices run in list order and share one project value, read after the load; it is 0 when the
    // pointer can't be read.
    for (size_t i = 0; i < load_notices.count; i++) {
        const load_notice& n = load_notices.at[i];
        // The flag tells which union member is live, so only that one is tested and called.
        if (n.with_project && n.fp)
            n.fp(project);
        else if (!n.with_project && n.f)
            n.f();
    }
}

// The C++ form of the entry: the same halves around a call with the integer arguments.
uint64_t padroute_load_hook(uint64_t app, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7) {
    zov_wrap_regs r{};
    r.x[0] = app;
    const auto stock = reinterpret_cast<padroute_load_fn>(padroute_wrap_before(&r));
    // Without a stock load the result is 0, yet the notices still run.
    const uint64_t result = stock ? stock(app, a1, a2, a3, a4, a5, a6, a7) : 0;
    padroute_wrap_after(&r);
    return result;
}

#if !defined(__aarch64__)
uint64_t padroute_load_entry(uint64_t app, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    return padroute_load_hook(app, a1, a2, a3, a4, a5, a6, a7);
}
#endif

uint64_t padroute_do50() { return g_app.load(); }

uint64_t padroute_project() {
    const uint64_t app = g_app.load();
    // Read anew on each call, as a load can replace the project behind the same application
    // object.
    return app ? ptr(app + 144) : 0;
}

// Fills tracks from the front and returns how many were found; entries past that count are left
// untouched.
int padroute_drum_tracks(uint64_t tracks[k_drum_tracks_max]) {
    const uint64_t base = g_base.load();
    const uint64_t project = padroute_project();
    const uint64_t list = project ? ptr(project + 4744) : 0;
    if (!base || !list) return 0;
    const uint64_t begin = ptr(list + 224), end = ptr(list + 232);
    if (!begin || !end || begin >= end) return 0;
    // The end pointer is the host's: a torn or stale one must not send the audio thread on a walk.
    constexpr int k_slots_max = 256;
    int n = 0, slots = 0;
    // Empty and non-drum slots count towards the 256 too, so the limit bounds the reads, not just
    // the finds.
    for (uint64_t at = begin; at + 8 <= end && n < k_drum_tracks_max && slots < k_slots_max;
         at += 8, slots++) {
        const uint64_t track = ptr(at);
        if (!track) continue;
        const uint64_t program = ptr(track + 3000);
        // A drum program is known by its first word, the vtable address. Other tracks take no
        // number: drum, other, drum fills tracks[0] and tracks[1].
        if (!program || ptr(program) != base + k_drum_program_vt) continue;
        tracks[n++] = track;
    }
    return n;
}

void outroute_name(uint64_t object, int number, char* buf, size_t size) {
    if (!buf || size == 0) return;
    buf[0] = 0;
    // A failed read becomes -1, which matches no branch below and leaves the text empty.
    const int type = object ? (int)zov_peek_u32(object + 1264, 0xffffffffu) : -1;
    const int index = object ? (int)zov_peek_u32(object + 1268, 0xffffffffu) : -1;
    if (type == 0 && index == 0) {
        if (number >= 1)
            snprintf(buf, size, "Track %d", number);
        else
            snprintf(buf, size, "Track");
    } else if (type == 1 && index >= 0 && index <= 7) {
        snprintf(buf, size, "Sub %d", index + 1);
    } else if (type == 2 && index == 0) {
        snprintf(buf, size, "Master");
    } else if (type == 2 && index >= 1 && index <= 7) {
        // Index 1 gives "Out 3/4" and 7 gives "Out 15/16"; index 0, the first pair, was named
        // Master above.
        snprintf(buf, size, "Out %d/%d", 2 * index + 1, 2 * index + 2);
    }
}

// The order is track, submixes, master, and a small capacity cuts from the end. With the track and
// two submixes: {0,0}, {1,0}, {1,1}, {2,0}.
int outroute_options(int include_track, route_pair* out, int capacity) {
    if (!out || capacity <= 0) return 0;
    const int subs = submix_count();
    int n = 0;
    if (include_track) out[n++] = {0, 0};
    for (int i = 0; i < subs && n < capacity; i++) out[n++] = {1, i};
    if (n < capacity) out[n++] = {2, 0};
    return n;
}

float outroute_zone(int include_track, uint64_t object) {
    route_pair list[10];
    const int n = outroute_options(include_track, list, 10);
    if (!object || n == 0) return -1.0f;
    const int type = (int)zov_peek_u32(object + 1264, 0xffffffffu);
    const int index = (int)zov_peek_u32(object + 1268, 0xffffffffu);
    for (int k = 0; k < n; k++) {
        if (list[k].type != type || list[k].index != index) continue;
        // Spreads the choices evenly over 0 to 1: {1,1} at position 2 of four gives 2/3. A single
        // choice would divide by zero, so it gives 0.
        return n == 1 ? 0.0f : (float)k / (float)(n - 1);
    }
    // The object's route isn't among the choices, such as {2,1}, which has a name but is never
    // offered.
    return -1.0f;
}
