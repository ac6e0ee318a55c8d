// The PCM tap table over real ALSA null devices, and the taps feeding the tuner ring.
#include "alsa_pcms.h"
#include "sampling/pcmtap.h"
#include "sampling/tuner.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

// To Seq's audio tick as the interposer calls it: the frames of each call.
std::vector<long> g_ticks;
// Kept outside the unnamed namespace and with C linkage, so the interposer's call binds to this
// definition.
extern "C" void tseq_audio_tick(long frames) { g_ticks.push_back(frames); }

namespace {

// Devices opened through dev() are closed by TearDown. A test that closes one itself must also
// take it out of the list, or it would be closed twice.
struct Taps : ::testing::Test {
    test_root root;
    std::vector<snd_pcm_t*> open;
    void SetUp() override {
        pcmtap_reset_for_test();
        tuner_reset_for_test();
        log_clear();
    }
    void TearDown() override {
        // Devices are closed while their table rows still exist; the reset then clears what is
        // left.
        for (auto* p : open) close_tapped(p);
        pcmtap_reset_for_test();
    }
    // Failure to open is recorded without stopping the test, and null is returned, so a caller
    // must assert on the result before using it.
    snd_pcm_t* dev(const char* name, snd_pcm_stream_t s, snd_pcm_format_t f, unsigned ch,
                   unsigned rate = 44100,
                   snd_pcm_access_t acc = SND_PCM_ACCESS_RW_INTERLEAVED) {
        snd_pcm_t* p = open_tapped(name, s, f, ch, rate, acc);
        EXPECT_NE(p, nullptr) << name;
        if (p) open.push_back(p);
        return p;
    }
    // n is a running sample number, not a ring index; the mask wraps it to the slot.
    static float ring(uint32_t n) {
        return tuner_taps().ring[n & k_tuner_ring_mask].load();
    }
    // Counts samples fed in total and does not wrap with the ring, so differences between two
    // reads give the number of samples taken.
    static uint32_t written() { return tuner_taps().written.load(); }
};

TEST_F(Taps, ClassifiesDevicesByRateFormatAndName) {
    snd_pcm_t* main_cap = dev("main_codec", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S16_LE, 2);
    snd_pcm_t* usb = dev("UACgadget", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S32_LE, 2);
    snd_pcm_t* fast = dev("other", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2, 48000);
    snd_pcm_t* planar = dev("usb_gadget_out", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_FLOAT_LE, 4,
                            44100, SND_PCM_ACCESS_RW_NONINTERLEAVED);
    snd_pcm_t* odd = dev("other", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_U8, 2);
    ASSERT_TRUE(main_cap && usb && fast && planar && odd);
    // The info word has the ALSA format number in its low byte, the channel count in the next, and
    // flags above. Stereo S16_LE is 2 | 2 << 8 = 0x202 before flags. The U8 row shows that a
    // device gets a row even when its format is none of those the conversion test covers.
    struct row {
        snd_pcm_t* pcm;
        uint32_t want;
    } rows[] = {
        {main_cap, 2u | 2u << 8 | tapflag::role_main | tapflag::capture},
        {usb, 10u | 2u << 8 | tapflag::role_usb | tapflag::capture},
        {fast, 2u | 2u << 8},
        {planar, 14u | 4u << 8 | tapflag::noninterleaved | tapflag::role_usb},
        {odd, (uint32_t)SND_PCM_FORMAT_U8 | 2u << 8},
    };
    for (const row& r : rows) EXPECT_EQ(tuner_pcm_info(r.pcm), r.want) << snd_pcm_name(r.pcm);
    EXPECT_NE(log_text().find("tuner: pcm "), std::string::npos);
    // The null device belongs to no sound card, so the log has card -1 and a question mark for the
    // card's name.
    EXPECT_NE(log_text().find("'UACgadget' card=-1 '?' capture fmt=10 ch=2 rate=44100"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("rate=48000 period="), std::string::npos);
    EXPECT_NE(log_text().find("role=none"), std::string::npos);
}

TEST_F(Taps, SecondParamsKeepOneRowWithNewFlagsAndFirstName) {
    snd_pcm_t* p = dev("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2);
    ASSERT_TRUE(p);
    // New parameters on an open handle must update its row in place. A second row would leave the
    // old format to be found first, and samples would be read with the wrong size.
    ASSERT_TRUE(reparam(p, SND_PCM_FORMAT_S24_LE, 1, 44100));
    // S24_LE is format 6 and the channel count is now 1. The role is still main, since it follows
    // the name from the first setup.
    EXPECT_EQ(tuner_pcm_info(p), 6u | 1u << 8 | tapflag::role_main);
    // The whole table is walked, so a duplicate row would be counted wherever it was put.
    int rows = 0;
    for (int r = 0; r < k_tap_rows; r++) {
        char name[40];
        uint32_t fl;
        if (tuner_pcm_row(r, name, sizeof name, &fl)) {
            rows++;
            EXPECT_STREQ(name, "main_codec");
        }
    }
    EXPECT_EQ(rows, 1);
    close_tapped(p);
    // p is already closed, so the list is emptied before TearDown walks it.
    open.clear();
    EXPECT_EQ(tuner_pcm_info(p), 0u);
}

TEST_F(Taps, FullTableIsLoggedAndTheDeviceUntapped) {
    for (int i = 0; i < k_tap_rows; i++)
        ASSERT_TRUE(dev("other", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2));
    // This name would normally earn a role, so an info word of 0 shows that the device was turned
    // away for lack of a row.
    snd_pcm_t* late = dev("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2);
    EXPECT_EQ(tuner_pcm_info(late), 0u);
    EXPECT_NE(log_text().find("not tapped\n"), std::string::npos);
}

// Mono feeds its channel unscaled, stereo the mean, four channels the mean of the first two;
// each format scaled to full scale 1.
TEST_F(Taps, ConvertsEachFormatAndMixesToMono) {
    // Kind 1 takes reads of the main codec, which is why each case below opens a main_codec
    // capture device.
    tuner_tap_set(1);
    struct fcase {
        snd_pcm_format_t fmt;
        unsigned ch;
        std::vector<uint8_t> bytes;
        float want;
    };
    // Copies the values' bytes in memory order, which matches the LE formats on a little-endian
    // machine. The values of one call must share a type, because they are gathered in one braced
    // list.
    auto pack = [](auto... v) {
        std::vector<uint8_t> b;
        for (auto x : {v...}) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
            b.insert(b.end(), p, p + sizeof x);
        }
        return b;
    };
    // S16: 16384 / 32768 = 0.5, and with -1.0 on the right the mean is -0.25. S24 uses the low 24
    // bits and ignores the top byte: 0xC00000 is -0.5 and 0x7f200000 counts as 0x200000, or 0.25,
    // so the mean is -0.125. The two 1.0 samples of the four-channel case must not reach its mean
    // of 0.375.
    const fcase cases[] = {
        {SND_PCM_FORMAT_S16_LE, 1, pack((int16_t)16384), 0.5f},
        {SND_PCM_FORMAT_S16_LE, 2, pack((int16_t)16384, (int16_t)-32768), -0.25f},
        {SND_PCM_FORMAT_S24_LE, 2, pack((int32_t)0x00C00000, (int32_t)0x7f200000), -0.125f},
        {SND_PCM_FORMAT_S32_LE, 1, pack((int32_t)-1073741824), -0.5f},
        {SND_PCM_FORMAT_FLOAT_LE, 4, pack(0.5f, 0.25f, 1.0f, 1.0f), 0.375f},
    };
    for (const fcase& c : cases) {
        snd_pcm_t* p = dev("main_codec", SND_PCM_STREAM_CAPTURE, c.fmt, c.ch);
        ASSERT_TRUE(p);
        const uint32_t before = written();
        // The second argument is 0 for a read and 1 for a write.
        tuner_tap_interleaved(p, 0, c.bytes.data(), 1);
        // One frame adds one sample whatever the channel count, since the mix happens before the
        // ring.
        ASSERT_EQ(written(), before + 1) << snd_pcm_format_name(c.fmt) << " ch " << c.ch;
        EXPECT_FLOAT_EQ(ring(before), c.want) << snd_pcm_format_name(c.fmt) << " ch " << c.ch;
        // The device holds the claim on the tap until it is closed; left open, it would keep the
        // next case's device from feeding. It was the last one opened, so pop_back removes the
        // right entry.
        close_tapped(p);
        open.pop_back();
    }
}

TEST_F(Taps, FirstMatchingDeviceClaimsUntilClosedOrKindChanges) {
    snd_pcm_t* a = dev("main_codec", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_FLOAT_LE, 1);
    snd_pcm_t* b = dev("main_codec", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_FLOAT_LE, 1);
    snd_pcm_t* usb = dev("UACgadget", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_FLOAT_LE, 1);
    ASSERT_TRUE(a && b && usb);
    const float one = 0.1f, two = 0.2f, three = 0.3f;
    // With kind 0 this tap must not claim either, or the order of claims tested below would
    // already be fixed.
    tuner_tap_interleaved(a, 0, &one, 1);
    EXPECT_EQ(written(), 0u) << "kind 0 taps nothing";
    tuner_tap_set(1);
    tuner_tap_interleaved(usb, 0, &three, 1); // wrong role for kind 1
    tuner_tap_interleaved(a, 1, &three, 1);   // a write, kind 1 takes reads
    EXPECT_EQ(written(), 0u);
    tuner_tap_interleaved(a, 0, &one, 1);
    // a has claimed the tap, so b is ignored although it matches just as well. Mixing two devices
    // in one ring would garble the pitch.
    tuner_tap_interleaved(b, 0, &two, 1);
    EXPECT_EQ(written(), 1u);
    EXPECT_FLOAT_EQ(ring(0), 0.1f);
    close_tapped(a);
    // a was opened first, so it is the first entry of the list.
    open.erase(open.begin());
    tuner_tap_interleaved(b, 0, &two, 1);
    EXPECT_EQ(written(), 2u);
    EXPECT_FLOAT_EQ(ring(1), 0.2f);
    tuner_tap_set(3);
    // The new kind starts at sample 2, the current count, and asks for a reset, so the detector
    // can leave out sound from the former source.
    EXPECT_EQ(tuner_taps().start.load(), 2u);
    EXPECT_EQ(tuner_taps().reset.load(), 1);
    // b held the claim under kind 1. The change of kind ends it, and b's role no longer fits, so
    // the one new sample is from usb.
    tuner_tap_interleaved(b, 0, &two, 1);
    tuner_tap_interleaved(usb, 0, &three, 1);
    EXPECT_EQ(written(), 3u);
    EXPECT_FLOAT_EQ(ring(2), 0.3f);
    // Planar rows are not taken by the interleaved tap, nor the reverse.
    void* bufs[1] = {const_cast<float*>(&three)};
    // The device was set up as interleaved, so its row refuses an array of channel pointers, which
    // would otherwise be read as samples.
    tuner_tap_planar(usb, 0, bufs, 1);
    EXPECT_EQ(written(), 3u);
    const uint32_t seen = tuner_taps().seen.load();
    EXPECT_NE(seen & 0xff, 0u);
    EXPECT_NE(seen & 0xff00, 0u);
    // This address was never opened. It must be compared with the table and not followed; the miss
    // is noted in bit 16 of seen.
    tuner_tap_interleaved(reinterpret_cast<snd_pcm_t*>(0x1234), 0, &one, 1);
    EXPECT_NE(tuner_taps().seen.load() & 0x10000u, 0u);
}

TEST_F(Taps, PlanarTapNeedsItsChannelPointers) {
    snd_pcm_t* p = dev("main_codec", SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_FLOAT_LE, 2, 44100,
                       SND_PCM_ACCESS_RW_NONINTERLEAVED);
    ASSERT_TRUE(p);
    tuner_tap_set(1);
    float l[2] = {0.5f, 0.1f}, r[2] = {0.25f, 0.3f};
    void* missing[2] = {l, nullptr};
    // The row says two channels, so a null second pointer rejects the whole call and not just that
    // channel.
    tuner_tap_planar(p, 0, missing, 2);
    EXPECT_EQ(written(), 0u);
    // ALSA transfer calls return a negative error code in place of a frame count, so a negative
    // count must feed nothing.
    tuner_tap_planar(p, 0, missing, -5);
    EXPECT_EQ(written(), 0u);
    void* both[2] = {l, r};
    // Each frame is the mean across the two arrays: (0.5 + 0.25) / 2 = 0.375 and (0.1 + 0.3) / 2 =
    // 0.2.
    tuner_tap_planar(p, 0, both, 2);
    EXPECT_EQ(written(), 2u);
    EXPECT_FLOAT_EQ(ring(0), 0.375f);
    EXPECT_FLOAT_EQ(ring(1), 0.2f);
}

TEST_F(Taps, UsbKindWithoutGadgetCaptureIsLoggedButSet) {
    // The kind is set even with no device to feed it, so a gadget that is opened later can still
    // claim the tap.
    tuner_tap_set(3);
    EXPECT_EQ(tuner_taps().kind.load(), 3);
    EXPECT_NE(log_text().find("tuner: USB tap, but no gadget capture pcm seen\n"), std::string::npos);
    // A kind out of range turns the tap off.
    tuner_tap_set(9);
    EXPECT_EQ(tuner_taps().kind.load(), 0);
}

// The master-bus wrap: a mixer with channel entries, the first with word 0 leading to a buffer.
struct mixer_model {
    // The path is mixer + 0x200 and 0x208 for the start and end of the entry array, entry + 8 to
    // holder, holder + 8 to the buffer, then its channel list. The links are addresses inside this
    // object, so it must not be copied or moved.
    alignas(16) uint8_t mixer[0x300] = {};
    alignas(16) uint8_t busy_entry[0x20] = {};
    alignas(16) uint8_t entry[0x20] = {};
    alignas(16) uint8_t holder[0x20] = {};
    host_audio_buffer buf{};
    float l[64], r[64];
    float* chans[2] = {l, r};
    uint64_t entries[3];
    mixer_model() {
        memset(&buf, 0, sizeof buf);
        uint32_t one = 1;
        memcpy(busy_entry, &one, 4);
        uint64_t h = (uint64_t)holder, b = (uint64_t)&buf;
        memcpy(entry + 8, &h, 8);
        memcpy(holder + 8, &b, 8);
        buf.channels = 2;
        buf.chan = chans;
        // A null entry and one whose first word is 1 come before the real one, so the search has
        // to pass over both.
        entries[0] = 0;
        entries[1] = (uint64_t)busy_entry;
        entries[2] = (uint64_t)entry;
        uint64_t beg = (uint64_t)entries, end = (uint64_t)(entries + 3);
        memcpy(mixer + 0x200, &beg, 8);
        memcpy(mixer + 0x208, &end, 8);
        for (int i = 0; i < 64; i++) {
            // The channels differ, so their mean, (0.5 - 0.1) / 2 = 0.2, tells a proper mix from a
            // single channel.
            l[i] = 0.5f;
            r[i] = -0.1f;
        }
    }
};

int g_stock_calls = 0;
uint64_t g_stock_frames = 0;
// The odd return value shows that the wrap hands back what the stock stage returned.
uint64_t stock_gain(uint64_t, uint64_t frames, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    g_stock_calls++;
    g_stock_frames = frames;
    return 77;
}

TEST_F(Taps, GainWrapFeedsTheMasterBusAndReplacesPlaybackTaps) {
    // A main playback device is open as well, so its writes could feed kind 2 if the wrap did not
    // take their place.
    snd_pcm_t* out = dev("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_FLOAT_LE, 1);
    ASSERT_TRUE(out);
    pcmtap_set_gain_next_for_test(stock_gain);
    tuner_tap_set(2);
    mixer_model m;
    // The first call only shows the mixer; the detector's pass checks it before it is used.
    EXPECT_EQ(tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0), 77u);
    EXPECT_EQ(written(), 0u);
    // The pass does the checking, so the audio thread uses only a mixer already looked at. Without
    // it the next call would feed nothing, like the first.
    pcmtap_mixer_pass();
    g_stock_calls = 0;
    EXPECT_EQ(tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0), 77u);
    EXPECT_EQ(g_stock_calls, 1);
    EXPECT_EQ(g_stock_frames, 16u);
    ASSERT_EQ(written(), 16u);
    EXPECT_FLOAT_EQ(ring(5), 0.2f);
    const float x = 0.9f;
    tuner_tap_interleaved(out, 1, &x, 1);
    EXPECT_EQ(written(), 16u) << "the wrap feeds kind 2, not the writes";
    // A silent buffer feeds zeros, not its stale samples, and the ring still moves on by the 8
    // frames.
    m.buf.silent = 1;
    tuner_gain_wrap((uint64_t)m.mixer, 8, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(written(), 24u);
    for (uint32_t i = 16; i < 24; i++) EXPECT_EQ(ring(i), 0.0f);
    // A failing test ends the search: frames out of range, a missing second channel.
    tuner_gain_wrap((uint64_t)m.mixer, 9000, 0, 0, 0, 0, 0, 0);
    m.buf.silent = 0;
    m.chans[1] = nullptr;
    // The buffer still claims two channels, but the second pointer is null, so this pass finds no
    // usable bus.
    pcmtap_mixer_pass();
    tuner_gain_wrap((uint64_t)m.mixer, 8, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(written(), 24u);
    // Four calls since the counter was cleared, two of which fed nothing: the stock stage runs in
    // either case.
    EXPECT_EQ(g_stock_calls, 4);
    // Other kinds: the stock stage only.
    m.chans[1] = m.r;
    tuner_tap_set(1);
    tuner_gain_wrap((uint64_t)m.mixer, 8, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(written(), 24u);
}

TEST_F(Taps, AnUnreadableMasterBusFeedsNothingAndRunsStock) {
    pcmtap_set_gain_next_for_test(stock_gain);
    tuner_tap_set(2);
    // Any direct read of this page would fault and end the test program, so getting through the
    // rows proves that the walk checks memory before it reads.
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    const uint64_t g = (uint64_t)gone;
    // Each link of the chain in turn leads into the unreadable page.
    enum { ARRAY, FIRST_ENTRY, HOLDER, BUFFER, CHANNELS };
    struct row {
        const char* what;
        int link;
        int feeds; // a later entry still leads to the bus
    } rows[] = {
        {"entry array", ARRAY, 0},   {"first entry", FIRST_ENTRY, 1}, {"holder", HOLDER, 0},
        {"buffer", BUFFER, 0},       {"channel list", CHANNELS, 0},
    };
    for (const row& r : rows) {
        mixer_model m;
        switch (r.link) {
        case ARRAY: memcpy(m.mixer + 0x200, &g, 8); break;
        // This replaces the null first entry. The search must step over an entry it cannot read
        // and still reach the third, so this row alone feeds 16 samples.
        case FIRST_ENTRY: m.entries[0] = g; break;
        case HOLDER: memcpy(m.entry + 8, &g, 8); break;
        case BUFFER: memcpy(m.holder + 8, &g, 8); break;
        case CHANNELS: m.buf.chan = reinterpret_cast<float**>(gone); break;
        }
        // Shows the row's mixer to the pass that follows; the call after that is the one measured.
        tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0);
        pcmtap_mixer_pass();
        const uint32_t before = written();
        g_stock_calls = 0;
        EXPECT_EQ(tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0), 77u) << r.what;
        EXPECT_EQ(g_stock_calls, 1) << r.what;
        EXPECT_EQ(written(), before + (r.feeds ? 16u : 0u)) << r.what;
    }
    // A bus checked by a pass, whose entry array moves afterwards into an unreadable page: the
    // audio thread never reads the array and feeds nothing, and the next pass drops the bus.
    mixer_model m;
    tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0);
    pcmtap_mixer_pass();
    // The end pointer keeps its old value. The changed start is enough for the wrap to see that
    // the bus is no longer the one the pass checked.
    memcpy(m.mixer + 0x200, &g, 8);
    const uint32_t before = written();
    g_stock_calls = 0;
    EXPECT_EQ(tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0), 77u);
    EXPECT_EQ(written(), before);
    pcmtap_mixer_pass();
    tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(written(), before);
    // The counter was cleared before the last two calls, so stock ran both before and after the
    // bus was dropped.
    EXPECT_EQ(g_stock_calls, 2);
    munmap(gone, 4096);
}

// The host renews the master bus's storage between the pass and the next period: nothing is
// read through what the pass saw, and the next pass takes the renewed bus.
TEST_F(Taps, GainWrapReadsNoBusTheHostRenewedSinceThePass) {
    pcmtap_set_gain_next_for_test(stock_gain);
    tuner_tap_set(2);
    // Each renewal changes one pointer or count and keeps the old storage alive. The wrap must
    // notice the change by comparing, since reading the old place would still work here.
    struct row {
        const char* what;
        void (*renew)(mixer_model& m, mixer_model& fresh);
    } rows[] = {
        {"entry array renewed",
         [](mixer_model& m, mixer_model& f) {
             // The new array holds the same entries, so only its address tells it from the old
             // one.
             memcpy(f.entries, m.entries, sizeof f.entries);
             const uint64_t beg = (uint64_t)f.entries, end = (uint64_t)(f.entries + 3);
             memcpy(m.mixer + 0x200, &beg, 8);
             memcpy(m.mixer + 0x208, &end, 8);
         }},
        {"channel array renewed",
         [](mixer_model& m, mixer_model& f) {
             f.chans[0] = m.l;
             f.chans[1] = m.r;
             m.buf.chan = f.chans;
         }},
        {"left channel renewed", [](mixer_model& m, mixer_model& f) { m.chans[0] = f.l; }},
        {"right channel renewed", [](mixer_model& m, mixer_model& f) { m.chans[1] = f.r; }},
        {"down to one channel", [](mixer_model& m, mixer_model&) { m.buf.channels = 1; }},
    };
    for (const row& r : rows) {
        mixer_model m, fresh;
        // A value unlike either old channel shows which storage was read: 0.075 after the left
        // channel is renewed, 0.375 after the right.
        for (int i = 0; i < 64; i++) fresh.l[i] = fresh.r[i] = 0.25f;
        tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0);
        pcmtap_mixer_pass();
        r.renew(m, fresh);
        const uint32_t before = written();
        g_stock_calls = 0;
        EXPECT_EQ(tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0), 77u) << r.what;
        EXPECT_EQ(g_stock_calls, 1) << r.what;
        // The stale bus costs one period of silence in the ring; nothing is fed until the next
        // pass.
        EXPECT_EQ(written(), before) << r.what;
        pcmtap_mixer_pass();
        tuner_gain_wrap((uint64_t)m.mixer, 16, 0, 0, 0, 0, 0, 0);
        ASSERT_EQ(written(), before + 16) << r.what;
        const float l = m.buf.chan[0][0];
        // The expected value is worked out from the buffer as renewed. With one channel left it is
        // the left sample alone, 0.5, not the mean of 0.2.
        EXPECT_FLOAT_EQ(ring(before), m.buf.channels >= 2 ? (l + m.buf.chan[1][0]) * 0.5f : l)
            << r.what;
    }
}

// Only the main codec's writes drive To Seq's tick: a USB gadget's thread or a device without a
// role must not race the main audio thread's tick.
TEST_F(Taps, ToSeqTicksAfterTheMainCodecsWritesOnly) {
    snd_pcm_t* main_out = dev("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2);
    snd_pcm_t* usb_out = dev("usb_gadget_out", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2);
    snd_pcm_t* fast = dev("other", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2, 48000);
    ASSERT_TRUE(main_out && usb_out && fast);
    // Makes sure the gadget has its role, so its row tests a USB role and not just a device
    // without one.
    ASSERT_NE(tuner_pcm_info(usb_out) & tapflag::role_usb, 0u);
    // Room for 64 stereo frames, the longest write below.
    int16_t period[2 * 64] = {};
    struct row {
        snd_pcm_t* pcm;
        snd_pcm_uframes_t frames;
        std::vector<long> want;
    } rows[] = {{main_out, 64, {64}}, {usb_out, 64, {}}, {fast, 32, {}}, {main_out, 16, {16}}};
    for (const row& r : rows) {
        SCOPED_TRACE(snd_pcm_name(r.pcm));
        // Cleared for each row, so a tick is charged to the write that caused it.
        g_ticks.clear();
        // A real ALSA write, so the tick has to come through the interposed call; the null device
        // accepts every frame.
        EXPECT_EQ(snd_pcm_writei(r.pcm, period, r.frames), (snd_pcm_sframes_t)r.frames);
        EXPECT_EQ(g_ticks, r.want);
    }
}

TEST_F(Taps, WithoutTheWrapKindTwoTakesTheMainPlayback) {
    snd_pcm_t* out = dev("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2);
    ASSERT_TRUE(out);
    // No stock gain function has been set in this test, so kind 2 falls back to the writes of the
    // main playback device.
    tuner_tap_set(2);
    const int16_t frames[4] = {16384, 16384, -16384, 0};
    // Two stereo frames: (0.5 + 0.5) / 2 = 0.5, then (-0.5 + 0) / 2 = -0.25.
    tuner_tap_interleaved(out, 1, frames, 2);
    ASSERT_EQ(written(), 2u);
    EXPECT_FLOAT_EQ(ring(0), 0.5f);
    EXPECT_FLOAT_EQ(ring(1), -0.25f);
    tuner_tap_interleaved(out, 0, frames, 2);
    EXPECT_EQ(written(), 2u) << "kind 2 takes only writes";
}

} // namespace
