// The WAV fold on real files, and the Looper hooks around it.
#include "core/patch.h"
#include "sampling/overdub.h"
#include "sampling/wavfold.h"
#include "testenv.h"
#include "world.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// WAV images are built in memory byte by byte, written under a temporary root, folded in place by
// wavfold and read back, so the checks compare real file bytes as well as the result struct. The
// WavFold tests call the fold directly. The Looper tests reach it through the hooks, in the order
// stop, fold, trim, over arrays laid out like the host's objects and the shared state g_w. The
// last test runs the hook installation against a fake host. This helper appends the low n bytes of
// v, lowest first, as RIFF needs: 44100 in 4 bytes gives 44 AC 00 00.
void le(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; i++) s += (char)(v >> (8 * i));
}

// A RIFF/WAVE image: fmt, an extra chunk before the data, the data, and a chunk after it.
std::string wav(int tag, int ch, int bits, const std::string& data, bool extensible = false,
                int sub_tag = 1, int align = -1) {
    std::string fmt;
    le(fmt, extensible ? 0xFFFE : tag, 2);
    le(fmt, ch, 2);
    le(fmt, 44100, 4);
    le(fmt, 44100u * ch * bits / 8, 4);
    // A caller's align goes in as given, so a test can make the block size disagree with channels
    // and bits; -1 derives it, for example 2 * 16 / 8 = 4.
    le(fmt, align >= 0 ? align : ch * bits / 8, 2);
    le(fmt, bits, 2);
    // The extension is 2 + 22 bytes, which makes fmt 40 bytes long. The outer tag is then 0xFFFE
    // whatever the caller passed, and the real format is the first two bytes of the 16-byte
    // sub-format; the 14 bytes after it are filler.
    if (extensible) {
        le(fmt, 22, 2);
        le(fmt, bits, 2);
        le(fmt, 0, 4);
        le(fmt, sub_tag, 2);
        fmt += std::string(14, 'g');
    }
    std::string body = "WAVE";
    body += "fmt ";
    le(body, fmt.size(), 4);
    body += fmt;
    // The odd payload size is deliberate: the size field says 3 but the chunk takes 4 bytes. A
    // reader that forgets the pad would look for the next chunk id one byte early and miss the
    // data.
    body += "LIST";
    le(body, 3, 4);
    body += "abc";
    body += '\0'; // pad
    body += "data";
    le(body, data.size(), 4);
    body += data;
    // The pad byte is not counted in the data size written above, but it does count in the RIFF
    // size below.
    if (data.size() & 1) body += '\0';
    body += "cue ";
    le(body, 4, 4);
    body += "CUE!";
    std::string out = "RIFF";
    // The RIFF size covers everything after its own field, so it is the file size less 8.
    le(out, body.size(), 4);
    return out + body;
}

std::string s16(const std::vector<int>& v) {
    std::string s;
    for (int x : v) le(s, (uint16_t)(int16_t)x, 2);
    return s;
}

// The casts to uint8_t matter: a plain char of 0xFF may be -1, and its sign bits would swamp the
// other byte. The tests also use this for the low half of 32-bit size fields, which is enough for
// small files.
int16_t get16(const std::string& s, size_t at) {
    return (int16_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8);
}

// Each test gets its own root and take path. The fold returns 0 when it rewrote the file, 1 when
// there was nothing to fold and -1 when it refused, with the reason in msg.
struct WavFold : ::testing::Test {
    test_root root;
    std::string path = root.path("media/take.wav");
    wavfold_result r{};
    char msg[200] = {};
    // Zero for ch or bits states no expectation, so the file's own format is accepted; the rate is
    // left open in every call made through here. pf is the room in pv counted in frames, not
    // floats.
    int fold(int64_t L, int ch = 0, int bits = 0, float* pv = nullptr, int64_t pf = 0) {
        return wavfold(path.c_str(), L, ch, 0, bits, pv, pf, &r, msg, sizeof msg);
    }
    // Gives the first sample's offset, past the 4-byte id and the 4-byte size, so the size field
    // is at the result less 4. It takes the first "data" in the file, so no earlier chunk may
    // contain that text.
    size_t data_at(const std::string& f) { return f.find("data") + 8; }
};

// Every frame has its own value and the channels differ in sign and scale, so a frame summed into
// the wrong slot or a swapped channel changes the totals. Ten frames over a loop of 4 count as 3
// passes, the partial one included.
TEST_F(WavFold, StereoTakeOfTwoAndAHalfLoops) {
    const int L = 4;
    std::vector<int> v;
    for (int f = 0; f < 10; f++) { // 2.5 loops: frame f holds (f, -f)
        v.push_back(100 * (f + 1));
        v.push_back(-(f + 1));
    }
    write_file(path, wav(1, 2, 16, s16(v)));
    chmod(path.c_str(), 0640);
    // Room for 10 stereo frames, more than the 4 the loop needs.
    float pv[20];
    ASSERT_EQ(fold(L, 2, 16, pv, 10), 0) << msg;
    EXPECT_EQ(r.frames, 10);
    EXPECT_EQ(r.passes, 3);
    EXPECT_EQ(r.clipped, 0);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.is_float, 0);
    const std::string out = read_file(path);
    const size_t d = data_at(out);
    EXPECT_EQ(get16(out, d - 4), L * 4); // data size: L x 4 bytes
    // slot 0: frames 0, 4, 8; slot 2: frames 2, 6 (the third pass adds its first half only)
    EXPECT_EQ(get16(out, d), 100 * (1 + 5 + 9));
    EXPECT_EQ(get16(out, d + 2), -(1 + 5 + 9));
    EXPECT_EQ(get16(out, d + 8), 100 * (3 + 7));
    // The folded data is 16 bytes, an even size, so the next chunk follows with no pad. The
    // explicit length 12 is needed because the literal contains zero bytes.
    EXPECT_EQ(out.substr(d + L * 4), std::string("cue \x04\0\0\0CUE!", 12)); // chunks kept
    EXPECT_NE(out.find("LIST"), std::string::npos);
    EXPECT_EQ((size_t)(uint8_t)out[4] | (size_t)(uint8_t)out[5] << 8, out.size() - 8);
    // The preview is interleaved like the file and scaled by 2^15, so the left sum 1500 and the
    // right sum -15 become fractions of full scale.
    EXPECT_FLOAT_EQ(pv[0], 1500.0f / 32768.0f);
    EXPECT_FLOAT_EQ(pv[1], -15.0f / 32768.0f);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the source's permission bits
    // No temporary file may remain beside the take after a successful fold.
    EXPECT_NE(access((path + ".odtmp").c_str(), F_OK), 0);
}

// The folded file is the library's own write: it keeps the permission bits, never the
// set-user-id, set-group-id or sticky bits of the take.
TEST_F(WavFold, FoldedFileKeepsOnlyThePermissionBits) {
    for (mode_t m : {06755u, 01644u, 02640u, 0600u}) {
        write_file(path, wav(1, 1, 16, s16({1, 2, 3, 4, 5, 6})));
        // The mode is set after the write because writing to a file can clear its set-id bits. It
        // is asserted because a chmod that failed would leave no special bits to lose.
        ASSERT_EQ(chmod(path.c_str(), m), 0);
        ASSERT_EQ(fold(2), 0) << msg;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The wide mask 07777 makes the special bits visible: a take of 06755 must come back as
        // exactly 0755.
        EXPECT_EQ(st.st_mode & 07777, m & 0777) << std::oct << m;
    }
}

// A FIFO at the take's name is refused at once (an open would wait for a writer), and a link is
// never followed to a file elsewhere.
TEST_F(WavFold, FifoOrLinkAtTheTakeIsRefused) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(fold(2), -1);
    EXPECT_STREQ(msg, "read: Invalid argument");
    // The name must be free again, since symlink fails on an existing one.
    unlink(path.c_str());
    const std::string elsewhere = root.path("data/other.wav");
    // The target is a valid take that would fold at L = 2, so only the link itself can be the
    // cause of the refusal.
    const std::string image = wav(1, 1, 16, s16({1, 2, 3, 4, 5, 6}));
    write_file(elsewhere, image);
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_EQ(fold(2), -1);
    EXPECT_STREQ(msg, "read: Too many levels of symbolic links");
    EXPECT_EQ(read_file(elsewhere), image);
}

// Both ends of the asymmetric 16-bit range are tried: 32767 + 32767 = 65534 clamps to 32767, and
// -65536 clamps to -32768. Clipping is counted per output slot, so all 8 slots count once each.
TEST_F(WavFold, FullScaleInPhaseClampsAndCounts) {
    std::vector<int> v;
    const int L = 8;
    for (int pass = 0; pass < 2; pass++)
        for (int f = 0; f < L; f++) v.push_back(f % 2 ? -32768 : 32767);
    write_file(path, wav(1, 1, 16, s16(v)));
    ASSERT_EQ(fold(L), 0) << msg;
    EXPECT_EQ(r.clipped, L);
    const std::string out = read_file(path);
    for (int f = 0; f < L; f++) EXPECT_EQ(get16(out, data_at(out) + 2 * f), f % 2 ? -32768 : 32767);
}

// With one pass there is nothing to add, so the fold returns 1 and leaves the bytes as they are,
// yet still reports the frame count.
TEST_F(WavFold, ExactlyOneLoopIsLeftAlone) {
    const std::string image = wav(1, 1, 16, s16({1, 2, 3, 4}));
    write_file(path, image);
    EXPECT_EQ(fold(4), 1);
    EXPECT_EQ(r.frames, 4);
    EXPECT_EQ(read_file(path), image);
}

TEST_F(WavFold, Mono24BitOddLoopGetsAPadByte) {
    std::string data;
    const int vals[] = {-1, 2, 0x7fffff, -3, 5, 6}; // 6 frames, L = 3
    // The mask keeps the 24-bit two's complement pattern, so -1 is stored as FF FF FF.
    for (int v : vals) le(data, (uint32_t)v & 0xffffff, 3);
    write_file(path, wav(1, 1, 24, data));
    ASSERT_EQ(fold(3), 0) << msg;
    const std::string out = read_file(path);
    const size_t d = data_at(out);
    EXPECT_EQ((uint8_t)out[d - 4], 9); // U = 9, odd
    auto s24 = [&](size_t at) {
        int32_t v = (uint8_t)out[at] | (uint8_t)out[at + 1] << 8 | (uint8_t)out[at + 2] << 16;
        // Moving bit 23 up to the sign bit and back extends the sign: 0xFFFFFC becomes 0xFFFFFC00,
        // then -4.
        return (v << 8) >> 8;
    };
    // The slots are -1 - 3, 2 + 5 and 0x7fffff + 6, the last being over the limit.
    EXPECT_EQ(s24(d), -4);
    EXPECT_EQ(s24(d + 3), 7);
    EXPECT_EQ(s24(d + 6), 0x7fffff); // clamped
    EXPECT_EQ(r.clipped, 1);
    // The pad follows the 9 data bytes, and the next chunk starts at the even offset after it.
    EXPECT_EQ(out[d + 9], '\0');
    EXPECT_EQ(out.substr(d + 10, 4), "cue ");
}

TEST_F(WavFold, ExtensibleFloatFoldsAsFloat) {
    std::string data;
    // These values and their sums are exact in binary, so slot 0 reaches 1.0 without rounding and
    // shows that the limit itself is not clipping.
    const float vals[] = {0.25f, 0.5f, 0.25f, 0.75f, 0.5f};
    for (float f : vals) {
        uint32_t u;
        memcpy(&u, &f, 4);
        le(data, u, 4);
    }
    // The tag 0 is not written for an extensible image; the sub-format tag 3 alone makes this
    // float.
    write_file(path, wav(0, 1, 32, data, true, 3));
    ASSERT_EQ(fold(2), 0) << msg;
    EXPECT_EQ(r.is_float, 1);
    EXPECT_EQ(r.passes, 3);
    const std::string out = read_file(path);
    float a, b;
    memcpy(&a, out.data() + data_at(out), 4);
    memcpy(&b, out.data() + data_at(out) + 4, 4);
    EXPECT_FLOAT_EQ(a, 1.0f); // 0.25 + 0.25 + 0.5, exactly at the limit: not clipped
    EXPECT_FLOAT_EQ(b, 1.0f); // 0.5 + 0.75 clamped
    EXPECT_EQ(r.clipped, 1);
}

TEST_F(WavFold, RefusalsLeaveTheFileAlone) {
    // Each row gives an image, the loop and format asked for, and the exact message. The row with
    // a data size of 255 also has an all-zero fmt, so its message shows that the chunk bounds are
    // checked before the format. Images with zero bytes inside literals need explicit lengths, or
    // they would be cut at the first zero.
    struct {
        std::string image;
        int L, ch, bits;
        const char* msg;
    } cases[] = {
        {wav(1, 1, 8, std::string(20, 'x')), 4, 0, 0,
         "format tag=1 ch=1 bits=8 align=1 not supported"},
        {wav(1, 9, 16, std::string(72, 'x')), 2, 0, 0,
         "format tag=1 ch=9 bits=16 align=18 not supported"},
        {wav(1, 2, 16, std::string(40, 'x'), false, 1, 2), 2, 0, 0,
         "format tag=1 ch=2 bits=16 align=2 not supported"},
        {wav(1, 2, 16, std::string(40, 'x')), 2, 1, 0,
         "format ch=2 rate=44100 bits=16, take says ch=1 rate=0 bits=0"},
        {wav(1, 1, 16, std::string(40, 'x')), 0, 0, 0, "bad L 0"},
        {"RIFX" + std::string(60, '\0'), 2, 0, 0, "not RIFF/WAVE"},
        {std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20) + std::string(16, '\0') +
             std::string("data\xff\0\0\0", 8),
         2, 0, 0, "chunk data size 255 past the end"},
        {std::string("RIFF\0\0\0\0WAVEJUNK\x20\0\0\0", 20) + std::string(32, '\0'), 2, 0, 0,
         "no fmt/data chunk"},
        {"RIFF", 2, 0, 0, "read: Invalid argument"},
    };
    for (const auto& c : cases) {
        write_file(path, c.image);
        EXPECT_EQ(fold(c.L, c.ch, c.bits), -1) << c.msg;
        EXPECT_STREQ(msg, c.msg);
        EXPECT_EQ(read_file(path), c.image);
    }
    // A directory and a missing file need their own paths, so these call wavfold directly instead
    // of through the fixture.
    mkdir(root.path("media/dir.wav").c_str(), 0700);
    EXPECT_EQ(wavfold(root.path("media/dir.wav").c_str(), 2, 0, 0, 0, nullptr, 0, &r, msg,
                      sizeof msg),
              -1);
    EXPECT_STREQ(msg, "read: Invalid argument");
    EXPECT_EQ(wavfold(root.path("media/none.wav").c_str(), 2, 0, 0, 0, nullptr, 0, &r, msg,
                      sizeof msg),
              -1);
    EXPECT_STREQ(msg, "read: No such file or directory");
}

TEST_F(WavFold, WhatLiesAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
    const std::string image = wav(1, 1, 16, s16({1, 2, 3, 4}));
    const std::string victim = root.path("data/victim");
    const std::string tmp = path + ".odtmp";
    enum { SYMLINK, HARDLINK, STALE };
    for (int kind : {SYMLINK, HARDLINK, STALE}) {
        // The take is written anew each round because the previous fold left it one loop long, and
        // folding that again would return 1.
        write_file(path, image);
        write_file(victim, "keep");
        // On the first round nothing is there, and the failure is ignored. Later rounds need the
        // name free for the links to be made.
        unlink(tmp.c_str());
        int made = 0;
        if (kind == SYMLINK) made = symlink(victim.c_str(), tmp.c_str());
        if (kind == HARDLINK) made = link(victim.c_str(), tmp.c_str());
        if (kind == STALE) write_file(tmp, "left over from a crash");
        ASSERT_EQ(made, 0) << kind;
        ASSERT_EQ(fold(2), 0) << kind << ": " << msg;
        // Opening the temporary name for writing without removing it first would change the victim
        // through either kind of link.
        EXPECT_EQ(read_file(victim), "keep") << kind;
        const std::string out = read_file(path);
        EXPECT_EQ(get16(out, data_at(out)), 1 + 3) << kind;
        EXPECT_NE(access(tmp.c_str(), F_OK), 0) << kind;
    }
}

// Loops of more slots than the fold sums at once, in each sample format, with a partial last
// pass and clipping: the data and the preview are the plain modulo sum, clamped.
// Loops longer than one block of sums, and short loops over takes of several reads (the loop's
// end falls inside a read, a read's end inside the loop; a loop of one frame).
TEST_F(WavFold, LongAndShortLoopsFoldAsTheModuloSum) {
    struct row {
        int tag, ch, bits;
        int64_t L, F;
    } rows[] = {{1, 2, 16, 200000, 500000}, {1, 1, 24, 300001, 700000}, {3, 2, 32, 150000, 350000},
                {1, 1, 32, 270000, 600000}, {1, 2, 16, 1000, 700000},  {1, 1, 24, 777, 500000},
                {3, 2, 32, 1, 300000}};
    for (const row& w : rows) {
        const int bytes = w.bits / 8;
        // Samples are interleaved, so sample i belongs to slot i % (L * ch), which keeps both the
        // frame within the loop and the channel.
        const int64_t n = w.F * w.ch, slots = w.L * w.ch;
        std::string data;
        std::vector<double> sum((size_t)slots, 0.0);
        for (int64_t i = 0; i < n; i++) {
            // Values run from -20000 to 20000, so one pass never clips but two can: 20000 + 20000
            // is over 32767, and the factors below do the same for the wider formats (20000 * 300
            // = 6000000 fits 24 bits, twice that does not). The product passes 32 bits, hence
            // int64_t.
            const int64_t x = (i * 7919) % 40001 - 20000; // crosses full scale when summed
            if (w.tag == 3) {
                const float f = (float)x / 25000.0f;
                uint32_t u;
                memcpy(&u, &f, 4);
                le(data, u, 4);
                sum[(size_t)(i % slots)] += f;
            } else {
                const int64_t v = w.bits == 16 ? x : w.bits == 24 ? x * 300 : x * 90000;
                le(data, (uint64_t)v, bytes);
                sum[(size_t)(i % slots)] += (double)v;
            }
        }
        write_file(path, wav(w.tag, w.ch, w.bits, data));
        // The preview starts at -9, outside the clamped range, so a slot the fold never wrote is
        // counted as wrong.
        std::vector<float> pv((size_t)slots, -9.0f);
        ASSERT_EQ(fold(w.L, w.ch, w.bits, pv.data(), w.L), 0) << msg;
        // A partial pass counts as a whole one: 500000 frames over 200000 give 3.
        EXPECT_EQ(r.passes, (int)((w.F + w.L - 1) / w.L));
        const std::string out = read_file(path);
        const size_t d = data_at(out);
        ASSERT_GE(out.size(), d + (size_t)(slots * bytes));
        // This is the upper limit. For integers the lower one is a step further out, -hi - 1; for
        // float it is -1.0.
        const double hi = w.tag == 3     ? 1.0
                          : w.bits == 32 ? 2147483647.0
                                         : std::ldexp(1.0, w.bits - 1) - 1;
        const double scale = w.tag == 3 ? 1.0 : std::ldexp(1.0, w.bits - 1);
        // Mismatches are tallied and checked once per row, so a broken fold gives a few failures
        // instead of one for each of up to 400000 slots.
        int64_t clipped = 0, wrong = 0, wrong_pv = 0;
        for (int64_t i = 0; i < slots; i++) {
            double want = sum[(size_t)i];
            if (want > hi || want < -hi - (w.tag == 3 ? 0 : 1)) {
                want = want > 0 ? hi : -hi - (w.tag == 3 ? 0 : 1);
                clipped++;
            }
            const uint8_t* p =
                reinterpret_cast<const uint8_t*>(out.data()) + d + (size_t)(i * bytes);
            double got;
            if (w.tag == 3) {
                float f;
                memcpy(&f, p, 4);
                got = f;
                // The file holds floats, so the double sum is rounded the same way before the
                // exact comparison.
                want = (float)want;
            } else {
                uint32_t u = 0;
                for (int k = 0; k < bytes; k++) u |= (uint32_t)p[k] << (8 * k);
                // Shifts the sample to the top of the word and back to extend its sign; for 32-bit
                // samples the shift is 0.
                const int shift = 32 - 8 * bytes;
                got = (double)((int32_t)(u << shift) >> shift);
            }
            if (got != want) wrong++;
            if (pv[(size_t)i] != (float)(want / scale)) wrong_pv++;
        }
        EXPECT_EQ(wrong, 0) << w.bits;
        EXPECT_EQ(wrong_pv, 0) << w.bits;
        EXPECT_EQ(r.clipped, clipped) << w.bits;
        // Makes sure the row really exercised the clamp; otherwise equal counts of zero would
        // prove nothing.
        EXPECT_GT(clipped, 0) << w.bits;
    }
}

TEST_F(WavFold, FactChunkCountsTheFoldedFrames) {
    std::string image = wav(3, 1, 32, std::string(4 * 10, '\0'));
    std::string fact = "fact";
    le(fact, 4, 4);
    le(fact, 10, 4);
    image.insert(image.find("LIST"), fact);
    // The image was complete before the 12-byte fact chunk went in, so its RIFF size has to be set
    // again. The bytes are copied in host order, which needs a little-endian machine.
    const uint32_t riff = (uint32_t)(image.size() - 8);
    image.replace(4, 4, std::string(reinterpret_cast<const char*>(&riff), 4));
    write_file(path, image);
    ASSERT_EQ(fold(4), 0) << msg;
    const std::string out = read_file(path);
    const size_t at = out.find("fact");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ((uint8_t)out[at + 8], 4); // L, not the take's 10
    EXPECT_EQ((size_t)(uint8_t)out[4] | (size_t)(uint8_t)out[5] << 8, out.size() - 8);
    EXPECT_EQ(get16(out, data_at(out) - 4), 16);
}

// The take as the host keeps it, for the three hooks.
struct Looper : ::testing::Test {
    test_root root;
    std::string path = root.path("media/t.wav");
    // Memory laid out like the host's objects. The hooks read them by byte offset, and as these
    // are 8-byte words the indexes are written as offset / 8.
    uint64_t take_obj[40] = {}, recorder[300] = {}, take[16] = {}, lenobj[16] = {};
    uint32_t meta[8] = {};
    uint64_t sample[64] = {}, holder[2] = {}, vec[3] = {};
    float pv[64] = {};
    void SetUp() override {
        lay_host();
        overdub_reset_for_test(1);
        g_w.toseq = 1, g_w.overdub = 1, g_w.tseq_armed = 1;
        g_w.tseq_take_obj = addr(take_obj);
        g_w.tseq_loop = 960; // one beat
        g_w.tseq_bpm = 661.5;  // 2646000 / 661.5 = 4000 frames at 44100 Hz
        // The stop hook accepts a take only from the recorder this points to.
        take_obj[136 / 8] = addr(recorder);
        // The first three words are channels, frames and rate. The fold hook writes the loop
        // length back into the second.
        meta[0] = 1, meta[1] = 10000, meta[2] = 44100, meta[3] = 16;
        take[48 / 8] = addr(meta);
        take[64 / 8] = addr(lenobj);
        lenobj[72 / 8] = 10000;
        // The holder's first word points to the path text, and the fold hook is given the holder's
        // own address.
        take[72 / 8] = addr(holder);
        holder[0] = addr(path.c_str());
        take[96 / 8] = addr(sample);
        // The sample must point to the same meta as the take; the fold hook compares the address,
        // not the contents.
        sample[304 / 8] = addr(meta);
        // Begin, end and capacity of a float vector with 64 entries, far fewer than the 4000
        // frames of the loop.
        vec[0] = addr(pv), vec[1] = addr(pv + 64), vec[2] = addr(pv + 64);
        take[32 / 8] = addr(vec);
        // With every sample at 1, a slot's sum is the number of passes that reached it: 3 for
        // slots 0 to 1999, 2 for the rest.
        std::vector<int> v(10000, 1);
        write_file(path, wav(1, 1, 16, s16(v)));
        log_clear();
    }
};

TEST_F(Looper, StopFoldAndTrim) {
    // Stop only notes the take and its loop length. The file is folded when the fold hook is
    // called for the same sample and holder.
    EXPECT_EQ(overdub_stop_hook(addr(recorder), addr(take)), 0);
    EXPECT_TRUE(log_has("overdub: take n=10000 L=4000 (ticks=960 bpm=661.500 rate=44100 chops=0"));
    EXPECT_EQ(overdub_fold_hook(addr(sample), addr(holder)), 0);
    EXPECT_EQ(meta[1], 4000u);
    EXPECT_EQ(vec[1], addr(pv + 64)); // the preview is shorter than the loop: kept
    EXPECT_FLOAT_EQ(pv[0], 3.0f / 32768.0f);
    EXPECT_TRUE(log_has("overdub: fold frames=10000 L=4000 passes=3 clip=0 path=" + path +
                        " (n=10000 meta=10000 ch=1 rate=44100 bits=16 preload=64)\n"));
    // The trim hook works on saved registers: x3 holds the last frame's index, which must become L
    // - 1 once the take is 4000 frames long, or it would point past the data.
    zov_saved_regs regs{};
    regs.x[3] = 9999;
    overdub_trim_hook(&regs);
    EXPECT_EQ(regs.x[3], 3999u);
    EXPECT_TRUE(log_has("overdub: trim end 9999 -> 3999 (n-1=9999)\n"));
    regs.x[3] = 9999;
    overdub_trim_hook(&regs); // taken once
    EXPECT_EQ(regs.x[3], 9999u);
    EXPECT_EQ(overdub_fold_hook(addr(sample), addr(holder)), 0); // nothing pending any more
    EXPECT_EQ(meta[1], 4000u);
}

// Each case calls stop and then fold; a frame count still at 10000 shows that stop left nothing
// for the fold to do.
TEST_F(Looper, StopRemembersOnlyAFoldableTake) {
    g_w.overdub = 0;
    overdub_stop_hook(addr(recorder), addr(take));
    EXPECT_EQ(log_text(), ""); // Looper off: not even looked at
    g_w.overdub = 1;
    // The chop count comes from the distance between these two pointers, here 8 bytes for one
    // chop. Equal pointers, as set further down, mean none.
    recorder[2064 / 8] = 0x1000, recorder[2072 / 8] = 0x1008; // the recorder made a chop
    overdub_stop_hook(addr(recorder), addr(take));
    EXPECT_TRUE(log_has("chops=1"));
    overdub_fold_hook(addr(sample), addr(holder));
    EXPECT_EQ(meta[1], 10000u);
    recorder[2064 / 8] = recorder[2072 / 8] = 0;
    overdub_stop_hook(addr(recorder + 1), addr(take)); // another recorder
    overdub_fold_hook(addr(sample), addr(holder));
    EXPECT_EQ(meta[1], 10000u);
    // A tempo of zero gives a loop of 0, which is logged but not kept for folding.
    g_w.tseq_bpm = 0; // no tempo: L = 0
    overdub_stop_hook(addr(recorder), addr(take));
    EXPECT_TRUE(log_has("L=0 (ticks=960 bpm=0.000")) << log_text();
    overdub_fold_hook(addr(sample), addr(holder));
    EXPECT_EQ(meta[1], 10000u);
}

TEST_F(Looper, FoldRefusalsStayStock) {
    overdub_stop_hook(addr(recorder), addr(take));
    // The path text is the same but the holder is at another address, and that alone is enough for
    // a refusal.
    uint64_t other[2] = {addr(path.c_str()), 0};
    overdub_fold_hook(addr(sample), addr(other)); // not the take's file
    EXPECT_TRUE(log_has("overdub: no WAV path (file="));
    // Each case stops the take again, so that the fold hook has one pending to refuse.
    overdub_stop_hook(addr(recorder), addr(take));
    // The values equal those in meta, so only the address can give the mismatch away.
    uint32_t meta2[8] = {1, 10000, 44100, 16};
    sample[304 / 8] = addr(meta2);
    overdub_fold_hook(addr(sample), addr(holder));
    EXPECT_TRUE(log_has("is not the take meta"));
    sample[304 / 8] = addr(meta);
    overdub_stop_hook(addr(recorder), addr(take));
    meta[0] = 2; // the take says stereo: the file disagrees
    overdub_fold_hook(addr(sample), addr(holder));
    EXPECT_TRUE(log_has("overdub: fold failed frames=0 L="));
    EXPECT_TRUE(log_has(": format ch=1 rate=44100 bits=16, take says ch=2 rate=44100 bits=0 -- stock\n"));
    // After a refusal the take keeps its full length, so the host goes on with the untouched
    // recording.
    EXPECT_EQ(meta[1], 10000u);
}

TEST_F(Looper, B3TogglesOnlyUnderTheToSeqLabel) {
    EXPECT_EQ(overdub_note(14, 127), 0); // label not shown
    g_w.tseq_label = 1;
    // A return of 1 means the note was taken. Press and release are both taken but only one
    // toggles: overdub goes from 1 to 0 and stays there.
    EXPECT_EQ(overdub_note(14, 127), 1);
    EXPECT_EQ(overdub_note(14, 0), 1);
    EXPECT_EQ(g_w.overdub, 0);
    // While a question is up, both press and release are passed on, even with the label shown.
    g_w.question = 1;
    EXPECT_EQ(overdub_note(14, 127), 0);
    EXPECT_EQ(overdub_note(14, 0), 0);
    g_w.question = 0;
    EXPECT_EQ(overdub_note(13, 127), 0);
    // Four passes give three row updates. The second pass finds nothing changed and posts none;
    // the others follow the first showing, the switch of overdub and the hiding of the label.
    overdub_label_pass();
    overdub_label_pass();
    g_w.overdub = 1;
    overdub_label_pass();
    g_w.tseq_label = 0;
    overdub_label_pass();
    ASSERT_EQ(row_updates().size(), 3u);
    EXPECT_EQ(row_updates()[0].show, 1);
    EXPECT_EQ(row_updates()[1].show, 1);
    EXPECT_EQ(row_updates()[2].show, 0);
}

TEST_F(Looper, PaintClearsTheStockLabelAndDrawsTheBox) {
    // The fill colour is neither black nor white, so a pixel the painter did not touch can be told
    // from one it cleared or drew. Pixels are indexed as y * 320 + x.
    std::vector<uint32_t> frame(320 * 240, 0x123456);
    g_w.overdub = 0;
    overdub_paint(frame.data(), 320, 240);
    EXPECT_EQ(frame[13 * 320 + 213], 0u);
    EXPECT_EQ(frame[20 * 320 + 230], 0u);        // interior left dark when off
    EXPECT_EQ(frame[15 * 320 + 222], 0xFFFFFFu);  // outline
    EXPECT_EQ(frame[12 * 320 + 213], 0x123456u); // outside
    g_w.overdub = 1;
    // Painting again over the same frame must turn the dark interior white, while the cleared area
    // below the box stays black.
    overdub_paint(frame.data(), 320, 240);
    EXPECT_EQ(frame[20 * 320 + 230], 0xFFFFFFu);
    EXPECT_EQ(frame[33 * 320 + 230], 0u);
}

// The start-up chain: the chop-record maker's call site, then the fold and the stop entries, each
// only once the one before is in place; a refused link leaves Overdub without its hooks and its
// init line. (Every row stops the chain, so no label thread starts here.)
TEST(OverdubInit, EachLinkOnlyAfterTheOneBefore) {
    // A row with a callee is a call site that must hold a branch to that function; a callee of 0
    // marks a function entry, checked by its first word.
    const struct {
        uint64_t off, callee;
        const char* name;
    } chain[] = {{overdub_off::trim_site, overdub_off::chop_maker, "overdub_trim"},
                 {overdub_off::fold_fn, 0, "overdub_fold"},
                 {overdub_off::stop_fn, 0, "overdub_stop"}};
    for (int bad = 0; bad < 3; bad++) {
        SCOPED_TRACE(chain[bad].name);
        test_root root;
        overdub_reset_for_test(0);
        fake_host h = fakehost_create();
        fakehost_word(h, overdub_off::chop_maker, 0xd503233f);
        uint32_t laid[3];
        for (int i = 0; i < 3; i++) {
            // The link under test gets a zero word, which is neither the expected call nor the
            // expected entry, so init must refuse it.
            if (i == bad) fakehost_word(h, chain[i].off, 0);
            else if (chain[i].callee) fakehost_bl(h, chain[i].off, chain[i].callee);
            else fakehost_word(h, chain[i].off, 0xd503233f);
            // The word is read back because the encoding of a branch depends on where it sits; any
            // later difference means a hook was written there.
            laid[i] = fakehost_read_word(h, chain[i].off);
        }
        overdub_init(h.base);
        // Only links before the bad one may have changed. With bad = 1 the trim site is patched,
        // while fold and stop keep their words.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(fakehost_read_word(h, chain[i].off) != laid[i], i < bad) << chain[i].name;
        EXPECT_EQ(log_text().find("overdub: init"), std::string::npos) << log_text();
        fakehost_destroy(h);
    }
    overdub_reset_for_test(1);
}

} // namespace
