// The export chain: checks, names, renders through the host's engine, file checks and reports.
#include "fakeui.h"
#include "xfixture.h"

#include "files/export_state.h"
#include "screen/settings.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the export chain from the B3 press to its last message against a fake host, and judges it
// by the renders asked for, the files left on disk, the dialogs, the messages and the log. Options
// are set first; then open_ready, press(14) and run_ui bring the chain to a dialog or its first
// render, and finish_renders takes it to the end. The fake host's state is shared through g_m:
// write_bytes decides what a starting render writes, pending_done holds completions not yet
// delivered. In the starting project only Bass has events, so a default export is a mixdown plus
// the Tr02 stem.
struct ExportChain : export_fixture {
    uint64_t seq = 0, kick = 0, bass = 0;
    void SetUp() override {
        export_fixture::SetUp();
        seq = add_sequence(0, 8, "Sequence 1", 120);
        kick = add_track("Kick");
        bass = add_track("Bass");
        set_events(seq, bass);
    }
    std::string F() const { return export_dir() + "/My Song"; }
    std::string mix() const { return F() + "/My Song.wav"; }
    std::string stem() const { return F() + "/Stems/My Song - Tr02 - Bass.wav"; }
    // B3 with the old files in place, answered Replace: the first render has started.
    void replace_started() {
        open_ready();
        press(14);
        run_ui();
        ASSERT_EQ(g_m.dialogs.size(), 1u);
        g_m.dialogs[0].answer(3);
        run_ui();
        ASSERT_EQ(g_m.renders.size(), 1u);
    }
    bool logged(const std::string& s) const { return log_text().find(s) != std::string::npos; }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto& r : g_m.renders) out.push_back(r.path);
        return out;
    }
};

TEST_F(ExportChain, NamesWithSpacedSeparatorAndTempo) {
    settings_set_export(EXPORT_BPM, 2);
    run_chain();
    EXPECT_EQ(paths(), (std::vector<std::string>{F() + "/My Song - 120 BPM.wav",
                                                  F() + "/Stems/My Song - 120 BPM - Tr02 - Bass.wav"}));
    EXPECT_EQ(last_message(), "Export / Mix + 1 stem -> Int: Export/My Song");
    EXPECT_FALSE(export_view_for_test().running);
}

TEST_F(ExportChain, NamesWithUnderscoreRangeAndFractionalTempo) {
    *reinterpret_cast<float*>(seq + 0x188) = 92.5f;
    g_m.tempo = 92.5;
    settings_set_export(EXPORT_BPM, 2);
    // 1 selects the underscore, which also drops the space before BPM: "_92.5BPM" against " - 120
    // BPM".
    settings_set_export(EXPORT_SEP, 1);
    open_ready();
    // Row 1 moves the start from 0 to 2 and row 2 moves the end from 8 to 6. The engine gets that
    // zero-based range with the end left out, while the name counts bars from 1 and includes the
    // last one, so 2..6 is written as b3-6.
    for (int i = 0; i < 2; i++) export_row_step(1, 1, 0);
    for (int i = 0; i < 2; i++) export_row_step(2, -1, 0);
    ASSERT_EQ(press(14), 1);
    finish_renders();
    EXPECT_EQ(paths(), (std::vector<std::string>{F() + "/My Song_92.5BPM_b3-6.wav",
                                                  F() + "/Stems/My Song_92.5BPM_b3-6_Tr02_Bass.wav"}));
    ASSERT_EQ(g_m.renders.size(), 2u);
    EXPECT_EQ(g_m.renders[0].start, 2);
    EXPECT_EQ(g_m.renders[0].end, 6);
}

TEST_F(ExportChain, BpmOnlyInTheMixdownAndStemsInTheSameFolder) {
    settings_set_export(EXPORT_BPM, 1);
    settings_set_export(EXPORT_SAME, 1);
    run_chain();
    EXPECT_EQ(paths(), (std::vector<std::string>{F() + "/My Song - 120 BPM.wav",
                                                  F() + "/My Song - Tr02 - Bass.wav"}));
}

// Three tracks give three jobs, the mixdown and two stems: Kick has no events and gets no stem. It
// must still be muted in both stem renders, because a stem is made by muting all the other tracks.
TEST_F(ExportChain, EachRenderGetsItsSettingsAndTheOtherTracksMuted) {
    const uint64_t hat = add_track(nullptr); // no name: "Track"
    set_events(seq, hat);
    settings_set_export(EXPORT_TAIL, 2);
    settings_set_export(EXPORT_MASTER_FX, 0);
    log_clear();
    run_chain();
    ASSERT_EQ(g_m.renders.size(), 3u);
    const xrender& mix = g_m.renders[0];
    EXPECT_EQ(mix.mixdown, 1);
    EXPECT_EQ(mix.master_fx, 0);
    EXPECT_EQ(mix.start, 0);
    EXPECT_EQ(mix.end, 8);
    EXPECT_EQ(mix.tail, 2);
    EXPECT_EQ(mix.flag_a | mix.flag_b, 0);
    EXPECT_EQ(mix.clears, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(mix.muted.empty());
    const xrender& s2 = g_m.renders[1];
    EXPECT_EQ(s2.mixdown, 0);
    EXPECT_EQ(s2.master_fx, 0);
    EXPECT_EQ(s2.muted, (std::vector<uint64_t>{kick, hat}));
    EXPECT_EQ(g_m.renders[2].muted, (std::vector<uint64_t>{kick, bass}));
    EXPECT_EQ(g_m.renders[2].path, F() + "/Stems/My Song - Tr03 - Track.wav");
    // The byte at 0x238 is set to 1 to mute a track for a stem. It must be 0 again at the end, or
    // the project would stay muted after the export.
    for (uint64_t t : g_m.tracks) EXPECT_EQ(reinterpret_cast<uint8_t*>(t)[0x238], 0) << "unmuted";
    EXPECT_EQ(g_m.modes, (std::vector<uint32_t>{0x30f9, 0x30f9, 0x30f9}));
    EXPECT_EQ(g_m.settings_made, 3);
    EXPECT_EQ(g_m.settings_freed, 3);
    EXPECT_EQ(g_m.strings_live, 0) << "every host string and path destroyed";
    // What the engine wrote parses back as the 8 bars plus the tail at 120 BPM.
    int ch = 0, bits = 0, rate = 0;
    // 8 bars of 4 beats at 120 BPM last 16 s, and the tail adds 2 s. A stereo 24-bit frame takes 6
    // bytes, so the data is 18 * 44100 * 6 = 4,762,800 bytes; the size in the log adds the 44-byte
    // header and is 4,762,844.
    EXPECT_EQ(wav_data_bytes(mix.path, &ch, &bits, &rate), (int64_t)(18 * 44100) * 6);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(last_message(), "Export / Mix + 2 stems -> Int: Export/My Song");
    const std::string log = log_text();
    EXPECT_NE(log.find("export: render 2/3 stem seq 0 bars 0..8 tail 2, 2 track(s) muted -> " + F() +
                       "/Stems/My Song - Tr02 - Bass.wav"),
              std::string::npos);
    EXPECT_NE(log.find("export: render 3/3 done (stem) size " +
                       std::to_string(18 * 44100 * 6 + 44) + " want >= "),
              std::string::npos);
    EXPECT_NE(log.find("export: done, 3 file(s) in " + F()), std::string::npos);
    EXPECT_NE(log.find("export: project 'My Song' seq S01 bars 0..8 of 8, 120.0 BPM, 3 job(s), need "),
              std::string::npos);
}

// None of the four tracks qualifies: Kick and Bass have no events, the other two are muted in one
// way or the other. With the mixdown off as well, the job list is empty and the chain ends with a
// message.
TEST_F(ExportChain, MutedTracksGetNoStemAndNothingLeftIsReported) {
    const uint64_t muted = add_track("M", true);
    const uint64_t prog_muted = add_track("P", false, true);
    set_events(seq, muted);
    set_events(seq, prog_muted);
    g_m.events.erase(g_m.events.begin()); // Bass without events now
    settings_set_export(EXPORT_MIX, 0);
    run_chain();
    EXPECT_TRUE(g_m.renders.empty());
    EXPECT_EQ(last_message(), "Export / All tracks are muted");
    EXPECT_FALSE(export_view_for_test().running);
}

TEST_F(ExportChain, ChecksStopBeforeAnyRender) {
    struct {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing and get the
        // fixture as an argument.
        void (*arrange)(ExportChain&);
        const char* message;
    } cases[] = {
        {"never saved", [](ExportChain& t) { t.set_project_name(nullptr); },
         "Export / Please save your project before exporting."},
        {"empty name", [](ExportChain& t) { t.set_project_name(""); },
         "Export / Please save your project before exporting."},
        {"playing", [](ExportChain& t) { t.set_playing(true); }, "Export / Stop the sequence first"},
        {"no sequencer", [](ExportChain&) { g_m.sequencer = 0; }, "Export / Stop the sequence first"},
        {"no space",
         [](ExportChain& t) { *reinterpret_cast<uint32_t*>(t.seq + 0x200) = 100000; },
         "Export / Not enough space"},
        {"no engine", [](ExportChain&) { g_m.render_screen = 0; }, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest sets the fixture up once for the whole test, so the loop renews it by hand.
        // Otherwise one row's change would still hold in the next and could stop the chain for the
        // wrong reason.
        TearDown();
        SetUp();
        c.arrange(*this);
        run_chain();
        EXPECT_TRUE(g_m.renders.empty());
        EXPECT_EQ(last_message(), c.message);
        EXPECT_FALSE(export_view_for_test().running);
    }
}

TEST_F(ExportChain, FolderGoneBetweenPageAndChain) {
    // The setting takes a path with no folder behind it and still returns 0, so the chain has to
    // look for the folder itself. It reports the missing folder and does not create it.
    ASSERT_EQ(settings_set_export_dir(root.path("data/UserContent/Gone").c_str()), 0);
    open_ready();
    export_build_jobs();
    EXPECT_EQ(last_message(), "Export / Export folder not found");
    EXPECT_FALSE(exists(root.path("data/UserContent/Gone")));
}

TEST_F(ExportChain, ProjectFolderThatIsALinkIsRefused) {
    export_mkdir_p(export_dir().c_str());
    // The link points to a real directory, so a check that follows links would accept it and the
    // files would land outside the export folder.
    mkdir(root.path("elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink(root.path("elsewhere").c_str(), F().c_str()), 0);
    log_clear();
    run_chain();
    EXPECT_TRUE(g_m.renders.empty());
    EXPECT_EQ(last_message(), "Export Failed / Cannot make the Export folder");
    EXPECT_NE(log_text().find("export: cannot make " + F()), std::string::npos);
}

// The project name is used twice, for the folder and for the file. Left as "..", the folder part
// would climb to the parent of the export folder; each dot becomes an underscore instead, which
// gives __/__.wav.
TEST_F(ExportChain, DotNamedProjectStaysInsideTheExportFolder) {
    set_project_name("..");
    run_chain();
    ASSERT_FALSE(g_m.renders.empty());
    EXPECT_EQ(g_m.renders[0].path, export_dir() + "/__/__.wav");
}

// Numbering begins at 2 because the plain name counts as the first. With My Song.wav and My
// Song-2.wav in place, -3 is the first free name.
TEST_F(ExportChain, KeepBothTakesTheFirstFreeNumber) {
    settings_set_export(EXPORT_STEMS, 0);
    export_mkdir_p(F().c_str());
    write_wav(F() + "/My Song.wav", 1000);
    write_wav(F() + "/My Song-2.wav", 1000);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    const xdialog& d = g_m.dialogs[0];
    EXPECT_EQ(d.title, "FILE EXISTS");
    EXPECT_EQ(d.line1, "1 file already exists");
    EXPECT_EQ(d.line2, "in this Export folder.");
    EXPECT_EQ(d.b2, "Keep Both");
    EXPECT_EQ(d.b3, "Replace");
    // Answers follow the buttons: 1 is Cancel, 2 is b2 (Keep Both) and 3 is b3 (Replace).
    d.answer(2);
    finish_renders();
    EXPECT_EQ(paths(), (std::vector<std::string>{F() + "/My Song-3.wav"}));
    EXPECT_EQ(wav_data_bytes(F() + "/My Song.wav"), 1000) << "the old file is untouched";
}

TEST_F(ExportChain, KeepBothWithEveryNumberTakenRendersNothing) {
    settings_set_export(EXPORT_STEMS, 0);
    export_mkdir_p(F().c_str());
    write_wav(F() + "/My Song.wav", 10);
    // Takes -2 to -99, 98 files on top of the plain name. The search ends at 99, so Keep Both
    // finds nothing free, and the chain stops instead of writing over one of them.
    for (int k = 2; k <= 99; k++) write_wav(F() + "/My Song-" + std::to_string(k) + ".wav", 10);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    g_m.dialogs[0].answer(2);
    finish_renders();
    EXPECT_TRUE(g_m.renders.empty());
    EXPECT_FALSE(export_view_for_test().running);
    EXPECT_EQ(last_message(), "Export Failed / No free file name");
}

TEST_F(ExportChain, ReplaceTakesALinkAwayInsteadOfWritingThroughIt) {
    settings_set_export(EXPORT_STEMS, 0);
    export_mkdir_p(F().c_str());
    const std::string outside = root.path("outside.wav");
    write_file(outside, "precious");
    ASSERT_EQ(symlink(outside.c_str(), (F() + "/My Song.wav").c_str()), 0);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    EXPECT_EQ(g_m.dialogs[0].line1, "1 file already exists");
    g_m.dialogs[0].answer(3);
    finish_renders();
    ASSERT_EQ(g_m.renders.size(), 1u);
    EXPECT_EQ(read_file(outside), "precious");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report its target as a regular
    // file, which would hide a link that is still in place.
    ASSERT_EQ(lstat((F() + "/My Song.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(wav_data_bytes(F() + "/My Song.wav"), 0);
}

// Replace moves the old file aside for its render; only a render judged "ok" replaces it, and
// only the mixdown's own "ok" counts it in the report.
TEST_F(ExportChain, ReplaceKeepsTheOldFileUnlessTheNewOneIsGood) {
    struct {
        const char* name;
        int64_t mix_bytes; // what the mixdown's render writes (-2 nothing, -1 a whole file)
        bool old_kept;
        const char* message; // null: the EXPORT FAILED dialog
    } cases[] = {
        {"no file", -2, true, "Export / 1 stem -> Int: Export/My Song"},
        {"44 bytes", 0, true, nullptr},
        {"good", -1, false, "Export / Mix + 1 stem -> Int: Export/My Song"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        export_mkdir_p(F().c_str());
        write_file(mix(), "old mixdown");
        g_m.write_bytes = c.mix_bytes;
        replace_started();
        // A render writes its file when it starts, so the mixdown already has the row's size and
        // this reaches the stem alone. With a whole stem, the mixdown is the one cause of the
        // result.
        g_m.write_bytes = -1;
        finish_renders();
        if (c.old_kept) {
            EXPECT_EQ(read_file(mix()), "old mixdown") << c.name;
        } else {
            EXPECT_GT(wav_data_bytes(mix()), 0) << c.name;
        }
        char copy[k_export_path];
        // This is the name the old file is moved to while its replacement renders. Whatever the
        // outcome, no copy may stay: it is put back or deleted, since the next export would move a
        // leftover over the good file.
        ASSERT_TRUE(export_copy_name(mix().c_str(), copy, sizeof copy));
        EXPECT_FALSE(exists(copy)) << c.name;
        if (c.message) {
            EXPECT_TRUE(g_m.dialogs.size() == 1) << c.name;
            EXPECT_EQ(last_message(), c.message) << c.name;
        } else {
            ASSERT_EQ(g_m.dialogs.size(), 2u) << c.name;
            EXPECT_EQ(g_m.dialogs[1].title, "EXPORT FAILED") << c.name;
            EXPECT_EQ(g_m.dialogs[1].line2, "Mixdown not saved.") << c.name;
        }
        EXPECT_FALSE(export_view_for_test().running) << c.name;
    }
}

// A copy left by an export that never ended goes back before the next chain looks at the folder.
TEST_F(ExportChain, ACopyLeftByAnUnfinishedExportGoesBack) {
    settings_set_export(EXPORT_STEMS, 0);
    export_mkdir_p(F().c_str());
    char copy[k_export_path];
    ASSERT_TRUE(export_copy_name(mix().c_str(), copy, sizeof copy));
    // Rebuilds what an export cut off during a Replace leaves behind: the old mixdown under the
    // copy's name and a partly written file under its own.
    write_file(copy, "old mixdown");
    write_file(mix(), "torn");
    open_ready();
    press(14);
    run_ui();
    EXPECT_EQ(read_file(mix()), "old mixdown");
    EXPECT_FALSE(exists(copy));
    ASSERT_EQ(g_m.dialogs.size(), 1u); // the old file is there again: the question comes
    EXPECT_EQ(g_m.dialogs[0].title, "FILE EXISTS");
}

// The copy's name is longer than the file's: it must fit before anything renders.
TEST_F(ExportChain, ANameWhoseCopyWouldNotFitRendersNothing) {
    settings_set_export(EXPORT_MIX, 0);
    // The stem path is the export folder + "/" + P + "/Stems/" + P + " - Tr03 - " + T + ".wav":
    // 378 characters fit, its copy (10 more) does not.
    const size_t d = export_dir().size();
    // The fixed parts of the path are 1 + 7 + 10 + 4 = 22 characters, so its length is d + 22 + 2n
    // + t. The project name takes at most 127 and leaves at least 40 for the track name: with d =
    // 100, n is 108 and t is 40. The values are unsigned, so d must not exceed 316.
    size_t n = std::min<size_t>(127, (378 - d - 22 - 40) / 2);
    const size_t t = 378 - d - 22 - 2 * n;
    // With n at its cap of 127, t is 102 - d, so this holds for an export folder path of 39
    // characters or more.
    ASSERT_LE(t, 63u);
    const std::string name(n, 'n'), tname(t, 't');
    set_project_name(name.c_str());
    const uint64_t hat = add_track(tname.c_str());
    set_events(seq, hat);
    g_m.events.erase(g_m.events.begin()); // Bass has nothing to play
    const std::string path = export_dir() + "/" + name + "/Stems/" + name + " - Tr03 - " + tname + ".wav";
    ASSERT_EQ(path.size(), 378u);
    char copy[k_export_path];
    // Confirms the premise: the path itself can be used, but its copy name does not fit the
    // buffer. The chain must find this out early, because a Replace could not move the old file
    // aside.
    ASSERT_FALSE(export_copy_name(path.c_str(), copy, sizeof copy));
    run_chain();
    EXPECT_TRUE(g_m.renders.empty());
    EXPECT_EQ(last_message(), "Export Failed / File name too long");
}

TEST_F(ExportChain, CancelOrNoDialogRendersNothing) {
    // 0 means the dialog opened and waits, -1 that the host refused it. Neither may lead to a
    // render, because without a Replace or Keep Both answer the two old files must be left alone.
    for (int dialog_ok : {0, -1}) {
        TearDown();
        SetUp();
        export_mkdir_p((F() + "/Stems").c_str());
        write_wav(F() + "/My Song.wav", 10);
        write_wav(F() + "/Stems/My Song - Tr02 - Bass.wav", 10);
        g_m.dialog_result = dialog_ok;
        open_ready();
        press(14);
        run_ui();
        ASSERT_EQ(g_m.dialogs.size(), 1u);
        EXPECT_EQ(g_m.dialogs[0].line1, "2 files already exist");
        if (dialog_ok == 0) {
            EXPECT_TRUE(export_view_for_test().running) << "waits for the answer";
            g_m.dialogs[0].answer(1);
            run_ui();
        }
        EXPECT_TRUE(g_m.renders.empty());
        EXPECT_FALSE(export_view_for_test().running);
    }
}

TEST_F(ExportChain, ShortStemIsAWriteErrorAndItsTornFileGoes) {
    g_m.write_bytes = 0; // a bare 44-byte header
    settings_set_export(EXPORT_MIX, 0);
    run_chain();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    const xdialog& d = g_m.dialogs[0];
    EXPECT_EQ(d.title, "EXPORT FAILED");
    EXPECT_EQ(d.line1, "SD card write error.");
    EXPECT_EQ(d.line2, "Stem Tr02 not saved.");
    EXPECT_EQ(d.line3, "0 files OK.");
    EXPECT_EQ(d.b3, "OK");
    EXPECT_EQ(d.no_cancel, 1);
    // A file judged bad is removed, so that a torn stem is not later taken for a finished one.
    EXPECT_FALSE(exists(F() + "/Stems/My Song - Tr02 - Bass.wav"));
    EXPECT_FALSE(export_view_for_test().running);
}

TEST_F(ExportChain, LaterFileBelowNinetyNinePercentOfTheFirstStopsTheChain) {
    // Out of range: no size estimate, so the first file only needs 45 bytes.
    *reinterpret_cast<float*>(seq + 0x188) = 0;
    const uint64_t hat = add_track("Hat");
    set_events(seq, hat);
    settings_set_export(EXPORT_MIX, 0);
    // write_bytes counts the audio data without the 44-byte header, so the first file has
    // 1,000,000 bytes in all. It becomes the measure for later files, which need 99 % of it,
    // 990,000 bytes.
    g_m.write_bytes = 1000000 - 44;
    open_ready();
    press(14);
    run_ui();
    // The Tr02 file is written but its completion is still pending, so the next write_bytes value
    // applies to Tr03 alone.
    ASSERT_EQ(g_m.pending_done.size(), 1u);
    g_m.write_bytes = 990000 - 44 - 1; // 989,999 bytes in all
    finish_renders();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    EXPECT_EQ(g_m.dialogs[0].line2, "Stem Tr03 not saved.");
    EXPECT_EQ(g_m.dialogs[0].line3, "1 file OK.");
    EXPECT_TRUE(exists(F() + "/Stems/My Song - Tr02 - Bass.wav"));

    // Exactly 99 % passes.
    TearDown();
    SetUp();
    // A stem still lying at this name would bring up the FILE EXISTS question, and this half
    // expects no dialog at all.
    unlink((F() + "/Stems/My Song - Tr02 - Bass.wav").c_str());
    *reinterpret_cast<float*>(seq + 0x188) = 0;
    const uint64_t hat2 = add_track("Hat");
    set_events(seq, hat2);
    settings_set_export(EXPORT_MIX, 0);
    g_m.write_bytes = 1000000 - 44;
    open_ready();
    press(14);
    run_ui();
    g_m.write_bytes = 990000 - 44;
    finish_renders();
    EXPECT_TRUE(g_m.dialogs.empty());
    EXPECT_EQ(last_message(), "Export / 2 stems -> Int: Export/My Song");
}

TEST_F(ExportChain, FirstFileBelowAQuarterOfTheEstimateIsAWriteError) {
    // 8 bars at 120 BPM: 16 s, 4,233,600 bytes estimated; a quarter is 1,058,400.
    settings_set_export(EXPORT_STEMS, 0);
    // The header counts towards the size, so the file has 1,058,399 bytes, one short of the
    // quarter. The second half of the test adds that one byte and passes.
    g_m.write_bytes = 1058400 - 44 - 1;
    run_chain();
    ASSERT_EQ(g_m.dialogs.size(), 1u);
    EXPECT_EQ(g_m.dialogs[0].line2, "Mixdown not saved.");
    EXPECT_FALSE(exists(F() + "/My Song.wav"));
    TearDown();
    SetUp();
    settings_set_export(EXPORT_STEMS, 0);
    g_m.write_bytes = 1058400 - 44;
    run_chain();
    EXPECT_TRUE(g_m.dialogs.empty());
    EXPECT_EQ(last_message(), "Export / Mix -> Int: Export/My Song");
}

// A missing file is no error while its folder is there: the render is taken as silent and left out
// of the count, and the next job starts. A bare 44-byte header, in contrast, is a write error.
TEST_F(ExportChain, NoFileInAnExistingFolderIsSilentAndTheChainGoesOn) {
    g_m.write_bytes = -2;
    run_chain();
    EXPECT_EQ(g_m.renders.size(), 2u);
    EXPECT_TRUE(g_m.dialogs.empty());
    EXPECT_EQ(last_message(), "Export / Nothing to export (silent)");
}

// The failure is normally told in a dialog. When the host refuses to open one, the same failure
// goes out as a host message, which does not name the track or mixdown.
TEST_F(ExportChain, DialogRefusedFallsBackToTheHostMessage) {
    g_m.write_bytes = 0;
    g_m.dialog_result = -1;
    run_chain();
    EXPECT_EQ(last_message(), "Export Failed / Card write error. Check the SD card.");
}

TEST_F(ExportChain, FailedRenderStopsTheChainWithItsPath) {
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.renders.size(), 1u);
    log_clear();
    // The low byte of 0x102 is 2, a failed render. The wrap also passes the call on to the host's
    // own function, hence the stock count; the stop itself is seen after run_ui.
    export_done_wrap(0x1234, 0x102, 0, 1.0f); // only the status byte counts
    EXPECT_EQ(g_m.done_stock_calls, 1);
    run_ui();
    EXPECT_NE(log_text().find("export: render 1/2 failed -- chain stopped"), std::string::npos);
    EXPECT_EQ(last_message(), "Export Failed / " + F() + "/My Song.wav");
    EXPECT_FALSE(exists(F() + "/My Song.wav")) << "the failed render's file goes";
    EXPECT_FALSE(export_view_for_test().running);
    // The engine's completion after the failure takes no further step.
    finish_renders();
    EXPECT_EQ(g_m.renders.size(), 1u);
    // Other statuses, or no export running, only run stock.
    export_done_wrap(0, 2, 0, 0);
    export_done_wrap(0, 1, 0, 0);
    EXPECT_EQ(g_m.done_stock_calls, 3);
    EXPECT_TRUE((fakeui_pending() == 0));
}

// Each end belongs to the render it comes from: a failure reported after its completion is
// late and leaves the next render alone; after a failure, the completion takes no step.
TEST_F(ExportChain, ALateEndOfARenderChangesNothing) {
    struct {
        const char* name;
        bool fail_first;
        const char* line;
        const char* message;
        size_t renders;
    } cases[] = {
        {"failure after completion", false, "export: late failure of render ",
         "Export / Mix + 1 stem -> Int: Export/My Song", 2},
        {"completion after failure", true, "export: late completion of render ", nullptr, 1},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Both names must be free, or B3 would ask about old files instead of starting the first
        // render.
        unlink(mix().c_str());
        unlink(stem().c_str());
        open_ready();
        press(14);
        run_ui();
        ASSERT_EQ(g_m.pending_done.size(), 1u) << log_text();
        // Takes the completion out of the queue, so that finish_renders cannot deliver it a second
        // time and the test decides whether it comes before or after the failure.
        ui_job done = g_m.pending_done.front();
        g_m.pending_done.clear();
        if (c.fail_first) export_done_wrap(0, 2, 0, 0);
        done.invoker(done.data);
        // No run_ui lies between the two ends, so the completion has to close the render by
        // itself; otherwise this failure would still find it open and stop the chain.
        if (!c.fail_first) export_done_wrap(0, 2, 0, 0);
        finish_renders();
        EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_text();
        EXPECT_EQ(g_m.renders.size(), c.renders) << c.name;
        if (c.message) {
            EXPECT_EQ(last_message(), c.message) << c.name;
            EXPECT_TRUE(exists(stem())) << c.name;
        } else {
            ASSERT_EQ(g_m.messages.size(), 1u) << c.name; // one stop
            EXPECT_EQ(last_message(), "Export Failed / " + mix()) << c.name;
        }
        EXPECT_FALSE(export_view_for_test().running) << c.name;
    }
}

// A failure the host reports for render k after k's completion, when k's done step has already
// run: the next render waits for the host to leave render mode, so the status finds no render
// open and the next render and its file are left alone.
TEST_F(ExportChain, AFailureAfterTheCompletionLeavesTheNextRenderAlone) {
    open_ready();
    log_clear();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.pending_done.size(), 1u) << log_text();
    ui_job done = g_m.pending_done.front();
    g_m.pending_done.clear();
    done.invoker(done.data); // the completion, the host still in render mode
    run_ui();
    EXPECT_TRUE(logged("export: render 1/2: the host is still in render mode -- next render waits"))
        << log_text();
    // A page pass polls the host's mode. While the host still reads as rendering, the poll must
    // not start the stem.
    export_page_pass();
    run_ui();
    EXPECT_EQ(g_m.renders.size(), 1u) << "nothing starts while the host renders";
    // With no render open, the failure is logged as late. Had the stem already started, this
    // status would have counted as the stem's own and its file would have been removed.
    export_done_wrap(0, 2, 0, 0); // render 1's late status; the host leaves render mode
    EXPECT_TRUE(logged("export: late failure of render ")) << log_text();
    export_page_pass();
    finish_renders();
    ASSERT_EQ(g_m.renders.size(), 2u) << log_text();
    EXPECT_EQ(g_m.renders[1].path, stem());
    EXPECT_TRUE(exists(mix()));
    EXPECT_TRUE(exists(stem())) << log_text();
    EXPECT_FALSE(logged("failed -- chain stopped")) << log_text();
    EXPECT_EQ(last_message(), "Export / Mix + 1 stem -> Int: Export/My Song");
}

// The host never leaving render mode ends the chain at the render's deadline; the file already
// judged good stays.
TEST_F(ExportChain, AHostThatStaysInRenderModeStopsTheChainAndKeepsTheGoodFile) {
    int64_t now = 5000;
    // A static can be read by a lambda without captures, so the clock hook reaches this test's
    // local time through it.
    static int64_t* clock = nullptr;
    clock = &now;
    export_set_clock_for_test([] { return *clock; });
    // The completion still arrives and the mixdown is judged, but the mode stays at 0x30f9, so the
    // stem never gets its turn.
    g_m.leaves_render_mode = false;
    open_ready();
    press(14);
    finish_renders();
    EXPECT_EQ(host_mode(), 0x30f9u);
    export_page_pass();
    run_ui();
    EXPECT_EQ(g_m.renders.size(), 1u);
    EXPECT_TRUE(export_view_for_test().running);
    // The render started at 5000, so this is 1 ms past its limit of 60,000 + 10 * 16,000 ms.
    // Waiting for the host to leave render mode counts against the same deadline as the render
    // itself.
    now += 60000 + 160000 + 1; // 8 bars at 120 BPM: 16 s
    export_page_pass();
    run_ui();
    EXPECT_TRUE(logged("export: render 1/2: the host stayed in render mode -- chain stopped"))
        << log_text();
    EXPECT_EQ(last_message(), "Export Failed / Render did not finish");
    EXPECT_FALSE(export_view_for_test().running);
    EXPECT_EQ(g_m.renders.size(), 1u);
    EXPECT_TRUE(exists(mix())) << "judged good before the host was seen stuck";
    // clock points to a local of this test, so the hook has to be taken out before now goes out of
    // scope.
    export_set_clock_for_test(nullptr);
}

// Only a regular file is a render's output: a link the engine left at the name (to a file that
// would pass the size test) is a write error, and what it points to stays.
TEST_F(ExportChain, ALinkAtTheOutputNameIsAWriteError) {
    settings_set_export(EXPORT_STEMS, 0);
    open_ready();
    g_m.write_bytes = -2;
    press(14);
    run_ui();
    ASSERT_EQ(g_m.renders.size(), 1u);
    const std::string elsewhere = root.path("data/elsewhere.wav");
    write_wav(elsewhere, 16 * 44100 * 6);
    // Made after the render started, since a link already there would bring up the FILE EXISTS
    // question. Its target holds 16 s of audio, 4,233,644 bytes with the header, so a size test
    // that followed the link would accept it.
    ASSERT_EQ(symlink(elsewhere.c_str(), mix().c_str()), 0);
    finish_renders();
    EXPECT_TRUE(logged("-> WRITE ERROR")) << log_text();
    EXPECT_EQ(export_view_for_test().good_files, 0);
    EXPECT_EQ(file_size(elsewhere), 44 + 16 * 44100 * 6);
}

// Time for the tests below that let a render run out. They set it before installing test_clock and
// then move it by hand, so they need no real waiting.
int64_t g_clock_ms = 0;
int64_t test_clock() { return g_clock_ms; }

// A render that never reports back ends at its deadline (60 s plus ten times the file's length):
// the tracks are unmuted, the chain stops and B3 starts a new export.
TEST_F(ExportChain, ARenderThatNeverReportsBackEndsAtItsDeadline) {
    g_clock_ms = 1000;
    export_set_clock_for_test(test_clock);
    settings_set_export(EXPORT_MIX, 0);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.renders.size(), 1u);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(kick)[0x238], 1); // muted for Bass's stem
    g_m.pending_done.clear(); // the engine never calls back
    // 8 bars at 120 BPM: 16 s, so 60 + 160 s.
    g_clock_ms = 1000 + 220000;
    export_page_pass();
    run_ui();
    EXPECT_TRUE(export_view_for_test().running);
    // At exactly 220,000 ms the export was still running; one more millisecond ends it, so the
    // limit itself is still within the deadline.
    g_clock_ms++;
    export_page_pass();
    run_ui();
    EXPECT_TRUE(logged("export: render 1/1 did not report back -- chain stopped")) << log_text();
    EXPECT_EQ(last_message(), "Export Failed / Render did not finish");
    EXPECT_EQ(reinterpret_cast<uint8_t*>(kick)[0x238], 0);
    EXPECT_FALSE(export_view_for_test().running);
    EXPECT_FALSE(exists(stem())) << "the unjudged file goes";
    // A late completion now changes nothing; B3 works again.
    uint64_t late[2] = {1, 0};
    export_render_finished(late);
    EXPECT_TRUE(logged("export: late completion of render 1 ignored"));
    // The unjudged stem was removed, so this B3 press starts a render without asking about an old
    // file.
    open_ready();
    press(14);
    run_ui();
    EXPECT_EQ(g_m.renders.size(), 2u) << log_text();
    export_set_clock_for_test(nullptr);
}

// A track deleted while a stem rendered is not written to when the chain unmutes at the deadline;
// the others still are.
TEST_F(ExportChain, ATrackDeletedDuringTheRenderIsNotUnmuted) {
    const uint64_t snare = add_track("Snare");
    g_clock_ms = 1000;
    export_set_clock_for_test(test_clock);
    settings_set_export(EXPORT_MIX, 0);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.renders.size(), 1u);
    ASSERT_EQ(g_m.renders[0].muted, (std::vector<uint64_t>{kick, snare}));
    g_m.pending_done.clear(); // the engine never calls back
    delete_track(kick);
    // 0x5a is neither the muted value 1 nor the unmuted value 0, so a write of either to the
    // deleted track would show below.
    reinterpret_cast<uint8_t*>(kick)[0x238] = 0x5a; // freed memory, reused
    g_clock_ms = 1000 + 220001;
    export_page_pass();
    run_ui();
    EXPECT_TRUE(logged("did not report back -- chain stopped")) << log_text();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(kick)[0x238], 0x5a);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(snare)[0x238], 0);
    EXPECT_TRUE(logged("is gone -- not unmuted")) << log_text();
    export_set_clock_for_test(nullptr);
}

TEST_F(ExportChain, OtherSequenceIsSelectedFirstAndTheOldOneAfterwards) {
    const uint64_t verse = add_sequence(1, 4, "Verse");
    set_events(verse, bass);
    open_ready();
    // Row 0 chooses the sequence, here index 1. Log lines count sequences from 1, so they call it
    // sequence 2.
    export_row_step(0, 1, 0);
    ASSERT_EQ(export_view_for_test().selected, 1);
    log_clear();
    press(14);
    run_ui();
    EXPECT_EQ(g_m.selects, (std::vector<int>{1}));
    EXPECT_TRUE(g_m.renders.empty());
    EXPECT_NE(log_text().find("export: select sequence 2 (from 1), then the jobs"), std::string::npos);
    // The new sequence has to be seen in ten polls before the jobs are built, so that nothing
    // renders from the old one. Nine polls are one short; the tenth starts the chain.
    for (int i = 0; i < 9; i++) export_page_pass();
    run_ui();
    EXPECT_TRUE(g_m.renders.empty()) << "ten polls that see it";
    export_page_pass();
    finish_renders();
    ASSERT_EQ(g_m.renders.size(), 2u);
    EXPECT_EQ(g_m.renders[0].sequence, 1);
    EXPECT_EQ(g_m.renders[0].path, F() + "/My Song.wav");
    EXPECT_EQ(g_m.selects, (std::vector<int>{1, 0}));
    EXPECT_NE(log_text().find("export: back to sequence 1: ok"), std::string::npos);
}

TEST_F(ExportChain, SwitchNeverSeenStopsAfterSeventyPolls) {
    const uint64_t verse = add_sequence(1, 4, "Verse");
    set_events(verse, bass);
    g_m.switch_follows = false;
    open_ready();
    export_row_step(0, 1, 0);
    press(14);
    run_ui();
    log_clear();
    // The 70 polls make up the 2100 ms named in the log, 30 ms each. After 69 the chain is still
    // waiting and has shown no message.
    for (int i = 0; i < 69; i++) export_page_pass();
    run_ui();
    EXPECT_TRUE(g_m.messages.empty());
    export_page_pass();
    run_ui();
    EXPECT_NE(log_text().find("export: sequence switch not seen in 2100 ms -- stop"), std::string::npos);
    EXPECT_EQ(last_message(), "Export Failed / Cannot select the sequence");
    EXPECT_FALSE(export_view_for_test().running);
    EXPECT_TRUE(g_m.renders.empty());
}

TEST_F(ExportChain, SequencerWithoutItsVtableCannotSwitch) {
    const uint64_t verse = add_sequence(1, 4, "Verse");
    set_events(verse, bass);
    *reinterpret_cast<uint64_t*>(g_m.sequencer) = 0x4242;
    open_ready();
    export_row_step(0, 1, 0);
    log_clear();
    press(14);
    run_ui();
    EXPECT_TRUE(g_m.selects.empty());
    EXPECT_NE(log_text().find("export: cannot select sequence 2 (current 1, back 0)"), std::string::npos);
    EXPECT_EQ(last_message(), "Export Failed / Cannot select the sequence");
}

TEST_F(ExportChain, InitWithoutTheDoneWrapLeavesTheModuleOff) {
    export_test_start(0);
    // With this word of the host's render-done function set to 0, the wrap cannot be placed.
    fakehost_word(h, export_off::render_done, 0);
    log_clear();
    export_init(h.base);
    EXPECT_NE(log_text().find("export: done wrap failed -- Export off"), std::string::npos);
    // Without the wrap the chain would not hear of failed renders, so the whole module stays off
    // and the B3 note is left unhandled, which is the 0 below.
    EXPECT_FALSE(export_view_for_test().on);
    EXPECT_EQ(export_note(14, 127, 0), 0) << "B3 stays stock";
}

#if defined(__aarch64__)
// On AArch64 the wrap is placed for real: the host's render-done call reaches it and stock.
TEST_F(ExportChain, DoneWrapPlacedOnTheHostFunction) {
    export_test_start(0);
    export_test_threads(0);
    log_clear();
    export_init(h.base);
    EXPECT_NE(log_text().find("export: init"), std::string::npos);
    ASSERT_TRUE(export_view_for_test().on);
    open_ready();
    press(14);
    run_ui();
    ASSERT_EQ(g_m.renders.size(), 1u);
    // Calls the host function at its own address, not export_done_wrap directly, so the call has
    // to pass through the placed wrap. Status 2 must stop the chain and still reach stock exactly
    // once.
    auto host_done = reinterpret_cast<void (*)(uint64_t, uint32_t, uint64_t, float)>(
        h.base + export_off::render_done);
    host_done(0x1234, 2, 0, 0.5f);
    EXPECT_EQ(g_m.done_stock_calls, 1);
    run_ui();
    EXPECT_EQ(last_message(), "Export Failed / " + F() + "/My Song.wav");
    export_test_threads(1);
}
#endif

} // namespace
