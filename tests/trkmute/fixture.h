// A small fake host for the track-mute module: drum tracks with programs and pads, the command
// target, and thunks that record the host calls and act on that model.
#pragma once
#include "fakehost.h"
#include "testenv.h"
#include "tracks/trkmute.h"
#include "core/uijob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct tm_model {
    uint8_t* tracks[16];
    uint8_t* programs[16];
    uint8_t* pads[128];
    std::string names[16];
    int groups[16];
    int count = 0;
    uint8_t* project;
    uint8_t* setter;
    uint8_t* target;
    uint8_t* history;
    uint8_t* sequencer;
    uint8_t* eraser;
    uint8_t* padbank;
    int mute_type = 0;
    int led_ok = 1;
    int padmix_leds = 0;
    int padbank_held = 0;
    int question = 0;
    uint64_t visible = 0;
    int fader_volume = 0;
    uint8_t* current_program = nullptr;
    std::vector<ui_job> jobs;
    std::vector<std::string> calls;  // host calls in order
    std::vector<std::string> groups_opened;
    std::vector<std::vector<uint32_t>> overrides; // empty vector: restore
    std::vector<uint32_t> modes;   // colorcomp_mode_switch
    std::vector<std::pair<int, std::vector<uint32_t>>> rows; // overlay rows shown (empty: hidden)
    std::vector<void*> owned;
};
extern tm_model* g_m;
// Zeroed memory (and text copies) freed after the test.
uint8_t* own(size_t n);
char* own_str(const char* text);

class TrkmuteTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void run_jobs();
    void tracks(int n);
    int muted(int i) const;
    test_root root;
    fake_host host;
    tm_model m;
};
