// A fake host for the mixer views: drum tracks, programs, pads, submixes and the master in real
// memory at the host's field offsets, thunks for the host functions, fakes for other modules.
#pragma once
#include "core/hostcall.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/uijob.h"
#include "fakehost.h"
#include "padmix/mixmeter.h"
#include "padmix/mixview.h"
#include "testenv.h"

#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <tuple>
#include <string>
#include <vector>

struct mx_write {
    uint64_t object;
    int pad, id;
    float value;
};

struct mx_model {
    std::vector<mx_write> writes;
    std::vector<std::string> groups; // undo group names, in order
    int groups_open = 0;
    std::vector<uint64_t> taken, released, resets;
    std::vector<std::pair<uint64_t, route_pair>> routes;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> containers; // (seq, track) -> events
    std::vector<uint64_t> tracks, submixes;
    uint64_t master = 0, project = 0, setter = 0, sel_obj = 0, target = 0;
    std::vector<route_pair> choices;
    std::map<uint64_t, int> muted_tracks, groups_of_submix;
    std::vector<std::pair<uint64_t, int>> trk_writes;
    int strings_live = 0;
    int fader_on = 1;
    std::vector<std::tuple<int, int, int>> mutegrp, inserts;
};
extern mx_model g_x;

struct mix_fixture : ::testing::Test {
    test_root root;
    fake_host h{};
    void SetUp() override;
    void TearDown() override;

    uint64_t add_track(const char* name, bool notes = true);
    uint64_t program(uint64_t track) const;
    uint64_t add_pad(uint64_t program, int p, int note = -1);
    uint64_t add_submix();
    void set_current(uint64_t track);
    void select_pad(int p);
    void run_ui();
    strip_snapshot snap();
    int tick(int view); // tick and run; the count
};

uint64_t mx_block(size_t bytes);
void mx_put64(uint64_t at, uint64_t v);
void mx_put32(uint64_t at, uint32_t v);
void mx_putf(uint64_t at, float v);
void mx_put8(uint64_t at, uint8_t v);
float mx_getf(uint64_t at);
