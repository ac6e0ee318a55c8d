// What the modules ask the finder: the kept objects, the visible screens, the Sequencer's
// playhead, FULL LEVEL, the soft-takeover modes and the host's message popup.
#include "core/context.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"

#include <atomic>
#include <cstring>
#include <pthread.h>


namespace {

// Offsets from the host base, so each is usable only after context_base() is added. Three are cast
// to functions and called; k_popup_key is passed to the lookup as an address.
constexpr uint64_t k_takeover_setter = 0x14c9ae0;
constexpr uint64_t k_popup_lookup = 0x143ad50;
constexpr uint64_t k_popup_key = 0x6e08d30;
constexpr uint64_t k_popup_show = 0x205c3b0;

// Modes on their way from context_takeover_set to takeover_job, with -1 for nothing waiting. If
// two requests are posted before the first job runs, that job takes the later values and the
// second finds -1 and changes nothing.
std::atomic<int> g_pending_param{-1};
std::atomic<int> g_pending_fader{-1};

uint64_t S(int i) { return context_slot(i); }

// Bit 1 of the 16-bit state word at +168: the screen is on top.
int visible(uint64_t obj) {
    // An empty slot counts as hidden, so callers hand over a slot's value unchecked. An unreadable
    // state word falls back to 0 and also reads as hidden.
    if (!obj) return 0;
    return (zov_peek_u32(obj + 168, 0) & 2) ? 1 : 0;
}

// A default of -1 survives the trip through uint32_t (0xffffffff and back), so an unreadable field
// looks the same as a stored -1.
int s32_or(uint64_t a, int dflt) { return (int)zov_peek_u32(a, (uint32_t)dflt); }

// Success is told apart from the value, so a stored 0, such as a playhead at the start, is still a
// good read.
bool u64_read(uint64_t a, uint64_t* v) { return a > k_peek_null_limit && zov_peek_mem(a, v, 8) == 0; }

uint64_t vt_of(uint64_t obj) { return zov_peek_ptr(obj); }

int mode_ok(int m) { return m >= 0 && m <= 2 ? m : -1; }

void takeover_job(void*) {
    const uint64_t st = S(CO_SOFTTAKE);
    const uint64_t base = context_base();
    // Both requests are taken before the early return, so one that finds no object is dropped and
    // can't surface in a later job.
    const int want_p = g_pending_param.exchange(-1);
    const int want_f = g_pending_fader.exchange(-1);
    if (!st || !base) return;
    auto set = reinterpret_cast<void (*)(uint64_t, int)>(base + k_takeover_setter);
    const int old_p = s32_or(st + 28, -1), old_f = s32_or(st + 92, -1);
    // Values outside 0..2 are skipped, so passing -1 for one mode leaves it as it is. The fader's
    // block lies 64 bytes after the param's, which is why its mode is read at 28 + 64 = 92.
    if (want_p >= 0 && want_p <= 2) set(st, want_p);
    if (want_f >= 0 && want_f <= 2) set(st + 64, want_f);
    zov_log("context: ktmode param %d -> %d, fader %d -> %d\n", old_p, s32_or(st + 28, -1),
            old_f, s32_or(st + 92, -1));
}

} // namespace

ZOV_REPLACEABLE uint64_t context_sequencer_object() { return S(CO_SEQUENCER); }
uint64_t context_fsel_object() { return S(CO_FSEL); }
uint64_t context_sfa_object() { return S(CO_SFA); }
uint64_t context_midicfg_object() { return S(CO_MIDICFG); }
uint64_t context_filemgmt_object() { return S(CO_FILEMGMT); }
ZOV_REPLACEABLE uint64_t context_setter_object() { return S(CO_SETTER); }
uint64_t context_eraser_object() { return S(CO_ERASER); }
ZOV_REPLACEABLE uint64_t context_stepedit_object() { return S(CO_STEPEDIT); }
uint64_t context_midihandler_object() { return S(CO_MIDIHANDLER); }
ZOV_REPLACEABLE uint64_t context_knobfx_object() { return S(CO_KNOBFX); }
ZOV_REPLACEABLE uint64_t context_smode_object() { return S(CO_SMODE); }
ZOV_REPLACEABLE uint64_t context_padbank_object() { return S(CO_PADBANK); }
uint64_t context_fader_responder() { return S(CO_FADER); }
// Ready means that the CO_FSEL object is known; other slots may still be empty.
int context_ready() { return S(CO_FSEL) ? 1 : 0; }

int context_riruve_select_active() { return visible(S(CO_FSEL)); }
int context_midi_config_active() { return visible(S(CO_MIDICFG)); }
int context_resample_active() { return visible(S(CO_RESAMPLE)); }
ZOV_REPLACEABLE int context_riruve_record_active() { return visible(S(CO_RREC)); }
ZOV_REPLACEABLE int context_riruve_mode_active() { return visible(S(CO_SMODE)); }
ZOV_REPLACEABLE int context_question_active() { return visible(S(CO_QUESTION)); }
int context_message_active() { return visible(S(CO_MESSAGE)); }

int context_selected_row() {
    const uint64_t fs = S(CO_FSEL);
    if (!fs) return -1;
    const uint64_t list = zov_peek_ptr(fs + 4272);
    if (!list) return -1;
    return s32_or(list + 152, -1);
}

int context_selected_is_audio() {
    const uint64_t fs = S(CO_FSEL);
    if (!visible(fs)) return 0;
    // While a library screen covers the rows, the host's selection isn't what the user sees, so it
    // is not reported as audio.
    if (context_fsel_covered && context_fsel_covered()) return 0;
    return (zov_peek_u32(fs + 2304, 0) & 2) ? 1 : 0;
}

int context_smode_focus_slot() {
    const uint64_t sm = S(CO_SMODE);
    if (!sm) return -1;
    uint32_t xy[2];
    // Both coordinates come from one 8-byte read, so a failure can't leave only one of them set.
    if (zov_peek_mem(sm + 39544, xy, sizeof xy) != 0) return -1;
    const int x = (int)xy[0], y = (int)xy[1];
    if (x < 1 || x > 319 || y < 190 || y > 239) return -1;
    // Splits the 320-wide screen into three slots: x = 106 gives 318 / 320 = 0, x = 107 gives 321
    // / 320 = 1, x = 214 gives 642 / 320 = 2. The bounds above keep the result within 0..2.
    return 3 * x / 320;
}

ZOV_REPLACEABLE int context_sequencer_valid(uint64_t object, uint64_t sequence) {
    const uint64_t base = context_base();
    if (!base || object <= k_peek_null_limit) return 0;
    // The cheap vtable comparison comes first; context_check then tests the linked fields, and
    // last the object must still point to the caller's sequence.
    if (vt_of(object) != base + ctx_vt::sequencer) return 0;
    if (!context_check(CO_SEQUENCER, object, base)) return 0;
    uint64_t cur;
    return u64_read(object + 1936, &cur) && cur == sequence ? 1 : 0;
}

ZOV_REPLACEABLE int64_t context_playhead(int* playing) {
    const uint64_t s = S(CO_SEQUENCER);
    if (!s) return -1;
    const uint64_t q = zov_peek_ptr(s + 1936);
    // The host can switch sequences between reads. The pointer is read again here and once more
    // inside context_sequencer_valid, and a change gives -1 instead of a position from the wrong
    // sequence.
    if (!q || zov_peek_ptr(s + 1936) != q || !context_sequencer_valid(s, q)) return -1;
    uint64_t pos, extra_on, extra = 0;
    if (!u64_read(q + 304, &pos) || !u64_read(s + 1048, &extra_on)) return -1;
    // The extra part is read only when the word at +1048 is nonzero. With pos 960 and extra 240
    // the result is 1200, or 960 when that word is 0.
    if (extra_on && !u64_read(s + 1640, &extra)) return -1;
    uint8_t flags;
    // *playing is written only if the flag byte can be read, and not on the -1 returns above, so
    // the caller must set it beforehand.
    if (playing && zov_peek_mem(q + 136, &flags, 1) == 0) *playing = flags & 1;
    return (int64_t)(pos + extra);
}

int context_param_takeover() {
    const uint64_t st = S(CO_SOFTTAKE);
    // No object, an unreadable field and a value outside 0..2 all come back as -1.
    return st ? mode_ok(s32_or(st + 28, -1)) : -1;
}

int context_fader_takeover() {
    const uint64_t st = S(CO_SOFTTAKE);
    return st ? mode_ok(s32_or(st + 92, -1)) : -1;
}

int context_takeover_set(int param_mode, int fader_mode) {
    if (context_param_takeover() < 0) {
        zov_log("context: ktmode: no SoftTakeoverProperties\n");
        return -1;
    }
    if (!g_hc.ui_post) return -1;
    // Stored before posting, because the job may run as soon as it is queued and takes its modes
    // from these atomics, not from its argument. The 0 returned below means posted, not applied.
    g_pending_param.store(param_mode);
    g_pending_fader.store(fader_mode);
    ui_job job{{0, 0}, zov_job_copy_all, takeover_job};
    g_hc.ui_post(&job);
    return 0;
}

float context_pad_vel(float velocity) {
    const uint64_t csb = S(CO_SURFACE);
    // A velocity of zero or less passes through unchanged, so it can't be raised to a full hit.
    if (velocity <= 0.0f || !csb) return velocity;
    const uint64_t p = zov_peek_ptr(csb + 624);
    const uint64_t q = p ? zov_peek_ptr(p + 440) : 0;
    if (!q) return velocity;
    // Mode 2 forces 1.0, mode 1 uses the level stored at +224, and anything else keeps the played
    // velocity. The fallback matches neither mode, so an unreadable field changes nothing.
    const uint32_t mode = zov_peek_u32(q + 104, 0xffffffffu);
    if (mode == 2) return 1.0f;
    if (mode != 1) return velocity;
    float f;
    return zov_peek_mem(q + 224, &f, 4) == 0 ? f : velocity;
}

int context_popup(const char* title, const char* text) {
    const uint64_t base = context_base();
    const uint64_t sm = S(CO_SMODE);
    if (!base || !sm) return -1;
    const uint64_t host = zov_peek_ptr(sm + 256);
    if (!host) return -1;
    auto* mu = reinterpret_cast<pthread_mutex_t*>(host + 56);
    // The host's own mutex is held just for the lookup and released before the popup is shown, so
    // the show call doesn't run under it.
    if (pthread_mutex_lock(mu) != 0) return -1;
    auto lookup = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(base + k_popup_lookup);
    const uint64_t entry = lookup(host, base + k_popup_key);
    pthread_mutex_unlock(mu);
    // The lookup gives the place that holds the manager.
    const uint64_t manager = entry ? zov_peek_ptr(entry) : 0;
    // The last early return comes before the strings are made, so no path leaves them unfreed.
    if (!manager) return -1;
    host_string t, x;
    hostcall_string_make(&t, title ? title : "");
    hostcall_string_make(&x, text ? text : "");
    auto show = reinterpret_cast<void (*)(uint64_t, host_string*, host_string*)>(base +
                                                                                 k_popup_show);
    show(manager, &t, &x);
    hostcall_string_free(&t);
    hostcall_string_free(&x);
    return 0;
}

// Passing 0 leaves no screen out. Knob FX and Note Repeat count here, unlike in
// context_visible_screen, so the two can disagree when only one of those is up.
ZOV_REPLACEABLE int context_other_screen_active(uint64_t object) {
    uint64_t l[k_ctx_screen_max];
    const int n = context_screen_list(l);
    for (int k = 0; k < n; k++)
        if (l[k] != object && visible(l[k])) return 1;
    return 0;
}

int context_other_screen_active_but_nr(uint64_t object) {
    uint64_t l[k_ctx_screen_max];
    const int n = context_screen_list(l);
    const uint64_t nr = context_base() + ctx_vt::note_repeat;
    for (int k = 0; k < n; k++)
        if (l[k] != object && vt_of(l[k]) != nr && visible(l[k])) return 1;
    return 0;
}

ZOV_REPLACEABLE uint64_t context_visible_screen(uint64_t object) {
    uint64_t l[k_ctx_screen_max];
    const int n = context_screen_list(l);
    const uint64_t base = context_base();
    for (int k = 0; k < n; k++) {
        if (l[k] == object) continue;
        const uint64_t vt = vt_of(l[k]);
        // These two are passed over even when visible, so a screen shown along with them is still
        // found. The result is the first match in list order.
        if (vt == base + ctx_vt::knob_fx || vt == base + ctx_vt::note_repeat) continue;
        if (visible(l[k])) return l[k];
    }
    return 0;
}

ZOV_REPLACEABLE uint64_t context_visible_screen_vt(uint64_t object) {
    const uint64_t s = context_visible_screen(object);
    const uint64_t vt = s ? vt_of(s) : 0;
    // Gives an offset comparable with the ctx_vt constants: base + 0x6e1fe48 becomes
    // ctx_vt::question. An unreadable vtable stays 0 instead of wrapping below the base.
    return vt ? vt - context_base() : 0;
}

// Finds a screen by class whether or not it is shown; context_screen_shown adds the visibility
// test and turns a missing screen into 0.
ZOV_REPLACEABLE uint64_t context_screen_object(uint64_t vt_off) {
    uint64_t l[k_ctx_screen_max];
    const int n = context_screen_list(l);
    const uint64_t want = context_base() + vt_off;
    for (int k = 0; k < n; k++)
        if (vt_of(l[k]) == want) return l[k];
    return 0;
}

int context_is_screen(uint64_t object, uint64_t vt_off) {
    if (!object) return 0;
    uint64_t l[k_ctx_screen_max];
    const int n = context_screen_list(l);
    // The object's memory is read only once its address is found in the list, so a stale or
    // foreign pointer is just compared and gives 0.
    for (int k = 0; k < n; k++)
        if (l[k] == object) return vt_of(object) == context_base() + vt_off ? 1 : 0;
    return 0;
}

int context_screen_shown(uint64_t vt_off) { return visible(context_screen_object(vt_off)); }
ZOV_REPLACEABLE int context_note_repeat_active() { return context_screen_shown(ctx_vt::note_repeat); }
ZOV_REPLACEABLE int context_knob_fx_active() { return context_screen_shown(ctx_vt::knob_fx); }
int context_step_edit_active() { return context_screen_shown(ctx_vt::step_edit); }
int context_fader_menu_active() { return context_screen_shown(ctx_vt::fader_menu); }
int context_project_save_active() { return context_screen_shown(ctx_vt::project_save); }
// Nonzero even while the screen is hidden; use context_step_edit_active to learn whether it is up.
uint64_t context_step_edit_screen() { return context_screen_object(ctx_vt::step_edit); }
uint64_t context_project_save_object() { return context_screen_object(ctx_vt::project_save); }
