/*
 * Feeds controller changes to zov_cc_hook and compares the recorded handler calls, in order, with
 * the expected text. The handlers are recorders whose return values a test sets through
 * rec().answers; an answer of 1 ends the chain. StartUp runs the real constructor without a host,
 * and K3Audition runs it against the fake host and then checks the volume written into a fake
 * object. Start-up keeps the base it finds for the whole process, so the StartUp test, which
 * expects no base, must run before K3Audition.
 */
#include "core/dispatch.h"
#include "core/pcm.h"
#include "core/paths.h"
#include "core/start.h"
#include "core/wheel.h"
#include "screen/btnled.h"
#include "fixture.h"
#include "recorder.h"
#include "testenv.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

struct CcDispatch : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        dispatch_reset_for_test();
        rec().clear();
    }
    // Presses a key through the note dispatcher so that it counts as held, then drops the calls
    // the press recorded, leaving the controller's own calls to compare.
    void hold(int note) {
        host_note(k_parser, note, 127);
        rec().calls.clear();
    }
};

// A held value of 0 means no key is down. An empty answers list leaves every handler declining, so
// the chain runs to its end.
struct cc_case {
    const char* what;
    std::vector<std::pair<std::string, int>> answers;
    int held;
    int controller, value;
    int result;
    std::string calls;
};

TEST_F(CcDispatch, OrderConditionsAndResults) {
    // Controllers 16 to 18 announce themselves as knobs 0 to 2, and 20 reaches ktake_cc as 3. Both
    // arguments are cut to seven bits before any handler sees them: 100 | 0x80 arrives as 100 and
    // 0xc1 as 65. Where a handler's text has more arguments, these carry held-key state, such as
    // SHIFT, which is note 49 here.
    const std::vector<cc_case> cases = {
        {"K1 nobody takes: notifications, then every present handler", {}, 0, 16, 5, 0,
         "knobval_turned(0) ktake_cc(0) tuner_cc(16,5) padfxfix_cc(16,5) dialog_cc(16,5,0) "
         "kfxpick_cc(16,5) trkname_cc(16,5) copyx_cc(16,5) trksel_cc(16,5) padmix_cc(16,5) "
         "export_cc(16,5) savefolder_cc(16,5) settings_cc(16,5) rsui_cc(16,5) "
         "stepscr_cc(16,5,0) recq_cc(16,5,0,0) eq_ui_cc(16,5,0,0) tail_ui_cc(16,5,0) "
         "chop_cc(16,5) scale_ui_cc(16,5,0) keys_ui_cc(16,5,0) stereo_ui_cc(16,5,0) "
         "browse_cc(16,5,0) sspads_cc(16,5)"},
        {"the wheel has no knob notifications; high bits dropped", {{"tuner_cc", 1}}, 0,
         100 | 0x80, 0xc1, 1, "tuner_cc(100,65)"},
        {"Pad FX Fixed takes it after the tuner", {{"padfxfix_cc", 1}}, 0, 17, 9, 1,
         "knobval_turned(1) ktake_cc(1) tuner_cc(17,9) padfxfix_cc(17,9)"},
        {"K3 without SHIFT: chop hears the raw value before the dialog", {{"dialog_cc", 1}}, 0, 18,
         40, 1,
         "knobval_turned(2) ktake_cc(2) tuner_cc(18,40) padfxfix_cc(18,40) chop_k3_raw(40) "
         "dialog_cc(18,40,0)"},
        {"K3 with SHIFT: no raw value for chop", {{"dialog_cc", 1}}, 49, 18, 40, 1,
         "knobval_turned(2) ktake_cc(2) tuner_cc(18,40) padfxfix_cc(18,40) dialog_cc(18,40,1)"},
        {"quick pick 2 presses note 0 in stock and goes on", {{"kfxpick_cc", 2}, {"trksel_cc", 1}},
         0, 100, 1, 1,
         "tuner_cc(100,1) padfxfix_cc(100,1) dialog_cc(100,1,0) kfxpick_cc(100,1) stock(0,127) "
         "trkname_cc(100,1) copyx_cc(100,1) trksel_cc(100,1)"},
        {"quick pick 1 consumes", {{"kfxpick_cc", 1}}, 0, 100, 1, 1,
         "tuner_cc(100,1) padfxfix_cc(100,1) dialog_cc(100,1,0) kfxpick_cc(100,1)"},
        {"fader with ERASE: takeover as knob 3, the erase notice, no Keys or Stereo", {}, 9, 20,
         64, 0,
         "ktake_cc(3) trkmute_fader_erase() tuner_cc(20,64) padfxfix_cc(20,64) "
         "dialog_cc(20,64,0) kfxpick_cc(20,64) trkname_cc(20,64) copyx_cc(20,64) "
         "trksel_cc(20,64) padmix_cc(20,64) export_cc(20,64) savefolder_cc(20,64) "
         "settings_cc(20,64) rsui_cc(20,64) stepscr_cc(20,64,0) recq_cc(20,64,0,1) "
         "eq_ui_cc(20,64,0,1) tail_ui_cc(20,64,1) chop_cc(20,64) scale_ui_cc(20,64,0) "
         "browse_cc(20,64,0) sspads_cc(20,64)"},
        {"Keys takes it before Stereo", {{"keys_ui_cc", 1}}, 0, 100, 3, 1,
         "tuner_cc(100,3) padfxfix_cc(100,3) dialog_cc(100,3,0) kfxpick_cc(100,3) "
         "trkname_cc(100,3) copyx_cc(100,3) trksel_cc(100,3) padmix_cc(100,3) export_cc(100,3) "
         "savefolder_cc(100,3) settings_cc(100,3) rsui_cc(100,3) stepscr_cc(100,3,0) "
         "recq_cc(100,3,0,0) eq_ui_cc(100,3,0,0) tail_ui_cc(100,3,0) chop_cc(100,3) "
         "scale_ui_cc(100,3,0) keys_ui_cc(100,3,0)"},
        {"the track-name page takes it first among the pages", {{"trkname_cc", 1}}, 0, 100, 3, 1,
         "tuner_cc(100,3) padfxfix_cc(100,3) dialog_cc(100,3,0) kfxpick_cc(100,3) "
         "trkname_cc(100,3)"},
        {"the browser takes it: the last handler is never asked", {{"browse_cc", 1}}, 49, 100, 3, 1,
         "tuner_cc(100,3) padfxfix_cc(100,3) dialog_cc(100,3,1) kfxpick_cc(100,3) "
         "trkname_cc(100,3) copyx_cc(100,3) trksel_cc(100,3) padmix_cc(100,3) export_cc(100,3) "
         "savefolder_cc(100,3) settings_cc(100,3) rsui_cc(100,3) stepscr_cc(100,3,1) "
         "recq_cc(100,3,1,0) eq_ui_cc(100,3,1,0) tail_ui_cc(100,3,0) chop_cc(100,3) "
         "scale_ui_cc(100,3,1) keys_ui_cc(100,3,1) stereo_ui_cc(100,3,1) browse_cc(100,3,1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held keys live in the dispatcher, so without this reset SHIFT or ERASE from one case
        // would change the next.
        dispatch_reset_for_test();
        rec().clear();
        if (c.held) hold(c.held);
        // The answers are set after the key press, so the press itself is dispatched with none of
        // them in force.
        for (auto& [name, r] : c.answers) rec().answers[name] = r;
        // Riruve Select stays hidden here: the K3 audition only asks whether it shows.
        EXPECT_EQ(zov_cc_hook(k_parser, (uint64_t)c.controller, (uint64_t)c.value), c.result);
        std::string calls = joined();
        const std::string k3_tail = " context_riruve_select_active() context_selected_is_audio()";
        if (c.result == 0 && (c.controller & 0x7f) == 18) {
            ASSERT_GE(calls.size(), k3_tail.size());
            EXPECT_EQ(calls.substr(calls.size() - k3_tail.size()), k3_tail);
            calls.resize(calls.size() - k3_tail.size());
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(CcDispatch, FaderInDebugModeLogsTheResponders) {
    zov_debug = 1;
    rec().answers["tuner_cc"] = 1;
    zov_cc_hook(k_parser, 20, 33);
    zov_debug = 0;
    // The log call falls after the takeover notice and before the first handler is offered the
    // change, so it happens even though tuner_cc consumes the fader.
    EXPECT_EQ(joined(), "ktake_cc(3) faderstep_log_state(33) tuner_cc(20,33)");
}

TEST(Wheel, OneDecoderForEveryModule) {
    // The value is a seven-bit two's complement number: 64 and above have 128 subtracted, so 65
    // gives -63 and 127 gives -1. Bit 7 is dropped first, which makes 0xff the same as 127.
    const int cases[][2] = {{0, 0}, {1, 1}, {63, 63}, {64, -64}, {65, -63}, {127, -1},
                            {0x80 | 1, 1}, {0xff, -1}};
    for (auto& c : cases) EXPECT_EQ(zov_wheel_delta((uint32_t)c[0]), c[1]) << c[0];
}

// Start-up runs for real once here: the fake host becomes the process's host image, and the
// interposers' next functions must be found before the base is looked for.
struct StartUp : ::testing::Test {
    test_root root;
};

TEST_F(StartUp, NextFunctionsResolvedFirstEvenWithoutAHost) {
    // Clearing the resolved flag and the stored pointers forces the constructor to look them up
    // again; values left from earlier would make the checks below pass by themselves.
    pcm_next().resolved.store(0);
    pcm_next().writei.store(nullptr);
    rawmidi_next_forget_for_test();
    // The path names a file the test has not created, so no base can be found and start-up takes
    // its abort branch.
    zov_paths_override(ZOV_PATH_PROC_MAPS, root.path("no-maps").c_str());
    zov_constructor();
    zov_paths_override(ZOV_PATH_PROC_MAPS, nullptr);
    EXPECT_NE(log_text().find("init: no base, abort\n"), std::string::npos);
    EXPECT_EQ(zov_host_base(), 0u);
    // A process that is not the host still has every next function: this binary links the
    // ALSA library, so they are that library's own, never the interposers themselves.
    EXPECT_EQ(pcm_next().resolved.load(), 1);
    EXPECT_EQ((void*)pcm_next().writei.load(), dlsym(RTLD_NEXT, "snd_pcm_writei"));
    // An interposer that found itself as its next function would call itself without end.
    EXPECT_NE((void*)pcm_next().writei.load(), (void*)&snd_pcm_writei);
    EXPECT_NE(pcm_next().close.load(), nullptr);
    EXPECT_EQ((void*)btnled_next(), dlsym(RTLD_NEXT, "snd_rawmidi_write"));
    EXPECT_NE((void*)btnled_next(), nullptr);
}

void start_in_fake_host(const test_root& root) {
    // The base is found once per process, so later tests reuse it and skip the constructor.
    if (zov_host_base()) return;
    char line[256];
    // The line has the layout of /proc/self/maps: address range, permissions, offset, device,
    // inode, path. The range is the fake host's real memory, so the base that start-up reads from
    // it is usable.
    snprintf(line, sizeof line, "%lx-%lx r-xp 00000000 00:00 0    /opt/app/ZOR Riruve\n",
             (unsigned long)host().base, (unsigned long)(host().base + host().size));
    write_file(root.path("maps"), line);
    zov_paths_override(ZOV_PATH_PROC_MAPS, root.path("maps").c_str());
    zov_constructor();
    zov_paths_override(ZOV_PATH_PROC_MAPS, nullptr);
}

// The buffer plays the captured object: its first eight bytes hold the vtable address and the
// float at offset 272 is the volume.
struct K3Audition : CcDispatch {
    alignas(16) unsigned char sfa[512] = {};
    float volume() {
        float f;
        memcpy(&f, sfa + 272, 4);
        return f;
    }
    void SetUp() override {
        start_in_fake_host(root);
        ASSERT_EQ(zov_host_base(), host().base);
        CcDispatch::SetUp();
        // The hook checks this value before it writes the volume, so it must be built from the
        // same base that start-up found, which the ASSERT above makes sure of.
        const uint64_t vt = host().base + 0x6da3d18;
        memcpy(sfa, &vt, 8);
        // Half volume lies away from both ends, so a write of 0 or of 127 shows as a change.
        const float start = 0.5f;
        memcpy(sfa + 272, &start, 4);
        *zov_sfa_slot() = (uint64_t)sfa;
    }
    // The buffer dies with the fixture, so a pointer left in the slot would dangle into the next
    // test.
    void TearDown() override { *zov_sfa_slot() = 0; }
};

TEST_F(K3Audition, SetsTheVolumeOfTheLiveObjectAndStockStillSeesK3) {
    rec().answers = {{"context_riruve_select_active", 1}, {"context_selected_is_audio", 1}};
    // Setting the volume does not consume the knob: the hook still returns 0, and the host handles
    // K3 as well.
    EXPECT_EQ(zov_cc_hook(k_parser, 18, 127), 0);
    EXPECT_FLOAT_EQ(volume(), 1.0f);
    // 16962 is 0x4242, the object context_fsel_object returns, written in decimal by the recorder.
    EXPECT_NE(joined().find("context_other_screen_active(16962) overlay_note_k3(127)"),
              std::string::npos)
        << joined();
    zov_cc_hook(k_parser, 18, 0);
    EXPECT_FLOAT_EQ(volume(), 0.0f);
}

TEST_F(K3Audition, LeavesTheVolumeAloneWhenItShouldNot) {
    struct variant {
        const char* what;
        std::vector<std::pair<std::string, int>> answers;
        bool stale;
        bool bar;
    };
    const std::vector<variant> vs = {
        {"Riruve Select hidden", {{"context_selected_is_audio", 1}}, false, false},
        {"row is not audio", {{"context_riruve_select_active", 1}}, false, false},
        {"another screen over it",
         {{"context_riruve_select_active", 1},
          {"context_selected_is_audio", 1},
          {"context_other_screen_active", 1}},
         false, false},
        {"a handler took K3",
         {{"context_riruve_select_active", 1}, {"context_selected_is_audio", 1}, {"tuner_cc", 1}},
         false, false},
        {"the captured object is gone (vtable differs)",
         {{"context_riruve_select_active", 1}, {"context_selected_is_audio", 1}}, true, true},
    };
    for (auto& v : vs) {
        SCOPED_TRACE(v.what);
        rec().clear();
        for (auto& [n, r] : v.answers) rec().answers[n] = r;
        // This destroys the vtable and leaves the volume at offset 272 intact. Nothing restores
        // it, so a variant placed after this one would run with a stale object too.
        if (v.stale) memset(sfa, 0x11, 8);
        zov_cc_hook(k_parser, 18, 100);
        // A value of 100 would have set about 0.79, so 0.5 means nothing was written. The stale
        // object is the one variant that still shows the overlay bar, because the screen checks
        // pass and the pointer check alone fails.
        EXPECT_FLOAT_EQ(volume(), 0.5f);
        EXPECT_EQ(joined().find("overlay_note_k3") != std::string::npos, v.bar) << joined();
    }
}

TEST_F(K3Audition, AnUnmappedCapturedPointerIsNeverWritten) {
    rec().answers = {{"context_riruve_select_active", 1}, {"context_selected_is_audio", 1}};
    *zov_sfa_slot() = 0x10; // what a torn or bogus capture could hold
    // Address 0x10 lies in the unmapped first page, so reading a vtable through it directly would
    // crash the test. The hook has to find that out beforehand and still return 0.
    EXPECT_EQ(zov_cc_hook(k_parser, 18, 64), 0);
    zov_debug = 1;
    // The call is repeated with debug on to get the log line, which reports the bad pointer along
    // with the two screen answers.
    zov_cc_hook(k_parser, 18, 64);
    zov_debug = 0;
    EXPECT_NE(log_text().find("K3=64 active=1 audio=1 sfa=0x10\n"), std::string::npos)
        << log_text();
}

} // namespace
