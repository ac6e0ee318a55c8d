// The Export page over the Project Save/Load screen: opening with B3, its rows and their values,
// the keys and knobs on it, and the list of sequences that have something to render.
#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "files/export_state.h"
#include "screen/dialog.h"
#include "screen/settings.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace export_field;

// Host entry points, filled from one base address by export_take_host. render_done differs:
// export_init later replaces it with the pointer the hook gives back.
export_host g_xh;
uint64_t g_export_base;
// Page state shared by the note and knob handlers, the page thread and the UI jobs, hence the
// atomics. The rows are plain data: they are filled in export_list_sequences and published by a
// release store to ready.
export_page_state g_xp;

namespace {

export_services g_svc;
std::atomic<int> g_start_thread{1};
std::atomic<int> g_use_svc{0};

// A zero base gives a null pointer instead of a small bogus address, so the null tests before the
// calls still work.
template <typename F> void take(F& slot, uint64_t base, uint64_t off) {
    slot = base ? reinterpret_cast<F>(base + off) : nullptr;
}

void* page_thread(void*);

void list_job(void*) { export_list_sequences(); }
void build_job(void*) { export_build_jobs(); }

// Leaves running alone: the page also closes when an export starts, and that chain has to go on.
void close_page() {
    g_xp.open.store(0);
    g_xp.picker_open.store(0);
    g_xp.picker_request.store(0);
    export_redraw();
}

// ready is cleared before the page shows and before the list job is posted, so rows from an
// earlier visit are not offered as current. Until the job has run, the sequence row reads "..."
// and B3 cannot start an export.
void open_page() {
    g_xp.picker_open.store(0);
    g_xp.picker_request.store(0);
    g_xp.top.store(0);
    g_xp.cursor.store(0);
    g_xp.ready.store(0);
    g_xp.k1_last.store(-1);
    g_xp.open.store(1);
    ui_job_post(list_job);
    export_redraw();
}

// The cursor row's kind, or -1 when the list has no such row.
int cursor_kind() {
    int list[11];
    const int n = export_rows(list);
    const int c = g_xp.cursor.load();
    return c >= 0 && c < n ? list[c] : -1;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

} // namespace

// ---- services ----

void export_set_services_for_test(const export_services* s) {
    if (s) g_svc = *s;
    g_use_svc.store(s ? 1 : 0);
}

// The choice is made per field: a test may replace one query and leave the rest null, and those
// still reach the real functions.
#define EXPORT_SVC(field, real) (g_use_svc.load() && g_svc.field ? g_svc.field : real)
uint64_t export_q_screen(uint64_t vt) { return EXPORT_SVC(screen_object, context_screen_object)(vt); }
int export_q_question() { return EXPORT_SVC(question_active, context_question_active)(); }
int export_q_other(uint64_t o) { return EXPORT_SVC(other_screen_active, context_other_screen_active)(o); }
uint64_t export_q_visible_other(uint64_t o) { return EXPORT_SVC(visible_screen, context_visible_screen)(o); }
int export_q_note_repeat() { return EXPORT_SVC(note_repeat_active, context_note_repeat_active)(); }
int export_q_knob_fx() { return EXPORT_SVC(knob_fx_active, context_knob_fx_active)(); }
uint64_t export_q_sequencer() { return EXPORT_SVC(sequencer, context_sequencer_object)(); }
int export_q_dialog(const dialog_request* r) { return EXPORT_SVC(dialog_ask, dialog_ask)(r); }
#undef EXPORT_SVC

// Zero stands both for a screen that is not found and for one whose bit 1 at 0xa8 is clear, so
// callers need one test.
uint64_t export_save_screen() {
    const uint64_t s = export_q_screen(export_off::save_load_vt);
    if (!s || !(zov_peek_u32(s + 0xa8, 0) & 2)) return 0;
    return s;
}

// Says what lies over the Save/Load screen: -1 no such screen, 0 nothing, 1 note repeat, 2 knob
// FX, 3 a question or something else. The order matters: a question or another visible screen wins
// over note repeat and knob FX, which let some keys and knobs through to the page.
int export_view_mode() {
    const uint64_t s = export_save_screen();
    if (!s) return -1;
    if (export_q_question()) return 3;
    if (!export_q_other(s)) return 0;
    if (export_q_visible_other(s)) return 3;
    if (export_q_note_repeat()) return 1;
    if (export_q_knob_fx()) return 2;
    return 3;
}

// A count, not a flag: a reader that compares it with the last value it saw notices a change
// without having to reset anything.
void export_redraw() { g_xp.redraw.fetch_add(1); }

void export_take_host(uint64_t base) {
    using namespace export_off;
    g_export_base = base;
    take(g_xh.start_render, base, start_render);
    take(g_xh.render_done, base, render_done);
    take(g_xh.settings_make, base, settings_make);
    take(g_xh.settings_free, base, settings_free);
    take(g_xh.set_int_prop, base, set_int_prop);
    take(g_xh.set_int, base, set_int);
    take(g_xh.set_bool, base, set_bool);
    take(g_xh.set_path, base, set_path);
    take(g_xh.clear[0], base, clear_a);
    take(g_xh.clear[1], base, clear_b);
    take(g_xh.clear[2], base, clear_c);
    take(g_xh.string_make, base, string_make);
    take(g_xh.path_make, base, path_make);
    take(g_xh.destroy, base, destroy);
    take(g_xh.switch_mode, base, switch_mode);
    take(g_xh.show_message, base, show_message);
    take(g_xh.select_sequence, base, select_sequence);
    take(g_xh.track_data, base, track_data);
}

// ---- start-up ----

void export_init(uint64_t base) {
    // A second call must not wrap render_done again, or export_done_wrap would end up calling
    // itself through the saved pointer.
    if (g_xp.on.load()) return;
    export_take_host(base);
    void* stock = zov_hook_wrap(base + export_off::render_done,
                                reinterpret_cast<void*>(export_done_wrap), "export_done");
    if (!stock) {
        zov_log("export: done wrap failed -- Export off\n");
        return;
    }
    // From here g_xh.render_done leads to the host's own function. The address export_take_host
    // stored there is now hooked and would lead back into export_done_wrap.
    g_xh.render_done = reinterpret_cast<decltype(g_xh.render_done)>(stock);
    // Set after the hook is in place, because the note and knob handlers refuse everything while
    // it is 0. A failed hook therefore leaves the page unreachable.
    g_xp.on.store(1);
    if (g_start_thread.load() && zov_thread_start(page_thread, nullptr, "export") != 0)
        zov_log("export: no page thread\n");
    zov_log("export: init\n");
}

void export_test_threads(int start) { g_start_thread.store(start); }

// Puts page and chain back to their starting values without a hook or a thread, so a test can
// drive the passes itself. With a zero base the page stays off.
void export_test_start(uint64_t base) {
    export_take_host(base);
    g_xp.on.store(base ? 1 : 0);
    g_xp.open.store(0);
    g_xp.picker_open.store(0);
    g_xp.picker_request.store(0);
    g_xp.running.store(0);
    g_xp.ready.store(0);
    g_xp.row_count.store(0);
    g_xp.selected.store(0);
    g_xp.cursor.store(0);
    g_xp.top.store(0);
    g_xp.k1_last.store(-1);
    for (auto& c : g_xp.consumed) c.store(0);
    g_xc.back_to.store(-1);
    g_xc.switch_to.store(-1);
    g_xc.switch_match.store(0);
    g_xc.switch_miss.store(0);
    g_xc.exists_answer.store(0);
    g_xc.job_count = 0;
    g_xc.next = 0;
    g_xc.current = -1;
    g_xc.muted_count = 0;
    g_xc.open_render.store(0);
    g_xc.waits_for_mode.store(0);
    g_xc.modes.store(0);
    g_xc.has_copy = 0;
    g_xc.mix_ok = 0;
}

namespace {
void* page_thread(void*) {
    // The pause comes after the pass, so passes are 30 ms apart plus the time each one takes.
    for (;;) {
        export_page_pass();
        usleep(30000);
    }
    return nullptr;
}
} // namespace

// ---- rows ----

int export_rows(int* list) {
    int n = 0;
    auto add = [&](int kind) {
        if (list) list[n] = kind;
        n++;
    };
    add(0);
    add(1);
    add(2);
    add(3);
    if (settings_export(EXPORT_MIX)) add(5);
    add(4);
    add(6);
    add(7);
    if (settings_export(EXPORT_STEMS)) add(8);
    add(9);
    add(10);
    return n;
}

void export_row_value(int kind, char* out, size_t size) {
    if (!out || size == 0) return;
    // An unknown kind leaves this empty string.
    out[0] = 0;
    auto on_off = [&](int i) { snprintf(out, size, "%s", settings_export(i) ? "On" : "Off"); };
    switch (kind) {
    case 0: {
        const int n = g_xp.row_count.load();
        const int sel = g_xp.selected.load();
        if (!g_xp.ready.load(std::memory_order_acquire)) {
            snprintf(out, size, "...");
        } else if (n <= 0 || sel < 0 || sel >= n) {
            snprintf(out, size, "None");
        } else {
            char label[96];
            export_sequence_label(&g_xp.rows[sel], label, sizeof label);
            snprintf(out, size, "%.24s (%d bars)", label, g_xp.rows[sel].bars);
        }
        break;
    }
    case 1: snprintf(out, size, "Bar %d", g_xp.start_bar.load()); break;
    case 2: snprintf(out, size, "Bar %d", g_xp.end_bar.load()); break;
    case 3: on_off(EXPORT_MIX); break;
    case 4: on_off(EXPORT_STEMS); break;
    case 5: on_off(EXPORT_MASTER_FX); break;
    case 6: {
        const int t = settings_export(EXPORT_TAIL);
        if (t)
            snprintf(out, size, "%d s", t);
        else
            snprintf(out, size, "Off");
        break;
    }
    case 7: {
        char dir[k_export_path];
        const int exists = export_folder(dir, sizeof dir);
        // Shows the last folder name, so a path ending in "/Export" on the card reads "SD:
        // Export", with " (missing)" added when the folder is not there. A storage root, or a path
        // ending in a slash, shows as "/".
        const char* last = strrchr(dir, '/');
        const char* part = last ? last + 1 : dir;
        if (!part[0] || strcmp(dir, fpick_root(dir)) == 0) part = "/";
        snprintf(out, size, "%s%s%s", fpick_is_ext(dir) ? "SD: " : "Int: ", part,
                 exists ? "" : " (missing)");
        break;
    }
    case 8: snprintf(out, size, "%s", settings_export(EXPORT_SAME) ? "Same" : "Subfolder"); break;
    case 9: {
        static const char* const k_bpm[] = {"Off", "Mixdown", "Mix + Stems"};
        // The clamp keeps a stored setting outside 0..2 from reading past the table.
        snprintf(out, size, "%s", k_bpm[clamp(settings_export(EXPORT_BPM), 0, 2)]);
        break;
    }
    case 10: snprintf(out, size, "\"%s\"", settings_export(EXPORT_SEP) ? "_" : " - "); break;
    default: break;
    }
}

// wrap is 1 for the key, which cycles past the ends, and 0 for the knob, which stops at them. The
// on/off rows ignore both delta and wrap: each step flips them.
void export_row_step(int kind, int delta, int wrap) {
    switch (kind) {
    case 0: {
        const int n = g_xp.row_count.load();
        if (!g_xp.ready.load(std::memory_order_acquire) || n <= 0) break;
        // With 5 sequences and row 4 selected, a step of +1 gives 5, which becomes 0 with wrap and
        // stays 4 without.
        int s = g_xp.selected.load() + delta;
        if (s < 0) s = wrap ? n - 1 : 0;
        if (s > n - 1) s = wrap ? 0 : n - 1;
        g_xp.selected.store(s);
        // The old range may not fit the new sequence, so it goes back to the whole of it.
        g_xp.start_bar.store(1);
        g_xp.end_bar.store(g_xp.rows[s].bars);
        break;
    }
    case 1: {
        const int end = g_xp.end_bar.load();
        // The start stays within 1..end. With end at bar 8, a step up from 8 gives 1 with wrap and
        // 8 without.
        int v = g_xp.start_bar.load() + delta;
        if (v <= 0) v = wrap ? end : 1;
        if (v > end) v = wrap ? 1 : end;
        g_xp.start_bar.store(v);
        break;
    }
    case 2: {
        const int start = g_xp.start_bar.load();
        const int n = g_xp.row_count.load();
        const int sel = g_xp.selected.load();
        int bars = g_xp.ready.load(std::memory_order_acquire) && sel >= 0 && sel < n
                       ? g_xp.rows[sel].bars
                       : 1;
        // Keeps the upper limit from falling below the start, so start..bars holds one bar at
        // least even while the list is not ready and bars is 1.
        if (bars < start) bars = start;
        int v = g_xp.end_bar.load() + delta;
        if (v < start) v = wrap ? bars : start;
        if (v > bars) v = wrap ? start : bars;
        g_xp.end_bar.store(v);
        break;
    }
    case 3:
    case 4: {
        const int self = kind == 3 ? EXPORT_MIX : EXPORT_STEMS;
        const int other = kind == 3 ? EXPORT_STEMS : EXPORT_MIX;
        // Turning Mix off while Stems is off switches Stems on in the same step, so a chain has
        // something to render.
        const int v = settings_export(self) ? 0 : 1;
        settings_set_export(self, v);
        // The two are never both off.
        if (!v) settings_set_export(other, 1);
        break;
    }
    case 5: settings_set_export(EXPORT_MASTER_FX, settings_export(EXPORT_MASTER_FX) ? 0 : 1); break;
    case 8: settings_set_export(EXPORT_SAME, settings_export(EXPORT_SAME) ? 0 : 1); break;
    case 10: settings_set_export(EXPORT_SEP, settings_export(EXPORT_SEP) ? 0 : 1); break;
    case 6: {
        int v = settings_export(EXPORT_TAIL) + delta;
        if (v < 0) v = wrap ? 10 : 0;
        if (v > 10) v = wrap ? 0 : 10;
        settings_set_export(EXPORT_TAIL, v);
        break;
    }
    case 7:
        // Knob steps come with wrap 0, so turning the knob on this row does not open the folder
        // picker.
        if (wrap) g_xp.picker_request.store(1);
        break;
    case 9: {
        int v = settings_export(EXPORT_BPM) + delta;
        if (v < 0) v = wrap ? 2 : 0;
        if (v > 2) v = wrap ? 0 : 2;
        settings_set_export(EXPORT_BPM, v);
        break;
    }
    default: return;
    }
    export_redraw();
}

// ---- input ----

int export_note(int note, int velocity, int shift) {
    if (note < 0 || note > 127 || !g_xp.on.load()) return 0;
    // A release is taken if its press was taken, even when the page has closed in between;
    // otherwise the host would see a release without a press. The exchange also clears the mark
    // for the next press.
    if (velocity == 0) return g_xp.consumed[note].exchange(0) ? 1 : 0;

    if (!g_xp.open.load()) {
        // While a chain is running the page does not open, so its settings and range cannot be
        // changed under the renders.
        if (note != 14 || shift || g_xp.running.load()) return 0;
        const int mode = export_view_mode();
        if (mode != 0 && mode != 2) return 0;
        open_page();
        g_xp.consumed[note].store(1);
        return 1;
    }

    const int mode = export_view_mode();
    // The Save/Load screen has gone away under the page: close it and let the host have the note.
    if (mode < 0) {
        close_page();
        return 0;
    }
    if (export_q_question() || mode == 3) return 0;
    if (mode == 1 && note != 111) return 0;

    int handled = 0;
    if (g_xp.picker_open.load()) {
        if (fpick_note(&g_xp.picker, note)) {
            export_redraw();
            handled = 1;
        }
    } else {
        switch (note) {
        case 12:
            close_page();
            handled = 1;
            break;
        case 13: handled = 1; break;
        case 14: {
            handled = 1;
            char dir[k_export_path];
            if (!export_folder(dir, sizeof dir)) {
                // Without a folder there is nowhere to write, so the press asks for the picker
                // instead of starting.
                g_xp.picker_request.store(2);
                break;
            }
            if (!g_xp.ready.load(std::memory_order_acquire) || g_xp.row_count.load() <= 0) break;
            int idle = 0;
            // Taking running from 0 to 1 in one step lets a single press start the chain; a second
            // one finds 1 and does nothing.
            if (!g_xp.running.compare_exchange_strong(idle, 1)) break;
            close_page();
            // If the job cannot be posted nobody else would clear running, and the page could not
            // be opened again.
            if (ui_job_post(build_job) != 0) g_xp.running.store(0);
            break;
        }
        case 111: {
            handled = 1;
            const int kind = cursor_kind();
            if (kind >= 0) export_row_step(kind, 1, 1);
            break;
        }
        default: break;
        }
    }
    if (handled) g_xp.consumed[note].store(1);
    return handled;
}

// Controller 100 sends relative turns, with values from 64 up meaning backwards: 1 is +1 and 127
// is -1. Controller 16 sends an absolute position from 0 to 127.
int export_cc(int controller, int value) {
    if (!g_xp.on.load() || !g_xp.open.load()) return 0;
    if (export_q_question()) return 0;
    const int mode = export_view_mode();
    if (mode < 0 || mode == 3) return 0;
    if (mode == 2 && controller != 100) return 0;

    if (g_xp.picker_open.load()) {
        if (controller == 100) {
            fpick_turn(&g_xp.picker, value < 64 ? value : value - 128);
            export_redraw();
            return 1;
        }
        // The knob is swallowed without effect, or it would change the row hidden under the
        // picker.
        return controller == 16 ? 1 : 0;
    }

    if (controller == 100) {
        const int d = value < 64 ? value : value - 128;
        const int n = export_rows(nullptr);
        const int c = clamp(g_xp.cursor.load() + d, 0, n - 1);
        g_xp.cursor.store(c);
        int top = g_xp.top.load();
        if (c < top) top = c;
        // Seven rows are visible. With top at 0, moving to row 9 makes top 3, showing rows 3 to 9.
        if (c > top + 6) top = c - 6;
        g_xp.top.store(top);
        // Forgets the knob position, so the first value after a move becomes a new reference and
        // does not change the new row.
        g_xp.k1_last.store(-1);
        export_redraw();
        return 1;
    }
    if (controller == 16) {
        const int pos = clamp(value, 0, 127);
        const int last = g_xp.k1_last.load();
        if (last < 0) {
            g_xp.k1_last.store(pos);
            return 1;
        }
        const int moved = pos - last;
        // A step needs 4 positions of travel: from 60, 63 does nothing and 64 steps once. The ends
        // count with less travel, so the last steps can still be reached. However far the knob
        // moved, it is one step, and the reference moves along.
        if (pos != last && (moved >= 4 || moved <= -4 || pos == 0 || pos == 127)) {
            const int kind = cursor_kind();
            if (kind >= 0) export_row_step(kind, moved > 0 ? 1 : -1, 0);
            g_xp.k1_last.store(pos);
        }
        return 1;
    }
    return 0;
}

// ---- the sequence list (UI thread) ----

uint64_t export_sequence_of(uint64_t project, int slot) {
    // Zero for a missing project, a slot outside the host's count or an unreadable array, so a
    // stale slot number does not read past the array.
    if (!project || slot < 0) return 0;
    const int count = (int)zov_peek_u32(project + prj_seq_count, 0);
    if (slot >= count) return 0;
    const uint64_t array = zov_peek_ptr(project + prj_seqs);
    return array ? zov_peek_ptr(array + 8 * (uint64_t)slot) : 0;
}

namespace {
bool track_has_events(uint64_t sequence, uint64_t track) {
    if (!g_xh.track_data || !sequence || !track) return false;
    const uint64_t data = g_xh.track_data(sequence, track, 0);
    return data && zov_peek_ptr(data + data_events) != 0;
}
} // namespace

void export_list_sequences() {
    const uint64_t project = padroute_project();
    uint64_t tracks[k_drum_tracks_max];
    const int tn = project ? padroute_drum_tracks(tracks) : 0;
    // The host keeps 128 sequences; a larger count is a torn or stale word, and every slot
    // costs safe reads on the UI thread.
    constexpr uint32_t k_slots_max = 256;
    const uint32_t count = project ? zov_peek_u32(project + prj_seq_count, 0) : 0;
    const int slots = (int)(count > k_slots_max ? k_slots_max : count);
    if (count > k_slots_max)
        zov_log("export: sequence count %u -- only the first %d slots read\n", count, slots);
    const uint64_t array = slots ? zov_peek_ptr(project + prj_seqs) : 0;
    const uint64_t current = project ? zov_peek_ptr(project + prj_current) : 0;
    int n = 0, selected = 0, sel_idx = -1;
    for (int slot = 0; array && slot < slots && n < k_export_rows_max; slot++) {
        const uint64_t seq = zov_peek_ptr(array + 8 * (uint64_t)slot);
        if (!seq) continue;
        bool events = false;
        // One drum track with events is enough, so the search stops at the first. Sequences
        // without any are left out of the list.
        for (int t = 0; t < tn && !events; t++) events = track_has_events(seq, tracks[t]);
        if (!events) continue;
        export_sequence_row& r = g_xp.rows[n];
        // Skipped slots make row numbers differ from slots, so the row keeps the sequence's own
        // index.
        r.index = (int32_t)zov_peek_u32(seq + seq_index, (uint32_t)slot);
        r.bars = (int32_t)zov_peek_u32(seq + seq_bars, 1);
        if (r.bars < 1) r.bars = 1; // a range needs one bar at least
        r.name[0] = 0;
        char name[64] = {};
        const uint64_t text = zov_peek_ptr(seq + seq_name);
        if (text && zov_peek_mem(text, name, 63) != 0) {
            // A short string near the end of readable memory: take it byte by byte.
            for (int i = 0; i < 63; i++)
                if (zov_peek_mem(text + i, &name[i], 1) != 0 || !name[i]) {
                    name[i] = 0;
                    break;
                }
        }
        name[63] = 0;
        memcpy(r.name, name, sizeof r.name);
        // If the current sequence has no events it has no row, and selected stays at row 0.
        if (seq == current) {
            selected = n;
            sel_idx = r.index;
        }
        n++;
    }
    zov_log("export: %d sequence(s) with events of %d slots, current %p at row %d (idx %d)\n", n,
            slots, reinterpret_cast<void*>(current), selected, sel_idx);
    g_xp.row_count.store(n);
    g_xp.selected.store(selected);
    g_xp.start_bar.store(1);
    g_xp.end_bar.store(n > 0 ? g_xp.rows[selected].bars : 1);
    // The release store comes last: whoever loads ready as 1 with acquire also sees the finished
    // rows, count and range.
    g_xp.ready.store(1, std::memory_order_release);
    export_redraw();
}
