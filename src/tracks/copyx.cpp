// Copy Pad to another drum track. The wheel and ERASE handlers touch only atomics; the submit,
// the labels, the answer and the jobs run on the host's UI thread.
#include "tracks/copyx.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/uijob.h"
#include "core/undo.h"
#include "screen/dialog.h"
#include "tracks/trksel.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using namespace copyx_off;

using submit_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using text_fn = void (*)(void*, uint64_t);
using label_fn = void (*)(uint64_t, const char*);
using redraw_fn = void (*)(uint64_t);
using copy_fn = void (*)(uint64_t target, uint64_t src_prog, uint64_t dst_prog, uint64_t src_pad,
                         uint64_t dst_pad);
using current_fn = void (*)(uint64_t project, uint64_t track);

// Snapshot of one submit, taken while the command object is at hand and read later by the jobs.
// mask[0] covers pads 0 to 63, mask[1] pads 64 to 127; dst_index counts from 0 in the drum track
// list.
struct pending_copy {
    uint64_t src_track, dst_track, src_prog, dst_prog, window, pad_select;
    int src_pad, dst_index;
    uint64_t mask[2];
};

struct state {
    uint64_t base;
    copyx_peers p;
    // Wheel steps away from the current drum track, not a track number; destination turns it into
    // an index and each submit sets it back to 0.
    std::atomic<int> offset{0};
    ui_once redraw_job;
    // placed stays 0 until the submit redirect is in, and copyx_cc ignores the wheel while it is
    // 0; inited lets copyx_init run once.
    std::atomic<int> placed{0}, inited{0};
    pending_copy pending; // UI thread only
} S;

template <typename F> F pick(F test, F real) { return test ? test : real; }
uint64_t real_window() { return context_screen_object(window_vt); }

// A null table or a null member picks the real neighbour. post has no default here: null there
// makes post and copyx_cc use the UI job functions.
void fill_peers(const copyx_peers* t) {
    static const copyx_peers none{};
    if (!t) t = &none;
    S.p.project = pick(t->project, padroute_project);
    S.p.drum_tracks = pick(t->drum_tracks, padroute_drum_tracks);
    S.p.setter = pick(t->setter, context_setter_object);
    S.p.window = pick(t->window, real_window);
    S.p.question = pick(t->question, context_question_active);
    S.p.dialog_open = pick(t->dialog_open, dialog_open);
    S.p.ask = pick(t->ask, dialog_ask);
    S.p.post = t->post;
}

template <typename F> F host(uint64_t off) { return reinterpret_cast<F>(S.base + off); }
uint64_t ptr(uint64_t a) { return a > k_peek_null_limit ? zov_peek_ptr(a) : 0; }
uint32_t u32(uint64_t a) { return a > k_peek_null_limit ? zov_peek_u32(a, 0) : 0; }

void post(void (*job)(void*)) {
    if (S.p.post)
        S.p.post(job);
    else
        ui_job_post(job);
}

// The setter object counts when its vtable matches and the history pointer it holds at +40 equals
// the one the target holds at +96; do_copy opens its undo step on that same history.
uint64_t cmd_target() {
    const uint64_t s = S.p.setter ? S.p.setter() : 0;
    if (!s || ptr(s) != S.base + setter_vt) return 0;
    const uint64_t t = ptr(s + 32);
    if (!t || ptr(s + 40) != ptr(t + 96)) return 0;
    return t;
}

bool is_drum_program(uint64_t p) { return p && ptr(p) == S.base + drum_vt; }
uint64_t program_of(uint64_t track) { return ptr(track + 3000); }

// The Copy Pad window when it is shown, else 0.
uint64_t shown_window() {
    const uint64_t w = S.p.window ? S.p.window() : 0;
    // The window object can exist while hidden, so bit 1 of the word at +168 and both mode words
    // must agree before it counts as shown.
    if (!w || ptr(w) != S.base + window_vt || !(u32(w + 168) & 2)) return 0;
    const uint64_t mgr = ptr(w + 264);
    if (!mgr || u32(mgr + 216) != 0x30ed || u32(mgr + 128) != 0x20a7) return 0;
    return w;
}

struct dest {
    int count, current, index; // index -1: no destination
    uint64_t tracks[k_drum_tracks_max];
};

// Works out the wheel's target afresh from the present track list. With 5 drum tracks, current
// index 1 and offset 6, 7 is held to 4; offset -3 gives -2, held to 0. If the current track is no
// drum track, index stays -1 and the copy goes to the stock submit.
dest destination() {
    dest d{};
    d.index = d.current = -1;
    const uint64_t project = S.p.project ? S.p.project() : 0;
    d.count = project && S.p.drum_tracks ? S.p.drum_tracks(d.tracks) : 0;
    if (d.count < 0) d.count = 0;
    if (d.count > k_drum_tracks_max) d.count = k_drum_tracks_max;
    const uint64_t cur = project ? ptr(project + 320) : 0;
    for (int i = 0; i < d.count; i++)
        if (d.tracks[i] == cur) d.current = i;
    if (d.current < 0) return d;
    int i = d.current + S.offset.load();
    d.index = i < 0 ? 0 : i >= d.count ? d.count - 1 : i;
    return d;
}

void pad_name(char out[8], int pad) {
    snprintf(out, 8, "%c%02d", 'A' + (pad / 16) % 8, pad % 16 + 1);
}

// Pad 70 is bit 70 % 64 = 6 of word 70 / 64 = 1.
bool mask_has(const uint64_t m[2], int pad) { return (m[pad / 64] >> (pad % 64)) & 1; }

void redraw_job(void*) {
    ui_once_begin(S.redraw_job);
    if (const uint64_t w = shown_window()) host<redraw_fn>(redraw)(w);
}

// Between the submit and the job a track may be removed or get another program. The stored
// pointers are compared with the live drum track list before program_of reads through them, so a
// removed track is not read.
bool still_valid(const pending_copy& c) {
    if (!cmd_target()) return false;
    uint64_t tracks[k_drum_tracks_max];
    const int n = S.p.drum_tracks ? S.p.drum_tracks(tracks) : 0;
    bool src = false, dst = false;
    for (int i = 0; i < n && i < k_drum_tracks_max; i++) {
        src |= tracks[i] == c.src_track;
        dst |= tracks[i] == c.dst_track;
    }
    return src && dst && program_of(c.src_track) == c.src_prog &&
           program_of(c.dst_track) == c.dst_prog && is_drum_program(c.dst_prog);
}

// Two passes share one filter: the first counts for the undo name, the second copies. With one
// program on both sides the source pad is left out, as it would be copied onto itself.
void do_copy(const pending_copy& c) {
    const uint64_t target = cmd_target();
    const bool same = c.src_prog == c.dst_prog;
    const bool other_track = c.src_track != c.dst_track;
    int first = -1, copies = 0;
    for (int pad = 0; pad < 128; pad++) {
        if (!mask_has(c.mask, pad) || (same && pad == c.src_pad)) continue;
        if (first < 0) first = pad;
        copies++;
    }
    char src_name[8], first_name[8], second[48], tnum[16] = "";
    pad_name(src_name, c.src_pad);
    pad_name(first_name, first >= 0 ? first : c.src_pad);
    // Copying pad 0 to pads 4, 5 and 6 of drum track index 2 gives "Copy A01" and "to T03 A05 +2":
    // the first pad is named, the other two are counted.
    if (other_track) snprintf(tnum, sizeof tnum, "T%02d ", c.dst_index + 1);
    char more[16] = "";
    if (copies > 1) snprintf(more, sizeof more, " +%d", copies - 1);
    snprintf(second, sizeof second, "to %s%s%s", tnum, first_name, more);
    char first_part[16];
    snprintf(first_part, sizeof first_part, "Copy %s", src_name);
    char name[64];
    undo_name(name, sizeof name, first_part, second);
    const uint64_t history = ptr(target + 96);
    host_string n{}, d{};
    hostcall_string_make(&n, name);
    hostcall_string_make(&d, "");
    host_undo_scope scope{};
    const bool open = history && g_hc.undo_begin;
    // One undo step spans all the pad copies. The same flag opens and closes it, and the two host
    // strings are freed after it has closed.
    if (open) scope = g_hc.undo_begin(history, &n, &d);
    for (int pad = 0; pad < 128; pad++) {
        if (!mask_has(c.mask, pad) || (same && pad == c.src_pad)) continue;
        host<copy_fn>(copy_pad)(target, c.src_prog, c.dst_prog, (uint64_t)c.src_pad, (uint64_t)pad);
    }
    if (open && g_hc.undo_end) g_hc.undo_end(&scope);
    hostcall_string_free(&n);
    hostcall_string_free(&d);
    zov_log("copyx: copied pad %d to %d pad(s) on track %d (first %d)\n", c.src_pad, copies,
            c.dst_index + 1, first);
    if (!other_track || copies == 0) return;
    const uint64_t project = S.p.project ? S.p.project() : 0;
    if (project) host<current_fn>(make_current)(project, c.dst_track);
    if (!c.pad_select) return;
    // The window may have closed or been rebuilt meanwhile: its pad-select object is only
    // trusted while it is still the window the copy came from.
    const uint64_t w = S.p.window ? S.p.window() : 0;
    if (!w || w != c.window || ptr(w + 272) != c.pad_select) {
        zov_log("copyx: Copy Pad window changed -- pad %d not selected\n", first);
        return;
    }
    if (g_hc.select_pad) g_hc.select_pad(c.pad_select, (uint32_t)first);
}

void copy_job(void*) {
    const pending_copy c = S.pending;
    if (!still_valid(c)) return;
    do_copy(c);
}

void confirmed_job(void*) {
    const pending_copy c = S.pending;
    if (!still_valid(c) || (S.p.question && S.p.question())) {
        zov_log("copyx: Do It, but the tracks changed -- not copied\n");
        return;
    }
    do_copy(c);
}

void answer(int a) {
    zov_log("copyx: answer %s\n", a == 3 ? "Do It!" : "Cancel");
    if (a == 3) post(confirmed_job);
}

// The dialog layer closes the question when this returns 0: a host Question screen taking over
// the display ends ours (as Cancel), anything else keeps it open.
int question_check() { return S.p.question && S.p.question() ? 0 : 1; }

uint64_t stock_submit(uint64_t m, uint64_t h, uint64_t a2, uint64_t a3) {
    return host<submit_fn>(submit)(m, h, a2, a3);
}

} // namespace

// The wheel sends 7-bit two's complement steps: 1 to 64 count up, 65 to 127 down, so 127 is 127 -
// 128 = -1. Returns 1, taking the event, while the Copy Pad window is shown; otherwise the wheel
// passes on.
int copyx_cc(int controller, int value) {
    if (controller != 100 || !S.placed.load() || !shown_window()) return 0;
    S.offset.fetch_add(value <= 64 ? value : value - 128);
    if (S.p.post) {
        // The posted flag lets one redraw job stand for a burst of wheel steps; the labels read
        // the offset when it runs.
        if (!S.redraw_job.posted.exchange(1)) S.p.post(redraw_job);
    } else {
        ui_once_post(S.redraw_job, redraw_job);
    }
    return 1;
}

// Shift with note 9 puts the destination back to the current track. Returns 0, so the note still
// reaches its other users.
int copyx_note(int note, int velocity, int shift) {
    if (note == 9 && velocity > 0 && shift) S.offset.store(0);
    return 0;
}

// The prefix appears for a destination other than the current track: pad 4 on index 2 reads "Track
// 03 A05", and plain "A05" otherwise.
void copyx_text_hook(void* dst, uint64_t pad) {
    char name[8];
    pad_name(name, (int)(pad & 0x7f));
    char text[40];
    snprintf(text, sizeof text, "%s", name);
    if (shown_window()) {
        const dest d = destination();
        if (d.index >= 0 && d.index != d.current)
            snprintf(text, sizeof text, "Track %02d %s", d.index + 1, name);
    }
    if (g_hc.string_assign) g_hc.string_assign(static_cast<host_string*>(dst), text);
}

void copyx_none_hook(uint64_t first, const char* text) {
    char buf[32];
    if (text && shown_window()) {
        const dest d = destination();
        if (d.index >= 0 && d.index != d.current) {
            snprintf(buf, sizeof buf, "Track %02d %s", d.index + 1, text);
            text = buf;
        }
    }
    host<label_fn>(label_set)(first, text);
}

uint64_t copyx_submit_hook(uint64_t manager, uint64_t holder, uint64_t a2, uint64_t a3) {
    // The destination must be read before the offset is cleared on the next line, or the wheel's
    // choice would be lost.
    const dest d = destination();
    S.offset.store(0); // every submit ends the chosen destination
    const uint64_t cmd = ptr(holder);
    const uint64_t target = cmd_target();
    const uint64_t history = target ? ptr(target + 96) : 0;
    if (!cmd || d.index < 0) return stock_submit(manager, holder, a2, a3);
    pending_copy c{};
    c.src_track = d.tracks[d.current];
    c.dst_track = d.tracks[d.index];
    c.src_prog = ptr(cmd + 160);
    c.dst_prog = program_of(c.dst_track);
    c.src_pad = (int32_t)u32(cmd + 216);
    c.dst_index = d.index;
    zov_peek_mem(cmd + 224, &c.mask[0], 8);
    zov_peek_mem(cmd + 232, &c.mask[1], 8);
    c.window = shown_window();
    c.pad_select = c.window ? ptr(c.window + 272) : 0;
    const uint64_t cur_prog = program_of(c.src_track);
    zov_log("copyx: submit mgr %p cf %p (+0x60 %p) cmd %p src pad %d prog %p (track %p) mask "
            "%016llx%016llx track %d -> %d\n",
            (void*)manager, (void*)target, (void*)history, (void*)cmd, c.src_pad,
            (void*)c.src_prog, (void*)cur_prog, (unsigned long long)c.mask[1],
            (unsigned long long)c.mask[0], d.current + 1, d.index + 1);
    // The copy is taken over only when the whole picture agrees: the submit goes to the target's
    // own history, and the command's source program is that of the current track. Anything else
    // goes to the stock submit unchanged.
    if (!target || manager != history || c.src_pad < 0 || c.src_pad > 127 ||
        c.src_prog != cur_prog || !is_drum_program(c.dst_prog))
        return stock_submit(manager, holder, a2, a3);
    const bool other = c.dst_track != c.src_track;
    char used[40];
    snprintf(used, sizeof used, "Track %02d", d.index + 1);
    int nused = 0;
    for (int pad = 0; pad < 128; pad++) {
        if (!mask_has(c.mask, pad) || (!other && pad == c.src_pad)) continue;
        if (!g_hc.pad_test || !g_hc.pad_test(c.dst_prog, (uint32_t)pad)) continue;
        nused++;
        // Another name adds at most 5 characters, so adding stops above length 33: 33 + 5 and the
        // end zero make 39 of 40 bytes. nused goes on counting.
        if (strlen(used) <= 33) {
            char pn[8];
            pad_name(pn, pad);
            const size_t l = strlen(used);
            snprintf(used + l, sizeof used - l, "%s %s", nused == 1 ? "" : ",", pn);
        }
    }
    if (nused > 0) {
        if (S.p.dialog_open && S.p.dialog_open()) {
            zov_log("copyx: a question is open -- stock\n");
            return stock_submit(manager, holder, a2, a3);
        }
        // Stored before asking, because confirmed_job copies from S.pending.
        S.pending = c;
        char line2[48];
        snprintf(line2, sizeof line2, "%s%s", used, nused > 3 ? " ..." : "");
        dialog_request r{};
        r.title = "COPY PAD";
        r.line1 = "These pads have a sample:";
        r.line2 = line2;
        r.line3 = "Replace them?";
        r.b3_label = "Do It!";
        r.b3_highlight = 1;
        r.check = question_check;
        r.answer = answer;
        // dialog_ask answers 0 when the question opened; anything else means it was not shown,
        // and the user's copy must not be lost.
        if (S.p.ask && S.p.ask(&r) == 0) {
            zov_log("copyx: asked (%d used pad(s): %s)\n", nused, used);
            // 0 without calling the stock submit holds the copy back; do_copy makes it after Do
            // It!, and Cancel leaves the pads as they were.
            return 0;
        }
        return stock_submit(manager, holder, a2, a3);
    }
    // With no used pad, a copy within the track needs nothing special and stays with the stock
    // submit; a copy to another track is run as a job.
    if (!other) return stock_submit(manager, holder, a2, a3);
    S.pending = c;
    post(copy_job);
    return 0;
}

void copyx_init(uint64_t base) {
    if (!base || S.inited.exchange(1)) return;
    S.base = base;
    fill_peers(nullptr);
    // The submit redirect carries the feature: if it fails, placed stays 0 and no label is
    // redirected. The two label redirects may fail without stopping it.
    if (install_call_redirect(base + submit_site, base + submit,
                              reinterpret_cast<void*>(copyx_submit_hook), "copyx") != 0)
        return;
    S.placed.store(1);
    if (trksel_padname_form_ok(base, base + text_site, "copyx_text"))
        install_call_redirect(base + text_site, base + text,
                              reinterpret_cast<void*>(copyx_text_hook), "copyx_text");
    install_call_redirect(base + none_site, base + label_set,
                          reinterpret_cast<void*>(copyx_none_hook), "copyx_none");
}

void copyx_attach_for_test(uint64_t base, const copyx_peers* peers) {
    copyx_detach_for_test();
    S.base = base;
    fill_peers(peers);
    S.placed.store(1);
}

void copyx_detach_for_test() {
    S.base = 0;
    S.p = copyx_peers{};
    S.offset.store(0);
    S.redraw_job.posted.store(0);
    S.placed.store(0);
    S.inited.store(0);
    S.pending = pending_copy{};
}

int copyx_offset_for_test() { return S.offset.load(); }
