// Changes the mixer views ask of the host: queued from the input thread, carried out by UI-thread
// jobs that resolve their strip again and refuse when it is gone.
#include "core/log.h"
#include "core/peek.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "padmix/mixmeter.h"
#include "padmix/mixmeter_int.h"
#include "padmix/request.h"
#include "padmix/strip_svc.h"
#include "screen/ktake.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Queues what the mixer views ask for and carries it out in UI-thread jobs. mixmeter_action puts a
// request into an atomic slot and posts its job: knob and fader slots keep the newest position,
// the wheel's slot adds up steps, and mute, solo, reset and clear share one slot that refuses a
// request while another waits. A job scans the host anew, resolves the strip by kind and number
// and then acts on the host. Mutes, solos and clears go into an undo group. Nothing is queued
// before mixmeter_init has set ui_post.
struct knob_slot {
    ui_once pending;
    std::atomic<uint64_t> req{req_pack(0, 0, 0, -1)};
};
knob_slot g_volume, g_output, g_pan;
// The wheel's slot carries a sum of steps, not a position.
struct wheel_slot {
    ui_once pending;
    std::atomic<uint64_t> req{0};
};
wheel_slot g_wheel;
// claimed guards the four values: mixmeter_action writes them only after winning the claim, and
// action_job gives it back once it has read them.
struct action_slot {
    std::atomic<int> claimed{0};
    std::atomic<int> kind{0}, number{0}, type{0}, value{0};
};
action_slot g_action;

constexpr knob_takeover k_reset_record{-1, 0, -1, -1, -1, 0, 0, 0};
// The K1 knob and the fader both move the volume but have a record each, as their physical
// positions differ.
knob_takeover g_rec_output = k_reset_record, g_rec_pan = k_reset_record,
              g_rec_k1 = k_reset_record, g_rec_fader = k_reset_record;

struct clear_rec {
    uint64_t object;
    int32_t pad; // -1: a drum track unmuted through the track-mute module
    int32_t param;
};
// Room for the largest channel-view clear: 16 tracks with a track mute, a program solo and 128 pad
// solos make 2080, and 8 submix mutes bring it to 2088.
constexpr int k_clear_max = 2104;
clear_rec g_clear[k_clear_max];
mm_source g_sources[k_sources_max];

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }
int bit(uint64_t a) {
    uint8_t b = 0;
    return zov_peek_mem(a, &b, 1) == 0 ? (b & 1) : 0;
}

// Returns the object that set-parameter commands go to, or 0 when the setter's vtable is not the
// expected one or the target at 32 does not point back, at 96, to the object the setter has at 40.
// Callers refuse their change on 0.
uint64_t command_target() {
    const uint64_t setter = g_strip.setter ? g_strip.setter() : 0;
    if (!setter || ptr(setter) != g_mm.base + mm_off::setter_vt) return 0;
    const uint64_t t = ptr(setter + 32), p = ptr(setter + 40);
    if (!t || !p || ptr(t + 96) != p) return 0;
    return t;
}

void write(uint64_t target, uint64_t object, int pad, int id, float value) {
    if (g_mm.set_param) g_mm.set_param(target, object, (uint32_t)pad, (uint32_t)id, value);
}

// The program a strip's writes go to, and the pad argument.
void strip_write(uint64_t target, const strip_key& k, int prog_id, int pad_id, float value) {
    // A pad is addressed through its program with the pad number as argument; 257 stands for the
    // program itself. Volume of pad 5 goes out as (program, 5, 518), that of a track as (program,
    // 257, 7).
    if (k.kind == 3)
        write(target, k.program, k.number, pad_id, value);
    else
        write(target, k.program, 257, prog_id, value);
}

struct undo_group {
    host_undo_scope scope;
    bool open;
};
// When the undo or string functions are missing the group stays closed, and the caller's writes
// still go out, only ungrouped. The two strings are released here, after undo_begin has had them.
undo_group group_open(uint64_t target, const char* name) {
    undo_group g{};
    if (!g_mm.undo_begin || !g_mm.str_make) return g;
    host_string n{}, d{};
    g_mm.str_make(&n, name);
    g_mm.str_make(&d, "");
    g.scope = g_mm.undo_begin(ptr(target + 96), &n, &d);
    if (g_mm.str_free) {
        g_mm.str_free(&n);
        g_mm.str_free(&d);
    }
    g.open = true;
    return g;
}
// Does nothing for a group that was never opened, so callers need not check.
void group_close(undo_group& g) {
    if (g.open && g_mm.undo_end) g_mm.undo_end(&g.scope);
    g.open = false;
}

// A raised flag means a job is still waiting. It will read the slot when it runs and so find the
// newer request, which is why the slot is stored before this call.
template <typename S> void post(S& slot, void (*job)(void*)) {
    if (slot.pending.posted.exchange(1)) return;
    mm_post(job);
}

// ---- knob, fader and wheel jobs ----

struct level_param {
    const char* what;
    uint64_t field;
    int prog_id, pad_id;
};

// Shared by volume and pan. phys picks the physical control and column the place where its
// takeover state is shown. ktake_knob decides by the takeover mode whether the position may move
// the value yet; when it says no, nothing is written.
void level_job(int kind, int number, int phys, int column, int fader, knob_takeover* rec,
               int pos, const level_param& lp) {
    const uint64_t target = command_target();
    if (!target || pos < 0) return;
    mixer_scan s;
    mm_scan(&s);
    strip_key k;
    if (!mm_resolve(&s, kind, number, &k)) return;
    const float c = mm_f32(k.channel + lp.field, -1);
    // Written so that NaN is refused too, along with the -1 of an unreadable field.
    if (!(c >= 0 && c <= 1)) return;
    // One number per strip, so a record notices when its control now serves another strip: pad 37
    // gives 3 * 256 + 37 = 805.
    const int key = kind * 256 + (number & 255);
    if (rec->key == key)
        ktake_outside(rec, c);
    else
        ktake_reset(rec, key);
    // The starting value is what this control last wrote, if anything, else the host's present
    // value.
    const float r = rec->last_written >= 0 ? rec->last_written : c;
    if (g_strip.kshow) g_strip.kshow(column, rec);
    int mode = 0;
    if (fader)
        mode = g_strip.fader_takeover ? g_strip.fader_takeover() : 0;
    else
        mode = g_strip.param_takeover ? g_strip.param_takeover() : 0;
    float out = r;
    if (!ktake_knob(rec, mode, g_strip.kphys ? g_strip.kphys(phys) : nullptr, pos, 0, &out, r))
        return;
    // Steps too small to matter are not sent as commands.
    if (std::fabs(out - r) < 0.0001f) return;
    strip_write(target, k, lp.prog_id, lp.pad_id, out);
    ktake_wrote(rec, out);
    if (g_mm.debug)
        zov_log("mixmeter: strip %d/%d %s %.3f -> %.3f (%s %d, mode %d)\n", kind, number, lp.what,
                r, out, fader ? "FADER" : phys == 1 ? "K2" : "K1", pos, mode);
}

// A fader request has 0x300 added by mixmeter_action: position 100 arrives as 0x364, where 0x364
// >> 8 is 3 and the low byte is 100. A knob position has 0 in the upper part.
void volume_job(void*) {
    ui_once_begin(g_volume.pending);
    const uint64_t r = g_volume.req.load();
    const int kind = req_kind(r), number = req_number(r), v = req_value(r);
    // Tested before the masking below, which would turn the empty slot's -1 into position 255.
    if (v < 0) return;
    const int fader = (v >> 8) == 3;
    level_job(kind, number, fader ? 3 : 0, 0, fader, fader ? &g_rec_fader : &g_rec_k1, v & 255,
              {"volume", ch::volume, 7, 518});
}

void pan_job(void*) {
    ui_once_begin(g_pan.pending);
    const uint64_t r = g_pan.req.load();
    level_job(req_kind(r), req_number(r), 1, 1, 0, &g_rec_pan, req_value(r),
              {"pan", ch::pan, 10, 517});
}

// The wheel is relative, so no takeover record is involved: steps are added to the host's present
// volume at 0.01 each. From 0.97, five steps up give 1.02, held at 1. At the end of the range
// nothing is written.
void wheel_job(void*) {
    ui_once_begin(g_wheel.pending);
    const uint64_t r = req_take(g_wheel.req);
    const int kind = req_kind(r), number = req_number(r), steps = req_value(r);
    const uint64_t target = command_target();
    if (!target || steps == 0) return;
    mixer_scan s;
    mm_scan(&s);
    strip_key k;
    if (!mm_resolve(&s, kind, number, &k)) return;
    const float c = mm_f32(k.channel + ch::volume, -1);
    if (!(c >= 0 && c <= 1)) return;
    float nv = c + (float)steps / 100.0f;
    nv = nv < 0 ? 0 : nv > 1 ? 1 : nv;
    if (std::fabs(nv - c) < 0.0001f) return;
    strip_write(target, k, 7, 518, nv);
    if (g_mm.debug)
        zov_log("mixmeter: strip %d/%d volume %.3f -> %.3f (encoder %+d)\n", kind, number, c, nv,
                steps);
}

void output_job(void*) {
    ui_once_begin(g_output.pending);
    const uint64_t r = g_output.req.load();
    const int kind = req_kind(r), number = req_number(r), pos = req_value(r);
    // Only tracks and pads have an output to choose here.
    if (pos < 0 || (kind != 0 && kind != 3)) return;
    mixer_scan s;
    mm_scan(&s);
    strip_key k;
    if (!mm_resolve(&s, kind, number, &k)) return;
    route_pair choices[10];
    const int n = g_strip.route_options ? g_strip.route_options(kind == 3, choices, 10) : 0;
    if (n <= 0) return;
    const int32_t type = (int32_t)zov_peek_u32(k.channel + ch::route, 0xffffffffu);
    const int32_t index = (int32_t)zov_peek_u32(k.channel + ch::route + 4, 0xffffffffu);
    // Stays -1 when the present route is not among the choices offered.
    int cur = -1;
    for (int i = 0; i < n; i++)
        if (choices[i].type == type && choices[i].index == index) cur = i;
    const int key = kind * 256 + (number & 255);
    if (g_rec_output.key != key) ktake_reset(&g_rec_output, key);
    if (g_strip.kshow) g_strip.kshow(2, &g_rec_output);
    int next;
    // With one choice there is nothing to scale. From an unlisted route the position maps straight
    // onto the list: 64 of 127 with 9 choices gives 4.03, so entry 4. Otherwise ktake_index works
    // from the present entry under the takeover mode.
    if (n == 1)
        next = 0;
    else if (cur < 0)
        next = (int)std::lround((double)pos / 127.0 * (n - 1));
    else
        next = ktake_index(&g_rec_output, g_strip.param_takeover ? g_strip.param_takeover() : 0,
                           g_strip.kphys ? g_strip.kphys(2) : nullptr, pos, cur, n);
    if (next < 0 || next == cur) return;
    if (!g_strip.route_record || !g_mm.route_set) return;
    alignas(8) uint8_t record[32] = {};
    g_strip.route_record(record, choices[next].type, choices[next].index);
    g_mm.route_set(k.channel + ch::holder, record);
    zov_log("mixmeter: %s %d output := (%d,%d)\n", kind == 3 ? "pad" : "track", number,
            choices[next].type, choices[next].index);
}

// ---- mute, solo, reset, clear ----

void reset_job(int kind, int number) {
    mixer_scan s;
    mm_scan(&s);
    if (!g_mm.reset) return;
    // Kind -1 means all held meters. The held list may be older than this scan, so each key is
    // checked before its channel is touched.
    if (kind == -1) {
        strip_key held[k_strips_max];
        const int n = mm_held(held);
        for (int i = 0; i < n; i++)
            if (mm_key_valid(&s, &held[i])) g_mm.reset(held[i].channel + ch::meter);
        return;
    }
    strip_key k;
    if (mm_resolve(&s, kind, number, &k)) g_mm.reset(k.channel + ch::meter);
}

// Type 1 toggles mute, type 2 solo. The new state is the opposite of what the host holds when the
// job runs, not when the button was pressed. The branches run from the special cases to the plain
// one: pads, master (nothing to do), track mute, grouped submix mute, submix solo, then the rest.
void mute_solo_job(int type, int kind, int number) {
    const uint64_t target = command_target();
    mixer_scan s;
    mm_scan(&s);
    strip_key k{};
    if (!target || !mm_resolve(&s, kind, number, &k)) {
        zov_log("mixmeter: action %d on strip %d/%d refused (cf %p)\n", type, kind, number,
                (void*)target);
        return;
    }
    const bool mute = type == 1;
    char name[64];
    char label[24];
    if (kind == 3) {
        const int on = !bit(k.channel + (mute ? ch::mute : ch::solo));
        snprintf(label, sizeof label, "%c%02d", 'A' + number / 16, number % 16 + 1);
        undo_name(name, sizeof name, mute ? (on ? "Mute" : "Unmute") : (on ? "Solo" : "Unsolo"),
                  label);
        undo_group g = group_open(target, name);
        write(target, k.program, number, mute ? 526 : 527, on ? 1.0f : 0.0f);
        group_close(g);
        zov_log("mixmeter: pad %d %s %s\n", number, mute ? "mute" : "solo", on ? "on" : "off");
        return;
    }
    if (kind == 2) return;
    // Track mute goes through the track-mute service rather than the program's mute bit. The
    // linked write belongs to the same undo group, so one undo takes back both.
    if (kind == 0 && mute) {
        const int muted = g_strip.trk_muted ? g_strip.trk_muted(k.track) : 0;
        const int on = !muted;
        snprintf(label, sizeof label, "T%02d", number);
        undo_name(name, sizeof name, on ? "Mute" : "Unmute", label);
        undo_group g = group_open(target, name);
        if (g_strip.trk_write) g_strip.trk_write(target, k.track, on);
        if (g_strip.trk_link) g_strip.trk_link(target, k.track, on ? 1.0f : 0.0f);
        group_close(g);
        zov_log("mixmeter: track %d mute %s\n", number, on ? "on" : "off");
        return;
    }
    // 0 means the submix is in no mute group, and it then takes the plain path at the end.
    const int grp = kind == 1 && mute && g_strip.submix_group ? g_strip.submix_group(number) : 0;
    if (kind == 1 && mute && grp) {
        const int old = bit(k.program + ch::prog_mute);
        const int on = !old;
        snprintf(label, sizeof label, "Submix %d", number);
        undo_name(name, sizeof name, on ? "Mute" : "Unmute", label);
        undo_group g = group_open(target, name);
        write(target, k.program, 257, 256, on ? 1.0f : 0.0f);
        for (int i = 0; i < s.nsub; i++) {
            if (i + 1 == number || g_strip.submix_group(i + 1) != grp) continue;
            // Members already in the new state are left alone. With submixes 1 and 3 unmuted and 4
            // muted in one group, muting 1 writes 1 and 3 only.
            if (bit(s.submix[i] + ch::prog_mute) != old) continue;
            write(target, s.submix[i], 257, 256, on ? 1.0f : 0.0f);
        }
        group_close(g);
        zov_log("mixmeter: submix %d mute %s with Mute Grp %d\n", number, on ? "on" : "off", grp);
        return;
    }
    if (kind == 1 && !mute) {
        // Routes may have changed since the last rebuild, and mm_sources reads this table.
        mm_route_table(&s);
        const int n = mm_sources(&s, number - 1, g_sources, k_sources_max);
        if (n == 0) {
            zov_log("mixmeter: Solo Submix %d: nothing reaches it\n", number);
            return;
        }
        // Unsolo only when every source is soloed; otherwise the missing ones are added. States 1,
        // 0, 1 give all = 0 and a single write, to the second source.
        int all = 1;
        for (int i = 0; i < n; i++) all &= g_sources[i].state == 1;
        char gname[24];
        snprintf(gname, sizeof gname, "%s Submix %d", all ? "Unsolo" : "Solo", number);
        undo_group g = group_open(target, gname);
        int writes = 0;
        for (int i = 0; i < n; i++) {
            if (g_sources[i].state != all) continue;
            write(target, g_sources[i].object, g_sources[i].pad, g_sources[i].param,
                  all ? 0.0f : 1.0f);
            writes++;
        }
        group_close(g);
        // Shows the new state on the next fill instead of waiting for a rebuild to work it out
        // again.
        if (number >= 1 && number <= 8) g_mm_reach[number - 1] = !all;
        zov_log("mixmeter: %s: %d targets, %d writes in one group\n", gname, n, writes);
        return;
    }
    // Track solo, and a submix mute without a group.
    const int on = !bit(k.program + (mute ? ch::prog_mute : ch::prog_solo));
    if (kind == 0)
        snprintf(label, sizeof label, "T%02d", number);
    else
        snprintf(label, sizeof label, "Submix %d", number);
    undo_name(name, sizeof name, mute ? (on ? "Mute" : "Unmute") : (on ? "Solo" : "Unsolo"),
              label);
    undo_group g = group_open(target, name);
    write(target, k.program, 257, mute ? 256 : 257, on ? 1.0f : 0.0f);
    group_close(g);
    zov_log("mixmeter: %s %d %s %s\n", kind == 0 ? "track" : "submix", number,
            mute ? "mute" : "solo", on ? "on" : "off");
}

// Collects first and writes afterwards, so an empty clear opens no undo group. View 1 covers track
// mutes, program and pad solos and submix mutes, but not pad mutes; view 2 covers the mutes and
// solos of the current program's pads.
void clear_job(int view) {
    const uint64_t target = command_target();
    if (!target) return;
    mixer_scan s;
    mm_scan(&s);
    int n = 0;
    auto add = [&](uint64_t o, int pad, int param) {
        if (n < k_clear_max) g_clear[n++] = {o, pad, param};
    };
    bool ok = view == 1 || view == 2;
    if (view == 1) {
        for (int j = 0; j < s.ntracks; j++) {
            const uint64_t t = s.tracks[j];
            const uint64_t p = ptr(t + ch::track_program);
            if (g_strip.trk_muted && g_strip.trk_muted(t)) add(t, -1, 0);
            if (!p) continue;
            if (bit(p + ch::prog_solo)) add(p, 257, 257);
            for (int q = 0; q < 128 && n <= k_clear_max - 1; q++) {
                const uint64_t pad = mm_pad(p, q);
                if (pad && bit(pad + ch::solo)) add(p, q, 527);
            }
        }
        for (int i = 0; i < s.nsub; i++)
            if (bit(s.submix[i] + ch::prog_mute)) add(s.submix[i], 257, 256);
    } else if (view == 2) {
        const uint64_t p = s.cur_program;
        if (!mm_is_drum_program(p)) ok = false;
        // One pad can add two entries, so the loop goes on only while there is room for both.
        for (int q = 0; ok && q < 128 && n < k_clear_max - 1; q++) {
            const uint64_t pad = mm_pad(p, q);
            if (!pad) continue;
            if (bit(pad + ch::mute)) add(p, q, 526);
            if (bit(pad + ch::solo)) add(p, q, 527);
        }
    }
    if (!ok || n == 0) {
        zov_log("mixmeter: Clear M/S: nothing to clear\n");
        return;
    }
    undo_group g = group_open(target, "Clear\xc2\xa0Mutes/Solos ");
    for (int i = 0; i < n; i++) {
        // -1 marks a track mute, whose object is the track and not a program, so it cannot go
        // through write.
        if (g_clear[i].pad == -1) {
            if (g_strip.trk_write) g_strip.trk_write(target, g_clear[i].object, 0);
        } else {
            write(target, g_clear[i].object, g_clear[i].pad, g_clear[i].param, 0.0f);
        }
    }
    group_close(g);
    zov_log("mixmeter: Clear M/S (view %d): %d writes in one group\n", view, n);
}

void action_job(void*) {
    const int kind = g_action.kind.load(), number = g_action.number.load();
    const int type = g_action.type.load(), value = g_action.value.load();
    // Given back only after the four values were read; earlier, a new request could mix its values
    // into this one.
    g_action.claimed.exchange(0);
    switch (type) {
    case 1:
    case 2:
        mute_solo_job(type, kind, number);
        break;
    case 4:
        reset_job(kind, number);
        break;
    case 5:
        clear_job(value);
        break;
    default:
        break;
    }
}

} // namespace

// Types 3 and 7 set the volume by knob and fader, 6 the output, 8 the volume by wheel steps and 9
// the pan. The rest, mute 1, solo 2, reset 4 and clear 5, use the shared slot.
void mixmeter_action(int kind, int number, int type, int value) {
    // Must come before any flag is raised: mm_post would drop the job, and the raised flag would
    // then block later requests.
    if (!g_mm.ui_post.load()) return;
    switch (type) {
    case 3:
    case 7:
        g_volume.req.store(req_pack(0, kind, number, type == 7 ? (value | 0x300) : value));
        post(g_volume, volume_job);
        return;
    case 6:
        g_output.req.store(req_pack(0, kind, number, value));
        post(g_output, output_job);
        return;
    case 8:
        req_add(g_wheel.req, kind, number, value);
        post(g_wheel, wheel_job);
        return;
    case 9:
        g_pan.req.store(req_pack(0, kind, number, value));
        post(g_pan, pan_job);
        return;
    default:
        break;
    }
    // These requests are toggles or one-time acts, so a second one is dropped and logged rather
    // than put in place of the first.
    if (g_action.claimed.exchange(1)) {
        zov_log("mixmeter: action %d dropped (one is still waiting)\n", type);
        return;
    }
    g_action.kind.store(kind);
    g_action.number.store(number);
    g_action.type.store(type);
    g_action.value.store(value);
    mm_post(action_job);
}

// The pending flags are cleared too, since one left by a job that never ran would keep its slot
// from posting again.
void mm_act_reset() {
    for (knob_slot* s : {&g_volume, &g_output, &g_pan}) {
        s->pending.posted.store(0);
        s->req.store(req_pack(0, 0, 0, -1));
    }
    g_wheel.pending.posted.store(0);
    g_wheel.req.store(0);
    g_action.claimed.store(0);
    g_rec_output = g_rec_pan = g_rec_k1 = g_rec_fader = k_reset_record;
}
