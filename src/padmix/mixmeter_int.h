// Inside the mixer model: the host function table, the project scan and the strip resolution
// that the tick job and the strip actions share.
#pragma once
#include "core/hostcall.h"
#include "padmix/mixmeter.h"

#include <atomic>

namespace mm_off {
constexpr uint64_t meter_take = 0x2765fa0;
constexpr uint64_t meter_release = 0x2765fe0;
constexpr uint64_t meter_reset = 0x2766040;
constexpr uint64_t events = 0x2957ae0;
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t setter_vt = 0x6d8ee00;
constexpr uint32_t bti_c = 0xd503245f;
} // namespace mm_off

// Offsets in the host's channel strip, program, track and project.
namespace ch {
constexpr uint64_t mute = 120, solo = 179, dimmed = 736, meter = 1152, peak_l = 1160,
                   peak_r = 1164, hold_l = 1168, hold_r = 1172, takers = 1184, holder = 1232,
                   route = 1264, pan = 1552, gain = 2220, volume = 2304;
constexpr uint64_t prog_channel = 120, prog_mute = 240, prog_solo = 299, prog_dimmed = 856,
                   prog_route = 1384, prog_notes = 4776, prog_pads = 10248, prog_pads_end = 10256;
constexpr uint64_t track_name = 2080, track_program = 3000;
constexpr uint64_t proj_track = 320, proj_seq = 456;
} // namespace ch

using mm_meter_fn = void (*)(uint64_t meter);
using mm_events_fn = uint64_t (*)(uint64_t sequence, uint64_t track, uint32_t zero);

struct mm_host {
    uint64_t base;
    mm_meter_fn take, release, reset;
    host_set_param_fn set_param;
    mm_events_fn events;
    host_pad_test_fn pad_test;
    host_route_set_fn route_set;
    host_undo_begin_fn undo_begin;
    host_undo_end_fn undo_end;
    host_string_assign_fn str_make;
    host_release_fn str_free;
    std::atomic<host_ui_post_fn> ui_post;
    int debug;
};
extern mm_host g_mm;

struct strip_key {
    int32_t kind, number;
    uint64_t track, program, channel;
};

struct mixer_scan {
    uint64_t project, sequence, cur_track, cur_program, master;
    uint64_t tracks[16];
    int ntracks;
    uint64_t submix[8];
    int nsub;
    int selected_pad;
};

void mm_scan(mixer_scan* s);
int mm_is_drum_program(uint64_t program);
// The pad object p of a program, 0 when the vector is missing, too short or the entry null.
uint64_t mm_pad(uint64_t program, int p);
// 1 and the target filled, or 0.
int mm_resolve(const mixer_scan* s, int kind, int number, strip_key* out);
int mm_key_valid(const mixer_scan* s, const strip_key* k);
// The strips whose meters are held now; their count.
int mm_held(strip_key out[k_strips_max]);
// Posts a job with the common manager through the host's ui_post.
void mm_post(void (*invoker)(void*));
float mm_f32(uint64_t addr, float dflt);

// A source of a submix: what its solo writes.
struct mm_source {
    uint64_t object;
    int32_t pad; // pad number, 257 the program itself
    int32_t param;
    int32_t state;
};
constexpr int k_sources_max = 16 * 129;
// Rebuilds the pad route table from the scan.
void mm_route_table(const mixer_scan* s);
// The sources of submix i (0-7) by the route table; their count.
int mm_sources(const mixer_scan* s, int i, mm_source* out, int cap);
extern int g_mm_reach[8];

// The strip actions' state reset (tests).
void mm_act_reset();

// Tests: the meter functions as fakes (a BTI-led image word cannot run natively), and the
// module back to its first state.
void mixmeter_test_meters(mm_meter_fn take, mm_meter_fn release, mm_meter_fn reset);
void mixmeter_test_reset();
