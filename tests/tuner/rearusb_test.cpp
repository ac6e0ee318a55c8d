// Rear+USB: the knob's ninth position, its mapping to Rear, and the channel sum.
#include "peers.h"
#include "sampling/pcmtap.h"
#include "sampling/rearusb.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

// Logs the position the host is handed, not the one the knob had: knob position 8 shows up here as
// c2p(1).
uint64_t fake_c2p(uint64_t, float pos) {
    peers().calls.push_back("c2p(" + std::to_string((int)pos) + ")");
    return 0;
}
uint64_t fake_p2c(uint64_t, int src) {
    peers().calls.push_back("p2c(" + std::to_string(src) + ")");
    return 0;
}
// Serves both binding offsets. The 3 is there so a test can see the host's return value come back
// through the wrapper.
uint64_t fake_bind(uint64_t, uint64_t, uint64_t, uint64_t) { return 3; }
void fake_set_value(uint64_t, double v) {
    peers().calls.push_back("knob(" + std::to_string((int)v) + ")");
}
// The text has to fit inline_buf: snprintf cuts a longer one, while len still counts the whole
// string.
void fake_make_text(rearusb_text* t, const char* text) {
    snprintf(t->inline_buf, sizeof t->inline_buf, "%s", text);
    t->text = t->inline_buf;
    t->len = strlen(text);
}
rearusb_text fake_fmt(uint64_t, double) {
    rearusb_text t;
    fake_make_text(&t, "Rear");
    return t;
}
// %g drops the decimals of whole numbers, so {0, 8, 1, 1} is logged as "range(0,8,1,1)". The range
// is only logged, not stored in the knob.
void fake_set_range(uint64_t, const double* r) {
    char t[64];
    snprintf(t, sizeof t, "range(%g,%g,%g,%g)", r[0], r[1], r[2], r[3]);
    peers().calls.push_back(t);
}
// A value mapper whose method maps a position p to p + 100, to show it was asked.
float fake_mapper_method(uint64_t, float* v) { return *v + 100.0f; }
// The one record fake_get hands out, whatever it is asked for. It is global and outlives a test,
// so each tap test sets its channels, chan and silent again before use.
host_audio_buffer g_p{};
float g_pl[8], g_pr[8];
float* g_pch[2] = {g_pl, g_pr};
host_audio_buffer* fake_get(uint64_t, int) { return &g_p; }
// n counts floats, so the copy is n * 4 bytes.
void fake_copy(float* d, const float* s, uint64_t n) { memcpy(d, s, n * 4); }
void fake_add(float* d, const float* s, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) d[i] += s[i];
}
// Returns 9 where fake_tap returns 1, so the result of rearusb_tap alone tells which of the two
// paths ran.
uint64_t fake_render(uint64_t, host_audio_buffer*, uint64_t) {
    peers().calls.push_back("render");
    return 9;
}
uint64_t fake_tap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    peers().calls.push_back("stock tap");
    return 1;
}

// Puts the fakes at the module's offsets in the shared host and attaches the module to it without
// rearusb_init, so the tests call the wrappers directly. The log is cleared last, so a test finds
// only its own lines there.
struct RearUsb : ::testing::Test {
    test_root root;
    void SetUp() override {
        peers_reset();
        rearusb_reset_for_test();
        fake_host& h = tuner_host();
        fakehost_fn(h, rearusb_off::c2p, fake_c2p);
        fakehost_fn(h, rearusb_off::p2c, fake_p2c);
        fakehost_fn(h, rearusb_off::bind_ic, fake_bind);
        fakehost_fn(h, rearusb_off::bind_sr, fake_bind);
        fakehost_fn(h, rearusb_off::fmt_ic, fake_fmt);
        fakehost_fn(h, rearusb_off::set_knob_value, fake_set_value);
        fakehost_fn(h, rearusb_off::make_text, fake_make_text);
        fakehost_fn(h, rearusb_off::buffer_get, fake_get);
        fakehost_fn(h, rearusb_off::sample_copy, fake_copy);
        fakehost_fn(h, rearusb_off::sample_add, fake_add);
        fakehost_fn(h, rearusb_off::input_render, fake_render);
        fakehost_fn(h, rearusb_off::tap, fake_tap);
        fakehost_fn(h, rearusb_off::set_knob_range, fake_set_range);
        rearusb_attach_for_test(h.base);
        log_clear();
    }
};

// Position 8 turns the flag on and reaches the host as 1. On the way back, source 1 becomes 8
// while the flag is on and stays 1 once position 3 has turned it off.
TEST_F(RearUsb, LastPositionRecordsRearAndKeepsTheSetting) {
    rearusb_c2p(0, 8.0f);
    EXPECT_EQ(rearusb_on(), 1);
    rearusb_p2c(0, 1);
    rearusb_c2p(0, 3.0f);
    EXPECT_EQ(rearusb_on(), 0);
    rearusb_p2c(0, 1);
    EXPECT_EQ(peer_calls(), "setting(1) c2p(1) p2c(8) setting(0) c2p(3) p2c(1)");
    EXPECT_NE(log_text().find("rearusb: on\n"), std::string::npos);
    EXPECT_NE(log_text().find("rearusb: off\n"), std::string::npos);
    rearusb_set(1);
    // rearusb_set logs a "setting" entry of its own, so the list is emptied before the step being
    // checked. Source 5 is not Rear, so it drops the flag and passes through unchanged.
    peers().calls.clear();
    rearusb_p2c(0, 5);
    EXPECT_EQ(rearusb_on(), 0);
    EXPECT_EQ(peer_calls(), "setting(0) p2c(5)");
}

// 8.0 lies above the limit and gets the module's own text. 1.0 lies below it and goes to the
// host's formatter, which here answers "Rear" for any value.
TEST_F(RearUsb, ValueTextAboveSevenAndAHalf) {
    EXPECT_STREQ(rearusb_fmt_ic(0, 8.0).text, "Rear+USB");
    EXPECT_STREQ(rearusb_fmt_ic(0, 1.0).text, "Rear");
}

TEST_F(RearUsb, InputConfigBindingWidensTheRangeAndFollowsRear) {
    alignas(16) uint8_t knob[0x100] = {};
    alignas(16) uint8_t model[0x40] = {};
    alignas(16) uint8_t self[0x10] = {};
    const uint64_t k = (uint64_t)knob, md = (uint64_t)model;
    // The binding object is two pointers: the model at 0, with its source at 0x34, and the knob at
    // 8, with its range ends at 0x90 and 0x98. The module reads these by offset, so the test lays
    // them out as raw bytes.
    memcpy(self, &md, 8);
    memcpy(self + 8, &k, 8);
    const double lo = 0, hi = 7;
    memcpy(knob + 0x90, &lo, 8);
    memcpy(knob + 0x98, &hi, 8);
    int32_t src = 1;
    memcpy(model + 0x34, &src, 4);
    rearusb_set(1);
    peers().calls.clear();
    EXPECT_EQ(rearusb_bind_ic((uint64_t)self, 0, 0, 0), 3u);
    double now;
    memcpy(&now, knob + 0x98, 8);
    EXPECT_EQ(now, 8.0);
    // Source 1 with the flag on belongs at the ninth position, so the knob is set to 8 and not to
    // 1. The upper end must have become 8 for that position to exist.
    EXPECT_EQ(peer_calls(), "knob(8)");
    // The second binding changes two things at once. Source 4 drops the flag, and the {0, 9} range
    // is refused, which shows that a refused range does not stop the flag from following the
    // source.
    src = 4;
    memcpy(model + 0x34, &src, 4);
    const double odd = 9;
    memcpy(knob + 0x98, &odd, 8);
    rearusb_bind_ic((uint64_t)self, 0, 0, 0);
    EXPECT_EQ(rearusb_on(), 0);
    EXPECT_NE(log_text().find("rearusb: Input Config range is {0, 9}, not {0, 7} -- not changed\n"),
              std::string::npos);
}

// The Riruve Record knob: its four-value range widened through the host's setter only when it is
// the stock one, the knob set through its mapper, and a foreign range left with a line.
TEST_F(RearUsb, RecordKnobBindingWidensItsRangeAndFollowsRear) {
    alignas(16) uint8_t knob[0x300] = {};
    alignas(16) uint8_t model[0x40] = {};
    alignas(16) uint8_t self[0x10] = {};
    // The mapper lies inside the knob at 0x168 and starts with its method table. The module calls
    // the third entry, at byte offset 16; the other entries are null, so calling one of them would
    // crash the test.
    alignas(16) uint64_t mapper_vt[4] = {0, 0, (uint64_t)fake_mapper_method, 0};
    const uint64_t k = (uint64_t)knob, md = (uint64_t)model, vt = (uint64_t)mapper_vt;
    memcpy(self, &md, 8);
    memcpy(self + 8, &k, 8);
    memcpy(knob + 0x168, &vt, 8);
    // calls must match exactly, in order. log is only searched for, and a null log means the log
    // is not checked in that row.
    struct row {
        const char* what;
        double range[4];
        int source, on;
        const char* calls;
        int on_after;
        const char* log;
    } rows[] = {
        {"stock range, Rear", {0, 7, 1, 1}, 1, 1, "range(0,8,1,1) knob(108)", 1, nullptr},
        {"widened already, Rear", {0, 8, 1, 1}, 1, 1, "knob(108)", 1, nullptr},
        {"stock range, another source", {0, 7, 1, 1}, 4, 1, "range(0,8,1,1) setting(0)", 0,
         "rearusb: off\n"},
        {"flag off", {0, 7, 1, 1}, 1, 0, "range(0,8,1,1)", 0, nullptr},
        {"foreign range", {0, 9, 1, 1}, 1, 1, "", 1,
         "rearusb: Riruve Record knob range is {0, 9, 1, 1}, not {0, 7, 1, 1} -- not changed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Range, source and flag are written again for each row, since a binding can clear the
        // flag. The fake range setter leaves the knob's memory alone, so a range widened earlier
        // needs a row of its own.
        memcpy(knob + 0x250, r.range, sizeof r.range);
        memcpy(model + 0x34, &r.source, 4);
        rearusb_set(r.on);
        peers().calls.clear();
        log_clear();
        EXPECT_EQ(rearusb_bind_sr((uint64_t)self, 0, 0, 0), 3u);
        // In the first row the range is widened before the knob moves, then position 8 goes
        // through the mapper and arrives as 8 + 100 = 108. A bare knob(8) would mean the mapper
        // was skipped.
        EXPECT_EQ(peer_calls(), r.calls);
        EXPECT_EQ(rearusb_on(), r.on_after);
        if (r.log) {
            EXPECT_NE(log_text().find(r.log), std::string::npos) << log_text();
        }
    }
}

// The refresh after the tuner set the source: the open Riruve Record screen's knob follows the
// flag through its mapper, and each missing piece says why it did nothing.
TEST_F(RearUsb, RefreshMovesTheRecordScreensKnob) {
    alignas(16) static uint8_t screen[0x1500];
    memset(screen, 0, sizeof screen);
    alignas(16) static uint64_t mapper_vt[4] = {0, 0, (uint64_t)fake_mapper_method, 0};
    const uint64_t vt = (uint64_t)mapper_vt;
    // These offsets agree with a knob lying at 0x1208 in the screen: its mapper is at 0x1208 +
    // 0x168 = 0x1370, and its maximum, the second double of the range, at 0x1208 + 0x258 = 0x1460.
    memcpy(screen + 0x1370, &vt, 8);
    struct row {
        const char* what;
        bool shown;
        double max;
        int on, source;
        const char* calls;
        const char* log;
    } rows[] = {
        {"on", true, 8, 1, 1, "knob(108)", "rearusb: refresh knob -> 8\n"},
        {"off", true, 8, 0, 1, "knob(101)", "rearusb: refresh knob -> 1\n"},
        {"not Rear", true, 8, 1, 4, "", nullptr},
        {"no screen", false, 8, 1, 1, "", "rearusb: refresh: no Riruve Record screen\n"},
        {"narrow knob", true, 7, 1, 1, "", "rearusb: refresh: knob max 7\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        memcpy(screen + 0x1460, &r.max, 8);
        peers().record_screen = r.shown ? (uint64_t)screen : 0;
        rearusb_set(r.on);
        peers().calls.clear();
        log_clear();
        rearusb_refresh(r.source);
        // With the flag on, source 1 goes to position 8 and is logged as 108; with it off, it
        // stays 1 and is logged as 101. A maximum of 7 has no ninth position, so the knob is left
        // alone.
        EXPECT_EQ(peer_calls(), r.calls);
        if (r.log) {
            EXPECT_NE(log_text().find(r.log), std::string::npos) << log_text();
        } else {
            // Unlike in the binding test, a null log here demands silence: a source other than
            // Rear is an ordinary case and not worth a line.
            EXPECT_EQ(log_text(), "");
        }
    }
    peers().record_screen = 0;
}

// The seven wraps go in one after another, each only when the one before was placed: a UI wrap
// that fails stops the chain and drops the flag; the tap alone failing leaves the knob's
// position. (Every row fails one site, so no check thread starts here.)
TEST(RearUsbInit, EachWrapOnlyAfterTheOneBefore) {
    // The table follows the order in which rearusb_init places the wraps, and the checks below
    // compare indexes, so the order matters. The tap has to stay last, at index 6, because bad < 6
    // stands for a UI wrap.
    const struct {
        uint64_t off;
        const char* name;
    } chain[] = {{rearusb_off::fmt_ic, "rearusb_fmt_ic"},   {rearusb_off::fmt_sr, "rearusb_fmt_sr"},
                 {rearusb_off::c2p, "rearusb_c2p"},         {rearusb_off::p2c, "rearusb_p2c"},
                 {rearusb_off::bind_ic, "rearusb_bind_ic"}, {rearusb_off::bind_sr, "rearusb_bind_sr"},
                 {rearusb_off::tap, "rearusb_tap"}};
    for (int bad = 0; bad < 7; bad++) {
        SCOPED_TRACE(chain[bad].name);
        test_root root;
        peers_reset();
        // The stored setting starts at 1, so a flag of 0 after rearusb_init can only come from the
        // failed chain.
        peers().settings_rearusb = 1;
        rearusb_reset_for_test();
        fake_host h = fakehost_create();
        // A site holding 0xd503233f is accepted and one holding 0 is refused. A fresh host for
        // each row keeps words patched in one row out of the next.
        for (int i = 0; i < 7; i++) fakehost_word(h, chain[i].off, i == bad ? 0 : 0xd503233f);
        rearusb_init(h.base);
        const std::string log = log_text();
        for (int i = 0; i < 7; i++) {
            const bool tried = i <= bad;
            // A wrap counts as placed when its word differs from the one written above. With bad =
            // 2, words 0 and 1 must have changed, word 2 must still be 0, and words 3 to 6 must be
            // as they were.
            EXPECT_EQ(fakehost_read_word(h, chain[i].off) != (i == bad ? 0u : 0xd503233fu), i < bad)
                << chain[i].name << (tried ? " placed before the failure" : " never tried");
        }
        if (bad < 6) {
            EXPECT_NE(log.find("rearusb: a UI hook failed -- no Rear+USB in the Source list\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(rearusb_on(), 0);
        } else {
            EXPECT_NE(log.find("rearusb: tap hook failed -- Rear+USB adds no USB\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(rearusb_on(), 1) << "the knob keeps its ninth position";
        }
        EXPECT_EQ(log.find("rearusb: on="), std::string::npos) << log;
        // Once per process: a second init places nothing more.
        fakehost_word(h, chain[bad].off, 0xd503233f);
        // The site that failed now holds an accepted word, so its staying unchanged shows that the
        // second call tried nothing, not that the site was refused again.
        rearusb_init(h.base);
        EXPECT_EQ(fakehost_read_word(h, chain[bad].off), 0xd503233fu);
        fakehost_destroy(h);
    }
    rearusb_reset_for_test();
}

TEST_F(RearUsb, TapSumsTheUsbPairIntoRear) {
    float in0[4] = {1, 1, 1, 1}, in1[4] = {2, 2, 2, 2}, in2[4] = {0.5f, 0.5f, 0.5f, 0.5f},
          in3[4] = {-1, -1, -1, -1};
    float* ch[4] = {in0, in1, in2, in3};
    host_audio_buffer in{};
    in.channels = 4;
    in.chan = ch;
    memset(&g_p, 0, sizeof g_p);
    g_p.channels = 2;
    g_p.chan = g_pch;
    g_p.silent = 1;
    // The route whose tap gets the sum: a 2 starting at bit 40 and zeros below. Setting the lowest
    // bit further down is enough to make it another route.
    const uint64_t route = 2ull << 40;
    rearusb_set(1);
    // The first period only shows the records; the module's pass checks them first.
    rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route);
    EXPECT_EQ(g_p.silent, 1);
    rearusb_pass();
    peers().calls.clear();
    // The 9 is fake_render's result, so the summed buffer was rendered in place of the stock tap.
    // The silent mark must be cleared as well, since the buffer now holds sound.
    EXPECT_EQ(rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route), 9u);
    EXPECT_EQ(g_p.silent, 0);
    // Input channels 0 and 2 make the left side, 1 + 0.5 = 1.5, and channels 1 and 3 the right
    // side, 2 - 1 = 1.
    EXPECT_FLOAT_EQ(g_pl[3], 1.5f);
    EXPECT_FLOAT_EQ(g_pr[0], 1.0f);
    // Two channels, another route, the flag off: the stock tap.
    in.channels = 2;
    // A pass follows each change of the channel count, so the fallback comes from the count or the
    // route and not from a record that is out of date.
    rearusb_pass();
    rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route);
    in.channels = 4;
    rearusb_pass();
    rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route | 1);
    EXPECT_EQ(peer_calls(), "render stock tap stock tap");
    rearusb_set(0);
    peers().calls.clear();
    rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route);
    EXPECT_EQ(peer_calls(), "stock tap");
}

// The host renews a record's storage between the module's pass and the next period: the tap
// must write through neither the old nor the new pointers, and the stock tap runs instead.
TEST_F(RearUsb, RenewedChannelsAfterAPassAreNeverWritten) {
    float in0[4] = {1, 1, 1, 1}, in1[4] = {2, 2, 2, 2};
    // Channels 2 and 3 repeat 0 and 1, so a sum gives 1 + 1 = 2 on the left and 2 + 2 = 4 on the
    // right. ich_new holds the same pointers at another address, so a moved array is the only
    // difference the tap can notice.
    float* ich[4] = {in0, in1, in0, in1};
    float* ich_new[4] = {in0, in1, in0, in1};
    host_audio_buffer in{};
    in.channels = 4;
    float old_l[4], old_r[4], new_l[4], new_r[4];
    float* pch[2] = {old_l, old_r};
    float* pch_new[2] = {old_l, old_r};
    const uint64_t route = 2ull << 40;
    rearusb_set(1);
    struct row {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the local arrays come
        // in as arguments, while g_p is reached as a global.
        void (*renew)(float** pch, float** pch_new, float* new_l, float* new_r, host_audio_buffer& in,
                      float** ich_new);
    } rows[] = {
        {"P's channel array moved, same channels",
         [](float**, float** pn, float*, float*, host_audio_buffer&, float**) { g_p.chan = pn; }},
        {"P's channel array moved to new channels",
         [](float**, float** pn, float* nl, float* nr, host_audio_buffer&, float**) {
             pn[0] = nl;
             pn[1] = nr;
             g_p.chan = pn;
         }},
        {"P's left channel renewed in place",
         [](float** pc, float**, float* nl, float*, host_audio_buffer&, float**) { pc[0] = nl; }},
        {"P's right channel renewed in place",
         [](float** pc, float**, float*, float* nr, host_audio_buffer&, float**) { pc[1] = nr; }},
        {"input's channel array moved",
         [](float**, float**, float*, float*, host_audio_buffer& i, float** in_new) {
             i.chan = in_new;
         }},
        {"P shrank to one channel",
         [](float**, float**, float*, float*, host_audio_buffer&, float**) { g_p.channels = 1; }},
    };
    for (const row& r : rows) {
        // The renew steps write into g_p, pch, pch_new and in, so all of them are put back before
        // each row.
        memset(&g_p, 0, sizeof g_p);
        g_p.channels = 2;
        pch[0] = old_l;
        pch[1] = old_r;
        pch_new[0] = old_l;
        pch_new[1] = old_r;
        g_p.chan = pch;
        in.chan = ich;
        g_p.silent = 1;
        // The order is the point of the test: this tap shows the records, the pass checks them,
        // and only then does renew change them behind the module's back.
        rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route);
        rearusb_pass();
        r.renew(pch, pch_new, new_l, new_r, in, ich_new);
        // No sum here can give -7, so a single sample written through an old or a new pointer
        // shows up in the check after the tap.
        for (float* b : {old_l, old_r, new_l, new_r})
            for (int i = 0; i < 4; i++) b[i] = -7;
        peers().calls.clear();
        EXPECT_EQ(rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route), 1u) << r.what;
        EXPECT_EQ(peer_calls(), "stock tap") << r.what;
        EXPECT_EQ(g_p.silent, 1) << r.what;
        for (float* b : {old_l, old_r, new_l, new_r})
            for (int i = 0; i < 4; i++) EXPECT_EQ(b[i], -7) << r.what;
        // The next pass publishes the renewed records, and the sum goes through them.
        rearusb_pass();
        peers().calls.clear();
        // The row with one channel has no right side to write to, so it ends here, with only the
        // fallback checked.
        if (g_p.channels < 2) continue;
        EXPECT_EQ(rearusb_tap(0x100000, (uint64_t)&in, 4, 0, route), 9u) << r.what;
        EXPECT_FLOAT_EQ(g_p.chan[0][0], 2.0f) << r.what;
        EXPECT_FLOAT_EQ(g_p.chan[1][3], 4.0f) << r.what;
    }
}

TEST_F(RearUsb, UnreadableRecordsAfterAPassFeedNothing) {
    // Reading this page directly would end the process with a fault, so the test also shows that
    // the module can meet such an address and carry on.
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    float a[8] = {}, b[8] = {};
    float* ch[4] = {a, b, a, b};
    host_audio_buffer in{};
    in.channels = 4;
    in.chan = ch;
    memset(&g_p, 0, sizeof g_p);
    g_p.channels = 2;
    g_p.chan = reinterpret_cast<float**>(gone); // the rear pair's channel list is gone
    const uint64_t route = 2ull << 40;
    rearusb_set(1);
    struct row {
        const char* what;
        uint64_t buffer;
        uint64_t frames;
    } rows[] = {
        {"P channels", (uint64_t)&in, 4},
        {"input record", (uint64_t)gone, 4},
        {"too many frames", (uint64_t)&in, 4097},
    };
    for (const row& r : rows) {
        // The first row leaves the rear pair's channel list unreadable. The later rows put a good
        // list back, so each fails only for the reason in its name.
        if (r.buffer == (uint64_t)gone || r.frames > 4096) g_p.chan = g_pch;
        rearusb_tap(0x100000, r.buffer, r.frames, 0, route);
        rearusb_pass();
        peers().calls.clear();
        // The buffers hold 8 floats, so 4097 frames must be turned down before any copy starts.
        // Each row has had its tap and its pass by now, so the fallback is not just the one every
        // first period gets.
        rearusb_tap(0x100000, r.buffer, r.frames, 0, route);
        EXPECT_EQ(peer_calls(), "stock tap") << r.what;
    }
    // The later rows have already pointed g_p.chan back at g_pch, so the global does not keep the
    // address of the unmapped page.
    munmap(gone, 4096);
}

} // namespace
