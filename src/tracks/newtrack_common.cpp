// What the track-edit modules share: their neighbours (swappable for tests), safe-read helpers,
// the host command target and the context check every edit makes first.
#include "tracks/newtrack_mod.h"

#include "core/context.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/undo.h"
#include "effects/knobfx.h"
#include "files/sidecar.h"
#include "padmix/insert.h"
#include "padmix/padmix.h"
#include "sampling/sspads.h"
#include "screen/dialog.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "tracks/trkname.h"
#include "tracks/midiout.h"
#include "tracks/trksel.h"

#include <cstring>


namespace {

// Supplies the track-edit modules with their table of neighbour functions, guarded reads of host
// memory and thin wrappers for host calls. Reads go through nt_ptr, nt_i32 and nt_text, which turn
// a null address into a default, so lookups such as nt_target and nt_drum_program can follow
// pointers and report 0. nt_context_check combines these lookups into one verdict and hands out
// the target and ports. The calls into the host depend on nt_base or on a resolved g_hc entry, and
// do nothing without it.
nt_services default_services() {
    nt_services s{};
    s.project = padroute_project;
    s.do50 = padroute_do50;
    s.setter = context_setter_object;
    s.eraser = context_eraser_object;
    s.question = context_question_active;
    s.popup = context_popup;
    s.last_group = knobfx_last_group;
    s.dialog_ask = dialog_ask;
    s.dialog_open = dialog_open;
    s.seen_update = trkname_seen_update;
    s.seen_rekey = trkname_seen_rekey;
    s.trksel_refresh = trksel_refresh;
    s.midiout_sync = midiout_sync;
    s.midiout_release = midiout_release;
    s.klink_ok = padmix_klink_ok;
    s.bus_automode = padmix_bus_automode;
    s.slot_copy = padmix_slot_copy;
    s.submix_count = knobfx_submix_count;
    s.submix = knobfx_submix;
    s.padname_drop = sidecar_padname_drop;
    s.padname_copy = sidecar_padname_copy;
    s.pad_has_sample = zov_pad_has_riruve;
    s.ask_erase_pad = settings_ask_erase_pad;
    s.song_quick_add = settings_song_quick_add;
    s.playhead = context_playhead;
    s.screen_object = context_screen_object;
    s.screen_shown = context_screen_shown;
    s.other_screen = context_other_screen_active;
    s.overlay = overlay_update;
    s.button_to_stock = zov_button_to_stock;
    s.erase_held = zov_erase_held;
    s.parser = zov_parser;
    s.route = knobfx_route;
    return s;
}

} // namespace

nt_services g_nt_svc = default_services();

// Copies the whole table, so the caller's struct need not outlive the call; null brings the
// default functions back.
void newtrack_set_services_for_test(const nt_services* s) {
    g_nt_svc = s ? *s : default_services();
}

// Only a itself is tested: a null base with an offset already added is non-zero and goes on to
// zov_peek_ptr.
uint64_t nt_ptr(uint64_t a) { return a ? zov_peek_ptr(a) : 0; }

// Passing -1 as dflt lets a caller tell an address that was not read from a stored 0.
int32_t nt_i32(uint64_t a, int32_t dflt) {
    return a > k_peek_null_limit ? (int32_t)zov_peek_u32(a, (uint32_t)dflt) : dflt;
}

// The host string holds its text pointer at +0 and a 64-bit length at +8. A long text is cut and
// still returns 1: with size 32, a 40-byte name yields its first 31 bytes.
int nt_text(uint64_t at, char* out, size_t size) {
    if (!size) return 0;
    out[0] = 0;
    const uint64_t text = nt_ptr(at);
    uint64_t len = 0;
    if (!text || zov_peek_mem(at + 8, &len, 8) != 0) return 0;
    // size is at least 1 here, so size - 1 cannot wrap round.
    if (len > size - 1) len = size - 1;
    if (len && zov_peek_mem(text, out, len) != 0) {
        out[0] = 0;
        return 0;
    }
    out[len] = 0;
    // A text ends at its first zero byte even when the length says more.
    out[strlen(out)] = 0;
    return 1;
}

// Reads the length field alone, not the text: 63 passes, 64 does not, and an unreadable name
// counts as not fitting.
int nt_name_fits(uint64_t track) {
    uint64_t len = 0;
    if (!track || !nt_ptr(track + 2080) || zov_peek_mem(track + 2088, &len, 8) != 0) return 0;
    return len < k_name_max;
}

// The program's first word is its vtable pointer, and comparing it with the drum one tells a drum
// program from other kinds.
uint64_t nt_drum_program(uint64_t track) {
    const uint64_t program = nt_ptr(track + 3000);
    const uint64_t base = nt_base();
    if (!program || !base || nt_ptr(program) != base + nt_off::drum_vt) return 0;
    return program;
}

uint64_t nt_target() {
    const uint64_t setter = g_nt_svc.setter ? g_nt_svc.setter() : 0;
    return setter ? nt_ptr(setter + 32) : 0;
}

// The null test comes first so that a missing track cannot match a zero entry in the list.
int nt_drum_index(uint64_t track, const uint64_t* tracks, int n) {
    if (!track) return -1;
    for (int i = 0; i < n; i++)
        if (tracks[i] == track) return i;
    return -1;
}

// Both outputs are written on failure too, as 0, so a caller never keeps a stale target or ports
// value. Either pointer may be null when the caller does not need it.
int nt_context_check(uint64_t* target_out, uint64_t* ports_out) {
    const uint64_t target = nt_target();
    const uint64_t app = g_nt_svc.do50 ? g_nt_svc.do50() : 0;
    // The offset is added only to a non-null app; otherwise nt_ptr would be asked to read address
    // 320.
    const uint64_t ui = nt_ptr(app + (app ? 320 : 0));
    const uint64_t ui_target = ui ? nt_ptr(ui + 952) : 0;
    const uint64_t ports = ui ? nt_ptr(ui + 960) : 0;
    const uint64_t project = g_nt_svc.project ? g_nt_svc.project() : 0;
    const uint64_t tproj = target ? nt_ptr(target + 40) : 0;
    const uint64_t history = target ? nt_ptr(target + 96) : 0;
    const uint64_t w48 = target ? nt_ptr(target + 48) : 0;
    const uint64_t w56 = target ? nt_ptr(target + 56) : 0;
    const uint64_t w112 = target ? nt_ptr(target + 112) : 0;
    const uint64_t w120 = target ? nt_ptr(target + 120) : 0;
    const int depth = history ? nt_i32(history + 456, -1) : -1;
    zov_log("newtrack: cf %p (ui+0x3b8 %p) proj %p/%p ports %p (vt %p) +0x30 %p +0x38 %p mgr %p "
            "+0x70 %p +0x78 %p depth %d\n",
            (void*)target, (void*)ui_target, (void*)tproj, (void*)project, (void*)ports,
            (void*)(ports ? nt_ptr(ports) : 0), (void*)w48, (void*)w56, (void*)history,
            (void*)w112, (void*)w120, depth);
    // The target must be the very one the UI object holds, and its project must be the current
    // one, so an edit cannot go to a different project. w112 and depth are only logged and do not
    // affect the result.
    const int ok = target && ports && history && target == ui_target && project &&
                   tproj == project && w48 && w56 && w120;
    if (target_out) *target_out = ok ? target : 0;
    if (ports_out) *ports_out = ok ? ports : 0;
    return ok ? 1 : 0;
}

namespace {
using rename_fn = void (*)(uint64_t target, uint64_t track, const host_string* name);
using bool_set_fn = void (*)(uint64_t property, uint32_t value);
} // namespace

// The host string is built for this one call and released straight after it.
void nt_rename(uint64_t target, uint64_t track, const char* name) {
    const uint64_t base = nt_base();
    if (!base || !g_hc.string_assign) return;
    host_string s{};
    hostcall_string_make(&s, name);
    reinterpret_cast<rename_fn>(base + nt_off::rename_track)(target, track, &s);
    hostcall_string_free(&s);
}

void nt_set_param(uint64_t target, uint64_t object, uint32_t parameter, float value) {
    if (g_hc.set_param) g_hc.set_param(target, object, 257, parameter, value);
}

void nt_bool_set(uint64_t property, int value) {
    const uint64_t base = nt_base();
    if (base) reinterpret_cast<bool_set_fn>(base + nt_off::bool_prop_set)(property, value ? 1 : 0);
}
