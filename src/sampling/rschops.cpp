// Resample keeping chops: snapshot, mapping onto the new sample, and the write.
#include "sampling/rschops.h"

#include "core/log.h"
#include "core/peek.h"
#include "sampling/chop.h"

#include <atomic>
#include <cstring>


namespace {

using u64 = uint64_t;
// Upper limit for kept chops. The snapshot and the mapped list share it, so mapping can never
// overrun the list.
constexpr int k_max = 128;
// Distance in bytes from one layer to the next within an instrument's layer block.
constexpr u64 k_layer = 2864;

// The source pad's chops, already cut to its play region. The plain fields count only while valid
// is 1.
struct snapshot {
    std::atomic<int> valid{0};
    int count = 0;
    int64_t region_start = 0, region_end = 0;
    int reverse = 0;
    rschops_entry e[k_max] = {};
};
snapshot g_snap;
std::atomic<u64> g_base{0};

// The host's chop editing works on objects it lays out itself in storage we give it.
alignas(16) uint8_t g_ctx[960];
// Storage for one chop at a time, zeroed and built anew for each entry.
alignas(16) uint8_t g_chop[832];

int64_t peek_i64(u64 addr, int64_t dflt) {
    int64_t v;
    if (addr <= k_peek_null_limit || zov_peek_mem(addr, &v, 8) != 0) return dflt;
    return v;
}

u64 host(u64 off) { return g_base.load() + off; }

// The list holds 8-byte pointers; a missing or empty list gives 0.
int chop_count(u64 data) {
    u64 b = zov_peek_ptr(data + 112), e = zov_peek_ptr(data + 120);
    return (b && e > b) ? (int)((e - b) / 8) : 0;
}

} // namespace

void rschops_init(uint64_t base) { g_base.store(base); }

void rschops_clear() { g_snap.valid.store(0); }

// Records the chops inside the source's play region, for rschops_write to use at the finish. Any
// early return leaves the snapshot invalid, so the resample goes on without chops.
void rschops_snapshot(uint64_t in) {
    rschops_clear();
    g_snap.count = 0;
    if (!in || !g_base.load()) return;
    const u64 layers = zov_peek_ptr(in + 8936);
    const u64 sample = layers ? zov_peek_ptr(layers + 1192) : 0;
    if (!sample) return;
    // Chops can only be mapped from a single sample, so a sample on any of layers 2 to 8 ends the
    // attempt.
    for (int n = 2; n <= 8; n++) {
        if (zov_peek_ptr(layers + 1192 + k_layer * (u64)(n - 1))) {
            zov_log("rschops: layer %d has a sample -- chops not kept\n", n);
            return;
        }
    }
    // A value from 0 to 127 means one fixed chop is played. An unreadable value becomes -1 and
    // passes as no fixed chop.
    const int32_t plays = (int32_t)zov_peek_u32(layers + 1048, (uint32_t)-1);
    if (plays >= 0 && plays <= 127) {
        zov_log("rschops: pad plays chop %d only -- no chops to keep\n", plays);
        return;
    }
    const u64 region =
        reinterpret_cast<u64 (*)(u64)>(host(rschops_off::play_region))(layers);
    const u64 data = zov_peek_ptr(sample + 304);
    if (!region || !data) return;
    const int64_t rs = peek_i64(region + 120, 0), re = peek_i64(region + 208, 0);
    const u64 begin = zov_peek_ptr(data + 112), end = zov_peek_ptr(data + 120);
    if (!begin || end <= begin || rs >= re) return;
    g_snap.region_start = rs;
    g_snap.region_end = re;
    g_snap.reverse = (int)(zov_peek_u32(layers + 784, 0) & 1);
    const int total = (int)((end - begin) / 8);
    int taken = 0;
    for (int i = 0; i < total && taken < k_max; i++) {
        const u64 chop = zov_peek_ptr(begin + 8 * (u64)i);
        if (!chop) continue;
        const int64_t s = peek_i64(chop + 120, 0), e = peek_i64(chop + 208, 0),
                      m = peek_i64(chop + 296, 0);
        // Keeps chops that overlap the region. Ends are exclusive, so with a region of 1000 to
        // 5000 a chop starting at 5000 is left out.
        if (!(s < re && rs < e && s < e)) continue;
        rschops_entry& x = g_snap.e[taken++];
        // Cuts the chop to the region: 500 to 1500 becomes 1000 to 1500 in the same example. The
        // inner point is then moved inside as well.
        x.start = s > rs ? s : rs;
        x.end = e < re ? e : re;
        x.inner = m < x.start ? x.start : (m > x.end ? x.end : m);
    }
    g_snap.count = taken;
    if (taken > 0) g_snap.valid.store(1);
    zov_log("rschops: snapshot %d of %d chops, region [%lld..%lld) reverse %d\n", taken, total,
            (long long)rs, (long long)re, g_snap.reverse);
}

// Scales the snapshot onto the new sample and returns the number of chops written to out, sorted
// by start. out needs room for 128 entries. Returns 0 if the sample holds nothing beyond the tail.
int rschops_map(uint64_t sample, uint32_t tail, rschops_entry* out) {
    if (!g_snap.valid.load() || !out) return 0;
    const u64 data = sample ? zov_peek_ptr(sample + 304) : 0;
    const int64_t F = data ? zov_peek_u32(data + 4, 0) : 0;
    const int64_t R = data ? zov_peek_u32(data + 8, 0) : 0;
    // Length without the tail: 264600 frames at rate 44100 with a 2 second tail leave 176400. A
    // region of 88200 frames then gives k = 2, and a chop 1000 frames in starts at 2000.
    const int64_t U = F - (int64_t)tail * R;
    const int64_t len = g_snap.region_end - g_snap.region_start;
    if (F == 0 || R == 0 || U <= 0 || g_snap.count == 0) return 0;
    const double k = len > 0 ? (double)U / (double)len : 0.0;
    int n = 0;
    for (int i = 0; i < g_snap.count; i++) {
        const rschops_entry& s = g_snap.e[i];
        int64_t a, b, m;
        // A reversed pad was recorded backwards, so positions are measured from the region's end
        // and start and end change places: with the end at 5000, a chop of 1000 to 2000 maps to
        // 3000 to 4000.
        if (g_snap.reverse) {
            a = g_snap.region_end - s.end;
            b = g_snap.region_end - s.start;
            m = g_snap.region_end - s.inner;
        } else {
            a = s.start - g_snap.region_start;
            b = s.end - g_snap.region_start;
            m = s.inner - g_snap.region_start;
        }
        // Adding 0.5 before the cast rounds to the nearest frame, as none of the offsets is
        // negative.
        int64_t na = (int64_t)(k * (double)a + 0.5), nb = (int64_t)(k * (double)b + 0.5),
                nm = (int64_t)(k * (double)m + 0.5);
        if (nb > U) nb = U;
        // Chops that shrank to nothing are dropped, so the result may be shorter than the
        // snapshot.
        if (na >= nb) continue;
        // An inner point that falls outside its chop goes back to the chop's start.
        if (nm < na || nm > nb) nm = na;
        out[n++] = {na, nb, nm};
        zov_log("rschops:   [%lld..%lld) -> [%lld..%lld)\n", (long long)s.start,
                (long long)s.end, (long long)na, (long long)nb);
    }
    // Reversing turns the order round, so the entries are put in order of start again.
    for (int i = 1; i < n; i++) { // insertion sort: equal starts keep their order
        rschops_entry x = out[i];
        int j = i - 1;
        while (j >= 0 && out[j].start > x.start) {
            out[j + 1] = out[j];
            j--;
        }
        out[j + 1] = x;
    }
    zov_log("rschops: new sample %p frames %lld rate %lld tail %u s -> %d chops (r %.5f)\n",
            (void*)sample, (long long)F, (long long)R, tail, n, k);
    return n;
}

// Puts the mapped chops on the new sample through the host's own editing calls, then has the WAV
// written. The opened context is closed on each path that opened it.
void rschops_write(uint64_t dest, uint64_t sample, uint32_t tail) {
    static rschops_entry list[k_max]; // one resample finishes at a time, on the host's thread
    const int n = rschops_map(sample, tail, list);
    if (n < 1) return;
    const u64 layers = dest ? zov_peek_ptr(dest + 8936) : 0;
    const u64 on_layer = layers ? zov_peek_ptr(layers + 1192) : 0;
    const u64 data = sample ? zov_peek_ptr(sample + 304) : 0;
    // The destination's first layer must already hold the new sample, so this runs after the stock
    // finish.
    if (!on_layer || on_layer != sample || !data) {
        zov_log("rschops: no write (dest layer sample %p, new %p)\n", (void*)on_layer,
                (void*)sample);
        return;
    }
    using open_fn = void (*)(void*, u64);
    using close_fn = void (*)(void*);
    memset(g_ctx, 0, sizeof g_ctx);
    reinterpret_cast<open_fn>(host(rschops_off::ctx_open))(g_ctx, data + 16);
    // The chop list's begin and end inside the context; 96 and 104 past data + 16 match the 112
    // and 120 used on the sample data elsewhere.
    u64 lb, le;
    memcpy(&lb, g_ctx + 96, 8);
    memcpy(&le, g_ctx + 104, 8);
    if (le != lb) {
        zov_log("rschops: new sample has %d chops already -- not changed\n",
                (int)((le - lb) / 8));
        reinterpret_cast<close_fn>(host(rschops_off::ctx_close))(g_ctx);
        return;
    }
    using make_fn = void (*)(void*, int64_t, int64_t, int64_t, int, int);
    using add_fn = void (*)(void*, void*);
    using release_fn = void (*)(void*);
    // A chop is made, added and released in turn. The inner point goes between start and end in
    // the argument order.
    for (int i = 0; i < n; i++) {
        memset(g_chop, 0, sizeof g_chop);
        reinterpret_cast<make_fn>(host(rschops_off::chop_make))(g_chop, list[i].start,
                                                                list[i].inner, list[i].end, 0, 0);
        reinterpret_cast<add_fn>(host(rschops_off::ctx_add))(g_ctx, g_chop);
        reinterpret_cast<release_fn>(host(rschops_off::chop_release))(g_chop);
    }
    // The edited list goes to the sample before the WAV write, so that the file is written from a
    // sample that has its chops.
    reinterpret_cast<void (*)(u64, void*)>(host(rschops_off::ctx_apply))(sample, g_ctx);
    using wav_fn = wav_write_result (*)(u64, u64, int);
    wav_write_result res = reinterpret_cast<wav_fn>(host(rschops_off::wav_write))(sample + 288,
                                                                                  sample, 0);
    if (res.msg.text && res.msg.len < 120)
        zov_log("rschops: WAV write code %lld \"%.*s\"\n", (long long)res.code, (int)res.msg.len,
                res.msg.text);
    else
        zov_log("rschops: WAV write code %lld \"\"\n", (long long)res.code);
    // A message the host kept outside the string's own buffer is ours to free.
    if (res.msg.text && res.msg.text != res.msg.inline_buf)
        reinterpret_cast<void (*)(void*)>(host(rschops_off::text_free))(&res.msg.text);
    reinterpret_cast<close_fn>(host(rschops_off::ctx_close))(g_ctx);
    if (chop_set_manual) chop_set_manual(dest, "resample");
    zov_log("rschops: %d chops set, the sample has %d now\n", n, chop_count(data));
}

// Returns 0 and leaves the outputs untouched when there is no valid snapshot; out needs room for
// up to 128 entries.
int rschops_snapshot_for_test(rschops_entry* out, int64_t* rs, int64_t* re, int* reverse) {
    if (!g_snap.valid.load()) return 0;
    memcpy(out, g_snap.e, sizeof(rschops_entry) * (size_t)g_snap.count);
    *rs = g_snap.region_start;
    *re = g_snap.region_end;
    *reverse = g_snap.reverse;
    return g_snap.count;
}
