// Explode and Dup. Track: the count, the questions, the runs inside one undo group, and the
// Dup To Submix memo set again on undo and redo. Questions are answered on the input path and
// only set atomics; every step runs in the module's one UI job.
#include "tracks/explode.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "effects/knobfx.h"
#include "files/sidecar.h"
#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"
#include "tracks/trkcolour.h"
#include "tracks/undogrp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using explode_fn = void (*)(uint64_t target, uint64_t track, uint64_t sequence, uint64_t zero,
                            uint64_t ports);
using event_list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, uint32_t zero);
using pad_param_fn = float (*)(uint64_t program, uint32_t pad, uint32_t parameter);
using swing_fn = void (*)(uint64_t target, uint64_t list, uint64_t value, float a, float b);

// A program's or pad's output route as the host stores it. type and index are read and set here;
// rest is carried along unchanged, so a route is read first and then altered.
struct route_bytes {
    int32_t type;
    int32_t index;
    uint8_t rest[24];
};

// What explode_history needs to repeat a route change on undo and redo: the undo group it belongs
// to, both tracks, and the source's route on each side of the step. group 0 means no memo.
struct dup_memo {
    uint64_t group;
    uint64_t source;
    uint64_t copy;
    route_bytes before;
    route_bytes after;
};

std::atomic<uint64_t> g_base{0};
pthread_mutex_t g_last_mutex = PTHREAD_MUTEX_INITIALIZER;
// err -1 means not counted yet. Guarded by g_last_mutex; count_impl compares against it to log a
// count when it changes.
explode_counts g_last{-1, -1, 0, -1, 0, 0, 0};
dup_memo g_memo; // UI thread only

// Steps, each taken by exchange.
std::atomic<int> g_run{0}, g_explode_q{0}, g_dup_q{0}, g_dupfx{0}, g_dup_ans{0}, g_info{0},
    g_recount{0};
// Carries the Events choice from the first Dup. Track question over to the FX question.
std::atomic<int> g_events{0};
// Which buttons of the open question may act: bit 0 for B2, bit 1 for B3. The answer functions
// take it by exchange, so a second answer finds 0 and does nothing.
std::atomic<int> g_live{0};
std::atomic<int (*)()> g_check{nullptr};
std::atomic<int> g_job_posted{0};

template <typename F> F host(uint64_t off) { return reinterpret_cast<F>(g_base.load() + off); }

uint64_t project_now() { return g_nt_svc.project ? g_nt_svc.project() : 0; }
int question_now() { return g_nt_svc.question && g_nt_svc.question(); }
void popup(const char* title, const char* text) {
    if (g_nt_svc.popup) g_nt_svc.popup(title, text);
}

// The pads sit between a begin and an end pointer, 8 bytes per entry. The cast to unsigned sends a
// negative pad past the end too, so it gives 0.
uint64_t pad_object(uint64_t program, int pad) {
    const uint64_t b = nt_ptr(program + 10248), e = nt_ptr(program + 10256);
    if (!b || e < b || (uint64_t)pad >= (e - b) / 8) return 0;
    return nt_ptr(b + 8ull * pad);
}

int seq_index(uint64_t project, uint64_t seq) {
    const uint64_t arr = nt_ptr(project + 4688);
    const int n = nt_i32(project + 4700, 0);
    for (int i = 0; arr && i < n && i < 4096; i++)
        if (nt_ptr(arr + 8ull * i) == seq) return i;
    return -1;
}

void seq_name(int index, char* out, size_t size) {
    if (index < 0)
        snprintf(out, size, "?");
    else
        snprintf(out, size, "%c%02d", 'A' + index / 16, index % 16 + 1);
}

// The note mask of a track's events in one sequence: the in-order walk of the host tree.
int note_mask(uint64_t list, uint64_t mask[2]) {
    // Node links are parent at +8, left at +16 and right at +24; the walk starts at the leftmost
    // node and ends at the header.
    const uint64_t header = list + 104;
    const int64_t count = (int64_t)nt_ptr(list + 136);
    uint64_t node = nt_ptr(list + 120);
    // The stored count and a fixed cap bound the walk, so a tree with damaged links cannot keep it
    // looping for ever.
    for (int64_t k = 0; node && node != header && k < count && k < 1000000; k++) {
        uint8_t type = 0;
        if (zov_peek_mem(node + 40, &type, 1) != 0) return -1;
        if (type == 3) nt_mask_set(mask, nt_i32(node + 80) & 127);
        // The next node is the leftmost one of the right subtree; without a right child it is the
        // first ancestor reached from its left side.
        const uint64_t right = nt_ptr(node + 24);
        if (right) {
            node = right;
            while (nt_ptr(node + 16)) node = nt_ptr(node + 16);
        } else {
            uint64_t parent = nt_ptr(node + 8);
            while (parent && parent != header && node == nt_ptr(parent + 24)) {
                node = parent;
                parent = nt_ptr(node + 8);
            }
            node = parent;
        }
    }
    return 0;
}

// Mask of the used insert slots (up to 8) of a program's chain; k gets their number.
uint32_t insert_mask(uint64_t program, int* k) {
    *k = 0;
    // Slots 0 and 2 in use give mask 1 + 4 = 5 and k = 2. Without a chain or the host calls the
    // result is 0, which callers treat as a track without effects.
    const uint64_t chain = nt_ptr(program + 2440);
    if (!chain || !g_hc.insert_count || !g_hc.insert_effect) return 0;
    const uint32_t n = g_hc.insert_count(chain);
    uint32_t m = 0;
    for (uint32_t i = 0; i < n && i < 8; i++)
        if (g_hc.insert_effect(chain, i)) {
            m |= 1u << i;
            (*k)++;
        }
    return m;
}

// When the chain cannot be looked at the answer is false, so explode_free_submix passes over that
// submix instead of taking it.
bool chain_empty(uint64_t chain) {
    if (!chain || !g_hc.insert_count || !g_hc.insert_effect) return false;
    const uint32_t n = g_hc.insert_count(chain);
    for (uint32_t i = 0; i < n && i < 64; i++)
        if (g_hc.insert_effect(chain, i)) return false;
    return true;
}

bool route_read(uint64_t at, route_bytes* out) { return zov_peek_mem(at, out, sizeof *out) == 0; }

// route_set takes the object that holds the route, not the route itself: 1352 here, while the
// route bytes are read 32 further on at 1384. The pads show the same gap with 1232 and 1264.
void route_set_program(uint64_t program, const route_bytes& r) {
    if (g_hc.route_set) g_hc.route_set(program + 1352, &r);
}

int check_pass() {
    int (*c)() = g_check.load();
    return c ? c() : 1;
}

void post_job();

void set_last(const explode_counts& c) {
    zov_guard g(g_last_mutex);
    g_last = c;
}

// Submix s, the first slot mask's copies; 1 all copied.
int copy_slots(uint64_t program, uint32_t mask, int s) {
    const uint64_t chain = nt_ptr(program + 2440);
    const uint64_t sub = g_nt_svc.submix ? g_nt_svc.submix(s) : 0;
    if (!g_nt_svc.slot_copy || !sub) return 0;
    // Bit 0 of the chain's byte at +80; its first word is the vtable, never zero.
    const int all_on = nt_i32(chain + 80) & 1;
    // Stops at the first slot that fails. Slots copied before it stay on the submix, and the
    // callers then leave the source's slots on.
    for (int i = 0; i < 8; i++)
        if ((mask >> i) & 1 && g_nt_svc.slot_copy(chain, i, sub, all_on) != 0) return 0;
    return 1;
}

void slots_off(uint64_t target, uint64_t program, uint32_t mask) {
    // Parameter 326 + i at 0 switches slot i off, so slot 3 is parameter 329.
    for (int i = 0; i < 8; i++)
        if ((mask >> i) & 1) nt_set_param(target, program, 326 + i, 0.0f);
}

// Gathers the host explode's arguments and cross-checks them: the UI object must hold the same
// target, and the target must belong to the current project. The outputs are written on success
// alone.
int explode_context(uint64_t* target_out, uint64_t* ports_out) {
    const uint64_t target = nt_target();
    const uint64_t app = g_nt_svc.do50 ? g_nt_svc.do50() : 0;
    const uint64_t ui = app ? nt_ptr(app + 320) : 0;
    const uint64_t ports = ui ? nt_ptr(ui + 960) : 0;
    const uint64_t history = target ? nt_ptr(target + 96) : 0;
    bool ok = target && ports && history && ui && nt_ptr(ui + 952) == target &&
              nt_ptr(target + 40) == project_now() && project_now();
    static const int k_words[] = {8, 48, 56, 80, 136, 144};
    for (int w : k_words) ok = ok && nt_ptr(target + w);
    if (!ok) {
        zov_log("explode: context check failed (cf %p ports %p mgr %p) -- no explode\n",
                (void*)target, (void*)ports, (void*)history);
        return 0;
    }
    *target_out = target;
    *ports_out = ports;
    return 1;
}

// What the count gives besides the record: the source track and program and the sequence.
struct count_ctx {
    uint64_t track, program, sequence;
};

// err is raised ahead of each test, so leaving early keeps the right code: 1 no project, track or
// sequence, 2 no usable drum track, 3 no readable events, 4 no pad with notes, 5 over 16 tracks, 0
// possible. The result also lands in g_last.
int count_impl(explode_counts* out, count_ctx* ctx) {
    explode_counts c{1, -1, 0, -1, 0, 0, 0};
    count_ctx x{};
    uint64_t tracks[k_drum_tracks_max];
    c.drum_tracks = padroute_drum_tracks(tracks);
    const uint64_t project = project_now();
    const uint64_t track = project ? nt_ptr(project + 320) : 0;
    const uint64_t seq = project ? nt_ptr(project + 456) : 0;
    if (project && track && seq) {
        c.sequence = seq_index(project, seq);
        c.track = nt_drum_index(track, tracks, c.drum_tracks);
        const uint64_t program = nt_drum_program(track);
        x = count_ctx{track, program, seq};
        c.err = 2;
        if (c.track >= 0 && nt_i32(track + 3008, -1) == 0 && program) {
            const uint64_t list = host<event_list_fn>(nt_off::event_list)(seq, track, 0);
            c.err = 3;
            uint64_t notes[2] = {0, 0};
            if (list && note_mask(list, notes) == 0) {
                uint64_t all_groups = 0, noted_groups = 0;
                int ungrouped = 0;
                for (int pad = 0; pad < 128; pad++) {
                    // A pad counts as having notes when the note assigned to it, not its own
                    // number, occurs in the sequence.
                    const int note = nt_i32(program + 4776 + 4 * pad, -1);
                    const bool has = note >= 0 && note <= 127 && nt_mask_has(notes, note);
                    float v = host<pad_param_fn>(nt_off::pad_param)(program, pad, 1097);
                    // The group arrives as a fraction of 32. Half a step, 1/64, is added before
                    // the cast cuts off the rest: 5/32 + 1/64 = 0.171875, times 32 is 5.5, so 5. A
                    // value slightly below 5/32 also gives 5.
                    v = v > 0 ? v + 1.0f / 64 : v < 0 ? v - 1.0f / 64 : v;
                    int g = (int)(v * 32);
                    // An out-of-range group counts as none, which also keeps the shift below
                    // within 64 bits.
                    if (g > 32 || g < 0) {
                        zov_log("explode: pad %d mute group %f out of range\n", pad, (double)v);
                        g = 0;
                    }
                    if (has) c.pads_with_notes++;
                    if (g == 0) {
                        if (has) ungrouped++;
                        continue;
                    }
                    all_groups |= 1ull << g;
                    if (has) noted_groups |= 1ull << g;
                }
                // One track per ungrouped pad with notes, one per group that has notes. needed
                // also counts groups without notes. Pads 0 and 1 in group 3 and pad 2 alone, all
                // with notes, plus a silent group 7: new_tracks is 1 + 1 = 2, needed 1 + 2 = 3.
                c.new_tracks = ungrouped + __builtin_popcountll(noted_groups);
                c.needed = ungrouped + __builtin_popcountll(all_groups);
                // The limit uses needed, not the final number: 14 drum tracks with new_tracks 2
                // and needed 3 make 17 and are refused, though 16 would remain.
                c.err = c.new_tracks == 0 ? 4 : c.drum_tracks + c.needed > 16 ? 5 : 0;
            }
        }
    }
    {
        zov_guard g(g_last_mutex);
        if (memcmp(&c, &g_last, sizeof c) != 0)
            zov_log("explode: count err %d track %d of %d seq index %d: %d pads with notes -> %d "
                    "new tracks (%d during the loop)\n",
                    c.err, c.track, c.drum_tracks, c.sequence, c.pads_with_notes, c.new_tracks,
                    c.needed);
        g_last = c;
    }
    if (out) *out = c;
    if (ctx) *ctx = x;
    return c.err;
}

// Brings one new track into line with its source: colour, RT Swing in each sequence, pad outputs,
// optional submix route and pad names. It runs inside the open undo group, once the host explode
// has made the track.
void finish_new_track(uint64_t target, uint64_t source, uint64_t t, const char* source_name,
                      int to_submix, int s, int number) {
    const uint64_t base = g_base.load();
    track_colour_set(t, track_colour_next_unused(track_colour(source)));
    const uint64_t project = project_now();
    const uint64_t seqs = nt_ptr(project + 4688);
    const int nseq = nt_i32(project + 4700, 0);
    int swung = 0;
    for (int q = 0; seqs && q < nseq && q < 4096; q++) {
        const uint64_t seq = nt_ptr(seqs + 8ull * q);
        if (!seq) continue;
        // Swing lives in a track's event list for each sequence, so it is copied list to list; a
        // sequence where either list is null or unreadable is skipped.
        const uint64_t a = host<event_list_fn>(nt_off::event_list)(seq, source, 0);
        const uint64_t b = host<event_list_fn>(nt_off::event_list)(seq, t, 0);
        uint64_t v = 0;
        float f[2];
        if (!a || !b || zov_peek_mem(a + 152, &v, 8) != 0 || zov_peek_mem(a + 160, f, 8) != 0)
            continue;
        host<swing_fn>(nt_off::swing_set)(target, b, v, f[0], f[1]);
        swung++;
    }
    if (swung) zov_log("explode: new track %d: RT Swing of %d sequence(s) copied\n", number, swung);
    const uint64_t program = nt_drum_program(t);
    uint64_t used[2] = {0, 0}, out_track[2] = {0, 0};
    int switched = 0;
    for (int pad = 0; program && pad < 128 && g_hc.pad_test; pad++) {
        if (!g_hc.pad_test(program, (uint32_t)pad)) continue;
        nt_mask_set(used, pad);
        if (explode_pad_to_track(program, pad)) {
            nt_mask_set(out_track, pad);
            switched++;
        }
    }
    if (switched)
        zov_log("explode: new track %d: %d pads Out Master -> Track\n", number, switched);
    newtrack_redo_note(t, out_track);
    if (to_submix && program) {
        // The submix holds one shared copy of the effects, so the track's own inserts go and its
        // output is sent there; leaving them would run the effects twice.
        newtrack_clear_inserts(target, program);
        route_bytes r{};
        route_read(program + 1384, &r);
        r.type = 1;
        r.index = s;
        route_set_program(program, r);
        zov_log("explode: new track %d -> Submix %d\n", number, s + 1);
    }
    // Pad names live under whole names only: a cut one would name another track's.
    char name[64];
    if (!nt_name_fits(t) || !nt_text(t + 2080, name, sizeof name)) return;
    // Names left under this track name are dropped before the copy, so pads without a sample show
    // none from an earlier track.
    if (g_nt_svc.padname_drop) g_nt_svc.padname_drop(name);
    sidecar_pad_mask m{{used[0], used[1]}};
    if (g_nt_svc.padname_copy && nt_name_fits(source))
        g_nt_svc.padname_copy(source_name, name, &m);
    (void)base;
}

// Counts again rather than relying on the question's numbers, and finishes each refusal before the
// undo group opens, so a refused run changes nothing. Returns count_impl's error, 6 when refused
// here, or 0.
int run_impl(int to_submix) {
    explode_counts c{};
    count_ctx x{};
    int err = count_impl(&c, &x);
    if (err) return err;
    if (question_now()) {
        zov_log("explode: a dialog is open -- no explode\n");
        return 6;
    }
    uint64_t target = 0, ports = 0;
    if (!explode_context(&target, &ports)) return 6;
    int k = 0;
    const uint32_t mask = insert_mask(x.program, &k);
    int s = -1;
    to_submix = to_submix && mask;
    if (to_submix) {
        s = explode_free_submix();
        const bool klink = s >= 0 && g_nt_svc.klink_ok && g_nt_svc.klink_ok(target);
        if (!klink) {
            zov_log("explode: To Submix but no free submix (%d) or Knob Link check failed -- no "
                    "explode\n",
                    s);
            popup("Explode", s < 0 ? "No Free Submix" : "Not Done");
            return 6;
        }
    }
    const uint64_t history = nt_ptr(target + 96);
    zov_log("explode: call src %p seq %p ports %p, depth %d\n", (void*)x.track, (void*)x.sequence,
            (void*)ports, nt_i32(history + 456, -1));
    uint64_t before[k_drum_tracks_max];
    const int nbefore = padroute_drum_tracks(before);
    char source_name[64];
    if (!nt_text(x.track + 2080, source_name, sizeof source_name)) source_name[0] = 0;
    char detail[24];
    snprintf(detail, sizeof detail, "T%02d", c.track + 1);
    undo_group_guard g = newtrack_group_open(history, "Explode", detail);
    host<explode_fn>(nt_off::explode)(target, x.track, x.sequence, 0, ports);
    newtrack_redo_evfix();
    uint64_t now[k_drum_tracks_max];
    const int n = padroute_drum_tracks(now);
    for (int i = 0; i < n; i++) {
        bool old = false;
        for (int j = 0; j < nbefore && !old; j++) old = before[j] == now[i];
        if (!old) finish_new_track(target, x.track, now[i], source_name, to_submix, s, i + 1);
    }
    // The source's slots go off only once all copies are on the submix; a failed copy leaves them
    // on and shows a popup.
    if (to_submix) {
        const bool copied = copy_slots(x.program, mask, s);
        if (copied) slots_off(target, x.program, mask);
        zov_log("explode: To Submix %d: slots 0x%x %s\n", s + 1, mask,
                copied ? "copied, source off" : "FAILED");
        if (!copied) popup("Explode", "FX Copy Failed");
    }
    if (g_nt_svc.seen_update) g_nt_svc.seen_update();
    newtrack_renumber(target);
    newtrack_group_close(&g);
    if (g_nt_svc.midiout_sync) g_nt_svc.midiout_sync();
    const uint64_t project = project_now();
    uint64_t fin[k_drum_tracks_max];
    const int nfin = padroute_drum_tracks(fin);
    const uint64_t prog = nt_drum_program(x.track);
    zov_log("explode: done, drum tracks %d -> %d (expected %d), depth %d, source muted now %d, "
            "current %d\n",
            nbefore, nfin, nbefore + c.new_tracks, nt_i32(history + 456, -1),
            prog ? nt_i32(prog + 240) & 1 : -1,
            nt_drum_index(nt_ptr(project + 320), fin, nfin) + 1);
    return 0;
}

void ask(dialog_request& q, int live) {
    q.check = check_pass;
    // Set before the dialog opens, since an answer may follow at once, and taken back when it did
    // not open.
    g_live.store(live);
    if (!g_nt_svc.dialog_ask || g_nt_svc.dialog_ask(&q) != 0) g_live.store(0);
}

void info_answer(int a) {
    const int live = g_live.exchange(0);
    if (a == 3 && (live & 2)) {
        g_explode_q.store(1);
        post_job();
    } else if (a == 2 && (live & 1)) {
        g_dup_q.store(1);
        post_job();
    }
}

// What B3 of the open question runs: 1 plain, 2 to the submix.
std::atomic<int> g_b3_run{1};

// B2 is Copy FX and runs a plain explode; B3 is To Submix or Do It, as explode_question set in
// g_b3_run.
void explode_q_answer(int a) {
    const int live = g_live.exchange(0);
    if (a == 2 && (live & 1))
        g_run.store(1);
    else if (a == 3 && (live & 2))
        g_run.store(g_b3_run.load());
    else
        return;
    post_job();
}

void dup_q_answer(int a) {
    const int live = g_live.exchange(0);
    if ((a == 2 || a == 3) && (live & 2)) {
        // The step holds 2 for Events On and 1 for Off, not 1 and 0, because 0 means that no step
        // is waiting.
        g_dup_ans.store(a == 2 ? 2 : 1);
        post_job();
    }
}

void dupfx_answer(int a) {
    const int live = g_live.exchange(0);
    if (a == 2 && (live & 1))
        g_dupfx.store(1);
    else if (a == 3 && (live & 2))
        g_dupfx.store(2);
    else
        return;
    post_job();
}

void info_dialog() {
    explode_counts c{};
    count_impl(&c, nullptr);
    char title[48], l2[64], l3[64], seq[16];
    if (c.track >= 0)
        snprintf(title, sizeof title, "TRACK %d", c.track + 1);
    else
        snprintf(title, sizeof title, "TRACK");
    const char* l1 = "";
    bool dup_ok = false;
    // Errors 3 to 5 concern the explode alone, so Dup. Track stays on offer with them while there
    // are fewer than 16 drum tracks.
    if (c.track >= 0 && c.err != 1 && c.err != 2) {
        dup_ok = c.drum_tracks < 16;
        l1 = dup_ok ? "Dup. Track: copy the track" : "Dup. Track: 16 trks max";
    } else if (c.err == 2 || (c.track < 0 && c.err != 1)) {
        l1 = "Dup. Track: not a drum trk";
    }
    seq_name(c.sequence, seq, sizeof seq);
    l3[0] = 0;
    switch (c.err) {
    case 0: snprintf(l2, sizeof l2, "Explode: pads to new tracks"); break;
    case 1: snprintf(l2, sizeof l2, "No project."); break;
    case 2: snprintf(l2, sizeof l2, "Not a drum track."); break;
    case 3:
    case 4:
        snprintf(l2, sizeof l2, "Explode: no pad has");
        snprintf(l3, sizeof l3, "notes in Seq %s.", seq);
        break;
    case 5:
        snprintf(l2, sizeof l2, "Explode needs %d tracks,", c.needed);
        snprintf(l3, sizeof l3, "16 max (now %d).", c.drum_tracks);
        break;
    default: snprintf(l2, sizeof l2, "Cannot explode now."); break;
    }
    dialog_request q{};
    q.title = title;
    q.line1 = l1;
    q.line2 = l2;
    q.line3 = l3;
    q.b2_label = dup_ok ? "Dup. Track" : "";
    q.b3_label = c.err == 0 ? "Explode" : "";
    q.b3_disabled = c.err == 0 ? 0 : 1;
    q.answer = info_answer;
    // The live bits repeat the buttons just enabled: both possible gives 1 | 2 = 3, Dup. Track
    // alone gives 1.
    ask(q, (dup_ok ? 1 : 0) | (c.err == 0 ? 2 : 0));
}

void explode_question() {
    explode_counts c{};
    count_ctx x{};
    const int err = count_impl(&c, &x);
    if (err) {
        zov_log("explode: count changed (err %d) -- no second question\n", err);
        popup("Explode", err == 5 ? "16 Tracks Max" : (err == 3 || err == 4) ? "No Notes" : "Not Done");
        return;
    }
    char seq[16], title[48], l1[64], l2[64], l3[64];
    seq_name(c.sequence, seq, sizeof seq);
    // The new tracks are announced straight below the source: source index 2 (T03) with 3 new
    // tracks reads T04-T06, from 2 + 2 and 2 + 1 + 3.
    if (c.new_tracks == 1)
        snprintf(l1, sizeof l1, "Seq %s: %d pad%s -> T%02d", seq, c.pads_with_notes,
                 c.pads_with_notes == 1 ? "" : "s", c.track + 2);
    else
        snprintf(l1, sizeof l1, "Seq %s: %d pads -> T%02d-T%02d", seq, c.pads_with_notes,
                 c.track + 2, c.track + 1 + c.new_tracks);
    int k = 0;
    const uint32_t m = insert_mask(x.program, &k);
    dialog_request q{};
    q.title = title;
    q.line1 = l1;
    q.line2 = l2;
    q.line3 = l3;
    q.answer = explode_q_answer;
    // The request already points at these buffers; emptying them here makes a line not written
    // below show as blank. title is filled in both branches.
    l2[0] = l3[0] = 0;
    if (m) {
        const int s = explode_free_submix();
        snprintf(title, sizeof title, "WARN: TRACK %d HAS %d FX", c.track + 1, k);
        snprintf(l2, sizeof l2, "Copy FX: %d x %d = %d FX", c.new_tracks, k, c.new_tracks * k);
        if (s >= 0)
            snprintf(l3, sizeof l3, "To Sub %d: %d FX (less CPU)", s + 1, k);
        else
            snprintf(l3, sizeof l3, "To Sub: no free submix");
        q.b2_label = "Copy FX";
        q.b3_label = s >= 0 ? "To Submix" : "";
        q.b3_highlight = s >= 0 ? 1 : 0;
        q.b3_disabled = s >= 0 ? 0 : 1;
        zov_log("explode: FX question: slots 0x%x, free submix %d\n", m, s);
        g_b3_run.store(2);
        ask(q, 1 | (s >= 0 ? 2 : 0));
    } else {
        snprintf(title, sizeof title, "EXPLODE TRACK %d", c.track + 1);
        snprintf(l3, sizeof l3, "T%02d gets muted.", c.track + 1);
        q.b3_label = "Do It";
        q.b3_highlight = 1;
        g_b3_run.store(1);
        ask(q, 2);
    }
}

// 1 when a duplicate is possible now; c gets the count.
bool dup_possible(explode_counts* c) {
    count_impl(c, nullptr);
    if (c->track < 0 || c->err == 1 || c->err == 2 || c->drum_tracks >= 16) {
        popup("Dup. Track", c->drum_tracks >= 16 ? "16 Tracks Max" : "Not Done");
        return false;
    }
    return true;
}

void dup_question() {
    explode_counts c{};
    if (!dup_possible(&c)) return;
    char title[48], l1[48];
    snprintf(title, sizeof title, "DUP. TRACK %d", c.track + 1);
    snprintf(l1, sizeof l1, "Copy T%02d to T%02d.", c.track + 1, c.track + 2);
    dialog_request q{};
    q.title = title;
    q.line1 = l1;
    q.line3 = "Events: Off";
    // B2 switches between the line and alt texts; dup_q_answer takes answer 2 as Events On and 3
    // as Events Off.
    q.alt1 = l1;
    q.alt3 = "Events: On";
    q.b2_label = "Events";
    q.b2_toggles = 1;
    q.b3_label = "Do It";
    q.b3_highlight = 1;
    q.answer = dup_q_answer;
    ask(q, 2);
}

void plain_dup(const explode_counts& c, int events) {
    if (newtrack_dup(c.track, events) < 0)
        popup("Dup. Track", c.drum_tracks >= 16 ? "16 Tracks Max" : "Not Done");
}

void dup_with_events(int events) {
    explode_counts c{};
    count_ctx x{};
    count_impl(&c, &x);
    if (c.track < 0 || c.err == 1 || c.err == 2) {
        popup("Dup. Track", "Not Done");
        return;
    }
    int k = 0;
    const uint32_t m = insert_mask(x.program, &k);
    g_events.store(events);
    // With no effects, or no room for a further track, the FX question is skipped, and plain_dup
    // shows the refusal if newtrack_dup fails.
    if (!m || c.drum_tracks >= 16) {
        plain_dup(c, events);
        return;
    }
    const int s = explode_free_submix();
    char title[48], l1[48], l2[64], l3[64];
    snprintf(title, sizeof title, "WARN: TRACK %d HAS %d FX", c.track + 1, k);
    snprintf(l1, sizeof l1, "Copy T%02d to T%02d.", c.track + 1, c.track + 2);
    snprintf(l2, sizeof l2, "Copy FX: 2 x %d = %d FX", k, 2 * k);
    if (s >= 0)
        snprintf(l3, sizeof l3, "To Sub %d: %d FX (less CPU)", s + 1, k);
    else
        snprintf(l3, sizeof l3, "To Sub: no free submix");
    dialog_request q{};
    q.title = title;
    q.line1 = l1;
    q.line2 = l2;
    q.line3 = l3;
    q.b2_label = "Copy FX";
    q.b3_label = s >= 0 ? "To Submix" : "";
    q.b3_highlight = s >= 0 ? 1 : 0;
    q.b3_disabled = s >= 0 ? 0 : 1;
    q.answer = dupfx_answer;
    zov_log("explode: Dup FX question: slots 0x%x, free submix %d, events %d\n", m, s, events);
    ask(q, 1 | (s >= 0 ? 2 : 0));
}

// Runs one waiting step per job, the explode itself first and the recount last, then posts itself
// again if more wait. A step is taken by exchange, so it runs once.
void explode_job(void*) {
    // Cleared before the steps are read: a step set while this job runs then posts a new job
    // instead of being left waiting.
    g_job_posted.exchange(0);
    if (const int r = g_run.exchange(0)) {
        explode_run(r == 2);
    } else if (g_explode_q.exchange(0)) {
        explode_question();
    } else if (g_dup_q.exchange(0)) {
        dup_question();
    } else if (const int f = g_dupfx.exchange(0)) {
        const int e = g_events.load();
        if (f == 2) {
            explode_dup_to_submix(e);
        } else {
            explode_counts c{};
            count_impl(&c, nullptr);
            plain_dup(c, e);
        }
    } else if (const int d = g_dup_ans.exchange(0)) {
        dup_with_events(d == 2 ? 1 : 0);
    } else if (g_info.exchange(0)) {
        info_dialog();
    } else if (g_recount.exchange(0)) {
        explode_count(nullptr);
    } else {
        return;
    }
    // More steps may be waiting: one job per step.
    if (g_run.load() || g_explode_q.load() || g_dup_q.load() || g_dupfx.load() ||
        g_dup_ans.load() || g_info.load() || g_recount.load())
        post_job();
}

void post_job() {
    // A job already waiting will find the step just stored, so callers must store the step first
    // and post second.
    if (g_job_posted.exchange(1)) return;
    // A failed post takes the mark back, or no later step could post a job again.
    if (ui_job_post(explode_job) != 0) g_job_posted.store(0);
}

} // namespace

void explode_init(uint64_t base) {
    // The first base stays; until it is set, explode_count and explode_run return 1 without
    // touching the host.
    if (!base || g_base.load()) return;
    g_base.store(base);
}

void explode_test_start(uint64_t base) {
    g_base.store(base);
    explode_reset();
}

void explode_reset() {
    g_memo = dup_memo{};
    g_run.store(0);
    g_explode_q.store(0);
    g_dup_q.store(0);
    g_dupfx.store(0);
    g_dup_ans.store(0);
    g_info.store(0);
    g_recount.store(0);
    g_live.store(0);
    g_check.store(nullptr);
    g_job_posted.store(0);
    set_last(explode_counts{-1, -1, 0, -1, 0, 0, 0});
}

void explode_ask(int (*check)()) {
    g_check.store(check);
    g_recount.store(1);
    // Both steps are set at once, but the job takes them in its own order: the info dialog first,
    // the recount in a second job.
    g_info.store(1);
    post_job();
}

int explode_count(explode_counts* out) {
    if (!g_base.load()) {
        if (out) *out = explode_counts{1, -1, 0, -1, 0, 0, 0};
        return 1;
    }
    return count_impl(out, nullptr);
}

int explode_run(int to_submix) {
    if (!g_base.load()) return 1;
    return run_impl(to_submix);
}

void explode_last(explode_counts* out) {
    if (!out) return;
    zov_guard g(g_last_mutex);
    *out = g_last;
}

void explode_post(int run) {
    if (run)
        g_run.store(1);
    else
        g_recount.store(1);
    post_job();
}

int explode_pad_to_track(uint64_t program, int pad) {
    const uint64_t p = pad_object(program, pad);
    if (!p || !g_hc.route_set || !g_nt_svc.route) return 0;
    // A pad routed elsewhere keeps its output: only the pair (2, 0) is replaced. Returns 1 when
    // the route was changed, which finish_new_track counts.
    if (nt_i32(p + 1264, -1) != 2 || nt_i32(p + 1268, -1) != 0) return 0;
    route_record r{};
    g_nt_svc.route(&r, 0, 0);
    g_hc.route_set(p + 1232, &r);
    return 1;
}

// Looks for the lowest of up to 8 submixes with no effects and no drum track routed to it; program
// outputs and pad outputs both count. Returns -1 when none is free.
int explode_free_submix() {
    const int n = g_nt_svc.submix_count ? g_nt_svc.submix_count() : 0;
    uint64_t tracks[k_drum_tracks_max];
    const int nt = padroute_drum_tracks(tracks);
    for (int i = 0; i < n && i < 8; i++) {
        const uint64_t ch = g_nt_svc.submix ? g_nt_svc.submix(i) : 0;
        if (!ch || !chain_empty(nt_ptr(ch + 2440))) continue;
        bool used = false;
        for (int t = 0; t < nt && !used; t++) {
            const uint64_t prog = nt_drum_program(tracks[t]);
            if (!prog) continue;
            used = nt_i32(prog + 1384, -1) == 1 && nt_i32(prog + 1388, -1) == i;
            for (int pad = 0; pad < 128 && !used; pad++) {
                const uint64_t p = pad_object(prog, pad);
                used = p && nt_i32(p + 1264, -1) == 1 && nt_i32(p + 1268, -1) == i;
            }
        }
        if (!used) return i;
    }
    return -1;
}

// The refusals come before the group is opened, so they leave no empty undo step. Returns 0 when
// done, -1 when refused or failed.
int explode_dup_to_submix(int events) {
    explode_counts c{};
    count_ctx x{};
    count_impl(&c, &x);
    int k = 0;
    const uint32_t m = x.program ? insert_mask(x.program, &k) : 0;
    const int s = explode_free_submix();
    const uint64_t target = nt_target();
    const uint64_t history = target ? nt_ptr(target + 96) : 0;
    if (!m || s < 0 || !history || c.track < 0) {
        zov_log("explode: Dup To Submix refused (fx 0x%x sub %d cf %p tracks %d)\n", m, s,
                (void*)target, c.drum_tracks);
        popup("Dup. Track", s < 0 ? "No Free Submix" : "Not Done");
        return -1;
    }
    if (nt_ptr(target + 40) != project_now() || c.drum_tracks >= 16 || question_now() ||
        !g_nt_svc.klink_ok || !g_nt_svc.klink_ok(target)) {
        zov_log("explode: Dup To Submix refused (fx 0x%x sub %d cf %p tracks %d)\n", m, s,
                (void*)target, c.drum_tracks);
        popup("Dup. Track", "Not Done");
        return -1;
    }
    route_bytes before{}, after{};
    route_read(x.program + 1384, &before);
    after = before;
    after.type = 1;
    after.index = s;
    char detail[24];
    snprintf(detail, sizeof detail, "T%02d", c.track + 2);
    undo_group_guard g = newtrack_group_open(history, "Dup. Track", detail);
    const int pos = newtrack_dup(c.track, events);
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    // The copy sits below its source, so its position is at least 1; 0, a negative or one past the
    // list counts as no copy.
    const uint64_t copy = pos > 0 && pos < n ? tracks[pos] : 0;
    const uint64_t cprog = nt_drum_program(copy);
    bool ok = false;
    const char* failure = "Not Done";
    if (cprog) {
        // The order matters: the copy loses its own inserts, the effects are copied while the
        // source's slots are still on, then those are switched off, and both routes change last.
        // If a slot fails, both routes stay as they were.
        newtrack_clear_inserts(target, cprog);
        if (copy_slots(x.program, m, s)) {
            slots_off(target, x.program, m);
            route_set_program(cprog, after);
            route_set_program(x.program, after);
            ok = true;
        } else {
            failure = "FX Copy Failed";
        }
    }
    newtrack_group_close(&g);
    if (ok) {
        // The group is asked for after the close and stored with the routes; explode_history acts
        // when that same group is undone or redone.
        g_memo = dup_memo{g_nt_svc.last_group ? g_nt_svc.last_group(history) : 0, x.track, copy,
                          before, after};
    } else {
        popup("Dup. Track", failure);
    }
    zov_log("explode: Dup To Submix %d: T%02d -> T%02d, slots 0x%x %s, source Out (%d,%d) -> "
            "(1,%d), group %p, depth %d\n",
            s + 1, c.track + 1, c.track + 2, m, ok ? "copied" : "FAILED", before.type,
            before.index, s, (void*)(ok ? g_memo.group : 0), nt_i32(history + 456, -1));
    return ok ? 0 : -1;
}

// direction is 0 for undo and 1 for redo. Groups other than the memo's are ignored, so other undo
// steps pass through.
void explode_history(uint64_t group, int direction) {
    if (!group || g_memo.group != group || (direction != 0 && direction != 1)) return;
    const bool redo = direction == 1;
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    const int p = nt_drum_index(g_memo.source, tracks, n);
    const uint64_t prog = p >= 0 ? nt_drum_program(g_memo.source) : 0;
    route_bytes now{};
    // want is the state that must be found now: the source still has after when an undo comes, and
    // before when a redo comes. Anything else means the route was changed since, and the memo is
    // dropped rather than overwriting it.
    const route_bytes& want = redo ? g_memo.before : g_memo.after;
    if (!prog || !route_read(prog + 1384, &now) || memcmp(&now, &want, 16) != 0) {
        zov_log("explode: group %p is not the Dup To Submix step any more -- forgotten\n",
                (void*)group);
        g_memo.group = 0;
        return;
    }
    const route_bytes& set = redo ? g_memo.after : g_memo.before;
    route_set_program(prog, set);
    char suffix[40] = "";
    if (redo) {
        // Redo can bring the copy back as a new object. Then the old address is not in the list,
        // and the drum track right after the source is taken and remembered for the next step.
        uint64_t cprog = nt_drum_index(g_memo.copy, tracks, n) >= 0 ? nt_drum_program(g_memo.copy) : 0;
        if (!cprog && p + 1 < n) {
            g_memo.copy = tracks[p + 1];
            cprog = nt_drum_program(g_memo.copy);
        }
        route_bytes cr{};
        if (cprog && route_read(cprog + 1384, &cr) && memcmp(&cr, &g_memo.after, 16) == 0) {
            snprintf(suffix, sizeof suffix, ", copy was on the submix");
        } else if (cprog) {
            route_set_program(cprog, g_memo.after);
            snprintf(suffix, sizeof suffix, ", copy set to the submix");
        } else {
            snprintf(suffix, sizeof suffix, ", copy NOT found");
        }
    }
    zov_log("explode: %s of Dup To Submix: source Out (%d,%d)%s\n", redo ? "redo" : "undo",
            set.type, set.index, suffix);
}
