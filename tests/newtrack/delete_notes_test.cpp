// Deleting a drum track while its MIDI notes sound: the real MIDI-out module switches them off
// through the track's own program before the host deletes it.
#include "fixture.h"
#include "core/hostcall.h"
#include "sampling/keys_ctx.h"
#include "tracks/midiout.h"
#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"

#include <algorithm>
#include <cstdlib>

namespace {

nt_fixture* F;
// Messages in the order they went out, so one comparison checks the order and also that no
// note-off is sent twice.
std::vector<std::string> sent;

midiout_map_result h_map(uint64_t, uint64_t note, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return {note & 0xff, 1};
}
// The note goes through midiout_map_hook before it is logged, so sent holds the translated note:
// the record says 36, the log says 64.
uint64_t h_on(uint64_t obj, uint64_t, uint64_t, uint64_t record) {
    const midiout_map_result r =
        midiout_map_hook(obj, *reinterpret_cast<const uint8_t*>(record), 0, 0, 0, 0, 0, 0);
    if (r.flag & 1) sent.push_back("on " + std::to_string((uint32_t)r.note_word));
    return 0;
}
// Which listed track's program sent the note-off, -1 none.
uint64_t h_off(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t source) {
    const midiout_map_result r = midiout_map_hook(obj, source & 0xff, 0, 0, 0, 0, 0, 0);
    int via = -1;
    // A track is recognised by the address of its program's output object, so a program that has
    // already left the list matches nothing and is logged as "via -1".
    for (size_t i = 0; i < F->tracks.size(); i++)
        if (F->program_of(F->tracks[i]) + midiout_off::out_object == obj) via = (int)i;
    if (r.flag & 1)
        sent.push_back("off " + std::to_string((uint32_t)r.note_word) + " via " +
                       std::to_string(via));
    return 0;
}
void h_param(uint64_t, uint64_t, uint64_t, uint64_t, float) {}

} // namespace

TEST_F(nt_fixture, delete_switches_off_the_tracks_notes_through_its_program_first) {
    add_track("Track 1");
    add_track("Track 2");
    add_track("Track 3");
    // Must be set before a callback runs: the peers are plain function pointers without captures
    // and reach the track list through F.
    F = this;
    sent.clear();
    midiout_peers p{};
    p.drum_tracks = [](uint64_t* out) {
        const int n = (int)std::min<size_t>(F->tracks.size(), 16);
        for (int i = 0; i < n; i++) out[i] = F->tracks[(size_t)i];
        return n;
    };
    p.midich = [](const char*) { return 2; };
    p.keys_default = [] { return 60; };
    p.param = h_param;
    p.map = h_map;
    p.note_on = h_on;
    p.note_off = h_off;
    midiout_attach_for_test(&p);
    midiout_sync_now_for_test();
    pad_play_ctx_reset();
    uint8_t rec[16] = {36};
    rec[12] = 1;
    rec[14] = 124; // tune +4 on root 60
    midiout_on_hook(program_of(tracks[1]) + midiout_off::out_object, 0, 1, (uint64_t)rec);
    // Only release and sync become the real MIDI-out functions; the other services stay as the
    // fixture set them.
    nt_services svc = g_nt_svc;
    svc.midiout_release = midiout_release;
    svc.midiout_sync = midiout_sync_now_for_test;
    newtrack_set_services_for_test(&svc);
    g_hc.op_new = [](size_t n) -> void* { return malloc(n); };
    g_hc.op_delete = [](void* q, size_t) { free(q); };
    // Index 1 is "Track 2", the one whose note was just started. If it left the list before the
    // note-off, the log would end in "via -1" and the comparison below would fail.
    newtrack_delete_post(1);
    run_jobs();
    EXPECT_EQ(tracks.size(), 2u);
    // switched off by the deleted track's own program while it was listed, once
    EXPECT_EQ(sent, (std::vector<std::string>{"on 64", "off 64 via 1"}));
    EXPECT_EQ(midiout_sounding_for_test(), 0);
    midiout_detach_for_test();
}
