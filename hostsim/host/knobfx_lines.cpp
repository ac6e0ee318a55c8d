// Scenario lines of the Knob FX area: the host's own Knob FX code run from its return places
// against the mixer model of knobfx_model.cpp.
//   kfx put master|submix1 SLOT WHAT [off]  the project's content, past every hook (its
//                                           parameters 0.1, 0.2, ...; a new effect's are 0.5)
//   kfx set master|submix1 SLOT WHAT [N]    a slot set through the host's set slot; with N
//                                           (3 or 4) from that one of its callers that never
//                                           re-adopt the Knob FX (+0x196159c, +0x19615c4)
//   kfx read [2]                            the host's Knob FX code reading the effect and its
//                                           enable on Submix 1 slot 0 (+0x155e4c4, +0x155eb84;
//                                           2: +0x155ee6c, +0x155f20c) and the effect's first
//                                           parameter
//   kfx select ROW                          FX Select loading table row ROW (the load of a row,
//                                           whose effect load comes from +0x155e920)
//   kfx refill padfx|flexbeat|colorcomp     the stock refill of that master row (+0x150392c,
//                                           +0x15038a4, +0x1503864)
//   kfx load PATH                           a project load, then the host's Knob FX sync
//   kfx undofrom N                          the undo of a master removal puts the effect back
//                                           through the host's own set (0) or caller N (3, 4)
//   kfx show                                every master slot and Submix 1 slot 1 recorded
// WHAT is a Knob FX table row, padfx, flexbeat, colorcomp or none; slots count from 1.
#include "host/knobfx_model.h"

#include "host/lines.h"
#include "host/project.h"
#include "host/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
uint64_t hs_site_knobfx_setslot(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_getfx_1(uint64_t chain, uint64_t slot);
uint64_t hs_site_ret_getfx_2(uint64_t chain, uint64_t slot);
uint32_t hs_site_ret_geten_1(uint64_t chain, uint64_t slot);
uint32_t hs_site_ret_geten_2(uint64_t chain, uint64_t slot);
uint64_t hs_site_ret_setslot_3(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_setslot_4(uint64_t chain, uint64_t slot, uint64_t effect, uint64_t flag);
uint64_t hs_site_ret_load_padfx(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                                uint64_t name, uint64_t b, uint64_t enable);
uint64_t hs_site_ret_load_flexbeat(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                                   uint64_t name, uint64_t b, uint64_t enable);
uint64_t hs_site_ret_load_colorcomp(uint64_t holder, uint64_t slot, uint64_t desc, uint64_t a,
                                    uint64_t name, uint64_t b, uint64_t enable);
uint64_t hs_site_kfx_load_row(uint64_t object, uint64_t row, uint64_t enable);
uint64_t hs_site_knobfx_sync(uint64_t object, uint64_t flag);
}

namespace {

constexpr uint32_t k_uid_padfx = 0x5043746c, k_uid_flexbeat = 0x464c4250,
                   k_uid_colorcomp = 0x43434d50;

// The descriptor record the refill hands to the load: its uid at +72.
struct descriptor {
    uint64_t words[9];
    uint32_t uid, pad;
};

int which_of(const char* s) { return !strcmp(s, "master") ? 0 : !strcmp(s, "submix1") ? 1 : -1; }

// The uid WHAT names: 0 for none, ~0 when it names nothing.
uint32_t uid_of(const char* what) {
    if (!strcmp(what, "none")) return 0;
    if (!strcmp(what, "padfx")) return k_uid_padfx;
    if (!strcmp(what, "flexbeat")) return k_uid_flexbeat;
    if (!strcmp(what, "colorcomp")) return k_uid_colorcomp;
    char* end = nullptr;
    const long row = strtol(what, &end, 10);
    const uint32_t uid = end && !*end && end != what ? kfxm_row_uid((int)row) : 0;
    return uid ? uid : ~0u;
}

void show() {
    char text[256];
    int n = 0;
    for (int s = 0; s < 8; s++) {
        const uint64_t fx = kfxm_get(0, s);
        n += snprintf(text + n, sizeof text - n, "%s%d:%s%s", s ? " " : "", s + 1,
                      kfxm_effect_name(fx), fx && !kfxm_enabled(0, s) ? "(off)" : "");
    }
    hs_record("kfx master %s", text);
    const uint64_t s0 = kfxm_get(1, 0);
    hs_record("kfx submix1 1:%s%s", kfxm_effect_name(s0), s0 && !kfxm_enabled(1, 0) ? "(off)" : "");
}

// Where an effect sits, for the record: "master slot N", "submix1 slot N" or "nowhere".
const char* where(uint64_t fx, char* out, size_t size) {
    snprintf(out, size, "nowhere");
    for (int w = 0; w < 2 && fx; w++)
        for (int s = 0; s < (w ? 4 : 8); s++)
            if (kfxm_get(w, s) == fx) snprintf(out, size, "%s slot %d", w ? "submix1" : "master", s + 1);
    return out;
}

int refill(const char* what) {
    const int kind = !strcmp(what, "padfx") ? 1 : !strcmp(what, "flexbeat") ? 2
                   : !strcmp(what, "colorcomp") ? 3 : 0;
    if (!kind) return -1;
    descriptor d{};
    d.uid = kind == 1 ? k_uid_padfx : kind == 2 ? k_uid_flexbeat : k_uid_colorcomp;
    char empty[1] = "";
    char* name[3] = {empty, nullptr, nullptr};
    const uint64_t holder = kfxm_channel(0) + 0x78, slot = (uint64_t)(kind - 1);
    uint64_t fx = 0;
    if (kind == 1) fx = hs_site_ret_load_padfx(holder, slot, (uint64_t)&d, 0, (uint64_t)name, 0, 1);
    if (kind == 2) fx = hs_site_ret_load_flexbeat(holder, slot, (uint64_t)&d, 0, (uint64_t)name, 0, 1);
    if (kind == 3) fx = hs_site_ret_load_colorcomp(holder, slot, (uint64_t)&d, 0, (uint64_t)name, 0, 1);
    char at[32];
    hs_record("kfx refill %s row %d: %s (%s)", what, kind, fx ? kfxm_effect_name(fx) : "none",
              where(fx, at, sizeof at));
    return 0;
}

int kfx_line(char* line, int lineno) {
    kfxm_make();
    char what[16] = "", a[16] = "";
    const int n = sscanf(line, "%*s %15s %15s", what, a);
    if (n < 1 || !kfxm_object()) goto bad;
    if (!strcmp(what, "show")) {
        show();
        return 0;
    }
    if (!strcmp(what, "put") || !strcmp(what, "set")) {
        const int w = which_of(a);
        int slot = -1;
        char kind[16] = "", c[8] = "";
        if (w < 0 || sscanf(line, "%*s %*s %*s %d %15s %7s", &slot, kind, c) < 2) goto bad;
        slot--;
        const uint32_t uid = uid_of(kind);
        if (uid == ~0u || slot < 0 || slot >= (w ? 4 : 8)) goto bad;
        const uint64_t fx = uid ? kfxm_effect_new(uid) : 0;
        if (uid && !fx) goto bad;
        if (!strcmp(what, "put")) {
            // the project's own values, told apart from a new effect's
            kfxm_set_params(fx, 0.1f, 0.1f);
            kfxm_lay(w, slot, fx, strcmp(c, "off") != 0);
            hs_record("kfx put %s slot %d %s", a, slot + 1, kfxm_effect_name(fx));
        } else {
            // callers 1 and 2 share one laid caller (see knobfx_model.cpp): not run alone
            using set_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
            static const set_fn k_from[5] = {hs_site_knobfx_setslot, nullptr, nullptr,
                                             hs_site_ret_setslot_3, hs_site_ret_setslot_4};
            const int from = c[0] ? atoi(c) : 0;
            if (from < 0 || from > 4 || !k_from[from]) goto bad;
            k_from[from](kfxm_chain(w), (uint64_t)slot, fx, 0);
            hs_record("kfx set %s slot %d %s from %d", a, slot + 1, kfxm_effect_name(fx), from);
        }
        return 0;
    }
    if (!strcmp(what, "read")) {
        const uint64_t chain = kfxm_chain(1);
        const bool second = !strcmp(a, "2");
        const uint64_t fx = second ? hs_site_ret_getfx_2(chain, 0) : hs_site_ret_getfx_1(chain, 0);
        const uint32_t on = second ? hs_site_ret_geten_2(chain, 0) : hs_site_ret_geten_1(chain, 0);
        char at[32];
        hs_record("kfx read %s (%s) enable %u p0=%.3f", fx ? kfxm_effect_name(fx) : "none",
                  where(fx, at, sizeof at), on & 1, (double)kfxm_param(fx, 0));
        return 0;
    }
    if (!strcmp(what, "select")) {
        char* end = nullptr;
        const long row = strtol(a, &end, 10);
        if (!end || *end || end == a) goto bad;
        hs_site_kfx_load_row(kfxm_object(), (uint64_t)row, 1);
        show();
        return 0;
    }
    if (!strcmp(what, "undofrom")) {
        if (kfxm_undo_from(atoi(a)) != 0) goto bad;
        return 0;
    }
    if (!strcmp(what, "refill")) {
        if (refill(a) != 0) goto bad;
        return 0;
    }
    if (!strcmp(what, "load")) {
        // The path may hold spaces: the rest of the line.
        int used = 0;
        sscanf(line, "%*s %*s %n", &used);
        if (!used || !line[used]) goto bad;
        project_load(line + used);
        hs_site_knobfx_sync(kfxm_object(), 1);
        hs_record("kfx sync done");
        return 0;
    }
bad:
    hs_record("scenario: line %d: kfx put|set master|submix1 SLOT ROW|padfx|flexbeat|colorcomp|none "
              "[off|N] | read [2] | select ROW | refill padfx|flexbeat|colorcomp | load PATH | "
              "undofrom N | show",
              lineno);
    return -1;
}

} // namespace

HS_LINE("kfx", kfx_line);
