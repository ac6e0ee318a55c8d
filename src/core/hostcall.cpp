/*
 * Turns offsets from the host's base address into typed function pointers in g_hc, and wraps the
 * string, mute-group and insert calls made through them. hostcall_init fills the table; with a
 * base of 0 every pointer it sets is null. The helpers test the pointers they need, so they then
 * give an empty string or 0 instead of calling.
 */
#include "core/hostcall.h"

#include <cstring>
#include "core/start.h"

#include <cmath>
#include <dlfcn.h>

host_calls g_hc;

namespace {
// Without the test, a base of 0 would yield the bare offset, which passes the null checks.
template <typename F> F at(uint64_t base, uint64_t off) {
    return base ? reinterpret_cast<F>(base + off) : nullptr;
}
} // namespace

void hostcall_init(uint64_t base) {
    g_hc.ui_post = at<host_ui_post_fn>(base, host_off::ui_post);
    g_hc.set_param = at<host_set_param_fn>(base, host_off::set_param);
    g_hc.undo_begin = at<host_undo_begin_fn>(base, host_off::undo_begin);
    g_hc.undo_end = at<host_undo_end_fn>(base, host_off::undo_end);
    g_hc.string_assign = at<host_string_assign_fn>(base, host_off::string_assign);
    g_hc.release = at<host_release_fn>(base, host_off::release);
    g_hc.route_set = at<host_route_set_fn>(base, host_off::route_set);
    g_hc.mode_switch = at<host_mode_fn>(base, host_off::mode_switch);
    g_hc.mode_return = at<host_mode_fn>(base, host_off::mode_return);
    g_hc.select_pad = at<host_select_pad_fn>(base, host_off::select_pad_fn);
    g_hc.insert_count = at<host_insert_count_fn>(base, host_off::insert_count);
    g_hc.insert_effect = at<host_insert_effect_fn>(base, host_off::insert_effect);
    g_hc.insert_enabled = at<host_insert_enabled_fn>(base, host_off::insert_enabled);
    g_hc.pad_test = at<host_pad_test_fn>(base, host_off::pad_test);
    g_hc.pad_param = at<host_pad_param_fn>(base, host_off::pad_param);
    // The host's own allocator: objects the host may free must come from it, never from ours.
    g_hc.op_new = base ? reinterpret_cast<host_new_fn>(dlsym(RTLD_DEFAULT, "_Znwm")) : nullptr;
    // This is the sized operator delete, so a call must pass the object's size too.
    g_hc.op_delete =
        base ? reinterpret_cast<host_delete_fn>(dlsym(RTLD_DEFAULT, "_ZdlPvm")) : nullptr;
}

// Zeroed first, so the assign never sees stack garbage as old text.
void hostcall_string_make(host_string* s, const char* text) {
    memset(s, 0, sizeof *s);
    if (g_hc.string_assign) g_hc.string_assign(s, text);
}

// Clearing afterwards makes a second free harmless.
void hostcall_string_free(host_string* s) {
    if (g_hc.release && s->text) g_hc.release(s);
    memset(s, 0, sizeof *s);
}

int hostcall_mute_group(uint64_t program, int pad) {
    if (!program || pad < 0 || pad > 127 || !g_hc.pad_param) return 0;
    const float v = g_hc.pad_param(program, (uint32_t)pad, k_param_mute_group);
    // A value that is no number would round to anything: it counts as no group.
    const long r = std::isfinite(v) ? std::lround(v * 32.0f) : 0;
    // Clamped to 0..32: a parameter of 0.25 gives group 8, and 1.5 gives 32 rather than 48.
    return r < 0 ? 0 : r > 32 ? 32 : (int)r;
}

// Bit s stands for slot s: effects in slots 0 and 2 give 5. Slots from 8 up are ignored.
uint32_t hostcall_inserts_used(uint64_t chain) {
    if (!chain || !g_hc.insert_count || !g_hc.insert_effect) return 0;
    const uint32_t count = g_hc.insert_count(chain);
    uint32_t m = 0;
    for (uint32_t s = 0; s < count && s < 8; s++)
        if (g_hc.insert_effect(chain, s)) m |= 1u << s;
    return m;
}
