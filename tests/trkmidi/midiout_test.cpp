// MIDI out per track against a small model: drum tracks with named programs and pads, host
// note functions that ask the map as the host does, and the recorder's open-note list.
#include "core/hostcall.h"
#include "fakeui.h"
#include "testenv.h"
#include "sampling/keys_ctx.h"
#include "tracks/midiout.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace midiout_off;

struct model {
    int first = 0, count = 0; // drum tracks first..count-1
    alignas(16) uint8_t tracks[16][3100];
    std::vector<uint8_t> programs[16];
    alignas(16) uint8_t pads[16][4][0x2300];
    uint64_t pad_vec[16][4];
    char names[16][64];
    uint64_t name_ptr[16];
    std::map<std::string, int> midich;
    std::vector<std::string> out;   // "on N" / "off N" sent by the host
    std::vector<uint64_t> off_objects; // the MIDI-out object of every note-off sent
    std::vector<std::pair<uint64_t, float>> params; // (id, value) reaching the host
    int live_pad = -1, live_press = 0;
    int off_tune = 1000; // the recorded tone of a note-off in progress
    std::vector<int> pad_tunes;
    int keys_default = 60;
} *M;

uint64_t u(const void* p) { return (uint64_t)p; }
uint64_t program(int t) { return u(M->programs[t].data()); }
uint64_t object(int t) { return program(t) + out_object; }
int32_t pad_i32(int t, int pad, uint64_t off) {
    int32_t v;
    memcpy(&v, M->pads[t][pad] + off, 4);
    return v;
}

// Host stand-ins: note-on and note-off ask the map for the note to send, as the host does.
midiout_map_result h_map(uint64_t, uint64_t note, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return {note & 0xff, 1};
}
uint64_t h_on(uint64_t obj, uint64_t, uint64_t, uint64_t record) {
    const uint8_t note = *reinterpret_cast<const uint8_t*>(record);
    const midiout_map_result r = midiout_map_hook(obj, note, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1) M->out.push_back("on " + std::to_string((uint32_t)r.note_word));
    return 7;
}
uint64_t h_off(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t source) {
    const midiout_map_result r = midiout_map_hook(obj, source & 0xff, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1) {
        M->out.push_back("off " + std::to_string((uint32_t)r.note_word));
        M->off_objects.push_back(obj);
    }
    return 0;
}
void h_param(uint64_t, uint64_t, uint64_t, uint64_t id, float v) { M->params.push_back({id, v}); }
uint64_t h_flush(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    M->out.push_back("flush");
    return 3;
}
std::vector<uint64_t> g_recjob_nodes; // nodes visible (note byte not 255) at each recorder job
uint64_t h_recjob(uint64_t recorder, uint64_t, uint64_t, uint64_t note, uint64_t, uint64_t,
                  uint64_t, uint64_t) {
    uint64_t node;
    memcpy(&node, (uint8_t*)recorder + 0x1a0, 8);
    for (; node; memcpy(&node, (uint8_t*)node, 8))
        if (((uint8_t*)node)[0x40] == (uint8_t)note) {
            g_recjob_nodes.push_back(node);
            break;
        }
    return 1;
}
uint64_t h_rel(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

class MidiOut : public ::testing::Test {
  protected:
    test_root root;
    void SetUp() override {
        M = new model();
        pad_play_ctx_reset();
        midiout_peers p{};
        p.drum_tracks = [](uint64_t* out) {
            for (int i = M->first; i < M->count; i++) out[i - M->first] = u(M->tracks[i]);
            return M->count - M->first;
        };
        p.midich = [](const char* name) {
            auto it = M->midich.find(name);
            return it == M->midich.end() ? 0 : it->second;
        };
        p.keys_default = [] { return M->keys_default; };
        p.live = [](int* pad, int* press) {
            if (M->live_pad < 0) return 0;
            *pad = M->live_pad;
            *press = M->live_press;
            return 1;
        };
        p.off_tune = [](int* t) {
            if (M->off_tune == 1000) return 0;
            *t = M->off_tune;
            return 1;
        };
        p.keep_owner = [] { return 1; };
        p.pad_tunes = [](int, int* out, int max) {
            int n = 0;
            for (int t : M->pad_tunes)
                if (n < max) out[n++] = t;
            return n;
        };
        // the real UI queue: jobs reach the host's ui_post, which the test's UI thread runs
        saved_post = g_hc.ui_post;
        g_hc.ui_post = fakeui_post;
        fakeui_clear();
        p.param = h_param;
        p.map = h_map;
        p.note_off = h_off;
        p.note_on = h_on;
        p.recjob = h_recjob;
        p.rel = h_rel;
        p.flush = h_flush;
        midiout_attach_for_test(&p);
        log_clear();
    }
    void TearDown() override {
        midiout_detach_for_test();
        fakeui_clear();
        g_hc.ui_post = saved_post;
        delete M;
    }
    host_ui_post_fn saved_post = nullptr;
    void tracks(int n) {
        M->count = n;
        for (int t = 0; t < n; t++) {
            M->programs[t].assign(0x3000, 0);
            snprintf(M->names[t], sizeof M->names[t], "Track %d", t + 1);
            M->name_ptr[t] = u(M->names[t]);
            memcpy(M->tracks[t] + track_name, &M->name_ptr[t], 8);
            const uint64_t prog = program(t);
            memcpy(M->tracks[t] + track_program, &prog, 8);
            for (int k = 0; k < 4; k++) M->pad_vec[t][k] = u(M->pads[t][k]);
            const uint64_t b = u(M->pad_vec[t]), e = b + 32;
            memcpy(M->programs[t].data() + pads_begin, &b, 8);
            memcpy(M->programs[t].data() + pads_end, &e, 8);
            // every note plays pad 0, whose raw root 0 means the keys default
            for (int n = 0; n < 128; n++) memset(M->programs[t].data() + out_object - 0x6a0 + 4 * n, 0, 4);
        }
    }
    void run_jobs() {
        fakeui_run();
    }
    // A pad note-on as the host plays it, with a tune (1000 none).
    uint64_t on(int t, int note, int tune = 1000, uint64_t port = 1) {
        uint8_t rec[16] = {};
        rec[0] = (uint8_t)note;
        if (tune != 1000) {
            rec[12] = 1;
            rec[14] = (uint8_t)(tune + 120);
        }
        return midiout_on_hook(object(t), 0, port, u(rec));
    }
    uint64_t off(int t, int note, uint64_t port = 1) {
        return midiout_off_hook(object(t), 0, port, 0, (uint64_t)note);
    }
    std::string out() {
        std::string s;
        for (auto& o : M->out) s += o + " ";
        M->out.clear();
        return s;
    }
};

TEST_F(MidiOut, SyncWritesChannelsOffAndTheGlobalValues) {
    tracks(3);
    M->midich["Track 1"] = 17; // Off
    M->midich["Track 2"] = 3;
    // the user's global channel 5 and mode 1: captured, one sync job posted
    midiout_param_hook(0, 0, 0, 1019, 5 / 16.0f);
    midiout_param_hook(0, 0, 0, 1018, 0.5f);
    ASSERT_EQ(fakeui_pending(), 1u);
    run_jobs();
    EXPECT_EQ(pad_i32(0, 2, pad_mode), 0);
    EXPECT_EQ(pad_i32(1, 0, pad_channel), 3);
    EXPECT_EQ(pad_i32(1, 3, pad_mode), 1);
    EXPECT_EQ(pad_i32(2, 1, pad_channel), 5);
    EXPECT_EQ(pad_i32(2, 1, pad_mode), 1);
    EXPECT_EQ(midiout_track_ch(u(M->tracks[0])), 17);
    EXPECT_EQ(midiout_track_ch(u(M->tracks[1])), 3);
    EXPECT_EQ(midiout_track_ch(u(M->tracks[2])), 0);
    EXPECT_NE(log_text().find("midiout: 3 drum tracks, 1 MIDI tracks, 1 Off (global ch 5 mode 1)\n"),
              std::string::npos);
    // a global change: the MIDI track keeps its own channel, the Off track stays silent
    struct { uint64_t id; uint64_t obj; float in, want; } cases[] = {
        {1019, program(1), 9 / 16.0f, 3 / 16.0f},
        // the id is 32 bits: whatever the register's upper half holds
        {0xabcd00000000ull | 1018, program(1), 1.0f, 0.5f},
        {0xffffffff00000000ull | 1019, program(1), 9 / 16.0f, 3 / 16.0f},
        {1018, program(0), 1.0f, 0.0f},
        {1018, program(1), 0.0f, 0.5f},
        {1019, program(2), 9 / 16.0f, 9 / 16.0f},
    };
    for (auto& c : cases) {
        M->params.clear();
        midiout_param_hook(0, c.obj, 0, c.id, c.in);
        ASSERT_EQ(M->params.size(), 1u);
        EXPECT_EQ(M->params[0].second, c.want) << c.id;
    }
    run_jobs();
    EXPECT_EQ(pad_i32(0, 2, pad_mode), 0);
    EXPECT_EQ(pad_i32(1, 0, pad_channel), 3);
    // the channel removed: the global values come back at the next sync
    M->midich.erase("Track 2");
    midiout_sync_now_for_test();
    EXPECT_EQ(pad_i32(1, 0, pad_channel), 9);
    EXPECT_EQ(pad_i32(1, 0, pad_mode), 0);
    EXPECT_EQ(midiout_track_ch(u(M->tracks[1])), 0);
}

TEST_F(MidiOut, OnlyFiniteInRangeValuesAreConverted) {
    tracks(1);
    M->midich["Track 1"] = 4;
    midiout_sync_now_for_test();
    const float nan = std::nanf("");
    struct { uint64_t id; float v; } cases[] = {
        {1018, nan}, {1019, nan}, {1018, 1e9f}, {1019, 1e9f}, {1019, -0.5f}, {1018, INFINITY},
    };
    for (auto& c : cases) {
        M->params.clear();
        midiout_param_hook(0, program(0), 0, c.id, c.v);
        ASSERT_EQ(M->params.size(), 1u);
        const float got = M->params[0].second;
        if (std::isnan(c.v))
            EXPECT_TRUE(std::isnan(got)) << c.id;
        else
            EXPECT_EQ(got, c.v) << c.id;
    }
    EXPECT_EQ(fakeui_pending(), 0u); // no global value was taken from them
}

TEST_F(MidiOut, ChordTonesGoOutPitchedAndEachGetsItsNoteOff) {
    tracks(2);
    M->midich["Track 1"] = 2;
    midiout_sync_now_for_test();
    for (int t : {0, 4, 7}) EXPECT_EQ(on(0, 36, t), 7u);
    EXPECT_EQ(out(), "on 60 on 64 on 67 ");
    EXPECT_EQ(midiout_sounding_for_test(), 3);
    off(0, 36);
    EXPECT_EQ(out(), "off 60 off 64 off 67 ");
    EXPECT_EQ(midiout_sounding_for_test(), 0);
    // a pad root of its own (raw 50 -> 49), and a note above 127: not sent, its note-off dropped
    static uint8_t sound[0x5300];
    int32_t raw = 50;
    memcpy(sound + 0x5210, &raw, 4);
    const uint64_t sp = u(sound);
    memcpy(M->pads[0][0] + 0x22e8, &sp, 8);
    on(0, 36, 2);
    on(0, 37, 90);
    EXPECT_EQ(out(), "on 51 ");
    off(0, 37);
    EXPECT_EQ(out(), "");
    off(0, 36);
    EXPECT_EQ(out(), "off 51 ");
    // a track without a channel of its own plays the pad's note, tune or not
    on(1, 40, 4);
    off(1, 40);
    EXPECT_EQ(out(), "on 40 off 40 ");
}

TEST_F(MidiOut, SixtyFiveNotesTakeOverTheOldestSlot) {
    tracks(1);
    M->midich["Track 1"] = 1;
    midiout_sync_now_for_test();
    for (int i = 0; i < 64; i++) on(0, i, i - 60); // MIDI notes 0-63
    EXPECT_EQ(midiout_sounding_for_test(), 64);
    out();
    on(0, 64, 10);
    EXPECT_EQ(out(), "on 70 off 0 "); // the slot goes to the new note: the oldest stops
    EXPECT_EQ(midiout_sounding_for_test(), 64);
    // the same note again on the same port: that sound is switched off before it plays again
    on(0, 65, -58);
    EXPECT_EQ(out(), "off 2 on 2 ");
    // the oldest (note 1) sounding the very note wanted, from another port: taken over silently
    on(0, 66, -59, 2);
    EXPECT_EQ(out(), "on 1 ");
    EXPECT_EQ(midiout_sounding_for_test(), 64);
    // STOP: one note-off per distinct sound
    EXPECT_EQ(midiout_flush_hook(0, 0, 0, 0, 0, 0, 0, 0), 3u);
    const std::string s = out();
    EXPECT_EQ(s.rfind("flush ", 0), 0u);
    size_t offs = 0;
    for (size_t p = s.find("off"); p != std::string::npos; p = s.find("off", p + 1)) offs++;
    EXPECT_EQ(offs, 64u);
    EXPECT_EQ(midiout_sounding_for_test(), 0);
}

TEST_F(MidiOut, StopSendsOneNoteOffPerSharedSound) {
    tracks(1);
    M->midich["Track 1"] = 1;
    midiout_sync_now_for_test();
    on(0, 36, 4, 1);
    on(0, 38, 2, 1); // 62
    on(0, 40, 0, 1); // 60 on the same port: the same sound as none before
    on(0, 41, 0, 1); // 60 again: the 60 sounding is switched off first
    out();
    midiout_flush_hook(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(out(), "flush off 64 off 62 off 60 ");
}

TEST_F(MidiOut, PlainNotesAndCounterOverflow) {
    tracks(1);
    M->midich["Track 1"] = 6;
    midiout_sync_now_for_test();
    on(0, 36);
    on(0, 36);
    off(0, 36);
    off(0, 36);
    off(0, 36); // no note-on left: dropped on a MIDI track
    EXPECT_EQ(out(), "on 36 on 36 off 36 off 36 ");
    // sixteen other owners take every counter row; the seventeenth overflows
    for (int i = 0; i < 16; i++) {
        uint8_t rec[16] = {36};
        midiout_on_hook(0x7000000 + 0x10000 * (uint64_t)i, 0, 1, u(rec));
    }
    EXPECT_EQ(midiout_overflow_for_test(), 1);
    out();
    off(0, 50); // unmatched, but the counters overflowed: passed to the host
    EXPECT_EQ(out(), "off 50 ");
    midiout_sync_now_for_test(); // clears rows of owners that are gone, and the flag
    EXPECT_EQ(midiout_overflow_for_test(), 0);
    off(0, 50);
    EXPECT_EQ(out(), "");
}

// The sync writes the host model: on the UI thread at once, from elsewhere through one job.
void* sync_twice(void*) {
    midiout_sync();
    midiout_sync();
    return nullptr;
}

TEST_F(MidiOut, SyncOffTheUiThreadPostsOneJob) {
    tracks(1);
    M->midich["Track 1"] = 2;
    pthread_t t;
    pthread_create(&t, nullptr, sync_twice, nullptr);
    pthread_join(t, nullptr);
    EXPECT_EQ(fakeui_pending(), 1u);
    EXPECT_EQ(pad_i32(0, 0, pad_channel), 0); // nothing written off the UI thread
    run_jobs(); // this thread is the UI thread from now on
    EXPECT_EQ(pad_i32(0, 0, pad_channel), 2);
    M->midich["Track 1"] = 9;
    midiout_sync();
    EXPECT_EQ(fakeui_pending(), 0u);
    EXPECT_EQ(pad_i32(0, 0, pad_channel), 9);
    pthread_create(&t, nullptr, sync_twice, nullptr);
    pthread_join(t, nullptr);
    EXPECT_EQ(fakeui_pending(), 1u);
}

struct rec_node {
    uint64_t next;
    uint8_t pad0[0x24 - 8];
    uint16_t flags;
    uint8_t tune;
    uint8_t pad1[0x40 - 0x27];
    uint8_t note;
    uint8_t pad2[7];
    uint64_t key;
    int32_t value;
    uint32_t pad3;
    uint64_t start;
};
static_assert(offsetof(rec_node, flags) == 0x24 && offsetof(rec_node, note) == 0x40 &&
                  offsetof(rec_node, key) == 0x48 && offsetof(rec_node, start) == 0x58,
              "the recorder's open-note node");

TEST_F(MidiOut, RecordedChordTonesCloseTheirOwnNotes) {
    tracks(1);
    M->midich["Track 1"] = 2;
    midiout_sync_now_for_test();
    M->live_pad = 3;
    M->pad_tunes = {0, 4, 7};
    static std::vector<int> closes;
    closes.clear();
    auto close = [](uint64_t, uint64_t, uint64_t, uint64_t note) -> uint64_t {
        closes.push_back((int)note);
        return 0;
    };
    // outside the recorder's release there is no recorder track: the caller closes
    EXPECT_EQ(midiout_rec_close(1, 2, 3, 36, close), 0u);
    pad_play_ctx()->mo_rec_track = u(M->tracks[0]);
    EXPECT_EQ(midiout_rec_close(1, 2, 3, 200, close), 0u);
    EXPECT_EQ(midiout_rec_close(1, 2, 3, 36, close), 1u);
    EXPECT_EQ(closes, (std::vector<int>{36, 36, 36}));
    // the recorder's open notes of 36: tones 0, 4 and 7 (and one that started later)
    static rec_node nodes[4];
    memset(nodes, 0, sizeof nodes);
    const int tunes[4] = {0, 4, 7, 4};
    for (int i = 0; i < 4; i++) {
        nodes[i].next = i < 3 ? u(&nodes[i + 1]) : 0;
        nodes[i].flags = 1;
        nodes[i].tune = (uint8_t)(tunes[i] + 120);
        nodes[i].note = 36;
        nodes[i].key = 9;
        nodes[i].value = 5;
        nodes[i].start = i == 3 ? 1000 : 10;
    }
    alignas(16) static uint8_t recorder[0x200];
    const uint64_t head = u(&nodes[0]);
    memcpy(recorder + 0x1a0, &head, 8);
    g_recjob_nodes.clear();
    for (int i = 0; i < 3; i++) midiout_recjob_hook(u(recorder), 9, 5, 36, 0, 100, 0, 0);
    // each job saw its own tone first; the hidden ones got their note back
    EXPECT_EQ(g_recjob_nodes, (std::vector<uint64_t>{u(&nodes[0]), u(&nodes[1]), u(&nodes[2])}));
    for (auto& n : nodes) EXPECT_EQ(n.note, 36);
    // a queued tone with no open note of its own: the host job still closes the first one
    M->pad_tunes = {11};
    pad_play_ctx()->mo_rec_track = u(M->tracks[0]);
    EXPECT_EQ(midiout_rec_close(1, 2, 3, 36, close), 1u);
    g_recjob_nodes.clear();
    log_clear();
    fakeui_clear();
    midiout_recjob_hook(u(recorder), 9, 5, 36, 0, 100, 0, 0);
    EXPECT_EQ(g_recjob_nodes, (std::vector<uint64_t>{u(&nodes[0])}));
    // the recorder thread only counts; the line comes from one UI-thread job
    EXPECT_EQ(log_text(), "");
    ASSERT_EQ(fakeui_pending(), 1u);
    run_jobs();
    EXPECT_EQ(log_text(), "midiout: recorder close of note 36: no open tone 11 -- first candidate\n");
    // two more before the job runs: one job, one line with the count
    log_clear();
    for (int i = 0; i < 2; i++) {
        pad_play_ctx()->mo_rec_track = u(M->tracks[0]);
        midiout_rec_close(1, 2, 3, 36, close);
        midiout_recjob_hook(u(recorder), 9, 5, 36, 0, 100, 0, 0);
    }
    ASSERT_EQ(fakeui_pending(), 1u);
    run_jobs();
    EXPECT_EQ(log_text(),
              "midiout: recorder close of note 36: no open tone 11 -- first candidate (2 times)\n");
    // a press of the live pad closes nothing
    M->live_press = 1;
    closes.clear();
    EXPECT_EQ(midiout_rec_close(1, 2, 3, 36, close), 1u);
    EXPECT_TRUE(closes.empty());
}

TEST_F(MidiOut, TwoLivePadsSharingANoteReleaseOnlyTheirOwnTones) {
    tracks(1);
    M->midich["Track 1"] = 2;
    midiout_sync_now_for_test();
    M->live_pad = 1;
    on(0, 36, 0);
    on(0, 36, 4);
    M->live_pad = 2;
    on(0, 36, 7);
    out();
    M->live_pad = 1; // pad 1 released
    off(0, 36);
    EXPECT_EQ(out(), "off 60 off 64 ");
    EXPECT_EQ(midiout_sounding_for_test(), 1);
    M->live_pad = 2;
    off(0, 36);
    EXPECT_EQ(out(), "off 67 ");
}


// Two players on one MIDI track, each its own port and notes, with STOP-free play: every note-on
// that went out is paired with exactly one note-off.
struct counts {
    std::atomic<int> on[128], off[128];
} *g_counts;

uint64_t c_on(uint64_t obj, uint64_t, uint64_t, uint64_t record) {
    const uint8_t note = *reinterpret_cast<const uint8_t*>(record);
    const midiout_map_result r = midiout_map_hook(obj, note, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1) g_counts->on[(uint32_t)r.note_word & 127]++;
    return 0;
}
uint64_t c_off(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t source) {
    const midiout_map_result r = midiout_map_hook(obj, source & 0xff, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1) g_counts->off[(uint32_t)r.note_word & 127]++;
    return 0;
}

struct player {
    uint64_t obj;
    int base; // source notes base..base+9, tunes 0..3: MIDI notes of its own range
};

void* play(void* arg) {
    const player* p = static_cast<player*>(arg);
    pad_play_ctx_reset();
    for (int round = 0; round < 2000; round++) {
        const int src = p->base + round % 10;
        for (int t = 0; t < 4; t++) {
            uint8_t rec[16] = {(uint8_t)src};
            rec[12] = 1;
            rec[14] = (uint8_t)(120 + t - 60 + p->base);
            midiout_on_hook(p->obj, 0, (uint64_t)p->base, (uint64_t)rec);
        }
        midiout_off_hook(p->obj, 0, (uint64_t)p->base, 0, (uint64_t)src);
    }
    return nullptr;
}

TEST_F(MidiOut, TwoThreadsPairEveryNoteOnWithOneNoteOff) {
    tracks(1);
    M->midich["Track 1"] = 5;
    midiout_sync_now_for_test();
    counts c;
    for (int i = 0; i < 128; i++) c.on[i] = c.off[i] = 0;
    g_counts = &c;
    midiout_peers p{};
    p.drum_tracks = [](uint64_t* out) {
        out[0] = u(M->tracks[0]);
        return 1;
    };
    p.midich = [](const char*) { return 5; };
    p.keys_default = [] { return 60; };
    p.param = h_param;
    p.map = h_map;
    p.note_on = c_on;
    p.note_off = c_off;
    midiout_attach_for_test(&p);
    midiout_sync_now_for_test();
    player a{object(0), 0}, b{object(0), 40};
    pthread_t ta, tb;
    pthread_create(&ta, nullptr, play, &a);
    pthread_create(&tb, nullptr, play, &b);
    pthread_join(ta, nullptr);
    pthread_join(tb, nullptr);
    EXPECT_EQ(midiout_sounding_for_test(), 0);
    int total = 0;
    for (int n = 0; n < 128; n++) {
        EXPECT_EQ(c.on[n].load(), c.off[n].load()) << n;
        total += c.on[n].load();
    }
    EXPECT_EQ(total, 2 * 2000 * 4);
}

// A sync that no longer finds a sounding note's program among the drum tracks (the track deleted,
// its program replaced by a load) sends that note's off before freeing its slot. The old object
// may be gone, so the note-off goes through a live track sending on the note's channel; with
// none, nothing can reach the note.
TEST_F(MidiOut, SyncSwitchesOffTheNotesOfAGoneProgram) {
    struct {
        const char* what;
        int first, count, replace; // drum tracks after the change; track 0 given a new program
        int third_ch;              // Track 3's channel
        const char* sent;
        int via; // track whose object sends the note-offs, -1 none
        const char* log;
    } cases[] = {
        {"track deleted", 1, 3, 0, 2, "off 60 off 64 ", 2, nullptr},
        {"program replaced", 0, 3, 1, 4, "off 60 off 64 ", 0, nullptr},
        {"no track left on its channel", 1, 3, 0, 4, "", -1,
         "midiout: 2 note(s) of a gone track freed -- no drum track on its channel to send the "
         "note-off\n"},
        {"no drum track left", 3, 3, 0, 2, "", -1,
         "midiout: 2 note(s) of a gone track freed -- no drum track on its channel to send the "
         "note-off\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        M->first = 0;
        tracks(3);
        M->midich.clear();
        M->midich["Track 1"] = 2;
        M->midich["Track 3"] = c.third_ch; // Track 2 has no channel of its own
        midiout_sync_now_for_test();
        on(0, 36, 0);
        on(0, 36, 4);
        EXPECT_EQ(out(), "on 60 on 64 ");
        std::vector<uint8_t> kept;
        if (c.replace) {
            kept.swap(M->programs[0]); // the old program stays readable, as a freed one may not
            tracks(3);
        }
        M->first = c.first;
        M->count = c.count;
        M->off_objects.clear();
        log_clear();
        midiout_sync_now_for_test();
        EXPECT_EQ(out(), c.sent);
        for (uint64_t o : M->off_objects) EXPECT_EQ(o, object(c.via));
        EXPECT_EQ(midiout_sounding_for_test(), 0);
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos);
        }
        // nothing left to switch off later
        M->first = 0;
        M->count = 3;
        midiout_sync_now_for_test();
        off(0, 36);
        midiout_flush_hook(0, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(out(), "flush ");
    }
}

// Before a track is deleted its notes are switched off through its own object; the others sound on.
TEST_F(MidiOut, ReleaseSwitchesOffOnlyThatProgramsNotes) {
    tracks(2);
    M->midich["Track 1"] = 2;
    M->midich["Track 2"] = 3;
    midiout_sync_now_for_test();
    on(0, 36, 0);
    on(0, 36, 7);
    on(1, 40, 2);
    out();
    M->off_objects.clear();
    midiout_release(program(0));
    EXPECT_EQ(out(), "off 60 off 67 ");
    EXPECT_EQ(M->off_objects, (std::vector<uint64_t>{object(0), object(0)}));
    EXPECT_EQ(midiout_sounding_for_test(), 1);
    midiout_release(0);
    midiout_release(program(0));
    EXPECT_EQ(out(), "");
    off(1, 40);
    EXPECT_EQ(out(), "off 62 ");
}

// A sample load frees the pad's sound object while its notes play: the root is never read through
// a stale pointer (an unreadable sound object gives root 60).
TEST_F(MidiOut, RootOfAFreedSoundObjectIsTheDefault) {
    tracks(1);
    M->midich["Track 1"] = 2;
    midiout_sync_now_for_test();
    const long page = sysconf(_SC_PAGESIZE);
    const size_t len = (size_t)((0x5210 / page + 1) * page);
    void* gone = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    int32_t raw = 50;
    memcpy(static_cast<uint8_t*>(gone) + 0x5210, &raw, 4);
    const uint64_t sp = u(gone);
    memcpy(M->pads[0][0] + 0x22e8, &sp, 8);
    on(0, 36, 2);
    EXPECT_EQ(out(), "on 51 ");
    off(0, 36);
    EXPECT_EQ(out(), "off 51 ");
    ASSERT_EQ(munmap(gone, len), 0);
    on(0, 36, 2);
    EXPECT_EQ(out(), "on 62 ");
    off(0, 36);
    EXPECT_EQ(out(), "off 62 ");
}

// Two players holding more notes than the table has slots (each its own port and notes): the
// oldest are taken over under the other thread's claims. After every round both have released
// all they struck, and every note that went out has had exactly one note-off.
struct held_round {
    pthread_barrier_t step;
    int rounds;
};
held_round* g_held;

struct held_player {
    uint64_t obj;
    int base; // 40 source notes of its own, each played with the tone that sends the same note
};

void* hold_many(void* arg) {
    const held_player* p = static_cast<held_player*>(arg);
    pad_play_ctx_reset();
    for (int round = 0; round < g_held->rounds; round++) {
        for (int k = 0; k < 40; k++) {
            uint8_t rec[16] = {(uint8_t)(p->base + k)};
            rec[12] = 1;
            rec[14] = (uint8_t)(120 + p->base + k - 60); // root 60: MIDI note = source note
            midiout_on_hook(p->obj, 0, (uint64_t)p->base, (uint64_t)rec);
        }
        pthread_barrier_wait(&g_held->step);
        for (int k = 0; k < 40; k++)
            midiout_off_hook(p->obj, 0, (uint64_t)p->base, 0, (uint64_t)(p->base + k));
        pthread_barrier_wait(&g_held->step);
        pthread_barrier_wait(&g_held->step); // the round checked
    }
    return nullptr;
}

TEST_F(MidiOut, FullTableUnderTwoThreadsKeepsEveryNoteOff) {
    tracks(1);
    counts c;
    for (int i = 0; i < 128; i++) c.on[i] = c.off[i] = 0;
    g_counts = &c;
    midiout_peers p{};
    p.drum_tracks = [](uint64_t* out) {
        out[0] = u(M->tracks[0]);
        return 1;
    };
    p.midich = [](const char*) { return 5; };
    p.keys_default = [] { return 60; };
    p.param = h_param;
    p.map = h_map;
    p.note_on = c_on;
    p.note_off = c_off;
    midiout_attach_for_test(&p);
    midiout_sync_now_for_test();
    held_round r{};
    r.rounds = 200;
    pthread_barrier_init(&r.step, nullptr, 3);
    g_held = &r;
    held_player a{object(0), 0}, b{object(0), 64};
    pthread_t ta, tb;
    pthread_create(&ta, nullptr, hold_many, &a);
    pthread_create(&tb, nullptr, hold_many, &b);
    int unpaired_rounds = 0, first_bad = -1;
    for (int round = 0; round < r.rounds; round++) {
        pthread_barrier_wait(&r.step); // struck: 80 notes over 64 slots
        pthread_barrier_wait(&r.step); // released
        bool ok = midiout_sounding_for_test() == 0;
        for (int n = 0; n < 128; n++) {
            const int want = n < 40 || (n >= 64 && n < 104) ? round + 1 : 0;
            ok = ok && c.on[n].load() == want && c.off[n].load() == want;
        }
        if (!ok && first_bad < 0) first_bad = round;
        unpaired_rounds += !ok;
        pthread_barrier_wait(&r.step);
    }
    pthread_join(ta, nullptr);
    pthread_join(tb, nullptr);
    pthread_barrier_destroy(&r.step);
    EXPECT_EQ(unpaired_rounds, 0) << "first in round " << first_bad;
}

} // namespace
