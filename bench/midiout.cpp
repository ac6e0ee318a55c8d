// A pitched note-on and its note-off through the MIDI-out wraps, against the same two host calls
// made directly. Goal: within 2x of direct with an empty note table, within 3x with 63 sounding.
#include "sampling/keys_ctx.h"
#include "tracks/midiout.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace midiout_off;

alignas(16) uint8_t g_track[3100];
std::vector<uint8_t> g_program(0x3000);
alignas(16) uint8_t g_pad[0x2300];
uint64_t g_pads[1];
char g_name[] = "Bass";

uint64_t object() { return (uint64_t)g_program.data() + out_object; }

midiout_map_result h_map(uint64_t, uint64_t note, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return {note & 0xff, 1};
}
uint64_t h_on(uint64_t obj, uint64_t, uint64_t, uint64_t record) {
    const midiout_map_result r =
        midiout_map_hook(obj, *reinterpret_cast<const uint8_t*>(record), 0, 0, 0, 0, 0, 0);
    benchmark::DoNotOptimize(r);
    return 0;
}
uint64_t h_off(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t source) {
    const midiout_map_result r = midiout_map_hook(obj, source & 0xff, 0, 0, 0, 0, 0, 0);
    benchmark::DoNotOptimize(r);
    return 0;
}
void h_param(uint64_t, uint64_t, uint64_t, uint64_t, float) {}

void setup(int sounding) {
    midiout_peers p{};
    p.drum_tracks = [](uint64_t* out) {
        out[0] = (uint64_t)g_track;
        return 1;
    };
    p.midich = [](const char*) { return 3; };
    p.keys_default = [] { return 60; };
    p.param = h_param;
    p.map = h_map;
    p.note_on = h_on;
    p.note_off = h_off;
    midiout_attach_for_test(&p);
    const uint64_t name = (uint64_t)g_name, prog = (uint64_t)g_program.data();
    memcpy(g_track + track_name, &name, 8);
    memcpy(g_track + track_program, &prog, 8);
    g_pads[0] = (uint64_t)g_pad;
    const uint64_t b = (uint64_t)g_pads, e = b + 8;
    memcpy(g_program.data() + pads_begin, &b, 8);
    memcpy(g_program.data() + pads_end, &e, 8);
    midiout_sync_now_for_test();
    for (int i = 0; i < sounding; i++) {
        uint8_t rec[16] = {(uint8_t)i};
        rec[12] = 1;
        rec[14] = (uint8_t)(120 + i - 40);
        midiout_on_hook(object(), 0, 1, (uint64_t)rec);
    }
}

void pitched(benchmark::State& state) {
    setup((int)state.range(0));
    uint8_t rec[16] = {100};
    rec[12] = 1;
    rec[14] = 120 + 7;
    for (auto _ : state) {
        midiout_on_hook(object(), 0, 2, (uint64_t)rec);
        midiout_off_hook(object(), 0, 2, 0, 100);
    }
    midiout_detach_for_test();
}
BENCHMARK(pitched)->Arg(0)->Arg(63);

// The same with the pad's sound object in place: its root is read safely on each note-on and
// note-off (a sample load may free it while notes play), the note path's one system call.
alignas(16) uint8_t g_sound[0x5300];
void pitched_sound(benchmark::State& state) {
    const int32_t raw = 49; // root 48
    memcpy(g_sound + 0x5210, &raw, 4);
    const uint64_t sp = (uint64_t)g_sound;
    memcpy(g_pad + 0x22e8, &sp, 8);
    setup(0);
    uint8_t rec[16] = {100};
    rec[12] = 1;
    rec[14] = 120 + 7;
    for (auto _ : state) {
        midiout_on_hook(object(), 0, 2, (uint64_t)rec);
        midiout_off_hook(object(), 0, 2, 0, 100);
    }
    midiout_detach_for_test();
    memset(g_pad + 0x22e8, 0, 8);
}
BENCHMARK(pitched_sound);

void direct(benchmark::State& state) {
    uint8_t rec[16] = {100};
    for (auto _ : state) {
        h_on(object(), 0, 2, (uint64_t)rec);
        h_off(object(), 0, 2, 0, 100);
    }
}
BENCHMARK(direct);

} // namespace
