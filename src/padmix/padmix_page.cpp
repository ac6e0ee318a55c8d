// Pad Mix effect page controls (six parameters on K1-K3 and SHIFT+K1-K3, the wheel on the
// focused one) and the edit job that opens the page, the insert list or an effect screen.
#include "padmix/padmix_ext.h"
#include "padmix/insert.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/log.h"
#include "core/peek.h"
#include "screen/ktake.h"

#include <climits>
#include <cmath>
#include <cstring>

// The Knob FX table row that fits the effect best: the hint, else the one whose presets match
// the current values most, the earlier on a tie.
int pm_best_row(uint64_t fx, uint32_t uid, int hint) {
    int rows[8];
    const uint64_t kfx = context_knobfx_object();
    // A uid of 0 has no rows and ends in -1.
    const int n = uid ? fxmap_rows(kfx, uid, rows, 8) : 0;
    if (n <= 0) return -1;
    for (int i = 0; i < n; i++)
        if (rows[i] == hint) return hint;
    // With a single row, or no way to read presets, there is nothing to compare.
    if (n == 1 || !fxlist_preset) return rows[0];
    const int count = padmix_fx_count(fx);
    // Starting at -1 lets the first row win even with no match, and the strict comparison below
    // keeps the earlier on a tie: scores 2, 5, 5 choose the second row.
    int best = rows[0], best_score = -1;
    for (int i = 0; i < n; i++) {
        fx_pick_item item{uid, rows[i], 0, {}};
        fx_preset_pair pairs[16];
        const int np = fxlist_preset(kfx, &item, pairs, 16);
        int score = 0;
        // A preset value counts when its id is one of the effect's parameters and the current
        // value lies within 0.001 of it.
        for (int k = 0; k < np; k++)
            if ((int)pairs[k].id >= 0 && (int)pairs[k].id < count &&
                std::fabs(padmix_fx_get(fx, (int)pairs[k].id) - pairs[k].value) <= 0.001f)
                score++;
        if (score > best_score) {
            best_score = score;
            best = rows[i];
        }
    }
    return best;
}

namespace {

// The Kill EQ page's knobs edit the published bands through the page's getter and setter.
const eq_knob_ops k_killeq_ops_template{nullptr, padmix_killeq_get, padmix_killeq_set, nullptr};

void page_knob_job(void*) {
    ui_once_begin(g_pj.page_knob);
    int pending[6];
    // Everything pending is taken before the checks, so turns meant for a closed page are dropped,
    // not kept for the next one. A knob turned several times since the last run leaves only its
    // last value, while wheel steps add up.
    for (int i = 0; i < 6; i++) pending[i] = g_pm.page_pending[i].exchange(-1);
    const int wheel = g_pm.page_wheel.exchange(0), wknob = g_pm.page_wheel_knob.load();
    if (!g_pm.page_open.load() || !g_pm.open.load()) return;
    padmix_target t;
    if (!padmix_resolve(g_pm.page_level, &t) || g_pm.page_slot >= pm_slot_count(t.chain)) return;
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)g_pm.page_slot);
    // The slot may hold another effect by the time the job runs. Effect uid, object and pad must
    // still match the page, or the turn would change something the user does not see.
    if (!fx || pm_effect_uid(fx) != g_pm.page_uid || t.object != g_pm.page_object ||
        t.pad != g_pm.page_pad)
        return;
    const uint64_t target = pm_cmd_target();
    // Only track and submix parameters can go through the command target; pad and master values
    // are written to the effect directly.
    const bool take = target && (g_pm.page_level == PM_TRACK || g_pm.page_level == PM_SUBMIX) &&
                      padmix_take_test(target);
    const int count = padmix_fx_count(fx);
    const int mode = g_psvc.param_takeover();
    bool wrote = false;
    for (int i = 0; i < 6; i++) {
        const bool w = i == wknob && wheel != 0;
        const int p = g_pm.page_params[i];
        // Skips a knob with neither a new value nor wheel steps, and one without a valid
        // parameter.
        if ((pending[i] < 0 && !w) || p < 0 || p >= count) continue;
        knob_takeover* rec = pm_page_record(i);
        // A takeover record belongs to one parameter; on a new key it starts afresh.
        if (rec->key != p) ktake_reset(rec, p);
        // Rows 0 and 3 share the first physical knob, 1 and 4 the second, 2 and 5 the third.
        padmix_kshow(i % 3, rec);
        const float cur = padmix_fx_get(fx, p);
        // Unknown steps (and the largest integer) count as continuous.
        int steps = padmix_param_steps(fx, p);
        if (steps < 0 || steps == INT_MAX) steps = 0;
        float nv = cur;
        // While takeover holds the knob back, the current value stays.
        if (pending[i] >= 0 &&
            !ktake_knob(rec, mode, padmix_kphys(i % 3), pending[i], steps, &nv, cur))
            nv = cur;
        if (w) {
            // Five steps lie 0.25 apart, so one wheel step moves 0.25; two steps down from 0.3
            // give -0.2, which becomes 0. A continuous parameter moves about 0.0079 a step.
            const float d = steps >= 2 ? 1.0f / (float)(steps - 1) : 0.007874016f;
            nv = nv + (float)wheel * d;
            nv = nv < 0 ? 0 : (nv > 1 ? 1 : nv);
        }
        // A change this small is not written, so a knob at rest causes no refresh.
        if (std::fabs(nv - cur) < 0.0001f) continue;
        if (take)
            g_ph.set_param(target, t.object, (uint32_t)t.pad,
                           (uint32_t)(0x6000 + g_pm.page_slot * 4096 + p), nv);
        else
            padmix_fx_set(fx, p, nv);
        ktake_wrote(rec, nv);
        // Puts the new value into the page's row at once; the full refresh follows after the loop.
        pm_effect_snapshot_value(i, nv);
        wrote = true;
        if (g_pm.debug.load())
            zov_log("padmix: knob %d param %d %.3f -> %.3f (mode %d, k %d)%s\n", i, p, cur, nv,
                    mode, pending[i], take ? " (take)" : "");
    }
    if (wrote) ui_once_post(g_pj.page_refresh, padmix_effect_page_refresh);
}

} // namespace

void pm_open_effect_page(int level, int slot, uint64_t fx, const padmix_target& t, int hint) {
    char name[32];
    padmix_effect_name(fx, name, sizeof name);
    const uint32_t uid = pm_effect_uid(fx);
    const int row = pm_best_row(fx, uid, hint);
    g_pm.page_level = level;
    g_pm.page_slot = slot;
    g_pm.page_object = t.object;
    g_pm.page_pad = t.pad;
    g_pm.page_uid = uid;
    g_pm.page_row = row;
    pm_effect_snapshot_clear();
    g_pm.toggle_shown.store(-1);
    for (int i = 0; i < 6; i++) {
        // The key -1 matches no parameter, so the first turn of each knob resets its record for
        // the new effect. Pending values go too, or an old turn would reach this effect.
        ktake_reset(pm_page_record(i), -1);
        g_pm.page_pending[i].store(-1);
    }
    for (int k = 0; k < 3; k++) padmix_kshow(k, nullptr);
    g_pm.focus_column.store(0);
    g_pm.page_wheel.store(0);
    pm_page_params params;
    padmix_effect_params(fx, padmix_fx_count(fx), &params);
    for (int i = 0; i < 6; i++) g_pm.page_params[i] = params.index[i];
    // The Kill EQ entry may have loaded something else: only a real Kill EQ gets its knob engine.
    if (killeq_is && killeq_is(fx)) {
        pm_killeq_bands_load(fx);
        // From here on page knobs and wheel go to the Kill EQ engine; 0 in the other branch sends
        // them to page_knob_job.
        g_pm.page_killeq.store(fx);
        if (eq_knobs_open) eq_knobs_open();
        if (eq_spectrum_clear) eq_spectrum_clear();
        zov_log("padmix: Kill EQ page on fx %p\n", (void*)fx);
    } else {
        if (eq_spectrum_clear) eq_spectrum_clear();
        g_pm.page_killeq.store(0);
    }
    g_pm.page_effect = fx;
    // Set after the page's fields are filled, since the knob job relies on them once this is set.
    g_pm.page_open.store(1);
    // The first model at once rather than at the drawing's next fourth pass.
    ui_once_post(g_pj.page_refresh, padmix_effect_page_refresh);
    zov_log("padmix: effect page: %s slot %d \"%s\" (uid 0x%08x, Knob FX row %d)\n",
            pm_level_name(level), slot + 1, name, uid, row);
}

void pm_page_cc(int knob, int value, int shift) {
    if (const uint64_t k = g_pm.page_killeq) {
        eq_knob_ops ops = k_killeq_ops_template;
        ops.target = reinterpret_cast<void*>(k);
        // The engine knows the three knobs as controls 16 to 18 and the wheel as 100.
        eq_knobs_cc(&ops, 16 + knob, value, shift, 0);
        return;
    }
    // SHIFT selects the second half: knob 1 with SHIFT is parameter 4, counted from 0.
    const int i = knob + (shift ? 3 : 0);
    g_pm.page_pending[i].store(value);
    // Holds the column without SHIFT; the wheel adds its own SHIFT when it turns.
    g_pm.focus_column.store(knob);
    kphys_cc(padmix_kphys(knob), knob);
    ui_once_post(g_pj.page_knob, page_knob_job);
}

void pm_page_wheel(int value, int shift) {
    if (const uint64_t k = g_pm.page_killeq) {
        eq_knob_ops ops = k_killeq_ops_template;
        ops.target = reinterpret_cast<void*>(k);
        eq_knobs_cc(&ops, 100, value, shift, 0);
        return;
    }
    // The wheel sends a signed 7-bit step: 1 is one up, 127 is one down.
    const int step = value < 64 ? value : value - 128;
    if (step == 0) return;
    g_pm.page_wheel_knob.store(g_pm.focus_column.load() + (shift ? 3 : 0));
    // Steps add up until the job takes them, and all go to the knob stored last.
    g_pm.page_wheel.fetch_add(step);
    ui_once_post(g_pj.page_knob, page_knob_job);
}


// Kind must be 1 to 3; entry 0 of the tables is only a filler.
void pm_open_effect_screen(int kind) {
    static const uint32_t modes[4] = {0, k_mode_padfx, k_top_flexbeat, k_mode_colorcomp};
    static const char* const names[4] = {"", "Pad FX", "Flex Beat", "Color Comp."};
    const uint64_t m = g_pm.mode_manager.load();
    g_pm.open.store(0);
    if (g_ph.mode_switch) g_ph.mode_switch(m, modes[kind]);
    // Flex Beat shows as a top mode and the other two as base modes; pm_current_screen covers
    // both.
    const uint32_t now = pm_current_screen(m);
    if (now == modes[kind]) {
        // With editing set, the next PAD FX press leads back to Pad Mix. If the screen did not
        // come up, open is set again instead.
        g_pm.editing.store(1);
        zov_log("padmix: %s screen opened from the master\n", names[kind]);
    } else {
        zov_log("padmix: %s screen did not open (mode 0x%x / top 0x%x)\n", names[kind],
                pm_base_mode(m), pm_top_mode(m));
        g_pm.open.store(1);
    }
}

void pm_edit_job(void*) {
    ui_once_begin(g_pj.edit);
    // The job runs later than the button, so Pad Mix may have closed or a question or other screen
    // come up since.
    if (!g_pm.open.load() || g_psvc.question() || pm_screen_kind()) return;
    const int level = g_pm.level.load(), row = g_pm.row.load();
    padmix_target t;
    const uint64_t m = g_pm.mode_manager.load();
    if (!padmix_resolve(level, &t) || row >= pm_slot_count(t.chain) || !m) return;
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)row);
    // An empty slot offers the insert list instead of a page.
    if (!fx) {
        padmix_build_insert_list(level, row, &t);
        return;
    }
    const uint32_t uid = pm_effect_uid(fx);
    if (level <= PM_SUBMIX) {
        // The Color Comp. screen serves tracks and submixes; on a pad the same effect gets the
        // ordinary page.
        if (knobfx_perf_of(uid) == 3 && level >= PM_TRACK) {
            // The object is handed over before the screen opens.
            if (colorcomp_want) colorcomp_want(t.object);
            pm_open_effect_screen(3);
        } else {
            pm_open_effect_page(level, row, fx, t, -1);
        }
        return;
    }
    // On the master, the row that is the Knob FX slot opens FX Select; other rows get their
    // effect's own screen or the page.
    if (knobfx_slot() != row) {
        const int kind = knobfx_perf_of(uid);
        if (kind >= 1 && kind <= 3)
            pm_open_effect_screen(kind);
        else
            pm_open_effect_page(level, row, fx, t, -1);
        return;
    }
    g_pm.open.store(0);
    // Set before the switch here, unlike pm_open_effect_screen, and taken back below when the mode
    // did not arrive.
    g_pm.editing.store(1);
    if (g_ph.mode_switch) g_ph.mode_switch(m, k_mode_fxselect);
    if (pm_base_mode(m) == k_mode_fxselect) {
        zov_log("padmix: FX Select opened from Master row %d\n", row + 1);
    } else {
        zov_log("padmix: FX Select did not open -- edit cancelled\n");
        g_pm.editing.store(0);
        g_pm.open.store(1);
    }
}
