// Stand-ins for the neighbour modules the tuner, the monitor and Rear+USB ask, and a small
// host: the UI-thread queue and the functions these modules call at their offsets.
#pragma once
#include "fakehost.h"
#include "core/uijob.h"

#include <cstdint>
#include <string>
#include <vector>

struct peer_world {
    uint64_t knobfx = 0;
    uint64_t setter = 0;
    uint64_t instr = 0;
    uint64_t record_screen = 0;
    uint64_t master = 0;
    int question = 0, note_repeat = 0, knob_fx = 0;
    int root = -1;
    int settings_rearusb = 0;
    uint64_t tracks[16] = {};
    int track_count = 0;
    std::vector<std::string> calls;
    std::vector<ui_job> jobs;
};
peer_world& peers();
void peers_reset();
std::string peer_calls();
// Runs every queued UI job; the number run.
int run_jobs();

fake_host& tuner_host();
