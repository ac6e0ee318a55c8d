// The mixer views' strip model: which strips a view shows, the host meters they borrow, and the
// published copy that drawing and input read.
#include "padmix/mixmeter.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "padmix/mixmeter_int.h"
#include "padmix/strip_svc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the strip list of the requested mixer view, holds the host's meters for it and publishes a
// copy under a lock. mixmeter_tick stores the wanted view and posts tick_job, which scans the
// host, rebuilds g_keys when needed, lets meter_passes bring g_taken into line and fills the
// snapshot that mixmeter_snapshot hands to readers. A strip is published only while it is in both
// lists. View 0 gives the meters back and empties the copy. mixmeter_init must have stored
// g_mm.ui_post first, since ticks do nothing without it.
mm_host g_mm;
// Per submix, 1 when it has sources and all of them are soloed. Rebuilds of view 1 compute it, and
// a submix solo action sets it straight away.
int g_mm_reach[8];

namespace {

// One scan's result, reused for the same container with the same node count. Note n is bit n & 63
// of set[n >> 6], so note 70 is bit 6 of set[1].
struct note_cache {
    uint64_t container;
    uint32_t count;
    int result;
    uint64_t set[2];
};

std::atomic<int> g_requested{0};
ui_once g_tick_pending;

int g_view = 0;
uint32_t g_ticks = 0;
// The strips the view should show, in the order they are published; g_taken below holds those
// whose meter this module has taken.
strip_key g_keys[k_strips_max];
int g_nkeys = 0;
strip_key g_taken[k_strips_max];
int g_ntaken = 0;
// Indexed by pad number, not by strip position.
char g_pad_labels[k_strips_max][24];
// One entry per track position, for scans that stop at the first note. The pad view needs the full
// set, so it has g_cache2 to itself.
note_cache g_cache1[16];
note_cache g_cache2;
// Per track and pad: -1 not counted, 0 follows the program's route, 1-8 a submix, 99 anywhere
// else.
int8_t g_route[16][128];
mm_source g_reach_sources[k_sources_max];

// Guards g_snap only; g_keys and g_taken have no lock and belong to the UI-thread jobs.
pthread_mutex_t g_snap_lock = PTHREAD_MUTEX_INITIALIZER;
strip_snapshot g_snap;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }
int32_t i32(uint64_t a, int32_t d) { return (int32_t)zov_peek_u32(a, (uint32_t)d); }
int byte_bit(uint64_t a) {
    uint8_t b = 0;
    return zov_peek_mem(a, &b, 1) == 0 ? (b & 1) : 0;
}

// Number and track are left out: a held meter hangs on the channel address, which is what take and
// release are given.
bool same_key(const strip_key& a, const strip_key& b) {
    return a.kind == b.kind && a.channel == b.channel && a.program == b.program;
}

// ---- note scan ----

// The height a red-black tree of 2^32 nodes stays within.
constexpr int k_tree_height_max = 64;

// Walks a host tree in order and sets a bit for the note of each type 3 node. With collect_all 0
// it stops at the first one, so only the result is of use then, not the set. A walk past 20000
// nodes or an endless climb reports every note, which shows a strip too many rather than losing
// one.
void note_scan(uint64_t container, int collect_all, note_cache* c, int* result, uint64_t set[2]) {
    if (!container) {
        *result = 0;
        set[0] = set[1] = 0;
        return;
    }
    const uint32_t count = zov_peek_u32(container + 136, 0);
    // An edited note can leave the count unchanged, so the cache is passed over when g_ticks is a
    // multiple of 50. needs_rebuild also says yes on those ticks, 50 being a multiple of 10, so
    // the rescan does take place.
    if (c->container == container && c->count == count && g_ticks % 50 != 0) {
        *result = c->result;
        set[0] = c->set[0];
        set[1] = c->set[1];
        return;
    }
    c->container = container;
    c->count = count;
    c->result = 0;
    c->set[0] = c->set[1] = 0;
    const uint64_t header = container + 104;
    // This is the header's own left link (104 + 16), the first node in order. A node has its
    // parent at 8, its left child at 16 and its right child at 24.
    uint64_t node = ptr(container + 120);
    uint32_t walked = 0;
    // Ends at a null link, at the header after the last node, or once as many nodes were seen as
    // the count promised.
    while (node && node != header && walked < count) {
        if (++walked > 20000) {
            c->set[0] = c->set[1] = ~0ull;
            c->result = 1;
            break;
        }
        uint8_t type = 0;
        if (zov_peek_mem(node + 40, &type, 1) == 0 && type == 3) {
            const uint32_t note = zov_peek_u32(node + 80, 0);
            // The & 1 keeps the index inside set for a note above 127, which lands on its low
            // seven bits: 130 is stored as 2.
            c->set[(note >> 6) & 1] |= 1ull << (note & 63);
            c->result = 1;
            if (!collect_all) break;
        }
        // The next node in order: the leftmost of the right subtree, else the first ancestor
        // reached from a left child.
        uint64_t right = ptr(node + 24);
        if (right) {
            node = right;
            // Bounded, so links that form a loop cannot hang the UI thread.
            for (int guard = 0; guard < 64; guard++) {
                const uint64_t left = ptr(node + 16);
                if (!left) break;
                node = left;
            }
        } else {
            // While node is its parent's right child, that parent has been visited already, so the
            // climb goes on. From the last node it arrives at the header, which ends the outer
            // loop.
            uint64_t up = ptr(node + 8);
            int climbed = 0;
            while (up && up != header && ptr(up + 24) == node && climbed <= k_tree_height_max) {
                node = up;
                up = ptr(up + 8);
                climbed++;
            }
            // No balanced tree is this tall: one changing under the walk counts as every note,
            // as a walk too long does.
            if (climbed > k_tree_height_max) {
                c->set[0] = c->set[1] = ~0ull;
                c->result = 1;
                break;
            }
            node = up;
        }
    }
    *result = c->result;
    set[0] = c->set[0];
    set[1] = c->set[1];
}

uint64_t container_of(uint64_t seq, uint64_t track) {
    return g_mm.events && seq && track ? g_mm.events(seq, track, 0) : 0;
}

// ---- list building ----

int build_keys(int view, const mixer_scan& s, strip_key* out) {
    // Returns the number of keys written, at most k_strips_max; further ones are dropped. View 1
    // lists tracks, then submixes, then the master; view 2 lists pads by number.
    int n = 0;
    if (!s.project || !s.sequence) return 0;
    auto add = [&](strip_key k) {
        if (n < k_strips_max) out[n++] = k;
    };
    if (view == 1) {
        // One bit per submix that a program or pad is routed to; a submix nothing feeds gets no
        // strip. Tracks without a strip of their own still contribute their routes.
        uint32_t bits = 0;
        for (int j = 0; j < s.ntracks; j++) {
            const uint64_t t = s.tracks[j];
            const uint64_t p = ptr(t + ch::track_program);
            if (!p) continue;
            int has = 0;
            uint64_t set[2];
            // The current track is listed with or without notes, so its scan is skipped.
            if (t != s.cur_track) note_scan(container_of(s.sequence, t), 0, &g_cache1[j], &has, set);
            if (t == s.cur_track || has) add({0, j + 1, t, p, p + ch::prog_channel});
            const int type = i32(p + ch::prog_route, -1), index = i32(p + ch::prog_route + 4, -1);
            if (type == 1 && index >= 0 && index < 8) bits |= 1u << index;
            for (int q = 0; q < 128; q++) {
                const uint64_t pad = mm_pad(p, q);
                if (!pad) continue;
                const int pt = i32(pad + ch::route, -1), pi = i32(pad + ch::route + 4, -1);
                if (pt == 1 && pi >= 0 && pi <= 7) bits |= 1u << pi;
            }
        }
        for (int i = 0; i < s.nsub; i++)
            if (bits & (1u << i)) add({1, i + 1, 0, s.submix[i], s.submix[i] + ch::prog_channel});
        if (s.master) add({2, 0, 0, s.master, s.master + ch::prog_channel});
    } else if (view == 2) {
        const uint64_t prog = s.cur_program;
        if (!mm_is_drum_program(prog)) return 0;
        int any = 0;
        uint64_t set[2] = {0, 0};
        note_scan(container_of(s.sequence, s.cur_track), 1, &g_cache2, &any, set);
        for (int p = 0; p < 128; p++) {
            // The default fails the range test below, so a pad whose note cannot be read is listed
            // only when it is the selected one.
            const uint32_t note = zov_peek_u32(prog + ch::prog_notes + 4 * p, 0xffffffffu);
            bool listed = p == s.selected_pad;
            if (!listed && note <= 127 && (set[note >> 6] >> (note & 63) & 1) && g_mm.pad_test &&
                g_mm.pad_test(prog, p) != 0)
                listed = true;
            if (!listed) continue;
            const uint64_t pad = mm_pad(prog, p);
            if (pad) add({3, p, s.cur_track, prog, pad});
        }
    }
    return n;
}

bool needs_rebuild(int v, const mixer_scan& s) {
    // Every tenth tick rebuilds regardless, which picks up what the checks below do not look at,
    // such as new notes or routes.
    if (v != g_view || g_ticks % 10 == 0) return true;
    for (int i = 0; i < g_nkeys; i++)
        if (!mm_key_valid(&s, &g_keys[i])) return true;
    if (!s.cur_program) return false;
    // What is left is a moved selection: the list is rebuilt at once when the current track or the
    // selected pad has no strip yet.
    if (v == 1) {
        for (int i = 0; i < g_nkeys; i++)
            if (g_keys[i].kind == 0 && g_keys[i].track == s.cur_track) return false;
        return true;
    }
    if (s.selected_pad < 0 || s.selected_pad > 127) return false;
    for (int i = 0; i < g_nkeys; i++)
        if (g_keys[i].kind == 3 && g_keys[i].number == s.selected_pad &&
            g_keys[i].program == s.cur_program)
            return false;
    return true;
}

void rebuild(int v, const mixer_scan& s) {
    strip_key old[k_strips_max];
    const int nold = g_nkeys;
    // build_keys overwrites g_keys in place. The old list serves only to decide on the log lines;
    // labels and solo states are refreshed either way.
    memcpy(old, g_keys, sizeof(strip_key) * (size_t)nold);
    g_nkeys = build_keys(v, s, g_keys);
    g_view = v;
    bool changed = g_nkeys != nold;
    for (int i = 0; !changed && i < g_nkeys; i++)
        changed = old[i].kind != g_keys[i].kind || old[i].number != g_keys[i].number ||
                  old[i].program != g_keys[i].program || old[i].channel != g_keys[i].channel;
    if (changed) {
        if (g_mm.debug)
            for (int i = 0; i < g_nkeys; i++)
                zov_log("mixmeter: view %d strip %d = kind %d num %d prog %p mix %p\n", v, i,
                        g_keys[i].kind, g_keys[i].number, (void*)g_keys[i].program,
                        (void*)g_keys[i].channel);
        zov_log("mixmeter: view %d: %d strips (seq %p, track %p)\n", v, g_nkeys, (void*)s.sequence,
                (void*)s.cur_track);
    }
    for (int i = 0; i < g_nkeys; i++) {
        const strip_key& k = g_keys[i];
        if (k.kind != 3) continue;
        char* label = g_pad_labels[k.number];
        label[0] = 0;
        if (g_strip.pad_label) g_strip.pad_label(k.track, k.channel, k.number, label, 24);
        label[23] = 0;
        if (!label[0]) strcpy(label, "-");
    }
    if (v == 1) {
        // mm_sources reads g_route, so the table has to be filled first.
        mm_route_table(&s);
        for (int i = 0; i < 8; i++) {
            if (i >= s.nsub) {
                g_mm_reach[i] = 0;
                continue;
            }
            const int n = mm_sources(&s, i, g_reach_sources, k_sources_max);
            // Starting from n > 0 keeps a submix without sources from counting as soloed. Source
            // states 1, 0, 1 give 0.
            int all = n > 0;
            for (int q = 0; q < n && all; q++) all = g_reach_sources[q].state == 1;
            g_mm_reach[i] = all;
        }
    }
}

int index_of_taken(const strip_key& k) {
    for (int i = 0; i < g_ntaken; i++)
        if (same_key(g_taken[i], k)) return i;
    return -1;
}

// A key that no longer matches the scan is dropped without a release, since its channel may be
// gone. Setting g_view to 0 makes the next view rebuild on its first tick.
void release_all(const mixer_scan& s) {
    int released = 0;
    for (int i = 0; i < g_ntaken; i++)
        if (mm_key_valid(&s, &g_taken[i])) g_mm.release(g_taken[i].channel + ch::meter);
    released = g_ntaken;
    if (released) zov_log("mixmeter: %d meters released\n", released);
    g_ntaken = 0;
    g_nkeys = 0;
    g_view = 0;
    zov_guard lock(g_snap_lock);
    g_snap.view = 0;
    g_snap.count = 0;
}

// The first pass compacts g_taken in place: vanished strips are forgotten, strips no longer shown
// are released, the others stay. The second takes and resets the meters of shown strips not held
// yet. This order is needed because the first pass also drops strips that the second has to take
// again.
void meter_passes(const mixer_scan& s) {
    int kept = 0;
    for (int i = 0; i < g_ntaken; i++) {
        const strip_key k = g_taken[i];
        if (!mm_key_valid(&s, &k)) {
            zov_log("mixmeter: strip %d/%d gone -- forgotten\n", k.kind, k.number);
            continue;
        }
        bool shown = false;
        for (int j = 0; j < g_nkeys && !shown; j++) shown = same_key(k, g_keys[j]);
        if (shown) {
            // This module took the meter, so a count of 0 means the object was replaced at the
            // same address. Leaving the key out of g_taken makes the second pass take it anew.
            if ((int32_t)zov_peek_u32(k.channel + ch::takers, 0) <= 0) {
                zov_log("mixmeter: strip %d/%d meter count 0 (new object) -- taken again\n", k.kind,
                        k.number);
                continue;
            }
            g_taken[kept++] = k;
        } else {
            g_mm.release(k.channel + ch::meter);
        }
    }
    g_ntaken = kept;
    for (int j = 0; j < g_nkeys && g_ntaken < k_strips_max; j++) {
        if (index_of_taken(g_keys[j]) >= 0) continue;
        g_mm.take(g_keys[j].channel + ch::meter);
        g_mm.reset(g_keys[j].channel + ch::meter);
        g_taken[g_ntaken++] = g_keys[j];
    }
}

// A long name that only repeats the host's default ("Track 12", "Submix 3") says nothing.
bool default_name(const char* name, const char* prefix) {
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || !name[n]) return false;
    for (const char* c = name + n; *c; c++)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Leaves out empty when there is no track or text, or when the name is only the host's default. At
// most 23 bytes are kept.
void read_name(uint64_t track, char out[24], const char* prefix) {
    out[0] = 0;
    const uint64_t text = track ? ptr(track + ch::track_name) : 0;
    if (!text) return;
    // A short text close to the end of readable memory fails as a block of 23 bytes, so it is then
    // read byte by byte up to its end or the first unreadable byte.
    if (zov_peek_mem(text, out, 23) != 0) {
        int i = 0;
        for (; i < 23 && zov_peek_mem(text + i, out + i, 1) == 0 && out[i]; i++) {
        }
        out[i] = 0;
    }
    out[23] = 0;
    if (default_name(out, prefix)) out[0] = 0;
}

// NaN fails both comparisons and gives -1 as well.
float unit_or_minus(float v) { return v >= 0.0f && v <= 1.0f ? v : -1.0f; }

// Pads have their mute, solo and dim bits on their own channel, the other kinds on the program, so
// the two branches read from different bases. track_pos is the current track's position counted
// from 1, 0 when it is not among the drum tracks; only a pad's output name uses it.
void fill_strip(mixer_strip& m, const strip_key& k, int track_pos, int v, const mixer_scan& s) {
    memset(&m, 0, sizeof m);
    const uint64_t c = k.channel;
    m.kind = k.kind;
    m.number = k.number;
    m.volume = unit_or_minus(mm_f32(c + ch::volume, -1));
    m.gain = mm_f32(c + ch::gain, 0);
    m.pan = unit_or_minus(mm_f32(c + ch::pan, -1));
    m.peak_l = mm_f32(c + ch::peak_l, 0);
    m.peak_r = mm_f32(c + ch::peak_r, 0);
    m.hold_l = mm_f32(c + ch::hold_l, 0);
    m.hold_r = mm_f32(c + ch::hold_r, 0);
    int range = 8;
    m.group = g_strip.strip_grp ? g_strip.strip_grp(k.kind, k.number, k.program, k.track, &range)
                                : -1;
    m.range = range;
    if (k.kind == 2) m.group = -1;
    if (k.kind == 3) {
        // Sixteen pads to a letter, counted from 1: pad 37 is C06, as 37 / 16 = 2 and 37 % 16 + 1
        // = 6.
        snprintf(m.label, sizeof m.label, "%c%02d", 'A' + k.number / 16, k.number % 16 + 1);
        m.muted = byte_bit(c + ch::mute);
        m.soloed = byte_bit(c + ch::solo);
        m.dimmed = byte_bit(c + ch::dimmed);
        m.has_mute = m.has_solo = 1;
        memcpy(m.name, g_pad_labels[k.number], sizeof m.name);
        m.name[23] = 0;
        if (g_strip.route_name) g_strip.route_name(c, track_pos, m.output, sizeof m.output);
        m.zone = g_strip.route_zone ? g_strip.route_zone(1, c) : 0;
    } else {
        m.muted = byte_bit(k.program + ch::prog_mute) ? 1
                  : (k.kind == 0 && g_strip.trk_muted) ? (g_strip.trk_muted(k.track) ? 1 : 0)
                                                       : 0;
        m.soloed = byte_bit(k.program + ch::prog_solo);
        m.dimmed = byte_bit(k.program + ch::prog_dimmed);
        if (k.kind == 0) {
            if (g_strip.track_short)
                g_strip.track_short(k.number, m.label, sizeof m.label);
            else
                snprintf(m.label, sizeof m.label, "T%02d", k.number);
            read_name(k.track, m.name, "Track ");
            m.colour = g_strip.track_colour ? g_strip.track_colour(k.track) : 0;
            m.has_mute = m.has_solo = 1;
            if (g_strip.route_name) g_strip.route_name(c, 0, m.output, sizeof m.output);
            m.zone = g_strip.route_zone ? g_strip.route_zone(0, c) : 0;
        } else if (k.kind == 1) {
            snprintf(m.label, sizeof m.label, "Sub%d", k.number);
            const uint64_t bus = g_strip.track_of_program ? g_strip.track_of_program(k.program) : 0;
            read_name(bus, m.name, "Submix ");
            m.has_mute = m.has_solo = 1;
            // Replaces the program's own solo bit read above, because soloing a submix is done by
            // soloing its sources.
            m.soloed = k.number >= 1 && k.number <= 8 ? g_mm_reach[k.number - 1] : 0;
        } else {
            snprintf(m.label, sizeof m.label, "Mst");
        }
    }
    // g_ticks has already been raised in this tick, so remainder 1 is the tick of the regular
    // rebuild.
    if (g_mm.debug && g_ticks % 10 == 1)
        zov_log("mixmeter: %s pk %.4f %.4f hold %.4f %.4f n %d vol %.3f gain %.3f m%d s%d x%d\n",
                m.label, m.peak_l, m.peak_r, m.hold_l, m.hold_r,
                (int)zov_peek_u32(c + ch::takers, 0), m.volume, m.gain, m.muted, m.soloed,
                m.dimmed);
    (void)v;
    (void)s;
}

void tick_job(void*) {
    ui_once_begin(g_tick_pending);
    // Read once, so the whole job serves one view even if mixmeter_tick stores another meanwhile.
    const int v = g_requested.load();
    mixer_scan s;
    mm_scan(&s);
    if (v == 0) {
        release_all(s);
        return;
    }
    // needs_rebuild and note_scan must see the same g_ticks, so it is raised only after them;
    // meter_passes then works from the new list.
    if (needs_rebuild(v, s)) rebuild(v, s);
    g_ticks++;
    meter_passes(s);
    int m = 0;
    for (int j = 0; j < s.ntracks; j++)
        if (s.tracks[j] == s.cur_track) m = j + 1;
    // Filled outside the lock (host reads and other modules' calls) and published by one copy,
    // so the drawing never waits on the fill and never sees half of it. UI thread only.
    static strip_snapshot next;
    next.view = v;
    next.count = 0;
    next.mark = -1;
    for (int j = 0; j < g_nkeys; j++) {
        // Strips without a held meter are skipped, so next.count can be below g_nkeys and mark has
        // to be the position in next.strips, not j.
        if (index_of_taken(g_keys[j]) < 0) continue;
        const int at = next.count++;
        fill_strip(next.strips[at], g_keys[j], m, v, s);
        if ((v == 2 && g_keys[j].kind == 3 && g_keys[j].number == s.selected_pad) ||
            (v == 1 && g_keys[j].kind == 0 && g_keys[j].track == s.cur_track && s.cur_track))
            next.mark = at;
    }
    zov_guard lock(g_snap_lock);
    g_snap.view = next.view;
    g_snap.count = next.count;
    g_snap.mark = next.mark;
    memcpy(g_snap.strips, next.strips, sizeof(mixer_strip) * (size_t)next.count);
}

} // namespace

// ---- shared with the strip actions ----

float mm_f32(uint64_t addr, float dflt) {
    float f;
    return zov_peek_mem(addr, &f, 4) == 0 ? f : dflt;
}

// Recognised by its vtable address, the same offset as insert_off::drum_program_vt; gives 0 until
// the base is set.
int mm_is_drum_program(uint64_t program) {
    return program && g_mm.base && ptr(program) == g_mm.base + 0x6ec6860;
}

// Gives 0 for a null program, a pad outside 0-127 or one past the end of the pointer list: pad 127
// needs 1024 bytes between begin and end.
uint64_t mm_pad(uint64_t program, int p) {
    if (!program || p < 0 || p > 127) return 0;
    const uint64_t begin = ptr(program + ch::prog_pads), end = ptr(program + ch::prog_pads_end);
    if (!begin || end < begin + 8 * (uint64_t)(p + 1)) return 0;
    return ptr(begin + 8 * (uint64_t)p);
}

// Reads the host's state afresh; the jobs resolve strips and check their keys against it. Missing
// services leave zeros, and -1 for the selected pad.
void mm_scan(mixer_scan* s) {
    memset(s, 0, sizeof *s);
    s->selected_pad = -1;
    s->project = g_strip.project ? g_strip.project() : 0;
    if (s->project) {
        s->sequence = ptr(s->project + ch::proj_seq);
        s->cur_track = ptr(s->project + ch::proj_track);
    }
    s->master = g_strip.master ? g_strip.master() : 0;
    if (g_strip.drum_tracks) {
        s->ntracks = g_strip.drum_tracks(s->tracks);
        if (s->ntracks < 0) s->ntracks = 0;
        if (s->ntracks > 16) s->ntracks = 16;
    }
    // Set only when the current track is among the drum tracks; for any other track the pad view
    // stays empty.
    for (int j = 0; j < s->ntracks; j++)
        if (s->cur_track && s->tracks[j] == s->cur_track)
            s->cur_program = ptr(s->cur_track + ch::track_program);
    const int max = g_strip.submix_count ? g_strip.submix_count() : 0;
    for (int i = 0; g_strip.submix && i < max && i < 8; i++) {
        const uint64_t b = g_strip.submix(i);
        // Stopping at the first gap keeps submix[i] equal to submix number i + 1.
        if (!b) break;
        s->submix[s->nsub++] = b;
    }
    const uint64_t setter = g_strip.setter ? g_strip.setter() : 0;
    const uint64_t obj = setter ? ptr(setter + 24) : 0;
    if (obj) s->selected_pad = (int32_t)zov_peek_u32(obj + 1528, 0xffffffffu);
}

// Turns a kind and number into current addresses. Returns 0 and leaves out untouched when the
// strip does not exist.
int mm_resolve(const mixer_scan* s, int kind, int number, strip_key* out) {
    strip_key k{kind, number, 0, 0, 0};
    if (kind == 0 && number >= 1 && number <= s->ntracks) {
        k.track = s->tracks[number - 1];
        k.program = ptr(k.track + ch::track_program);
        if (!k.program) return 0;
        k.channel = k.program + ch::prog_channel;
    } else if (kind == 3 && number >= 0 && number <= 127) {
        k.track = s->cur_track;
        k.program = s->cur_program;
        if (!mm_is_drum_program(k.program)) return 0;
        k.channel = mm_pad(k.program, number);
        if (!k.channel) return 0;
    } else if (kind == 1 && number >= 1 && number <= s->nsub) {
        k.program = s->submix[number - 1];
        k.channel = k.program + ch::prog_channel;
    } else if (kind == 2) {
        k.program = s->master;
        if (!k.program) return 0;
        k.channel = k.program + ch::prog_channel;
    } else {
        return 0;
    }
    *out = k;
    return 1;
}

// Compares a key with a scan. The key's addresses are followed only after the scan has shown them
// to be current, so a stale key is not read through.
int mm_key_valid(const mixer_scan* s, const strip_key* k) {
    switch (k->kind) {
    case 0:
        // Also at the same position: strips and actions name tracks by position, and a stale
        // number would send a change to the neighbouring track.
        return k->number >= 1 && k->number <= s->ntracks && s->tracks[k->number - 1] == k->track &&
               ptr(k->track + ch::track_program) == k->program;
    case 1:
        return k->number >= 1 && k->number <= s->nsub && s->submix[k->number - 1] == k->program;
    case 3:
        // Any drum track's program will do, not just the current one, so a pad's meter can still
        // be released after another track was selected.
        for (int j = 0; j < s->ntracks; j++)
            if (ptr(s->tracks[j] + ch::track_program) == k->program)
                return mm_pad(k->program, k->number) == k->channel;
        return 0;
    case 2:
        return s->master && s->master == k->program;
    }
    return 0;
}

int mm_held(strip_key out[k_strips_max]) {
    memcpy(out, g_taken, sizeof(strip_key) * (size_t)g_ntaken);
    return g_ntaken;
}

// The job carries no request data; it finds that in globals. Without ui_post it is dropped
// silently, so callers that raise a pending flag check ui_post first.
void mm_post(void (*invoker)(void*)) {
    const host_ui_post_fn post = g_mm.ui_post.load();
    if (!post) return;
    ui_job job{{0, 0}, zov_job_copy, invoker};
    post(&job);
}

void mm_route_table(const mixer_scan* s) {
    memset(g_route, -1, sizeof g_route);
    for (int j = 0; j < s->ntracks && j < 16; j++) {
        const uint64_t p = ptr(s->tracks[j] + ch::track_program);
        if (!mm_is_drum_program(p)) continue;
        for (int q = 0; q < 128; q++) {
            const uint64_t pad = mm_pad(p, q);
            if (!pad || !g_mm.pad_test || g_mm.pad_test(p, q) == 0) continue;
            const int t = i32(pad + ch::route, -1), i = i32(pad + ch::route + 4, -1);
            // Route (0,0) becomes 0, and (1,2) becomes 3, which mm_sources compares with i + 1.
            g_route[j][q] = (t == 0 && i == 0) ? 0 : (t == 1 && i >= 0 && i < 8) ? (int8_t)(i + 1)
                                                                                 : 99;
        }
    }
}

// Lists what has to be soloed for submix i, counted from 0: the program of each drum track feeding
// it, plus its single pads when others of that program go elsewhere. Three pads going here and one
// elsewhere make four entries. Needs a current mm_route_table; entries past cap are dropped.
int mm_sources(const mixer_scan* s, int i, mm_source* out, int cap) {
    int n = 0;
    if (i < 0 || i >= s->nsub) return 0;
    for (int j = 0; j < s->ntracks && j < 16; j++) {
        const uint64_t p = ptr(s->tracks[j] + ch::track_program);
        if (!mm_is_drum_program(p)) continue;
        const bool self = i32(p + ch::prog_route, -1) == 1 && i32(p + ch::prog_route + 4, -1) == i;
        int reach = 0, other = 0;
        for (int q = 0; q < 128; q++) {
            const int e = g_route[j][q];
            if (e < 0) continue;
            if (e == i + 1 || (e == 0 && self))
                reach++;
            else
                other++;
        }
        // A program routed here without any counted pads is still a source; one whose counted pads
        // all go elsewhere is not.
        if (!reach && !(self && !other)) continue;
        if (n < cap) out[n++] = {p, 257, 257, byte_bit(p + ch::prog_solo)};
        if (!other) continue;
        for (int q = 0; q < 128; q++) {
            const int e = g_route[j][q];
            if (e < 0 || !(e == i + 1 || (e == 0 && self))) continue;
            if (n < cap) out[n++] = {p, q, 527, byte_bit(mm_pad(p, q) + ch::solo)};
        }
    }
    return n;
}

// ---- entry points ----

void mixmeter_init(uint64_t base) {
    if (g_mm.ui_post.load()) return;
    g_mm.base = base;
    const char* d = getenv("BRINZO_DEBUG");
    g_mm.debug = d && d[0] == '1';
    // Each meter helper must begin with the expected word. If one does not, ui_post stays null,
    // and ticks and actions return at once.
    if (zov_peek_u32(base + mm_off::meter_take, 0) != mm_off::bti_c ||
        zov_peek_u32(base + mm_off::meter_release, 0) != mm_off::bti_c ||
        zov_peek_u32(base + mm_off::meter_reset, 0) != mm_off::bti_c) {
        zov_log("mixmeter: meter helpers not found -- mixer views off\n");
        return;
    }
    g_mm.take = reinterpret_cast<mm_meter_fn>(base + mm_off::meter_take);
    g_mm.release = reinterpret_cast<mm_meter_fn>(base + mm_off::meter_release);
    g_mm.reset = reinterpret_cast<mm_meter_fn>(base + mm_off::meter_reset);
    g_mm.set_param = reinterpret_cast<host_set_param_fn>(base + host_off::set_param);
    g_mm.events = reinterpret_cast<mm_events_fn>(base + mm_off::events);
    g_mm.pad_test = reinterpret_cast<host_pad_test_fn>(base + host_off::pad_test);
    g_mm.route_set = reinterpret_cast<host_route_set_fn>(base + host_off::route_set);
    g_mm.undo_begin = reinterpret_cast<host_undo_begin_fn>(base + host_off::undo_begin);
    g_mm.undo_end = reinterpret_cast<host_undo_end_fn>(base + host_off::undo_end);
    g_mm.str_make = reinterpret_cast<host_string_assign_fn>(base + host_off::string_assign);
    g_mm.str_free = reinterpret_cast<host_release_fn>(base + host_off::release);
    // Stored last: a thread that sees ui_post set also sees the pointers above, and the entry
    // points take it as the sign that start-up is done.
    g_mm.ui_post.store(reinterpret_cast<host_ui_post_fn>(base + mm_off::ui_post));
}

// The change to 0 still needs a job, which releases the meters; further zeros post nothing. A call
// while a job is waiting only updates g_requested, which that job reads when it runs.
void mixmeter_tick(int view) {
    if (!g_mm.ui_post.load()) return;
    const int prev = g_requested.exchange(view);
    if (view == 0 && prev == 0) return;
    if (g_tick_pending.posted.exchange(1)) return;
    mm_post(tick_job);
}

// Entries of out beyond count keep their old contents.
void mixmeter_snapshot(strip_snapshot* out) {
    if (!out) return;
    zov_guard lock(g_snap_lock);
    out->view = g_snap.view;
    out->count = g_snap.count;
    out->mark = g_snap.mark;
    memcpy(out->strips, g_snap.strips, sizeof(mixer_strip) * (size_t)g_snap.count);
}

// Tests: the meter functions as fakes (they cannot run natively from the image), and a module
// back to its first state.
void mixmeter_test_meters(mm_meter_fn take, mm_meter_fn release, mm_meter_fn reset) {
    g_mm.take = take;
    g_mm.release = release;
    g_mm.reset = reset;
}
void mixmeter_test_reset() {
    // A null ui_post lets mixmeter_init run again.
    g_mm.ui_post.store(nullptr);
    g_mm.base = 0;
    g_requested.store(0);
    g_tick_pending.posted.store(0);
    g_view = 0;
    g_ticks = 0;
    g_nkeys = g_ntaken = 0;
    memset(g_cache1, 0, sizeof g_cache1);
    memset(&g_cache2, 0, sizeof g_cache2);
    memset(g_mm_reach, 0, sizeof g_mm_reach);
    zov_guard lock(g_snap_lock);
    memset(&g_snap, 0, sizeof g_snap);
    mm_act_reset();
}
