// Default track names kept in order, unique names and LOOP flags after a load, and Load Kit
// into one of several drum tracks (the sample pool is kept and the kit's track renamed).
#include "tracks/newtrack.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/uijob.h"
#include "tracks/newtrack_int.h"
#include "tracks/newtrack_mod.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using name_set_fn = void (*)(uint64_t property, const host_string* name);
using layer_sample_fn = uint64_t (*)(uint64_t layer);
using loop_set_fn = void (*)(uint64_t property, int32_t position);
using assign_fn = void (*)(host_string* dst, const char* text);
using four_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);

// Keeps default track names in step with track order, makes duplicate names unique, turns on LOOP
// flags and adapts Load Kit to projects with several drum tracks. During a kit load
// newtrack_csp_hook may skip its stock function and leave the pool in g_pool, which
// newtrack_ltc_hook takes once its own stock call returns. A zero result there stores the command
// in g_kit_cmd and posts kit_rename_job, which gives the current track a free name and updates the
// command's text to match. Names are compared as read from the host each time, so every rename is
// seen by the checks after it.
std::atomic<uint64_t> g_pool{0};
std::atomic<uint64_t> g_kit_cmd{0};
std::atomic<uint64_t> g_ltc_stock{0}, g_csp_stock{0};

constexpr int k_layer_size = 2864;

// "Track N" with N 1-9999 (no leading zero), optionally "-digits", nothing else.
bool default_name(const char* s) {
    if (strncmp(s, "Track ", 6) != 0) return false;
    const char* p = s + 6;
    if (*p < '1' || *p > '9') return false;
    int digits = 0;
    while (*p >= '0' && *p <= '9') p++, digits++;
    // The limit covers the first number only: "Track 10000" fails, while the digits after a dash
    // may be of any length and start with 0.
    if (digits > 4) return false;
    if (*p == 0) return true;
    if (*p != '-') return false;
    p++;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    return *p == 0;
}

// except is the position to leave out, so a track does not clash with itself; -1 checks them all.
bool name_taken(const char* name, const uint64_t* tracks, int n, int except) {
    char other[128];
    for (int i = 0; i < n; i++) {
        if (i == except) continue;
        nt_track_name(tracks[i], other, sizeof other);
        if (strcmp(other, name) == 0) return true;
    }
    return false;
}

// The pool's entries are 16 bytes each, so a range of 64 bytes counts 4; a null or reversed range
// counts 0.
uint64_t pool_samples(uint64_t pool) {
    const uint64_t b = nt_ptr(pool + 56), e = nt_ptr(pool + 64);
    return (b && e >= b) ? (e - b) / 16 : 0;
}

void kit_rename_job(void*) {
    // Taking the command with an exchange means that a later run of the job cannot use it again.
    const uint64_t cmd = g_kit_cmd.exchange(0);
    const uint64_t project = g_nt_svc.project ? g_nt_svc.project() : 0;
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    const uint64_t current = project ? nt_ptr(project + 320) : 0;
    const int i = nt_drum_index(current, tracks, n);
    if (i < 0) return;
    char old_name[128], new_name[128];
    nt_track_name(current, old_name, sizeof old_name);
    // Both names start equal, so the closing log line is right even when no rename follows.
    strcpy(new_name, old_name);
    if (name_taken(old_name, tracks, n, i) &&
        nt_unique_name(old_name, tracks, n, new_name, sizeof new_name)) {
        nt_name_prop(current, new_name);
        const uint64_t base = nt_base();
        char cmd_name[128];
        // The command pointer was stored before this job ran, so its vtable and its stored name
        // are compared first. The text is replaced only if it is a Load Kit command still carrying
        // the old track name.
        if (cmd && nt_ptr(cmd) == base + nt_off::load_kit_vt && nt_text(cmd + 120, cmd_name, sizeof cmd_name) &&
            strcmp(cmd_name, old_name) == 0) {
            reinterpret_cast<assign_fn>(base + nt_off::string_assign)(
                reinterpret_cast<host_string*>(cmd + 120), new_name);
        } else {
            zov_log("newtrack: Load Kit: command %p not found -- undo name stays\n", (void*)cmd);
        }
    }
    if (g_nt_svc.seen_update) g_nt_svc.seen_update();
    zov_log("newtrack: Load Kit: track %d \"%s\" -> \"%s\"\n", i + 1, old_name, new_name);
}

} // namespace

// With "Kit" and "Kit-2" in the list, "Kit" gives "Kit-3". When all sixteen suffixes are taken,
// out holds the plain name again.
int nt_unique_name(const char* name, const uint64_t* tracks, int n, char* out, size_t size) {
    for (int k = 2; k <= 17; k++) {
        snprintf(out, size, "%s-%d", name, k);
        if (!name_taken(out, tracks, n, -1)) return 1;
    }
    snprintf(out, size, "%s", name);
    return 0;
}

void nt_name_prop(uint64_t track, const char* name) {
    const uint64_t base = nt_base();
    if (!base || !g_hc.string_assign) return;
    host_string s{};
    hostcall_string_make(&s, name);
    reinterpret_cast<name_set_fn>(base + nt_off::name_prop_set)(track + 2000, &s);
    hostcall_string_free(&s);
}

int nt_pad_loop(uint64_t program, int pad, int at_load, int* kept) {
    *kept = 0;
    const uint64_t base = nt_base();
    if (!base || pad < 0 || pad > 127 || nt_ptr(program) != base + nt_off::drum_vt) return 0;
    const uint64_t pb = nt_ptr(program + 10248), pe = nt_ptr(program + 10256);
    // The pad list holds 8-byte pointers, so its byte length divided by 8 is the number of pads
    // that may be indexed.
    if (!pb || pe < pb || (uint64_t)pad >= (pe - pb) / 8) return 0;
    const uint64_t p = nt_ptr(pb + 8ull * pad);
    const uint64_t lb = nt_ptr(p + 8936), le = nt_ptr(p + 8944);
    // There must be room for one whole layer, since only the first layer is read and changed.
    if (!p || !lb || le < lb || le - lb < k_layer_size) return 0;
    const uint64_t layer = lb;
    // The flag is read 80 bytes into the property set below (1680 + 80), just as the loop position
    // at 1848 belongs to the property at 1768. A pad whose flag is already on returns 0, so
    // callers count new changes only.
    if (nt_i32(layer + 1760) & 1) return 0;
    if (at_load && nt_i32(p + 5688) != 0) {
        const uint64_t settings = reinterpret_cast<layer_sample_fn>(base + nt_off::layer_sample)(layer);
        const int32_t pos = settings ? nt_i32(settings + 560, -1) : -1;
        // An unreadable or negative position is ignored, and an equal one is not written again.
        if (pos >= 0 && pos != nt_i32(layer + 1848, -1)) {
            reinterpret_cast<loop_set_fn>(base + nt_off::loop_pos_set)(layer + 1768, pos);
            *kept = 1;
        }
    }
    nt_bool_set(layer + 1680, 1);
    return 1;
}

// Only default names that differ from their position become candidates; other names stay. If
// "Track 1" is deleted from three, "Track 2" and "Track 3" move to positions 0 and 1. The first
// takes the free "Track 1", which frees "Track 2" for the second within the same pass.
void newtrack_renumber(uint64_t target) {
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    int cand[k_drum_tracks_max];
    int nc = 0;
    for (int i = 0; i < n; i++) {
        char name[32], own[32];
        nt_track_name(tracks[i], name, sizeof name);
        snprintf(own, sizeof own, "Track %d", i + 1);
        if (default_name(name) && strcmp(name, own) != 0) cand[nc++] = i;
    }
    for (int pass = 0; pass < 17 && nc > 0; pass++) {
        int renamed = 0;
        for (int k = 0; k < nc;) {
            const int c = cand[k];
            char want[32], name[32];
            snprintf(want, sizeof want, "Track %d", c + 1);
            // A wanted name can only be held by another candidate, because a default name in the
            // wrong position is what makes one. Waiting for a later pass therefore lets the holder
            // move away first.
            if (name_taken(want, tracks, n, c)) {
                k++;
                continue;
            }
            nt_track_name(tracks[c], name, sizeof name);
            zov_log("newtrack: renumber track %d \"%s\" -> \"%s\"\n", c + 1, name, want);
            nt_rename(target, tracks[c], want);
            renamed++;
            // The last candidate fills the gap, so k stays put and that one is tried next.
            cand[k] = cand[--nc];
        }
        // Swapped tracks block each other: with "Track 2", "Track 1" neither wanted name is free.
        // Parking the first as "Track 0" lets the second become "Track 2", and the next pass gives
        // the first "Track 1". The parked track stays in cand, which matters because default_name
        // rejects "Track 0".
        if (!renamed && nc > 0) {
            zov_log("newtrack: renumber ring, track %d parked\n", cand[0] + 1);
            nt_rename(target, tracks[cand[0]], "Track 0");
        }
    }
    if (g_nt_svc.seen_rekey) g_nt_svc.seen_rekey();
}

// The earliest holder keeps its name and later ones get a suffix: three tracks called "Kit" become
// "Kit", "Kit-2" and "Kit-3". A track is left as it is when no suffix is free.
void newtrack_unique_names() {
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    int any = 0;
    for (int i = 1; i < n; i++) {
        char name[128], other[128], fresh[128];
        nt_track_name(tracks[i], name, sizeof name);
        bool dup = false;
        for (int j = 0; j < i && !dup; j++) {
            nt_track_name(tracks[j], other, sizeof other);
            dup = strcmp(name, other) == 0;
        }
        if (!dup || !nt_unique_name(name, tracks, n, fresh, sizeof fresh)) continue;
        zov_log("newtrack: load: track %d \"%s\" -> \"%s\"\n", i + 1, name, fresh);
        nt_name_prop(tracks[i], fresh);
        any = 1;
    }
    if (any && g_nt_svc.seen_update) g_nt_svc.seen_update();
}

void newtrack_loop_fix() {
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    // Starts at 1, so the first drum track is never touched.
    for (int i = 1; i < n; i++) {
        const uint64_t program = nt_drum_program(tracks[i]);
        if (!program) continue;
        int set = 0, kept_n = 0;
        for (int pad = 0; pad < 128; pad++) {
            int kept = 0;
            set += nt_pad_loop(program, pad, 1, &kept);
            kept_n += kept;
        }
        if (set)
            zov_log("newtrack: load: track %d: LOOP flag set on %d pads, loop mode kept on %d\n",
                    i + 1, set, kept_n);
    }
}

uint64_t newtrack_csp_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t project = g_nt_svc.project ? g_nt_svc.project() : 0;
    uint64_t tracks[k_drum_tracks_max];
    const int n = project ? padroute_drum_tracks(tracks) : 0;
    if (project && n > 1) {
        const uint64_t pool = nt_ptr(object + 120);
        g_pool.store(pool);
        zov_log("newtrack: Load Kit: %d drum tracks -- sample pool kept\n", n);
        zov_log("newtrack: Load Kit: pool %s: %d samples\n", "before kit", (int)pool_samples(pool));
        return 0;
    }
    const uint64_t stock = g_csp_stock.load();
    return stock ? reinterpret_cast<four_fn>(stock)(object, a1, a2, a3) : 0;
}

uint64_t newtrack_ltc_hook(uint64_t command, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t stock = g_ltc_stock.load();
    // Without a stock function the result is 1, which is non-zero and so posts no rename job.
    const uint64_t r = stock ? reinterpret_cast<four_fn>(stock)(command, a1, a2, a3) : 1;
    // Emptying g_pool here keeps a later load that did not skip the pool step from logging an old
    // pool.
    const uint64_t pool = g_pool.exchange(0);
    if (pool)
        zov_log("newtrack: Load Kit: pool %s: %d samples\n", "after kit", (int)pool_samples(pool));
    if ((uint32_t)r == 0) {
        // Stored before the post, so the job finds the command whenever it runs.
        g_kit_cmd.store(command);
        ui_job_post(kit_rename_job);
    }
    return r;
}

// What zov_hook_wrap returns is the function each handler later calls as stock; if it is 0,
// newtrack_csp_hook returns 0 instead.
void nt_place_kit_hooks(uint64_t base) {
    g_ltc_stock.store(reinterpret_cast<uint64_t>(zov_hook_wrap(
        base + nt_off::ltc, reinterpret_cast<void*>(newtrack_ltc_hook), "newtrack_ltc")));
    g_csp_stock.store(reinterpret_cast<uint64_t>(zov_hook_wrap(
        base + nt_off::csp, reinterpret_cast<void*>(newtrack_csp_hook), "newtrack_csp")));
}

// Tests: the stock functions the two wraps call through.
void newtrack_kit_test_set(uint64_t ltc_stock, uint64_t csp_stock) {
    g_ltc_stock.store(ltc_stock);
    g_csp_stock.store(csp_stock);
    // Clearing these as well stops a pool or command left by one test from reaching the next.
    g_pool.store(0);
    g_kit_cmd.store(0);
}
