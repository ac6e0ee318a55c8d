// Kill EQ over a fake PEQ insert: markers, pass at unity, the first-block fade, blocks the wrap
// leaves to the PEQ, the carrier table and the parameter scales.
#include "core/log.h"
#include "effects/killeq.h"
#include "eqfix.h"
#include "testenv.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Blocks of noise and sines go through killeq_process_hook on a fake insert, and the tests check
// the result by sample or by energy. The insert points at its processor, and the fake accessors
// get from either address back to the parameters through g_peqs. The fake PEQ scales by 0.3 and
// sets a flag, so the output tells whether a block was passed, processed or left alone. SetUp
// empties the module's carrier table and connects the fakes; make then builds an insert and run
// sends one block.
struct fake_peq {
    // Insert effect: vtable pointer first, processor at +0xd0, state word at +0x124.
    uint8_t insert[0x200];
    // Processor: vtable pointer (the host's PEQ vtable), marker word at +0x1a8.
    uint8_t proc[0x200];
    // Indexed by parameter id: 4, 5 and 6 hold the markers, 14, 10 and 2 the low, mid and high
    // gains, 12 and 0 the low and high crossover.
    float params[16];
};

fake_peq* g_peqs[128];
int g_nstock = 0;

// Gives null for an address that is not registered; the accessors below rely on a registered one.
fake_peq* peq_of_insert(uint64_t insert) {
    for (fake_peq* p : g_peqs)
        if (p && (uint64_t)p->insert == insert) return p;
    return nullptr;
}
fake_peq* peq_of_proc(uint64_t proc) {
    for (fake_peq* p : g_peqs)
        if (p && (uint64_t)p->proc == proc) return p;
    return nullptr;
}
float insert_get(uint64_t insert, int i) { return peq_of_insert(insert)->params[i]; }
void insert_set(uint64_t insert, int i, float v) { peq_of_insert(insert)->params[i] = v; }
float proc_get(uint64_t proc, int i) { return peq_of_proc(proc)->params[i]; }
// Slots are 8 bytes wide, so byte offset 0x80 is slot 16 for the getter and 0x140 is slot 40 for
// the setter.
uint64_t g_insert_vt[0x150 / 8];

struct block_t {
    int32_t channels;
    int32_t pad;
    uint64_t unused;
    float** ch;
    uint8_t rest[0x110];
    uint8_t flags;
};
// The hook gets the block as a bare address, so these two offsets have to hold: 0x18 bytes of
// header and pointer plus 0x110 of rest put flags at 0x128.
static_assert(offsetof(block_t, ch) == 0x10, "");
static_assert(offsetof(block_t, flags) == 0x128, "");

// The PEQ's own processing: a plain gain, and it marks the block.
uint64_t stock_process(uint64_t, uint64_t blk, uint64_t frames, uint64_t, uint64_t, uint64_t,
                       uint64_t, uint64_t) {
    // Counts the calls, which shows that the PEQ ran even where its output was replaced.
    g_nstock++;
    block_t* b = reinterpret_cast<block_t*>(blk);
    for (int c = 0; c < b->channels; c++)
        for (int k = 0; k < (int)frames; k++) b->ch[c][k] *= 0.3f;
    b->flags |= 4;
    return 0;
}

float noise(int k, int c) {
    // The value depends on frame and channel alone, so a block can be produced again at will. k *
    // 3 + c keeps up to three channels from repeating each other.
    uint32_t x = (uint32_t)(k * 3 + c + 1) * 2654435761u;
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    // The top 24 bits over 2^24 give 0 up to just under 1, so samples lie from -0.5 to just under
    // 0.5.
    return ((x >> 8) / 16777216.0f - 0.5f);
}

struct KillEq : ::testing::Test {
    test_root root;
    // Room for the 1025-frame block that is meant to be too long.
    float data[4][1100];
    float* chans[4] = {data[0], data[1], data[2], data[3]};
    block_t blk{};
    void SetUp() override {
        const eq_world& w = world();
        world_reset();
        // The carrier table outlives a test, and a new fake may get the address of a deleted one,
        // so old slots have to go.
        killeq_reset_for_test();
        eq_vis_reset_for_test();
        log_clear();
        g_insert_vt[0x80 / 8] = (uint64_t)&insert_get;
        g_insert_vt[0x140 / 8] = (uint64_t)&insert_set;
        // The processor's get sits in the host's PEQ vtable.
        fake_host h{w.base, 0x7000000};
        fakehost_u64(h, killeq_off::peq_vtable + 0xd8, (uint64_t)&proc_get);
        killeq_set_stock_for_test(w.base, reinterpret_cast<void*>(&stock_process));
        g_nstock = 0;
        blk.ch = chans;
    }
    void TearDown() override {
        for (fake_peq*& p : g_peqs) {
            delete p;
            p = nullptr;
        }
    }
    fake_peq* make(bool marked = true) {
        // The parentheses zero the whole object, so without killeq_setup all parameters are 0 and
        // the markers do not match.
        fake_peq* p = new fake_peq();
        for (fake_peq*& s : g_peqs)
            if (!s) {
                // Registered before killeq_setup, since the accessors find a fake through g_peqs.
                s = p;
                break;
            }
        const uint64_t b = world().base;
        uint64_t v = (uint64_t)g_insert_vt;
        memcpy(p->insert, &v, 8);
        v = (uint64_t)p->proc;
        memcpy(p->insert + 0xd0, &v, 8);
        // With any other tested state the wrap leaves the block to the PEQ; BlocksItLeavesToThePeq
        // sets 1 to show it.
        uint32_t two = 2;
        memcpy(p->insert + 0x124, &two, 4);
        v = b + killeq_off::peq_vtable;
        memcpy(p->proc, &v, 8);
        v = b + killeq_off::peq_word;
        memcpy(p->proc + 0x1a8, &v, 8);
        if (marked) killeq_setup((uint64_t)p->insert);
        return p;
    }
    // One block of n frames of c channels from noise starting at frame f0; in[] keeps the input.
    void run(fake_peq* p, int c, int n, int f0, float in[][1100]) {
        blk.channels = c;
        blk.flags = 0;
        for (int i = 0; i < c; i++)
            for (int k = 0; k < n; k++) in[i][k] = data[i][k] = noise(f0 + k, i);
        killeq_process_hook((uint64_t)p->insert, (uint64_t)&blk, (uint64_t)n, 0, 0, 0, 0, 0);
    }
};

TEST_F(KillEq, MarkersAndPeqRecognition) {
    fake_peq* p = make();
    // killeq_is_peq2 asks for the kind of insert, killeq_is for the markers as well; the plain
    // insert below passes the first and fails the second.
    EXPECT_EQ(killeq_is_peq2((uint64_t)p->insert), 1);
    EXPECT_EQ(killeq_is((uint64_t)p->insert), 1);
    fake_peq* plain = make(false);
    plain->params[6] = 0.3f;
    EXPECT_EQ(killeq_is_peq2((uint64_t)plain->insert), 1);
    EXPECT_EQ(killeq_is((uint64_t)plain->insert), 0);
    EXPECT_EQ(killeq_is_peq2(0), 0);
    EXPECT_EQ(killeq_is(0), 0);
    const struct {
        float p4, p5, p6;
        int marked;
    } cases[] = {{0, 1, 0.5f, 1}, {0.0009f, 0.9991f, 0.5009f, 1}, {0.002f, 1, 0.5f, 0},
                 {0, 0.99f, 0.5f, 0}, {0, 1, 0.502f, 0}, {NAN, 1, 0.5f, 0}};
    // The markers tolerate a small error: 0.0009 off still counts, 0.002 off does not, and NaN
    // never matches.
    for (const auto& c : cases) EXPECT_EQ(killeq_marked(c.p4, c.p5, c.p6), c.marked) << c.p4;
}

TEST_F(KillEq, NewKillEqPassesItsInputUnchanged) {
    fake_peq* p = make();
    float in[2][1100];
    for (int b = 0; b < 3; b++) {
        run(p, 2, 256, b * 256, in);
        // Compared bit by bit: at unity the input is put back and not filtered, although the PEQ
        // has scaled the block by 0.3.
        for (int c = 0; c < 2; c++) ASSERT_EQ(0, memcmp(in[c], data[c], 256 * sizeof(float)));
        EXPECT_EQ(blk.flags, 0);
    }
    EXPECT_EQ(g_nstock, 3);
    // The slot query gives -1 for an insert without a slot, 0 for one that has a slot but still
    // passes its input, and 1 once it filters.
    EXPECT_EQ(killeq_slot_active((uint64_t)p->insert), 0);
}

TEST_F(KillEq, FirstMovedBlockFadesFromDryWhileTheGainsRamp) {
    fake_peq* p = make();
    p->params[14] = 0.0f; // low killed
    float in[2][1100];
    run(p, 2, 128, 0, in);
    eq_crossover x;
    eq_reset(&x);
    eq_design(&x, 200.0f / 44100.0f, 3000.0f / 44100.0f);
    // A new insert starts its ramp at unity, so the low gain falls from 1 to 0 within this block.
    const float from[3] = {1, 1, 1}, to[3] = {0, 1, 1};
    for (int c = 0; c < 2; c++) {
        float wet[128];
        memcpy(wet, in[c], sizeof wet);
        eq_run_channel(&x, c, wet, 1, 128, from, to);
        // Fade and gain ramp run together: at k = 63 the output is half dry and half filtered, at
        // k = 127 fully filtered.
        for (int k = 0; k < 128; k++)
            ASSERT_NEAR(data[c][k], in[c][k] + (k + 1) / 128.0f * (wet[k] - in[c][k]), 2e-4) << k;
    }
    EXPECT_EQ(killeq_slot_active((uint64_t)p->insert), 1);
    // Active from then on, also back at unity: the processed copy replaces the block.
    p->params[14] = 0.5f;
    run(p, 2, 128, 128, in);
    // The block before ramps back to unity; this one runs at steady gains and is the one measured,
    // as run overwrites in.
    run(p, 2, 128, 256, in);
    double ein = 0, eout = 0;
    bool differs = false;
    for (int k = 0; k < 128; k++) {
        ein += in[0][k] * in[0][k];
        eout += data[0][k] * data[0][k];
        differs |= in[0][k] != data[0][k];
    }
    EXPECT_TRUE(differs); // an allpass, not the dry input
    // The tolerance is wide because an allpass shifts energy in time, and 128 frames of noise are
    // a short stretch.
    EXPECT_NEAR(eout / ein, 1.0, 0.25);
}

TEST_F(KillEq, KilledLowSilencesALowSineOnEachChannel) {
    fake_peq* p = make();
    p->params[14] = 0.0f;
    blk.channels = 2;
    double ein = 0, eout[2] = {0, 0};
    for (int b = 0; b < 60; b++) {
        blk.flags = 0;
        for (int c = 0; c < 2; c++)
            for (int k = 0; k < 256; k++)
                data[c][k] = (float)(0.5 * sin(2 * M_PI * 40.0 * (b * 256 + k) / 44100.0 + c));
        // The first 30 blocks, 7680 frames or 0.17 s, cover the fade and the settling. The input
        // is summed before the hook because the hook overwrites it.
        if (b >= 30)
            for (int k = 0; k < 256; k++) ein += data[0][k] * data[0][k];
        killeq_process_hook((uint64_t)p->insert, (uint64_t)&blk, 256, 0, 0, 0, 0, 0);
        if (b >= 30)
            for (int c = 0; c < 2; c++)
                for (int k = 0; k < 256; k++) eout[c] += data[c][k] * data[c][k];
    }
    EXPECT_LT(10 * log10(eout[0] / ein), -40.0);
    EXPECT_LT(10 * log10(eout[1] / ein), -40.0);
}

TEST_F(KillEq, BlocksItLeavesToThePeq) {
    float in[2][1100];
    // (setup, frames): unmarked, processor state not 2, too long, not a PEQ.
    for (int which = 0; which < 4; which++) {
        fake_peq* p = make();
        p->params[14] = 0.0f;
        int n = 64;
        // Marker 5 has to be near 1, so 0.5 makes this a plain PEQ.
        if (which == 0) p->params[5] = 0.5f;
        // Changes the low byte of the 32-bit state on a little-endian machine, so it reads 1.
        if (which == 1) p->insert[0x124] = 1;
        if (which == 2) n = 1025;
        // One changed byte is enough: the word no longer matches the image's address.
        if (which == 3) p->proc[0x1a8] ^= 0xff;
        run(p, 2, n, 0, in);
        for (int k = 0; k < n; k++) ASSERT_FLOAT_EQ(data[0][k], in[0][k] * 0.3f) << which;
        EXPECT_EQ(blk.flags, 4) << which;
        EXPECT_EQ(killeq_slot_active((uint64_t)p->insert), -1) << which;
    }
}

TEST_F(KillEq, MonoAndWideBlocks) {
    float in[3][1100];
    fake_peq* mono = make();
    mono->params[2] = 0.0f;
    run(mono, 1, 64, 0, in);
    EXPECT_EQ(killeq_slot_active((uint64_t)mono->insert), 1);
    bool changed = false;
    // A difference from the 0.3 gain shows that the PEQ's output did not stay in the block.
    for (int k = 0; k < 64; k++) changed |= data[0][k] != in[0][k] * 0.3f;
    EXPECT_TRUE(changed);
    fake_peq* wide = make();
    wide->params[2] = 0.0f;
    blk.channels = 3;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 64; k++) in[i][k] = data[i][k] = noise(k, i);
    killeq_process_hook((uint64_t)wide->insert, (uint64_t)&blk, 64, 0, 0, 0, 0, 0);
    // The wrap handles two channels; the third keeps the PEQ's output.
    for (int k = 0; k < 64; k++) ASSERT_FLOAT_EQ(data[2][k], in[2][k] * 0.3f);
    bool replaced = false;
    for (int k = 0; k < 64; k++) replaced |= data[1][k] != in[1][k] * 0.3f;
    EXPECT_TRUE(replaced);
}

TEST_F(KillEq, SilentInputRunsOnZerosAndClearsTheFlag) {
    fake_peq* p = make();
    p->params[10] = 0.2f;
    float in[2][1100];
    // A normal block first, so that the filter holds a tail when the silent one arrives.
    run(p, 2, 64, 0, in);
    blk.channels = 2;
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 64; k++) data[c][k] = 9.0f; // garbage under the silent flag
    // Bit 1 says the block is silent, so the samples are not to be read. The result holds the
    // tail, which is why the flag has to be cleared.
    blk.flags = 1;
    killeq_process_hook((uint64_t)p->insert, (uint64_t)&blk, 64, 0, 0, 0, 0, 0);
    EXPECT_EQ(blk.flags, 0);
    for (int k = 0; k < 64; k++) {
        ASSERT_TRUE(std::isfinite(data[0][k]));
        ASSERT_LT(std::fabs(data[0][k]), 1.0f); // the filter's tail of the last block, not 9
    }
}

TEST_F(KillEq, CarrierTableFullThenAgedSlotsAreReused) {
    float in[2][1100];
    std::vector<fake_peq*> ps;
    // The table has 64 slots, so the insert at index 64 finds none.
    for (int i = 0; i < 65; i++) {
        ps.push_back(make());
        ps.back()->params[14] = 0.1f;
        run(ps.back(), 2, 16, 0, in);
    }
    EXPECT_EQ(killeq_slot_active((uint64_t)ps[64]->insert), -1);
    run(ps[64], 2, 16, 0, in);
    const std::string line = "killeq: carrier table full -- plays as PEQ\n";
    // The audio thread writes no log line: the EQ page thread does, once.
    EXPECT_EQ(log_text().find(line), std::string::npos);
    // Two ticks but one line; the find and rfind below meet at the same place when the text occurs
    // once.
    eq_ui_tick();
    eq_ui_tick();
    ASSERT_NE(log_text().find(line), std::string::npos);
    EXPECT_EQ(log_text().find(line), log_text().rfind(line));
    // 20001 calls later slot 0's owner is stale and the newcomer takes it, starting inactive.
    killeq_set_clock_for_test(20001 + 64);
    // Back at unity, so the newcomer takes the slot without filtering and reports 0 rather than 1.
    ps[64]->params[14] = 0.5f;
    run(ps[64], 2, 16, 0, in);
    EXPECT_EQ(killeq_slot_active((uint64_t)ps[64]->insert), 0);
    // The former owner has lost its slot.
    EXPECT_EQ(killeq_slot_active((uint64_t)ps[0]->insert), -1);
    killeq_dump();
    EXPECT_NE(log_text().find("killeq: slot 0 fx "), std::string::npos);
}

TEST_F(KillEq, ParameterScalesDefaultsAndWrites) {
    fake_peq* p = make();
    int ids[9];
    float v[9];
    ASSERT_EQ(killeq_defaults(ids, v), 9);
    const int want_ids[9] = {4, 5, 6, 14, 10, 2, 12, 0, 8};
    for (int i = 0; i < 9; i++) EXPECT_EQ(ids[i], want_ids[i]);
    EXPECT_NEAR(killeq_hz_from_param(3, v[6]), 200.0f, 0.01f);
    EXPECT_NEAR(killeq_hz_from_param(4, v[7]), 3000.0f, 0.1f);
    // Parameter 8 follows the two crossovers: their geometric mean is sqrt(200 * 3000) = 774.6 Hz,
    // which gives about 0.581 on its scale.
    EXPECT_NEAR(v[8], std::log(std::sqrt(200.0 * 3000.0) / 82) / 3.8620126, 1e-5);
    // The page's knob scale: the defaults are the knob centres.
    for (int c = 0; c < 5; c++) EXPECT_NEAR(killeq_knob((uint64_t)p->insert, c), 0.5f, 1e-4) << c;
    int wid[2];
    float wv[2];
    p->params[0] = killeq_param_from_hz(4, 5000.0f);
    // Moving a crossover takes two writes, its own and parameter 8, here for sqrt(200 * 5000) =
    // 1000 Hz with the high crossover read from the insert.
    ASSERT_EQ(killeq_params((uint64_t)p->insert, 3, wid, wv, 0.5f), 2);
    EXPECT_EQ(wid[0], 12);
    EXPECT_NEAR(wv[0], std::log(200.0 / 22) / 3.8167129, 1e-5);
    EXPECT_EQ(wid[1], 8);
    EXPECT_NEAR(wv[1], std::log(std::sqrt(200.0 * 5000.0) / 82) / 3.8620126, 1e-4);
    // A gain needs one write, and the knob position goes in as it is.
    ASSERT_EQ(killeq_params((uint64_t)p->insert, 1, wid, wv, 0.3f), 1);
    EXPECT_EQ(wid[0], 10);
    EXPECT_FLOAT_EQ(wv[0], 0.3f);
    killeq_write((uint64_t)p->insert, 4, 1.0f); // 15 kHz
    EXPECT_NEAR(killeq_hz_from_param(4, p->params[0]), 15000.0f, 2.0f);
    EXPECT_NEAR(killeq_knob((uint64_t)p->insert, 4), 1.0f, 1e-4);
    // High X below Low X: both crossovers sit at High X in the processing.
    p->params[12] = 1.0f; // 1 kHz
    p->params[0] = 0.0f;  // 560 Hz
    p->params[14] = 0.0f;
    float in[2][1100];
    run(p, 2, 64, 0, in);
    EXPECT_EQ(killeq_slot_active((uint64_t)p->insert), 1);
    for (float x : {-1.0f, NAN, 2.0f}) {
        // A NaN result would fail this comparison, so it checks for NaN as well as for the lower
        // bound.
        EXPECT_TRUE(killeq_param_from_hz(3, x) >= 0.0f);
        const float hz = killeq_hz_from_param(3, x);
        EXPECT_TRUE(hz >= 22.0f && hz <= 1000.1f);
    }
}

TEST_F(KillEq, SpectrumSeesTheTargetsDryOrProcessedBlock) {
    fake_peq* p = make();
    eq_vis_target((uint64_t)p->insert);
    float in[2][1100], ring[64];
    run(p, 2, 64, 0, in);
    EXPECT_EQ(eq_vis_read(ring, 64), 64u);
    // The spectrum gets the average of both channels, here of the dry block, as the insert is at
    // unity.
    for (int k = 0; k < 64; k++) ASSERT_FLOAT_EQ(ring[k], (in[0][k] + in[1][k]) * 0.5f);
    fake_peq* plain = make(false);
    plain->params[6] = 0.0f;
    eq_vis_target((uint64_t)plain->insert);
    run(plain, 1, 32, 0, in);
    // The result is a running total and not the number of frames copied: 64 from the first target
    // plus 32 give 96, while ring gets the newest 32.
    EXPECT_EQ(eq_vis_read(ring, 32), 96u);
    for (int k = 0; k < 32; k++) ASSERT_FLOAT_EQ(ring[k], in[0][k] * 0.3f);
}

} // namespace
