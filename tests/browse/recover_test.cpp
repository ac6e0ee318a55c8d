/*
 * Runs the recovery of a pending project against a scratch folder tree and a faked host, and
 * checks what is left on disk, in the log and in the dialog. A scan picks one marker, a question
 * is put to the user, and the answer is handed to an action that loads, deletes, forgets or leaves
 * things alone. The fixture rebuilds folders, fake host state and dialog before each test. The
 * fakes share one global state object, so a test steers the host by changing its fields and reads
 * back the recorded loads. A scan has to come before the other steps, since they work on the name
 * it found.
 */
#include "core/log.h"
#include "core/paths.h"
#include "files/recover.h"
#include "fixture.h"
#include "screen/dialog.h"
#include "testenv.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The defaults describe an idle host on the right screen: what recover_ready needs is 1 and what
// blocks it is 0. A test therefore changes only the field it is about.
struct world {
    int ready = 1, app = 1, busy = 0, riruve = 1, question = 0, message = 0;
    uint64_t screen = 0;
    std::vector<std::string> loads;
    std::string load_writes; // what the fake load leaves in the host's name file ("" = nothing)
    int refuse = 0;          // the load is refused
};
world g_w;
// Stands in for the host's screen object. Static storage starts zeroed, and SetUp fills just the
// slot at 0x118 with the address of g_ctrl.
alignas(16) uint8_t g_screen[0x200];
alignas(16) uint8_t g_ctrl[64];
std::string g_name_file;

// The lambdas capture nothing and reach their state through g_w, so a change to g_w takes effect
// at the next call without installing the table again. The order of the entries must follow the
// members of recover_services, because they are initialised by position.
const recover_services k_fakes = {
    [] { return g_w.ready; },
    []() -> uint64_t { return g_w.app ? 0x123456 : 0; },
    [] { return g_w.busy; },
    [] { return g_w.riruve; },
    [] { return g_w.question; },
    [] { return g_w.message; },
    [](uint64_t vt) -> uint64_t { return vt == 0x6e1f788 ? g_w.screen : 0; },
    [](uint64_t ctrl, const char* path) {
        // The record starts with 1 if the controller passed in is g_ctrl and with 0 otherwise, so
        // a single string comparison checks both arguments. It is made before the refusal below,
        // which is why a refused load is counted too.
        g_w.loads.push_back(std::to_string(ctrl == (uint64_t)g_ctrl) + ":" + path);
        if (g_w.refuse) return 0;
        if (!g_w.load_writes.empty()) write_file(g_name_file, g_w.load_writes);
        return 1;
    },
};

// lstat looks at the entry itself, so a link counts as present even when its target is gone, and a
// removed link counts as absent even when its target remains.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

struct Recover : ::testing::Test {
    test_root root;
    std::string snap, user;
    void SetUp() override {
        lay_host();
        // Values set by the previous test, recorded loads included, are dropped first; the screen
        // address has to be set after this, since the fresh object holds 0.
        g_w = world{};
        g_w.screen = (uint64_t)g_screen;
        put<uint64_t>(g_screen, 0x118, (uint64_t)g_ctrl);
        recover_reset_for_test();
        recover_set_services_for_test(&k_fakes);
        dialog_reset_for_test();
        snap = root.path("data/zov-snap");
        mkdir(snap.c_str(), 0755);
        user = root.path("data/UserContent/Projects");
        mkdir(user.c_str(), 0755);
        // mkdir makes one level at a time, so Projects has to exist before User is added below it.
        user += "/User";
        mkdir(user.c_str(), 0755);
        g_name_file = root.path("data/TempProjects/original_project_data.txt");
    }
    void TearDown() override {
        // The globals outlive the fixture, so the fake table and any open dialog are taken away
        // here rather than left for the next test in the process.
        recover_set_services_for_test(nullptr);
        dialog_reset_for_test();
    }
    // A marker is an empty file whose information is all in its name: pending-N in the snapshot
    // folder stands for the project N.xpj in the user folder. Without the project the marker is
    // stale.
    void marker(const std::string& name, bool with_project) {
        write_file(snap + "/pending-" + name, "");
        if (with_project) write_file(user + "/" + name + ".xpj", "xpj");
    }
    std::string log() { return log_text(); }
    bool has(const std::string& line) { return log().find(line) != std::string::npos; }
};

// The rejected names were chosen to sort after 2024-2, because g, l and x come after the digit 2.
// A scan that took the greatest name first and checked it later would offer one of them.
TEST_F(Recover, TheGreatestValidMarkerIsOfferedAndTheOthersGo) {
    marker("ZOV-Recovery-2024-1", true);
    marker("ZOV-Recovery-2024-2", true);
    marker("ZOV-Recovery-gone", false);
    // 13 characters of prefix and 60 of x make 73. Its project exists, so only the length can rule
    // it out.
    marker("ZOV-Recovery-" + std::string(60, 'x'), true); // a name longer than 63
    write_file(snap + "/pending-other", "");
    write_file(snap + "/ZOV-Recovery-no-marker", "");
    // A marker that is a link: the link goes, never what it points to.
    const std::string target = root.path("data/keep.txt");
    write_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (snap + "/pending-ZOV-Recovery-link").c_str()), 0);

    ASSERT_EQ(recover_scan(), 1);
    EXPECT_STREQ(recover_name(), "ZOV-Recovery-2024-2");
    EXPECT_TRUE(exists(snap + "/pending-ZOV-Recovery-2024-2"));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-2024-1"));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-gone"));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-link"));
    // Files without the full pending-ZOV-Recovery- prefix belong to someone else and must survive
    // the scan.
    EXPECT_TRUE(exists(snap + "/pending-other"));
    EXPECT_TRUE(exists(snap + "/ZOV-Recovery-no-marker"));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(exists(user + "/ZOV-Recovery-2024-1.xpj")); // only markers are touched here
    EXPECT_TRUE(has("recover: marker pending-ZOV-Recovery-gone has no project -- removed\n"));
    EXPECT_TRUE(has("recover: ZOV-Recovery-2024-2 is pending\n"));
    // The removals above must also succeed without a complaint, which the checks on the files
    // alone would not show.
    EXPECT_EQ(log().find("recover: cannot delete"), std::string::npos);
}

// Two cases share one test: first the folder is absent, then a link stands in its place. The
// marker behind the link has no project, so a scan that followed the link would remove it and log
// that. The surviving file and the empty log together show that it did not.
TEST_F(Recover, NoMarkerFolderOrOneThatIsALinkEndsTheSearch) {
    rmdir(snap.c_str());
    EXPECT_EQ(recover_scan(), 0);
    const std::string elsewhere = root.path("data/elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    write_file(user + "/ZOV-Recovery-1.xpj", "xpj");
    write_file(elsewhere + "/pending-ZOV-Recovery-gone", "");
    ASSERT_EQ(symlink(elsewhere.c_str(), snap.c_str()), 0);
    EXPECT_EQ(recover_scan(), 0);
    EXPECT_TRUE(exists(elsewhere + "/pending-ZOV-Recovery-gone"));
    EXPECT_EQ(log(), "");
}

TEST_F(Recover, ReadyOnlyWhenTheHostIsIdleOnTheRiruveScreen) {
    EXPECT_EQ(recover_ready(), 1);
    // Pointers to members let one loop switch each field in turn. The field is put back at the end
    // of a round, so every refusal comes from one condition alone.
    int world::*flags[] = {&world::ready, &world::app, &world::riruve};
    for (auto f : flags) {
        g_w.*f = 0;
        EXPECT_EQ(recover_ready(), 0);
        g_w.*f = 1;
    }
    int world::*blockers[] = {&world::busy, &world::question, &world::message};
    for (auto f : blockers) {
        g_w.*f = 1;
        EXPECT_EQ(recover_ready(), 0);
        g_w.*f = 0;
    }
    dialog_request other{};
    // A dialog opened by another part of the program blocks the question as well, even though all
    // the host's own flags are favourable again by now.
    other.title = "OTHER";
    ASSERT_EQ(dialog_ask(&other), 0);
    EXPECT_EQ(recover_ready(), 0);
}

// Goes the whole way from scan through question and key press to the action. Note 13 with value
// 127 is read back as answer 2, the same number that recover_act takes for deleting.
TEST_F(Recover, DeleteRemovesTheRecoveryProjectAndOnlyIt) {
    const std::string name = "ZOV-Recovery-7";
    marker(name, true);
    const std::string data = user + "/" + name + "_[ProjectData]";
    mkdir(data.c_str(), 0755);
    write_file(data + "/kick.wav", "w");
    write_file(data + "/.tandrel", "s");
    const std::string outside = root.path("data/outside.wav");
    write_file(outside, "o");
    // The link must go with the folder, while the file it names keeps its content. Removing the
    // entry does that; following it would destroy a file outside the project.
    ASSERT_EQ(symlink(outside.c_str(), (data + "/link.wav").c_str()), 0);
    ASSERT_EQ(recover_scan(), 1);
    ASSERT_EQ(recover_ask(), 0);
    EXPECT_TRUE(has("recover: ProjectSaveLoadScreen 0x"));
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_EQ(dialog_note(13, 127), 1); // B2 Delete
    ASSERT_EQ(recover_answer(), 2);
    recover_act(2);
    EXPECT_FALSE(exists(data));
    EXPECT_FALSE(exists(user + "/" + name + ".xpj"));
    EXPECT_FALSE(exists(snap + "/pending-" + name));
    EXPECT_EQ(read_file(outside), "o");
    EXPECT_TRUE(has("recover: " + name + " deleted\n"));
}

// A folder inside the data folder stops the clean-up at that point only. Unlinking sub gives
// EISDIR on Linux, and the data folder, still holding sub, then gives ENOTEMPTY. The project file
// and the marker go all the same, so the question does not return for it.
TEST_F(Recover, DeleteReportsWhatItCannotRemove) {
    const std::string name = "ZOV-Recovery-8";
    marker(name, true);
    const std::string data = user + "/" + name + "_[ProjectData]";
    mkdir(data.c_str(), 0755);
    mkdir((data + "/sub").c_str(), 0755);
    ASSERT_EQ(recover_scan(), 1);
    // The action is called directly, without question or answer, because it needs only the name
    // that the scan stored.
    recover_act(2);
    EXPECT_TRUE(has("recover: cannot delete " + data + "/sub (errno " + std::to_string(EISDIR) + ")\n"))
        << log();
    EXPECT_TRUE(has("recover: cannot delete " + data + " (errno " + std::to_string(ENOTEMPTY) + ")\n"))
        << log();
    EXPECT_FALSE(exists(user + "/" + name + ".xpj"));
    EXPECT_FALSE(exists(snap + "/pending-" + name));
}

// The data folder as a link: what it points to is not emptied.
TEST_F(Recover, DeleteDoesNotFollowALinkedDataFolder) {
    const std::string name = "ZOV-Recovery-9";
    marker(name, true);
    const std::string elsewhere = root.path("data/elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    write_file(elsewhere + "/precious.wav", "p");
    // Here the data folder's own name is the link, unlike the earlier case of a link inside a real
    // folder. Listing it by path would reach the files in elsewhere.
    ASSERT_EQ(symlink(elsewhere.c_str(), (user + "/" + name + "_[ProjectData]").c_str()), 0);
    ASSERT_EQ(recover_scan(), 1);
    recover_act(2);
    EXPECT_EQ(read_file(elsewhere + "/precious.wav"), "p");
}

// The first pass runs with no host question and must leave the dialog open, so the closing can be
// put down to the flag set before the second pass. The answer is then -1, which is no choice by
// the user, and the marker is kept.
TEST_F(Recover, AHostQuestionClosesTheDialogAndTheMarkerStays) {
    marker("ZOV-Recovery-1", true);
    ASSERT_EQ(recover_scan(), 1);
    ASSERT_EQ(recover_ask(), 0);
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 1);
    g_w.question = 1;
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 0);
    ASSERT_EQ(recover_answer(), -1);
    recover_act(-1);
    EXPECT_TRUE(exists(snap + "/pending-ZOV-Recovery-1"));
    EXPECT_TRUE(has("recover: closed by a stock question -- the marker stays\n"));
}

TEST_F(Recover, CancelForgetsTheMarkerButKeepsTheProject) {
    marker("ZOV-Recovery-1", true);
    ASSERT_EQ(recover_scan(), 1);
    ASSERT_EQ(recover_ask(), 0);
    // Note 12 is read back as answer 1: the marker goes and the project file is left in place.
    dialog_note(12, 127);
    ASSERT_EQ(recover_answer(), 1);
    recover_act(1);
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-1"));
    EXPECT_TRUE(exists(user + "/ZOV-Recovery-1.xpj"));
}

TEST_F(Recover, LoadKeepsTheHostsNameFileAsItWas) {
    marker("ZOV-Recovery-1", true);
    // The explicit length of 13 counts 7 characters of title, the zero byte and 5 more. Without it
    // the string would end at the zero byte, and the test could not tell a byte-exact restore from
    // one that stops there.
    write_file(g_name_file, std::string("My Song\0bytes", 13));
    g_w.load_writes = "ZOV-Recovery-1";
    ASSERT_EQ(recover_scan(), 1);
    ASSERT_EQ(recover_ask(), 0);
    dialog_note(14, 127);
    // Acting on the answer only queues the load. The list must still be empty after this line, and
    // run_ui then performs the one waiting job.
    recover_act(recover_answer());
    EXPECT_TRUE(g_w.loads.empty()); // on the UI thread only
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(g_w.loads, std::vector<std::string>{"1:" + user + "/ZOV-Recovery-1.xpj"});
    EXPECT_EQ(read_file(g_name_file), std::string("My Song\0bytes", 13));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-1"));
    EXPECT_TRUE(has("recover: load " + user + "/ZOV-Recovery-1.xpj\n"));
}

// The fake load creates a name file where there was none. Putting things back as they were then
// means removing that file, not writing an empty one.
TEST_F(Recover, LoadWithoutANameFileRemovesTheOneTheLoadMade) {
    marker("ZOV-Recovery-1", true);
    g_w.load_writes = "ZOV-Recovery-1";
    ASSERT_EQ(recover_scan(), 1);
    recover_load(nullptr);
    EXPECT_EQ(g_w.loads.size(), 1u);
    EXPECT_FALSE(exists(g_name_file));
}

TEST_F(Recover, LoadWithAnOversizedNameFileLeavesTheLoadsOwn) {
    marker("ZOV-Recovery-1", true);
    // Too large to be kept, but that does not stop the load: the project is opened, the marker is
    // used up, and the name file stays as the load wrote it.
    write_file(g_name_file, std::string(8192, 'n'));
    g_w.load_writes = "ZOV-Recovery-1";
    ASSERT_EQ(recover_scan(), 1);
    recover_load(nullptr);
    EXPECT_EQ(read_file(g_name_file), "ZOV-Recovery-1");
    EXPECT_TRUE(has("recover: cannot read " + g_name_file + " -- Save offers the recovery name\n"));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-1"));
}

TEST_F(Recover, LoadWithoutTheSaveLoadControllerKeepsTheMarker) {
    marker("ZOV-Recovery-1", true);
    ASSERT_EQ(recover_scan(), 1);
    // Clears the controller slot after the scan, so the screen is still found but leads to no
    // controller. The load function must not be called at all in that state.
    put<uint64_t>(g_screen, 0x118, 0);
    recover_load(nullptr);
    EXPECT_TRUE(g_w.loads.empty());
    EXPECT_TRUE(exists(snap + "/pending-ZOV-Recovery-1"));
    EXPECT_TRUE(has("recover: no ProjectSaveLoadScreen ctrl -- no load, the marker stays\n"));
}

// A refused load changed nothing: the marker stays for the next question, the host's name file
// is left alone (kept, or still absent with no failed delete).
TEST_F(Recover, ARefusedLoadKeepsTheMarkerAndTheNameFile) {
    // Both rounds run in one test body without a new SetUp, so each round writes its marker again,
    // sets up the name file, and clears the log and the recorded loads. Otherwise the second round
    // could pass on the first one's log lines.
    for (const bool name_file : {true, false}) {
        marker("ZOV-Recovery-1", true);
        if (name_file) write_file(g_name_file, "My Song");
        else unlink(g_name_file.c_str());
        g_w.refuse = 1;
        log_clear();
        ASSERT_EQ(recover_scan(), 1);
        recover_load(nullptr);
        EXPECT_EQ(g_w.loads.size(), 1u);
        EXPECT_TRUE(exists(snap + "/pending-ZOV-Recovery-1")) << name_file;
        EXPECT_TRUE(has("recover: load refused -- the marker stays\n")) << log();
        EXPECT_FALSE(has("cannot delete")) << log();
        // In the second round this expects the file to be absent still, as the refused fake
        // returns before it writes anything.
        EXPECT_EQ(exists(g_name_file), name_file);
        if (name_file) {
            EXPECT_EQ(read_file(g_name_file), "My Song");
        }
        g_w.loads.clear();
    }
}

// The name file goes back whole under its own name: a link the load left there is replaced,
// never written through, and no temporary file stays.
TEST_F(Recover, TheNameFileIsPutBackInOnePiece) {
    marker("ZOV-Recovery-1", true);
    write_file(g_name_file, "My Song");
    const std::string victim = root.path("data/victim");
    write_file(victim, "precious");
    // The replacement load below captures nothing, so the path has to live in static storage where
    // the lambda can reach it.
    static std::string s_victim;
    s_victim = victim;
    recover_services svc = k_fakes;
    svc.load = [](uint64_t, const char*) {
        // Swaps the name file for a link to victim during the load. Writing the saved bytes
        // through that path would overwrite victim with My Song.
        unlink(g_name_file.c_str());
        return symlink(s_victim.c_str(), g_name_file.c_str()) == 0 ? 1 : 0;
    };
    recover_set_services_for_test(&svc);
    ASSERT_EQ(recover_scan(), 1);
    recover_load(nullptr);
    struct stat st;
    // lstat is needed here, since stat would follow a remaining link and report victim, a regular
    // file, as success.
    ASSERT_EQ(lstat(g_name_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(g_name_file), "My Song");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(exists(g_name_file + ".new"));
    EXPECT_FALSE(exists(snap + "/pending-ZOV-Recovery-1"));
}

} // namespace
