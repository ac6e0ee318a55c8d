/*
 * Backs the interface the modules under test call with one shared rs_world, so a test sets fields,
 * runs the code and reads back what happened. Getters return a field and setters overwrite it. A
 * few functions append text to the call list instead, and calls() joins that list for comparison.
 * Jobs queued in the world wait until run_jobs() drains them. Call world_reset() between tests,
 * because the world and the registered names outlive each one.
 */
#include "world.h"

#include "core/api.h"

#include <cstdio>
#include <map>

// A function-local static is built on first use, so static initialisers elsewhere can call this
// without depending on link order.
rs_world& world() {
    static rs_world w;
    return w;
}
static std::map<uint64_t, std::string>& names() {
    static std::map<uint64_t, std::string> n;
    return n;
}
// The object from host() is not touched here; it lasts for the whole process.
void world_reset() {
    world() = rs_world{};
    names().clear();
}
void call(const std::string& s) { world().calls.push_back(s); }
std::string calls() {
    std::string s;
    for (auto& c : world().calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
int run_jobs() {
    int n = 0;
    while (!world().jobs.empty()) {
        ui_job j = world().jobs.front();
        // The job is copied out and erased before it runs, because an invoker may push new jobs
        // and reallocate the vector. Jobs added that way run in the same drain and count in the
        // result.
        world().jobs.erase(world().jobs.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}
fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}
std::string name_of(uint64_t a) {
    auto it = names().find(a);
    if (it != names().end()) return it->second;
    // Sixteen hex digits and the terminator fit easily. There is no prefix, so an unregistered
    // 0x1f reads "1f".
    char b[32];
    snprintf(b, sizeof b, "%llx", (unsigned long long)a);
    return b;
}
void name_set(uint64_t a, const std::string& n) { names()[a] = n; }

// Settings.
ZOV_API int settings_resample_pad() { return world().resample_pad; }
ZOV_API void settings_set_resample_pad(int on) { world().resample_pad = on; }
ZOV_API int settings_resample_kfx() { return world().resample_kfx; }
ZOV_API void settings_set_resample_kfx(int on) { world().resample_kfx = on; }
ZOV_API int settings_resample_pfx() { return world().resample_pfx; }
ZOV_API void settings_set_resample_pfx(int on) { world().resample_pfx = on; }
ZOV_API int settings_resample_tail() { return world().resample_tail; }
ZOV_API void settings_set_resample_tail(int n) {
    world().resample_tail = n < 0 ? 0 : n > 10 ? 10 : n; // the store keeps 0-10 s
}
ZOV_API int settings_toseq() { return world().toseq; }
ZOV_API void settings_set_toseq(int on) { world().toseq = on; }
// Effects, routing, tail, chop, recfx.
ZOV_API uint64_t knobfx_master() { return world().master; }
ZOV_API int knobfx_slot() { return world().kfx_slot; }
ZOV_API int knobfx_master_on() { return world().kfx_on; }
ZOV_API int knobfx_perf_slot(int kind) { return kind == 1 ? world().pfx_slot : -1; }
ZOV_API int knobfx_submix_count() { return world().submix_count; }
// An index outside 0-7 gives 0 rather than reading past the array.
ZOV_API uint64_t knobfx_submix(int i) { return i >= 0 && i < 8 ? world().submix[i] : 0; }
ZOV_API int knobfx_any_insert_on(uint64_t) { return world().any_insert; }
ZOV_API int padfxfix_on() { return world().pfx_on; }
ZOV_API int tail_render_seconds(uint64_t) { return world().tail_seconds; }
ZOV_API void chop_set_manual(uint64_t in, const char* reason) {
    // The name is looked up now, so name_set() must come before this call for the entry to show
    // it.
    call("manual(" + name_of(in) + "," + reason + ")");
}
ZOV_API int recfx_label() { return world().recfx; }
ZOV_API int padroute_drum_tracks(uint64_t out[16]) {
    // track_count must stay within 16, the size of both arrays.
    for (int i = 0; i < world().track_count; i++) out[i] = world().tracks[i];
    return world().track_count;
}
// Screens and objects.
ZOV_API int context_resample_active() { return world().resample_active; }
ZOV_API int context_knob_fx_active() { return world().knob_fx_active; }
ZOV_API int context_question_active() { return world().question; }
ZOV_API int context_midi_config_active() { return world().midi_config; }
ZOV_API int context_riruve_record_active() { return world().riruve_record; }
ZOV_API uint64_t context_sequencer_object() { return world().sequencer; }
ZOV_API int context_sequencer_valid(uint64_t, uint64_t) { return world().sequencer_valid; }
ZOV_API uint64_t context_relocate_sequencer() {
    call("relocate");
    return 0;
}
ZOV_API uint64_t context_stepedit_object() { return world().stepedit; }
ZOV_API uint64_t context_midihandler_object() { return world().midihandler; }
ZOV_API void overlay_update(int row, const uint32_t*, int show) {
    if (row >= 0 && row < 64) {
        world().row_shown[row] = show;
        // Counts every call for the row, even when the show state stays the same.
        world().row_updates[row]++;
    }
}
