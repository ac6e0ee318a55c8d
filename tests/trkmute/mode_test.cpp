// Track-mute mode: entering and leaving, pad toggles with their undo steps, mute types, groups,
// unmute-all, LEDs and the screen-change rules.
#include "fixture.h"
#include "core/hostcall.h"
#include "stepedit/autoseq.h"

#include <cstring>

namespace {

const char* nb = "\xc2\xa0";
std::string gname(const char* a, const char* b) { return std::string(a) + nb + b + " "; }
void rename(tm_model& m, int i, const char* n) {
    m.names[i] = n;
    *reinterpret_cast<uint64_t*>(m.tracks[i] + 2080) = (uint64_t)own_str(n);
}

TEST_F(TrkmuteTest, HoldingMuteFor700msTurnsTheModeOnOnlyWithoutOtherEvents) {
    // Held with nothing else: on.
    EXPECT_EQ(trkmute_note(43, 127, 0), 0); // stock still sees the press
    trkmute_hold_fire_for_test(-1);
    EXPECT_EQ(trkmute_mode_for_test(), 1);
    trkmute_mode_set_for_test(0);
    trkmute_note(43, 0, 0);
    // Released in time, pressed again, or a pad played: that hold leaves stock alone.
    enum kind { release, repress, pad };
    for (kind c : {release, repress, pad}) {
        trkmute_note(43, 127, 0);
        const int n = trkmute_hold_last_for_test();
        if (c != pad) trkmute_note(43, 0, 0);
        if (c == repress) trkmute_note(43, 127, 0);
        if (c == pad) {
            EXPECT_EQ(trkmute_pad(3, 1, 0), 0);
        }
        trkmute_hold_fire_for_test(n);
        EXPECT_EQ(trkmute_mode_for_test(), 0) << c;
        if (c != release) trkmute_note(43, 0, 0);
    }
    // every press moved the one hold thread's deadline: no thread per press
    EXPECT_EQ(trkmute_hold_threads_for_test(), 1);
}

TEST_F(TrkmuteTest, PadBankMuteTogglesAtOnceAndSwallowsBothEdges) {
    m.padbank_held = 1;
    EXPECT_EQ(trkmute_note(43, 127, 0), 1);
    EXPECT_EQ(trkmute_mode_for_test(), 1);
    EXPECT_EQ(m.padbank[344], 1); // the PAD BANK press counts as used
    EXPECT_EQ(trkmute_note(43, 0, 0), 1);
    m.padbank[344] = 0;
    EXPECT_EQ(trkmute_note(43, 127, 0), 1);
    EXPECT_EQ(trkmute_mode_for_test(), 0);
    EXPECT_EQ(m.padbank[344], 1);
    EXPECT_EQ(trkmute_note(43, 0, 0), 1);
    m.padbank_held = 0;
    EXPECT_EQ(trkmute_note(43, 127, 0), 0); // PAD BANK released: plain MUTE goes to stock
}

TEST_F(TrkmuteTest, PadsPressedTogetherMakeOneJobAndOneUndoStepEach) {
    tracks(3);
    trkmute_mode_set_for_test(1);
    run_jobs();
    m.calls.clear();
    EXPECT_EQ(trkmute_pad(0, 1, 0), 1);
    EXPECT_EQ(trkmute_pad(1, 1, 0), 1);
    EXPECT_EQ(trkmute_pad(5, 1, 0), 1); // no track there: still consumed
    EXPECT_EQ(m.jobs.size(), 1u);
    run_jobs();
    EXPECT_EQ(muted(0), 1);
    EXPECT_EQ(muted(1), 1);
    ASSERT_EQ(m.groups_opened.size(), 2u);
    EXPECT_EQ(m.groups_opened[0], gname("Mute", "T01"));
    EXPECT_EQ(m.groups_opened[1], gname("Mute", "T02"));
    // Audio type: the program's mute, each inside its group.
    EXPECT_EQ(m.calls[0], "begin");
    EXPECT_EQ(m.calls[1], "prog T1 257 256 1");
    EXPECT_EQ(m.calls[2], "end");
    EXPECT_NE(log_text().find("trkmute: pad 6: no track (tracks 3, cf "), std::string::npos);
    // Releases are swallowed, then the pad is free again.
    EXPECT_EQ(trkmute_pad(5, 0, 1), 1);
    EXPECT_EQ(trkmute_pad(5, 0, 1), 0);
    // A second press unmutes.
    trkmute_pad(0, 1, 0);
    run_jobs();
    EXPECT_EQ(muted(0), 0);
    EXPECT_EQ(m.groups_opened.back(), gname("Unmute", "T01"));
}

TEST_F(TrkmuteTest, EventTypeMutesTheTrackAndUnmuteClearsBothWays) {
    tracks(2);
    const uint64_t t = (uint64_t)m.target, t0 = (uint64_t)m.tracks[0];
    m.mute_type = 1;
    trkmute_write(t, t0, 1);
    EXPECT_EQ(m.tracks[0][648] & 1, 1);
    EXPECT_EQ(m.programs[0][240] & 1, 0);
    m.programs[0][240] = 1; // muted the Audio way before the type changed
    m.calls.clear();
    trkmute_write(t, t0, 0);
    EXPECT_EQ(muted(0), 0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"track T1 256 0", "prog T1 257 256 0"}));
    // Nothing for a null target or track.
    m.calls.clear();
    trkmute_write(0, t0, 1);
    trkmute_write(t, 0, 1);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_EQ(trkmute_muted(0), 0);
}

TEST_F(TrkmuteTest, MuteGroupsFollowOnlyTheirOwnGroup) {
    tracks(3);
    rename(m, 0, "Kick");
    rename(m, 1, "Snare");
    rename(m, 2, "Hats");
    m.groups[0] = m.groups[1] = 3;
    trkmute_mode_set_for_test(1);
    run_jobs();
    trkmute_pad(0, 1, 0);
    run_jobs();
    EXPECT_EQ(muted(0), 1);
    EXPECT_EQ(muted(1), 1);
    EXPECT_EQ(muted(2), 0);
    EXPECT_NE(log_text().find("trkmute: Mute Grp 3: track 2 mute -> 1\n"), std::string::npos);
    // Unmute-all does not consult groups and clears every muted track in one step.
    m.tracks[2][648] = 1;
    m.groups_opened.clear();
    trkmute_note(43, 127, 1);
    run_jobs();
    EXPECT_EQ(muted(0) + muted(1) + muted(2), 0);
    ASSERT_EQ(m.groups_opened.size(), 1u);
    EXPECT_EQ(m.groups_opened[0], std::string("Unmute") + nb + "All" + nb + "Tracks ");
    EXPECT_NE(log_text().find("trkmute: unmute all: 3 tracks in one undo step\n"),
              std::string::npos);
}

TEST_F(TrkmuteTest, ScreenChangesEndTheModeExceptRecOnSeq) {
    std::vector<uint8_t> mgr(256);
    const uint64_t mg = (uint64_t)mgr.data();
    *reinterpret_cast<uint32_t*>(mg + 128) = 0x20aa;
    trkmute_mode_set_for_test(1);
    trkmute_mode_hook(mg, 0x20ab, 0);
    EXPECT_EQ(trkmute_mode_for_test(), 1);
    EXPECT_NE(log_text().find("(REC on SEQ) keeps track-mute mode"), std::string::npos);
    trkmute_mode_hook(mg, 0x20a7, 0);
    EXPECT_EQ(trkmute_mode_for_test(), 0);
    EXPECT_EQ(m.modes, (std::vector<uint32_t>{0x20ab, 0x20a7}));
    EXPECT_NE(log_text().find("trkmute: screen change (mode 0x20a7) ends track-mute mode\n"),
              std::string::npos);
    // RIRUVE ends it and still reaches the host.
    trkmute_mode_set_for_test(1);
    EXPECT_EQ(trkmute_note(6, 127, 0), 0);
    EXPECT_EQ(trkmute_mode_for_test(), 0);
}

TEST_F(TrkmuteTest, PickColoursAndPadLeds) {
    tracks(3);
    m.programs[1][240] = 1;
    uint32_t c[16];
    EXPECT_EQ(trkmute_pick_rgb(c, (uint64_t)m.tracks[1]), 3);
    EXPECT_EQ(c[0], 0x002600u); // 0xff * 0.15, truncated
    EXPECT_EQ(c[1], 0xff0000u);
    EXPECT_EQ(c[3], 0u);
    // The mode's LEDs: red, green, dark; given once while unchanged.
    trkmute_mode_set_for_test(1);
    run_jobs();
    ASSERT_EQ(m.overrides.size(), 1u);
    EXPECT_EQ(m.overrides[0][0], 0x00ff00u);
    EXPECT_EQ(m.overrides[0][1], 0xff0000u);
    EXPECT_EQ(m.overrides[0][5], 0u);
    EXPECT_EQ(trkmute_leds_on(), 1);
    trkmute_screen_pass_for_test();
    trkmute_screen_pass_for_test();
    run_jobs();
    EXPECT_EQ(m.overrides.size(), 1u);
    // Pad Mix takes the LEDs: this module neither sets nor clears them.
    m.padmix_leds = 1;
    trkmute_mode_set_for_test(0);
    run_jobs();
    EXPECT_EQ(m.overrides.size(), 1u);
    EXPECT_EQ(trkmute_leds_on(), 0);
}

TEST_F(TrkmuteTest, RefusedOverrideTriesAgainAndModeOffRestores) {
    tracks(1);
    m.led_ok = 0;
    trkmute_mode_set_for_test(1);
    run_jobs();
    EXPECT_EQ(trkmute_leds_on(), 0);
    m.led_ok = 1;
    trkmute_screen_pass_for_test();
    trkmute_screen_pass_for_test();
    run_jobs();
    EXPECT_EQ(trkmute_leds_on(), 1);
    trkmute_mode_set_for_test(0);
    run_jobs();
    ASSERT_FALSE(m.overrides.empty());
    EXPECT_TRUE(m.overrides.back().empty());
}

TEST_F(TrkmuteTest, HostUnmuteAllOnADrumProgramUnmutesPadsAndTracks) {
    tracks(2);
    uint8_t* prog = m.programs[0];
    *reinterpret_cast<uint64_t*>(prog) = host.base + tm_off::drum_program_vt;
    uint64_t* vec = static_cast<uint64_t*>(calloc(128, 8));
    for (int i = 0; i < 128; i++) vec[i] = (uint64_t)m.pads[i];
    *reinterpret_cast<uint64_t*>(prog + 10248) = (uint64_t)vec;
    *reinterpret_cast<uint64_t*>(prog + 10256) = (uint64_t)(vec + 128);
    m.pads[5][120] = 1;
    m.tracks[1][648] = 1;
    // Not a drum program: stock runs, then the tracks are unmuted too.
    trkmute_allmutes_hook(1, 2, 3);
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls.front(), "allmutes stock");
    run_jobs();
    EXPECT_EQ(muted(1), 0);
    EXPECT_EQ(m.pads[5][120] & 1, 1);
    // A drum program: stock is not called; pads and tracks in one step.
    m.tracks[1][648] = 1;
    m.current_program = prog;
    m.calls.clear();
    m.groups_opened.clear();
    trkmute_allmutes_hook(1, 2, 3);
    run_jobs();
    EXPECT_EQ(m.calls, (std::vector<std::string>{"begin", "pad 5 0", "track T2 256 0", "end"}));
    EXPECT_EQ(m.groups_opened[0], std::string("Unmute") + nb + "All ");
    EXPECT_NE(log_text().find("trkmute: unmute pads: 1 pads + 1 tracks in one undo step\n"),
              std::string::npos);
    // Nothing muted: nothing done.
    trkmute_allmutes_hook(1, 2, 3);
    run_jobs();
    EXPECT_NE(log_text().find("trkmute: unmute pads: nothing to do"), std::string::npos);
    free(vec);
}

// The command channel's tmtrk takes any int as the track number: each end of the range is a
// track that does not exist, logged with the number as given.
TEST_F(TrkmuteTest, DevTrackTakesAnyNumberFromTheCommandLine) {
    tracks(2);
    for (int n : {0, -2147483647 - 1, 2147483647, 3}) {
        trkmute_dev_track(n, 1);
        run_jobs();
        EXPECT_NE(log_text().find("trkmute: tmtrk " + std::to_string(n) + ": no track (tracks 2"),
                  std::string::npos) << n;
    }
    EXPECT_EQ(muted(0) | muted(1), 0);
    trkmute_dev_track(2, 1);
    run_jobs();
    EXPECT_EQ(muted(1), 1);
    EXPECT_NE(log_text().find("trkmute: tmtrk 2 -> 1"), std::string::npos) << log_text();
}

} // namespace

// The drawing thread may pass before the UI thread has run the mode's first refresh: the record
// it has then holds no tracks, and the grid must not show empty cells over the tracks meanwhile.
TEST_F(TrkmuteTest, ModeRowsWaitForTheFirstRecord) {
    tracks(3);
    for (int turn = 0; turn < 2; turn++) {
        trkmute_mode_set_for_test(1);
        m.rows.clear();
        trkmute_screen_pass_for_test();
        EXPECT_TRUE(m.rows.empty()) << "turn " << turn;
        run_jobs();
        trkmute_screen_pass_for_test();
        ASSERT_EQ(m.rows.size(), 3u) << "turn " << turn;
        const auto& bottom = m.rows[2].second; // y 200-239: cells 1-4
        ASSERT_FALSE(bottom.empty());
        int unused = 0;
        for (int y = 0; y < 35; y++)
            for (int x = 3; x <= 78; x++) unused += bottom[y * 320 + x] == 0x45454du;
        EXPECT_EQ(unused, 0) << "cell 1 drawn as a cell without a track, turn " << turn;
        trkmute_mode_set_for_test(0);
        run_jobs();
        trkmute_screen_pass_for_test();
    }
}

TEST_F(TrkmuteTest, ModeRowsCarryTheTabAndTheCells) {
    tracks(3);
    trkmute_mode_set_for_test(1);
    run_jobs();
    trkmute_screen_pass_for_test();
    ASSERT_EQ(m.rows.size(), 3u);
    EXPECT_EQ(m.rows[0].first, 30);
    EXPECT_EQ(m.rows[1].first, 31);
    EXPECT_EQ(m.rows[2].first, 32);
    const auto& top = m.rows[0].second;    // y 9-39
    const auto& mid = m.rows[1].second;    // y 40-199
    const auto& bottom = m.rows[2].second; // y 200-239
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(bottom.empty());
    EXPECT_EQ(top[(12 - 9) * 320 + 118], 0xffffffu);  // the white title tab
    EXPECT_EQ(top[(29 - 9) * 320 + 118], 0xa6a6a6u);
    EXPECT_EQ(bottom[(234 - 200) * 320 + 40], 0x2e2e33u); // cell 1's outline, no colour
    EXPECT_EQ(mid[(140 - 40) * 320 + 3], 0x2e2e33u);      // cell 5, empty
    // turned on while no host screen was known yet: the screen seen first is the mode's own
    trkmute_mode_set_for_test(0);
    run_jobs();
    trkmute_screen_pass_for_test();
    m.visible = 0;
    trkmute_mode_set_for_test(1);
    run_jobs();
    m.visible = 0x5000;
    m.rows.clear();
    trkmute_screen_pass_for_test();
    ASSERT_EQ(m.rows.size(), 3u);
    for (auto& r : m.rows) EXPECT_FALSE(r.second.empty());
    // held unchanged: nothing is sent again; mode off hides the three rows
    m.rows.clear();
    trkmute_screen_pass_for_test();
    EXPECT_TRUE(m.rows.empty());
    trkmute_mode_set_for_test(0);
    run_jobs();
    trkmute_screen_pass_for_test();
    ASSERT_EQ(m.rows.size(), 3u);
    for (auto& r : m.rows) EXPECT_TRUE(r.second.empty());
}

// The erase filter takes a volume/mute event of an operation it took before only within one arm:
// a later erase may reuse an operation's address.
TEST_F(TrkmuteTest, EraseFilterForgetsItsOperationsWhenDisarmed) {
    static uint32_t op[4];
    static uint64_t holder;
    static uint8_t event[32];
    op[0] = 256;
    holder = (uint64_t)op;
    memset(event, 0, sizeof event);
    event[8] = 1; // type 1, target 256, parameter 256: a track mute
    const int32_t v = 256;
    memcpy(event + 16, &v, 4);
    memcpy(event + 24, &v, 4);
    const uint64_t h = (uint64_t)&holder, ev = (uint64_t)event;
    EXPECT_EQ(trkmute_filter_hook(h, ev), 0u); // not armed
    m.fader_volume = 1;
    trkmute_fader_erase();
    EXPECT_EQ(trkmute_erase_armed_for_test(), 1);
    // armed without the mode ever on: the thread that disarms is running
    EXPECT_EQ(trkmute_mode_for_test(), 0);
    EXPECT_EQ(trkmute_thread_started_for_test(), 1);
    EXPECT_EQ(trkmute_filter_hook(h, ev), 1u);
    // no dialog seen: 40 steps of the 50 ms thread (2 s) disarm it
    for (int i = 0; i < 39; i++) trkmute_erase_disarm_step();
    EXPECT_EQ(trkmute_erase_armed_for_test(), 1);
    trkmute_erase_disarm_step();
    EXPECT_EQ(trkmute_erase_armed_for_test(), 0);
    EXPECT_NE(log_text().find("trkmute: erase disarmed (dialog never seen)"), std::string::npos);
    // a later operation at the same address is not taken
    EXPECT_EQ(trkmute_filter_hook(h, ev), 0u);
    // a new arm takes it again
    trkmute_fader_erase();
    EXPECT_EQ(trkmute_filter_hook(h, ev), 1u);
    EXPECT_EQ(trkmute_filter_hook(h, ev), 1u);
}

// Per-sequence mutes across project loads: each project gets its own per-sequence object (from
// the host's allocator, zeroed), the old one is never touched again, and a busy fill is tried
// again from the 50 ms thread.
namespace {
struct ps_world {
    std::vector<uint64_t> news;     // objects from the host's operator new
    std::vector<std::string> calls; // ctor / start / stored on which object
    uint8_t* seqs[2];
    uint8_t* clip;
    int first_byte_at_ctor = -1;
} *PS;
uint64_t ps_obj_no(uint64_t o) {
    for (size_t i = 0; i < PS->news.size(); i++)
        if (PS->news[i] == o) return i;
    return 99;
}
void ps_ctor(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t) {
    PS->first_byte_at_ctor = *reinterpret_cast<uint8_t*>(obj + 200);
    PS->calls.push_back("ctor " + std::to_string(ps_obj_no(obj)));
}
void ps_flag(uint64_t, uint32_t) {}
void ps_start(uint64_t obj, uint32_t, uint32_t) { PS->calls.push_back("start " + std::to_string(ps_obj_no(obj))); }
struct ps_ref {
    uint64_t clip, ctrl;
};
void ps_stored(uint64_t obj, const ps_ref*, uint32_t, uint32_t, float) {
    PS->calls.push_back("stored " + std::to_string(ps_obj_no(obj)));
}
uint64_t ps_seq(uint64_t, uint64_t q) { return q < 2 ? (uint64_t)PS->seqs[q] : 0; }
ps_ref ps_lookup(uint64_t, const void*) { return {(uint64_t)PS->clip, 0}; }
std::string ps_calls() {
    std::string s;
    for (auto& c : PS->calls) s += c + "; ";
    PS->calls.clear();
    return s;
}
} // namespace

TEST_F(TrkmuteTest, EachProjectGetsItsOwnPerSequenceObject) {
    ps_world w;
    PS = &w;
    fakehost_fn(host, tm_off::pspvu_ctor, ps_ctor);
    fakehost_fn(host, tm_off::perseq_flag_set, ps_flag);
    fakehost_fn(host, tm_off::pspvu_start, ps_start);
    fakehost_fn(host, tm_off::stored_set, ps_stored);
    fakehost_fn(host, tm_off::seq_by_index, ps_seq);
    fakehost_fn(host, tm_off::clip_lookup, ps_lookup);
    trkmute_perseq_enable_for_test();
    static ps_world* sw;
    sw = &w;
    g_hc.op_new = [](size_t n) -> void* {
        void* p = malloc(n);
        memset(p, 0xa5, n); // operator new gives no zeroed memory
        sw->news.push_back((uint64_t)p);
        return p;
    };
    w.seqs[0] = own(2048);
    w.seqs[1] = own(2048);
    *reinterpret_cast<uint32_t*>(w.seqs[1] + 1152) = 1;
    w.clip = own(4096);
    // the project's Sequencer, its property and matrix, one drum track in its track list
    auto setup_project = [&](uint8_t* proj) {
        uint8_t* x = own(512);
        uint8_t* prop = own(512);
        uint8_t* mat = own(2048);
        *reinterpret_cast<uint64_t*>(m.sequencer + 1912) = (uint64_t)x;
        *reinterpret_cast<uint64_t*>(x + 248) = (uint64_t)prop;
        *reinterpret_cast<uint64_t*>(prop + 344) = (uint64_t)mat;
        *reinterpret_cast<uint64_t*>(mat + 1472) = (uint64_t)m.sequencer;
        *reinterpret_cast<uint64_t*>(mat + 328) = (uint64_t)own(64);
        *reinterpret_cast<uint64_t*>(proj + 456) = (uint64_t)w.seqs[0];
        uint8_t* list = own(256);
        uint64_t* vec = reinterpret_cast<uint64_t*>(own(16));
        vec[0] = (uint64_t)m.tracks[0];
        *reinterpret_cast<uint64_t*>(list + 96) = (uint64_t)vec;
        *reinterpret_cast<uint64_t*>(list + 104) = (uint64_t)(vec + 1);
        *reinterpret_cast<uint64_t*>(proj + 4744) = (uint64_t)list;
        m.project = proj;
        *reinterpret_cast<uint64_t*>(m.target + 40) = (uint64_t)proj;
    };
    tracks(1);
    setup_project(m.project);
    trkmute_loaded();
    ASSERT_EQ(w.news.size(), 1u) << log_text();
    EXPECT_EQ(w.first_byte_at_ctor, 0); // zeroed before the host's constructor
    EXPECT_EQ(ps_calls(), "ctor 0; stored 0; stored 0; stored 0; stored 0; start 0; ");
    EXPECT_NE(log_text().find("trkmute: fill: first load, 4 clips filled"), std::string::npos);
    // the same project again: only a refill
    trkmute_loaded();
    EXPECT_EQ(ps_calls(), "stored 0; stored 0; stored 0; stored 0; ");
    // a second project: its own object, filled; the first is not used again
    setup_project(own(8192));
    trkmute_loaded();
    ASSERT_EQ(w.news.size(), 2u);
    EXPECT_EQ(ps_calls(), "ctor 1; stored 1; stored 1; stored 1; stored 1; start 1; ");
    EXPECT_NE(log_text().find("trkmute: perseq: project changed"), std::string::npos);
    uint64_t now = 0;
    trkmute_perseq_for_test(&now);
    EXPECT_EQ(now, w.news[1]);
    // busy at load: the fill waits for the 50 ms thread, once per pass
    uint8_t* obj = reinterpret_cast<uint8_t*>(w.news[1]);
    obj[200] = 1;
    m.jobs.clear();
    trkmute_loaded();
    EXPECT_TRUE(m.jobs.empty());
    trkmute_screen_pass_for_test();
    ASSERT_EQ(m.jobs.size(), 1u);
    run_jobs(); // still busy: nothing re-posted until the next pass
    EXPECT_TRUE(m.jobs.empty());
    obj[200] = 0;
    trkmute_screen_pass_for_test();
    run_jobs();
    EXPECT_EQ(ps_calls(), "stored 1; stored 1; stored 1; stored 1; ");
    EXPECT_NE(log_text().find("trkmute: fill: load, 4 clips filled (tries 2)"), std::string::npos);
    // a first load with no current sequence: built and filled all the same, started on none
    uint8_t* third = own(8192);
    setup_project(third);
    *reinterpret_cast<uint64_t*>(third + 456) = 0;
    log_clear();
    trkmute_loaded();
    ASSERT_EQ(w.news.size(), 3u) << log_text();
    EXPECT_EQ(ps_calls(), "ctor 2; stored 2; stored 2; stored 2; stored 2; ");
    EXPECT_NE(log_text().find(", sequence 0, flag 0)\n"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("checks failed"), std::string::npos);
    for (uint64_t p : w.news) free(reinterpret_cast<void*>(p));
    hostcall_init(0);
}

// The load's fill gives a clip only the mute values it does not store yet: the track value
// (parameter 256, target 256) and, for a track with a program, the program value (target 257).
namespace {
struct kept_node {
    uint64_t next;
    int32_t param, target;
};
std::vector<std::string> g_kept_sets;
void kept_stored(uint64_t, const ps_ref*, uint32_t target, uint32_t param, float v) {
    g_kept_sets.push_back(std::to_string(target) + "/" + std::to_string(param) + "=" +
                          std::to_string((int)v));
}
} // namespace

TEST_F(TrkmuteTest, FillKeepsStoredValuesAndGivesAProgramlessTrackOnlyItsOwn) {
    ps_world w;
    PS = &w;
    fakehost_fn(host, tm_off::pspvu_ctor, ps_ctor);
    fakehost_fn(host, tm_off::perseq_flag_set, ps_flag);
    fakehost_fn(host, tm_off::pspvu_start, ps_start);
    fakehost_fn(host, tm_off::stored_set, kept_stored);
    fakehost_fn(host, tm_off::seq_by_index, ps_seq);
    fakehost_fn(host, tm_off::clip_lookup, ps_lookup);
    trkmute_perseq_enable_for_test();
    g_hc.op_new = [](size_t n) -> void* {
        void* p = calloc(1, n);
        PS->news.push_back((uint64_t)p);
        return p;
    };
    w.seqs[0] = own(2048);
    w.seqs[1] = nullptr;
    w.clip = own(4096);
    tracks(1);
    uint8_t* x = own(512);
    uint8_t* prop = own(512);
    uint8_t* mat = own(2048);
    *reinterpret_cast<uint64_t*>(m.sequencer + 1912) = (uint64_t)x;
    *reinterpret_cast<uint64_t*>(x + 248) = (uint64_t)prop;
    *reinterpret_cast<uint64_t*>(prop + 344) = (uint64_t)mat;
    *reinterpret_cast<uint64_t*>(mat + 1472) = (uint64_t)m.sequencer;
    *reinterpret_cast<uint64_t*>(mat + 328) = (uint64_t)own(64);
    *reinterpret_cast<uint64_t*>(m.project + 456) = (uint64_t)w.seqs[0];
    uint8_t* list = own(256);
    uint64_t* vec = reinterpret_cast<uint64_t*>(own(16));
    vec[0] = (uint64_t)m.tracks[0];
    *reinterpret_cast<uint64_t*>(list + 96) = (uint64_t)vec;
    *reinterpret_cast<uint64_t*>(list + 104) = (uint64_t)(vec + 1);
    *reinterpret_cast<uint64_t*>(m.project + 4744) = (uint64_t)list;
    *reinterpret_cast<uint64_t*>(m.target + 40) = (uint64_t)m.project;
    const uint64_t prog = *reinterpret_cast<uint64_t*>(m.tracks[0] + 3000);
    *reinterpret_cast<uint32_t*>(m.tracks[0] + 648) |= 1; // the track muted
    static kept_node nodes[2];
    struct {
        const char* what;
        int stored_track, stored_prog, has_program;
        const char* sets;
    } cases[] = {
        {"nothing stored yet", 0, 0, 1, "256/256=1 257/256=0 "},
        {"the track value stored", 1, 0, 1, "257/256=0 "},
        {"the program value stored", 0, 1, 1, "256/256=1 "},
        {"both stored", 1, 1, 1, ""},
        {"a track without a program", 0, 0, 0, "256/256=1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        nodes[0] = nodes[1] = kept_node{};
        if (c.stored_track) nodes[n++] = kept_node{0, 256, 256};
        if (c.stored_prog) nodes[n++] = kept_node{0, 256, 257};
        if (n == 2) nodes[0].next = (uint64_t)&nodes[1];
        *reinterpret_cast<uint64_t*>(w.clip + 2120) = n ? (uint64_t)&nodes[0] : 0;
        *reinterpret_cast<uint64_t*>(m.tracks[0] + 3000) = c.has_program ? prog : 0;
        g_kept_sets.clear();
        trkmute_loaded(); // the first load builds the object, later ones refill
        std::string sets;
        for (auto& e : g_kept_sets) sets += e + " ";
        EXPECT_EQ(sets, c.sets);
    }
    *reinterpret_cast<uint64_t*>(m.tracks[0] + 3000) = prog;
    for (uint64_t p : w.news) free(reinterpret_cast<void*>(p));
    hostcall_init(0);
}

// Convert Song To Sequence: the first part's RT Swing values go into the new sequence in one
// undo group with the conversion; with all of them zero the host converts alone, no group.
namespace {
struct swing_world {
    uint8_t* first_seq;
    uint8_t* new_seq;
    uint8_t* clips[2][2]; // [0 first part, 1 new sequence][track]
    std::vector<std::string> swings;
    int stock = 0;
} *SW;
uint64_t sw_seq(uint64_t, uint64_t q) { return q == 3 ? (uint64_t)SW->first_seq : 0; }
uint64_t sw_song_state(uint64_t) { return 1ull << 32; }
uint64_t sw_clip_of(uint64_t seq, uint64_t track, uint64_t) {
    const int which = seq == (uint64_t)SW->first_seq ? 0 : seq == (uint64_t)SW->new_seq ? 1 : -1;
    if (which < 0) return 0;
    for (int k = 0; k < 2; k++)
        if (track == (uint64_t)g_m->tracks[k]) return (uint64_t)SW->clips[which][k];
    return 0;
}
void sw_set(uint64_t, uint64_t clip, uint64_t v, float a, float b) {
    int k = clip == (uint64_t)SW->clips[1][0] ? 0 : clip == (uint64_t)SW->clips[1][1] ? 1 : -1;
    SW->swings.push_back("T" + std::to_string(k + 1) + " " + std::to_string(v) + " " +
                         std::to_string((int)a) + " " + std::to_string((int)b));
}
uint64_t sw_convert(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    return 0;
}
// The host's conversion: its convert step makes the new sequence.
uint64_t sw_stock(uint64_t, uint64_t, uint64_t, uint64_t) {
    SW->stock++;
    uint8_t maker[256] = {};
    const uint64_t q = (uint64_t)SW->new_seq;
    memcpy(maker + 120, &q, 8);
    trkmute_convert_hook((uint64_t)maker, 0, 0, 0, 0, 0, 0, 0);
    *reinterpret_cast<uint64_t*>(SW->new_seq + 1592) += 1;
    return 9;
}
} // namespace

TEST_F(TrkmuteTest, SongToSequenceCopiesRtSwingInOneGroupUnlessAllZero) {
    swing_world w{};
    SW = &w;
    fakehost_fn(host, tm_off::seq_by_index, sw_seq);
    fakehost_fn(host, tm_off::song_state, sw_song_state);
    fakehost_fn(host, tm_off::clip_of, sw_clip_of);
    fakehost_fn(host, tm_off::swing_set, sw_set);
    fakehost_fn(host, tm_off::convert, sw_convert);
    fakehost_fn(host, tm_off::songswing, sw_stock);
    trkmute_perseq_enable_for_test();
    tracks(2);
    w.first_seq = own(2048);
    w.new_seq = own(2048);
    *reinterpret_cast<uint32_t*>(w.new_seq + 1152) = 5;
    for (auto& row : w.clips)
        for (auto& c : row) c = own(256);
    // the song's current step (index 0) whose first part plays sequence 3
    uint8_t* step = own(128);
    uint32_t* parts = reinterpret_cast<uint32_t*>(own(16));
    parts[0] = 3;
    *reinterpret_cast<uint64_t*>(step + 48) = (uint64_t)parts;
    *reinterpret_cast<uint64_t*>(step + 56) = (uint64_t)(parts + 1);
    uint64_t* steps = reinterpret_cast<uint64_t*>(own(8));
    steps[0] = (uint64_t)step;
    *reinterpret_cast<int32_t*>(m.project + 2872) = 0;
    *reinterpret_cast<uint64_t*>(m.project + 4704) = (uint64_t)steps;
    *reinterpret_cast<uint32_t*>(m.project + 4716) = 1;
    *reinterpret_cast<uint64_t*>(m.project + 4800) = (uint64_t)m.history;
    uint8_t obj[640] = {};
    const uint64_t proj = (uint64_t)m.project;
    memcpy(obj + 608, &proj, 8);
    struct {
        const char* what;
        uint64_t v;
        float a;
        const char* swings;
        size_t groups;
    } cases[] = {
        {"all zero", 0, 0.0f, "", 0},
        {"track 2 swings", 7, 3.0f, "T1 0 0 0 T2 7 3 0 ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(w.clips[0][1] + 152, &c.v, 8);
        memcpy(w.clips[0][1] + 160, &c.a, 4);
        m.groups_opened.clear();
        w.swings.clear();
        w.stock = 0;
        log_clear();
        EXPECT_EQ(trkmute_songswing_hook((uint64_t)obj, 0, 0, 0), 9u);
        EXPECT_EQ(w.stock, 1);
        std::string sw;
        for (auto& e : w.swings) sw += e + " ";
        EXPECT_EQ(sw, c.swings);
        ASSERT_EQ(m.groups_opened.size(), c.groups);
        if (c.groups) {
            EXPECT_EQ(m.groups_opened[0], "Convert\xc2\xa0Song\xc2\xa0To\xc2\xa0Sequence ");
            EXPECT_NE(log_text().find("trkmute: song export: seq 5, first part seq 3: RT Swing of 2 "
                                      "of 2 tracks copied\n"),
                      std::string::npos)
                << log_text();
        } else {
            EXPECT_EQ(log_text().find("song export"), std::string::npos);
        }
    }
    hostcall_init(0);
}

// A program-volume change moves the volume lane's rest value of the real automation registry
// when the lane has no curve in this sequence (mark 1), back on undo; with a curve, or for
// command kind 10, the rest stays.
namespace {
uint64_t g_vol_track = 0;
uint64_t vol_track_of(uint64_t, uint64_t) { return g_vol_track; }
} // namespace

TEST_F(TrkmuteTest, ProgramVolumeChangeMovesTheRestOnlyWithoutACurve) {
    tracks(1);
    g_vol_track = (uint64_t)m.tracks[0];
    fakehost_fn(host, tm_off::track_from_ref, vol_track_of);
    autoseq_test_set(host.base, 0, nullptr, nullptr, nullptr);
    trkmute_perseq_route_for_test(1, 1);
    struct {
        const char* what;
        int curve_here, kind;
        int mark;
        float after_do; // the rest after the change is done (0.5 before, 0.8 the new value)
    } cases[] = {
        {"no curve here", 0, 1, 1, 0.8f},
        {"a curve here", 1, 1, 2, 0.5f},
        {"command kind 10", 0, 10, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        autoseq_set(g_vol_track, 7, c.curve_here, 0, 0, 0.5f);
        alignas(8) uint8_t cmd[256] = {};
        const int32_t kind = c.kind;
        const float now = 0.8f, before = 0.5f;
        memcpy(cmd + 96, &kind, 4);
        memcpy(cmd + 120, &now, 4);
        memcpy(cmd + 124, &before, 4);
        trkmute_sppc_ctor_hook((uint64_t)cmd, 0, 0, 257, 7, 0, 0, 0);
        EXPECT_EQ(cmd[130], c.mark);
        trkmute_sppc_do_hook((uint64_t)cmd);
        float rest = -1;
        ASSERT_EQ(autoseq_rest(g_vol_track, 7, &rest), 1);
        EXPECT_EQ(rest, c.after_do);
        trkmute_sppc_undo_hook((uint64_t)cmd);
        ASSERT_EQ(autoseq_rest(g_vol_track, 7, &rest), 1);
        EXPECT_EQ(rest, 0.5f);
    }
    // another parameter of the program (not volume, 7) leaves the mark off
    alignas(8) uint8_t cmd[256] = {};
    trkmute_sppc_ctor_hook((uint64_t)cmd, 0, 0, 257, 8, 0, 0, 0);
    EXPECT_EQ(cmd[130], 0);
    trkmute_perseq_route_for_test(0, 0);
    autoseq_test_reset();
    hostcall_init(0);
}

