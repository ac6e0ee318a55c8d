// The debug command channel: parsing, the order in which lines are offered, the command file's
// handling, synthetic events through the host's dispatch and raw bytes to the surface.
#include "core/dispatch.h"
#include "core/paths.h"
#include "core/start.h"
#include "core/synth.h"
#include "fakehost.h"
#include "screen/settings.h"
#include "testenv.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the debug command code in two ways, by handing it one line with synth_run_line or by
// leaving a file for synth_poll_once to pick up, and checks what came out. Recording handlers turn
// their calls into lines of text in g_calls, so a test compares plain strings in call order.
// Effects that no recorder sees are read back from the log, the settings, the fake host's dispatch
// or a plain file at the MIDI device's path. The channel fixture installs the recorders and clears
// the shared state before a test runs; surface adds the device file.
std::vector<std::string> g_calls;
int g_recq_takes; // recq_cmd takes the line when its word is "rqstate"

// The attribute makes the compiler check the arguments against the format: 1 is the format's
// position, 2 that of the first variable argument.
void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_calls.push_back(buf);
}

// The table starts zeroed, so a handler not set here stays empty. padmix_load is left out on
// purpose of the pmload test, which needs it missing.
synth_handlers recorders() {
    synth_handlers h{};
    // Returning 1 takes the line and 0 passes it on. With g_recq_takes at 0 nothing is taken here,
    // so this recorder logs an offer and the line goes further.
    h.recq_cmd = [](const char* w, int a) {
        rec("recq %s %d", w, a);
        return g_recq_takes && strcmp(w, "rqstate") == 0 ? 1 : 0;
    };
    // This handler gets the whole line, not the parsed word and numbers, so it matches on the
    // first 8 characters.
    h.automate_cmd = [](const char* line) {
        rec("automate '%s'", line);
        return strncmp(line, "autoramp", 8) == 0 ? 1 : 0;
    };
    h.tvprobe_cmd = [](const char* w, int a, int b, int c, int n) {
        rec("tvprobe %s %d %d %d n=%d", w, a, b, c, n);
        return strcmp(w, "tvled") == 0 ? 1 : 0;
    };
    h.colorcomp_cmd = [](const char* w, int a, int b, int n) {
        rec("colorcomp %s %d %d n=%d", w, a, b, n);
        return strcmp(w, "ccadd") == 0 ? 1 : 0;
    };
    // These two are the real setters, so rsmode and rskfx leave no entry of their own in g_calls;
    // tests read the setting back instead.
    h.set_resample_pad = settings_set_resample_pad;
    h.set_resample_kfx = settings_set_resample_kfx;
    h.tseq_trigger_post = [](int p, int ms) { rec("trig %d %d", p, ms); };
    h.padmix_hide = [](int s) { rec("pmhide %d", s); };
    h.padmix_mode_log = [] { rec("pmmode"); };
    h.knobfx_mslots = [] { rec("mslots"); };
    h.padmix_set = [](int a, int b, int c) { rec("pmset %d %d %d", a, b, c); };
    h.fxdump_kfx = [](uint64_t base, uint64_t k) { rec("kfx %#lx %#lx", (unsigned long)base, (unsigned long)k); };
    // The fixed 0x5000 comes back as the second value of the "kfx" entry, which shows that the
    // object was fetched through this handler.
    h.context_knobfx_object = [] { return (uint64_t)0x5000; };
    h.eq_set_post = [](int id, float v) { rec("eqset %d %.6f", id, v); };
    h.submix_debug_route = [](int t, int p, int k) { rec("subroute %d %d %d", t, p, k); };
    h.trkmute_dev_psq = [](int v) { rec("tmpsq %d", v); };
    h.newtrack_dup_post = [](int t, int a, int b) { rec("dupt %d %d %d", t, a, b); };
    h.newtrack_post = [](int t) { rec("ntrk %d", t); };
    h.padled_palette = [](int s, int b, int d) { rec("ledpal %d %d %d", s, b, d); };
    return h;
}

struct channel : ::testing::Test {
    test_root root;
    void SetUp() override {
        g_calls.clear();
        g_recq_takes = 0;
        synth_handlers h = recorders();
        synth_set_handlers_for_test(&h);
        dispatch_reset_for_test();
        g_host.midi_dispatch = 0;
    }
    void TearDown() override {
        synth_set_handlers_for_test(nullptr);
        dispatch_reset_for_test();
        // The event tests point this into a fake host that they destroy themselves, so the address
        // must not outlive the test.
        g_host.midi_dispatch = 0;
    }
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
    // Leaves only the calls that carry a command out. rfind(prefix, 0) gives 0 when the text
    // starts with the prefix and npos otherwise, so an entry is kept only if none of the four
    // offer prefixes match. A new offering handler needs its prefix added here.
    std::vector<std::string> without_offers() {
        std::vector<std::string> v;
        for (auto& c : g_calls)
            if (c.rfind("recq ", 0) && c.rfind("automate ", 0) && c.rfind("tvprobe ", 0) && c.rfind("colorcomp ", 0))
                v.push_back(c);
        return v;
    }
};

TEST(SynthParse, WordAndNumbersLikeTheScanfFormat) {
    // n counts the word as well as the numbers, so "note 60 100" gives 3, and numbers not given
    // read as 0. The base follows the prefix: 0x10 is 16 and 010 is 8. A word that fills its 15
    // characters ends there even without a blank, so the 7 right after fifteen letters becomes the
    // first number.
    struct {
        const char* line;
        int ok;
        const char* word;
        int n, a, b, c;
    } cases[] = {
        {"note 60 100", 1, "note", 3, 60, 100, 0},
        {"  cc\t0x10 -1  ", 1, "cc", 3, 16, -1, 0},
        {"midi 0x90 010 7 99", 1, "midi", 4, 0x90, 8, 7},       // octal, fourth number ignored
        {"pmset 1 x 3", 1, "pmset", 2, 1, 0, 0},                  // stops at the first non-number
        {"ntrk 99999999999", 1, "ntrk", 2, INT_MAX, 0, 0},        // saturates instead of wrapping
        {"ntrk -99999999999", 1, "ntrk", 2, INT_MIN, 0, 0},
        {"abcdefghijklmnopq 5", 1, "abcdefghijklmno", 1, 0, 0, 0}, // word cut at 15, "pq" is no number
        {"aaaaaaaaaaaaaaa7", 1, "aaaaaaaaaaaaaaa", 2, 7, 0, 0},
        {"   ", 0, "", 0, 0, 0, 0},
        {"", 0, "", 0, 0, 0, 0},
    };
    for (auto& k : cases) {
        synth_line l;
        ASSERT_EQ(synth_parse(k.line, &l), k.ok) << k.line;
        // A line without a word has no fields worth comparing; only the return value counts.
        if (!k.ok) continue;
        EXPECT_STREQ(l.word, k.word) << k.line;
        EXPECT_EQ(l.n, k.n) << k.line;
        EXPECT_EQ(l.a, k.a) << k.line;
        EXPECT_EQ(l.b, k.b) << k.line;
        EXPECT_EQ(l.c, k.c) << k.line;
    }
}

TEST_F(channel, ThreeLinesRunInOnePollAndTheFileIsTaken) {
    const std::string cmd = zov_path(ZOV_PATH_CMD);
    // Three traps in one text: a carriage return before the line end, an empty line that must not
    // be counted, and a last line with no line end.
    write_file(cmd, "pmhide 2\r\npmmode\n\nmslots");
    EXPECT_EQ(synth_poll_once(), 3);
    EXPECT_EQ((std::vector<std::string>{"pmhide 2", "pmmode", "mslots"}), without_offers());
    EXPECT_NE(access(cmd.c_str(), F_OK), 0);
    g_calls.clear();
    EXPECT_EQ(synth_poll_once(), -1); // nothing to read: nothing runs again
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(channel, AFileOfManyLinesRunsWholeOnceAndInOrder) {
    std::string text;
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        text += "pmhide " + std::to_string(i) + "\n";
        want.push_back("pmhide " + std::to_string(i));
    }
    // Ten lines of 9 bytes and thirty of 10 make 390 bytes, so a reader that stops at 255 would
    // lose some of them.
    ASSERT_GT(text.size(), 255u);
    write_file(zov_path(ZOV_PATH_CMD), text);
    EXPECT_EQ(synth_poll_once(), 40);
    EXPECT_EQ(want, without_offers());
    EXPECT_NE(access(zov_path(ZOV_PATH_CMD), F_OK), 0); // taken: nothing runs twice
    g_calls.clear();
    EXPECT_EQ(synth_poll_once(), -1);
    EXPECT_TRUE(g_calls.empty());
    write_file(zov_path(ZOV_PATH_CMD), "pmmode");
    EXPECT_EQ(synth_poll_once(), 1); // the last line runs without its line end: the file was whole
    // Nothing is left beside it under the private name either.
    std::string dir = zov_path(ZOV_PATH_CMD);
    // Cuts the path at its last slash, leaving the folder that holds the command file.
    dir.resize(dir.rfind('/'));
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) EXPECT_EQ(strstr(e->d_name, "brinzo.cmd"), nullptr) << e->d_name;
    closedir(d);
}

TEST_F(channel, ALineCutByTheReadLimitNeverRuns) {
    // Whole lines up to just short of 64 KiB, then "pmhide 12" straddling the limit: the bytes
    // read would end in "pmhide 1".
    const size_t limit = 64 * 1024;
    std::string text;
    int whole = 0;
    // The loop stops at 7280 lines, 65520 bytes. It can never end above limit - 10, so the
    // subtraction for the padding below does not wrap. Here the padding is 7 blanks and a line
    // end, which brings the text to 65528; the 8 bytes left before the limit are exactly "pmhide
    // 1".
    while (text.size() + 10 < limit - 8) {
        text += "pmmode  \n"; // 9 bytes
        whole++;
    }
    text += std::string(limit - 8 - text.size() - 1, ' ') + "\n";
    ASSERT_EQ(text.size(), limit - 8);
    text += "pmhide 12\npmhide 13\n";
    write_file(zov_path(ZOV_PATH_CMD), text);
    synth_poll_once();
    auto calls = without_offers();
    // The padding line is blank and runs nothing, so only the pmmode lines count. Neither the cut
    // line nor the one after it may show up.
    EXPECT_EQ((size_t)whole, calls.size());
    for (auto& c : calls) EXPECT_EQ(c, "pmmode");
    EXPECT_TRUE(logged("the rest dropped"));
    EXPECT_NE(access(zov_path(ZOV_PATH_CMD), F_OK), 0);
}

TEST_F(channel, AFileNotOursAloneIsNeitherRunNorRemoved) {
    const std::string cmd = zov_path(ZOV_PATH_CMD);
    struct {
        const char* what;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"others may write", 0666, geteuid()},
        {"group may write", 0620, geteuid()},
        {"another user's", 0600, 4242},
    };
    for (auto& k : cases) {
        write_file(cmd, "pmmode\n");
        // The mode is set explicitly because the umask could strip the write bits that the case is
        // about.
        ASSERT_EQ(chmod(cmd.c_str(), k.mode), 0);
        // A group of -1 leaves the group as it is. Giving a file away needs privilege, and without
        // it the case is reported as a failure rather than skipped silently.
        if (k.uid != geteuid() && chown(cmd.c_str(), k.uid, (gid_t)-1) != 0) {
            ADD_FAILURE() << "cannot hand the file to another user here";
            continue;
        }
        g_calls.clear();
        EXPECT_EQ(synth_poll_once(), -1) << k.what;
        EXPECT_TRUE(g_calls.empty()) << k.what;
        EXPECT_EQ(read_file(cmd), "pmmode\n") << k.what;
        unlink(cmd.c_str());
    }
    EXPECT_TRUE(logged("is not our own plain file, ignored"));
}

TEST_F(channel, ALinkedCommandFileIsNeitherRunNorEmptied) {
    const std::string target = root.path("precious");
    write_file(target, "pmmode\n");
    ASSERT_EQ(symlink(target.c_str(), zov_path(ZOV_PATH_CMD)), 0);
    EXPECT_EQ(synth_poll_once(), -1);
    EXPECT_TRUE(g_calls.empty());
    // The text behind the link must survive too: following the link and then emptying or running
    // the target would both be wrong.
    EXPECT_EQ(read_file(target), "pmmode\n");
}

// A second name for a file of ours (a hard link anyone may make to it) does not make the text
// ours: neither name runs or goes away.
TEST_F(channel, AHardLinkedCommandFileIsNeitherRunNorRemoved) {
    const std::string cmd = zov_path(ZOV_PATH_CMD), target = root.path("own-notes");
    write_file(cmd, "pmmode\n");
    EXPECT_EQ(synth_poll_once(), 1); // a file of one name: taken, and any refusal streak ended
    write_file(target, "pmmode\n");
    // With mode 0600 and our own uid, the second name is the only thing left that can cause the
    // refusal.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(link(target.c_str(), cmd.c_str()), 0);
    g_calls.clear();
    EXPECT_EQ(synth_poll_once(), -1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(read_file(cmd), "pmmode\n");
    EXPECT_EQ(read_file(target), "pmmode\n");
    EXPECT_TRUE(logged("is not our own plain file, ignored"));
    // Its one name again: it runs.
    ASSERT_EQ(unlink(target.c_str()), 0);
    // Removing the other name brings the link count back to one, so the same file that was just
    // refused is now accepted. The refused poll added nothing to g_calls, hence the single entry
    // below.
    EXPECT_EQ(synth_poll_once(), 1);
    EXPECT_EQ(without_offers(), (std::vector<std::string>{"pmmode"}));
}

// Moves on by one character after a hit, so overlapping matches would be counted as well.
int count_in_log(const std::string& text) {
    const std::string all = log_text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
}

// A file that cannot be taken is said once for as long as it stays so, and again after a take.
TEST_F(channel, AFileThatCannotBeTakenIsLoggedOncePerStreak) {
    const std::string cmd = zov_path(ZOV_PATH_CMD);
    // The private name the file is renamed to before it is run: the command path, the process id
    // and ".run". It must match what the poll code builds, or the folder below blocks nothing.
    const std::string taken = cmd + "." + std::to_string(getpid()) + ".run";
    EXPECT_EQ(synth_poll_once(), -1); // no file: no streak going on
    // A folder where the file is taken to makes the rename fail.
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    // The inner folder keeps the outer one from being removed by a plain rmdir, so the obstacle
    // stays through all the polls. Clean-up has to go from the inside out.
    ASSERT_EQ(mkdir((taken + "/x").c_str(), 0700), 0);
    write_file(cmd, "pmmode\n");
    log_clear();
    for (int i = 0; i < 5; i++) EXPECT_EQ(synth_poll_once(), -1);
    EXPECT_EQ(count_in_log("synth: cannot take " + cmd + " ("), 1);
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(rmdir((taken + "/x").c_str()), 0);
    ASSERT_EQ(rmdir(taken.c_str()), 0);
    // A successful take ends the streak; without it the failures below would still belong to the
    // first one and stay silent.
    EXPECT_EQ(synth_poll_once(), 1);
    // A new streak is said again.
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((taken + "/x").c_str(), 0700), 0);
    write_file(cmd, "pmmode\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(synth_poll_once(), -1);
    // The log was not cleared in between, so this is one message from each of the two streaks.
    EXPECT_EQ(count_in_log("synth: cannot take " + cmd + " ("), 2);
    rmdir((taken + "/x").c_str());
    rmdir(taken.c_str());
    unlink(cmd.c_str());
}

TEST_F(channel, LinesAreOfferedInOrderAndStopAtTheFirstTaker) {
    g_recq_takes = 1;
    synth_run_line("rqstate 4");
    EXPECT_EQ((std::vector<std::string>{"recq rqstate 4"}), g_calls);

    // The core's words come before the modules' handlers.
    g_calls.clear();
    synth_run_line("rsmode pad");
    EXPECT_EQ(settings_resample_pad(), 1);
    // "pad" is no number, so the first handler is offered a 0. It declines, the core takes the
    // word, and the other three are never asked.
    EXPECT_EQ((std::vector<std::string>{"recq rsmode 0"}), g_calls);
    synth_run_line("rsmode seq");
    EXPECT_EQ(settings_resample_pad(), 0);
    EXPECT_TRUE(logged("rs: mode=pad\n"));
    EXPECT_TRUE(logged("rs: mode=seq\n"));

    g_calls.clear();
    synth_run_line("autoramp 1 2");
    EXPECT_EQ((std::vector<std::string>{"recq autoramp 1", "automate 'autoramp 1 2'"}), g_calls);

    g_calls.clear();
    synth_run_line("tvled 3 4");
    // Only the last entry is compared: the taker must be the final one asked. The missing third
    // number is passed as 0, and n=3 is the word plus two numbers.
    EXPECT_EQ(g_calls.back(), "tvprobe tvled 3 4 0 n=3");

    g_calls.clear();
    synth_run_line("ccadd 2 1");
    EXPECT_EQ(g_calls.back(), "colorcomp ccadd 2 1 n=3");

    // Everything asked, nobody took it.
    g_calls.clear();
    synth_run_line("bogus 1");
    // One entry from each of the four offering handlers, so a refused line went past all of them
    // before it was called bad.
    EXPECT_EQ(g_calls.size(), 4u);
    EXPECT_TRUE(logged("synth: bad cmd 'bogus'\n"));
}

TEST_F(channel, CoreWordsAndTheirFieldCounts) {
    synth_run_line("rskfx 1");
    EXPECT_EQ(settings_resample_kfx(), 1);
    EXPECT_TRUE(logged("rs: knob FX print setting=1\n"));
    // Any value but 0 has to be stored as 1, so 5 is the telling input here.
    synth_run_line("rsflaga 5");
    EXPECT_EQ(g_rs_state.flag_a.load(), 1);
    EXPECT_TRUE(logged("rs: flag A=1\n"));
    synth_run_line("rsflaga 0");
    EXPECT_EQ(g_rs_state.flag_a.load(), 0);
    synth_run_line("trig 3 250");
    EXPECT_TRUE(logged("tseq: trigger posted pad=3 off=250ms\n"));
    synth_run_line("trig 3"); // one number short: no row takes it
    EXPECT_TRUE(logged("synth: bad cmd 'trig'\n"));
    EXPECT_EQ((std::vector<std::string>{"trig 3 250"}), without_offers());
}

TEST_F(channel, TableWordsPassTheirArgumentsAndDefaults) {
    // Twelve lines give eleven calls, since "pmset 1 2" is refused. Some arguments change on the
    // way: dupt and ntrk count from 1 and are passed on from 0, eqset divides by a million (500000
    // becomes 0.5), and subtrack puts 255 in the middle. Defaults depend on how many numbers were
    // given, not on their value: "tmpsq" sends 2, but "tmpsq 0" sends 0.
    const char* lines[] = {"pmset 1 2 3", "pmset 1 2", "kfxdump",   "eqset 617 500000", "subtrack 4 5",
                           "tmpsq",       "tmpsq 0",   "dupt 3 1 2", "ntrk 1",          "ledpal 1",
                           "ledpal 1 50", "ledpal 2 80 5"};
    for (const char* l : lines) synth_run_line(l);
    char kfx[64];
    // The host base is known only at run time. Using the recorder's own %#lx keeps both texts
    // equal whatever the base is.
    snprintf(kfx, sizeof kfx, "kfx %#lx 0x5000", (unsigned long)zov_host_base());
    EXPECT_EQ((std::vector<std::string>{"pmset 1 2 3", kfx, "eqset 617 0.500000", "subroute 4 255 5", "tmpsq 2",
                                        "tmpsq 0", "dupt 2 1 2", "ntrk 0", "ledpal 1 100 10", "ledpal 1 50 10",
                                        "ledpal 2 80 5"}),
              without_offers());
    EXPECT_TRUE(logged("synth: bad cmd 'pmset'\n")); // "pmset" with two numbers
}

TEST_F(channel, AWordOfAModuleNotBuiltSaysSoInsteadOfPretending) {
    synth_run_line("pmload 5 1"); // no padmix_load recorder
    EXPECT_TRUE(logged("synth: pmload: padmix_load is not in this build\n"));
    // The word itself is known, so a missing handler must not be reported as a bad command.
    EXPECT_FALSE(logged("bad cmd"));
}

// What the host's MIDI input dispatch received.
uint64_t g_in_object;
uint8_t g_in_bytes[32];
int g_in_calls;
// Reads a full 32 bytes, so the message handed over must be at least that long. Each call
// overwrites the last, leaving only the newest event to inspect.
void fake_dispatch(uint64_t input, const uint8_t* message) {
    g_in_object = input;
    memcpy(g_in_bytes, message, 32);
    g_in_calls++;
}

TEST_F(channel, SyntheticEventsWaitForTheInputObject) {
    fake_host host = fakehost_create(0x2400000);
    fakehost_fn(host, host_off::midi_dispatch, &fake_dispatch);
    g_host.midi_dispatch = host.base + host_off::midi_dispatch;
    g_in_calls = 0;
    // The dispatch address is set but no parser was remembered, and one without the other must not
    // lead to a call.
    synth_run_line("note 60 100");
    EXPECT_EQ(g_in_calls, 0);
    char line[128];
    // How %p prints a null pointer differs between C libraries, so the expected line is built with
    // the same conversion.
    snprintf(line, sizeof line, "synth: not ready (parser=%p dispatch=%p)\n", (void*)0,
             (void*)(host.base + host_off::midi_dispatch));
    EXPECT_TRUE(logged(line));
    fakehost_destroy(host);
}

TEST_F(channel, SyntheticEventsRunThroughTheHostDispatch) {
    fake_host host = fakehost_create(0x2400000);
    fakehost_fn(host, host_off::midi_dispatch, &fake_dispatch);
    g_host.midi_dispatch = host.base + host_off::midi_dispatch;
    // An arbitrary number is enough: the fake dispatch only stores it and never follows it as a
    // pointer.
    dispatch_remember_parser(0x7700123400);
    struct {
        const char* line;
        uint8_t s, d1, d2;
    } cases[] = {
        {"note 60 100", 0x90, 60, 100}, {"noteoff 60", 0x80, 60, 0}, {"cc 100 127", 0xb0, 100, 127},
        {"pad 37 64", 0x99, 37, 64},    {"midi 0xb1 200 129", 0xb1, 200 & 0x7f, 1},
    };
    for (auto& k : cases) {
        g_in_calls = 0;
        // Filled with 0xee first, so a zero found later must have come from the message. For "midi
        // 0xb1 200 129" the data bytes are cut to 7 bits: 200 becomes 72 and 129 becomes 1.
        memset(g_in_bytes, 0xee, sizeof g_in_bytes);
        synth_run_line(k.line);
        ASSERT_EQ(g_in_calls, 1) << k.line;
        EXPECT_EQ(g_in_object, 0x7700123400u);
        EXPECT_EQ(g_in_bytes[0], k.s) << k.line;
        EXPECT_EQ(g_in_bytes[1], k.d1) << k.line;
        EXPECT_EQ(g_in_bytes[2], k.d2) << k.line;
        uint32_t len;
        // The message carries its length as a 32-bit number at offset 16. The bytes sampled below
        // lie outside both that field and the three MIDI bytes, and must be zero.
        memcpy(&len, g_in_bytes + 16, 4);
        EXPECT_EQ(len, 3u);
        for (int i : {3, 8, 15, 20, 31}) EXPECT_EQ(g_in_bytes[i], 0) << "byte " << i;
        char want[64];
        snprintf(want, sizeof want, "synth: dispatch %02x %02x %02x\n", k.s, k.d1, k.d2);
        EXPECT_TRUE(logged(want)) << want;
    }
    g_in_calls = 0;
    synth_run_line("note 60"); // velocity missing
    EXPECT_EQ(g_in_calls, 0);
    EXPECT_TRUE(logged("synth: bad cmd 'note'\n"));
    g_in_calls = 0;
    synth_run_line("tap 36");
    // A tap is two events. The buffer holds the second, a note off (0x80) for the same note.
    EXPECT_EQ(g_in_calls, 2);
    EXPECT_EQ(g_in_bytes[0], 0x80);
    EXPECT_EQ(g_in_bytes[1], 36);
    fakehost_destroy(host);
}

struct surface : channel {
    std::string dev;
    void SetUp() override {
        // The base must run first: it installs the recorders, which this override would otherwise
        // skip. The folders are then made parent first, as mkdir creates one level at a time.
        channel::SetUp();
        mkdir(root.path("dev").c_str(), 0755);
        mkdir(root.path("dev/snd").c_str(), 0755);
        dev = zov_path(ZOV_PATH_MIDI_DEV);
        write_file(dev, "");
    }
};

TEST_F(surface, BytesGoToTheDeviceOpenForWriting) {
    // The test holds the device open itself, and the log line below must name this very
    // descriptor: the command writes through one the process already has.
    int fd = open(dev.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    synth_run_line("out 90 3c 7f");
    EXPECT_EQ(read_file(dev), std::string("\x90\x3c\x7f", 3));
    char want[80];
    snprintf(want, sizeof want, "synth: out fd=%d len=3 wrote=3\n", fd);
    EXPECT_TRUE(logged(want));
    close(fd);
}

TEST_F(surface, NothingIsSentWithoutAWritableDeviceOrBytes) {
    // A descriptor open only for reading does not count, so the log shows fd=-1 although the
    // device is open.
    int ro = open(dev.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    synth_run_line("out 90 3c 7f");
    EXPECT_TRUE(logged("synth: out fd=-1 len=3, nothing sent\n"));
    close(ro);

    int fd = open(dev.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    log_clear();
    synth_run_line("out");
    char want[80];
    snprintf(want, sizeof want, "synth: out fd=%d len=0, nothing sent\n", fd);
    EXPECT_TRUE(logged(want));
    // 1ff does not fit a byte. The valid 90 before it must not go out either, so the line has to
    // be checked in full before the write.
    synth_run_line("out 90 1ff 7f");
    EXPECT_TRUE(logged("synth: out byte > ff\n"));
    EXPECT_EQ(read_file(dev), ""); // a bad byte sends none of the line
    close(fd);
}

TEST_F(surface, AtMost64BytesAreSent) {
    int fd = open(dev.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string line = "out";
    // Asks for 70 bytes, 6 more than are sent, so exactly 64 in the file shows the cut.
    for (int i = 0; i < 70; i++) line += " f8";
    synth_run_line(line.c_str());
    EXPECT_EQ(read_file(dev).size(), 64u);
    close(fd);
}

} // namespace
