// Pad Mix knobs: K1 volume, K2 mute group, K3 output (SHIFT+K3 the track's MIDI channel) and
// the wheel's row; the physical-knob records shared with the mixer views.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"
#include "padmix/logtext.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "files/sidecar.h"
#include "screen/ktake.h"

#include <cmath>
#include <cstring>

namespace {

// Turns controller messages into volume, mute group, output and MIDI channel changes. padmix_cc
// decides who owns a message, packs the value with its level into an atomic request and posts a
// job. The job takes the request, resolves the target afresh, and asks a takeover record whether
// and how far the value may move. Track and submix groups and MIDI channels go to the sidecar at
// once, while a pad's group waits in the commit fields until commit_now writes it. The displayed
// snapshot is changed only under the model mutex.
knob_phys g_phys[4];
// The record last shown for each of the three knobs, null before the first use. K3's entry
// switches between the output and MIDI records, so the pickup display follows whichever was turned
// last.
std::atomic<knob_takeover*> g_indicator[3];
knob_takeover g_vol_rec{-1, 0, -1, -1, -1, 0, 0, 0};
knob_takeover g_grp_rec{-1, 0, -1, -1, -1, 0, 0, 0};
knob_takeover g_out_rec{-1, 0, -1, -1, -1, 0, 0, 0};
knob_takeover g_midi_rec{-1, 0, -1, -1, -1, 0, 0, 0};

// Starts the takeover over only when the knob now addresses something else; resetting on each
// message would lose the state of a turn in progress.
void rekey(knob_takeover* r, int key) {
    if (r->key != key) ktake_reset(r, key);
}

// Keys in the mute group record share one number space: pads use 0 to 127, tracks start at 256 and
// submixes at 512, so moving between kinds is seen as a new target.
int drum_position_key(uint64_t track) {
    const int p = pm_track_position(track, nullptr);
    return 256 + p;
}

void volume_job(void*) {
    ui_once_begin(g_pj.volume);
    // The exchange empties the request. Several messages that arrive before the job runs overwrite
    // one another, and only the last knob position is applied.
    const uint64_t req = g_pm.k1_req.exchange(k_no_request);
    const int value = req_value(req), level = req_extra(req);
    const uint64_t target = pm_cmd_target();
    if (!target || value < 0) return;
    padmix_target t;
    if (!padmix_resolve(level, &t) || !t.strip) return;
    float v;
    // Written as a negated range test so that a NaN is refused too, as is a strip that cannot be
    // read.
    if (zov_peek_mem(t.strip + 2304, &v, 4) != 0 || !(v >= 0.0f && v <= 1.0f)) return;
    const int key = level * 256 + (level == PM_SUBMIX ? g_pm.submix.load() : (t.pad & 0xff));
    // For the same target the volume just read is passed in, so a change made elsewhere reaches
    // the record; a new target starts from that volume instead.
    if (g_vol_rec.key == key)
        ktake_outside(&g_vol_rec, v);
    else
        ktake_reset(&g_vol_rec, key);
    padmix_kshow(0, &g_vol_rec);
    // The value this knob wrote last takes precedence over the one read back; a negative
    // last_written means it has written none yet.
    const float current = g_vol_rec.last_written >= 0 ? g_vol_rec.last_written : v;
    const int mode = g_psvc.param_takeover();
    float nv = 0;
    if (!ktake_knob(&g_vol_rec, mode, &g_phys[0], value, 0, &nv, current)) return;
    if (std::fabs(nv - current) < 0.0001f) return;
    g_ph.set_param(target, t.object, (uint32_t)t.pad, (uint32_t)t.volume_id, nv);
    ktake_wrote(&g_vol_rec, nv);
    // Gain is the square of the volume relative to unity: half of k_unity_volume gives 0.5 * 0.5 =
    // 0.25.
    const float r = nv / k_unity_volume;
    const float gain = r * r;
    {
        zov_guard g(g_pm.model_mutex);
        // The display may have moved to another strip since the request, and must not then receive
        // this strip's gain.
        if (g_pm.snap.level == level && g_pm.snap.object == t.object && g_pm.snap.pad == t.pad) {
            g_pm.snap.gain = gain;
            g_pm.snap.volume = nv;
        }
    }
    if (g_pm.debug.load())
        zov_log("padmix: %s volume %.3f -> %.3f gain %.4f (k %d, mode %d)\n", pm_level_name(level),
                current, nv, gain, value, mode);
}

// The pending pad commit: one host change for a whole turn of K2.
void commit_now() {
    // A zero time means nothing is pending. Exchanging it claims the commit, so a second caller
    // returns here and the change is written once.
    if (!g_pm.commit_ms.exchange(0)) return;
    const uint64_t program = g_pm.commit_program.load();
    const int pad = g_pm.commit_pad.load(), group = g_pm.commit_value.load();
    const uint64_t target = pm_cmd_target();
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    bool found = false;
    // The program was remembered from an earlier job, so it is used only if one of the present
    // drum tracks still points to it.
    for (int i = 0; i < n; i++)
        if (zov_peek_ptr(tracks[i] + 3000) == program) found = true;
    if (!target || !found || !g_ph.set_param) {
        zov_log("padmix: Mute Grp of pad %d not written (the program is gone)\n", pad);
        return;
    }
    // Turning away and back to the stored group leaves nothing to write, and so adds no undo step.
    if (pm_mute_group_of_pad(program, pad) == group) return;
    // The host takes the group as a fraction of 32: group 8 is sent as 0.25, group 32 as 1.0.
    g_ph.set_param(target, program, (uint32_t)pad, 1097, (float)group / 32.0f);
    zov_log("padmix: Mute Grp of pad %d := %d (one undo step)\n", pad, group);
}

// Serves the Pad Mix knob (kind -1, the level on screen) and numbered strips: kind 0 a drum track,
// 1 a submix, 3 a pad of the current program. Each branch only finds the target; submixes and pads
// then get their current group and key from the shared blocks below.
void mutegrp_job(void*) {
    ui_once_begin(g_pj.mutegrp);
    const uint64_t req = g_pm.grp_req.exchange(k_no_request);
    const int value = req_value(req), kind = req_kind(req), number = req_number(req);
    const int level = req_extra(req);
    // A request made before the level changed is dropped, or it would set the group of a strip the
    // user was not turning.
    if (value < 0 || level != g_pm.level.load()) return;
    int current = 0, choices = 9, key = 0;
    const char* what = "track";
    char name[64] = {};
    int submix_n = 0;
    uint64_t program = 0;
    int pad = -1;
    if (kind == -1) {
        padmix_target t;
        if (g_pm.newtrack_mode.load() || !padmix_resolve(level, &t)) return;
        if (level == PM_TRACK) {
            const uint64_t track = pm_current_track();
            pm_track_name(track, name, sizeof name);
            if (!name[0]) return;
            current = sidecar_mutegrp(name);
            key = drum_position_key(track);
        } else if (level == PM_PAD) {
            program = t.object;
            pad = t.pad;
        } else if (level == PM_SUBMIX) {
            const int count = knobfx_submix_count();
            const int i = g_pm.submix.load();
            // The submix index counts from 0 while the sidecar number counts from 1; an index out
            // of range falls back to submix 1.
            submix_n = i >= 0 && i < count ? i + 1 : 1;
        } else {
            return;
        }
    } else if (kind == 0) {
        uint64_t tracks[k_drum_tracks_max];
        const int n = padroute_drum_tracks(tracks);
        if (number < 1 || number > n) return;
        pm_track_name(tracks[number - 1], name, sizeof name);
        if (!name[0]) return;
        current = sidecar_mutegrp(name);
        key = 256 + number;
    } else if (kind == 3) {
        program = eq_current_program ? eq_current_program() : 0;
        if (!pm_drum_program(program) || number < 0 || number > 127) return;
        pad = number;
    } else if (kind == 1) {
        const int count = knobfx_submix_count();
        if (number < 1 || number > count) return;
        submix_n = number;
    } else {
        return;
    }
    if (submix_n) {
        what = "submix";
        current = sidecar_submixgrp(submix_n);
        key = 512 + submix_n;
    }
    if (pad >= 0) {
        what = "pad";
        // There is room for one pending commit. One that belongs to another pad is written now,
        // before the stores below replace it.
        if (g_pm.commit_ms.load() &&
            (g_pm.commit_program.load() != program || g_pm.commit_pad.load() != pad))
            commit_now();
        current = pm_mute_group_of_pad(program, pad);
        // Pads choose among 0 to 32, tracks and submixes among 0 to 8.
        choices = 33;
        key = pad;
    }
    rekey(&g_grp_rec, key);
    padmix_kshow(1, &g_grp_rec);
    const int next = ktake_index(&g_grp_rec, g_psvc.param_takeover(), &g_phys[1], value, current,
                                 choices);
    if (next < 0 || next == current) return;
    int stored = 1;
    if (pad >= 0) {
        g_pm.commit_program.store(program);
        g_pm.commit_pad.store(pad);
        g_pm.commit_value.store(next);
        // Stored last, because a nonzero time is what marks the commit as pending and the other
        // three fields must be in place by then. A clock reading of 0 becomes 1, since 0 means
        // none.
        g_pm.commit_ms.store(pm_now_ms() ? pm_now_ms() : 1);
    } else if (submix_n) {
        stored = sidecar_set_submixgrp(submix_n, next);
    } else {
        stored = sidecar_set_mutegrp(name, next);
    }
    // Only the on-screen strip's own knob updates the snapshot, and not when the sidecar refused
    // the value. A pad counts as stored although its host write is still to come.
    if (kind == -1 && stored) {
        zov_guard g(g_pm.model_mutex);
        if (g_pm.snap.level == level) g_pm.snap.mute_group = next;
    }
    zov_log("padmix: Mute Grp of %s %d -> %d%s\n", what, current, next,
            stored ? "" : " -- not stored");
}

void midi_job(void*) {
    ui_once_begin(g_pj.midi);
    const int value = g_pm.midi_value.exchange(-1);
    const uint64_t track = pm_current_track();
    if (value < 0 || !track || g_pm.newtrack_mode.load()) return;
    char name[64];
    pm_track_name(track, name, sizeof name);
    if (!name[0]) return;
    const int c = sidecar_midich(name);
    rekey(&g_midi_rec, drum_position_key(track));
    padmix_kshow(2, &g_midi_rec);
    // The knob has 18 positions. Stored value 17 sits at position 0 and values 0 to 16 follow at 1
    // to 17; position 5 is thus stored as 4.
    const int cur = c == 17 ? 0 : c + 1;
    const int idx = ktake_index(&g_midi_rec, g_psvc.param_takeover(), &g_phys[2], value, cur, 18);
    if (idx < 0 || idx == cur) return;
    const int channel = idx == 0 ? 17 : idx - 1;
    const int stored = sidecar_set_midich(name, channel);
    if (midiout_sync) midiout_sync();
    if (stored) {
        zov_guard g(g_pm.model_mutex);
        if (g_pm.snap.level == PM_TRACK) g_pm.snap.midi_channel = channel;
    }
    char shown[4 * sizeof name];
    zov_log("padmix: MIDI channel of '%s' %d -> %d%s\n", log_text_escape(name, shown, sizeof shown),
            c, channel, stored ? "" : " -- not stored");
}

void output_job(void*) {
    ui_once_begin(g_pj.output);
    const uint64_t req = g_pm.k3_req.exchange(k_no_request);
    const int value = req_value(req), level = req_extra(req);
    // Only the pad and track levels have an output to set here.
    if (value < 0 || level > PM_TRACK) return;
    route_pair choices[10];
    const int n = outroute_options(level == PM_PAD, choices, 10);
    padmix_target t;
    if (n <= 0 || !padmix_resolve(level, &t) || !t.strip) return;
    // A failed read yields -1 for the type or index, which normally leaves cur at -1 as well.
    const int type = (int)zov_peek_u32(t.strip + 1264, 0xffffffffu);
    const int index = (int)zov_peek_u32(t.strip + 1268, 0xffffffffu);
    int cur = -1;
    for (int i = 0; i < n; i++)
        if (choices[i].type == type && choices[i].index == index) cur = i;
    rekey(&g_out_rec, (level * 256) | (t.pad & 0xff));
    padmix_kshow(2, &g_out_rec);
    int next;
    if (n == 1)
        next = 0;
    else if (cur < 0)
        next = (int)lround((double)value / 127.0 * (n - 1));
    else
        next = ktake_index(&g_out_rec, g_psvc.param_takeover(), &g_phys[2], value, cur, n);
    if (next < 0 || next == cur || next >= n) return;
    if (!g_ph.route_set) {
        zov_log("padmix: %s output not set (no route record)\n", pm_level_name(level));
        return;
    }
    route_record record{};
    knobfx_route(&record, choices[next].type, choices[next].index);
    g_ph.route_set(t.strip + 1232, &record);
    zov_log("padmix: %s output := (%d,%d)\n", pm_level_name(level), choices[next].type,
            choices[next].index);
}

} // namespace

// Runs the delayed pad write as a job; if mutegrp_job has already flushed it, commit_now finds no
// time set and returns.
void padmix_mute_commit_job(void*) {
    ui_once_begin(g_pj.commit);
    commit_now();
}

void padmix_mutegrp(int kind, int number, int value) {
    if (kind == 2 || kind > 3) return;
    // Any further turn renews the time of a pending commit, so the host write keeps waiting while
    // the knob moves.
    if (g_pm.commit_ms.load()) g_pm.commit_ms.store(pm_now_ms() ? pm_now_ms() : 1);
    g_pm.grp_req.store(req_pack(g_pm.level.load(), kind, number, value));
    ui_once_post(g_pj.mutegrp, mutegrp_job);
}

// Reads a strip's group for display and sets range to its highest group. Returns 0 for a pad that
// cannot be looked up, and -1 for an unknown kind or a track without a name, as track groups are
// stored by name.
int padmix_strip_grp(int kind, int number, uint64_t program, uint64_t track, int* range) {
    if (range) *range = kind == 3 ? 32 : 8;
    if (kind == 3) {
        if (number > 127 || !program) return 0;
        return pm_mute_group_of_pad(program, number);
    }
    if (kind == 1) return sidecar_submixgrp(number);
    if (kind == 0) {
        char name[64];
        pm_track_name(track, name, sizeof name);
        if (name[0]) return sidecar_mutegrp(name);
    }
    return -1;
}

knob_phys* padmix_kphys(int knob) { return knob >= 0 && knob < 4 ? &g_phys[knob] : nullptr; }

// Keeps the pointer, not a copy, so a record passed in must outlive its display.
void padmix_kshow(int knob, knob_takeover* r) {
    if (knob >= 0 && knob < 3) g_indicator[knob].store(r);
}

float padmix_pickup(int knob) {
    if (knob < 0 || knob > 2) return 0;
    const knob_takeover* r = g_indicator[knob].load();
    return r ? ktake_indicator(r) : 0.0f;
}

int padmix_arrow_key() {
    return ktake_arrow_key(g_indicator[0].load(), g_indicator[1].load(), g_indicator[2].load());
}

// Returns 1 when the message is consumed and 0 when Pad Mix leaves it alone. The order of the
// tests sets the priority: hold and wheel first, then the mixer views, then an open page or list,
// and last the level's own knobs.
int padmix_cc(int cc, int value) {
    if (!g_pm.on.load() || !g_pm.open.load() || g_psvc.question()) return 0;
    const int kind = pm_screen_kind();
    if (kind == 3) return 0;
    const int level = g_pm.level.load();
    const bool list = g_pm.list_open.load(), page = g_pm.page_open.load();
    if (cc == 100 && g_pm.hold.load() && level <= PM_SUBMIX && kind == 0) {
        // The wheel sends relative steps: values below 65 count as +1, the rest as -1. Steps add
        // up until the posted step handles them, so quick turns are not lost.
        g_pm.wheel_steps.fetch_add(value < 65 ? 1 : -1);
        g_pm.picked.store(1);
        pm_post_step();
        return 1;
    }
    if ((level == PM_CHMIX || level == PM_PADMIX) && !list && !page)
        return mixview_cc ? mixview_cc(level == PM_CHMIX ? 1 : 2, cc, value, g_pm.shift.load(),
                                       kind)
                          : 0;
    if (cc < 16 || cc > 18) {
        if (cc != 100) return 0;
        if (page) {
            pm_page_wheel(value, g_pm.shift.load());
            return 1;
        }
        if (list) {
            pm_list_wheel(value);
            return 1;
        }
        const int max = pm_eq_row_exists() ? 4 : 3;
        int row = g_pm.row.load() + (value < 65 ? 1 : -1);
        // The row stops at both ends, unlike the insert list's cursor, which wraps.
        row = row < 0 ? 0 : (row > max ? max : row);
        g_pm.row.store(row);
        return 1;
    }
    if (kind == 2) return 0;
    // Knobs are swallowed while the list is open, so a turn cannot change the strip behind it.
    if (list) return 1;
    if (page) {
        pm_page_cc(cc - 16, value, g_pm.shift.load());
        return 1;
    }
    if (cc == 17) {
        if (level <= PM_SUBMIX) {
            // The physical-knob record is updated before the job is posted, because the job's
            // takeover call reads it.
            kphys_cc(&g_phys[1], 1);
            padmix_mutegrp(-1, 0, value);
        }
        return 1;
    }
    if (cc == 16) {
        kphys_cc(&g_phys[0], 0);
        g_pm.k1_req.store(req_pack(level, 0, 0, value));
        ui_once_post(g_pj.volume, volume_job);
        return 1;
    }
    kphys_cc(&g_phys[2], 2);
    // SHIFT is judged when the message arrives, so releasing it before the job runs does not turn
    // a channel change into an output change.
    if (g_pm.shift.load() && level == PM_TRACK) {
        g_pm.midi_value.store(value);
        ui_once_post(g_pj.midi, midi_job);
        return 1;
    }
    g_pm.k3_req.store(req_pack(level, 0, 0, value));
    ui_once_post(g_pj.output, output_job);
    return 1;
}
