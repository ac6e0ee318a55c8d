// Pad Mix buttons: the pages' button rows, the PAD FX hold with its pad and wheel picks, the
// pick colours, and the jobs and question the buttons start.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"

#include <cstring>

namespace {

// Routes button notes and pad hits for the Pad Mix pages and leaves work on the host to posted
// UI-thread jobs. padmix_note tries its layers in a fixed order: pending releases, the PAD FX
// screens, the PAD FX hold, then the insert list, the effect page, the mixer views and main_page.
// A nonzero return means the event is used up, and consume also marks the note so that its release
// is swallowed. While the hold allows picking, pads lead to pick_job and wheel steps to step_job,
// which both end by refreshing the LEDs and the snapshot. The REMOVE question stores its target in
// g_pm until the answer turns it into a claimed action.
int consume(int note) {
    g_pm.release_marks[note].store(1);
    return 1;
}

void b2swap_job(void*) {
    ui_once_begin(g_pj.b2swap);
    // Read again here, as the screen may have changed between the press and this job; state 0
    // means that neither screen is up any more.
    const int state = pm_padfx_state();
    const uint64_t m = g_pm.mode_manager.load();
    if (state == 1 && g_ph.mode_switch) {
        g_ph.mode_switch(m, k_mode_padfx);
        zov_log("padmix: B2 %s\n", "Flex Beat -> Pad FX");
    } else if (state != 0 && g_ph.mode_switch) {
        g_ph.mode_switch(m, k_top_flexbeat);
        zov_log("padmix: B2 %s\n", "Pad FX -> Flex Beat");
    } else {
        zov_log("padmix: B2 %s\n", "(screen gone)");
    }
}

void rename_job(void*) {
    ui_once_begin(g_pj.rename);
    const uint64_t m = g_pm.mode_manager.load();
    const uint64_t project = padroute_project();
    // The conditions of the press are tested again, because a question, another screen or the
    // closing of Pad Mix can come before the job runs.
    if (!g_pm.open.load() || g_psvc.question() || pm_screen_kind() || !m || !project) return;
    const int level = g_pm.level.load();
    uint64_t track = 0;
    if (level == PM_SUBMIX) {
        // A submix resolves to a program, while renaming needs a track, hence the lookup from
        // program to track.
        padmix_target t;
        if (padmix_resolve(PM_SUBMIX, &t) && trkname_track_of_program)
            track = trkname_track_of_program(t.object);
        if (track && trkname_open) trkname_open(m, track, 1);
    } else if (level == PM_TRACK) {
        const uint64_t cur = pm_current_track();
        // The current track counts only if it has a nonzero position; otherwise nothing opens and
        // the miss is logged.
        if (pm_track_position(cur, nullptr)) track = cur;
        if (track && trkname_open) trkname_open(m, track, 0);
    }
    if (!track) zov_log("padmix: rename: no %s track found\n", pm_level_name(level));
}

// The PadBankControls bank the pads show (0-7), or -1 when it cannot be read.
int pad_bank() {
    const uint64_t pb = g_psvc.padbank();
    const uint64_t obj = pb ? zov_peek_ptr(pb + 264 + 56) : 0;
    const uint32_t bank = obj ? zov_peek_u32(obj + 344, 0xffffffffu) : 0xffffffffu;
    return bank < 8 ? (int)bank : -1;
}

void pick_job(void*) {
    ui_once_begin(g_pj.pick);
    // Takes the pick and clears it in one step, so it is handled once. If two pads were hit before
    // the job ran, the later one wins.
    const int pad = g_pm.pick_pad.exchange(-1);
    if (pad < 0 || pad > 15 || !pm_pick_ok()) return;
    const int level = g_pm.level.load();
    if (level == PM_SUBMIX) {
        const int count = knobfx_submix_count();
        if (pad < count) {
            g_pm.submix.store(pad);
            zov_log("padmix: pick submix %d\n", pad + 1);
        }
    } else if (level == PM_TRACK) {
        uint64_t tracks[k_drum_tracks_max];
        const int n = padroute_drum_tracks(tracks);
        const uint64_t project = padroute_project();
        if (pad < n && tracks[pad] != pm_current_track() && project && g_ph.select_track) {
            g_ph.select_track(project, tracks[pad]);
            zov_log("padmix: pick track %d\n", pad + 1);
        }
    } else {
        const uint64_t ctx = pm_program_context();
        const uint64_t program = eq_current_program ? eq_current_program() : 0;
        if (ctx && program && g_ph.select_pad) {
            const int bank = pad_bank();
            // The pad hit is 0-15 within the bank: pad index 4 with bank 2 gives 4 + 32 = 36,
            // logged as C05. An unreadable bank counts as bank A.
            const int abs = bank >= 0 ? pad + 16 * bank : pad;
            g_ph.select_pad(ctx, (uint32_t)abs);
            zov_log("padmix: pick pad %c%02d\n", 'A' + (bank >= 0 ? bank : 0), pad + 1);
        }
    }
    // Runs even when the pick changed nothing, so the LEDs and the page match the real selection
    // again.
    pm_refresh_colours_job(nullptr);
    padmix_post_rebuild();
}

void step_job(void*) {
    ui_once_begin(g_pj.step);
    // Collects the wheel steps gathered since the last run and resets them in one go: three clicks
    // before the job arrive as one step of 3, and clicks during the job are kept for the next.
    const int steps = g_pm.wheel_steps.exchange(0);
    if (steps == 0 || !pm_pick_ok()) return;
    const int level = g_pm.level.load();
    if (g_pm.debug.load()) {
        const int bank = pad_bank();
        zov_log("padmix: step %+d, bank %c\n", steps, 'A' + (bank >= 0 ? bank : 0));
    }
    if (level == PM_SUBMIX) {
        const int count = knobfx_submix_count();
        if (count >= 1) {
            int cur = g_pm.submix.load();
            if (cur < 0 || cur >= count) cur = 0;
            int next = cur + steps;
            next = next < 0 ? 0 : (next > count - 1 ? count - 1 : next);
            g_pm.submix.store(next);
            zov_log("padmix: step submix -> %d\n", next + 1);
        }
    } else if (level == PM_TRACK) {
        uint64_t tracks[k_drum_tracks_max];
        const int n = padroute_drum_tracks(tracks);
        const uint64_t cur = pm_current_track();
        // e is the index of the current track, or n when it is not among the drum tracks; in that
        // case no track is selected and the new-track position is not entered.
        int e = n;
        for (int i = 0; i < n; i++)
            if (tracks[i] == cur) e = i;
        const bool found = e < n;
        // Position n, one past the last track, stands for "new track", and newtrack_mode remembers
        // being there, since the host still has a real track selected.
        const int pos = g_pm.newtrack_mode.load() ? n : e;
        // The new position is offered while there are fewer than 16 tracks. With 3 tracks and the
        // last one current (index 2), +1 gives 3: the mode is set and no track is selected. A step
        // of -1 then returns to 2, which is still the current track, so the mode is just cleared.
        const int max = n < 16 ? n : n - 1;
        int next = pos + steps;
        next = next < 0 ? 0 : (next > max ? max : next);
        g_pm.newtrack_mode.store(next == n && found ? 1 : 0);
        if (found && next < n && next != e) {
            const uint64_t project = padroute_project();
            if (project && g_ph.select_track) g_ph.select_track(project, tracks[next]);
        }
        if (found && next != pos)
            zov_log("padmix: step track %d -> %d%s\n", pos + 1, next + 1,
                    next == n ? " (new)" : "");
    } else {
        const uint64_t ctx = pm_program_context();
        // An unreadable pad number turns into -1 and stops the step. Otherwise the result is held
        // within 0-127 and crosses banks freely: 15 + 1 = 16 moves from A16 to B01.
        const int pad = ctx ? (int)zov_peek_u32(ctx + 1280, 0xffffffffu) : -1;
        const uint64_t program = eq_current_program ? eq_current_program() : 0;
        if (pad >= 0 && program && g_ph.select_pad) {
            int next = pad + steps;
            next = next < 0 ? 0 : (next > 127 ? 127 : next);
            if (next != pad) {
                g_ph.select_pad(ctx, (uint32_t)next);
                zov_log("padmix: step pad %d -> %d\n", pad + 1, next + 1);
            }
        }
    }
    pm_refresh_colours_job(nullptr);
    padmix_post_rebuild();
}

// Copies one row under the model mutex and returns whether it holds an effect. count is set in
// every case, but out is left unfilled for a row outside 0-3, such as the EQ row 4, so callers
// must test the result first.
int snapshot_row(int row, padmix_row_info* out, int* count) {
    zov_guard g(g_pm.model_mutex);
    *count = g_pm.snap.slot_count;
    if (row < 0 || row >= 4) return 0;
    *out = g_pm.snap.rows[row];
    return row < g_pm.snap.slot_count && out->present;
}


int remove_check() { return g_pm.open.load() && !g_psvc.question(); }

void remove_question() {
    const int row = g_pm.row.load();
    padmix_row_info r;
    int count = 0;
    padmix_snapshot s;
    padmix_snapshot_copy(&s);
    if (!snapshot_row(row, &r, &count)) return;
    if (g_psvc.dialog_open()) return;
    const int level = g_pm.level.load();
    // The answer comes later, when the selection may have moved, so the target is noted now.
    // action_job compares object, pad and uid with what it then finds in the slot.
    g_pm.q_level = level;
    g_pm.q_row = row;
    g_pm.q_object = s.object;
    g_pm.q_pad = s.pad;
    g_pm.q_uid = r.uid;
    snprintf(g_pm.q_label, sizeof g_pm.q_label, "%d %s", row + 1, r.name);
    // 0 is a plain insert; 1 to 4 index the tables below and arise on the Master level alone. The
    // Knob FX slot is known by its position, the others by their effect uid. A result outside the
    // tables is treated as a plain insert.
    int kind = 0;
    if (level == PM_MASTER) {
        if (knobfx_slot() == row)
            kind = 4;
        else             kind = knobfx_perf_of(r.uid);
        if (kind < 0 || kind > 4) kind = 0;
    }
    static const char* const caps[5] = {"", "PAD FX", "FLEX BEAT", "COLOR COMP.", "KNOB FX"};
    static const char* const names[5] = {"", "Pad FX", "Flex Beat", "Color Comp.", "Knob FX"};
    // Static, because the request keeps pointers to these texts after this function has returned.
    static char title[40], line1[48];
    dialog_request q{};
    q.check = remove_check;
    q.answer = padmix_remove_answer;
    q.b3_highlight = 1;
    if (kind == 0) {
        q.title = "DELETE INSERT";
        q.line1 = g_pm.q_label;
        q.line2 = "will be removed.";
        q.line3 = "Undo brings it back.";
        q.b3_label = "Do It!";
    } else {
        // Drops a closing full stop before the question mark: "COLOR COMP." gives "REMOVE COLOR
        // COMP?".
        int len = (int)strlen(caps[kind]);
        if (len && caps[kind][len - 1] == '.') len--;
        snprintf(title, sizeof title, "REMOVE %.*s?", len, caps[kind]);
        snprintf(line1, sizeof line1, "%s will be removed", names[kind]);
        q.title = title;
        q.line1 = line1;
        q.line2 = "and saves CPU. Get it back";
        q.line3 = "with UNDO or add it again.";
        q.b2_label = "Use Hidden";
        q.b2_toggles = 1;
        q.alt1 = "Effect stays on the Master,";
        q.alt2 = "but not in an insert slot.";
        q.alt3 = "Not loaded by other models.";
        q.b3_label = "Remove";
    }
    g_psvc.dialog_ask(&q);
}

void leave_for_eq() {
    g_pm.open.store(0);
    zov_log("padmix: EQ row -> EQ page\n");
    if (eq_ui_goto) eq_ui_goto();
}

// Buttons of the four main levels, and B1/B2 level changes for the mixer views too. Returns 1 when
// used, 0 to let the note through, and -1 when a mixer view is up and the note is not a level
// change.
int main_page(int note, int shift, int level, int gate) {
    if (note >= 12 && note <= 14 && gate == 1) return 0;
    if ((note == 12 || note == 13) && !shift) {
        // B1 cycles Pad, Track, Submix, Master and back to Pad ((3 + 1) % 4 = 0), and leaves a
        // mixer view for Pad. B2 goes from a main level to Ch. Mixer and then alternates between
        // the two mixer views.
        int next;
        if (note == 12)
            next = level >= PM_CHMIX ? PM_PAD : (level + 1) % 4;
        else
            next = level <= PM_MASTER ? PM_CHMIX : (level == PM_CHMIX ? PM_PADMIX : PM_CHMIX);
        g_pm.level.store(next);
        // Row 4 is the EQ row, which exists on the Pad level alone; after a level change the
        // selection falls back to the last insert slot.
        if (g_pm.row.load() == 4) g_pm.row.store(3);
        if (next == PM_SUBMIX) g_pm.follow_sound.store(1);
        padmix_post_rebuild();
        zov_log("padmix: B%d -> %s\n", note == 12 ? 1 : 2, pm_level_name(next));
        return consume(note);
    }
    if (level >= PM_CHMIX) return -1;
    const int row = g_pm.row.load();
    // B1 without shift has returned above, so this is shift + B1, rename. It is swallowed even
    // when the gate keeps the rename from starting.
    if (note == 12) {
        if (gate == 0) {
            if (level == PM_PAD && trkname_pad_post) trkname_pad_post();
            if (level == PM_TRACK || level == PM_SUBMIX) ui_once_post(g_pj.rename, rename_job);
        }
        return consume(note);
    }
    if (note == 13) return consume(note);
    if (note == 14) {
        if (shift)
            remove_question();
        else if (pm_eq_row_selected())
            leave_for_eq();
        else
            ui_once_post(g_pj.edit, pm_edit_job);
        return consume(note);
    }
    if (note == 54 || note == 55) {
        if (shift) return 0;
        // The step of -1 or +1 is not checked here; do_move refuses one that leaves the chain. An
        // empty row still uses up the button.
        if (pm_row_has_effect(row))
            padmix_claim(PM_ACT_MOVE, level, row, note == 54 ? -1 : 1, 0, 0, 0);
        return consume(note);
    }
    // On a row with an effect this toggles it; on an empty slot it does what B3 does.
    if (note == 111) {
        if (pm_eq_row_selected())
            leave_for_eq();
        else if (pm_row_has_effect(row))
            padmix_claim(PM_ACT_TOGGLE, level, row, 0, 0, 0, 0);
        else
            ui_once_post(g_pj.edit, pm_edit_job);
        return consume(note);
    }
    return 0;
}

} // namespace

void pm_post_step() { ui_once_post(g_pj.step, step_job); }

// Both the snapshot's level and the current one must be Pad: after a level change the snapshot
// still describes the old level until it is rebuilt.
int pm_eq_row_exists() {
    zov_guard g(g_pm.model_mutex);
    return g_pm.snap.eq_flag && g_pm.snap.slot_count == 4 && g_pm.snap.level == PM_PAD &&
           g_pm.level.load() == PM_PAD;
}

int pm_eq_row_selected() { return g_pm.row.load() == 4 && pm_eq_row_exists(); }

int pm_row_has_effect(int row) {
    padmix_row_info r;
    int count;
    return snapshot_row(row, &r, &count);
}

void pm_refresh_colours_job(void*) {
    ui_once_begin(g_pj.colours);
    if (!pm_pick_ok()) {
        // leds_on is cleared only if the override was really taken off, so after a failure the
        // next call tries again.
        if (g_pm.leds_on.load() && g_psvc.led_override(nullptr)) g_pm.leds_on.store(0);
        return;
    }
    uint32_t c[16] = {};
    const int level = g_pm.level.load();
    if (level == PM_PAD) {
        const uint64_t ctx = pm_program_context();
        const int sel = ctx ? (int)zov_peek_u32(ctx + 1280, 0xffffffffu) : -1;
        // Shows the bank of the selected pad: pad 37 lies in bank 2, and index 37 - 32 = 5 gets
        // the bright colour. With no readable pad it shows the first bank.
        const int bank = sel >= 0 ? sel / 16 : 0;
        const uint64_t track = pm_current_track();
        const uint64_t program = track ? zov_peek_ptr(track + 3000) : 0;
        const bool drum = pm_drum_program(program);
        for (int i = 0; i < 16; i++) {
            const int pad = bank * 16 + i;
            if (pad == sel)
                c[i] = 0xFF7600;
            else if (drum && g_ph.pad_test && g_ph.pad_test(program, (uint32_t)pad))
                c[i] = 0x061E28;
        }
    } else if (level == PM_TRACK) {
        const bool nt = g_pm.newtrack_mode.load();
        const int n = trkmute_pick_rgb ? trkmute_pick_rgb(c, nt ? 0 : pm_current_track()) : 0;
        // The pad after the last track stands for the new one. The test on n keeps the write
        // inside c when all 16 pads are tracks.
        if (nt && n <= 15 && n >= 0) c[n] = 0x00FF00;
        if (g_pm.debug.load())
            zov_log("padmix: track LEDs %06x %06x %06x %06x %06x %06x %06x %06x (%d tracks)\n",
                    c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], n);
    } else {
        const int count = knobfx_submix_count();
        for (int i = 0; i < 16 && i < count; i++)
            c[i] = i == g_pm.submix.load() ? 0xA000FF : 0x100019;
    }
    g_pm.leds_on.store(g_psvc.led_override(c) ? 1 : 0);
}

int padmix_note(int note, int velocity, int shift) {
    if (!g_pm.on.load() || note < 0 || note >= 128) return 0;
    const bool press = velocity != 0;
    // The release of a press that was used up here is swallowed too, even if the page has closed
    // meanwhile, so others do not see a release without its press. The exchange clears the mark
    // for the next press.
    if (!press && g_pm.release_marks[note].exchange(0)) return 1;
    // Stands before the test for an open Pad Mix, because it belongs to the Pad FX and Flex Beat
    // screens.
    if (press && note == 13 && !shift) {
        const int st = pm_padfx_state();
        if (st == 1 || st == 2) {
            ui_once_post(g_pj.b2swap, b2swap_job);
            return consume(note);
        }
    }
    if (press && note == 14 && !shift && pm_padfx_state() == 2) {
        if (padfxfix_toggle) padfxfix_toggle();
        return consume(note);
    }
    if (note == 1) {
        if (press && !shift) {
            // hold is set last, so whoever sees it set also finds the time, picked and
            // newtrack_mode of this press and not of the one before.
            g_pm.hold_ms.store(pm_now_ms());
            g_pm.picked.store(0);
            g_pm.newtrack_mode.store(0);
            g_pm.hold.store(1);
        } else if (!press) {
            // A hold longer than 300 ms counts as a pick even if no pad was hit; a 250 ms tap
            // leaves picked as it was.
            if (g_pm.hold.load() && pm_now_ms() - g_pm.hold_ms.load() > 300) g_pm.picked.store(1);
            g_pm.hold.store(0);
        }
        // Passed on in both directions, so the PAD FX button's own handler still gets its press
        // and release.
        return 0;
    }
    const bool open = g_pm.open.load();
    const int level = g_pm.level.load();
    if (press && note == 35 && g_pm.hold.load() && open && level <= PM_SUBMIX &&
        !g_psvc.question() && pm_screen_kind() == 0)
        return consume(note);
    if (!open || !press) return 0;
    // Closes Pad Mix but lets the note through, so the mode button still does its own work.
    if (note == 6 || note == 36 || note == 75) {
        g_pm.open.store(0);
        zov_log("padmix: closed by a mode button\n");
        return 0;
    }
    const int gate = pm_screen_gate();
    if (gate == 3) return 0;
    const bool b = note >= 12 && note <= 14;
    // The list comes before the effect page and the levels: while it is open it decides over the
    // buttons, and B1 closes just the list.
    if (g_pm.list_open.load()) {
        if (b && gate == 1) return 0;
        if (note == 12 && !shift) {
            g_pm.list_open.store(0);
            zov_log("padmix: insert list -> Pad Mix (B1)\n");
            return consume(note);
        }
        if ((note == 14 && !shift) || note == 111) {
            pm_list_choose();
            return consume(note);
        }
        if (b) return consume(note);
        if (note == 54 || note == 55) return shift ? 0 : consume(note);
        return 0;
    }
    if (g_pm.page_open.load()) {
        if (b && gate == 1) return 0;
        if (note == 12 && !shift) {
            g_pm.page_open.store(0);
            zov_log("padmix: effect page -> Pad Mix (B1)\n");
            return consume(note);
        }
        if (note == 14 && !shift) {
            // Names the page's own effect in full, so action_job refuses the toggle if that slot
            // has come to hold something else.
            padmix_claim(PM_ACT_TOGGLE, g_pm.page_level, g_pm.page_slot, 0, g_pm.page_object,
                         g_pm.page_pad, g_pm.page_uid);
            return consume(note);
        }
        if (b) return consume(note);
        if (note == 54 || note == 55) return shift ? 0 : consume(note);
        if (note == 111) {
            if (g_pm.page_killeq) {
                if (eq_focus_step) eq_focus_step(shift);
            } else {
                // Cycles three columns; adding 2 modulo 3 is one step back: from 0 to 2, then (2 +
                // 2) % 3 = 1.
                g_pm.focus_column.store((g_pm.focus_column.load() + (shift ? 2 : 1)) % 3);
            }
            return consume(note);
        }
        return 0;
    }
    // Unshifted B1 and B2 are kept from the mixer views, since main_page uses them to change level
    // and they are the way out.
    if (level >= PM_CHMIX && !((note == 12 || note == 13) && !shift)) {
        const int r = mixview_note ? mixview_note(level == PM_CHMIX ? 1 : 2, note, shift, gate) : 0;
        return r ? consume(note) : 0;
    }
    const int r = main_page(note, shift, level, gate);
    return r < 0 ? 0 : r;
}

int padmix_pad(int pad, int pressed, int released) {
    if (!g_pm.on.load() || pad < 0 || pad > 15) return 0;
    const uint32_t bit = 1u << pad;
    if (pressed && pm_pick_ok()) {
        // Remembers that this pad's press was taken, so its later events are swallowed even when
        // the hold has ended before the pad is let go.
        g_pm.pad_mask.fetch_or(bit);
        g_pm.picked.store(1);
        // Stored before the post, so the job finds this pad when it runs.
        g_pm.pick_pad.store(pad);
        ui_once_post(g_pj.pick, pick_job);
        return 1;
    }
    if (g_pm.pad_mask.load() & bit) {
        if (released) g_pm.pad_mask.fetch_and(~bit);
        return 1;
    }
    return 0;
}

void padmix_remove_answer(int answer) {
    // Other answers leave the insert as it is. The claim carries the target noted when the
    // question was asked, not the present selection.
    if (answer != 2 && answer != 3) return;
    padmix_claim(answer == 3 ? PM_ACT_DELETE : PM_ACT_HIDE, g_pm.q_level, g_pm.q_row, 0,
                 g_pm.q_object, g_pm.q_pad, g_pm.q_uid);
}
