// The project save, New and load wraps over a small host: a project-file object, and stock
// functions that record what they were asked.
#include "core/patch.h"
#include "fakehost.h"
#include "files/sidecar_mod.h"
#include "peers.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The host's load record: the list of load errors first.
struct load_result {
    // Load errors exist when end differs from begin; the tests expect cap to come back untouched.
    // At 24 bytes the record is too big for result registers on AArch64, so the caller passes the
    // address of its return slot.
    uint64_t begin, end, cap;
};
using load_fn = load_result (*)(uint64_t object, uint64_t path);
using save_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using new_fn = void (*)(uint64_t);

// The hooks take a path as the address of a string object whose first word points to the text, so
// a test passes the address of this struct and not the text itself.
struct host_str {
    const char* text;
};

// Stands in for the host's project-file object. SetUp links offset 0x50 to g_record, whose offset
// 0xa8 points to the live path in g_live; the wraps learn the live file by following these two
// pointers.
alignas(16) uint8_t g_file_obj[0x100];
alignas(16) uint8_t g_record[0x100];
char g_live[1024];
// What the stock save returns, with bit 0 meaning saved. Tests put other bits in it to see that
// the wrap drops them.
uint64_t g_save_result = 1;
int g_load_errors = 0;
bool g_load_makes_new = false;

// memcpy stores the word without an aliasing or alignment problem, since the targets are plain
// byte arrays.
void put64(void* at, uint64_t v) { memcpy(at, &v, 8); }

// Records just the three trailing arguments, which shows that the wrap passes them on in order.
// The raw result goes back, so any masking seen by a test was done by the wrap.
uint64_t fake_save(uint64_t, uint64_t, uint64_t a, uint64_t b, uint64_t c) {
    peer_calls().push_back("save(" + std::to_string(a) + "," + std::to_string(b) + "," +
                           std::to_string(c) + ")");
    return g_save_result;
}
// Notes the busy flag as it is while the stock New runs, which a check after the return could not
// see.
void fake_new(uint64_t obj) {
    peer_calls().push_back("new(busy " + std::to_string(sidecar_busy()) + ")");
    (void)obj;
}
// Tries a store before it records itself, so the call text carries both the busy flag and the
// refused or accepted result. With g_load_makes_new set it then enters the wrapped New from inside
// the load, nesting one wrap in the other.
load_result fake_load(uint64_t obj, uint64_t) {
    // Other modules asking to store meanwhile change nothing.
    const int stored = sidecar_set_midich("During", 4);
    peer_calls().push_back("load(busy " + std::to_string(sidecar_busy()) + ", stored " +
                           std::to_string(stored) + ")");
    // The host's answer to a failed load: a new project, through the wrapped New.
    if (g_load_makes_new) sidecar_new_hook(obj);
    load_result r{0x1000, 0x1000, 0x77};
    // One pretend error: end becomes 0x1040 while begin stays 0x1000, so the list is not empty.
    if (g_load_errors) r.end += 0x40;
    return r;
}

fake_host& host() {
    // Made on first use and shared by the tests that call the hooks directly. Tests that run
    // sidecar_init make their own host, because placing a wrap rewrites the entry words.
    static fake_host h = fakehost_create();
    return h;
}

// Calling through load_fn makes the compiler provide the return slot for the 24-byte record, as
// the host's own caller does.
load_fn load_hook() { return reinterpret_cast<load_fn>(reinterpret_cast<void*>(&sidecar_load_hook)); }

// Calls the wraps directly over stock functions that only record. A call goes from the fixture's
// save or load into the wrap, on to the peers and the fake stock function, and then to the side
// file. Tests read the result in four places: the order in peer_calls, the log, the model's
// getters and the files beside the live project and beside `other`.
struct Hooks : ::testing::Test {
    test_root root;
    std::string live, live_side, other, other_side;
    void SetUp() override {
        fake_host& h = host();
        fakehost_fn(h, sidecar_off::save, fake_save);
        fakehost_fn(h, sidecar_off::new_project, fake_new);
        fakehost_fn(h, sidecar_off::load, fake_load);
        // The reset with 0 leaves storing off and the attach after it turns it on. In the other
        // order the setters in these tests would refuse.
        sidecar_reset_for_test(0);
        sidecar_attach_for_test(h.base);
        live = root.path("data/TempProjects/Temp-Project.xpj");
        mkdir(root.path("data/TempProjects/Temp-Project_[ProjectData]").c_str(), 0755);
        live_side = root.path("data/TempProjects/Temp-Project_[ProjectData]/.tandrel");
        other = root.path("data/UserContent/Beat.xpj");
        mkdir(root.path("data/UserContent/Beat_[ProjectData]").c_str(), 0755);
        other_side = root.path("data/UserContent/Beat_[ProjectData]/.tandrel");
        memset(g_file_obj, 0, sizeof g_file_obj);
        memset(g_record, 0, sizeof g_record);
        snprintf(g_live, sizeof g_live, "%s", live.c_str());
        // The chain from object to record to live path is rebuilt after the two blocks are zeroed,
        // so nothing from an earlier test remains in them.
        put64(g_file_obj + 0x50, (uint64_t)g_record);
        put64(g_record + 0xa8, (uint64_t)g_live);
        // An arbitrary project value at offset 0x90, read back through sidecar_project() after a
        // load.
        put64(g_file_obj + 0x90, 0xabcdef0123ull);
        g_save_result = 1;
        g_load_errors = 0;
        g_load_makes_new = false;
        // This number turns up as tc_end(42), which shows that the step after the save receives
        // it.
        g_peer_tc = 42;
        peer_calls().clear();
        log_clear();
    }
    void TearDown() override { sidecar_reset_for_test(0); }
    uint64_t obj() const { return (uint64_t)g_file_obj; }
    // 1, 2 and 3 are the trailing arguments the stock save must see, hence save(1,2,3) in the
    // expected call lists.
    uint64_t save(const host_str& target) {
        return sidecar_save_hook(obj(), (uint64_t)&target, 1, 2, 3);
    }
    load_result load(const std::string& path) {
        // Points into the caller's string, which outlives the call.
        host_str s{path.c_str()};
        return load_hook()(obj(), (uint64_t)&s);
    }
    bool has(const std::string& text) const { return log_text().find(text) != std::string::npos; }
};

TEST_F(Hooks, SaveUnderANewNameMakesItsDataFolder) {
    sidecar_live_for_test(live.c_str());
    ASSERT_EQ(sidecar_set_midich("Bass", 5), 1);
    // The store above has already written the live side file, so its log line and calls are
    // cleared before the save under test.
    peer_calls().clear();
    log_clear();
    const std::string target = root.path("data/UserContent/New Song.xpj");
    const std::string folder = root.path("data/UserContent/New Song_[ProjectData]");
    const std::string side = folder + "/.tandrel";
    EXPECT_EQ(save({target.c_str()}), 1u);
    // The begin steps nest: auto_begin comes last before the stock save and auto_end first after
    // it. hidden_refresh follows a save that worked; the refused save in
    // SaveGivesBitZeroAndWritesOnlyWhenSaved has none.
    EXPECT_EQ(peer_joined(), "tc_begin auto_begin save(1,2,3) auto_end tc_end(42) hidden_refresh");
    // The first write fails because the data folder is missing, the folder is then made, and the
    // second try succeeds. The folder is not made up front, so the failed try is part of the
    // expected log.
    EXPECT_EQ(log_text(), "sidecar: cannot write " + side + ".new yet\n" + "sidecar: made " + folder +
                              ": 1\n" + "sidecar: wrote " + side +
                              " (kfx -2, rows -2 -2 -2, params -1 -1, pad names 0, midich 1)\n");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the folder is 0755, with 077 it is 0700.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~(unsigned)mask);
    EXPECT_EQ(read_file(side), "v=1\nmidich.Bass=5\n");
    EXPECT_EQ(sidecar_dirty_for_test(), 0);
}

TEST_F(Hooks, PassingSetUpsGoBackBeforeTheStockSaveNewAndLoad) {
    sidecar_live_for_test(live.c_str());
    setup_calls().clear();
    EXPECT_EQ(save({live.c_str()}), 1u);
    // After the other modules' begin steps (2 calls), before the stock save; shifts held through it.
    EXPECT_EQ(setup_calls(), "rs(save)@2 hold(1)@2 hold(0)@3");
    peer_calls().clear();
    setup_calls().clear();
    sidecar_new_hook(obj());
    // The number after @ is how many peer calls were recorded by then. Here hold(0) still shows 0,
    // so the hold ends before `change` and the stock New, whereas the save keeps it until its
    // stock function has run (@3).
    EXPECT_EQ(setup_calls(), "rs(new project)@0 hold(1)@0 hold(0)@0");
    peer_calls().clear();
    setup_calls().clear();
    load(other);
    EXPECT_EQ(setup_calls(), "rs(load)@0 hold(1)@0 hold(0)@0");
}

TEST_F(Hooks, SaveWhereNoFolderCanBeMade) {
    sidecar_live_for_test(live.c_str());
    sidecar_set_kfx(1);
    log_clear();
    // The parent folder data/Nowhere does not exist and just the last level is made, so the mkdir
    // fails and logs 0. The save still returns 1: a side file that cannot be written does not turn
    // a good project save into a failed one.
    const std::string target = root.path("data/Nowhere/x.xpj");
    EXPECT_EQ(save({target.c_str()}), 1u);
    EXPECT_TRUE(has("sidecar: made " + root.path("data/Nowhere/x_[ProjectData]") + ": 0\n"));
    // No old side file was there to remove, so the line about a project left without one is not
    // expected.
    EXPECT_FALSE(has("has no sidecar"));
}

// A Save As over another project whose side file cannot be written there: that project's old
// side file goes, or a later load of the saved project would bring its values back.
TEST_F(Hooks, SaveAsWhoseSideFileCannotBeWrittenLeavesNoOldSideFile) {
    sidecar_live_for_test(live.c_str());
    ASSERT_EQ(sidecar_set_midich("Bass", 5), 1);
    write_file(other_side, "v=1\nkfx=1\npadname.Bass.1=Old Kick\nmidich.Bass=9\n");
    const std::string tmp = other_side + ".new";
    // A folder at the temporary name blocks the file that is written first and then renamed, while
    // the old side file itself can still be deleted.
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0); // the temporary file cannot be made
    log_clear();
    EXPECT_EQ(save({other.c_str()}), 1u);
    // With the old file left in place, loading the saved project would give Bass channel 9 and the
    // old pad name instead of the model's 5.
    EXPECT_NE(access(other_side.c_str(), F_OK), 0) << log_text();
    EXPECT_TRUE(has("sidecar: " + other_side + " deleted (not written)\n")) << log_text();
    EXPECT_TRUE(has("sidecar: " + other + " has no sidecar\n")) << log_text();
    rmdir(tmp.c_str());
}

TEST_F(Hooks, SaveGivesBitZeroAndWritesOnlyWhenSaved) {
    sidecar_live_for_test(live.c_str());
    sidecar_set_kfx(2);
    log_clear();
    peer_calls().clear();
    // A nonzero result such as 0x102 would pass as success if it were tested as a whole; with bit
    // 0 clear the wrap returns 0 and writes nothing. 0x103 has the bit set and comes back as plain
    // 1.
    g_save_result = 0x102; // bit 0 clear: not saved
    EXPECT_EQ(save({other.c_str()}), 0u);
    EXPECT_EQ(peer_joined(), "tc_begin auto_begin save(1,2,3) auto_end tc_end(42)");
    EXPECT_NE(access(other_side.c_str(), F_OK), 0);
    g_save_result = 0x103;
    EXPECT_EQ(save({other.c_str()}), 1u);
    EXPECT_EQ(read_file(other_side), "v=1\nkfx=2\n");
}

TEST_F(Hooks, SavingAnEmptyModelDeletesTheSideFileBesideTheTarget) {
    // The model is empty here, so this kfx=1 belongs to the project being overwritten and must not
    // survive the save.
    write_file(other_side, "v=1\nkfx=1\n");
    EXPECT_EQ(save({other.c_str()}), 1u);
    EXPECT_NE(access(other_side.c_str(), F_OK), 0);
    EXPECT_TRUE(has("sidecar: " + other_side + " deleted (no entries)\n"));
}

TEST_F(Hooks, SaveOntoTheLiveFileWritesOnlyAfterAFailedStart) {
    const std::string folder = root.path("data/TempProjects/Temp-Project_[ProjectData]");
    save({live.c_str()}); // learns the live path
    // Works because the folder is still empty: saving an empty model created no file in it.
    rmdir(folder.c_str());
    sidecar_set_submixgrp(1, 2);
    // The setter changed the model but could not start a write, so dirty remembers that storage is
    // behind.
    EXPECT_EQ(sidecar_dirty_for_test(), 1);
    mkdir(folder.c_str(), 0755);
    log_clear();
    save({live.c_str()});
    EXPECT_EQ(read_file(live_side), "v=1\nsubmixgrp.1=2\n");
    EXPECT_EQ(sidecar_dirty_for_test(), 0);
    log_clear();
    // With dirty cleared, a save onto the live file has nothing to do and logs nothing, not even a
    // rewrite of equal text.
    save({live.c_str()});
    EXPECT_EQ(log_text(), "");
}

// A write that starts but cannot finish keeps the model dirty: the next save onto the live file
// writes it, so the next load cannot bring the old values back.
TEST_F(Hooks, AFailedRenameOrDeleteIsWrittenAtTheNextSave) {
    save({live.c_str()}); // learns the live path
    sidecar_set_submixgrp(1, 2);
    ASSERT_EQ(read_file(live_side), "v=1\nsubmixgrp.1=2\n");
    struct {
        const char* name;
        int group; // 0 empties the model: the file is deleted
        const char* after;
    } cases[] = {{"rename", 3, "v=1\nsubmixgrp.1=3\n"}, {"delete", 0, nullptr}};
    for (const auto& c : cases) {
        const std::string blocked = live_side + ".blocked";
        rename(live_side.c_str(), blocked.c_str());
        // A folder at the side file's name makes both the final rename and the delete fail. The
        // real file waits under another name and is put back afterwards with its old text, so the
        // new state can reach storage only through the next save.
        mkdir(live_side.c_str(), 0755);
        sidecar_set_submixgrp(1, c.group);
        EXPECT_EQ(sidecar_dirty_for_test(), 1) << c.name;
        rmdir(live_side.c_str());
        rename(blocked.c_str(), live_side.c_str());
        save({live.c_str()});
        EXPECT_EQ(sidecar_dirty_for_test(), 0) << c.name;
        if (c.after) {
            EXPECT_EQ(read_file(live_side), c.after) << c.name;
            // Puts group 2 back for the next case, so that the delete starts from a file that
            // exists and matches the model.
            sidecar_set_submixgrp(1, 2);
        } else {
            EXPECT_NE(access(live_side.c_str(), F_OK), 0) << c.name;
        }
    }
}

TEST_F(Hooks, LoadReadsTheSideFileAndMirrorsItBesideTheLiveFile) {
    write_file(other_side, "v=1\nkfx=off\npadname.Kick.3=Hat\nmidich.Kick=2\n");
    const load_result r = load(other);
    EXPECT_EQ(r.begin, 0x1000u);
    EXPECT_EQ(r.end, 0x1000u);
    EXPECT_EQ(r.cap, 0x77u) << "the host's record comes back whole";
    // `change` comes before the stock load, and a store attempted while the load runs is refused
    // because busy is 1.
    EXPECT_EQ(peer_joined(), "change load(busy 1, stored 0)");
    EXPECT_EQ(sidecar_busy(), 0);
    EXPECT_EQ(sidecar_kfx(), -1);
    EXPECT_STREQ(sidecar_padname("Kick", 3), "Hat");
    EXPECT_STREQ(sidecar_live_xpj(), live.c_str());
    // The loaded values are written beside the live file too, so that file matches the model
    // without waiting for a setter.
    EXPECT_EQ(read_file(live_side), "v=1\nkfx=off\npadname.Kick.3=Hat\nmidich.Kick=2\n");
    EXPECT_EQ(sidecar_project(), 0xabcdef0123ull);
    EXPECT_TRUE(has("sidecar: midich of 'During' = 4 not stored (on 1 busy 1)\n"));
}

// Source and mirror are the same file here, so writing it again would gain nothing.
TEST_F(Hooks, LoadOfTheLiveFileWritesNothing) {
    write_file(live_side, "v=1\nkfx=1\n");
    load(live);
    EXPECT_EQ(sidecar_kfx(), 1);
    EXPECT_FALSE(has("sidecar: wrote"));
}

TEST_F(Hooks, FailedLoadKeepsTheOldProjectsValues) {
    // Loading first teaches the module the live path, so the two setters below write the live side
    // file.
    load(live);
    ASSERT_EQ(sidecar_set_midich("Bass", 5), 1);
    sidecar_set_row(2, 1);
    write_file(other_side, "midich.Bass=9\npadname.Bass.1=x\nflexbeat=off\n");
    g_load_errors = 1;
    log_clear();
    load(other);
    // The values of `other` (channel 9, a pad name, flexbeat off) would all differ from the old
    // ones, so a partly applied file would show in one of these checks.
    EXPECT_EQ(sidecar_midich("Bass"), 5);
    EXPECT_EQ(sidecar_padname("Bass", 1), nullptr);
    EXPECT_EQ(sidecar_row(2), 1);
    EXPECT_EQ(sidecar_busy(), 0);
    EXPECT_TRUE(has("sidecar: load error, old state kept\n"));
    // The live side file still has the text the setters wrote; the failed load did not mirror
    // anything over it.
    EXPECT_EQ(read_file(live_side), "v=1\nflexbeat=insert\nmidich.Bass=5\n");
}

TEST_F(Hooks, FailedLoadThatMadeANewProjectKeepsTheDefaults) {
    load(live);
    sidecar_set_kfx(0);
    write_file(other_side, "kfx=2\n");
    g_load_errors = 1;
    g_load_makes_new = true;
    peer_calls().clear();
    log_clear();
    load(other);
    // The nested New runs while the load is still in progress, so it sees busy 1, and the load
    // afterwards ends with busy 0.
    EXPECT_EQ(peer_joined(), "change load(busy 1, stored 0) change new(busy 1) midiout");
    EXPECT_EQ(sidecar_kfx(), -2);
    EXPECT_EQ(sidecar_busy(), 0);
    // sidecar_set_kfx(0) had written this file. The host now holds a new project, so putting the
    // old values back would attach them to the wrong one.
    EXPECT_NE(access(live_side.c_str(), F_OK), 0);
    EXPECT_FALSE(has("old state kept"));
    EXPECT_TRUE(has("sidecar: new / failed load -> defaults\n"));
}

TEST_F(Hooks, NewResetsEverythingAndDeletesTheLiveSideFile) {
    load(live);
    sidecar_set_kfx(1);
    sidecar_set_padname("T", 1, "n");
    sidecar_set_submixgrp(3, 3);
    // A line with a key the model does not know is stored as text, so New has to clear that buffer
    // too.
    sidecar_keep_line("z=1\n", 4);
    ASSERT_EQ(access(live_side.c_str(), F_OK), 0);
    peer_calls().clear();
    log_clear();
    sidecar_new_hook(obj());
    EXPECT_EQ(peer_joined(), "change new(busy 1) midiout");
    EXPECT_EQ(sidecar_busy(), 0);
    sidecar_state empty;
    sidecar_model_reset(empty);
    // Comparing the raw bytes also covers table slots beyond the counts, which the getters would
    // not show.
    EXPECT_EQ(memcmp(&sidecar_model_for_test(), &empty, sizeof empty), 0);
    EXPECT_NE(access(live_side.c_str(), F_OK), 0);
    EXPECT_EQ(log_text(), "sidecar: " + live_side + " deleted (no entries)\n" +
                              "sidecar: new / failed load -> defaults\n");
}

TEST_F(Hooks, ALoadWhileBusyIsLoggedAndEndsNotBusy) {
    // Leaves busy set as if an earlier load had not finished. The new load logs it, goes on and
    // clears it, so setters are not blocked for good.
    g_sc_busy.store(1);
    load(other);
    EXPECT_TRUE(has("sidecar: busy was still set at a new load\n"));
    EXPECT_EQ(sidecar_busy(), 0);
}

TEST_F(Hooks, OffTheWrapsStillCarryTheStepsAndNothingElse) {
    g_sc_on.store(0);
    write_file(other_side, "kfx=1\n");
    sidecar_set_kfx(3);
    EXPECT_EQ(save({other.c_str()}), 1u);
    load(other);
    sidecar_new_hook(obj());
    // The peer steps around the stock calls stay, but with the module off there is no
    // hidden_refresh, no midiout and no busy flag during the load or New.
    EXPECT_EQ(peer_joined(),
              "tc_begin auto_begin save(1,2,3) auto_end tc_end(42) change load(busy 0, stored 0) "
              "change new(busy 0)");
    EXPECT_EQ(sidecar_kfx(), -2);
    // An empty model would make a working save delete this file, and the load would have read kfx
    // 1; with the module off neither happens.
    EXPECT_EQ(read_file(other_side), "kfx=1\n");
    EXPECT_EQ(log_count("sidecar: "), 1) << log_text(); // only the refused "During" store
}

// Placement over fresh images: each wrap only after the one before it, on only with all three.
TEST_F(Hooks, PlacementOrderDecidesOnAndSaveHooked) {
    struct {
        // The first three columns say which entries look like a function start. In the third row
        // New does not, so the load is not wrapped even though its own entry is good, yet the save
        // wrap placed before it stays and reports hooked 1 with on 0.
        bool save, new_project, load;
        int on, hooked;
        bool new_placed, load_placed;
    } cases[] = {
        {true, true, true, 1, 1, true, true},    {true, true, false, 0, 1, true, false},
        {true, false, true, 0, 1, false, false}, {false, true, true, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        fake_host h = fakehost_create();
        const uint32_t other_word = 0xd503201f; // a NOP: not a function entry
        fakehost_word(h, sidecar_off::save, c.save ? insn::paciasp : other_word);
        fakehost_word(h, sidecar_off::new_project, c.new_project ? insn::paciasp : other_word);
        // A different entry word from the other two, so both accepted forms of function start are
        // covered.
        fakehost_word(h, sidecar_off::load, c.load ? insn::bti_c : other_word);
        sidecar_reset_for_test(0);
        log_clear();
        sidecar_init(h.base);
        EXPECT_EQ(g_sc_on.load(), c.on);
        EXPECT_EQ(sidecar_save_hooked(), c.hooked);
        // A placed wrap shows as a branch instruction over the entry word.
        EXPECT_EQ(insn::is_b(fakehost_read_word(h, sidecar_off::new_project)), c.new_placed);
        EXPECT_EQ(insn::is_b(fakehost_read_word(h, sidecar_off::load)), c.load_placed);
        EXPECT_EQ(has("sidecar: hooks incomplete -- no sidecar (stock behaviour)\n"), c.on == 0);
        // Module state built from h.base is reset while that host still exists.
        sidecar_reset_for_test(0);
        fakehost_destroy(h);
    }
}

#if defined(__aarch64__)
// The real wraps on AArch64: the host calls its own entries and the load's record comes back
// through x8 from the stock load to the host's caller.
TEST_F(Hooks, PlacedWrapsRunInTheHostsCalls) {
    fake_host h = fakehost_create();
    // The stock functions go in before sidecar_init, which overwrites the entries with branches to
    // the wraps.
    fakehost_fn(h, sidecar_off::save, fake_save);
    fakehost_fn(h, sidecar_off::new_project, fake_new);
    fakehost_fn(h, sidecar_off::load, fake_load);
    sidecar_reset_for_test(0);
    sidecar_init(h.base);
    ASSERT_EQ(g_sc_on.load(), 1);
    write_file(other_side, "kfx=off\n");
    host_str s{other.c_str()};
    g_load_errors = 1;
    sidecar_set_kfx(2); // stored; no live path is known yet, so no file
    // Enters at the host's own load address, so the call runs through the placed branch and back
    // into fake_load.
    const load_result r = reinterpret_cast<load_fn>(h.base + sidecar_off::load)(obj(), (uint64_t)&s);
    EXPECT_EQ(r.begin, 0x1000u);
    // 0x1000 plus the 0x40 that fake_load adds for an error, so the record reached this caller
    // unchanged.
    EXPECT_EQ(r.end, 0x1040u);
    EXPECT_EQ(r.cap, 0x77u);
    EXPECT_EQ(sidecar_kfx(), 2) << "errors: the old value is kept";
    g_load_errors = 0;
    // The same file loads without errors this time: kfx=off replaces the 2 and is mirrored beside
    // the live file.
    reinterpret_cast<load_fn>(h.base + sidecar_off::load)(obj(), (uint64_t)&s);
    EXPECT_EQ(sidecar_kfx(), -1);
    EXPECT_EQ(read_file(live_side), "v=1\nkfx=off\n");
    host_str t{other.c_str()};
    EXPECT_EQ(reinterpret_cast<save_fn>(h.base + sidecar_off::save)(obj(), (uint64_t)&t, 7, 8, 9), 1u);
    reinterpret_cast<new_fn>(h.base + sidecar_off::new_project)(obj());
    EXPECT_EQ(sidecar_kfx(), -2);
    // A search and not an equality, because the two loads before have already added their own
    // calls to the list.
    EXPECT_NE(peer_joined().find("save(7,8,9) auto_end tc_end(42) hidden_refresh change new(busy 1) midiout"),
              std::string::npos)
        << peer_joined();
    sidecar_reset_for_test(0);
    fakehost_destroy(h);
}
#endif

} // namespace
