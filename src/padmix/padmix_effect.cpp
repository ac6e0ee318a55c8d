// Pad Mix effect page model: the snapshot the drawing copies, its refresh from the host effect,
// the limiter and compressor meters, the partner summary of a ducker's input and the Kill EQ
// page's bands.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_meters.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "effects/fxdump.h"
#include "screen/ktake.h"

#include <cmath>
#include <cstring>

namespace {

// Keeps the open effect page in step with the host: a refresh checks that the slot still holds the
// page's effect, builds a whole snapshot locally and publishes it under model_mutex, from where
// the drawing takes a copy. The meter job writes just the level fields of that snapshot, so the
// two jobs do not undo each other's work. Kill EQ bands bypass the snapshot: turns land in atomics
// with a changed flag, and a posted job writes them to the effect or into a take. The takeover
// records here hold one entry per page parameter and follow the parameter index shown there.
knob_takeover g_page_rec[6];

// Characters outside 32-126 shown as '.'.
void clean(char* s) {
    // Works byte by byte, so a two-byte UTF-8 letter becomes two dots. The cast matters where char
    // is signed, as high bytes would otherwise be negative.
    for (; *s; s++)
        if ((unsigned char)*s < 32 || (unsigned char)*s > 126)
            *s = '.';
}

float bits_float(uint32_t b) {
    float f;
    // The copy keeps the exact bits without breaking aliasing rules. Band values are held as words
    // so that a compare-exchange can tell whether one changed.
    memcpy(&f, &b, 4);
    return f;
}
uint32_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

int bus_of(uint64_t effect) {
    const int n = padmix_fx_count(effect);
    const float v = n > 0 ? padmix_fx_get(effect, 0) : 0.0f;
    // Truncates parameter 0 to a bus index from 0 to 7: 0.28 / 0.1357 = 2.06 gives 2, and 1.0
    // gives 7.37, so 7. An effect without parameters counts as bus 0.
    int bus = (int)(v / 0.13571428f);
    return bus < 0 ? 0 : (bus > 7 ? 7 : bus);
}

// "Track %02d" for a default or missing name, else "T%02d name".
void track_label(uint64_t track, int position, char* out, int size) {
    char name[40] = {};
    pm_track_name(track, name, sizeof name);
    bool plain = !name[0];
    // "Track " followed by digits alone counts as a default name, and its number is replaced by
    // the position: "Track 07" in third place becomes "Track 03". "Drums" there becomes "T03
    // Drums".
    if (!plain && strncmp(name, "Track ", 6) == 0 && name[6]) {
        plain = true;
        for (const char* p = name + 6; *p; p++)
            if (*p < '0' || *p > '9')
                plain = false;
    }
    if (plain)
        snprintf(out, size, "Track %02d", position);
    else
        snprintf(out, size, "T%02d %s", position, name);
    clean(out);
}

// Scans one chain and keeps the first label of each kind.
void scan(pm_partner_query* q, uint64_t chain, const char* label, char* on_label,
          char* bypass_label) {
    // The counts are running totals, so the values from before the call show whether this chain
    // raised one from zero. Both kinds are tested because one chain can hold the first active and
    // the first bypassed partner. The label buffers must have room for 40 bytes.
    const int on = q->on, bypassed = q->bypassed;
    int found = 0;
    if (!padmix_count_partners(q, chain, &found))
        return;
    if (!on && q->on && !on_label[0])
        snprintf(on_label, 40, "%s", label);
    if (!bypassed && q->bypassed && !bypass_label[0])
        snprintf(bypass_label, 40, "%s", label);
}

bool page_matches(padmix_target* t, uint64_t* fx) {
    // The slot is checked against the chain before the host is asked for it. *fx may be written
    // even when the result is false, so use it only after a true one. Another instance with the
    // same uid in the same place still matches.
    if (!padmix_resolve(g_pm.page_level, t) || g_pm.page_slot >= pm_slot_count(t->chain))
        return false;
    *fx = g_ph.insert_effect(t->chain, (uint32_t)g_pm.page_slot);
    return *fx && pm_effect_uid(*fx) == g_pm.page_uid && t->object == g_pm.page_object &&
           t->pad == g_pm.page_pad;
}

} // namespace

knob_takeover* pm_page_record(int i) {
    // Gives a null pointer for an index outside 0-5, so callers must test it.
    return i >= 0 && i < 6 ? &g_page_rec[i] : nullptr;
}

void padmix_effect_params(uint64_t fx, int count, pm_page_params* out) {
    memset(out, 0, sizeof *out);
    fx_row_info info{};
    // The row lookup is optional: fxmap_get_row may be null, and page_row -1 means there is no
    // row. from_row tells the refresh that it may take the row's name as well.
    if (g_pm.page_row != -1 && fxmap_get_row &&
        fxmap_get_row(context_knobfx_object(), g_pm.page_row, &info)) {
        for (int i = 0; i < 6; i++) {
            out->index[i] = info.ids[i];
            snprintf(out->name[i], sizeof out->name[i], "%.15s", info.names[i]);
            clean(out->name[i]);
        }
        out->from_row = 1;
        return;
    }
    // Without a row: the first named parameters; a parameter whose name is unknown is never put
    // on a knob.
    int k = 0;
    // Unnamed parameters are passed over without using up a knob. With names at 0 and 2 but none
    // at 1, the indices are 0, 2, -1, -1, -1, -1.
    for (int i = 0; i < count && i < 128 && k < 6; i++) {
        char name[64] = {};
        if (!padmix_param_name(fx, i, name, sizeof name))
            continue;
        // Cut to 15 characters, the same limit as for names taken from a row.
        name[15] = 0;
        clean(name);
        if (!name[0])
            continue;
        out->index[k] = i;
        snprintf(out->name[k], sizeof out->name[k], "%s", name);
        k++;
    }
    // Zero is a valid parameter index, so the memset is not enough: unused knobs need -1 to count
    // as empty.
    for (; k < 6; k++)
        out->index[k] = -1;
}

void padmix_effect_takeover(uint64_t fx, const pm_page_params& params, int count) {
    for (int i = 0; i < 6; i++) {
        const int p = params.index[i];
        // A record is tied to a parameter index. When the knob now stands for another parameter
        // the record starts over; otherwise it is told the effect's current value, provided the
        // index is in range.
        if (g_page_rec[i].key != p)
            ktake_reset(&g_page_rec[i], p);
        else if (p >= 0 && p < count)
            ktake_outside(&g_page_rec[i], padmix_fx_get(fx, p));
    }
}

int padmix_count_partners(pm_partner_query* q, uint64_t chain, int* found) {
    const int n = padmix_chain_slots(chain);
    const int on = q->on, bypassed = q->bypassed;
    for (int s = 0; s < n; s++) {
        const uint64_t fx = g_ph.insert_effect(chain, (uint32_t)s);
        // Skips empty slots, the asking effect itself, other effect types and partners on another
        // bus.
        if (!fx || fx == q->effect || pm_effect_uid(fx) != q->uid || bus_of(fx) != q->bus)
            continue;
        if (g_ph.insert_enabled(chain, (uint32_t)s) & 1)
            q->on++;
        else
            q->bypassed++;
    }
    // Returns 1 just when this chain brought the first active partner, or failing that the first
    // bypassed one. If one chain adds one of each to a fresh query, *found is 1; a second active
    // partner found later raises the count but returns 0.
    if (!on && q->on) {
        *found = 1;
        return 1;
    }
    if (!bypassed && q->bypassed) {
        *found = 0;
        return 1;
    }
    return 0;
}

int padmix_source_summary(uint64_t effect, uint32_t uid, char out[48]) {
    out[0] = 0;
    if (uid != fx_uid::mother_ducker && uid != fx_uid::ducker_input)
        return 0;
    // The two effect types look for each other: a ducker lists inputs and an input lists duckers.
    const uint32_t partner =
        uid == fx_uid::mother_ducker ? fx_uid::ducker_input : fx_uid::mother_ducker;
    pm_partner_query q{effect, partner, bus_of(effect), 0, 0};
    char on_label[40] = {}, bypass_label[40] = {}, label[40];
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    const uint64_t current = pm_current_track();
    // The scan order decides which label is shown: each track's own chain before its pads, then
    // the submixes, then the master.
    for (int i = 0; i < n; i++) {
        const uint64_t program = zov_peek_ptr(tracks[i] + 3000);
        if (!pm_drum_program(program))
            continue;
        track_label(tracks[i], i + 1, label, sizeof label);
        scan(&q, zov_peek_ptr(program + 2440), label, on_label, bypass_label);
        const uint64_t b = zov_peek_ptr(program + 0x2808), e = zov_peek_ptr(program + 0x2810);
        // The pad pointers lie between b and e, eight bytes each. Both the end pointer and the
        // limit of 128 stop the loop, so a short list is not read past its end.
        for (int p = 0; p < 128 && b && b + 8 * (uint64_t)p < e; p++) {
            const uint64_t instr = zov_peek_ptr(b + 8 * (uint64_t)p);
            const uint64_t chain = instr ? zov_peek_ptr(instr + 2320) : 0;
            if (!chain)
                continue;
            char pad_name[40] = {}, prefix[8] = {};
            if (trkname_pad_name)
                trkname_pad_name(program, p, pad_name, sizeof pad_name);
            // Pads of the current track need no track number; pads elsewhere get one, as in "T03
            // ".
            if (tracks[i] != current)
                snprintf(prefix, sizeof prefix, "T%02d ", i + 1);
            // Sixteen pads make a bank: p 17 gives 'A' + 1 and 17 % 16 + 1, so "B02".
            snprintf(label, sizeof label, "%s%c%02d %s", prefix, 'A' + p / 16, p % 16 + 1,
                     pad_name);
            clean(label);
            scan(&q, chain, label, on_label, bypass_label);
        }
    }
    const int subs = knobfx_submix_count();
    for (int i = 0; i < subs && i < 16; i++) {
        const uint64_t bus = knobfx_submix(i);
        if (!bus)
            continue;
        snprintf(label, sizeof label, "Submix %d", i + 1);
        scan(&q, zov_peek_ptr(bus + 2440), label, on_label, bypass_label);
    }
    if (const uint64_t master = knobfx_master())
        scan(&q, zov_peek_ptr(master + 2440), "Master", on_label, bypass_label);
    const char* word = uid == fx_uid::mother_ducker ? "Input" : "Ducker";
    // One label stands for all active partners, with the rest as a number: three active ones with
    // the first on Track 01 give "Input: Track 01 +2". The drawing relies on the " +n" and "
    // (Bypass)" endings when it shortens the text.
    if (q.on == 1)
        snprintf(out, 48, "%s: %s", word, on_label);
    else if (q.on > 1)
        snprintf(out, 48, "%s: %s +%d", word, on_label, q.on - 1);
    else if (q.bypassed)
        snprintf(out, 48, "%s: %s (Bypass)", word, bypass_label);
    else
        snprintf(out, 48, "No %s on Bus %d", word, q.bus + 1);
    // A partner that is merely bypassed counts as not found, which makes the page draw the text
    // grey.
    return q.on > 0;
}

void pm_effect_snapshot_copy(padmix_effect_snapshot* out) {
    // The lock covers just the copy, so drawing from it does not hold up the refresh or the meter
    // job.
    zov_guard g(g_pm.model_mutex);
    *out = g_pm.fx_snap;
}

void pm_effect_snapshot_clear() {
    zov_guard g(g_pm.model_mutex);
    // The empty snapshot has valid 0. page_open has to be cleared before this call: a refresh
    // under way tests it under the same lock and would otherwise publish its snapshot again.
    g_pm.fx_snap = padmix_effect_snapshot{};
}

void pm_effect_snapshot_value(int i, float value) {
    if (i < 0 || i >= 6)
        return;
    zov_guard g(g_pm.model_mutex);
    // Changes the number alone; the row's text stays as it was until the next refresh.
    g_pm.fx_snap.rows[i].value = value;
}

void pm_effect_snapshot_enabled(int enabled) {
    zov_guard g(g_pm.model_mutex);
    g_pm.fx_snap.enabled = enabled;
}

void pm_killeq_bands_load(uint64_t effect) {
    for (int b = 0; b < 5; b++) {
        // Clearing the flags drops turns not yet applied, so the bands start from the effect's own
        // values, or from 0 without killeq_knob.
        g_pm.band_changed[b].store(0);
        g_pm.band_bits[b].store(float_bits(killeq_knob ? killeq_knob(effect, b) : 0.0f));
    }
}

void padmix_effect_page_refresh(void*) {
    ui_once_begin(g_pj.page_refresh);
    if (!g_pm.page_open.load() || !g_pm.open.load())
        return;
    padmix_target t;
    uint64_t fx = 0;
    const int slot = g_pm.page_slot;
    // The slot was emptied, moved or given another effect, so the page closes and the spectrum and
    // Kill EQ sources are cleared with it.
    if (!page_matches(&t, &fx)) {
        g_pm.page_open.store(0);
        g_pm.spectrum_source.store(0);
        g_pm.page_killeq.store(0);
        zov_log("padmix: effect page: slot %d changed -- back to Pad Mix\n", slot + 1);
        return;
    }
    padmix_effect_snapshot s{};
    padmix_effect_name(fx, s.name, sizeof s.name);
    char title[48];
    pm_level_title(g_pm.page_level, t, title, sizeof title);
    snprintf(s.title, sizeof s.title, "%s  Slot %d", title, slot + 1);
    const uint32_t uid = g_pm.page_uid;
    int enabled = (int)(g_ph.insert_enabled(t.chain, (uint32_t)slot) & 1);
    // For these effects the host's enabled bit is not the whole answer: parameter 5 at 0.5 or more
    // also shows as bypassed.
    if (knobfx_perf_of(uid) == 3 && enabled)
        enabled = padmix_fx_get(fx, 5) < 0.5f;
    // A state just toggled shows until the effect agrees, for at most 500 ms.
    const int toggled = g_pm.toggle_shown.load();
    if (toggled >= 0) {
        // If the effect still says off 200 ms after a switch to on, the page shows on; at 500 ms
        // the host's state wins again.
        if (toggled == enabled || pm_now_ms() - g_pm.toggle_ms.load() >= 500)
            g_pm.toggle_shown.store(-1);
        else
            enabled = toggled;
    }
    s.enabled = enabled;
    g_pm.spectrum_source.store(fx);
    if (killeq_is && killeq_is(fx)) {
        // A band turned but not yet written keeps the value the knob gave it. The word is read
        // before the turned flag and replaced only if no turn changed it meanwhile (the knob sets
        // the flag before the word, so a turn after the flag was read always changes the word).
        for (int b = 0; b < 5; b++) {
            uint32_t seen = g_pm.band_bits[b].load();
            if (g_pm.band_changed[b].load())
                continue;
            const uint32_t now = float_bits(killeq_knob ? killeq_knob(fx, b) : 0.0f);
            // If a turn replaced the word after it was read into seen, the exchange fails and the
            // knob's value stays.
            g_pm.band_bits[b].compare_exchange_strong(seen, now);
        }
        g_pm.page_killeq.store(fx);
        s.valid = 1;
        s.killeq = 1;
    } else {
        g_pm.page_killeq.store(0);
        const int count = padmix_fx_count(fx);
        pm_page_params params;
        padmix_effect_params(fx, count, &params);
        fx_row_info info{};
        // The row's name replaces the effect's own before the name comparisons further down and in
        // the drawing, so it also decides which page layout is used.
        if (params.from_row && fxmap_get_row(context_knobfx_object(), g_pm.page_row, &info) &&
            info.name[0]) {
            snprintf(s.name, sizeof s.name, "%s", info.name);
            clean(s.name);
        }
        padmix_effect_takeover(fx, params, count);
        for (int i = 0; i < 6; i++) {
            const int p = params.index[i];
            // The index can come from a row and exceed what this effect has. Such a knob stays
            // absent.
            if (p < 0 || p >= count)
                continue;
            padmix_effect_row& r = s.rows[i];
            r.present = 1;
            snprintf(r.label, sizeof r.label, "%s", params.name[i]);
            char text[64] = {};
            // If the host gives no text, the row keeps an empty one but still gets its value.
            if (padmix_param_text(fx, p, text, sizeof text)) {
                text[23] = 0;
                clean(text);
                snprintf(r.text, sizeof r.text, "%s", text);
            }
            r.value = padmix_fx_get(fx, p);
        }
        // The mode is parameter 1 of the effect, whatever the knobs show. Without its text,
        // pm_filter_page rejects the page and the list is drawn.
        if (!strcmp(s.name, "BP Filter") && count >= 2) {
            char text[64] = {};
            if (padmix_param_text(fx, 1, text, sizeof text)) {
                text[15] = 0;
                clean(text);
                snprintf(s.filter_mode, sizeof s.filter_mode, "%s", text);
            }
        }
        s.limiter = !strcmp(s.name, "Limiter") && padmix_limiter_meters(g_pm.base.load(), fx);
        s.source_found = padmix_source_summary(fx, uid, s.source);
        s.gr_readout = uid == fx_uid::mother_ducker && padmix_gr_source(g_pm.base.load(), fx);
        s.valid = 1;
    }
    // Taken after all the host reads, so the drawing waits for no more than the final copy.
    zov_guard g(g_pm.model_mutex);
    if (!g_pm.page_open.load())
        return; // closed meanwhile: keep it cleared
    // The meters are the meter job's: they stay as it last wrote them.
    s.in = g_pm.fx_snap.in;
    s.out = g_pm.fx_snap.out;
    s.gr = g_pm.fx_snap.gr;
    g_pm.fx_snap = s;
}

void padmix_meter_refresh(void*) {
    ui_once_begin(g_pj.meters);
    if (!g_pm.page_open.load() || !g_pm.open.load())
        return;
    padmix_target t;
    uint64_t fx = 0;
    if (!page_matches(&t, &fx))
        return;
    float in = 0, out = 0, gr = 0;
    // With a compressor source just gr is stored, and in and out keep their earlier values.
    const bool compressor = padmix_gr_source(g_pm.base.load(), fx) != 0;
    padmix_meter_values(g_pm.base.load(), fx, &in, &out, &gr);
    zov_guard g(g_pm.model_mutex);
    g_pm.fx_snap.gr = gr;
    if (!compressor) {
        g_pm.fx_snap.in = in;
        g_pm.fx_snap.out = out;
    }
}

float padmix_killeq_get(void*, int band) {
    // Reads the atomic without the model lock, so a turned value shows before the job has written
    // it to the effect.
    return band >= 0 && band < 5 ? bits_float(g_pm.band_bits[band].load()) : 0.0f;
}

void padmix_killeq_set(void*, int band, float value) {
    if (band < 0 || band >= 5)
        return;
    // The flag first: a refresh that finds it clear read the word before this turn's store. And
    // again after it: a write job that took the first flag with the old word runs once more.
    g_pm.band_changed[band].store(1);
    g_pm.band_bits[band].store(float_bits(value));
    g_pm.band_changed[band].store(1);
    ui_once_post(g_pj.killeq_apply, padmix_killeq_apply);
}

void padmix_killeq_apply(void*) {
    ui_once_begin(g_pj.killeq_apply);
    if (!g_pm.page_open.load() || !g_pm.open.load())
        return;
    padmix_target t;
    uint64_t fx = 0;
    // page_matches accepts another instance of the same type, so the pointer is compared as well.
    // Returning here leaves the changed flags set.
    if (!page_matches(&t, &fx) || fx != g_pm.page_killeq.load())
        return;
    const int level = g_pm.page_level, slot = g_pm.page_slot;
    const uint64_t target = pm_cmd_target();
    // Writing into a take needs a command target, a track or submix page and a positive take test.
    // Otherwise the effect is written directly.
    const bool take =
        target && (level == PM_TRACK || level == PM_SUBMIX) && padmix_take_test(target);
    for (int b = 0; b < 5; b++) {
        // The flag is taken before the word is read. A turn that arrives in between sets the flag
        // again and is written by the next run; the other order could lose it.
        if (!g_pm.band_changed[b].exchange(0))
            continue;
        const float v = bits_float(g_pm.band_bits[b].load());
        if (take) {
            int ids[2];
            float values[2];
            const int n = killeq_params(fx, b, ids, values, v);
            // A band may stand for up to two parameters. The command's id combines slot and
            // parameter: slot 2 with id 3 is 0x6000 + 0x2000 + 3 = 0x8003.
            for (int k = 0; k < n && k < 2; k++)
                g_ph.set_param(target, t.object, (uint32_t)t.pad,
                               (uint32_t)(0x6000 + slot * 4096 + ids[k]), values[k]);
        } else {
            killeq_write(fx, b, v);
        }
        if (g_pm.debug.load())
            zov_log("padmix: Kill EQ band %d := %.3f%s\n", b, v, take ? " (take)" : "");
    }
}
