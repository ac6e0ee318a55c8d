// Pad View edit jobs: clear and cut, record a step, copy, paste with its question, grid, zoom,
// page-limited pad erase and sequence select. Every change goes through the host's own edit
// functions so that it lands in the host's undo history.
#include "stepedit/eraseall.h"
#include "stepedit/stepjobs.h"

#include "core/context.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/records.h"
#include "screen/dialog.h"
#include "files/sidecar.h"
#include "sampling/tseq.h"
#include "stepedit/stepscr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>


namespace {

using namespace stepjobs_off;

// The limit is tested as "more than 512", so a selection of exactly 512 notes is still copied. The
// clipboard and the paste's lists hold one entry more than this, while g_targets holds exactly
// this many and its walk must stop when it is full.
constexpr int k_clip_max = 512;
// Indexed by the Time Correct enum value, 0 to 10. The numbers here go into log lines; the host
// itself is given the index, so check an index against that range before using it here.
constexpr int k_per_bar[11] = {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96};

// Event ticks are relative to source_start and pad offsets to source_first_pad, so a paste just
// adds its own start and row. source_mask is shifted down by the first pad in the same way. A
// count of 0 means an empty clipboard, and the other fields then mean nothing.
struct pv_clipboard {
    host_event events[k_clip_max + 1]; // one over: a selection above the limit shows itself
    uint8_t pad_offset[k_clip_max + 1];
    int32_t count;
    int64_t span;
    int64_t source_start;
    int32_t source_first_pad;
    uint16_t source_mask;
    int32_t source_bank;
    int32_t source_sequence;
};
pv_clipboard g_clip;
int g_cut_refused; // the last copy was a Cut refused as too big: its clear must erase nothing
host_event g_targets[k_clip_max];
// The paste's work lists: per clipboard note its pad, note and state (0 skipped, 1 to add,
// 2 added), and the probes of one walk in tick order.
int16_t g_paste_pad[k_clip_max + 1];
int8_t g_paste_note[k_clip_max + 1];
uint8_t g_paste_state[k_clip_max + 1];
int g_probe_index[k_clip_max + 1];
int64_t g_probe_tick[k_clip_max + 1];
int8_t g_probe_note[k_clip_max + 1];
uint8_t g_probe_found[k_clip_max + 1];
host_event g_probe_image[k_clip_max + 1];
// The paste waiting for its answer. It is a full copy of the job, because the question is answered
// after the job that asked it has returned.
stepscr_job g_saved_paste;



int seq_index(const stepscr_context* c) { return zov_peek_i32(c->sequence + sequence_index, -1); }

// A predicate function object of the host's erase: storage, manager, invoker.
struct erase_range {
    int64_t from, to;
    uint64_t notes[2]; // notes accepted (all when use_notes is 0)
    int use_notes;
};
// The storage holds a pointer to the erase_range, hence the double indirection. Kind 3 in the low
// byte is a note event; other kinds are left alone. The range is half open, so a note exactly at
// `to` stays. The same function serves stepjobs_count and the host's erase, which keeps the logged
// count and the erased set in step.
bool erase_range_invoke(const void* storage, const void* event) {
    const auto* r = *reinterpret_cast<erase_range* const*>(storage);
    const auto* e = reinterpret_cast<const host_event*>(event);
    if ((e->kind & 0xff) != 3 || e->tick < r->from || e->tick >= r->to) return false;
    if (!r->use_notes) return true;
    const int n = e->note;
    return n >= 0 && n < 128 && (r->notes[n / 64] >> (n % 64) & 1);
}

struct erase_page {
    int64_t from, to;
    uint64_t program;
    int32_t pad;
};
// Notes carry their pitch in `note`, the lower kinds in `pad_note`; either must map back to the
// page's pad. A note is then accepted at once, while a lower kind must also pass the host's own
// filter, fed with a capture built from the event's param. Without that filter those events are
// kept.
bool erase_page_invoke(const void* storage, const void* event) {
    const auto* r = *reinterpret_cast<erase_page* const*>(storage);
    const auto* e = reinterpret_cast<const host_event*>(event);
    const uint32_t k = e->kind & 0xff;
    if (e->tick < r->from || e->tick >= r->to || k > 3) return false;
    const int note = k == 3 ? e->note : e->pad_note;
    if (note < 0 || note > 127 || stepjobs_note_pad(r->program, note) != r->pad) return false;
    if (k == 3) return true;
    eraseall_capture cap{e->param, 0, r->program, r->pad, 0};
    uint64_t st[4] = {reinterpret_cast<uint64_t>(&cap), 0, 0, 0};
    using filter_fn = uint64_t (*)(const void*, const void*);
    return g_sj.stock_filter && (reinterpret_cast<filter_fn>(g_sj.stock_filter)(st, event) & 1);
}

// Builds the four-word function object by hand: state pointer, spare word, manager, invoker. The
// state is borrowed from the caller's stack frame, so it has to outlive erase_pred. `clip` is the
// clip object and not its event list; callers that hold the list subtract list_clip_back first.
void host_erase(uint64_t writer, uint64_t clip, void* state, bool (*invoker)(const void*, const void*),
                const char* name) {
    uint64_t fo[4] = {reinterpret_cast<uint64_t>(state), 0,
                      reinterpret_cast<uint64_t>(&zov_job_copy), reinterpret_cast<uint64_t>(invoker)};
    host_string n{};
    hostcall_string_make(&n, name);
    g_sj.erase_pred(writer, clip, fo, &n);
    hostcall_string_free(&n);
}

// The pad number counts from 0 through the banks: 0 gives A01 and 37 gives C06 (37 / 16 = 2, 37 %
// 16 + 1 = 6). The letter wraps after H.
void pad_label(char* out, size_t n, int pad) {
    snprintf(out, n, "%c%02d", 'A' + (pad / 16) % 8, pad % 16 + 1);
}

// Compares every byte, so a difference in a field this code does not know also counts and leads to
// a replace.
bool same_event(const host_event& a, const host_event& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The host hands back a reference to the new event, which has to be released here because no
// caller keeps it.
void replace(uint64_t writer, uint64_t list, const host_event& old_ev, const host_event& new_ev) {
    const uint64_t ref = g_sj.replace_event(writer, list, &old_ev, &new_ev);
    if (ref && g_sj.release_ref) g_sj.release_ref(ref);
}

void push(const stepscr_job& j) {
    if (stepscr_job_push) stepscr_job_push(&j);
}

// The PASTE question of Pad View.
int paste_check() {
    const auto& l = stepjobs_link();
    return l.shown->load() && l.pv_copy->load();
}
// Answer 1 cancels. A cancelled Duplicate (kind not 0) also spends the copy, while a cancelled
// plain paste leaves it for another try. Answer 2 sends the job again with value 1, which keeps
// the existing notes, and other answers with value 2, which replaces them. As value is no longer
// 0, the second run does not ask again.
void paste_answer(int answer) {
    const auto& l = stepjobs_link();
    if (answer == 1) {
        if (g_saved_paste.kind) {
            l.pv_copy->store(0);
            stepjobs_dirty();
        }
        return;
    }
    stepscr_job j = g_saved_paste;
    j.value = answer == 2 ? 1 : 2;
    push(j);
}

} // namespace

// Works in two ways. With a pad mask it erases a step range over several pads with one host erase;
// without one it clears the marked steps of one row on one 16-step page, step by step through the
// cursor.
void stepscr_pv_clear(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "clear")) return;
    const int64_t host_T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    if (host_T <= 0 || L <= 0) return;
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    const uint64_t list = stepjobs_list(&c);
    if (job->pad_mask) {
        // The job's own step length wins over the host's, because the selection was counted in the
        // grid the job was made with.
        const int64_t T = job->step_ticks > 0 ? job->step_ticks : host_T;
        if (job->kind == 2 && g_cut_refused) {
            zov_log("stepscr: cut: the copy was refused -- nothing erased\n");
            return;
        }
        stepscr_range sel;
        const bool any = stepscr_selection_range(&c, job, T, 0, &sel) != 0;
        // last_step is inclusive, so the end is the start of the step after it: steps 4 to 7 at
        // 240 ticks cover 960 up to, but not including, 1920.
        erase_range r{T * job->first_step, T * (job->last_step + 1), {0, 0}, 1};
        if (any) {
            r.notes[0] = sel.notes[0];
            r.notes[1] = sel.notes[1];
        }
        // Counting first means that an empty selection makes no host erase, and so no undo entry
        // for nothing.
        const int count = writer && list && any
                              ? stepjobs_count(list, r.to, erase_range_invoke, &r)
                              : 0;
        // With one pad selected the undo text and popup can name it; with several, -1 stands for
        // no single pad and the popup gives their number.
        const bool single = __builtin_popcount((uint32_t)job->pad_mask & 0xffff) == 1;
        const int pad = single ? c.bank * 16 + __builtin_ctz((uint32_t)job->pad_mask) : -1;
        if (count > 0) {
            char name[64];
            stepscr_undo_text(name, &c, job->kind == 2 ? "Cut Steps" : "Clear Steps", 0, pad);
            host_erase(writer, list - list_clip_back, &r, erase_range_invoke, name);
        }
        zov_log("stepscr: clear pads %04x steps %d..%d: %d notes\n", job->pad_mask & 0xffff,
                job->first_step, job->last_step, count);
        char label[16];
        if (single)
            pad_label(label, sizeof label, pad);
        else
            snprintf(label, sizeof label, "%d pads", __builtin_popcount((uint32_t)job->pad_mask & 0xffff));
        // A Cut that found nothing stays silent here, since its copy has already shown "Nothing to
        // copy".
        if (!(job->kind == 2 && count == 0))
            stepscr_clear_popup(count, label, T * job->first_step, T * (job->last_step + 1));
        stepjobs_snapshot();
        stepjobs_dirty();
        return;
    }
    const int pad = c.first_pad + job->row;
    const int note = stepjobs_pad_note(c.program, pad);
    int with = 0;
    host_event e;
    // A first pass that changes nothing: if no marked step holds a note, the job ends before an
    // undo scope is opened. One event per step is enough to know.
    for (int i = 0; i < 16; i++)
        if ((job->mask >> i & 1) && stepscr_notes_at_step(&c, note, job->page * 16 + i, host_T, &e, 1))
            with++;
    if (!with || !writer) return;
    char name[64];
    stepscr_undo_text(name, &c, "Clear Steps", 0, pad);
    host_undo_scope g;
    // One scope around the loop makes the clears of up to 16 steps a single undo entry. It is
    // closed only if the open succeeded.
    const int open = stepscr_undo_open(writer, name, &g);
    int cleared = 0;
    for (int i = 0; i < 16; i++)
        if (job->mask >> i & 1)
            cleared += stepscr_clear_at_cursor(&c, job->page * 16 + i, pad, note, host_T);
    if (open) stepjobs_undo_close(&g);
    zov_log("stepscr: clear row %d page %d mask %04x: %d notes\n", job->row, job->page,
            job->mask & 0xffff, cleared);
}

// Turns selected pads and steps into a tick range and a 128-bit set of notes; note 70 is bit 6 of
// the second word. The range is filled in even when the result is 0, which means that the
// selection belongs to another bank or that its pads have no valid note. A job bank of -1 fits
// whatever bank is shown.
int stepscr_selection_range(const stepscr_context* c, const stepscr_job* job, int64_t T,
                            int64_t offset, stepscr_range* out) {
    *out = stepscr_range{offset + T * job->first_step, offset + T * (job->last_step + 1), {0, 0}};
    if (job->bank != -1 && job->bank != c->bank) {
        zov_log("stepscr: selection of bank %d, bank %d shown -- no edit\n", job->bank, c->bank);
        return 0;
    }
    for (int i = 0; i < 16; i++) {
        if (!(job->pad_mask >> i & 1)) continue;
        const int n = stepjobs_pad_note(c->program, c->bank * 16 + i);
        if (n >= 0 && n < 128) out->notes[n / 64] |= 1ull << (n % 64);
    }
    return (out->notes[0] | out->notes[1]) != 0;
}

void stepscr_pv_rec(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "rec")) return;
    const int64_t T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    if (T <= 0 || L <= 0) return;
    const int pad = job->pad + c.bank * 16;
    const int note = stepjobs_pad_note(c.program, pad);
    int64_t step = job->step;
    // Converts a step of the job's grid to the nearest host step: step 5 at 240 ticks is tick
    // 1200, and with a host step of 480 this gives (1200 + 240) / 480 = 3.
    if (job->step_ticks > 0) step = (job->step_ticks * step + T / 2) / T;
    if (step * T >= L || note < 0 || note > 127) return;
    // Comes before the check for an existing note, so the pad is triggered even when the step is
    // already set and nothing is added.
    if (tseq_trigger_post_vel) tseq_trigger_post_vel(pad, 250, job->velocity);
    host_event e;
    if (stepscr_notes_at_step(&c, note, (int)step, T, &e, 1)) {
        zov_log("stepscr: rec step %d pad %d: already set\n", (int)step, pad + 1);
        return;
    }
    // add_note is given no position, so the cursor has to stand on the step first. It is read
    // back, and if it did not arrive there the job stops without adding a note in the wrong place.
    g_sj.cursor_set(c.controller, step * T);
    if (zov_peek_i32(c.controller + ctl_cursor_step, -1) != step) return;
    g_sj.add_note(c.controller, (uint32_t)pad, 0, job->velocity);
    zov_log("stepscr: rec step %d pad %d note %d: added (vel %.2f)\n", (int)step, pad + 1, note,
            job->velocity);
}

void stepscr_pv_copy(const stepscr_job* job) {
    // Emptied before anything can fail, so that a copy that does not succeed cannot leave the
    // previous contents to be pasted.
    g_clip.count = 0;
    g_cut_refused = 0;
    stepscr_context c;
    const auto& l = stepjobs_link();
    const char* title = job->kind == 2 ? "Cut" : job->kind == 1 ? "Duplicate" : "Copy";
    bool ok = stepjobs_ready(&c, "copy");
    int64_t T = 0;
    if (ok) {
        T = job->step_ticks > 0 ? job->step_ticks : zov_peek_i64(c.controller + ctl_step_ticks, 0);
        ok = T > 0;
    }
    if (ok) {
        const int64_t start = T * job->first_step, end = T * (job->last_step + 1);
        const uint32_t mask = (uint32_t)job->pad_mask & 0xffff;
        // The lowest selected pad becomes offset 0. Mask 0x0050 gives lowest 4, offsets 0 and 2,
        // and a stored source_mask of 0x5.
        const int lowest = mask ? __builtin_ctz(mask) : 0;
        if (job->bank == -1 || job->bank == c.bank) {
            // Two pads can map to the same note. Without this set the second pad would put the
            // same events into the clipboard again.
            uint64_t taken[2] = {0, 0};
            for (int i = lowest; i < 16 && g_clip.count <= k_clip_max; i++) {
                if (!(mask >> i & 1)) continue;
                const int note = stepjobs_pad_note(c.program, c.bank * 16 + i);
                if (note < 0 || note > 127 || (taken[note / 64] >> (note % 64) & 1)) continue;
                taken[note / 64] |= 1ull << (note % 64);
                // The room passed includes the one spare entry, so an oversized selection reaches
                // 513 and is caught below instead of being cut off at 512 unnoticed.
                const int n = stepscr_notes_in_range(&c, note, start, end, g_clip.events + g_clip.count,
                                                     k_clip_max + 1 - g_clip.count);
                for (int k = 0; k < n; k++) g_clip.pad_offset[g_clip.count + k] = (uint8_t)(i - lowest);
                g_clip.count += n;
            }
        } else {
            zov_log("stepscr: copy: selection of bank %d, bank %d shown -- nothing\n", job->bank, c.bank);
        }
        if (g_clip.count > k_clip_max) {
            // A part of the selection would be lost, and a Cut would erase the rest unseen.
            zov_log("stepscr: copy: more than %d notes -- no copy\n", k_clip_max);
            g_clip.count = 0;
            g_cut_refused = job->kind == 2;
            l.pv_copy->store(0);
            context_popup(title, "Too many notes");
            stepjobs_dirty();
            return;
        }
        // From here on the ticks are relative to the selection's start; a paste adds its own start
        // to them.
        for (int k = 0; k < g_clip.count; k++) g_clip.events[k].tick -= start;
        g_clip.span = end - start;
        g_clip.source_start = start;
        g_clip.source_first_pad = lowest;
        g_clip.source_mask = (uint16_t)(mask >> lowest);
        g_clip.source_bank = c.bank;
        g_clip.source_sequence = seq_index(&c);
        zov_log("stepscr: copy pads %04x steps %d..%d: %d notes\n", mask, job->first_step,
                job->last_step, g_clip.count);
    }
    // Also reached when the host was not ready, the step length was invalid or another bank was
    // shown, since each of these leaves the count at 0.
    if (g_clip.count == 0) {
        l.pv_copy->store(0);
        context_popup(title, "Nothing to copy");
    }
    stepjobs_dirty();
}

// job->value picks the mode: 0 asks if the target holds notes, 1 keeps them and skips clashes, 2
// erases them first. The order is fixed: collect targets, ask, erase, probe, add, then probe again
// to restore the remaining fields of each added note.
void stepscr_pv_paste(const stepscr_job* job) {
    const auto& l = stepjobs_link();
    if (g_clip.count == 0 || !l.pv_copy->load()) return;
    stepscr_context c;
    if (!stepjobs_ready(&c, "paste")) return;
    const int64_t T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    const int64_t L = zov_peek_i64(c.controller + ctl_length, 0);
    if (T <= 0 || L <= 0) return;
    const int64_t start = (int64_t)job->step * (job->step_ticks > 0 ? job->step_ticks : T);
    // A mask of 0xffff means the full bank was copied, which fits only from the first pad, so the
    // row is ignored.
    const int d = g_clip.source_mask == 0xffff ? 0 : job->row;
    // True when each note would land where it came from. It blocks the paste only while notes are
    // still there, so after a Cut the same place can be pasted into again.
    const bool on_source = start == g_clip.source_start && seq_index(&c) == g_clip.source_sequence &&
                           c.bank == g_clip.source_bank && d == g_clip.source_first_pad;
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    const uint64_t list = stepjobs_list(&c);
    if (!writer || !list) return;
    if (job->kind && start >= L) {
        context_popup("Duplicate", "Past the end");
        l.pv_copy->store(0);
        stepjobs_dirty();
        return;
    }
    int targets = 0;
    uint64_t target_notes[2] = {0, 0};
    if (d >= 0 && d <= 15) {
        for (int i = 0; i < 16; i++) {
            // Pads that would run past the sixteenth are dropped; they do not carry on into the
            // next bank.
            if (!(g_clip.source_mask >> i & 1) || d + i > 15) continue;
            const int note = stepjobs_pad_note(c.program, c.bank * 16 + d + i);
            if (note >= 0 && note <= 127) target_notes[note / 64] |= 1ull << (note % 64);
        }
        // the target pads' notes in the span, in one walk
        const int64_t to = start + g_clip.span;
        // The walk relies on tick order: the first event at or after `to` ends it. It also ends
        // when g_targets is full.
        stepjobs_walk(list, [&](const host_event& e) {
            if (e.tick >= to) return false;
            if (e.tick >= start && (e.kind & 0xff) == 3 && e.note >= 0 &&
                (target_notes[e.note / 64] >> (e.note % 64) & 1))
                g_targets[targets++] = e;
            return targets < k_clip_max;
        });
    }
    if (targets && on_source) {
        zov_log("stepscr: paste: on the source -- nothing\n");
        return;
    }
    // Nothing has been changed yet at this point. The answer sends the job again from the start,
    // so the targets are collected afresh from the list as it is then.
    if (targets && job->value == 0) {
        g_saved_paste = *job;
        stepjobs_ask_paste("These steps have notes.", paste_check, paste_answer, "stepscr: paste");
        return;
    }
    // The insert position and step length are borrowed for each add below. These are the values
    // put back afterwards.
    const int64_t kept_tick = zov_peek_i64(c.controller + ctl_insert_tick, 0);
    const int64_t kept_T = T;
    host_undo_scope g;
    int open = 0, cleared = 0, added = 0, skipped = 0;
    char name[64];
    stepscr_undo_text(name, &c, "Paste Steps", 0, -1);
    const bool replace_mode = job->value == 2;
    if (replace_mode && targets) {
        // Exactly the span's notes of the target pads: a cursor clear would reach half a step out.
        erase_range r{start, start + g_clip.span, {target_notes[0], target_notes[1]}, 1};
        // Opened before the erase so that the erase and the adds undo together.
        open = stepscr_undo_open(writer, name, &g);
        cleared = stepjobs_count(list, r.to, erase_range_invoke, &r);
        if (cleared) host_erase(writer, list - list_clip_back, &r, erase_range_invoke, name);
    }
    // Where each clipboard note goes; then one walk for the notes already at those ticks and,
    // after the adds, one for the notes the adds made.
    int probes = 0;
    // A note gets state 0 if it falls outside the sequence, above the sixteenth pad or on a pad
    // without a valid note. Only the others are probed.
    for (int k = 0; k < g_clip.count; k++) {
        const int64_t v = start + g_clip.events[k].tick;
        const int off = d + g_clip.pad_offset[k];
        const int w = off <= 15 ? c.bank * 16 + off : -1;
        const int B = w >= 0 ? stepjobs_pad_note(c.program, w) : -1;
        g_paste_pad[k] = (int16_t)w;
        g_paste_note[k] = (int8_t)B;
        g_paste_state[k] = v < 0 || v >= L || w < 0 || B < 0 || B > 127 ? 0 : 1;
        if (g_paste_state[k]) g_probe_index[probes++] = k;
    }
    // stepjobs_probe_notes matches its probes in one walk, so they have to be in tick order. This
    // fills the tick and note arrays from the sorted indices and is used again after the adds.
    auto probe_sort = [&](int n) {
        // in place, ties in clipboard order: the first of two twins is the one added
        std::sort(g_probe_index, g_probe_index + n, [](int a, int b) {
            const int64_t ta = g_clip.events[a].tick, tb = g_clip.events[b].tick;
            return ta != tb ? ta < tb : a < b;
        });
        for (int i = 0; i < n; i++) {
            g_probe_tick[i] = start + g_clip.events[g_probe_index[i]].tick;
            g_probe_note[i] = g_paste_note[g_probe_index[i]];
        }
    };
    probe_sort(probes);
    // In replace mode this runs after the erase, so the erased notes no longer count as found.
    stepjobs_probe_notes(list, g_probe_tick, g_probe_note, probes, g_probe_found, nullptr);
    for (int i = 0; i < probes; i++) {
        // a second clipboard note of the same pitch and tick lands on the first one's add
        bool twin = false;
        for (int j = i - 1; j >= 0 && g_probe_tick[j] == g_probe_tick[i] && !twin; j--)
            twin = g_probe_note[j] == g_probe_note[i] && g_paste_state[g_probe_index[j]] == 1;
        if (g_probe_found[i] || twin) g_paste_state[g_probe_index[i]] = 0;
    }
    auto* ctl = reinterpret_cast<uint8_t*>(c.controller);
    for (int k = 0; k < g_clip.count; k++) {
        const host_event& src = g_clip.events[k];
        const int64_t v = start + src.tick;
        const int w = g_paste_pad[k], B = g_paste_note[k];
        bool skip = g_paste_state[k] == 0;
        // In keep mode a note is also skipped when an existing note of the same pitch rounds to
        // the same step. With T = 240, ticks 950 and 1010 both give step 4 ((950 + 120) / 240 and
        // (1010 + 120) / 240), so the new one is left out.
        if (!skip && !replace_mode && targets) {
            for (int t = 0; t < targets && !skip; t++)
                if (g_targets[t].note == B && (v + T / 2) / T == (g_targets[t].tick + T / 2) / T)
                    skip = true;
        }
        if (skip) {
            g_paste_state[k] = 0;
            skipped++;
            continue;
        }
        // Opened at the first real add, so a paste that skips everything leaves no empty undo
        // entry.
        if (!open) open = stepscr_undo_open(writer, name, &g);
        // add_note takes its position and length from the controller, so the note's exact tick and
        // its own length are written there for the call. Both are put back right after it, so the
        // host's grid does not keep a note's length as its step.
        memcpy(ctl + ctl_insert_tick, &v, 8);
        memcpy(ctl + ctl_step_ticks, &src.length, 8);
        g_sj.add_note(c.controller, (uint32_t)w, 0, src.velocity);
        memcpy(ctl + ctl_insert_tick, &kept_tick, 8);
        memcpy(ctl + ctl_step_ticks, &kept_T, 8);
        g_paste_state[k] = 2;
    }
    // The host's add was given only pad, position, length and velocity. This pass finds each added
    // note in the list and, where it differs, replaces it with the clipboard event moved to the
    // new tick and pitch, which brings the other fields along. A note the host did not add is not
    // found, and so is not counted.
    int made = 0;
    for (int k = 0; k < g_clip.count; k++)
        if (g_paste_state[k] == 2) g_probe_index[made++] = k;
    probe_sort(made);
    stepjobs_probe_notes(list, g_probe_tick, g_probe_note, made, g_probe_found, g_probe_image);
    for (int i = 0; i < made; i++) {
        if (!g_probe_found[i]) continue;
        host_event want = g_clip.events[g_probe_index[i]];
        want.tick = g_probe_tick[i];
        want.note = g_probe_note[i];
        if (!same_event(g_probe_image[i], want)) replace(writer, list, g_probe_image[i], want);
        added++;
    }
    // Closed after the replacements, so that they belong to the same undo entry as the adds.
    if (open) stepjobs_undo_close(&g);
    g_sj.cursor_set(c.controller, kept_tick);
    stepjobs_snapshot();
    l.pv_copy->store(0);
    stepjobs_dirty();
    // Last, so that the line means the paste is over: the copy is spent and B3 duplicates again.
    zov_log("stepscr: paste step %d row %d mode %d: %d cleared, %d added, %d skipped\n", job->step,
            d, job->value, cleared, added, skipped);
}

void stepscr_pv_grid(const stepscr_job* job) {
    stepscr_context c;
    if (!stepjobs_ready(&c, "grid")) return;
    int en = -1;
    const uint64_t tc = stepscr_grid_enum(&c, &en);
    if (!tc) return;
    const int index = job->value;
    if (index < 0 || index > 10 || index == en) return;
    const auto& l = stepjobs_link();
    const bool saved = l.tc_user_saved->load() >= 0;
    // Zoom is wanted but its job has not yet put the user's Time Correct aside. Setting the grid
    // now would make the zoom save this value as the user's own, so the change is left to the zoom
    // job.
    if (!saved && l.zoom->load() && sidecar_save_hooked()) {
        zov_log("stepscr: grid: the zoom swap is not in yet -- it brings %d per bar\n", k_per_bar[index]);
        return;
    }
    // While zoom holds the grid, the new and the old value are both marked as ours before the host
    // call, so either one seen during the change is recognised. Afterwards both marks hold the new
    // value.
    if (saved) {
        l.tc_ours_a->store(index);
        l.tc_ours_b->store(l.tc_zoom_value->load());
    }
    g_sj.set_tc(tc + 8, (uint32_t)index);
    if (saved) {
        l.tc_zoom_value->store(index);
        l.tc_ours_a->store(index);
        l.tc_ours_b->store(index);
    }
    zov_log("stepscr: grid %d -> %d per bar\n", k_per_bar[en], k_per_bar[index]);
    stepjobs_dirty();
}

void stepscr_pv_zoom(const stepscr_job* job) {
    const auto& l = stepjobs_link();
    const int index = job->value;
    stepjobs_ensure();
    // A negative index turns zoom off. With nothing put aside there is nothing to restore.
    if (index < 0) {
        l.zoom_in_host->store(0);
        const int saved = l.tc_user_saved->load();
        if (saved < 0) return;
        const uint64_t tc = l.tc_save_holder->load();
        const int now = tc ? zov_peek_i32(tc + tc_enum, -1) : -1;
        const char* how;
        // The user's value is restored only if the grid still holds what zoom set. Any other value
        // was chosen elsewhere in the meantime and is kept.
        if (now == l.tc_zoom_value->load()) {
            if (now != saved && tc && g_sj.set_tc) g_sj.set_tc(tc + 8, (uint32_t)saved);
            how = "back";
        } else {
            how = "changed elsewhere -- kept";
        }
        zov_log("stepscr: zoom off: Time Correct %d per bar %s\n", saved <= 10 ? k_per_bar[saved] : 0, how);
        // -1 marks each of these as unset; tc_user_saved in particular is what tells the grid and
        // zoom jobs that no value is aside.
        l.tc_user_saved->store(-1);
        l.tc_user->store(-1);
        l.tc_zoom_value->store(-1);
        l.tc_ours_a->store(-1);
        l.tc_ours_b->store(-1);
        stepjobs_dirty();
        return;
    }
    if (!sidecar_save_hooked()) {
        zov_log("stepscr: zoom: no save hook -- the grid stays the Time Correct\n");
        return;
    }
    if (index > 10) return;
    stepscr_context c;
    if (!stepjobs_ready(&c, "zoom")) return;
    int en = -1;
    const uint64_t tc = stepscr_grid_enum(&c, &en);
    if (!tc) return;
    // Done only on entering zoom. Saving again on a change from one zoom level to another would
    // overwrite the user's Time Correct with a zoom value.
    if (l.tc_user_saved->load() < 0) {
        l.tc_holder->store(tc);
        l.tc_save_holder->store(tc);
        l.tc_user_saved->store(en);
        l.tc_user->store(en);
    }
    // The same marking as in the grid job, old and new before the host call. On entry the old
    // value is still -1.
    l.tc_ours_b->store(l.tc_zoom_value->load());
    l.tc_ours_a->store(index);
    if (en != index) g_sj.set_tc(tc + 8, (uint32_t)index);
    l.tc_zoom_value->store(index);
    l.tc_ours_a->store(index);
    l.tc_ours_b->store(index);
    l.zoom_in_host->store(1);
    const int saved = l.tc_user_saved->load();
    zov_log("stepscr: zoom on: %d per bar (Time Correct %d per bar aside)\n", k_per_bar[index],
            saved >= 0 && saved <= 10 ? k_per_bar[saved] : 0);
    stepjobs_dirty();
}

void stepscr_pv_erase_page(const stepscr_job* job) {
    stepscr_context c;
    if (!stepscr_gather(&c)) return;
    const int64_t host_T = zov_peek_i64(c.controller + ctl_step_ticks, 0);
    if (host_T <= 0) return;
    const uint64_t eraser = context_eraser_object();
    const uint64_t writer = eraser ? zov_peek_ptr(eraser + eraser_writer) : 0;
    const uint64_t obj = eraser ? zov_peek_ptr(eraser + eraser_object) : 0;
    const uint64_t clip = obj ? zov_peek_ptr(obj + object_clip) : 0;
    const uint64_t prog = obj ? zov_peek_ptr(obj + object_program) : 0;
    const uint64_t list = stepjobs_list(&c);
    // The eraser's clip and program must be the ones the view shows. Otherwise pads would be
    // looked up in one program while events were erased from another clip, so any mismatch ends
    // the job with the pointers in the log.
    if (!writer || !clip || prog != c.program || !list || list != clip + list_clip_back) {
        zov_log("stepscr: erase page: objects do not match -- no erase (eraser %p cf %p cur %p "
                "clip %p prog %p/%p evlist %p/%p)\n",
                (void*)eraser, (void*)writer, (void*)c.controller, (void*)clip, (void*)prog,
                (void*)c.program, (void*)(clip ? clip + list_clip_back : 0), (void*)list);
        return;
    }
    // A page is 16 steps of the job's grid, moved back by half a host step to take in notes played
    // slightly early. With job steps of 120 and a host step of 240, P is 1920 and page 1 covers
    // 1800 up to 3720.
    const int64_t P = 16 * (job->step_ticks > 0 ? job->step_ticks : host_T);
    erase_page r{P * job->page - host_T / 2, 0, c.program, job->pad + c.bank * 16};
    r.to = r.from + P;
    const int count = stepjobs_count(list, r.to, erase_page_invoke, &r);
    if (count) {
        char name[64];
        stepscr_undo_text(name, &c, "Erase Page", 0, r.pad);
        host_erase(writer, clip, &r, erase_page_invoke, name);
    }
    zov_log("stepscr: erase page %d pad %d: %d events\n", job->page, r.pad + 1, count);
    stepjobs_dirty();
}

void stepscr_pv_seq_select(const stepscr_job* job) {
    stepscr_context c;
    if (!stepscr_gather(&c)) return;
    const uint64_t writer = zov_peek_ptr(c.controller + ctl_writer);
    const uint64_t sequencer = writer ? zov_peek_ptr(writer + writer_sequencer) : 0;
    // The object's first word must be the Sequencer's vtable at its place in the loaded host;
    // seq_select is not called on anything else.
    if (!sequencer || zov_peek_ptr(sequencer) != g_sj.base + sequencer_vt) {
        zov_log("stepscr: SEQ + pad: no Sequencer -- no select\n");
        return;
    }
    const int cur = seq_index(&c);
    int target;
    // Value 1 moves relative to the current sequence and stops at both ends. The lower limit is
    // applied last, so a count of 0 gives target 0 and not -1. Other values take the pad in the
    // shown bank as the sequence itself: bank 1, pad 2 is index 18, logged as B03.
    if (job->value == 1) {
        if (cur < 0) return;
        const int count = zov_peek_i32(c.project + project_sequences, 0);
        target = cur + job->pad;
        if (target > count - 1) target = count - 1;
        if (target < 0) target = 0;
        if (target == cur) return;
    } else {
        target = job->pad + c.bank * 16;
    }
    g_sj.seq_select(sequencer, target, -1, 0, 0);
    zov_log("stepscr: SEQ + %s: sequence %c%02d (from %d)\n", job->value == 1 ? "encoder" : "pad",
            'A' + target / 16, target % 16 + 1, cur);
    stepjobs_dirty();
}

namespace {

// The body of a job type; null for the runner's own types and for bodies not in this build.
void (*body_of(int type))(const stepscr_job*) {
    switch (type) {
    case 3: return stepscr_pv_clear;
    case 4: return stepscr_pv_rec;
    case 5: return stepscr_pv_copy;
    case 6: return stepscr_pv_paste;
    case 7: return stepscr_pv_grid;
    case 8: return stepscr_pv_erase_page;
    case 9: return stepscr_pv_seq_select;
    case 10: return stepscr_tv_erase;
    case 11: return stepscr_tv_nudge;
    case 12: return stepscr_tv_copy;
    case 13: return stepscr_tv_paste;
    case 15: return stepscr_track_automate;
    case 16: return stepscr_tv_delete;
    case 17: return stepscr_tv_edit;
    case 18: return stepscr_tv_rec;
    case 19: return stepscr_pv_zoom;
    case 0: case 1: case 14: return nullptr; // the runner's own
    default: return stepscr_pv_commit_job;
    }
}

} // namespace

int stepscr_job_has_body(int type) { return body_of(type) != nullptr; }

// The host functions in g_sj have to be resolved before a body runs; without a base address the
// job is dropped. The null check covers the runner's own types.
void stepscr_job_body(const stepscr_job* job) {
    stepjobs_ensure();
    if (!g_sj.base) return;
    if (auto* body = body_of(job->type)) body(job);
}
