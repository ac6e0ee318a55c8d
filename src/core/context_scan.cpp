// The memory walk of the object finder: writable anonymous mappings, 16 KiB blocks copied with
// safe reads, every wanted vtable looked for in one pass, candidates checked with safe reads.
#include "core/context.h"

#include "core/paths.h"
#include "core/peek.h"
#include "core/thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>

const uint64_t k_ctx_screen_vts[k_ctx_screen_classes] = {
    0x6e1bf30, 0x6e1c3d0, 0x6e1c6c8, 0x6e1cab8, 0x6e1cfb8, 0x6e1d3f0, 0x6e1d890,
    0x6e1dd80, 0x6e1e258, 0x6e1e4d0, 0x6e1e9e8, 0x6e1f060, 0x6e1f400, 0x6e1f788,
    0x6e1faa0, 0x6e1fe48, 0x6e20070, 0x6e20258, 0x6e212a0, 0x6e22970, 0x6e22e18,
    0x6e23e38, 0x6e24618, 0x6e24a00, 0x6e24f38, 0x6e25470};

namespace {

constexpr size_t k_block = 16384;

// Field reads of a candidate: host threads may free it under us, so only safe reads.
uint64_t u64_at(uint64_t a) {
    uint64_t v = 0;
    return zov_peek_mem(a, &v, 8) == 0 ? v : 0;
}
bool holds(uint64_t a, uint64_t want) {
    uint64_t v;
    return zov_peek_mem(a, &v, 8) == 0 && v == want;
}
// The word that the pointer at a points to.
bool points_to(uint64_t a, uint64_t want) {
    uint64_t p = zov_peek_ptr(a);
    return p && holds(p, want);
}
bool ptr_like(uint64_t v, uint64_t min) { return v % 8 == 0 && v >= min; }

struct desc {
    uint64_t vt;
    uint32_t bytes;
    // The test of a candidate; gives the object to keep (0 = refused).
    uint64_t (*check)(uint64_t c, uint64_t base);
};

uint64_t keep_if(bool ok, uint64_t c) { return ok ? c : 0; }

uint64_t chk_sequencer(uint64_t c, uint64_t b) {
    return keep_if(holds(c + 16, b + 0x6e7f3b8) && points_to(c + 1936, b + 0x6e80218) &&
                       points_to(c + 1864, b + 0x6da4328),
                   c);
}
uint64_t chk_plugin(uint64_t c, uint64_t) { return keep_if(u64_at(c + 472) > 0x10000, c); }
uint64_t chk_fsel(uint64_t c, uint64_t) {
    return keep_if(u64_at(c + 4080) >= 0x10001 && zov_peek_u32(c + 5000, 1) == 0, c);
}
uint64_t chk_sfa(uint64_t c, uint64_t b) { return keep_if(holds(c + 32, b + 0x6da3d70), c); }
uint64_t chk_midicfg(uint64_t c, uint64_t b) { return keep_if(holds(c + 176, b + 0x6e1eb60), c); }
uint64_t chk_resample(uint64_t c, uint64_t b) {
    return keep_if(holds(c + 176, b + 0x6e201e8), c);
}
uint64_t chk_setter(uint64_t c, uint64_t) {
    uint64_t f[3];
    if (zov_peek_mem(c + 24, f, sizeof f) != 0) return 0;
    return keep_if(ptr_like(f[0], 0x10000) && ptr_like(f[1], 0x10000) && f[2] > 0xffff &&
                       f[2] % 8 == 0,
                   c);
}
uint64_t chk_eraser(uint64_t c, uint64_t b) {
    uint64_t obj = u64_at(c + 64);
    return ptr_like(obj, 0x10001) && holds(c + 72, b + 0x1497300) ? obj : 0;
}
uint64_t chk_rrec(uint64_t c, uint64_t b) { return keep_if(holds(c + 176, b + 0x6e22ae8), c); }
uint64_t chk_stepedit(uint64_t c, uint64_t b) { return keep_if(holds(c + 48, b + 0x6d8ec60), c); }
uint64_t chk_midihandler(uint64_t c, uint64_t b) {
    return keep_if(holds(c + 8, b + 0x6e61880), c);
}
uint64_t chk_knobfx(uint64_t c, uint64_t b) {
    return keep_if(holds(c + 32, b + 0x6d8e278) && holds(c + 48, b + 0x6d8e2e0), c);
}
uint64_t chk_smode(uint64_t c, uint64_t b) { return keep_if(holds(c + 176, b + 0x6e21418), c); }
uint64_t chk_question(uint64_t c, uint64_t b) {
    return keep_if(holds(c + 176, b + 0x6e1ffc0), c);
}
uint64_t chk_message(uint64_t c, uint64_t b) { return keep_if(holds(c + 184, b + 0x6e175e0), c); }
uint64_t chk_filemgmt(uint64_t c, uint64_t) {
    uint64_t v = u64_at(c + 144);
    return keep_if(v % 8 == 0 && v > 0x10000, c);
}
uint64_t chk_padbank(uint64_t c, uint64_t b) { return keep_if(holds(c + 184, b + 0x6d8bc70), c); }
uint64_t chk_softtake(uint64_t c, uint64_t b) {
    uint64_t p = u64_at(c + 160);
    return p % 4 == 0 && p > 0x10040 && holds(c + 168, b + 0x6d8c298) ? p - 64 : 0;
}
uint64_t chk_fader(uint64_t c, uint64_t b) {
    uint64_t v = u64_at(c + 248);
    return keep_if(holds(c + 48, b + 0x6d8c3f0) && holds(c + 80, b + 0x6d8c430) && v % 8 == 0 &&
                       v > 0x10000,
                   c);
}
uint64_t chk_surface(uint64_t c, uint64_t b) {
    uint64_t p = u64_at(c + 624);
    return keep_if(ptr_like(p, 0x10001) && holds(p, b + 0x6d98388), c);
}

const desc k_desc[CO_COUNT] = {
    {ctx_vt::sequencer, 1944, chk_sequencer},
    {ctx_vt::plugin_manager, 480, chk_plugin},
    {ctx_vt::riruve_select, 5004, chk_fsel},
    {ctx_vt::sfa, 40, chk_sfa},
    {ctx_vt::midi_config, 184, chk_midicfg},
    {ctx_vt::resample, 184, chk_resample},
    {ctx_vt::setter, 48, chk_setter},
    {ctx_vt::eraser_listener, 80, chk_eraser},
    {ctx_vt::riruve_record, 184, chk_rrec},
    {ctx_vt::stepedit_ctl, 56, chk_stepedit},
    {ctx_vt::midi_handler, 16, chk_midihandler},
    {ctx_vt::knobfx_inserts, 408, chk_knobfx},
    {ctx_vt::riruve_screen, 184, chk_smode},
    {ctx_vt::question, 184, chk_question},
    {ctx_vt::message, 192, chk_message},
    {ctx_vt::file_mgmt, 152, chk_filemgmt},
    {ctx_vt::pad_bank, 192, chk_padbank},
    {ctx_vt::fader_soft, 176, chk_softtake},
    {ctx_vt::fader_responder, 256, chk_fader},
    {ctx_vt::surface, 632, chk_surface},
};

// Tests: mappings larger than this are left out (the sanitizers' shadow reserves terabytes).
std::atomic<uint64_t> g_max_mapping{0};

struct range {
    uint64_t lo, hi;
};

// The mappings a scan walks, in file order.
constexpr int k_ranges_max = 4096;

// Appends [lo, hi) less the spans in cut (each [lo, hi)) to out; returns the new count.
int add_less(range* out, int n, int max, uint64_t lo, uint64_t hi, const uint64_t (*cut)[2],
             int cuts) {
    while (lo < hi) {
        // The first cut that reaches into what is left.
        uint64_t clo = hi, chi = hi;
        for (int i = 0; i < cuts; i++)
            if (cut[i][1] > lo && cut[i][0] < hi && (cut[i][0] < clo || clo == hi)) {
                clo = cut[i][0] < lo ? lo : cut[i][0];
                chi = cut[i][1];
            }
        if (clo > lo && n < max) out[n++] = {lo, clo};
        lo = chi;
    }
    return n;
}

int scan_ranges(range* out, int max, const uint64_t (*cut)[2], int cuts) {
    FILE* f = fopen(zov_path(ZOV_PATH_PROC_MAPS), "re");
    if (!f) return 0;
    int n = 0;
    const uint64_t here = (uint64_t)__builtin_frame_address(0);
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perm[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perm) != 3) continue;
        if (perm[0] != 'r' || perm[1] != 'w') continue;
        if (strchr(line, '/') && !strstr(line, "[heap]")) continue;
        if (here >= lo && here < hi) continue;
        const uint64_t cap = g_max_mapping.load(std::memory_order_relaxed);
        if (cap && hi - lo > cap) continue;
        n = add_less(out, n, max, lo, hi, cut, cuts);
    }
    fclose(f);
    return n;
}

// Every vtable a scan looks for, in a small open-addressed table keyed by the word.
constexpr int k_slots = 128;
struct wanted {
    uint64_t word[k_slots];
    int16_t kind[k_slots]; // 0..CO_COUNT-1 an object, CO_COUNT + i screen class i, -1 empty
    uint64_t lo = ~0ull, hi = 0;
};
int slot_of(uint64_t w) { return (int)((w >> 3) * 0x9e3779b97f4a7c15ull >> 57); }
void want_add(wanted& t, uint64_t w, int kind) {
    int i = slot_of(w);
    while (t.kind[i] >= 0) i = (i + 1) & (k_slots - 1);
    t.word[i] = w;
    t.kind[i] = (int16_t)kind;
    if (w < t.lo) t.lo = w;
    if (w > t.hi) t.hi = w;
}

// What a walk keeps of the host's words, its wanted vtables and its copy of the block being read,
// lives here and never on a stack: a copy on a thread's stack outlives the walk (glibc keeps an
// ended thread's stack for the next thread) and would be found by the next walk as an object.
// These spaces, and the stacks of module threads and of every thread that walked, are left out of
// every walk.
constexpr int k_walkers = 4;
struct walk_space {
    wanted t;
    uint64_t block[k_block / 8];
};
walk_space g_space[k_walkers];
std::atomic<int> g_space_busy[k_walkers];

walk_space* space_take() { return &g_space[zov_slot_take(g_space_busy, k_walkers)]; }
void space_give(walk_space* w) {
    g_space_busy[w - g_space].store(0, std::memory_order_release);
}

} // namespace

void context_scan(uint64_t base, uint32_t want, int want_screens, ctx_scan_result* out) {
    memset(out, 0, sizeof *out);
    if (!base) return;
    // A walk leaves words of what it read in its own frames (spilled registers, locals), and
    // they outlive it: a thread that walks once has its stack left out of every walk from then on.
    static thread_local bool stack_listed;
    if (!stack_listed) {
        stack_listed = true;
        zov_thread_note_stack();
    }
    walk_space* space = space_take();
    wanted& t = space->t;
    t.lo = ~0ull;
    t.hi = 0;
    for (int i = 0; i < k_slots; i++) t.kind[i] = -1;
    for (int i = 0; i < CO_COUNT; i++)
        if (want & (1u << i)) want_add(t, base + k_desc[i].vt, i);
    // Riruve Select is both an object and a screen class: the screen entry is looked up apart.
    const uint64_t scr_lo = base + k_ctx_screen_vts[0];
    const uint64_t scr_hi = base + k_ctx_screen_vts[k_ctx_screen_classes - 1];
    if (want_screens) {
        if (scr_lo < t.lo) t.lo = scr_lo;
        if (scr_hi > t.hi) t.hi = scr_hi;
    }
    uint32_t left = want;
    uint64_t cut[k_thread_stacks_max + 1][2]; // the module threads' stacks, then the walk spaces
    int cuts = zov_thread_stacks(cut, k_thread_stacks_max);
    cut[cuts][0] = (uint64_t)&g_space[0];
    cut[cuts++][1] = (uint64_t)&g_space[k_walkers];
    range maps[k_ranges_max]; // bounds only, no host words
    const int map_count = scan_ranges(maps, k_ranges_max, cut, cuts);
    uint64_t* block = space->block;
    for (int mi = 0; mi < map_count; mi++) {
        const range& m = maps[mi];
        if (!left && (!want_screens || out->screen_count >= k_ctx_screen_max)) break;
        for (uint64_t at = m.lo; at < m.hi; at += k_block) {
            size_t len = m.hi - at < k_block ? (size_t)(m.hi - at) : k_block;
            if (zov_peek_mem(at, block, len) != 0) continue;
            const size_t n = len / 8;
            for (size_t k = 0; k < n; k++) {
                const uint64_t w = block[k];
                if (w < t.lo || w > t.hi) continue;
                const uint64_t c = at + k * 8;
                if (want_screens && out->screen_count < k_ctx_screen_max && w >= scr_lo &&
                    w <= scr_hi) {
                    for (int s = 0; s < k_ctx_screen_classes; s++) {
                        if (w != base + k_ctx_screen_vts[s]) continue;
                        if (holds(c + 176, w + ctx_vt::screen_second))
                            out->screens[out->screen_count++] = c;
                        break;
                    }
                }
                if (!left) continue;
                int i = slot_of(w);
                while (t.kind[i] >= 0 && t.word[i] != w) i = (i + 1) & (k_slots - 1);
                const int kind = t.kind[i];
                if (kind < 0 || !(left & (1u << kind))) continue;
                const desc& d = k_desc[kind];
                uint64_t tail;
                if (c + d.bytes > m.hi || zov_peek_mem(c + d.bytes - 8, &tail, 8) != 0) continue;
                const uint64_t kept = d.check(c, base);
                if (!kept) continue;
                out->found[kind] = kept;
                out->raw[kind] = c;
                left &= ~(1u << kind);
            }
        }
    }
    space_give(space);
}

uint64_t context_scan_one(uint64_t base, int obj) {
    if (obj < 0 || obj >= CO_COUNT) return 0;
    ctx_scan_result r;
    context_scan(base, 1u << obj, 0, &r);
    return r.found[obj];
}

uint64_t context_check(int obj, uint64_t c, uint64_t base) {
    if (obj < 0 || obj >= CO_COUNT || !base || c <= k_peek_null_limit) return 0;
    return k_desc[obj].check(c, base);
}

void context_test_max_mapping(uint64_t bytes) { g_max_mapping.store(bytes); }
