// Pad Mix opening and closing: the PAD FX wrap, opening on a level for other modules, the jump
// from a mixer-view strip to its inserts.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "screen/settings.h"

namespace {

// Passes the press or release on to the host's own PAD FX handler; without a kept handler the
// answer is 0.
uint64_t stock(uint64_t handler, uint64_t flags) {
    return g_ph.padfx_stock ? g_ph.padfx_stock(handler, flags) : 0;
}

// Does nothing without a manager or a kept host function, and reports nothing either way, so
// callers read the mode back to learn whether it changed.
void mode_switch(uint64_t m, uint32_t mode) {
    if (m && g_ph.mode_switch) g_ph.mode_switch(m, mode);
}

// Brings the host to the Riruve screen; 1 when it is there.
int to_riruve(uint64_t m) {
    const uint32_t before = pm_base_mode(m);
    // The base mode alone does not decide: Flex Beat can lie on top of the Riruve screen, and then
    // the switch is made as well.
    if (before != k_mode_riruve || pm_top_mode(m) == k_top_flexbeat) mode_switch(m, k_mode_riruve);
    // The modes are read again because the switch gives no result; callers open nothing on a 0.
    if (pm_base_mode(m) == k_mode_riruve && pm_top_mode(m) != k_top_flexbeat) return 1;
    zov_log("padmix: mode 0x%x did not switch to the Riruve screen -- not opened\n", before);
    return 0;
}

void show_opened(int level, const char* how) {
    // The next generation is asked for and the rebuild posted before open is set, so code that
    // sees open finds both done.
    g_pm.wanted_generation.store(g_pm.generation.load() + 1);
    padmix_post_rebuild();
    g_pm.open.store(1);
    (void)level;
    (void)how;
}

// Closes without returning the host to an earlier mode, for callers that switch the screen
// themselves or leave it to the stock handler. The exchange keeps the log line to real closings.
void close_plain(const char* why) {
    g_pm.newtrack_mode.store(0);
    if (g_pm.open.exchange(0)) zov_log("padmix: closed%s\n", why);
}

void newtrack_job(void*) {
    ui_once_begin(g_pj.newtrack);
    int n = 0;
    // Track 0 matches nothing; the call is made for the count alone.
    pm_track_position(0, &n);
    // With no drum track, or with 16 or more, nothing is created, but the refresh below still
    // runs.
    if (n >= 1 && n <= 15 && newtrack_create) {
        // It answers the drum-track count afterwards (0 when it made none).
        const int count = newtrack_create(n);
        // From 3 tracks an answer of 4 gives 1 made; an answer of 0 gives 0 rather than -3.
        const int made = count > n ? count - n : 0;
        zov_log("padmix: new track %d (%d made)\n", n + 1, made);
    }
    if (trksel_refresh) trksel_refresh();
}

// The release of PAD FX while Pad Mix is open.
void open_release() {
    // The exchange spends the request even when the level or another screen then stops it, so it
    // cannot fire on a later release.
    if (g_pm.newtrack_mode.exchange(0) && g_pm.level.load() == PM_TRACK &&
        pm_screen_gate() == 0) {
        // Making a track changes the host's model: the UI thread does it.
        ui_once_post(g_pj.newtrack, newtrack_job);
    }
    // This release belongs to the press that opened Pad Mix and must not close it again. The flag
    // stays set until the next press clears it.
    if (g_pm.just_opened.load()) return;
    // A pick made during the hold uses up this release; the next one acts normally.
    if (g_pm.picked.exchange(0)) return;
    // One release closes one layer: the list first, then the effect page, then Pad Mix itself.
    // With the list open, page_open is not touched.
    if (g_pm.list_open.exchange(0)) {
        zov_log("padmix: insert list -> Pad Mix (PAD FX)\n");
    } else if (g_pm.page_open.exchange(0)) {
        zov_log("padmix: effect page -> Pad Mix (PAD FX)\n");
    } else {
        pm_close(1);
    }
}

void open_press(uint64_t handler, uint64_t flags, uint64_t m) {
    // On the Pad FX screen the button keeps its stock action, unless that screen was opened from
    // Pad Mix for editing; then the press leads back.
    if (pm_current_screen(m) == k_mode_padfx && !g_pm.editing.load()) {
        stock(handler, flags);
        return;
    }
    // Read before to_riruve changes the modes: closing needs the mode that was there first.
    const uint32_t base_before = pm_base_mode(m), top_before = pm_top_mode(m);
    if (!to_riruve(m)) return;
    g_pm.mode_manager.store(m);
    g_pm.just_opened.store(1);
    g_pm.page_open.store(0);
    g_pm.list_open.store(0);
    // Coming back from an edit keeps level, row, mode_before and elsewhere, so a later close still
    // returns to where Pad Mix was first opened.
    if (g_pm.editing.exchange(0)) {
        show_opened(g_pm.level.load(), "back");
        zov_log("padmix: back from the edit screen\n");
        return;
    }
    g_pm.mode_before.store((int)base_before);
    g_pm.elsewhere.store(base_before != k_mode_riruve);
    const int opens = settings_mixer_opens();
    // Any setting other than 0 or 1 leaves the level last used.
    if (opens == 0) g_pm.level.store(PM_PAD);
    if (opens == 1) g_pm.level.store(PM_CHMIX);
    g_pm.row.store(0);
    // An open EQ screen over Riruve overrides the setting and selects row 4 of the pad level.
    if (base_before == k_mode_riruve && eq_ui_open && eq_ui_open()) {
        g_pm.level.store(PM_PAD);
        g_pm.row.store(4);
    }
    show_opened(g_pm.level.load(), "open");
    zov_log("padmix: opened on %s (from mode 0x%x, top 0x%x)\n", pm_level_name(g_pm.level.load()),
            base_before, top_before);
}

// Opening on a given level for another module.
void show_level(uint64_t m, int level) {
    if (!g_pm.on.load()) return;
    if (!m) m = g_pm.mode_manager.load();
    if (!m) {
        zov_log("padmix: no mode manager yet -- not opened\n");
        return;
    }
    g_pm.mode_manager.store(m);
    // When Pad Mix is already open, mode_before and elsewhere stay as they are; storing them again
    // would replace the mode to return to with Riruve.
    if (!g_pm.open.load()) {
        const uint32_t before = pm_base_mode(m);
        if (!to_riruve(m)) return;
        g_pm.just_opened.store(0);
        g_pm.page_open.store(0);
        g_pm.list_open.store(0);
        g_pm.editing.store(0);
        g_pm.mode_before.store((int)before);
        g_pm.elsewhere.store(before != k_mode_riruve);
    }
    g_pm.page_open.store(0);
    g_pm.list_open.store(0);
    g_pm.level.store(level);
    g_pm.row.store(0);
    show_opened(level, "full");
    zov_log("padmix: opened on the %s level (FULL)\n", pm_level_name(level));
}

void strip_job(void*) {
    ui_once_begin(g_pj.strip);
    const int kind = g_pm.strip_kind.load(), number = g_pm.strip_number.load();
    // Stays -1 until the strip is found, and then nothing on the screen changes.
    int level = -1;
    if (kind == 3) {
        const uint64_t ctx = pm_program_context();
        const uint64_t program = eq_current_program ? eq_current_program() : 0;
        // Pads count from 0, so 0 to 127 are valid; tracks and submixes below count from 1.
        if (ctx && program && number >= 0 && number <= 127 && g_ph.select_pad) {
            g_ph.select_pad(ctx, (uint32_t)number);
            level = PM_PAD;
        }
    } else if (kind == 1) {
        const int count = knobfx_submix_count();
        if (number >= 1 && number <= count) {
            // Strip number 1 becomes submix index 0.
            g_pm.submix.store(number - 1);
            level = PM_SUBMIX;
        }
    } else if (kind == 2) {
        level = PM_MASTER;
    } else if (kind == 0) {
        const uint64_t project = padroute_project();
        uint64_t tracks[k_drum_tracks_max];
        const int n = padroute_drum_tracks(tracks);
        if (project && number >= 1 && number <= n) {
            // The track is selected only when it is not already the current one.
            if (pm_current_track() != tracks[number - 1] && g_ph.select_track)
                g_ph.select_track(project, tracks[number - 1]);
            g_pm.newtrack_mode.store(0);
            level = PM_TRACK;
        }
    }
    zov_log("padmix: inserts of strip %d/%d -> level %d\n", kind, number, level);
    if (level < 0) return;
    g_pm.level.store(level);
    g_pm.row.store(0);
    padmix_post_rebuild();
}

} // namespace

// Closing with the back flag returns the host to the mode Pad Mix was opened from.
void pm_close(int back) {
    g_pm.newtrack_mode.store(0);
    if (!g_pm.open.exchange(0)) return;
    const uint64_t m = g_pm.mode_manager.load();
    // The host goes back only while it is still on the Riruve screen; if it has moved elsewhere,
    // that screen is left alone.
    if (back && g_pm.elsewhere.load() && pm_base_mode(m) == k_mode_riruve) {
        zov_log("padmix: closed%s\n", " (back to the mode before)");
        if (g_ph.mode_return) g_ph.mode_return(m, (uint32_t)g_pm.mode_before.load());
        return;
    }
    zov_log("padmix: closed%s\n", "");
}

uint64_t padmix_padfx_wrap(uint64_t handler, uint64_t flags) {
    if (!g_pm.on.load()) return stock(handler, flags);
    const bool press = flags & 1;
    const uint64_t m = zov_peek_ptr(handler + 48);
    // Kept for paths that have no handler, such as show_level with m 0. An empty read leaves the
    // manager already known.
    if (m) g_pm.mode_manager.store(m);
    const uint64_t known = g_pm.mode_manager.load();
    bool shift = false;
    // A forced press ignores SHIFT, so it cannot be diverted to the shifted action.
    if (!g_pm.force.load()) {
        const uint64_t obj = zov_peek_ptr(handler + 104);
        shift = obj && (zov_peek_u32(obj + 8864, 0) & 1);
    }
    const bool forced = g_pm.force.load() != 0;
    // Cleared only on release, after forced was read, so press and release take the same path.
    if (!press) g_pm.force.store(0);
    const int fmode = g_pm.force_mode.load();
    // A forced mode takes both edges: the press switches, the release clears the request, and the
    // stock handler sees neither.
    if (fmode) {
        if (press && known) {
            g_pm.open.store(0);
            mode_switch(known, (uint32_t)fmode);
        }
        if (!press) g_pm.force_mode.store(0);
        return 0;
    }
    if (shift && known && settings_shift_padfx()) {
        if (press) {
            close_plain("");
            mode_switch(known, k_mode_padfx);
        }
        return 0;
    }
    const int fn = settings_padfx_fn();
    // Function 4 opens Pad Mix, 3 the step edit mode and 6 the input configuration; others stay
    // stock. An open Pad Mix or a running edit goes on whatever the setting says.
    if (!(forced || fn == 4 || g_pm.open.load() || g_pm.editing.load())) {
        if (!known || shift || (fn != 3 && fn != 6)) return stock(handler, flags);
        if (press && fn == 3) {
            if (stepscr_view) stepscr_view(0);
            mode_switch(known, k_mode_stepedit);
        } else if (press) {
            mode_switch(known, k_mode_inputcfg);
        }
        return 0;
    }
    if (!known || shift) {
        if (press) close_plain("");
        return stock(handler, flags);
    }
    if (g_pm.open.load()) {
        // While open, the press only arms the button; closing waits for the release, which a pick
        // during the hold can use up.
        if (press)
            g_pm.just_opened.store(0);
        else
            open_release();
        return 0;
    }
    if (press) open_press(handler, flags, known);
    return 0;
}

void padmix_force() { g_pm.force.store(1); }
void padmix_force_mode(int mode) { g_pm.force_mode.store(mode); }
void padmix_show_master(uint64_t m) { show_level(m, PM_MASTER); }

void padmix_show_track(uint64_t track) {
    // Off, Pad Mix does not open: it must not leave the track changed either.
    if (!g_pm.on.load()) return;
    const uint64_t project = padroute_project();
    if (track && project && track != pm_current_track() && g_ph.select_track)
        g_ph.select_track(project, track);
    show_level(0, PM_TRACK);
}

// Only stores the request and posts the job. A second call before the job runs replaces the first.
void padmix_inserts(int kind, int number) {
    if (!g_pm.on.load()) return;
    g_pm.strip_kind.store(kind);
    g_pm.strip_number.store(number);
    ui_once_post(g_pj.strip, strip_job);
}
