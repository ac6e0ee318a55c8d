/*
 * Keeps one shared peer_world that the ZOV_API functions answer from and run_jobs drains. A test
 * fills its fields, runs the module under test, then compares peer_calls, where setters leave
 * entries such as "setting(1)" in call order. The state outlives a test, so peers_reset has to
 * come before the next one.
 */
#include "peers.h"

#include "core/api.h"

peer_world& peers() {
    static peer_world w;
    return w;
}
void peers_reset() { peers() = peer_world{}; }
std::string peer_calls() {
    std::string s;
    for (auto& c : peers().calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
int run_jobs() {
    int n = 0;
    while (!peers().jobs.empty()) {
        // The job is copied out and erased before it runs, so the queue may grow or reallocate
        // during the call. Jobs queued meanwhile run and count too.
        ui_job j = peers().jobs.front();
        peers().jobs.erase(peers().jobs.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}
fake_host& tuner_host() {
    static fake_host h = fakehost_create();
    return h;
}

ZOV_API uint64_t context_knobfx_object() { return peers().knobfx; }
ZOV_API uint64_t context_setter_object() { return peers().setter; }
ZOV_API int context_question_active() { return peers().question; }
ZOV_API int context_note_repeat_active() { return peers().note_repeat; }
ZOV_API int context_knob_fx_active() { return peers().knob_fx; }
ZOV_API uint64_t context_screen_object(uint64_t vt) {
    return vt == 0x6e22970 ? peers().record_screen : 0;
}
ZOV_API uint64_t eq_current_instr() { return peers().instr; }
ZOV_API int keys_current_root() { return peers().root; }
ZOV_API void keys_set_root_post(int root) {
    peers().calls.push_back("root(" + std::to_string(root) + ")");
}
ZOV_API int padroute_drum_tracks(uint64_t out[16]) {
    for (int i = 0; i < peers().track_count; i++) out[i] = peers().tracks[i];
    return peers().track_count;
}
ZOV_API int settings_rearusb() { return peers().settings_rearusb; }
ZOV_API void settings_set_rearusb(int on) {
    peers().settings_rearusb = on;
    peers().calls.push_back("setting(" + std::to_string(on) + ")");
}
ZOV_API uint64_t knobfx_master() { return peers().master; }
