// Drum-track create, duplicate, delete, move and insert-after through the host's own track
// commands, each inside one undo group; the posts that bring them onto the UI thread.
#include "tracks/newtrack.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/sidecar.h"
#include "tracks/newtrack_int.h"
#include "tracks/newtrack_mod.h"
#include "tracks/trkcolour.h"
#include "tracks/undogrp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using dup_fn = uint64_t (*)(uint64_t target, uint64_t ports, uint64_t zero, uint64_t source,
                            uint32_t clips, uint32_t events, uint64_t zero2);
using delete_fn = void (*)(uint64_t target, uint64_t* vector, uint64_t ports);
using move_fn = void (*)(uint64_t target, uint64_t track, int64_t position);
using track_param_fn = void (*)(uint64_t target, uint64_t track, uint32_t parameter, uint32_t a,
                                uint32_t b, float value);
using reset1_fn = void (*)(uint64_t target, uint64_t program, int32_t a, int32_t b);
using reset2_fn = void (*)(const uint64_t* pair, uint64_t block, uint32_t zero);
using pool_index_fn = int64_t (*)(uint64_t list, uint64_t track);
using lookup_fn = uint64_t (*)(uint64_t lookup, const void* name);

// Stays 0 until start-up. The create, duplicate, insert, delete and move entry points refuse while
// it is 0, because host() would otherwise turn a bare offset into a call address.
std::atomic<uint64_t> g_base{0};
// One slot per kind of posted request, with -1 for empty. A second post before the job runs
// overwrites the first; the first job then takes the newer value and the second job finds the slot
// empty.
std::atomic<int> g_create{-1};
std::atomic<int> g_dup{-1};
std::atomic<int> g_delete{-1};
// Empty is 0 here, since -1 is a real request: one place towards the first track.
std::atomic<int> g_move{0};
// 1 only when both null guards are in place; newtrack_delete_check refuses every delete otherwise.
std::atomic<int> g_owner_guard{0};
std::atomic<int> g_started{0};

// No check on the base: callers must have made sure it is set.
template <typename F> F host(uint64_t off) {
    return reinterpret_cast<F>(g_base.load() + off);
}

uint64_t project_now() { return g_nt_svc.project ? g_nt_svc.project() : 0; }
// A missing service counts as "no dialog open", so the callers go on.
int question_now() { return g_nt_svc.question && g_nt_svc.question(); }
void seen_update() {
    if (g_nt_svc.seen_update) g_nt_svc.seen_update();
}
void midiout() {
    if (g_nt_svc.midiout_sync) g_nt_svc.midiout_sync();
}
void refresh() {
    if (g_nt_svc.trksel_refresh) g_nt_svc.trksel_refresh();
}
// Used for the log lines only; -1 when the object at +96 is missing.
int depth_of(uint64_t target) {
    const uint64_t h = nt_ptr(target + 96);
    return h ? nt_i32(h + 456, -1) : -1;
}

// Decides whether a track may be duplicated. The host's lookup by the name stored in the track
// must lead back to the very program the track points to; a failed lookup gives 0 and is refused
// because the program must be non-null. All values are logged before the verdict, so a refusal can
// be traced.
int source_check(uint64_t track) {
    const int type = nt_i32(track + 3008, -1);
    const uint64_t program = nt_ptr(track + 3000);
    const uint64_t project = project_now();
    const uint64_t lookup_obj = project ? nt_ptr(project + 4736) : 0;
    // The lookup takes the address of the name field inside the track, not a pointer read from it.
    const uint64_t found =
        lookup_obj ? host<lookup_fn>(nt_off::prog_lookup)(lookup_obj, (const void*)(track + 2080))
                   : 0;
    char name[64];
    nt_track_name(track, name, sizeof name);
    zov_log("newtrack: source %p \"%s\" type %d prog %p lookup %p\n", (void*)track, name, type,
            (void*)program, (void*)found);
    return type == 0 && program && nt_drum_program(track) && found == program;
}

// Two separate mute flags: the program's own and the track's. Each is written only when its bit 0
// is set. The track's goes through a host parameter set that lands later, so reading it straight
// afterwards can still show 1.
void unmute(uint64_t target, uint64_t t, uint64_t p) {
    if (nt_i32(p + 240) & 1) nt_bool_set(p + 160, 0);
    if (nt_i32(t + 648) & 1) host<track_param_fn>(nt_off::track_param)(target, t, 256, 0, 0, 0.0f);
}

// Pad names are stored under the track's name, so this must run after the rename: it clears what
// an earlier track of the same name left behind.
void drop_pad_names(uint64_t t) {
    if (!nt_name_fits(t)) return;
    char name[64];
    nt_track_name(t, name, sizeof name);
    if (g_nt_svc.padname_drop) g_nt_svc.padname_drop(name);
}

// Copies names only for pads that pass the host's pad test on the new program. Without that test
// the mask stays empty. A null source name means the source's name did not fit and there is
// nothing to copy from.
void copy_pad_names(const char* source_name, uint64_t t, uint64_t p) {
    if (!source_name || !nt_name_fits(t)) return;
    sidecar_pad_mask m{};
    for (int pad = 0; pad < 128 && g_hc.pad_test; pad++)
        if (g_hc.pad_test(p, (uint32_t)pad)) nt_mask_set(m.w, pad);
    char name[64];
    nt_track_name(t, name, sizeof name);
    if (g_nt_svc.padname_copy) g_nt_svc.padname_copy(source_name, name, &m);
}

void colour_from(uint64_t t, uint64_t s) {
    track_colour_set(t, track_colour_next_unused(track_colour(s)));
}

// Takes the zero-based index of the wanted drum track and returns the number of drum tracks at the
// end, whether or not it made one. With 3 tracks and n = 5 it makes tracks 4, 5 and 6 and returns
// 6; if a step fails it returns what exists by then.
int create_impl(int n) {
    const uint64_t project = project_now();
    uint64_t tracks[k_drum_tracks_max];
    int count = padroute_drum_tracks(tracks);
    if (!project) {
        zov_log("newtrack: create: no project\n");
        return 0;
    }
    if (!count) {
        zov_log("newtrack: create: no drum track\n");
        return 0;
    }
    // Index 15 is the sixteenth track, the highest this will make.
    if (n > 15) n = 15;
    if (n < count) return count;
    zov_log("newtrack: target %d of %d\n", n + 1, count);
    if (question_now()) {
        zov_log("newtrack: a dialog is open -- no new track\n");
        return count;
    }
    uint64_t target = 0, ports = 0;
    if (!nt_context_check(&target, &ports)) {
        zov_log("newtrack: context check failed -- no new track\n");
        return count;
    }
    char detail[32];
    // With 3 tracks, n = 3 gives "T04" and n = 5 gives "T04-T06".
    if (n + 1 == count + 1)
        snprintf(detail, sizeof detail, "T%02d", count + 1);
    else
        snprintf(detail, sizeof detail, "T%02d-T%02d", count + 1, n + 1);
    // One group spans the whole loop, so a single undo takes back all the new tracks. From here
    // on, failures must leave the loop with break: a return would skip the close below.
    undo_group_guard g =
        newtrack_group_open(nt_ptr(target + 96), n + 1 == count + 1 ? "New Track" : "New Tracks",
                            detail);
    const uint64_t app = g_nt_svc.do50 ? g_nt_svc.do50() : 0;
    while (count < n + 1) {
        // The source is the last drum track, so from the second pass on it is the track just made.
        // It is checked anew on each pass.
        const uint64_t source = tracks[count - 1];
        if (!source_check(source)) break;
        const uint64_t r = host<dup_fn>(nt_off::dup_track)(target, ports, 0, source, 0, 0, 0);
        uint64_t now[k_drum_tracks_max];
        const int after = padroute_drum_tracks(now);
        const uint64_t current = nt_ptr(project + 320);
        zov_log("newtrack: duplicate -> %d, tracks %d -> %d, current %p (index %d)\n", (int)r,
                count, after, (void*)current, nt_drum_index(current, now, after));
        const int grew = after == count + 1;
        // The fresh list and count are taken over before the result is judged, so the returned
        // count is right even when the loop stops here.
        memcpy(tracks, now, sizeof now);
        const int was = count;
        count = after;
        // The copy must be exactly one more track, the last drum track and the project's current
        // one. Without this the resets below could wipe a track that already held the user's work.
        if (r != 0 || !grew || current != now[after - 1] || !nt_drum_program(current)) break;
        const uint64_t t = current, p = nt_drum_program(current);
        // The duplicate carries over the source's program, so it is reset, unmuted and stripped of
        // its inserts to become a new track.
        host<reset1_fn>(nt_off::prog_reset1)(target, p, -1, -1);
        const uint64_t pair[2] = {app, nt_ptr(target + 32)};
        host<reset2_fn>(nt_off::prog_reset2)(pair, p + 5800, 0);
        unmute(target, t, p);
        newtrack_clear_inserts(target, p);
        char name[64], prog_name[64];
        // count has already been raised, so the number comes from the old one: 3 tracks before
        // gives "Track 4".
        snprintf(name, sizeof name, "Track %d", was + 1);
        nt_rename(target, t, name);
        drop_pad_names(t);
        colour_from(t, source);
        newtrack_redo_note(t, nullptr);
        nt_track_name(t, name, sizeof name);
        nt_text(p + 3528, prog_name, sizeof prog_name);
        zov_log("newtrack: made track %d %p prog %p: name \"%s\", program \"%s\", muted %d, track "
                "mute %d (the set lands async)\n",
                was + 1, (void*)t, (void*)p, name, prog_name, nt_i32(p + 240) & 1,
                nt_i32(t + 648) & 1);
    }
    newtrack_group_close(&g);
    seen_update();
    // Channels are stored per track name, so the sync comes after the new tracks have got theirs.
    midiout();
    zov_log("newtrack: group closed, depth %d, %d drum tracks\n", depth_of(target), count);
    return count;
}

// Returns the copy's zero-based index, or -1. The copy is expected right behind its source:
// duplicating index 1 of 4 must leave it at index 2, named "Track 3", and the tracks behind it
// move up by one. Sixteen tracks are refused, as there is no room for another.
int dup_impl(int index, int clips, int events) {
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    if (index < 0 || index >= count || count > 15) {
        zov_log("newtrack: dup track %d of %d refused\n", index + 1, count);
        return -1;
    }
    if (question_now()) {
        zov_log("newtrack: a dialog is open -- no dup\n");
        return -1;
    }
    uint64_t target = 0, ports = 0;
    const uint64_t source = tracks[index];
    if (!nt_context_check(&target, &ports) || !source_check(source)) {
        zov_log("newtrack: dup: context or source check failed -- no dup\n");
        return -1;
    }
    const uint64_t project = project_now();
    // Kept in a local buffer before anything changes; copy_pad_names needs it once the copy
    // exists.
    char source_name[64];
    nt_track_name(source, source_name, sizeof source_name);
    const char* names_from = nt_name_fits(source) ? source_name : nullptr;
    char detail[24];
    snprintf(detail, sizeof detail, "T%02d", index + 2);
    undo_group_guard g = newtrack_group_open(nt_ptr(target + 96), "Dup. Track", detail);
    seen_update();
    const uint64_t r =
        host<dup_fn>(nt_off::dup_track)(target, ports, 0, source, (uint32_t)clips, (uint32_t)events, 0);
    uint64_t now[k_drum_tracks_max];
    const int after = padroute_drum_tracks(now);
    const uint64_t current = nt_ptr(project + 320);
    // The bound on index + 1 comes before the array read. A copy that landed elsewhere is left as
    // the host made it, with no rename or recolour.
    const bool ok = r == 0 && after == count + 1 && index + 1 < after && current == now[index + 1];
    if (ok) {
        const uint64_t p = nt_drum_program(current);
        if (p) {
            char name[32];
            snprintf(name, sizeof name, "Track %d", index + 2);
            nt_rename(target, current, name);
            unmute(target, current, p);
            colour_from(current, source);
            newtrack_redo_note(current, nullptr);
            // Drop first, copy second: the other way round would erase the names just written.
            drop_pad_names(current);
            copy_pad_names(names_from, current, p);
            newtrack_renumber(target);
        }
    }
    // Reached on failure too, so the group is closed in either case.
    newtrack_group_close(&g);
    seen_update();
    midiout();
    refresh();
    char cname[64];
    nt_track_name(current, cname, sizeof cname);
    zov_log("newtrack: dup track %d -> %d (clips %d events %d), r %d, tracks %d -> %d, current %p "
            "\"%s\", depth %d\n",
            index + 1, index + 2, clips, events, (int)r, count, after, (void*)current, cname,
            depth_of(target));
    return ok ? index + 1 : -1;
}

// The track-list object of the current project.
uint64_t track_list() {
    const uint64_t project = project_now();
    return project ? nt_ptr(project + 4744) : 0;
}

// Last position in the non-bus vector that holds the track, -1 when none.
int64_t nonbus_position(uint64_t track) {
    const uint64_t list = track_list();
    const uint64_t b = nt_ptr(list + 224), e = nt_ptr(list + 232);
    int64_t found = -1;
    // A null start, an end before the start or more than 4096 entries is taken as a bad vector and
    // not walked.
    if (!b || e < b || (e - b) / 8 > 4096) return -1;
    for (uint64_t at = b, i = 0; at < e; at += 8, i++)
        if (nt_ptr(at) == track) found = (int64_t)i;
    return found;
}

// Cuts the name to 10 bytes for the pop-up: number 3 and "Percussion Loop" give "T03 Percussion".
// A shorter name keeps its own earlier end.
void short_text(char* out, size_t size, int number, uint64_t track) {
    char name[64];
    nt_track_name(track, name, sizeof name);
    name[10] = 0;
    snprintf(out, size, "T%02d %s", number, name);
}

void create_job(void*) {
    // Reading and emptying the slot is one atomic step, so a request is carried out once even when
    // two jobs are queued.
    const int n = g_create.exchange(-1);
    if (n >= 0) newtrack_create(n);
}
void dup_job(void*) {
    const int v = g_dup.exchange(-1);
    // Unpacks what newtrack_dup_post packed: index in the low 8 bits, the clips flag in bit 8, the
    // events flag in bit 9. Index 2 with both flags is 2 + 256 + 512 = 770.
    if (v >= 0) dup_impl(v & 0xff, (v >> 8) & 1, (v >> 9) & 1);
}
void delete_job(void*) {
    const int i = g_delete.exchange(-1);
    if (i >= 0) newtrack_delete(i);
}
void move_job(void*) {
    const int d = g_move.exchange(0);
    if (d) newtrack_move(d);
}

// Null guards: the host functions these sites call fault on a null first argument while a
// track is deleted.
using eight_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t);
std::atomic<uint64_t> g_tp_callee{0}, g_tpf_callee{0}, g_loop_callee{0};

} // namespace

uint64_t nt_base() { return g_base.load(); }

// The output always ends up a string: a null track or a failed read gives an empty one. The size
// must be at least 1.
void nt_track_name(uint64_t track, char* out, size_t size) {
    if (!track || !nt_text(track + 2080, out, size)) out[0] = 0;
}

int newtrack_create(int n) {
    if (!g_base.load()) return 0;
    return create_impl(n);
}

// The direct call always passes the events flag as 0; only the posted route can set it.
int newtrack_dup(int index, int copy_events) {
    if (!g_base.load()) return -1;
    return dup_impl(index, copy_events ? 1 : 0, 0);
}

// Makes a track at the end, then moves it behind the given one. Returns its new index, or -1; a -1
// after the create step can leave the new track at the end of the list.
int newtrack_insert_after(int index) {
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    if (!g_base.load() || index < 0 || index >= count || count >= k_nt_max_tracks) return -1;
    // The old count is the index of the next track, so exactly one is asked for.
    const int made = newtrack_create(count);
    uint64_t now[k_drum_tracks_max];
    const int after = padroute_drum_tracks(now);
    const uint64_t project = project_now();
    const uint64_t fresh = after ? now[after - 1] : 0;
    if (made != count + 1 || after != count + 1 || nt_ptr(project + 320) != fresh) return -1;
    // Inserting after the last track needs no move: with 4 tracks and index 3, the new one already
    // sits at index 4.
    if (index + 1 == after - 1) return index + 1;
    uint64_t target = 0, ports = 0;
    if (!nt_context_check(&target, &ports)) return -1;
    // The track now standing at the wanted place gives the destination, so it is looked up before
    // the move.
    const int64_t b = nonbus_position(now[index + 1]);
    if (b < 0) return -1;
    seen_update();
    host<move_fn>(nt_off::move_track)(target, fresh, b);
    newtrack_renumber(target);
    uint64_t moved[k_drum_tracks_max];
    const int n2 = padroute_drum_tracks(moved);
    // The move returns nothing, so success is read back from the track list.
    const bool ok = n2 == after && moved[index + 1] == fresh;
    zov_log("newtrack: insert after track %d: %s (non-bus %ld)\n", index + 1,
            ok ? "ok" : "NOT moved", (long)b);
    refresh();
    return ok ? index + 1 : -1;
}

// Returns 0 when the track may be deleted, 1 when it is the only drum track, 2 while playing and 3
// for any other refusal. It changes nothing.
int newtrack_delete_check(int index) {
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    // While a track is deleted the host can call the guarded functions with null, which faults
    // without the guards.
    if (!g_owner_guard.load()) {
        zov_log("newtrack: no owner guard -- no delete\n");
        return 3;
    }
    if (index == 0 && count == 1) {
        zov_log("newtrack: delete track 1 of 1 -- no delete (the last track stays)\n");
        return 1;
    }
    if (index < 0 || index >= count) {
        zov_log("newtrack: delete track %d of %d -- no delete\n", index + 1, count);
        return 3;
    }
    if (question_now()) {
        zov_log("newtrack: a dialog is open -- no delete\n");
        return 3;
    }
    uint64_t target = 0, ports = 0;
    if (!nt_context_check(&target, &ports) || !nt_ptr(target + 112)) {
        zov_log("newtrack: context check failed -- no delete\n");
        return 3;
    }
    const uint64_t seq = nt_ptr(target + 80);
    // The object's first word must be the sequencer's vtable before +1936 is read, as that offset
    // has meaning only in this class.
    const bool is_seq = seq && nt_ptr(seq) == g_base.load() + nt_off::sequencer_vt;
    const uint64_t timeline = is_seq ? nt_ptr(seq + 1936) : 0;
    if (!timeline) {
        zov_log("newtrack: playing (or no timeline %p) -- no delete\n", (void*)nullptr);
        return 3;
    }
    if (nt_i32(timeline + 136) & 1) {
        zov_log("newtrack: playing (or no timeline %p) -- no delete\n", (void*)timeline);
        return 2;
    }
    const uint64_t track = tracks[index];
    const uint64_t list = track_list();
    // The host's index is cross-checked against the vector itself: the entry at that index must be
    // this same track, or the delete could hit another one.
    const int64_t idx = list ? host<pool_index_fn>(nt_off::pool_index)(list, track) : -1;
    const uint64_t b = nt_ptr(list + 96), e = nt_ptr(list + 104);
    const int64_t all = (b && e >= b) ? (int64_t)((e - b) / 8) : 0;
    const int type = nt_i32(track + 3008, -1);
    if (idx < 0 || idx >= all || nt_ptr(b + 8 * (uint64_t)idx) != track || type != 0) {
        zov_log("newtrack: track %p type %d index %ld of %ld -- no delete\n", (void*)track, type,
                (long)idx, (long)all);
        return 3;
    }
    return 0;
}

// Returns the number of drum tracks afterwards. A refusal returns the unchanged count, so the
// caller sees failure by comparing.
int newtrack_delete(int index) {
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    if (!g_base.load() || newtrack_delete_check(index) != 0) return count;
    // The host may keep the index vector's buffer and free it later: it must be the host's own.
    int64_t* one = g_hc.op_new ? static_cast<int64_t*>(g_hc.op_new(sizeof(int64_t))) : nullptr;
    if (!one) {
        zov_log("newtrack: no host operator new -- no delete\n");
        return count;
    }
    uint64_t target = 0, ports = 0;
    // Fetches target and ports for use here; newtrack_delete_check has just passed the same check.
    nt_context_check(&target, &ports);
    const uint64_t project = project_now();
    const uint64_t list = track_list();
    const uint64_t track = tracks[index];
    // The host deletes by index among all tracks, which can differ from the drum index passed in.
    const int64_t idx = host<pool_index_fn>(nt_off::pool_index)(list, track);
    char name[64];
    nt_track_name(track, name, sizeof name);
    zov_log("newtrack: delete drum track %d \"%s\" (pool index %ld), current %p, depth %d\n",
            index + 1, name, (long)idx, (void*)nt_ptr(project + 320), depth_of(target));
    seen_update();
    char detail[24];
    snprintf(detail, sizeof detail, "T%02d", index + 1);
    undo_group_guard g = newtrack_group_open(nt_ptr(target + 96), "Delete Track", detail);
    // Its notes still sounding at the receiver are switched off while its program surely lives.
    if (g_nt_svc.midiout_release) g_nt_svc.midiout_release(nt_ptr(track + 3000));
    *one = idx;
    // Begin, end and end of capacity of a vector holding one index, so end and capacity are both
    // one element past the start.
    uint64_t vec[3] = {(uint64_t)one, (uint64_t)(one + 1), (uint64_t)(one + 1)};
    host<delete_fn>(nt_off::delete_tracks)(target, vec, ports);
    // If the host took the buffer over, the first word has changed and the host frees it; freeing
    // it here as well would be a double free.
    if (vec[0] == (uint64_t)one && g_hc.op_delete) g_hc.op_delete(one, sizeof(int64_t));
    // Inside the group, so one undo restores both the track and the old numbering.
    newtrack_renumber(target);
    newtrack_group_close(&g);
    midiout();
    uint64_t now[k_drum_tracks_max];
    const int after = padroute_drum_tracks(now);
    const uint64_t current = nt_ptr(project + 320);
    zov_log("newtrack: deleted: tracks %d -> %d, current %p (index %d), depth %d\n", count, after,
            (void*)current, nt_drum_index(current, now, after), depth_of(target));
    return after;
}

// Moves the current drum track by delta places. With the current track at index 2 and delta -1, it
// goes to the position of the track at index 1. Going past either end only shows a pop-up.
void newtrack_move(int delta) {
    if (!g_base.load()) return;
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    const uint64_t project = project_now();
    const uint64_t current = project ? nt_ptr(project + 320) : 0;
    const int i = nt_drum_index(current, tracks, count);
    if (i < 0 || question_now()) {
        zov_log("newtrack: move: no current drum track (%d of %d) or a dialog -- no move\n", i + 1,
                count);
        return;
    }
    const int j = i + delta;
    if (j < 0) {
        if (g_nt_svc.popup) g_nt_svc.popup("Move Track", "First Track");
        return;
    }
    if (j >= count) {
        if (g_nt_svc.popup) g_nt_svc.popup("Move Track", "Last Track");
        return;
    }
    uint64_t target = 0, ports = 0;
    if (!nt_context_check(&target, &ports)) {
        zov_log("newtrack: move: context check failed -- no move\n");
        return;
    }
    // Must be read before the move, while the neighbour still stands at the destination.
    const int64_t b = nonbus_position(tracks[j]);
    if (b < 0) {
        zov_log("newtrack: move: track %d not in the non-bus list -- no move\n", j + 1);
        return;
    }
    char a_text[48], b_text[48];
    // Both texts are made before the move, because renumbering may change the names they show.
    short_text(a_text, sizeof a_text, i + 1, current);
    short_text(b_text, sizeof b_text, j + 1, tracks[j]);
    seen_update();
    char detail[24];
    snprintf(detail, sizeof detail, "T%02d", i + 1);
    undo_group_guard g = newtrack_group_open(nt_ptr(target + 96), "Move Track", detail);
    host<move_fn>(nt_off::move_track)(target, current, b);
    newtrack_renumber(target);
    newtrack_group_close(&g);
    uint64_t now[k_drum_tracks_max];
    const int after = padroute_drum_tracks(now);
    // Success means the same number of tracks and the moved one at index j; the pop-up and the log
    // depend on it.
    const bool ok = after == count && now[j] == current;
    char text[112];
    snprintf(text, sizeof text, "%s <> %s", a_text, b_text);
    if (g_nt_svc.popup) g_nt_svc.popup(ok ? "Swap Tracks" : "Move Track Failed", text);
    zov_log("newtrack: move track %d -> %d (non-bus %ld): %s, depth %d\n", i + 1, j + 1, (long)b,
            ok ? "ok" : "NOT moved", depth_of(target));
    refresh();
}

void newtrack_post(int n) {
    // A negative index is stored as 0, since -1 would read as an empty slot.
    g_create.store(n < 0 ? 0 : n);
    ui_job_post(create_job);
}

void newtrack_dup_post(int index, int copy_events, int flag2) {
    // The job reads the index from 8 bits; 256 would spill into the clips flag.
    if (index < 0 || index > 255) return;
    g_dup.store(index | (copy_events ? 1 << 8 : 0) | (flag2 ? 1 << 9 : 0));
    ui_job_post(dup_job);
}

void newtrack_delete_post(int index) {
    if (index < 0) return;
    g_delete.store(index);
    ui_job_post(delete_job);
}

void newtrack_move_post(int delta) {
    // 0 marks the empty slot, so the job would ignore it anyway.
    if (!delta) return;
    g_move.store(delta);
    ui_job_post(move_job);
}

// Empties the occupied insert slots, at most 64, by setting each slot's parameter to 0: slot index
// 2 is parameter 322 and is logged as slot 3.
void newtrack_clear_inserts(uint64_t target, uint64_t program) {
    const uint64_t chain = nt_ptr(program + 2440);
    if (!chain || !g_hc.insert_count || !g_hc.insert_effect) return;
    const uint32_t n = g_hc.insert_count(chain);
    for (uint32_t i = 0; i < n && i < 64; i++) {
        if (!g_hc.insert_effect(chain, i)) continue;
        // Asked before each write and only for occupied slots. A missing service counts as a
        // failed check, and the slots not yet reached keep their effects.
        if (!g_nt_svc.klink_ok || !g_nt_svc.klink_ok(target)) {
            zov_log("newtrack: Knob Link check failed -- track inserts kept\n");
            return;
        }
        nt_set_param(target, program, 320 + i, 0.0f);
        zov_log("newtrack: track insert slot %u removed\n", i + 1);
    }
}

// Stands in for the call at its site: a null first argument returns 0 without entering the host
// function, anything else is passed on with all eight arguments unchanged.
uint64_t newtrack_tp_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t f = g_tp_callee.load();
    return a0 && f ? reinterpret_cast<eight_fn>(f)(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// The same guard for the second site, with its own callee.
uint64_t newtrack_tpf_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t f = g_tpf_callee.load();
    return a0 && f ? reinterpret_cast<eight_fn>(f)(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// The host's function runs first and its result is handed back unchanged; nt_pad_loop is then
// applied to the same pad. The pad number is only the low 32 bits of the argument.
uint64_t newtrack_loop_hook(uint64_t program, uint64_t pad, uint64_t a2, uint64_t a3) {
    using four_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
    const uint64_t f = g_loop_callee.load();
    const uint64_t r = f ? reinterpret_cast<four_fn>(f)(program, pad, a2, a3) : 0;
    int kept = 0;
    nt_pad_loop(program, (int)(uint32_t)pad, 0, &kept);
    return r;
}

void newtrack_init(uint64_t base) {
    // The base is tested first, so a call with 0 does not use up the one start that is allowed.
    if (!base || g_started.exchange(1)) return;
    g_base.store(base);
    undogrp_reset();
    nt_place_kit_hooks(base);
    // The callee addresses are stored before the redirects go in, as a hook can be called as soon
    // as it is placed and would return 0 without its address.
    g_tp_callee.store(base + nt_off::tp_callee);
    g_tpf_callee.store(base + nt_off::tpf_callee);
    g_loop_callee.store(base + nt_off::loop_callee);
    const int tp = install_call_redirect(base + nt_off::tp_site, base + nt_off::tp_callee,
                                         reinterpret_cast<void*>(newtrack_tp_hook),
                                         "newtrack_tp") == 0;
    // Tried only when the first guard is in place, since delete needs both.
    const int tpf = tp && install_call_redirect(base + nt_off::tpf_site, base + nt_off::tpf_callee,
                                                reinterpret_cast<void*>(newtrack_tpf_hook),
                                                "newtrack_tpf") == 0;
    g_owner_guard.store(tp && tpf ? 1 : 0);
    // Does not count towards the delete guard: if this redirect fails, deleting still works.
    install_call_redirect(base + nt_off::loop_site, base + nt_off::loop_callee,
                          reinterpret_cast<void*>(newtrack_loop_hook), "newtrack_loop");
}

// Sets the state without patching anything. Requests left over from an earlier test are emptied,
// and a base of 0 makes the entry points refuse again.
void newtrack_test_start(uint64_t base, int owner_guard) {
    g_base.store(base);
    g_started.store(base ? 1 : 0);
    g_owner_guard.store(owner_guard);
    g_create.store(-1);
    g_dup.store(-1);
    g_delete.store(-1);
    g_move.store(0);
    undogrp_reset();
}
