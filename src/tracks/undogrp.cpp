// Undo groups of the track edits and the redo fix-up ring. Runs on the host's UI thread only
// (edits in UI jobs, redo notices where the host redoes), so the state is plain.
#include "tracks/undogrp.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/undo.h"
#include "tracks/newtrack_mod.h"
#include "tracks/trkcolour.h"

#include <cstring>

namespace {

// Notes about new tracks collect in g_pending while a group is open, and closing the outermost
// group turns them into a slot of g_ring, keyed by the group's address. On a redo,
// newtrack_history finds that slot, checks that the drum tracks still match it, then sets colours
// and pad outputs again. An Explode group also goes through explode_fix, once at the close and
// again on a redo that passes the check. Notes must be made between newtrack_group_open and the
// close, since an open at depth 0 clears them and the close uses them up.
struct pending_list {
    int32_t count;
    pending_new_track entries[16];
    int32_t explode;
};

pending_list g_pending;
redo_fix_slot g_ring[k_redo_slots];
// The slot the next group not yet in the ring will take. A slot whose group is 0 is empty.
int g_cursor;

constexpr int k_max_lists = 2048;

using event_list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, uint32_t zero);
using tree_erase_fn = void (*)(uint64_t tree, uint64_t root);

void track_name31(uint64_t track, char out[32]) {
    if (!nt_text(track + 2080, out, 32)) strcpy(out, "?");
}

// A null history gives -1, not 0, so newtrack_redo_done doesn't take it for a closed outermost
// group.
int history_depth(uint64_t history) { return history ? nt_i32(history + 456, -1) : -1; }

// The group's command vector: byte length and the first and last command.
void command_vector(uint64_t group, uint64_t* bytes, uint64_t* first, uint64_t* last) {
    // Each entry is 16 bytes with the command pointer in its first 8, so the last command is read
    // at e - 16.
    const uint64_t b = nt_ptr(group + 104), e = nt_ptr(group + 112);
    *bytes = (b && e >= b) ? e - b : 0;
    *first = *bytes >= 16 ? nt_ptr(b) : 0;
    *last = *bytes >= 16 ? nt_ptr(e - 16) : 0;
}

struct walk_state {
    const uint64_t* lists;
    int nlists;
    int replaced;
    uint64_t base;
};

// Empties the stored event set of each removal command whose list is in w.lists, adding the set's
// size to w.replaced. The group itself is depth 0; composites at depths 1 and 2 are entered and
// deeper ones are skipped.
void walk(walk_state& w, uint64_t composite, int depth) {
    const uint64_t b = nt_ptr(composite + 104), e = nt_ptr(composite + 112);
    // 0x10000 bytes are 4096 entries of 16. A longer vector, or a size that is no multiple of 16,
    // leaves the whole composite untouched.
    if (!b || e < b || e - b > 0x10000 || (e - b) % 16) return;
    for (uint64_t at = b; at < e; at += 16) {
        const uint64_t cmd = nt_ptr(at);
        if (!cmd) continue;
        const uint64_t vt = nt_ptr(cmd);
        if (vt == w.base + nt_off::composite_vt) {
            if (depth + 1 <= 2) walk(w, cmd, depth + 1);
            continue;
        }
        if (vt != w.base + nt_off::removal_vt) continue;
        const uint64_t list = nt_ptr(cmd + 120);
        bool ours = false;
        for (int i = 0; i < w.nlists && !ours; i++) ours = w.lists[i] == list;
        if (!ours) continue;
        uint64_t hdr[4];
        if (zov_peek_mem(cmd + 144, hdr, sizeof hdr) != 0) continue;
        // These are the tree's root, leftmost node, rightmost node and count. A set emptied by an
        // earlier walk has root 0 and is passed over here.
        if (!hdr[0] || !hdr[1] || !hdr[2] || !hdr[3]) continue;
        w.replaced += (int)hdr[3];
        // The set object begins 8 bytes before its header node (the comparator comes first).
        reinterpret_cast<tree_erase_fn>(w.base + nt_off::tree_erase)(cmd + 128, hdr[0]);
        // The erase call is given just the root, so the header is put back to the empty state by
        // hand: no root, both ends pointing at the header node, count 0. Without this the set
        // would still lead to erased nodes.
        uint64_t* node = reinterpret_cast<uint64_t*>(cmd + 144);
        node[0] = 0;
        node[1] = cmd + 136;
        node[2] = cmd + 136;
        node[3] = 0;
    }
}

// The Explode event fix: first run stores the group's command vector, redo checks it first.
void explode_fix(redo_fix_slot& s, bool redo) {
    const uint64_t base = nt_base();
    if (!base) return;
    uint64_t bytes, first, last;
    command_vector(s.group, &bytes, &first, &last);
    if (!redo) {
        s.cmd_bytes = bytes;
        s.cmd_first = first;
        s.cmd_last = last;
    } else if (bytes != s.cmd_bytes || first != s.cmd_first || last != s.cmd_last) {
        zov_log("newtrack: redo of group %p: not the same Explode step -- no REMOVE fix\n",
                (void*)s.group);
        // Gives up the Explode part for later redos of this slot too. Colours and pads are already
        // set by then and stay.
        s.explode = 0;
        return;
    }
    // Holds one list per new track and sequence: 16 tracks over 128 sequences fill it exactly, and
    // both loops below stop when it is full.
    static uint64_t lists[k_max_lists]; // UI thread only
    int n = 0;
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    const uint64_t project = g_nt_svc.project ? g_nt_svc.project() : 0;
    const uint64_t seqs = project ? nt_ptr(project + 4688) : 0;
    const int nseq = project ? nt_i32(project + 4700, 0) : 0;
    const auto list_of = reinterpret_cast<event_list_fn>(base + nt_off::event_list);
    for (int e = 0; e < s.entries && n < k_max_lists; e++) {
        const int pos = s.entry[e].position;
        if (pos < 0 || pos >= count) continue;
        for (int q = 0; seqs && q < nseq && n < k_max_lists; q++) {
            const uint64_t seq = nt_ptr(seqs + 8ull * q);
            if (!seq) continue;
            const uint64_t l = list_of(seq, tracks[pos], 0);
            if (l) lists[n++] = l;
        }
    }
    walk_state w{lists, n, 0, base};
    if (n && nt_ptr(s.group) == base + nt_off::composite_vt) walk(w, s.group, 0);
    zov_log("newtrack: %s of Explode group %p: %d list(s), %d replaced event(s) out of REMOVE\n",
            redo ? "redo" : "first run", (void*)s.group, n, w.replaced);
}

} // namespace

void undogrp_reset() {
    memset(&g_pending, 0, sizeof g_pending);
    memset(g_ring, 0, sizeof g_ring);
    g_cursor = 0;
}

undo_group_guard newtrack_group_open(uint64_t history, const char* action, const char* detail) {
    undo_group_guard g{};
    g.history = history;
    if (!history || !g_hc.undo_begin) return g;
    // At depth 0 this group becomes the outermost, so leftover notes from earlier edits are
    // dropped. A nested open keeps what the outer group has noted.
    if (history_depth(history) == 0) {
        g_pending.count = 0;
        g_pending.explode = 0;
    }
    char name[48];
    undo_name(name, sizeof name, action, detail);
    host_string n{}, empty{};
    hostcall_string_make(&n, name);
    hostcall_string_make(&empty, "");
    const host_undo_scope scope = g_hc.undo_begin(history, &n, &empty);
    memcpy(g.scope, scope.words, sizeof g.scope);
    hostcall_string_free(&n);
    hostcall_string_free(&empty);
    zov_log("newtrack: group \"%s %s\" open, depth %d\n", action, detail, history_depth(history));
    return g;
}

void newtrack_group_close(undo_group_guard* guard) {
    if (!guard || !guard->history) return;
    if (g_hc.undo_end) {
        host_undo_scope scope{};
        memcpy(scope.words, guard->scope, sizeof guard->scope);
        g_hc.undo_end(&scope);
    }
    // Comes after undo_end because it records only once the history is back at depth 0.
    newtrack_redo_done(guard->history);
}

// Repeated notes for one track merge into one entry: mask words 0x1 and then 0x4 give 0x5. A null
// mask still enters the track, so its colour is kept. A 17th different track is ignored.
void newtrack_redo_note(uint64_t track, const uint64_t* mask) {
    if (!track) return;
    pending_new_track* e = nullptr;
    for (int i = 0; i < g_pending.count && !e; i++)
        if (g_pending.entries[i].track == track) e = &g_pending.entries[i];
    if (!e) {
        if (g_pending.count >= 16) return;
        e = &g_pending.entries[g_pending.count++];
        *e = pending_new_track{track, {0, 0}};
    }
    if (mask) {
        e->mask[0] |= mask[0];
        e->mask[1] |= mask[1];
    }
}

void newtrack_redo_evfix() { g_pending.explode = 1; }

void newtrack_redo_done(uint64_t history) {
    // Closing a nested group leaves the notes pending for the outermost close.
    if (history_depth(history) != 0) return;
    redo_fix_slot s{};
    s.group = g_nt_svc.last_group ? g_nt_svc.last_group(history) : 0;
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    s.drum_tracks = count;
    s.explode = g_pending.explode;
    for (int p = 0; p < g_pending.count; p++) {
        // Turns track addresses into positions in the current drum-track list, which is what a
        // redo looks up. A noted track no longer in the list gets no entry.
        for (int i = 0; i < count && s.entries < 16; i++) {
            if (tracks[i] != g_pending.entries[p].track) continue;
            redo_fix_entry& e = s.entry[s.entries++];
            e.position = i;
            e.colour = track_colour(tracks[i]);
            e.mask[0] = g_pending.entries[p].mask[0];
            e.mask[1] = g_pending.entries[p].mask[1];
            track_name31(tracks[i], e.name);
        }
    }
    g_pending.count = 0;
    g_pending.explode = 0;
    // The notes are already cleared here, so a group without new tracks records nothing, even with
    // the Explode flag set.
    if (!s.group || !s.entries) return;
    int chosen = -1;
    for (int i = k_redo_slots - 1; i >= 0 && chosen < 0; i--)
        if (g_ring[i].group == s.group) chosen = i;
    if (chosen < 0) chosen = g_cursor;
    // A group already in the ring keeps its slot, and the cursor moves only when its own slot is
    // written. With 8 slots, writing slot 7 at cursor 7 moves it to 0, so the oldest new entry is
    // replaced next.
    if (chosen == g_cursor) g_cursor = (g_cursor + 1) % k_redo_slots;
    g_ring[chosen] = s;
    zov_log("newtrack: redo fix for group %p: %d new track(s) of %d\n", (void*)s.group, s.entries,
            count);
    // Passes the ring's slot, not the local s, because the command vector stored there is compared
    // on redo.
    if (s.explode) explode_fix(g_ring[chosen], false);
}

void newtrack_history(uint64_t group, int direction) {
    if (direction < 0) {
        undogrp_reset();
        return;
    }
    if (direction != 1 || !group) return;
    int at = -1;
    for (int i = 0; i < k_redo_slots && at < 0; i++)
        if (g_ring[i].group == group) at = i;
    if (at < 0) return;
    redo_fix_slot& s = g_ring[at];
    uint64_t tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    // Positions mean the same tracks only if the count is unchanged and each recorded position
    // still carries its recorded name.
    bool same = count == s.drum_tracks;
    for (int e = 0; same && e < s.entries; e++) {
        const int pos = s.entry[e].position;
        char name[32];
        if (pos < 0 || pos >= count) {
            same = false;
            break;
        }
        track_name31(tracks[pos], name);
        same = strcmp(name, s.entry[e].name) == 0;
    }
    if (!same) {
        zov_log("newtrack: redo of group %p: not the same tracks (%d, kept %d) -- no fix\n",
                (void*)group, count, s.drum_tracks);
        // Empties the slot, so later redos of this group find nothing until it is recorded again.
        s.group = 0;
        return;
    }
    const uint64_t base = nt_base();
    int pads = 0;
    for (int e = 0; e < s.entries; e++) {
        const uint64_t t = tracks[s.entry[e].position];
        track_colour_set(t, s.entry[e].colour);
        const uint64_t program = nt_ptr(t + 3000);
        for (int p = 0; p < 128 && base; p++) {
            if (nt_ptr(program) != base + nt_off::drum_vt) break;
            if (nt_mask_has(s.entry[e].mask, p) && explode_pad_to_track(program, p)) pads++;
        }
    }
    zov_log("newtrack: redo of group %p: colour of %d track(s) again, %d pad(s) Out Track again\n",
            (void*)group, s.entries, pads);
    if (s.explode) explode_fix(s, true);
}

// Returns 0 with a copy, or -1 for an index outside 0 to 7 or a null out. An empty slot also
// returns 0, with group 0.
int newtrack_redo_slot(int i, redo_fix_slot* out) {
    if (i < 0 || i >= k_redo_slots || !out) return -1;
    *out = g_ring[i];
    return 0;
}

int newtrack_pending_count() { return g_pending.count; }
