// The mute flags: the current program's automation mode copied to the other programs and two
// host flags under the Sequencer switched on, after start-up, every load and every mute reset.
#include "tracks/clearpad.h"

#include "core/log.h"
#include "core/start.h"
#include "core/uijob.h"
#include "tracks/newtrack_mod.h"

namespace {
using bool_set_fn = void (*)(uint64_t property, uint32_t value);
} // namespace

void mute_flags_job(void*) {
    if (g_nt_svc.bus_automode) g_nt_svc.bus_automode();
    const uint64_t setter = g_nt_svc.setter ? g_nt_svc.setter() : 0;
    const uint64_t target = setter ? nt_ptr(setter + 32) : 0;
    const uint64_t seq = target ? nt_ptr(target + 80) : 0;
    const uint64_t flags = seq ? nt_ptr(seq + 1496) : 0;
    if (!flags || !g_host.record_flag_set) return;
    const auto set = reinterpret_cast<bool_set_fn>(g_host.record_flag_set);
    set(flags, 1);
    set(flags + 88, 1);
    if (zov_debug) zov_log("mute: flags on\n");
}

void zov_mute_flags_loaded() {
    if (g_host.record_flag_set) ui_job_post(mute_flags_job);
}

int mute_reset_hook(uint64_t) {
    if (g_host.record_flag_set) ui_job_post(mute_flags_job);
    return 0;
}
