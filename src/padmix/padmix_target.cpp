// Pad Mix start-up, the resolution of a level to its host objects, and the model snapshot.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "files/sidecar.h"
#include "screen/overlay.h"
#include "screen/settings.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns the current Pad Mix level into host addresses, builds the model the screen shows for it,
// and starts the feature. padmix_resolve fills a target with the object, strip, insert chain and
// parameter ids; pm_rebuild_job reads the host through it into a local snapshot, stores that under
// model_mutex and then raises the generation for readers to compare. padmix_init keeps the host
// pointers, wraps the PAD FX handler and starts the drawing thread, and sets g_pm.on last.
// live_rows is the callback of four overlay rows and answers 1 for an open screen of kind 2 or
// lower in the riruve base mode, with no question up.
int live_rows() {
    const uint64_t m = g_pm.mode_manager.load();
    if (!g_pm.open.load() || pm_base_mode(m) != k_mode_riruve || !g_psvc.riruve_mode() ||
        g_psvc.question())
        return 0;
    const int kind = pm_screen_kind();
    return kind <= 2;
}

// The function type comes from the slot itself. A base of 0 gives null instead of a small bogus
// address, which is what tests such as the one on g_ph.insert_count look for.
template <typename F> void keep(F*& slot, uint64_t base, uint64_t off) {
    slot = base ? reinterpret_cast<F*>(base + off) : nullptr;
}

// padfx_stock is not set here, because it comes from the hook wrap in padmix_init or from the
// caller of padmix_test_start.
void keep_host(uint64_t base) {
    keep(g_ph.set_param, base, pm_off::set_param);
    keep(g_ph.fx_move, base, pm_off::fx_move);
    keep(g_ph.select_pad, base, pm_off::select_pad);
    keep(g_ph.select_track, base, pm_off::select_track);
    keep(g_ph.route_set, base, pm_off::route_set);
    keep(g_ph.mode_switch, base, pm_off::mode_switch);
    keep(g_ph.mode_return, base, pm_off::mode_return);
    keep(g_ph.insert_count, base, pm_off::insert_count);
    keep(g_ph.insert_effect, base, pm_off::insert_effect);
    keep(g_ph.insert_enabled, base, pm_off::insert_enabled);
    keep(g_ph.pad_test, base, pm_off::pad_test);
    keep(g_ph.automode_set, base, pm_off::automode_set);
}

// Works in place and keeps the length: a two-byte UTF-8 character becomes two dots.
void clean(char* s) {
    for (; *s; s++)
        if ((unsigned char)*s < 32 || (unsigned char)*s > 126) *s = '.';
}

// A name "Track " followed by digits and nothing else is the host's default.
bool default_track_name(const char* name) {
    // The test of name[6] turns down a bare "Track ", which the digit loop would accept because it
    // finds nothing to check. "Track 07" passes, "Track 7b" does not.
    if (strncmp(name, "Track ", 6) != 0 || !name[6]) return false;
    for (const char* p = name + 6; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

float read_float(uint64_t at, float dflt) {
    float v;
    return zov_peek_mem(at, &v, 4) == 0 ? v : dflt;
}

} // namespace

// Text stays empty for a track without a position. A level other than pad, track and submix gets
// "Master".
void pm_level_title(int level, const padmix_target& t, char* out, int size) {
    out[0] = 0;
    if (level == PM_PAD) {
        const int pad = t.pad;
        char name[40] = {};
        if (trkname_pad_name) trkname_pad_name(t.object, pad, name, sizeof name);
        // Sixteen pads share a bank letter: pad 37 gives 'A' + 2 and 37 % 16 + 1, so it starts
        // with "C06".
        if (name[0])
            snprintf(out, size, "%c%02d %s", 'A' + pad / 16, pad % 16 + 1, name);
        else
            snprintf(out, size, "Pad %c%02d", 'A' + pad / 16, pad % 16 + 1);
    } else if (level == PM_TRACK) {
        const uint64_t track = pm_current_track();
        const int p = pm_track_position(track, nullptr);
        if (p == 0) return;
        char name[40];
        pm_track_name(track, name, sizeof name);
        // A default name gives way to the position, since the two numbers can differ: "Track 12"
        // in position 3 reads "Track 03".
        if (!name[0] || default_track_name(name)) {
            snprintf(out, size, "Track %02d", p);
        } else {
            char s[8] = {};
            if (track_short)
                track_short(p, s, sizeof s);
            else
                snprintf(s, sizeof s, "T%02d", p);
            snprintf(out, size, "%s %s", s, name);
        }
    } else if (level == PM_SUBMIX) {
        const int count = knobfx_submix_count();
        const int i = g_pm.submix.load();
        // An index outside the current count falls back to Submix 1, so the title still carries a
        // number.
        const int n = i >= 0 && i < count ? i + 1 : 1;
        char name[40] = {}, def[16];
        snprintf(def, sizeof def, "Submix %d", n);
        const uint64_t track =
            trkname_track_of_program ? trkname_track_of_program(t.object) : 0;
        if (track) pm_track_name(track, name, sizeof name);
        if (name[0] && strcmp(name, def) != 0)
            snprintf(out, size, "Sub%d %s", n, name);
        else
            snprintf(out, size, "%s", def);
    } else {
        snprintf(out, size, "Master");
    }
}

namespace {

// Moves the Submix page to the submix the current pad is routed to. The exchange comes first, so a
// request is used up even when another level is showing.
void follow_sound() {
    if (!g_pm.follow_sound.exchange(0) || g_pm.level.load() != PM_SUBMIX) return;
    padmix_target t;
    if (!padmix_resolve(PM_PAD, &t)) return;
    const uint64_t instr = t.strip;
    uint32_t type = zov_peek_u32(instr + 1264, 0), index = zov_peek_u32(instr + 1268, 0);
    // The pair (0, 0) on the instrument, which is also what unreadable memory gives, hands the
    // choice to the program's own route.
    if (type == 0 && index == 0) {
        type = zov_peek_u32(t.object + 1384, 0);
        index = zov_peek_u32(t.object + 1388, 0);
    }
    const int count = knobfx_submix_count();
    // Type 1 is a submix route and its index counts from 0: (1, 2) opens Submix 3 if there are at
    // least three.
    if (type == 1 && (int)index < count && (int)index != g_pm.submix.load()) {
        g_pm.submix.store((int)index);
        zov_log("padmix: Submix page follows the sound -> submix %d\n", (int)index + 1);
    }
}

} // namespace

// Returns non-zero once the chain is found and, for a pad, its number is in range. Fields filled
// before a failure stay in out, so a caller must test the result before using them.
int padmix_resolve(int level, padmix_target* out) {
    if (!out) return 0;
    *out = padmix_target{};
    // Values for the levels other than PM_PAD, which puts its own in place of all four further
    // down.
    out->pad = 257;
    out->load_base = 320;
    out->enable_base = 326;
    out->volume_id = 7;
    if (level == PM_PAD || level == PM_TRACK || level == PM_CHMIX || level == PM_PADMIX) {
        const uint64_t program = eq_current_program ? eq_current_program() : 0;
        if (!pm_drum_program(program)) return 0;
        out->object = program;
        if (level == PM_PAD) {
            const uint64_t instr = eq_current_instr ? eq_current_instr() : 0;
            const uint64_t ctx = pm_program_context();
            // A missing context and an unreadable field both give -1 (0xffffffff as a signed
            // number), which the range test below turns down.
            out->pad = ctx ? (int32_t)zov_peek_u32(ctx + 1528, 0xffffffffu) : -1;
            out->strip = instr;
            out->chain = instr ? zov_peek_ptr(instr + 2320) : 0;
            out->load_base = 1105;
            out->enable_base = 1146;
            out->volume_id = 518;
            return out->chain && out->pad >= 0 && out->pad < 128;
        }
        // The track, CHMIX and PADMIX levels share the program's own strip and chain; PM_PAD alone
        // goes through an instrument.
        out->strip = program + 120;
        out->chain = zov_peek_ptr(program + 2440);
        return out->chain != 0;
    }
    if (level == PM_SUBMIX) {
        const int count = knobfx_submix_count();
        const int i = g_pm.submix.load();
        // An index outside the count leaves the object 0 and fails the call, unlike the title,
        // which falls back to Submix 1.
        out->object = i >= 0 && i < count ? knobfx_submix(i) : 0;
    } else if (level == PM_MASTER) {
        out->object = knobfx_master();
    } else {
        return 0;
    }
    if (!out->object) return 0;
    out->strip = out->object + 120;
    out->chain = zov_peek_ptr(out->object + 2440);
    return out->chain != 0;
}

// Tries the sources in order: Kill EQ, the performance effects, the table row, the effect's own
// name. The "?" is written first and stays when the object cannot be read or no source answers.
void padmix_effect_name(uint64_t effect, char* out, int size) {
    if (size <= 0) return;
    snprintf(out, size, "?");
    if (!effect || !zov_peek_ptr(effect)) return;
    if (killeq_is && killeq_is(effect)) {
        snprintf(out, size, "Kill EQ");
        return;
    }
    const uint32_t uid = pm_effect_uid(effect);
    const int kind = knobfx_perf_of(uid);
    static const char* const perf[4] = {nullptr, "Pad FX", "Flex Beat", "Color Comp."};
    if (kind >= 1 && kind <= 3) {
        snprintf(out, size, "%s", perf[kind]);
        return;
    }
    // Of two rows for one effect the one its values fit names it; without a table row, the
    // effect's own descriptor name.
    const int row = pm_best_row(effect, uid, -1);
    if (row >= 0 && row <= 27) {
        snprintf(out, size, "%s", fxfilter_name(row));
    } else {
        char own[64] = {};
        if (!padmix_fx_name(effect, own, sizeof own)) return;
        snprintf(out, size, "%s", own);
    }
    clean(out);
}

int pm_mute_group_of_pad(uint64_t program, int pad) {
    // While commit_ms is set for this same pad, the committed value wins over the host's, so a
    // snapshot built in that time already shows the chosen group.
    if (g_pm.commit_ms.load() && g_pm.commit_program.load() == program &&
        g_pm.commit_pad.load() == pad)
        return g_pm.commit_value.load();
    return hostcall_mute_group(program, pad);
}

void pm_rebuild_job(void*) {
    ui_once_begin(g_pj.rebuild);
    // Must run before the target is resolved, because it can change g_pm.submix, which
    // padmix_resolve and the title read.
    follow_sound();
    padmix_snapshot s{};
    // -1 stands for unknown or not applicable; the branches below overwrite what the level really
    // has.
    s.gain = s.volume = s.zone = -1.0f;
    s.midi_channel = s.mute_group = -1;
    const int level = g_pm.level.load();
    s.level = level;
    padmix_target t;
    // There is no target yet, so only the title is filled: with n = 4 it reads "Track 05+".
    if (level == PM_TRACK && g_pm.newtrack_mode.load()) {
        int n = 0;
        pm_track_position(0, &n);
        snprintf(s.title, sizeof s.title, "Track %02d+", n + 1);
    } else if (padmix_resolve(level, &t)) {
        pm_level_title(level, t, s.title, sizeof s.title);
        s.object = t.object;
        s.pad = t.pad;
        s.gain = read_float(t.strip + 2220, -1.0f);
        const float v = read_float(t.strip + 2304, -1.0f);
        // Volumes outside 0 to 1 count as unknown, and so does a NaN, since both comparisons fail
        // for it.
        s.volume = v >= 0.0f && v <= 1.0f ? v : -1.0f;
        const int pos = level == PM_PAD ? pm_track_position(pm_current_track(), nullptr) : 0;
        outroute_name(t.strip, pos, s.output, sizeof s.output);
        // Compares the levels by size, so the numeric order of their constants matters here.
        if (level <= PM_TRACK) s.zone = outroute_zone(level == PM_PAD, t.strip);
        if (level == PM_PAD) {
            s.mute_group = pm_mute_group_of_pad(t.object, t.pad);
            s.group_range = 32;
        } else if (level == PM_SUBMIX) {
            const int count = knobfx_submix_count();
            const int i = g_pm.submix.load();
            s.mute_group = sidecar_submixgrp(i >= 0 && i < count ? i + 1 : 1);
            s.group_range = 8;
        } else if (level == PM_TRACK) {
            char name[64];
            pm_track_name(pm_current_track(), name, sizeof name);
            // The sidecar is asked by track name, so an unnamed track keeps -1 for both values.
            if (name[0]) {
                s.midi_channel = sidecar_midich(name);
                s.mute_group = sidecar_mutegrp(name);
            }
            s.group_range = 8;
        }
        const int full = g_ph.insert_count ? (int)g_ph.insert_count(t.chain) : 0;
        s.slot_count = pm_slot_count(t.chain);
        s.eq_flag = level == PM_PAD && full >= 4 && settings_kill_eq();
        // Only the master has a Knob FX slot (-1 when it has none).
        const int kslot = level == PM_MASTER ? knobfx_slot() : -1;
        for (int i = 0; i < s.slot_count; i++) {
            // slot_count is used as an index into s.rows, so pm_slot_count has to stay within that
            // array.
            padmix_row_info& r = s.rows[i];
            const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)i);
            r.present = fx != 0;
            if (!fx) continue;
            r.enabled = g_ph.insert_enabled ? (int)(g_ph.insert_enabled(t.chain, i) & 1) : 0;
            r.uid = pm_effect_uid(fx);
            char name[32];
            padmix_effect_name(fx, name, sizeof name);
            // For kind 3 the host's enabled bit is not enough: parameter 5, read through the
            // effect's virtual table, must also be below 0.5. Without that function the 1.0 set
            // here makes the row show as off.
            if (r.enabled && knobfx_perf_of(r.uid) == 3 && g_ph.insert_effect) {
                float p5 = 1.0f;
                const uint64_t vt = zov_peek_ptr(fx);
                const uint64_t get = vt ? zov_peek_ptr(vt + 128) : 0;
                if (get) p5 = reinterpret_cast<float (*)(uint64_t, int)>(get)(fx, 5);
                r.enabled = p5 < 0.5f;
            }
            if (i == kslot)
                snprintf(r.name, sizeof r.name, "(Knob FX) %s", name);
            else
                snprintf(r.name, sizeof r.name, "%s", name);
        }
        // Names the fifth to eighth inserts, which the four visible slots leave out, as in
        // "Hidden: A, B".
        if (level == PM_MASTER && s.slot_count == 4 && full >= 5) {
            size_t len = 0;
            for (int i = 4; i < full && i < 8; i++) {
                const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)i);
                if (!fx) continue;
                char name[32];
                padmix_effect_name(fx, name, sizeof name);
                len += snprintf(s.hidden + len, sizeof s.hidden - len, "%s%s%s",
                                len ? ", " : "Hidden: ", i == kslot ? "(Knob FX) " : "", name);
                // snprintf returns the length it wanted, so len can pass the buffer size; going on
                // would make size - len wrap to a huge number.
                if (len >= sizeof s.hidden) break;
            }
        }
    }
    {
        zov_guard g(g_pm.model_mutex);
        g_pm.snap = s;
    }
    // Raised after the store, so a reader that sees the new number copies this model or a later
    // one.
    g_pm.generation.fetch_add(1);
}

void padmix_post_rebuild() { ui_once_post(g_pj.rebuild, pm_rebuild_job); }

void padmix_snapshot_copy(padmix_snapshot* out) {
    if (!out) return;
    zov_guard g(g_pm.model_mutex);
    *out = g_pm.snap;
}

uint32_t padmix_snapshot_generation() { return g_pm.generation.load(); }

void padmix_test_start(uint64_t base, uint64_t (*stock)(uint64_t, uint64_t)) {
    // Every flag back to its load value; the mutex stays as it is (never held here).
    g_pm.open = 0;
    g_pm.editing = 0;
    g_pm.level = 0;
    g_pm.row = 0;
    g_pm.submix = 0;
    g_pm.mode_manager = 0;
    g_pm.mode_before = -1;
    g_pm.elsewhere = g_pm.just_opened = g_pm.list_open = g_pm.page_open = 0;
    g_pm.hold = g_pm.picked = g_pm.newtrack_mode = g_pm.follow_sound = 0;
    g_pm.force = g_pm.force_mode = g_pm.shift = 0;
    g_pm.leds_on = 0;
    g_pm.pad_mask = 0;
    g_pm.pick_pad = -1;
    g_pm.wheel_steps = 0;
    for (auto& r : g_pm.release_marks) r = 0;
    g_pm.k1_req = g_pm.k3_req = g_pm.grp_req = k_no_request;
    g_pm.midi_value = -1;
    g_pm.commit_ms = 0;
    g_pm.commit_program = 0;
    g_pm.action_busy = 0;
    g_pm.list_chosen = -1;
    for (auto& p : g_pm.page_pending) p = -1;
    g_pm.page_wheel = 0;
    g_pm.toggle_shown = -1;
    g_pm.spectrum_source = g_pm.page_killeq = 0;
    for (auto& c : g_pm.band_changed) c = 0;
    pm_list_forget_for_test();
    pm_effect_snapshot_clear();
    {
        zov_guard g(g_pm.model_mutex);
        g_pm.snap = padmix_snapshot{};
    }
    // Walks pm_jobs as a plain array of ui_once, so that struct must hold nothing else.
    ui_once* flags = reinterpret_cast<ui_once*>(&g_pj);
    for (size_t i = 0; i < sizeof(pm_jobs) / sizeof(ui_once); i++) flags[i].posted = 0;
    g_pm.base = base;
    g_pm.inited = base ? 1 : 0;
    g_pm.on = base ? 1 : 0;
    keep_host(base);
    g_ph.padfx_stock = stock;
}

// A base of 0 returns before the exchange and leaves a later call free to start. A failure after
// it is final, because inited stays 1.
void padmix_init(uint64_t base) {
    if (!base || g_pm.inited.exchange(1)) return;
    g_pm.base = base;
    const char* d = getenv("BRINZO_DEBUG");
    g_pm.debug = d && d[0] == '1';
    for (auto& p : g_pm.page_pending) p = -1;
    for (int row : {26, 27, 28, 33}) overlay_set_live(row, live_rows);
    keep_host(base);
    void* stock = zov_hook_wrap(base + pm_off::padfx_handler,
                                reinterpret_cast<void*>(padmix_padfx_wrap), "padmix");
    if (!stock) {
        zov_log("padmix: PAD FX wrap failed -- Pad Mix off\n");
        return;
    }
    g_ph.padfx_stock = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(stock);
    if (zov_thread_start(padmix_draw_thread, nullptr, "padmix") != 0) {
        // Nothing would draw or close an opened screen: stay out, the wrap runs stock.
        zov_log("padmix: no drawing thread\n");
        return;
    }
    g_pm.on.store(1);
}
