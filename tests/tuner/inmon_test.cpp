// Input monitoring: the gate takeover and the mix into real main and usb playback devices.
#include "alsa_pcms.h"
#include "inmon_objects.h"
#include "peers.h"
#include "sampling/inmon.h"
#include "sampling/pcmtap.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

uint64_t fake_bset(uint64_t, uint64_t value, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t) {
    peers().calls.push_back("bset(" + std::to_string(value) + ")");
    return 0;
}
uint64_t fake_spkl(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    peers().calls.push_back("spkl");
    return 0;
}
uint64_t fake_render(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    return 5;
}

struct Inmon : ::testing::Test {
    test_root root;
    inmon_objects o;
    snd_pcm_t* main_out = nullptr;
    snd_pcm_t* usb_out = nullptr;
    host_audio_buffer in{};
    float l[4096], r[4096];
    float* chans[2] = {l, r};
    void SetUp() override {
        peers_reset();
        pcmtap_reset_for_test();
        inmon_reset_for_test();
        fake_host& h = tuner_host();
        fakehost_fn(h, inmon_off::bset, fake_bset);
        fakehost_fn(h, inmon_off::spkl, fake_spkl);
        fakehost_fn(h, inmon_off::render, fake_render);
        inmon_attach_for_test(h.base, 0);
        inmon_set_objects_for_test((uint64_t)o.m, (uint64_t)o.w, (uint64_t)o.x, (uint64_t)o.e, 1.0f);
        inmon_pass(1); // the module thread checks the objects before the audio thread uses them
        main_out = open_tapped("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2, 44100);
        usb_out = open_tapped("UACgadget", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_FLOAT_LE, 2, 44100);
        ASSERT_TRUE(main_out && usb_out);
        memset(&in, 0, sizeof in);
        in.channels = 2;
        in.chan = chans;
        log_clear();
    }
    void TearDown() override {
        close_tapped(main_out);
        close_tapped(usb_out);
        inmon_reset_for_test();
        pcmtap_reset_for_test();
    }
    void input(int frames, float left, float right) {
        for (int i = 0; i < frames; i++) {
            l[i] = left;
            r[i] = right;
        }
        EXPECT_EQ(inmon_render(1, (uint64_t)&in, frames, 0, 0, 0, 0, 0), 5u);
    }
    void monitor_on() {
        inmon_gate((uint64_t)o.m + 0x190, 1, 0, 0, 0, 0, 0, 0);
        ASSERT_EQ(inmon_state_for_test().ours, 1);
    }
};

// Start-up: all eight wraps are tried whatever one of them does, and the monitor is on only with
// every one in place; a refused one leaves the others placed and the host's own monitor. (Every
// row refuses one, so no module thread starts here.)
TEST(InmonInit, EveryWrapIsTriedAndOneMissingLeavesTheStockMonitor) {
    const uint64_t sites[8] = {inmon_off::render, inmon_off::bset, inmon_off::act,
                               inmon_off::sync,   inmon_off::vknob, inmon_off::spk,
                               inmon_off::spkl,   inmon_off::mlam};
    for (int bad = 0; bad < 8; bad++) {
        SCOPED_TRACE(bad);
        test_root root;
        inmon_reset_for_test();
        fake_host h = fakehost_create();
        for (int i = 0; i < 8; i++) fakehost_word(h, sites[i], i == bad ? 0 : 0xd503233f);
        inmon_init(h.base, 0);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(fakehost_read_word(h, sites[i]) != (i == bad ? 0u : 0xd503233fu), i != bad)
                << "site " << i << (i == bad ? " refused" : " placed");
        EXPECT_NE(log_text().find("inmon: OFF (a hook is missing: stock monitor)\n"),
                  std::string::npos)
            << log_text();
        fakehost_destroy(h);
    }
    inmon_reset_for_test();
}

TEST_F(Inmon, GateKeepsTheHostMonitorOffAndTellsTheSpeakerRule) {
    inmon_gate(0x5000000, 1, 0, 0, 0, 0, 0, 0); // another property: stock as given
    EXPECT_EQ(peer_calls(), "bset(1)");
    peers().calls.clear();
    monitor_on();
    EXPECT_EQ(peer_calls(), "bset(0) spkl");
    peers().calls.clear();
    inmon_gate((uint64_t)o.m + 0x190, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(inmon_state_for_test().ours, 0);
    EXPECT_EQ(peer_calls(), "bset(0) spkl");
    // Without the main volume object the host keeps its own monitor.
    inmon_set_objects_for_test((uint64_t)o.m, (uint64_t)o.w, 0, (uint64_t)o.e, 1.0f);
    inmon_pass(1);
    peers().calls.clear();
    inmon_gate((uint64_t)o.m + 0x190, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(peer_calls(), "bset(1)");
}

TEST_F(Inmon, FirstPeriodStartsAtFullGainWhileTheFadeRises) {
    monitor_on();
    input(256, 0.25f, -0.25f);
    std::vector<float> out(256 * 2, 0.0f);
    const float* mixed = static_cast<const float*>(inmon_inject(usb_out, out.data(), 256));
    ASSERT_NE(mixed, out.data());
    const float gain = 0.9144f * 1.3227f;
    EXPECT_NEAR(mixed[0], 0.25f * gain / 220, 1e-5);
    EXPECT_NEAR(mixed[2 * 100 + 1], -0.25f * gain * 101 / 220, 1e-5);
    EXPECT_NEAR(mixed[2 * 250], 0.25f * gain, 1e-5);
    EXPECT_EQ(out[0], 0.0f) << "the caller's buffer is untouched";
    const inmon_view v = inmon_state_for_test();
    EXPECT_EQ(v.read_pos[1], 256u);
    EXPECT_NEAR(v.last_gain[1], gain, 1e-6);
}

TEST_F(Inmon, AFarAheadWriterIsCaughtUpWithinOnePeriod) {
    monitor_on();
    std::vector<float> out(64 * 2, 0.0f);
    inmon_inject(usb_out, out.data(), 64); // takes the reader to the writer
    input(2000, 0.5f, 0.5f);
    inmon_inject(usb_out, out.data(), 64);
    EXPECT_EQ(inmon_state_for_test().read_pos[1], inmon_state_for_test().written);
}

TEST_F(Inmon, S16FullScaleSaturates) {
    o.source(1);
    monitor_on();
    input(8, 1.0f, -1.0f);
    for (int pass = 0; pass < 2; pass++) {
        std::vector<int16_t> out(8 * 2);
        for (int i = 0; i < 8; i++) {
            out[2 * i] = 32767;
            out[2 * i + 1] = -32768;
        }
        const int16_t* mixed = static_cast<const int16_t*>(inmon_inject(main_out, out.data(), 8));
        for (int i = 0; i < 16; i++) EXPECT_EQ(mixed[i], i % 2 ? -32768 : 32767);
        input(8, 1.0f, -1.0f);
    }
}

// Input that is not a number or beyond full scale, once the fade is up: infinities and hot input
// saturate, NaN gives 0 (never a full-scale sample), silence keeps the host's sample. Fifteen
// stereo frames reach every stretch of the S16 mix (blocks of eight and four, the tail).
TEST_F(Inmon, NonFiniteAndHotInputSaturateAndNaNGivesZeroInEveryPath) {
    struct row {
        snd_pcm_format_t format;
        int bytes, ch;
        int32_t lo, hi, host;
    } rows[] = {
        {SND_PCM_FORMAT_S16_LE, 2, 2, -32768, 32767, 1000},
        {SND_PCM_FORMAT_S16_LE, 2, 1, -32768, 32767, -1000},
        {SND_PCM_FORMAT_S24_LE, 4, 2, -8388608, 8388607, 1000},
        {SND_PCM_FORMAT_S32_LE, 4, 2, INT32_MIN, INT32_MAX, -1000},
    };
    const float nan = std::nanf(""), inf = INFINITY;
    const float values[] = {nan, inf, -inf, 3.0f, -3.0f, 0.0f};
    for (const row& rw : rows) {
        SCOPED_TRACE(testing::Message() << "format " << rw.format << " ch " << rw.ch);
        snd_pcm_t* dev = open_tapped("main_codec", SND_PCM_STREAM_PLAYBACK, rw.format, rw.ch, 44100);
        ASSERT_TRUE(dev);
        monitor_on();
        const auto host = [&](int frames) {
            std::vector<unsigned char> b((size_t)frames * rw.ch * rw.bytes);
            for (size_t i = 0; i < b.size(); i += rw.bytes) {
                if (rw.bytes == 2) {
                    const int16_t v = (int16_t)rw.host;
                    memcpy(&b[i], &v, 2);
                } else {
                    memcpy(&b[i], &rw.host, 4);
                }
            }
            return b;
        };
        for (int p = 0; p < 2; p++) { // the fade comes up on silence
            input(256, 0.0f, 0.0f);
            std::vector<unsigned char> b = host(256);
            inmon_inject(dev, b.data(), 256);
        }
        ASSERT_EQ(inmon_state_for_test().fade[0], 1.0f);
        for (int i = 0; i < 15; i++) {
            l[i] = values[i % 6];
            r[i] = values[(i + 3) % 6];
        }
        EXPECT_EQ(inmon_render(1, (uint64_t)&in, 15, 0, 0, 0, 0, 0), 5u);
        std::vector<unsigned char> b = host(15);
        const unsigned char* got = static_cast<const unsigned char*>(inmon_inject(dev, b.data(), 15));
        for (int i = 0; i < 15 * rw.ch; i++) {
            const int frame = i / rw.ch, c = i % rw.ch;
            const float v = values[(frame + (c ? 3 : 0)) % 6];
            const int32_t want = v != v ? 0 : v > 0 ? rw.hi : v < 0 ? rw.lo : rw.host;
            int32_t g = 0;
            if (rw.bytes == 2) {
                int16_t h;
                memcpy(&h, got + 2 * i, 2);
                g = h;
            } else {
                memcpy(&g, got + 4 * i, 4);
            }
            EXPECT_EQ(g, want) << "frame " << frame << " channel " << c;
        }
        close_tapped(dev);
        TearDown();
        SetUp();
    }
}

TEST_F(Inmon, ResampleSourceAndMainVolumeOutOfRange) {
    monitor_on();
    o.source(4);
    input(64, 0.5f, 0.5f);
    std::vector<float> out(64 * 2, 0.0f);
    EXPECT_EQ(inmon_inject(usb_out, out.data(), 64), out.data()) << "Resample adds nothing";
    EXPECT_EQ(inmon_state_for_test().read_pos[1], inmon_state_for_test().written);
    o.source(1);
    o.volume(3.0f);
    input(64, 0.5f, 0.5f);
    std::vector<int16_t> pcm(64 * 2, 0);
    const int16_t* m = static_cast<const int16_t*>(inmon_inject(main_out, pcm.data(), 64));
    for (int i = 0; i < 128; i++) EXPECT_EQ(m[i], 0) << i;
    const float* u = static_cast<const float*>(inmon_inject(usb_out, out.data(), 64));
    EXPECT_NEAR(u[2 * 10], 0.5f * 0.9144f * 1.3227f * 11 / 220 , 1e-5);
}

TEST_F(Inmon, ObjectsGoneAfterAPassAreNeverReadOnTheAudioThread) {
    // An inaccessible page where the speaker rule's chain and the source word would be.
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    const uint64_t g = (uint64_t)gone;
    monitor_on();
    struct row {
        const char* what;
        uint64_t w, x, e;
        int silent; // main gets nothing of the input
    } rows[] = {
        {"route chain", (uint64_t)o.w, (uint64_t)o.x, 0, 1},
        {"speaker rule", (uint64_t)o.w, (uint64_t)o.x, g, 1},
        {"volume", (uint64_t)o.w, g, (uint64_t)o.e, 1},
        {"source", g, (uint64_t)o.x, (uint64_t)o.e, 0}, // not known to be Resample: mixed
    };
    for (const row& r : rows) {
        uint8_t e_copy[0x200];
        memcpy(e_copy, o.e, sizeof e_copy);
        uint64_t e = r.e;
        if (!e) { // a readable rule whose chain leads into the gone page
            memcpy(e_copy + 0x148, &g, 8);
            e = (uint64_t)e_copy;
        }
        inmon_set_objects_for_test((uint64_t)o.m, r.w, r.x, e, 1.0f);
        inmon_pass(1);
        input(64, 0.5f, 0.5f);
        std::vector<int16_t> pcm(64 * 2, 7);
        const void* m = inmon_inject(main_out, pcm.data(), 64);
        if (r.silent && m != pcm.data()) { // a fade-out may still run: it adds silence
            for (int i = 0; i < 128; i++) ASSERT_EQ(static_cast<const int16_t*>(m)[i], 7) << r.what;
        }
        std::vector<float> out(64 * 2, 0.0f);
        inmon_inject(usb_out, out.data(), 64);
    }
    munmap(gone, 4096);
}

TEST_F(Inmon, MainAndUsbEachKeepTheirOwnMix) {
    o.source(1);
    monitor_on();
    input(256, 0.25f, 0.25f);
    std::vector<int16_t> pcm(256 * 2, 100);
    std::vector<float> flt(256 * 2, 0.5f);
    const int16_t* m = static_cast<const int16_t*>(inmon_inject(main_out, pcm.data(), 256));
    const float* u = static_cast<const float*>(inmon_inject(usb_out, flt.data(), 256));
    ASSERT_NE((const void*)m, (const void*)u);
    EXPECT_GT(m[2 * 250], 100); // still the main mix after the usb write
    EXPECT_GT(u[2 * 250], 0.5f);
    // The two audio threads at once: each sees only its own data in its mix.
    std::atomic<int> bad{0};
    auto run = [&](snd_pcm_t* pcm_dev, bool s16) {
        for (int k = 0; k < 200; k++) {
            if (s16) {
                std::vector<int16_t> b(64 * 2, 100);
                const int16_t* r = static_cast<const int16_t*>(inmon_inject(pcm_dev, b.data(), 64));
                for (int i = 0; i < 128; i++) bad += r[i] < 100;
            } else {
                std::vector<float> b(64 * 2, 0.5f);
                const float* r = static_cast<const float*>(inmon_inject(pcm_dev, b.data(), 64));
                for (int i = 0; i < 128; i++) bad += r[i] < 0.5f;
            }
        }
    };
    std::thread a(run, main_out, true), b(run, usb_out, false);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}


// The writer lapping the ring (whole 4096-frame renders) while main and usb mix on their own
// threads: a slot is never written while a mix reads it (the thread sanitizer run checks that),
// and every mixed sample holds input the writer wrote.
TEST_F(Inmon, AWriterLappingTheRingNeverWritesUnderAMix) {
    o.source(1);
    monitor_on();
    std::atomic<int> stop{0}, bad{0};
    std::thread writer([&] {
        host_audio_buffer b{};
        static float wl[4096], wr[4096];
        float* ch[2] = {wl, wr};
        b.channels = 2;
        b.chan = ch;
        for (int k = 0; !stop.load(); k++) {
            const float v = k % 2 ? 0.25f : 0.125f;
            for (int i = 0; i < 4096; i++) wl[i] = wr[i] = v;
            inmon_render(1, (uint64_t)&b, 4096, 0, 0, 0, 0, 0);
        }
    });
    const float gain = 0.9144f * 1.3227f;
    auto run = [&](snd_pcm_t* pcm_dev, bool s16) {
        for (int k = 0; k < 300; k++) {
            if (s16) {
                std::vector<int16_t> b(256 * 2, 100);
                const int16_t* r = static_cast<const int16_t*>(inmon_inject(pcm_dev, b.data(), 256));
                for (int i = 0; i < 512; i++) bad += r[i] < 100 || r[i] > 100 + 0.25f * 32768;
            } else {
                std::vector<float> b(256 * 2, 0.5f);
                const float* r = static_cast<const float*>(inmon_inject(pcm_dev, b.data(), 256));
                for (int i = 0; i < 512; i++) bad += r[i] < 0.5f || r[i] > 0.5f + 0.25f * gain + 1e-6f;
            }
        }
    };
    std::thread a(run, main_out, true), b(run, usb_out, false);
    a.join();
    b.join();
    stop.store(1);
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

// The mix written out plainly, one sample at a time: the fade steps 1/220 a frame towards its
// target, the gain ramps from the last period's to this one's, and each format rounds ties to
// even (S32 truncates) after saturating.
struct reference_mix {
    float fade = 0.0f, last_gain = -1.0f;
    void period(void* buf, int fmt, int ch, int frames, const float* l, const float* r, float gain,
                float target) {
        const float g0 = last_gain < 0 ? gain : last_gain;
        last_gain = gain;
        for (int i = 0; i < frames; i++) {
            if (target > fade) fade = std::fmin(fade + 1.0f / 220.0f, target);
            else fade = std::fmax(fade - 1.0f / 220.0f, target);
            fade = std::fmin(std::fmax(fade, 0.0f), 1.0f);
            if (fade == 0.0f && target == 0.0f) break;
            const float k = (g0 + (gain - g0) * (float)i / (float)frames) * fade;
            for (int c = 0; c < ch; c++) add(buf, fmt, i * ch + c, k * (c ? r[i] : l[i]));
        }
    }
    static void add(void* buf, int fmt, int at, float x) {
        if (fmt == 2) {
            int16_t& p = static_cast<int16_t*>(buf)[at];
            p = (int16_t)std::nearbyint(std::fmin(std::fmax((float)p + x * 32768.0f, -32768.0f), 32767.0f));
        } else if (fmt == 6) {
            int32_t& p = static_cast<int32_t*>(buf)[at];
            const double v = (double)((int32_t)((uint32_t)p << 8) >> 8) + (double)x * 8388608.0;
            p = (int32_t)std::nearbyint(std::fmin(std::fmax(v, -8388608.0), 8388607.0));
        } else if (fmt == 10) {
            int32_t& p = static_cast<int32_t*>(buf)[at];
            const double v = (double)p + (double)x * 2147483648.0;
            p = (int32_t)std::fmin(std::fmax(v, -2147483648.0), 2147483647.0);
        } else {
            float& p = static_cast<float*>(buf)[at];
            p = std::fmin(std::fmax(p + x, -1.0f), 1.0f);
        }
    }
};

// Every output sample, bit for bit, over fade-in, steady periods, a gain change, fade-out, a
// fade turned around half way, silence, the ring's wrap, for each format the mix writes, stereo and mono.
TEST_F(Inmon, EverySampleMatchesThePlainMixInEveryFormat) {
    struct row {
        snd_pcm_format_t format;
        int fmt, bytes, ch;
        bool usb;
    } rows[] = {
        {SND_PCM_FORMAT_S16_LE, 2, 2, 2, false}, {SND_PCM_FORMAT_S16_LE, 2, 2, 1, false},
        {SND_PCM_FORMAT_S24_LE, 6, 4, 2, false}, {SND_PCM_FORMAT_S32_LE, 10, 4, 2, false},
        {SND_PCM_FORMAT_FLOAT_LE, 14, 4, 2, true}, {SND_PCM_FORMAT_S16_LE, 2, 2, 2, true},
    };
    // frames, monitor on, main volume
    const struct step {
        int frames;
        bool on;
        float volume;
    } steps[] = {{256, true, 1.0f}, {256, true, 1.0f}, {256, true, 1.0f}, {256, true, 1.6f},
                 {64, true, 1.6f},  {37, true, 1.6f}, {256, false, 1.6f}, {100, true, 1.6f}, {100, false, 0.7f},
                 {256, true, 0.7f}, {256, true, 0.7f},  {256, false, 0.7f}, {256, false, 0.7f}};
    for (const row& rw : rows) {
        SCOPED_TRACE(testing::Message() << "format " << rw.fmt << " ch " << rw.ch << " usb " << rw.usb);
        snd_pcm_t* dev = open_tapped(rw.usb ? "UACgadget" : "main_codec", SND_PCM_STREAM_PLAYBACK,
                                     rw.format, rw.ch, 44100);
        ASSERT_TRUE(dev);
        reference_mix ref;
        uint32_t seed = 12345u + (uint32_t)rw.fmt;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        int n = 0;
        for (int lap = 0; lap < 2; lap++) // the second lap wraps the ring
        for (const step& s : steps) {
            o.volume(s.volume);
            inmon_gate((uint64_t)o.m + 0x190, s.on ? 1 : 0, 0, 0, 0, 0, 0, 0);
            for (int i = 0; i < s.frames; i++) { // loud enough to saturate now and then
                l[i] = 1.1f * std::sin(0.037f * (float)(n + i));
                r[i] = (float)(int32_t)next() / 2147483648.0f;
            }
            n += s.frames;
            EXPECT_EQ(inmon_render(1, (uint64_t)&in, s.frames, 0, 0, 0, 0, 0), 5u);
            const size_t size = (size_t)s.frames * rw.ch * rw.bytes;
            std::vector<unsigned char> buf(size), want(size);
            for (size_t i = 0; i < size; i += 4) {
                const uint32_t v = next();
                memcpy(&buf[i], &v, size - i < 4 ? size - i : 4);
            }
            if (rw.fmt == 6)
                for (size_t i = 0; i < size; i += 4) buf[i + 3] = buf[i + 2] & 0x80 ? 0xff : 0;
            if (rw.fmt == 14)
                for (size_t i = 0; i < size; i += 4) {
                    const float f = (float)(int32_t)next() / 2147483648.0f;
                    memcpy(&buf[i], &f, 4);
                }
            memcpy(want.data(), buf.data(), size);
            const float gain = rw.usb ? 0.9144f * 1.3227f : 0.9144f * s.volume;
            ref.period(want.data(), rw.fmt, rw.ch, s.frames, l, r, gain, s.on ? 1.0f : 0.0f);
            const void* got = inmon_inject(dev, buf.data(), (snd_pcm_uframes_t)s.frames);
            ASSERT_EQ(memcmp(got, want.data(), size), 0) << "period ending at frame " << n;
        }
        EXPECT_EQ(ref.fade, 0.0f);
        close_tapped(dev);
        TearDown();
        SetUp();
    }
}

} // namespace
