// The neighbours the resample and To Seq modules ask, and a small host behind the fake image:
// every host call these modules make lands in one call list.
#pragma once
#include "fakehost.h"
#include "core/uijob.h"

#include <cstdint>
#include <string>
#include <vector>

struct rs_world {
    int resample_pad = 0, resample_kfx = 0, resample_pfx = 0, resample_tail = 0, toseq = 0;
    int tail_seconds = 0;
    uint64_t master = 0;
    int kfx_slot = -1, kfx_on = 0, pfx_on = 0, pfx_slot = -1, any_insert = 0;
    uint64_t submix[8] = {};
    int submix_count = 1;
    uint64_t tracks[16] = {};
    int track_count = 0;
    int resample_active = 0, knob_fx_active = 0, question = 0, midi_config = 0;
    int riruve_record = 0, recfx = -1;
    uint64_t sequencer = 0, stepedit = 0, midihandler = 0;
    int sequencer_valid = 1;
    int64_t now_ms = 0, now_ns = 0;
    std::vector<std::string> calls;
    std::vector<ui_job> jobs;
    // overlay rows: last show state per row (-1 never touched)
    int row_shown[64];
    int row_updates[64];
    rs_world() {
        for (int& r : row_shown) r = -1;
        for (int& r : row_updates) r = 0;
    }
};
rs_world& world();
void world_reset();
std::string calls();
void call(const std::string& s);
int run_jobs();
fake_host& host();
// A name for an address the test registered ("src", "dest" ...), else hex.
std::string name_of(uint64_t addr);
void name_set(uint64_t addr, const std::string& name);
