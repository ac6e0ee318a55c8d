// A small host model for the track-selection tests: a project with sequences and drum tracks,
// the pad-bank objects, host function thunks that record their calls, and the neighbours.
#pragma once
#include "fakehost.h"
#include "tracks/trksel.h"

#include <cstdint>
#include <string>
#include <vector>

struct ts_model {
    alignas(16) uint8_t project[5000];
    alignas(16) uint8_t seqs[40][1200];
    char names[40][32];
    char* name_ptr[40];
    alignas(16) uint8_t tracks[17][3000];
    alignas(16) uint8_t padbank[400];
    alignas(16) uint8_t bank[400];
    alignas(16) uint8_t sequencer[64];
    alignas(16) uint8_t riruve[6000]; // the Riruve screen the SEQ button works on
    int drum_count;
    int playing;
    int question;
    // The Riruve screen (kept and shown; 0 none) and a stock screen shown over it (0 none), laid
    // in the checked screen model the context queries answer from, the one over it first.
    uint64_t riruve_screen, screen_over;
    int created; // argument of the last newtrack_create, -1 none
    std::vector<std::string> calls;
    std::vector<track_grid> grids; // selgrid_set(kind, record) in order, kind in title
    std::vector<int> grid_kinds;
};

ts_model& model();
fake_host& ts_host();
// Fresh module state and model: n drum tracks (track 0 current), m sequences (S01 current).
void ts_setup(int drum_tracks, int sequences);
int ts_run_ui();
int ts_ui_waiting(); // jobs posted and not run yet
void ts_set_bank(int bank);
void ts_pad_bank_down(bool down); // the host's own held flag and the module's note
std::string ts_calls();
