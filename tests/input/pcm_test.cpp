/*
 * Drives the wrapped snd_pcm_* calls through ALSA's null and file devices, or through replaced
 * entries in the pcm_next() table, and checks what the host gets back and which ticks were logged.
 * The Pcm fixture resets the shared tick log, the counters and g_inject_buffer before each test. A
 * test typically opens a device, clears the ticks that opening left, makes the call under test and
 * reads events(), where the index of an event is its place in the call order.
 */
#include "core/pcm.h"
#include "audio_ticks.h"
#include "testenv.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr snd_pcm_uframes_t k_period = 256;

// The real functions, as start-up finds them.
struct Pcm : ::testing::Test {
    test_root root;
    // Closed by TearDown unless null, so a test that closes it itself sets it back to null to
    // prevent a second close.
    snd_pcm_t* pcm = nullptr;
    void SetUp() override {
        pcm_next_init();
        ticks().clear();
        g_inject_buffer = nullptr;
        for (auto* c : {&pcm_counters().underruns, &pcm_counters().busy, &pcm_counters().period,
                        &pcm_counters().peak, &pcm_counters().resume,
                        &pcm_counters().last_entry})
            c->store(0);
    }
    void TearDown() override {
        if (pcm) snd_pcm_close(pcm);
        // Tests point this at their own local vectors, which are gone by now.
        g_inject_buffer = nullptr;
    }
    // Returns the first negative ALSA error, else the result of the setup: 16-bit stereo at 48 kHz
    // with 100 ms latency. With setup false the handle has no hardware parameters yet, the state
    // that the refused read and the hw_params test start from.
    int open(const char* name, snd_pcm_stream_t dir, snd_pcm_access_t access, bool setup = true) {
        int r = snd_pcm_open(&pcm, name, dir, 0);
        if (r < 0 || !setup) return r;
        return snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, access, 2, 48000, 1, 100000);
    }
    // Gives a copy that a later ticks().clear() leaves alone, capped at 64 entries even if the
    // count went higher.
    std::vector<tick_event> events() {
        return {ticks().ev, ticks().ev + std::min(ticks().count.load(), 64)};
    }
};

TEST_F(Pcm, PlaybackWriteThroughTheNullDeviceWithTheTicksInOrder) {
    ASSERT_EQ(open("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ticks().clear();
    std::vector<int16_t> host(k_period * 2, 7), mixed(k_period * 2, 9);
    g_inject_buffer = mixed.data();
    const snd_pcm_sframes_t r = snd_pcm_writei(pcm, host.data(), k_period);
    EXPECT_EQ(r, (snd_pcm_sframes_t)k_period);
    auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, T_INMON);
    EXPECT_EQ(ev[0].buf, host.data());
    EXPECT_EQ(ev[0].n, (long)k_period);
    EXPECT_EQ(ev[1].kind, T_TAP_I);
    EXPECT_EQ(ev[1].buf, mixed.data()) << "the tuner hears what is written";
    EXPECT_EQ(ev[1].playback, 1);
    // This tick takes its frame count from the write's result, so it can only follow the write;
    // after a failure it gets 0, as the underrun test shows.
    EXPECT_EQ(ev[2].kind, T_TSEQ);
    EXPECT_EQ(ev[2].n, r);
    EXPECT_EQ(ev[3].kind, T_TRKSEL);
    EXPECT_EQ(pcm_counters().underruns.load(), 0u);
    EXPECT_NE(pcm_counters().resume.load(), 0u);
}

TEST_F(Pcm, FileDeviceReceivesTheBufferInputMonitoringGaveBack) {
    const std::string out = root.path("tmp/out.raw");
    const std::string name = "file:FILE=" + out + ",FORMAT=raw";
    ASSERT_EQ(open(name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    std::vector<int16_t> host(k_period * 2), mixed(k_period * 2);
    // The mix climbs from -700 in steps of 3 to 833 and never equals 1, so the comparison below
    // fails if a single host sample reaches the file.
    for (size_t i = 0; i < mixed.size(); i++) {
        host[i] = 1;
        mixed[i] = (int16_t)(i * 3 - 700);
    }
    g_inject_buffer = mixed.data();
    EXPECT_EQ(snd_pcm_writei(pcm, host.data(), k_period), (snd_pcm_sframes_t)k_period);
    // Closing comes before the read because the file plugin may still hold frames in its buffer.
    EXPECT_EQ(snd_pcm_close(pcm), 0);
    pcm = nullptr;
    const std::string got = read_file(out);
    ASSERT_EQ(got.size(), mixed.size() * 2);
    EXPECT_EQ(memcmp(got.data(), mixed.data(), got.size()), 0);
}

TEST_F(Pcm, PlanarWriteHasNoInputMonitoring) {
    ASSERT_EQ(open("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_NONINTERLEAVED), 0);
    ticks().clear();
    std::vector<int16_t> l(k_period), r(k_period);
    void* bufs[2] = {l.data(), r.data()};
    EXPECT_EQ(snd_pcm_writen(pcm, bufs, k_period), (snd_pcm_sframes_t)k_period);
    auto ev = events();
    // One tick fewer than writei: no T_INMON, and the tap gets the array of channel pointers
    // rather than a sample buffer.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, T_TAP_N);
    EXPECT_EQ(ev[0].buf, (const void*)bufs);
    EXPECT_EQ(ev[0].playback, 1);
    EXPECT_EQ(ev[1].kind, T_TSEQ);
    EXPECT_EQ(ev[2].kind, T_TRKSEL);
}

TEST_F(Pcm, CaptureReadsPassTheResultToTheTapEvenWhenItFailed) {
    ASSERT_EQ(open("null", SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ticks().clear();
    std::vector<int16_t> buf(k_period * 2, 5);
    EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), k_period), (snd_pcm_sframes_t)k_period);
    snd_pcm_close(pcm);
    pcm = nullptr;
    // Not set up: the library refuses the read, and the host gets its error as it came.
    ASSERT_EQ(open("null", SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_RW_INTERLEAVED, false), 0);
    // Calling through the table skips the wrapper, which gives the library's own error to compare
    // the wrapped read with.
    const snd_pcm_sframes_t direct = pcm_next().readi.load()(pcm, buf.data(), k_period);
    ASSERT_LT(direct, 0);
    ticks().clear();
    EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), k_period), direct);
    auto ev = events();
    // A read logs the tap alone, after the library call, and the tap sees the negative result
    // unchanged.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, T_TAP_I);
    EXPECT_EQ(ev[0].playback, 0);
    EXPECT_EQ(ev[0].n, (long)direct);
}

TEST_F(Pcm, HwParamsReachTheTunerOnlyOnSuccessAndCloseTellsItFirst) {
    ASSERT_EQ(open("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, false), 0);
    snd_pcm_hw_params_t* hw;
    ASSERT_EQ(snd_pcm_hw_params_malloc(&hw), 0); // an empty configuration space
    ticks().clear();
    const int bad = snd_pcm_hw_params(pcm, hw);
    EXPECT_LT(bad, 0);
    for (auto& e : events()) EXPECT_NE(e.kind, T_PARAMS);
    // Fills the same object with the device's full configuration space, so the identical call now
    // succeeds.
    ASSERT_EQ(snd_pcm_hw_params_any(pcm, hw), 0);
    ticks().clear();
    EXPECT_EQ(snd_pcm_hw_params(pcm, hw), 0);
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, T_PARAMS);
    EXPECT_EQ(ev[0].pcm, pcm);
    EXPECT_EQ(ev[0].buf, hw);
    snd_pcm_hw_params_free(hw);
    ticks().clear();
    EXPECT_EQ(snd_pcm_close(pcm), 0);
    ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, T_CLOSE);
    EXPECT_EQ(ev[0].pcm, pcm);
    pcm = nullptr;
}

TEST_F(Pcm, WaitMarksTheResume) {
    ASSERT_EQ(open("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    pcm_counters().resume.store(0);
    EXPECT_GE(snd_pcm_wait(pcm, 0), 0);
    EXPECT_NE(pcm_counters().resume.load(), 0u);
}

// Replaced next functions for the error paths the null device cannot produce.
snd_pcm_sframes_t broken_pipe_w(snd_pcm_t*, const void*, snd_pcm_uframes_t) { return -EPIPE; }
snd_pcm_sframes_t broken_pipe_r(snd_pcm_t*, void*, snd_pcm_uframes_t) { return -EPIPE; }

// Both replacements fail with -EPIPE. The write logs four ticks at indexes 0 to 3, the read one at
// index 4: T_TSEQ gets 0 frames because nothing was written, while the capture tap gets the raw
// error. Each failure counts, hence 2 underruns.
TEST_F(Pcm, UnderrunStillRunsTheTicksWithZeroFramesAndIsCounted) {
    auto real_w = pcm_next().writei.exchange(broken_pipe_w);
    auto real_r = pcm_next().readi.exchange(broken_pipe_r);
    int16_t buf[16] = {};
    // The replacements ignore the handle, so an arbitrary address will do.
    auto* fake = reinterpret_cast<snd_pcm_t*>(0x1000);
    EXPECT_EQ(snd_pcm_writei(fake, buf, 8), -EPIPE);
    EXPECT_EQ(snd_pcm_readi(fake, buf, 8), -EPIPE);
    pcm_next().writei.store(real_w);
    pcm_next().readi.store(real_r);
    auto ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2].kind, T_TSEQ);
    EXPECT_EQ(ev[2].n, 0);
    EXPECT_EQ(ev[3].kind, T_TRKSEL);
    EXPECT_EQ(ev[4].kind, T_TAP_I);
    EXPECT_EQ(ev[4].n, -EPIPE);
    EXPECT_EQ(pcm_counters().underruns.load(), 2u);
}

TEST_F(Pcm, MissingNextFunctionGivesENOSYSAndCallsNothing) {
    pcm_next_table& t = pcm_next();
    auto w = t.writei.exchange(nullptr);
    auto n = t.writen.exchange(nullptr);
    auto ri = t.readi.exchange(nullptr);
    auto rn = t.readn.exchange(nullptr);
    auto hp = t.hw_params.exchange(nullptr);
    auto c = t.close.exchange(nullptr);
    auto wt = t.wait.exchange(nullptr);
    auto* fake = reinterpret_cast<snd_pcm_t*>(0x1000);
    int16_t buf[4] = {};
    void* bufs[1] = {buf};
    EXPECT_EQ(snd_pcm_writei(fake, buf, 2), -ENOSYS);
    EXPECT_EQ(snd_pcm_writen(fake, bufs, 2), -ENOSYS);
    EXPECT_EQ(snd_pcm_readi(fake, buf, 2), -ENOSYS);
    EXPECT_EQ(snd_pcm_readn(fake, bufs, 2), -ENOSYS);
    EXPECT_EQ(snd_pcm_hw_params(fake, nullptr), -ENOSYS);
    EXPECT_EQ(snd_pcm_close(fake), -ENOSYS);
    EXPECT_EQ(snd_pcm_wait(fake, 0), -ENOSYS);
    // Not even the ticks that come before the library call, such as T_INMON, may run when there is
    // no function to call.
    EXPECT_EQ(ticks().count.load(), 0);
    t.writei.store(w);
    t.writen.store(n);
    t.readi.store(ri);
    t.readn.store(rn);
    t.hw_params.store(hp);
    t.close.store(c);
    t.wait.store(wt);
}

TEST_F(Pcm, TimingCountsOnlyPlausibleBuffers) {
    pcm_timing& t = pcm_counters();
    struct step {
        const char* what;
        uint64_t resume, entry;
        uint64_t busy, period, peak; // totals after the step
    };
    const uint64_t ms = 1000000;
    // Worked through for the third step: resume at 9 ms and entry at 12 ms add 3 to busy, 1 + 3 =
    // 4, and the previous entry at 7 ms adds 5 to period, 5 + 5 = 10; the 3 ms also become the
    // peak.
    const step steps[] = {
        {"first buffer after start: not counted", 1 * ms, 2 * ms, 0, 0, 0},
        {"counted: busy since resume, period since last entry", 6 * ms, 7 * ms, 1 * ms, 5 * ms,
         1 * ms},
        {"counted, peak raised", 9 * ms, 12 * ms, 4 * ms, 10 * ms, 3 * ms},
        {"counted, peak kept", 16 * ms, 17 * ms, 5 * ms, 15 * ms, 3 * ms},
        {"a pause of a second: not counted", 1017 * ms, 1018 * ms, 5 * ms, 15 * ms, 3 * ms},
        {"the clock went backwards: not counted", 1019 * ms, 1010 * ms, 5 * ms, 15 * ms, 3 * ms},
        {"normal again", 1012 * ms, 1014 * ms, 7 * ms, 19 * ms, 3 * ms},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        t.resume.store(s.resume);
        pcm_timing_entry(s.entry);
        EXPECT_EQ(t.busy.load(), s.busy);
        EXPECT_EQ(t.period.load(), s.period);
        EXPECT_EQ(t.peak.load(), s.peak);
        // Stored even for a buffer that isn't counted, which lets the next one measure from it:
        // after the backwards step at 1010 ms, the entry at 1014 ms adds a period of 4 ms.
        EXPECT_EQ(t.last_entry.load(), s.entry);
    }
}

} // namespace
