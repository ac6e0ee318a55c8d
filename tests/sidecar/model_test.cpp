// The side file's model, its setters and the file they rewrite.
#include "files/sidecar_mod.h"
#include "peers.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises the in-memory model g_sc from both sides: setters that change it and rewrite the side
// file at once, and sidecar_read, which fills it from text. SetUp makes the data folder, turns
// storing on and names the live project, since a setter needs all three to reach storage. A change
// goes to a temporary file that is renamed over the side file; a model left without entries
// deletes the file instead. Tests count "wrote" log lines to tell a real write from a call that
// changed nothing, and reset and read again to see what storage holds.
struct Model : ::testing::Test {
    test_root root;
    std::string project, folder, side;
    void SetUp() override {
        project = root.path("data/UserContent/Song.xpj");
        folder = root.path("data/UserContent/Song_[ProjectData]");
        side = folder + "/.tandrel";
        mkdir(folder.c_str(), 0755);
        sidecar_reset_for_test(1);
        sidecar_live_for_test(project.c_str());
        log_clear();
    }
    void TearDown() override { sidecar_reset_for_test(0); }
    bool side_exists() const { return access(side.c_str(), F_OK) == 0; }
    // Counts since the last log_clear. Deleting the side file logs another line and is not
    // included.
    int writes() const { return log_count("sidecar: wrote "); }
    // Reads a side file of the given text into a reset model, as a load does.
    void load_text(const std::string& text) {
        write_file(side, text);
        // The model is emptied before the read because the reader adds to what is there, and the
        // log is cleared so that it holds the reader's own lines.
        sidecar_model_reset(g_sc);
        log_clear();
        sidecar_read(project.c_str());
    }
};

TEST_F(Model, FileNameRule) {
    struct {
        // A name needs at least one character before the ending, and the ending is compared with
        // its case.
        const char* path;
        const char* side; // null: does not qualify
    } cases[] = {
        {"a.xpj", "a_[ProjectData]/.tandrel"},
        {"/x/My Song.xpj", "/x/My Song_[ProjectData]/.tandrel"},
        {".xpj", nullptr},
        {"a.XPJ", nullptr},
        {"a.xpjx", nullptr},
        {"", nullptr},
    };
    char out[k_sidecar_path];
    for (const auto& c : cases) {
        EXPECT_EQ(sidecar_file_name(c.path, out), c.side ? 1 : 0) << c.path;
        if (c.side) { EXPECT_STREQ(out, c.side); }
    }
    // The side-file name must stay below 1024 characters.
    // 1004 characters give a side-file name of 1023.
    std::string lng = "/" + std::string(999, 'a') + ".xpj";
    // Dropping the 4-character ending leaves 1000; the folder suffix adds 14 and the file name 9,
    // which makes 1023. One more letter gives 1024 and is refused.
    EXPECT_EQ(sidecar_file_name(lng.c_str(), out), 1) << lng.size();
    EXPECT_EQ(strlen(out), 1023u);
    lng.insert(1, "a");
    EXPECT_EQ(sidecar_file_name(lng.c_str(), out), 0);
}

TEST_F(Model, OneLetterProjectAndRefusedPaths) {
    // The shortest name that still qualifies, one character before the ending.
    const std::string p = root.path("data/UserContent/b.xpj");
    mkdir(root.path("data/UserContent/b_[ProjectData]").c_str(), 0755);
    sidecar_live_for_test(p.c_str());
    sidecar_set_kfx(-1);
    EXPECT_EQ(read_file(root.path("data/UserContent/b_[ProjectData]/.tandrel")), "v=1\nkfx=off\n");
    for (const char* bad : {"data/UserContent/c.XPJ", "data/UserContent/c.xp"}) {
        log_clear();
        const std::string q = root.path(bad);
        // A path that gets no side file counts as done, not as a failure, so the result is 1 and
        // the log explains it.
        EXPECT_EQ(sidecar_write(q.c_str()), 1);
        EXPECT_EQ(log_text(), "sidecar: no project file for '" + q + "', not written\n");
    }
    EXPECT_EQ(sidecar_write(".xpj"), 1);
}

TEST_F(Model, KnobFxOffAloneThenAbsentDeletesTheFile) {
    sidecar_set_kfx(-1);
    EXPECT_EQ(read_file(side), "v=1\nkfx=off\n");
    EXPECT_EQ(writes(), 1);
    sidecar_set_kfx(-1); // already stored
    EXPECT_EQ(writes(), 1);
    // -2 means no entry, while -1 is a stored "off". Removing the last entry deletes the file
    // instead of leaving one with just the version line.
    sidecar_set_kfx(-2);
    EXPECT_FALSE(side_exists());
    EXPECT_EQ(log_count("sidecar: " + side + " deleted (no entries)\n"), 1);
    EXPECT_FALSE(access((side + ".new").c_str(), F_OK) == 0);
}

TEST_F(Model, WrittenFileReadsBackAsTheSameModel) {
    // The file has no word for 5 and holds "hidden", which reads back as 7.
    sidecar_set_kfx(5);
    // Rows 1, 2 and 3 are padfx, flexbeat and colorcomp in the file; 0 is written as off, 1 as
    // insert and 2 as hidden. They are set before the records because a later change of row or kfx
    // can drop a record.
    sidecar_set_row(1, 1);
    sidecar_set_row(2, 0);
    sidecar_set_row(3, 2);
    sidecar_fx_record r{};
    r.row = 12;
    r.enable = 0;
    r.count = 3;
    // 0.1 has no exact binary form, the second is tiny and negative, and the third is the largest
    // finite float. Writing too few digits would change them on the way back.
    r.params[0] = 0.1f;
    r.params[1] = -1e-20f;
    r.params[2] = 3.4028235e38f;
    sidecar_set_fx(0, &r);
    r.row = 4; // the Color Comp record's row is never written
    r.enable = 1;
    r.count = 64;
    for (int i = 0; i < 64; i++) r.params[i] = 1.0f / (float)(i + 3);
    sidecar_set_fx(1, &r);
    // The track holds a dot and the name holds an equals sign, so the reader has to take the pad
    // number after the last dot of the key and end the key at the first equals sign.
    EXPECT_EQ(sidecar_set_padname("Kick.Drum", 12, "Snare = top"), 1);
    EXPECT_EQ(sidecar_set_padname("Track 1", 0, "A"), 1);
    EXPECT_EQ(sidecar_set_midich("Track 1", 17), 1);
    EXPECT_EQ(sidecar_set_mutegrp("Track 1", 8), 1);
    EXPECT_EQ(sidecar_set_mutegrp("Kick.Drum", 2), 1);
    EXPECT_EQ(sidecar_set_submixgrp(8, 3), 1);
    sidecar_keep_line("future=thing\n", 13);
    ASSERT_TRUE(sidecar_write(project.c_str()));

    const std::string text = read_file(side);
    // rfind with position 0 can match just at the start, so this checks the opening lines and
    // their order.
    EXPECT_EQ(text.rfind("v=1\nkfx=hidden\npadfx=insert\nflexbeat=off\ncolorcomp=hidden\n"
                         "kfx.fx=12\nkfx.en=0\nkfx.p0=",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("colorcomp.fx"), std::string::npos);
    EXPECT_NE(text.find("padname.Kick.Drum.12=Snare = top\npadname.Track 1.0=A\n"
                        "midich.Track 1=17\nmutegrp.Track 1=8\nmutegrp.Kick.Drum=2\n"
                        "submixgrp.8=3\nfuture=thing\n"),
              std::string::npos)
        << text;

    sidecar_state before = g_sc;
    sidecar_model_reset(g_sc);
    sidecar_read(project.c_str());
    EXPECT_EQ(g_sc.kfx, 7);
    EXPECT_EQ(g_sc.fx[1].row, -1);
    // Two fields are known to change on the way through the file: kfx 5 comes back as 7, and the
    // unwritten Color Comp row as -1. They are adjusted in the saved copy so that the byte
    // comparison covers the rest.
    before.kfx = 7;
    before.fx[1].row = -1;
    EXPECT_EQ(memcmp(&before, &g_sc, sizeof g_sc), 0) << "floats, names and tables come back exact";
}

TEST_F(Model, ReaderAcceptsAndRefusesLineByLine) {
    struct {
        // One text with good and bad lines mixed, so it also shows that a refused line does not
        // stop the lines after it. A carriage return before the line feed is dropped, but a space
        // after a number makes the line bad. Lines without a key or without a value are skipped
        // without a log line.
        const char* line;
        const char* log; // the line's own log text, empty for none
    } cases[] = {
        {"padname.Kick.Drum.12=Hat\n", ""},
        {"padname.Kick.128=x\n", "sidecar: bad or too many padname line, ignored: padname.Kick.128=x\n"},
        {"padname.Kick.=x\n", "sidecar: bad or too many padname line, ignored: padname.Kick.=x\n"},
        {"padname..5=x\n", "sidecar: bad or too many padname line, ignored: padname..5=x\n"},
        {"padname.Kick.5=\n", "sidecar: bad or too many padname line, ignored: padname.Kick.5=\n"},
        {"padname.Kick5=x\n", "sidecar: bad or too many padname line, ignored: padname.Kick5=x\n"},
        {"midich.Bass=17\n", ""},
        {"midich.Bass=18\n", "sidecar: bad or too many track line, ignored: midich.Bass=18\n"},
        {"mutegrp.Bass=0\n", "sidecar: bad or too many track line, ignored: mutegrp.Bass=0\n"},
        {"mutegrp.Bass=3 \n", "sidecar: bad or too many track line, ignored: mutegrp.Bass=3 \n"},
        {"mutegrp.Bass=\n", "sidecar: bad or too many track line, ignored: mutegrp.Bass=\n"},
        {"mutegrp.Bass=4\r\n", ""},
        {"submixgrp.3=4\n", ""},
        {"submixgrp.9=1\n", "sidecar: bad submixgrp line, ignored: submixgrp.9=1\n"},
        {"padfx=insert\n", ""},
        {"flexbeat=on\n", "sidecar: bad flexbeat=on, ignored\n"},
        {"kfx=4\n", "sidecar: bad kfx=4, ignored\n"},
        {"kfx.p70=1\n", "sidecar: bad kfx.p70, ignored\n"},
        {"kfx.px=1\n", "sidecar: bad kfx.px, ignored\n"},
        {"colorcomp.en=0\n", ""},
        {"kfx.p5=2.5\n", ""},
        {"v=1\n", ""},
        {"nokey\n", ""},
        {"empty=\n", ""},
        {"other=value\n", ""},
        {"submixgrp.2=7", ""}, // the last line, without its line feed
    };
    std::string text;
    for (const auto& c : cases) text += c.line;
    load_text(text);
    const std::string log = log_text();
    for (const auto& c : cases)
        if (c.log[0]) { EXPECT_NE(log.find(c.log), std::string::npos) << c.line; }
    // The 14 are five padname, four track, one submixgrp, one flexbeat and three kfx lines.
    // Counting them catches a line that is refused without being expected.
    EXPECT_EQ(log_count(", ignored"), 14) << log;

    ASSERT_EQ(g_sc.padname_count, 1);
    EXPECT_STREQ(g_sc.padnames[0].track, "Kick.Drum");
    EXPECT_EQ(g_sc.padnames[0].pad, 12);
    EXPECT_STREQ(sidecar_padname("Kick.Drum", 12), "Hat");
    EXPECT_EQ(sidecar_midich("Bass"), 17);
    EXPECT_EQ(sidecar_mutegrp("Bass"), 4);
    EXPECT_EQ(sidecar_submixgrp(3), 4);
    EXPECT_EQ(sidecar_submixgrp(2), 7);
    EXPECT_EQ(sidecar_row(1), 1);
    // The refused flexbeat=on leaves the row absent and does not fall back to some default word.
    EXPECT_EQ(sidecar_row(2), -2);
    EXPECT_EQ(sidecar_kfx(), -2);
    const sidecar_fx_record* k = sidecar_fx(0);
    ASSERT_NE(k, nullptr);
    // kfx.p5 alone created this record, so its row is unknown (-1), it counts as enabled, and the
    // five parameters before it are filled with 0.
    EXPECT_EQ(k->row, -1);
    EXPECT_EQ(k->enable, 1);
    EXPECT_EQ(k->count, 6);
    for (int i = 0; i < 5; i++) EXPECT_EQ(k->params[i], 0.0f);
    EXPECT_EQ(k->params[5], 2.5f);
    ASSERT_NE(sidecar_fx(1), nullptr);
    EXPECT_EQ(sidecar_fx(1)->enable, 0);
    EXPECT_EQ(sidecar_fx(2), nullptr);
    // Of the lines without a known key, this one has both a key and a value and is kept as text
    // for the next write.
    EXPECT_EQ(std::string(g_sc.kept, (size_t)g_sc.kept_len), "other=value\n");
    EXPECT_EQ(log_count("sidecar: load " + project + " -> kfx -2, rows 1 -2 -2, 12 bytes of other keys\n"), 1);
}

TEST_F(Model, KnobFxWordsAndLaterLinesWin) {
    load_text("kfx=hidden\n");
    EXPECT_EQ(sidecar_kfx(), 7);
    sidecar_write(project.c_str());
    EXPECT_EQ(read_file(side), "v=1\nkfx=hidden\n");
    // A repeated key replaces the earlier value. midich and mutegrp of one track share a table
    // entry, so changing one leaves the other alone and track_count stays 1.
    load_text("kfx=2\nkfx=off\nmidich.T=3\nmutegrp.T=5\nmidich.T=4\npadfx=off\npadfx=hidden\n");
    EXPECT_EQ(sidecar_kfx(), -1);
    EXPECT_EQ(sidecar_midich("T"), 4);
    EXPECT_EQ(sidecar_mutegrp("T"), 5);
    EXPECT_EQ(sidecar_row(1), 2);
    EXPECT_EQ(g_sc.track_count, 1);
}

TEST_F(Model, LongLinesAreDroppedWhole) {
    // Lines of 254, 255 and 300 characters before their line feeds.
    const std::string l254 = "a1=" + std::string(251, 'x'), l255 = "a2=" + std::string(252, 'y'),
                      l300 = "a3=" + std::string(297, 'z');
    load_text(l254 + "\n" + l255 + "\n" + l300 + "\nb=1\n");
    // 254 characters fit with their line feed and 255 do not. A long line is skipped to its end,
    // so its tail is not taken for a new line and b=1 still counts.
    EXPECT_EQ(log_count("sidecar: line too long, dropped\n"), 2);
    const std::string kept(g_sc.kept, (size_t)g_sc.kept_len);
    EXPECT_EQ(kept, l254 + "\nb=1\n") << "the kept line is whole, though its value parsed at 31";
}

TEST_F(Model, TrackTableFullInReaderAndSetter) {
    std::string text;
    // T0 to T15 fill the 16 entries and T16 is refused. The mutegrp line after it still works,
    // because T3 already has an entry.
    for (int i = 0; i < 17; i++) text += "midich.T" + std::to_string(i) + "=1\n";
    text += "mutegrp.T3=2\n";
    load_text(text);
    EXPECT_EQ(g_sc.track_count, 16);
    EXPECT_EQ(log_count("sidecar: bad or too many track line, ignored: midich.T16=1\n"), 1);
    EXPECT_EQ(sidecar_mutegrp("T3"), 2);
    log_clear();
    EXPECT_EQ(sidecar_set_midich("New", 2), 0);
    EXPECT_EQ(log_text(), "sidecar: 16 track entries, no room\n");
    // A full table refuses new tracks; changing one that is there needs no room.
    EXPECT_EQ(sidecar_set_midich("T5", 2), 1);
    EXPECT_EQ(sidecar_midich("T5"), 2);
}

TEST_F(Model, TrackValuesComeAndGo) {
    // 0 means no channel. Clearing what is not there succeeds and writes nothing.
    EXPECT_EQ(sidecar_set_midich("Bass", 0), 1);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(sidecar_set_midich("Bass", 5), 1);
    EXPECT_EQ(read_file(side), "v=1\nmidich.Bass=5\n");
    EXPECT_EQ(sidecar_set_midich("Bass", 5), 1);
    EXPECT_EQ(writes(), 1);
    // The entry goes when its last value is cleared, and as it was the last thing in the model,
    // the file goes with it.
    EXPECT_EQ(sidecar_set_midich("Bass", 0), 1);
    EXPECT_EQ(g_sc.track_count, 0);
    EXPECT_FALSE(side_exists());

    struct {
        const char* track;
        int value;
        int mutegrp; // 1 the mutegrp setter, 0 midich
    } refused[] = {{"", 1, 0},   {"a=b", 1, 0}, {"a\rb", 1, 1}, {"x", 18, 0},
                   {"x", -1, 1}, {"x", 9, 1},   {nullptr, 1, 0}};
    for (const auto& r : refused) {
        log_clear();
        EXPECT_EQ(r.mutegrp ? sidecar_set_mutegrp(r.track, r.value) : sidecar_set_midich(r.track, r.value), 0);
        const std::string want = std::string("sidecar: ") + (r.mutegrp ? "mutegrp" : "midich") +
                                 " of '" + (r.track ? r.track : "") + "' = " +
                                 std::to_string(r.value) + " not stored (on 1 busy 0)\n";
        EXPECT_EQ(log_text(), want);
    }
    // 63 characters is the longest track name accepted. A longer one is refused and not cut, as
    // cutting could make two tracks share an entry.
    std::string n63(63, 'n');
    EXPECT_EQ(sidecar_set_mutegrp(n63.c_str(), 1), 1);
    EXPECT_EQ(sidecar_set_mutegrp((n63 + "n").c_str(), 1), 0);
}

TEST_F(Model, SettersRefuseWhileOffOrBusy) {
    for (int busy : {0, 1}) {
        // The reset takes the on flag, so the first round is off and not busy and the second is on
        // and busy. Either state alone must stop a store.
        sidecar_reset_for_test(busy);
        sidecar_live_for_test(project.c_str());
        if (busy) g_sc_busy.store(1);
        log_clear();
        // kfx, row and record setters refuse without a log line, so the expected log names just
        // the three stores that return a result.
        sidecar_set_kfx(1);
        sidecar_set_row(1, 1);
        sidecar_fx_record r{};
        sidecar_set_fx(0, &r);
        EXPECT_EQ(sidecar_set_padname("T", 1, "x"), 0);
        EXPECT_EQ(sidecar_set_midich("T", 1), 0);
        EXPECT_EQ(sidecar_set_submixgrp(1, 1), 0);
        const std::string flags = "(on " + std::to_string(busy) + " busy " + std::to_string(busy) + ")\n";
        EXPECT_EQ(log_text(), "sidecar: pad name of 'T' pad 1 not stored " + flags +
                                  "sidecar: midich of 'T' = 1 not stored " + flags +
                                  "sidecar: submixgrp 1 = 1 not stored " + flags);
        EXPECT_EQ(sidecar_kfx(), -2);
        EXPECT_EQ(sidecar_row(1), -2);
        EXPECT_EQ(sidecar_fx(0), nullptr);
        EXPECT_FALSE(side_exists());
    }
}

TEST_F(Model, RecordsAndTheirAbsentMarks) {
    sidecar_fx_record r{};
    r.row = 2;
    r.enable = 1;
    r.count = 99; // clamped
    sidecar_set_fx(0, &r);
    ASSERT_NE(sidecar_fx(0), nullptr);
    EXPECT_EQ(sidecar_fx(0)->count, 64);
    // The stored record was clamped from 99 to 64, so this one equals it and causes no second
    // write.
    r.count = 64;
    sidecar_set_fx(0, &r);
    EXPECT_EQ(writes(), 1) << "an equal record writes nothing";
    // The last parameter inside the count; a comparison that stopped short of it would miss the
    // change.
    r.params[63] = 1;
    sidecar_set_fx(0, &r);
    EXPECT_EQ(writes(), 2);
    sidecar_set_kfx(7);
    EXPECT_NE(sidecar_fx(0), nullptr) << "hidden keeps the record";
    // The record describes a hidden effect, so moving kfx from 7 to 3 makes it meaningless and
    // drops it.
    sidecar_set_kfx(3);
    EXPECT_EQ(sidecar_fx(0), nullptr) << "a slot on a row has no hidden record";

    sidecar_set_fx(1, &r);
    // Row 3 goes with record 1: hidden (2) keeps it and insert (1) drops it.
    sidecar_set_row(3, 2);
    EXPECT_NE(sidecar_fx(1), nullptr);
    sidecar_set_row(3, 1);
    EXPECT_EQ(sidecar_fx(1), nullptr);
    sidecar_set_fx(1, &r);
    sidecar_set_fx(1, nullptr);
    EXPECT_EQ(sidecar_fx(1), nullptr);
    const int w = writes();
    // Clearing an absent record, a row index of 0 and a row value of 3 are all ignored, so the
    // write count must not move.
    sidecar_set_fx(1, nullptr);
    sidecar_set_row(0, 1);
    sidecar_set_row(1, 3);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(sidecar_row(0), -2);
    EXPECT_EQ(sidecar_row(4), -2);
}

TEST_F(Model, PadNames) {
    EXPECT_EQ(sidecar_set_padname("T", 3, "Kick"), 1);
    // Storing an equal name succeeds without a write.
    EXPECT_EQ(sidecar_set_padname("T", 3, "Kick"), 1);
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(sidecar_set_padname("T", 4, nullptr), 1);
    EXPECT_EQ(sidecar_set_padname("T", 4, ""), 1);
    EXPECT_EQ(writes(), 1) << "clearing a name that is not there writes nothing";
    EXPECT_EQ(sidecar_set_padname("T", 3, "Snare"), 1);
    EXPECT_STREQ(sidecar_padname("T", 3), "Snare");
    EXPECT_EQ(sidecar_padname("t", 3), nullptr);
    EXPECT_EQ(sidecar_padname(nullptr, 3), nullptr);
    EXPECT_EQ(sidecar_set_padname("T", 3, ""), 1);
    EXPECT_EQ(sidecar_padname("T", 3), nullptr);
    EXPECT_FALSE(side_exists());

    // Tracks T0 to T3 with 128 pads each fill all 512 entries.
    for (int p = 0; p < 512; p++)
        ASSERT_EQ(sidecar_set_padname(("T" + std::to_string(p / 128)).c_str(), p % 128, "n"), 1);
    log_clear();
    EXPECT_EQ(sidecar_set_padname("U", 0, "x"), 0);
    EXPECT_EQ(log_text(), "sidecar: 512 pad names, no room\n");
    // Replacing a name reuses its entry, so it works in a full table.
    EXPECT_EQ(sidecar_set_padname("T2", 5, "changed"), 1);
    EXPECT_STREQ(sidecar_padname("T2", 5), "changed");

    std::string n31(31, 'n');
    struct {
        const char* track;
        int pad;
        std::string name;
    } refused[] = {{"T", 128, "x"}, {"T", -1, "x"}, {"", 1, "x"},
                   {"T", 1, n31 + "n"}, {"T", 1, "a\nb"}, {"a=b", 1, "x"}};
    for (const auto& r : refused)
        EXPECT_EQ(sidecar_set_padname(r.track, r.pad, r.name.c_str()), 0) << r.track << r.pad;
    EXPECT_EQ(sidecar_set_padname("T0", 1, n31.c_str()), 1);
    // The reader ends the key at the first equals sign, so one in the name does no harm, whereas
    // one in a track name would cut the key short.
    EXPECT_EQ(sidecar_set_padname("T0", 2, "a=b"), 1) << "a name may hold =";
}

// A rename onto a track that only had stale pad names (the renamed one had none) still rewrites
// the file: the next load must not bring them back.
TEST_F(Model, RenameThatOnlyDropsStaleNamesRewritesTheFile) {
    sidecar_set_padname("New", 1, "stale");
    sidecar_set_padname("Keep", 2, "k");
    sidecar_padname_rekey("Old", "New");
    EXPECT_EQ(sidecar_padname("New", 1), nullptr);
    // Emptying the model and reading the file back shows what storage holds. Checking memory alone
    // would pass even if the file still had the stale name.
    sidecar_model_reset(g_sc);
    sidecar_read(project.c_str());
    EXPECT_EQ(sidecar_padname("New", 1), nullptr) << read_file(side);
    EXPECT_STREQ(sidecar_padname("Keep", 2), "k");
}

TEST_F(Model, RenameDropAndCopyOfPadNames) {
    sidecar_set_padname("Old", 1, "a");
    sidecar_set_padname("Old", 2, "b");
    // The target already has a name on pad 1 and a channel of its own. Both must give way to what
    // the renamed track brings.
    sidecar_set_padname("New", 1, "stale");
    sidecar_set_midich("Old", 3);
    sidecar_set_midich("New", 9);
    log_clear();
    sidecar_padname_rekey("Old", "New");
    EXPECT_NE(log_text().find("sidecar: pad names 'Old' -> 'New': 4\n"), std::string::npos)
        << log_text();
    EXPECT_EQ(sidecar_midich("New"), 3);
    EXPECT_EQ(sidecar_midich("Old"), 0);
    EXPECT_STREQ(sidecar_padname("New", 1), "a");
    EXPECT_STREQ(sidecar_padname("New", 2), "b");
    EXPECT_EQ(g_sc.padname_count, 2);
    // The two tracks' entries become one; a second entry for "New" would leave it open which
    // channel applies.
    EXPECT_EQ(g_sc.track_count, 1);
    log_clear();
    sidecar_padname_rekey("Gone", "Other");
    EXPECT_EQ(log_text(), "sidecar: pad names 'Gone' -> 'Other': 0\n");
    // Renaming a track to itself, to an empty or malformed name, or from null is ignored, and the
    // log stays as it was.
    sidecar_padname_rekey("New", "New");
    sidecar_padname_rekey("New", "");
    sidecar_padname_rekey("New", "a=b");
    sidecar_padname_rekey(nullptr, "x");
    EXPECT_EQ(log_text(), "sidecar: pad names 'Gone' -> 'Other': 0\n");

    sidecar_pad_mask m{{(1ull << 1), 0}};
    sidecar_set_padname("New", 100, "c");
    sidecar_set_padname("Dst", 1, "old");
    // The mask has one bit per pad in two 64-bit words, so pad 100 is bit 36 of the second word.
    m.w[1] = 1ull << (100 - 64);
    log_clear();
    sidecar_padname_copy("New", "Dst", &m);
    EXPECT_NE(log_text().find("sidecar: 2 pad names 'New' -> 'Dst' copied\n"), std::string::npos);
    // A pad in the mask overwrites the target's own name, here "old".
    EXPECT_STREQ(sidecar_padname("Dst", 1), "a");
    EXPECT_STREQ(sidecar_padname("Dst", 100), "c");
    EXPECT_EQ(sidecar_padname("Dst", 2), nullptr) << "pad 2 is not in the mask";
    sidecar_padname_copy("New", "New", &m);
    sidecar_padname_copy("New", "", &m);

    log_clear();
    sidecar_padname_drop("New");
    // One more than the three names on pads 1, 2 and 100; the track also holds a midich value at
    // this point.
    EXPECT_NE(log_text().find("sidecar: 4 pad names of 'New' dropped\n"), std::string::npos)
        << log_text();
    EXPECT_EQ(sidecar_padname("New", 1), nullptr);
    EXPECT_STREQ(sidecar_padname("Dst", 1), "a");
    log_clear();
    sidecar_padname_drop("New");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Model, CopyStopsWhenTheTableIsFull) {
    for (int p = 0; p < 128; p++) sidecar_set_padname("Src", p, "s");
    // 128 names of Src and 383 others make 511, which leaves a single free entry.
    for (int i = 0; i < 383; i++)
        sidecar_set_padname(("F" + std::to_string(i / 128)).c_str(), i % 128, "f");
    ASSERT_EQ(g_sc.padname_count, 511);
    sidecar_pad_mask all{{~0ull, ~0ull}};
    log_clear();
    sidecar_padname_copy("Src", "Dst", &all);
    // Pad 0 takes the last entry and the next pad finds no room. The copy stops there, logs that
    // once, and writes the file a single time with the name that did fit.
    EXPECT_EQ(log_text(), "sidecar: 512 pad names, no room\nsidecar: wrote " + side +
                              " (kfx -2, rows -2 -2 -2, params -1 -1, pad names 512, midich 0)\n"
                              "sidecar: 1 pad names 'Src' -> 'Dst' copied\n");
}

TEST_F(Model, KeptLinesHaveRoomFor512Bytes) {
    std::string l(99, 'k');
    l[0] = 'q';
    l[1] = '=';
    // Five lines of 99 characters and a line feed use 500 bytes.
    for (int i = 0; i < 5; i++) sidecar_keep_line((l + "\n").c_str(), 100);
    // A line given without its line feed gets one, so 5 characters take 6 bytes and the total is
    // 506.
    sidecar_keep_line("abc=1", 5);
    EXPECT_EQ(g_sc.kept_len, 506);
    log_clear();
    // With its line feed this needs 9 bytes and just 6 are left. The whole line is dropped, as
    // half a line would be written back as a different one.
    sidecar_keep_line("abcdef=1", 8);
    EXPECT_EQ(log_text(), "sidecar: no space, dropped line: abcdef=1\n");
    sidecar_keep_line("x=12\n", 5);
    EXPECT_EQ(g_sc.kept_len, 511);
    // An empty line costs its line feed alone, which fills the buffer to exactly 512.
    sidecar_keep_line("", 0);
    EXPECT_EQ(g_sc.kept_len, 512);
    EXPECT_EQ(g_sc.kept[511], '\n');
}

TEST_F(Model, WriteFailures) {
    // No data folder: the temporary file cannot be made; the value stays and dirty is set.
    rmdir(folder.c_str());
    log_clear();
    sidecar_set_midich("T", 2);
    EXPECT_EQ(log_text(), "sidecar: cannot write " + side + ".new yet\n");
    EXPECT_EQ(sidecar_dirty_for_test(), 1);
    EXPECT_EQ(sidecar_midich("T"), 2);

    // The rename fails (a folder sits at the side file's name): the temporary file goes, the old
    // state of storage is kept, and dirty is set so that the next save writes it.
    mkdir(folder.c_str(), 0755);
    mkdir(side.c_str(), 0755);
    // A file inside keeps the folder from being empty, so it cannot be removed or replaced, and
    // finding it later shows that nothing was cleared out of the way.
    write_file(side + "/keep", "x");
    log_clear();
    sidecar_set_midich("T", 3);
    EXPECT_EQ(log_text(), "sidecar: write " + side + " failed\n");
    EXPECT_EQ(sidecar_dirty_for_test(), 1);
    // -1 tells a write that started and could not finish from the 1 returned when there is nothing
    // left to do.
    EXPECT_EQ(sidecar_write(project.c_str()), -1);
    EXPECT_NE(access((side + ".new").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(side + "/keep"), "x");

    // Emptied, the model's file must go; it cannot while the folder is there.
    log_clear();
    sidecar_set_midich("T", 0);
    // Removing a folder as if it were a file fails with this system message on Linux.
    EXPECT_EQ(log_text(), "sidecar: delete " + side + " failed: Is a directory\n");
    EXPECT_EQ(sidecar_dirty_for_test(), 1);
    EXPECT_EQ(read_file(side + "/keep"), "x");
    // Nothing to delete is no failure.
    unlink((side + "/keep").c_str());
    rmdir(side.c_str());
    // The file the empty model wants gone is already missing, which counts as success.
    EXPECT_EQ(sidecar_write(project.c_str()), 1);
}

TEST_F(Model, ALinkAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = root.path("data/victim");
    write_file(victim, "precious");
    // If the temporary file were opened through this link, the text would land in the other file
    // and overwrite it.
    ASSERT_EQ(symlink(victim.c_str(), (side + ".new").c_str()), 0);
    write_file(side + ".new.x", ""); // unrelated neighbour
    sidecar_set_submixgrp(2, 5);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(side), "v=1\nsubmixgrp.2=5\n");
    struct stat st;
    // lstat looks at the name itself, so a leftover link would be found even if its target were
    // gone.
    EXPECT_NE(lstat((side + ".new").c_str(), &st), 0);
}

} // namespace
