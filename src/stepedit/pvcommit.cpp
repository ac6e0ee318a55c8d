// The Pad View gesture commit: each commit job writes only what its gesture's running totals add
// to what the earlier commits of that gesture wrote; and the note move through the host's own
// edit-events command, which carries the pad automation lying under each moved note along.
#include "stepedit/automate_list.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using namespace stepjobs_off;

constexpr int k_max = 512;    // notes of one commit
constexpr int k_points = 1024; // automation points one move carries

// What the commits of one gesture wrote, and the gesture's notes as (note, tick): later commits
// take exactly these again, moved with each applied step, never whatever lies in a window.
struct applied_record {
    std::atomic<int32_t> serial{0}, final_commit{0};
    std::atomic<int64_t> nudge{0}, length{0};
    int32_t kept = -1; // -1: not taken yet
    int8_t kept_note[k_max];
    int64_t kept_tick[k_max];
    int32_t key[8]; // the selection the kept notes came from
};
applied_record g_ap;

host_event g_sel[k_max + 1];
host_event g_new[k_max];
host_event g_moved_old[k_max], g_moved_new[k_max];
host_event g_pt_old[k_points], g_pt_new[k_points];


// Automation parameters that belong to a pad and move with its notes.
bool pad_param(int32_t p) {
    static const int32_t spans[][2] = {{131, 133},   {513, 553},   {999, 1108},  {1118, 1154},
                                       {1158, 1161}, {1167, 1174}, {1178, 1206}, {2952, 2952},
                                       {3079, 3170}, {3182, 3190}, {3399, 3419}, {8192, 24575}};
    for (const auto& s : spans)
        if (p >= s[0] && p <= s[1]) return true;
    return false;
}

bool same_event(const host_event& a, const host_event& b) { return memcmp(&a, &b, sizeof a) == 0; }

void copy_event(host_event* dst, const host_event& src) {
    if (g_sj.event_copy)
        g_sj.event_copy(dst, &src);
    else
        *dst = src;
}

void key_of(const stepscr_job* j, int32_t out[8]) {
    const int32_t k[8] = {j->row, j->page, j->mask, j->pad_mask, j->first_step, j->last_step,
                          j->bank, j->range_gesture};
    memcpy(out, k, sizeof k);
}

// The first index of a tick-ordered array at or past a tick.
int lower(const int64_t* ticks, int n, int64_t tick) {
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (ticks[mid] < tick)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The kept entry (note, tick), -1 none.
int kept_index(int note, int64_t tick) {
    for (int i = lower(g_ap.kept_tick, g_ap.kept, tick); i < g_ap.kept && g_ap.kept_tick[i] == tick; i++)
        if (g_ap.kept_note[i] == note) return i;
    return -1;
}

uint8_t g_kept_found[k_max], g_kept_hit[k_max];

// The gesture's notes again, in one walk: each kept (note, tick) that still holds a note. With a
// move u, *hit tells whether one of them would land on a note of its number that is not kept.
int refind(uint64_t list, int64_t u, bool* hit) {
    *hit = false;
    if (g_ap.kept <= 0) return 0;
    memset(g_kept_found, 0, (size_t)g_ap.kept);
    memset(g_kept_hit, 0, (size_t)g_ap.kept);
    const int64_t last = g_ap.kept_tick[g_ap.kept - 1];
    const int64_t stop = u > 0 ? last + u : last;
    int n = 0;
    stepjobs_walk(list, [&](const host_event& e) {
        if (e.tick > stop) return false;
        if ((e.kind & 0xff) != 3) return true;
        const int self = kept_index(e.note, e.tick);
        if (self >= 0 && !g_kept_found[self] && n < k_max) {
            g_kept_found[self] = 1;
            g_sel[n++] = e;
        }
        if (u && self < 0) {
            const int from = kept_index(e.note, e.tick - u);
            if (from >= 0) g_kept_hit[from] = 1;
        }
        return true;
    });
    for (int i = 0; i < g_ap.kept && !*hit; i++) *hit = g_kept_found[i] && g_kept_hit[i];
    return n;
}

// Step 3 of the commit: the notes a first commit of the selection takes, in one walk, in tick
// order.
int collect(const stepscr_context* c, const stepscr_job* job, int64_t T, int64_t G, int64_t M,
            uint64_t list) {
    int n = 0;
    uint64_t notes[2] = {0, 0};
    int64_t from[16], to[16];
    int windows = 0;
    if (job->pad_mask) {
        stepscr_range r;
        if (!stepscr_selection_range(c, job, G, M, &r)) return 0;
        notes[0] = r.notes[0], notes[1] = r.notes[1];
        from[0] = r.from, to[0] = r.to, windows = 1;
    } else {
        if (job->range_gesture && job->bank != -1 && job->bank != c->bank) {
            zov_log("stepscr: commit: gesture of bank %d, bank %d shown -- no edit\n", job->bank,
                    c->bank);
            return 0;
        }
        const int note = stepjobs_pad_note(c->program, c->first_pad + job->row);
        if (note < 0 || note > 127) return 0;
        notes[note / 64] = 1ull << (note % 64);
        for (int i = 0; i < 16; i++) {
            if (!(job->mask >> i & 1)) continue;
            const int64_t s = (int64_t)job->page * 16 + i;
            from[windows] = job->range_gesture ? M + G * s : s * T - T / 2;
            to[windows++] = job->range_gesture ? M + G * (s + 1) : s * T + T / 2;
        }
    }
    if (!windows) return 0;
    const int64_t first = from[0], end = to[windows - 1];
    stepjobs_walk(list, [&](const host_event& e) {
        if (e.tick >= end) return false;
        if (e.tick < first || (e.kind & 0xff) != 3 || e.note < 0 ||
            !(notes[e.note / 64] >> (e.note % 64) & 1))
            return true;
        for (int w = 0; w < windows; w++)
            if (e.tick >= from[w] && e.tick < to[w]) {
                g_sel[n++] = e;
                break;
            }
        return n <= k_max;
    });
    if (n > k_max) {
        zov_log("stepscr: commit: more than %d notes in the selection -- no edit\n", k_max);
        return 0;
    }
    return n;
}

int64_t g_sel_tick[k_max];

// In one walk: whether a note of the selection moved by u lands on a note of its number that is
// not one of the selection's (the selection is in tick order).
bool lands_on_other(uint64_t list, int n, int64_t u, int64_t* at, int* note) {
    static int64_t ticks[k_max];
    static int8_t notes[k_max];
    static uint8_t found[k_max];
    for (int i = 0; i < n; i++) {
        g_sel_tick[i] = g_sel[i].tick;
        ticks[i] = g_sel[i].tick + u;
        notes[i] = g_sel[i].note;
    }
    stepjobs_probe_notes(list, ticks, notes, n, found, nullptr);
    for (int i = 0; i < n; i++) {
        if (!found[i]) continue;
        bool own = false;
        for (int j = lower(g_sel_tick, n, ticks[i]); j < n && g_sel_tick[j] == ticks[i] && !own; j++)
            own = g_sel[j].note == notes[i];
        if (!own) {
            *at = ticks[i];
            *note = notes[i];
            return true;
        }
    }
    return false;
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

} // namespace

int stepscr_nudge_events(uint64_t writer, uint64_t list, const host_event* old_notes,
                         const host_event* new_notes, int count, const char* word, int* points) {
    if (points) *points = 0;
    if (!writer || !list || count <= 0 || !g_sj.map_insert || !g_sj.edit_events) return 0;
    automate_set map, remove, add;
    automate_set_init(&map);
    automate_set_init(&remove);
    automate_set_init(&add);
    struct pair {
        host_event old_ev, new_ev;
    } p;
    for (int i = 0; i < count; i++) {
        p.old_ev = old_notes[i];
        p.new_ev = new_notes[i];
        g_sj.map_insert(&map, &p);
    }
    // The pad's automation under a moved note moves with it: the moved notes by pitch, each
    // pitch's in the caller's order, so a point takes the first note that covers it.
    static int16_t head[128], next[k_max];
    for (auto& h : head) h = -1;
    const int used = count < k_max ? count : k_max;
    for (int i = used - 1; i >= 0; i--) {
        const int note = old_notes[i].note;
        if (note < 0) continue;
        next[i] = head[note];
        head[note] = (int16_t)i;
    }
    int np = 0, beyond = 0;
    stepjobs_walk(list, [&](const host_event& e) {
        const uint32_t k = e.kind & 0xff;
        if (k > 2 || (e.kind & 0x100) || !pad_param(e.param)) return true;
        if (e.pad_note < 0 || e.pad_note > 127) return true; // a program or mixer lane
        for (int i = head[e.pad_note]; i >= 0; i = next[i]) {
            const host_event& o = old_notes[i];
            if (e.tick < o.tick || e.tick > o.tick + o.length) continue;
            if (np < k_points) {
                g_pt_old[np] = e;
                copy_event(&g_pt_new[np], e);
                g_pt_new[np].tick = new_notes[i].tick + (e.tick - o.tick);
                np++;
            } else {
                beyond++;
            }
            break;
        }
        return true;
    });
    if (beyond)
        zov_log("stepscr: %s: %d points past the first %d stay -- not moved\n", word, beyond,
                k_points);
    // A moved point landing on a point of the same key that stays would merge with it: it
    // stays. One walk with the landing ticks in order; the moving points come up in the order
    // the walk above took them.
    static int order[k_points];
    static uint8_t stays[k_points];
    for (int i = 0; i < np; i++) order[i] = i, stays[i] = 0;
    // in place, ties in walk order (the C++ runtime's buffered sort would bring its exceptions)
    std::sort(order, order + np, [](int x, int y) {
        return g_pt_new[x].tick != g_pt_new[y].tick ? g_pt_new[x].tick < g_pt_new[y].tick : x < y;
    });
    if (np) {
        const int64_t last = g_pt_new[order[np - 1]].tick;
        int q = 0, p = 0;
        stepjobs_walk(list, [&](const host_event& e) {
            if (e.tick > last) return false;
            const bool moving = q < np && same_event(g_pt_old[q], e);
            if (moving) q++;
            while (p < np && g_pt_new[order[p]].tick < e.tick) p++;
            for (int j = p; j < np && g_pt_new[order[j]].tick == e.tick && !moving; j++) {
                const host_event& w = g_pt_new[order[j]];
                if ((e.kind & 0xff) == (w.kind & 0xff) && e.param == w.param &&
                    e.pad_note == w.pad_note)
                    stays[order[j]] = 1;
            }
            return true;
        });
    }
    int mapped_points = 0, landed = 0;
    for (int i = 0; i < np; i++) {
        if (stays[i]) {
            landed++;
            continue;
        }
        p.old_ev = g_pt_old[i];
        p.new_ev = g_pt_new[i];
        g_sj.map_insert(&map, &p);
        mapped_points++;
    }
    if (landed)
        zov_log("stepscr: %s: %d points land on points that stay -- not moved\n", word, landed);
    if (points) *points = mapped_points;
    const int entries = (int)map.count;
    if (entries < count + mapped_points)
        zov_log("stepscr: %s: map %d of %d events (same-key twins stay)\n", word, entries,
                count + mapped_points);
    int result = 0;
    if (entries > 0) {
        host_string name{}, second{};
        hostcall_string_make(&name, "Nudge\xc2\xa0" "Events ");
        hostcall_string_make(&second, "");
        const auto r = g_sj.edit_events(writer, list, &remove, &add, &map, &name, &second, 2, 0);
        if (r.reference && g_sj.release_ref) g_sj.release_ref(r.reference);
        hostcall_string_free(&name);
        hostcall_string_free(&second);
        result = r.command ? entries : 0;
    }
    if (g_sj.map_destroy && map.parent) g_sj.map_destroy(map.parent);
    if (remove.count || add.count)
        zov_log("stepscr: %s: remove/add set not empty (%zu/%zu)\n", word, (size_t)remove.count,
                (size_t)add.count);
    return result;
}

void stepscr_pv_commit_job(const stepscr_job* job) {
    applied_record& a = g_ap;
    const auto& l = stepjobs_link();
    if (job->serial != a.serial.load()) {
        a.serial.store(job->serial);
        a.nudge.store(0);
        a.length.store(0);
        a.final_commit.store(0);
        a.kept = -1;
    }
    // The last commit hands the notes back to the host's picture whatever happens before.
    auto finish = [&] {
        if (job->value) {
            a.final_commit.store(1);
            stepjobs_snapshot();
            if (l.pv_gesture_serial->load() == job->serial && l.held_steps->load() == 0)
                l.pv_gesture_active->store(0);
        }
        stepjobs_dirty();
    };
    stepscr_context c;
    if (!stepscr_gather(&c) || !zov_peek_ptr(c.controller + ctl_list) || !context_step_edit_active()) {
        zov_log("stepscr: commit: Step Edit not ready\n");
        finish();
        return;
    }
    const int64_t T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    if (T <= 0 || L <= 0) {
        finish();
        return;
    }
    const int64_t G = job->step_ticks > 0 ? job->step_ticks : T;
    const int64_t M = a.nudge.load();
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    const uint64_t list = stepjobs_list(&c);
    int32_t key[8];
    key_of(job, key);
    // 4-5: the move, kept inside the sequence and off unselected notes of the same pitch. A later
    // commit of the gesture tests it in the walk that finds its notes again.
    const int64_t want = job->start - M;
    auto clamp_move = [&](int64_t earliest, int64_t latest) {
        int64_t v = want;
        if (v < -earliest) v = -earliest;
        if (v > L - 1 - latest) v = L - 1 - latest;
        return v;
    };
    int n;
    int64_t u = want;
    bool tested = false, hit = false;
    if (a.kept > 0 && memcmp(key, a.key, sizeof key) == 0) {
        const int64_t pre = clamp_move(a.kept_tick[0], a.kept_tick[a.kept - 1]);
        n = refind(list, pre, &hit);
        tested = n == a.kept; // every kept note there: the clamp above is the one its notes give
    } else {
        n = collect(&c, job, T, G, M, list);
        if (n > 0) {
            a.kept = n;
            memcpy(a.key, key, sizeof key);
            for (int i = 0; i < n; i++) {
                a.kept_note[i] = g_sel[i].note;
                a.kept_tick[i] = g_sel[i].tick;
            }
        }
    }
    if (n) u = clamp_move(g_sel[0].tick, g_sel[n - 1].tick);
    if (u != 0 && list) {
        int64_t at = 0;
        int note = 0;
        if (tested) {
            for (int i = 0; i < n && hit; i++)
                if (g_kept_hit[i] && g_kept_found[i]) {
                    at = a.kept_tick[i] + u;
                    note = a.kept_note[i];
                    break;
                }
        } else {
            hit = lands_on_other(list, n, u, &at, &note);
        }
        if (hit) {
            zov_log("stepscr: commit: tick %ld has note %d -- no note moves\n", (long)at, note);
            u = 0;
        }
    }
    const int64_t dn = job->end - a.length.load();
    // 7-8: the new images; the changed ones, moved or in place.
    int changed = 0, moved = 0, in_place = 0;
    bool any_move = false, any_vel = false, any_len = false;
    static int in_place_sel[k_max], in_place_new[k_max];
    for (int i = 0; i < n; i++) {
        host_event e = g_sel[i];
        int64_t t = e.tick + u;
        e.tick = t < 0 ? 0 : t > L - 1 ? L - 1 : t;
        const float v = job->vel_change < 1000 ? e.velocity + (float)job->vel_change / 127.0f
                                               : (float)(job->vel_change - 1000) / 127.0f;
        e.velocity = clampf(v, 1.0f / 127.0f, 1.0f);
        const int64_t len = e.length + dn;
        e.length = len < 1 ? 1 : len;
        if (same_event(e, g_sel[i])) continue;
        any_vel |= e.velocity != g_sel[i].velocity;
        any_len |= e.length != g_sel[i].length;
        g_new[changed] = e;
        if (e.tick != g_sel[i].tick) {
            any_move = true;
            g_moved_old[moved] = g_sel[i];
            g_moved_new[moved++] = e;
        } else {
            in_place_sel[in_place] = i;
            in_place_new[in_place++] = changed;
        }
        changed++;
    }
    // 9-11: one undo group per commit.
    int points = 0;
    bool move_applied = false;
    if (changed && writer && list) {
        const int kinds = (int)any_move + (int)any_vel + (int)any_len;
        const char* action = kinds > 1 ? "Edit Steps" : any_move ? "Nudge" : any_vel ? "Velocity" : "Length";
        int pad;
        if (job->pad_mask) {
            const uint32_t m = (uint32_t)job->pad_mask & 0xffff;
            pad = __builtin_popcount(m) == 1 ? c.bank * 16 + __builtin_ctz(m) : -1;
        } else {
            pad = c.first_pad + job->row;
        }
        char name[64];
        stepscr_undo_text(name, &c, action, 0, pad);
        host_undo_scope g;
        const int open = stepscr_undo_open(writer, name, &g);
        if (moved) {
            move_applied = stepscr_nudge_events(writer, list, g_moved_old, g_moved_new, moved,
                                                "commit", &points) > 0;
            if (!move_applied)
                zov_log("stepscr: commit: Nudge Events made no command (%d notes not moved)\n", moved);
        }
        for (int k = 0; k < in_place; k++) {
            const uint64_t ref = g_sj.replace_event(writer, list, &g_sel[in_place_sel[k]],
                                                    &g_new[in_place_new[k]]);
            if (ref && g_sj.release_ref) g_sj.release_ref(ref);
        }
        if (open) stepjobs_undo_close(&g);
    }
    if (move_applied) {
        a.nudge.fetch_add(u);
        for (int i = 0; i < a.kept; i++) a.kept_tick[i] += u;
    }
    if (n && writer && list) a.length.fetch_add(dn);
    zov_log("stepscr: commit row %d page %d mask %04x pads %04x steps %d..%d%s: %d notes, %d written "
            "(%d moved, %d points; start %+ld of %+ld len %+ld of %+ld vel %+d; written %+ld "
            "%+ld%s)\n",
            job->row, job->page, job->mask & 0xffff, job->pad_mask & 0xffff, job->first_step,
            job->last_step, job->pad_mask ? "" : " cell", n, changed, move_applied ? moved : 0,
            points, (long)u, (long)job->start, (long)dn, (long)job->end, job->vel_change,
            (long)a.nudge.load(), (long)a.length.load(), job->value ? ", last" : "");
    finish();
}

void stepscr_pv_applied_get(stepscr_applied* out) {
    out->serial = g_ap.serial.load();
    out->nudge = g_ap.nudge.load();
    out->length = g_ap.length.load();
    out->final_commit = g_ap.final_commit.load();
    out->marked = g_ap.kept > 0 ? 1 : 0;
    memset(out->track_nudge, 0, sizeof out->track_nudge);
}

int stepscr_pv_marked(int note, int64_t tick) {
    return g_ap.kept > 0 && kept_index(note, tick) >= 0 ? 1 : 0;
}

void stepscr_pv_applied_reset_for_test() {
    g_ap.serial.store(0);
    g_ap.nudge.store(0);
    g_ap.length.store(0);
    g_ap.final_commit.store(0);
    g_ap.kept = -1;
}
