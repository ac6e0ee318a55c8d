/*
 * Drives the folder picker of the two save screens against a fake host and checks what it claims,
 * posts and redirects. Two byte buffers play the screens, g_w answers the module's questions about
 * the world, and replaced host functions append to a call record that joined() returns. Control
 * runs in a fixed order: a key note changes the picker, savefolder_page_pass() does the page
 * thread's share, and run_ui() runs the posted jobs, where the save happens. The fake saves call
 * the module's hooks with marker values in the registers, so a redirect shows up as a changed
 * register. State is global, hence the resets around each test.
 */
#include "core/log.h"
#include "core/patch.h"
#include "files/savefolder.h"
#include "fixture.h"
#include "screen/dialog.h"
#include "screen/fpick.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Raw memory for the screen objects. The tests write the fields they need at savefolder_off
// offsets, so the size has to stay above the highest offset used.
alignas(16) uint8_t g_riruve[0x1100];
alignas(16) uint8_t g_project[0x1100];

// B3OpensOnlyOnAFreeSaveScreen fills this by position, so a member moved or inserted here silently
// changes what its rows mean.
struct sf_world {
    int riruve = 0, project = 0; // which screens exist
    int question = 0, repeat = 0, kfx = 0, other = 0, rename = 0;
} g_w;

// The lambdas read g_w when they are called, so a test can change the world between two key
// presses. The table is filled by position and must follow the member order of
// savefolder_services. The constant 0x6e1faa0 comes back in the "top screen vt" log line.
const savefolder_services k_fakes = {
    [](uint64_t vt) -> uint64_t { return vt == savefolder_off::riruve_vt && g_w.riruve ? (uint64_t)g_riruve : 0; },
    []() -> uint64_t { return g_w.project ? (uint64_t)g_project : 0; },
    [] { return g_w.question; },
    [] { return g_w.repeat; },
    [] { return g_w.kfx; },
    [](uint64_t) -> uint64_t { return g_w.other ? 0x9000 : 0; },
    [](uint64_t) -> uint64_t { return 0x6e1faa0; },
    [] { return g_w.rename; },
};

// Cast to host_string in the constructor, so its members must keep that layout. With copying
// deleted, name_text can still return one by value because C++17 builds the result directly in the
// caller's storage.
struct built_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
    explicit built_string(const char* t) { g_hc.string_assign(reinterpret_cast<host_string*>(this), t); }
    built_string(const built_string&) = delete;
};
std::string g_name;
// A field address other than the project's name field is recorded as "name?", which makes the
// joined() comparison fail without an assertion here.
built_string name_text(uint64_t field) {
    rec(field == (uint64_t)g_project + savefolder_off::name_field ? "name" : "name?");
    return built_string(g_name.c_str());
}
void path_from(host_string* path, const host_string* text) { g_hc.string_assign(path, text->text); }
// Records the widget as an offset from its screen, since the buffer addresses differ from run to
// run: g_riruve + 0xd08 with value 0 becomes "r+0xd08=0". An address outside g_project is printed
// relative to g_riruve.
void widget_flag(uint64_t w, uint64_t v) {
    const uint64_t r = (uint64_t)g_riruve, p = (uint64_t)g_project;
    char buf[64];
    snprintf(buf, sizeof buf, "%s+0x%lx=%lu", w >= p && w < p + sizeof g_project ? "p" : "r",
             (unsigned long)(w - (w >= p && w < p + sizeof g_project ? p : r)), (unsigned long)v);
    rec(buf);
}

// The host's own save paths, with the observers at their call sites.
bool g_save_stops_after_exists = false; // the host's save ends before its path call
// Read by save_riruve between its two hook calls; SetUp clears it so that one test's choice does
// not reach the next.
bool g_hidden_during_save = false;
// Seeds x3 and x4 with 0x33 and 0x44 before the hooks. A hook that is not armed leaves the marker
// and nothing is recorded, so a bare "save_riruve" in the record means the host's own path was
// kept.
void save_riruve(uint64_t s) {
    rec(s == (uint64_t)g_riruve ? "save_riruve" : "save_riruve?");
    zov_saved_regs r{};
    r.x[3] = 0x33;
    savefolder_exists_hook(&r);
    if (r.x[3] != 0x33) {
        const uint8_t* opt = reinterpret_cast<const uint8_t*>(r.x[3]);
        rec(std::string("exists:") + text_of(r.x[3]) + "," + std::to_string(opt[8]));
    }
    if (g_save_stops_after_exists) return;
    if (g_hidden_during_save) {
        // The host's save hides its screen and the page thread passes before the path call.
        put<uint16_t>(g_riruve, savefolder_off::visible, 0);
        // Called from inside the running UI job, which reproduces the overlap of the two threads
        // at a fixed point instead of by timing.
        savefolder_page_pass();
    }
    r.x[4] = 0x44;
    savefolder_path_hook(&r);
    if (r.x[4] != 0x44) rec("path:" + text_of(r.x[4]));
}
// Here x2 is recorded in both cases: an idle hook leaves 0x22, printed as "x2=34", and an armed
// one gives "x2=0". The folder is recorded only when x0 no longer holds 0x11.
void save_project(uint64_t s) {
    rec(s == (uint64_t)g_project ? "save_project" : "save_project?");
    zov_saved_regs r{};
    r.x[2] = 0x22;
    savefolder_psave_hook(&r);
    rec("x2=" + std::to_string(r.x[2]));
    r.x[0] = 0x11;
    savefolder_pdir_hook(&r);
    if (r.x[0] != 0x11) rec("dir:" + text_of(r.x[0]));
}

struct SaveFolder : ::testing::Test {
    test_root root;
    std::string riruves, projects;
    // lay_host() comes first because the fakes are planted in the host it lays, and the module is
    // attached to that host's base after its reset.
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, savefolder_off::save_riruve, save_riruve);
        fakehost_fn(h, savefolder_off::save_project, save_project);
        fakehost_fn(h, savefolder_off::name_text, name_text);
        fakehost_fn(h, savefolder_off::path_from_string, path_from);
        fakehost_fn(h, savefolder_off::widget_flag, widget_flag);
        savefolder_reset_for_test();
        savefolder_attach_for_test(h.base);
        savefolder_set_services_for_test(&k_fakes);
        dialog_reset_for_test();
        g_w = sf_world{};
        memset(g_riruve, 0, sizeof g_riruve);
        memset(g_project, 0, sizeof g_project);
        g_name = "My Song";
        g_save_stops_after_exists = false;
        g_hidden_during_save = false;
        const std::string uc = root.path("data/UserContent");
        // Parents stand before children, because mkdir creates one level per call.
        for (const char* d : {"/Riruves", "/Riruves/User", "/Riruves/User/Drums", "/Projects",
                              "/Projects/User", "/Projects/User/Live"})
            mkdir((uc + d).c_str(), 0755);
        riruves = uc + "/Riruves/User";
        projects = uc + "/Projects/User";
    }
    // The services pointer and the module state outlive the fixture object, so both are put back
    // before another test runs.
    void TearDown() override {
        savefolder_set_services_for_test(nullptr);
        savefolder_reset_for_test();
        dialog_reset_for_test();
    }
    // Visibility is a 16-bit field in the screen; 2 is written for shown and 0 for hidden.
    void show(uint8_t* s, bool on) { put<uint16_t>(s, savefolder_off::visible, on ? 2 : 0); }
    // Both halves are needed: g_w.riruve lets the service find the object, and the visible field
    // makes it count as shown.
    void riruve_up() {
        g_w.riruve = 1;
        show(g_riruve, true);
    }
    void project_up() {
        g_w.project = 1;
        show(g_project, true);
    }
    // B3 opens the picker and the page thread lists the start folder.
    void open() {
        // Velocity 127 is the press and 0 the release. A failing ASSERT in this helper ends only
        // the helper, and the test body carries on.
        ASSERT_EQ(savefolder_note(14, 127, 0), 1);
        ASSERT_EQ(savefolder_note(14, 0, 0), 1);
        savefolder_page_pass();
        run_ui(); // the widget flags of the screen that appeared
        calls().clear();
    }
    // B3 in the picker: Save.
    void use() {
        // Stops with the save job still queued, so a test can change the world before run_ui()
        // executes it.
        ASSERT_EQ(savefolder_note(14, 127, 0), 1);
        savefolder_note(14, 0, 0);
        savefolder_page_pass();
    }
    // Searches the whole log so far, so a line written by an earlier step of the same test also
    // matches.
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
};

TEST_F(SaveFolder, SaveRiruveIntoAChosenFolder) {
    riruve_up();
    ASSERT_EQ(savefolder_note(14, 127, 0), 1);
    EXPECT_EQ(savefolder_mode(), 1);
    savefolder_note(14, 0, 0);
    savefolder_page_pass();
    EXPECT_EQ(run_ui(), 1);
    // The picker's first UI job cleared two widget flags of the Save Riruve screen.
    EXPECT_EQ(joined(), "r+0xd08=0 r+0xdd8=0");
    EXPECT_STREQ(savefolder_picker()->path, riruves.c_str());
    EXPECT_TRUE(has("savefolder: page on Save Riruve in " + riruves + " (top screen vt 0x6e1faa0)\n"));
    // Into Drums (wheel push enters), then Save.
    EXPECT_EQ(savefolder_note(111, 127, 0), 1);
    savefolder_page_pass();
    EXPECT_STREQ(savefolder_picker()->path, (riruves + "/Drums").c_str());
    calls().clear();
    use();
    // Choosing the folder closes the picker at once, while busy covers the time until the UI job
    // has finished.
    EXPECT_EQ(savefolder_mode(), 0);
    EXPECT_EQ(savefolder_busy(), 1);
    EXPECT_EQ(run_ui(), 1);
    // Both hooks must hand over the same folder; the 1 after the comma is byte 8 of the object the
    // exists hook put in x3.
    EXPECT_EQ(joined(), "save_riruve exists:" + riruves + "/Drums,1 path:" + riruves + "/Drums");
    EXPECT_EQ(savefolder_busy(), 0);
    EXPECT_TRUE(has("savefolder: Save Riruve -> " + riruves + "/Drums (tid "));
    EXPECT_TRUE(has("savefolder: sample path -> chosen folder (tid "));
    // The sample observers disarmed themselves: a stock save later is left alone.
    calls().clear();
    save_riruve((uint64_t)g_riruve);
    EXPECT_EQ(joined(), "save_riruve");
    // The second time the picker opens where the first Save was made.
    open();
    EXPECT_STREQ(savefolder_picker()->path, (riruves + "/Drums").c_str());
}

// A host save that ends before its path call leaves nothing armed once the screen is gone:
// the next stock Save Riruve writes where the host says.
TEST_F(SaveFolder, ASaveThatStoppedShortDoesNotRedirectTheNextOne) {
    riruve_up();
    open();
    g_save_stops_after_exists = true;
    use();
    EXPECT_EQ(run_ui(), 1);
    // The record ends before "path:", so the exists hook has been used up while the path hook is
    // still armed.
    EXPECT_EQ(joined(), "save_riruve exists:" + riruves + ",1");
    g_save_stops_after_exists = false;
    show(g_riruve, false);
    g_w.riruve = 0;
    savefolder_page_pass();
    savefolder_page_pass(); // one disarm job, however many passes see the screen gone
    EXPECT_EQ(run_ui(), 1);
    EXPECT_TRUE(has("savefolder: sample redirect disarmed\n"));
    riruve_up();
    calls().clear();
    save_riruve((uint64_t)g_riruve);
    EXPECT_EQ(joined(), "save_riruve");
    // Our own Save again: the redirect is armed anew for it alone.
    open();
    calls().clear();
    use();
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "save_riruve exists:" + riruves + ",1 path:" + riruves);
}

// The screen going while our save still runs on the UI thread: the page thread's pass then
// disarms nothing, and the save lands in the chosen folder.
TEST_F(SaveFolder, TheScreenGoingDuringTheSaveKeepsItsRedirect) {
    // Unlike the test above, the screen disappears in the middle of the save, between the exists
    // hook and the path hook.
    riruve_up();
    open();
    g_hidden_during_save = true;
    use();
    // The save, then the disarm job its pass posted, which finds nothing left armed.
    EXPECT_EQ(run_ui(), 2);
    EXPECT_EQ(joined(), "save_riruve exists:" + riruves + ",1 path:" + riruves);
    // Both redirects were used by the time the posted job ran, so it has nothing to report.
    EXPECT_FALSE(has("disarmed")) << log_text();
}

// The column taken is the expected mode: 0 for a key left to the host, 1 for Save Riruve, 2 for
// Save Project. With rename on and both screens shown the result is 2, so rename blocks Save
// Riruve but not Save Project.
TEST_F(SaveFolder, B3OpensOnlyOnAFreeSaveScreen) {
    struct {
        const char* what;
        int riruve, project, rename, question, repeat, kfx, other, shift, taken;
    } cases[] = {
        {"nothing shown", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"rename owns the screen", 1, 0, 1, 0, 0, 0, 0, 0, 0},
        {"rename, project save shown", 1, 1, 1, 0, 0, 0, 0, 0, 2},
        {"question", 1, 0, 0, 1, 0, 0, 0, 0, 0},
        {"note repeat over it", 1, 0, 0, 0, 1, 0, 0, 0, 0},
        {"knob fx over it", 1, 0, 0, 0, 0, 1, 0, 0, 1},
        {"another screen", 1, 0, 0, 0, 0, 0, 1, 0, 0},
        {"shift", 1, 0, 0, 0, 0, 0, 0, 1, 0},
        {"plain", 0, 1, 0, 0, 0, 0, 0, 0, 2},
    };
    for (const auto& c : cases) {
        // Clears the mode a taken row leaves behind. The services are not set again, so the rows
        // rely on them surviving the reset.
        savefolder_reset_for_test();
        savefolder_attach_for_test(host().base);
        // Follows sf_world's order, not the table's: rename is the third column of the rows but
        // the last member.
        g_w = sf_world{c.riruve, c.project, c.question, c.repeat, c.kfx, c.other, c.rename};
        show(g_riruve, c.riruve);
        show(g_project, c.project);
        EXPECT_EQ(savefolder_note(14, 127, c.shift), c.taken ? 1 : 0) << c.what;
        EXPECT_EQ(savefolder_mode(), c.taken) << c.what;
        // The release gets the same answer as its press, so the host sees both halves of a key or
        // neither.
        EXPECT_EQ(savefolder_note(14, 0, c.shift), c.taken ? 1 : 0) << c.what;
    }
    // One Save at a time.
    savefolder_reset_for_test();
    savefolder_attach_for_test(host().base);
    g_w = sf_world{};
    riruve_up();
    open();
    use();
    // use() left its save job queued, so the module is still busy and the press goes to the host.
    EXPECT_EQ(savefolder_note(14, 127, 0), 0);
}

TEST_F(SaveFolder, ControlsWhilePicking) {
    riruve_up();
    open();
    EXPECT_EQ(savefolder_cc(100, 1), 1);
    EXPECT_EQ(savefolder_cc(16, 5), 1);
    EXPECT_EQ(savefolder_cc(20, 5), 0);
    // With knob fx up, cc 100 stays with the picker but the knob turn on cc 17 is let through.
    g_w.kfx = 1;
    EXPECT_EQ(savefolder_cc(100, 127), 1);
    EXPECT_EQ(savefolder_cc(17, 5), 0);
    g_w.kfx = 0;
    g_w.repeat = 1; // B1-B3 still reach the picker, the wheel press does not
    EXPECT_EQ(savefolder_note(111, 127, 0), 0);
    EXPECT_EQ(savefolder_note(13, 127, 0), 1);
    EXPECT_EQ(savefolder_cc(18, 1), 1);
    g_w.repeat = 0;
    // A question takes all input, as does another screen below: the picker claims neither cc 100
    // nor note 12.
    g_w.question = 1;
    EXPECT_EQ(savefolder_cc(100, 1), 0);
    EXPECT_EQ(savefolder_note(12, 127, 0), 0);
    g_w.question = 0;
    g_w.other = 1;
    EXPECT_EQ(savefolder_cc(100, 1), 0);
    EXPECT_EQ(savefolder_note(12, 127, 0), 0);
}

TEST_F(SaveFolder, ThePickerClosesUpAtTheDriveRootOrWhenTheScreenGoes) {
    riruve_up();
    open();
    // Up three times: Riruves/User -> Riruves -> the internal root -> leave.
    for (int i = 0; i < 3; i++) {
        // Each level needs its own page pass, as the pass does the step that the key asked for.
        savefolder_note(12, 127, 0);
        savefolder_note(12, 0, 0);
        savefolder_page_pass();
    }
    EXPECT_EQ(savefolder_mode(), 0);
    // Leaving at the top queues no save.
    EXPECT_EQ(ui_pending(), 0u);
    open();
    EXPECT_EQ(savefolder_mode(), 1);
    show(g_riruve, false);
    savefolder_page_pass();
    EXPECT_EQ(savefolder_mode(), 0);
    show(g_riruve, true);
    open();
    show(g_riruve, false);
    // No page pass ran in between: the key press itself notices that the screen is hidden, closes
    // the picker and declines.
    EXPECT_EQ(savefolder_note(14, 127, 0), 0); // the key goes to the host
    EXPECT_EQ(savefolder_mode(), 0);
}

TEST_F(SaveFolder, AProjectSaveIntoAChosenFolder) {
    project_up();
    open();
    EXPECT_STREQ(savefolder_picker()->path, projects.c_str());
    use();
    EXPECT_EQ(run_ui(), 1);
    // The name is read before the host's save starts, because it decides whether a file would be
    // overwritten.
    EXPECT_EQ(joined(), "name save_project x2=0 dir:" + projects);
    EXPECT_TRUE(has("savefolder: Save Project \"My Song\" -> " + projects + " (tid "));
    EXPECT_TRUE(has("savefolder: project path -> chosen folder (tid "));
    EXPECT_EQ(savefolder_busy(), 0);
    // Each host string built for the name and the folder has been released again.
    EXPECT_EQ(live_strings(), 0);
    // Disarmed after the save.
    calls().clear();
    save_project((uint64_t)g_project);
    EXPECT_EQ(joined(), "save_project x2=34");
}

TEST_F(SaveFolder, AnExistingProjectIsOverwrittenOnlyWhenConfirmed) {
    write_file(projects + "/My Song.xpj", "old");
    // The blanks and the tab must be trimmed before the lookup, otherwise "My Song.xpj" would not
    // be found and no question would come up.
    g_name = "  My Song \t";
    project_up();
    open();
    use();
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "name");
    EXPECT_EQ(dialog_open(), 1);
    // An open question still counts as a running save, so a second one cannot start behind it.
    EXPECT_EQ(savefolder_busy(), 1);
    // Cancel: nothing saved.
    dialog_note(12, 127);
    EXPECT_EQ(savefolder_busy(), 0);
    EXPECT_TRUE(has("savefolder: project exists -> cancel\n"));
    EXPECT_EQ(ui_pending(), 0u);
    // Again, and Overwrite.
    open();
    use();
    run_ui();
    ASSERT_EQ(dialog_open(), 1);
    dialog_note(14, 127);
    EXPECT_EQ(savefolder_busy(), 1);
    calls().clear();
    // Overwrite posts a fresh job instead of saving from the key handler, and that job reads the
    // name again.
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "name save_project x2=0 dir:" + projects);
    EXPECT_TRUE(has("savefolder: Save Project \"My Song\" -> " + projects));
    EXPECT_EQ(savefolder_busy(), 0);
}

TEST_F(SaveFolder, ASaveScreenThatClosedIsNotSavedInto) {
    project_up();
    open();
    use();
    // Hidden after the job was posted, so it is the job that has to look at the screen again
    // before touching it.
    show(g_project, false);
    run_ui();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(has("savefolder: Save Project screen gone -- not saved\n"));
    EXPECT_EQ(savefolder_busy(), 0);
    riruve_up();
    // Takes the project screen away so that B3 finds Save Riruve alone.
    g_w.project = 0;
    open();
    use();
    show(g_riruve, false);
    run_ui();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(has("savefolder: Save Riruve screen gone -- not saved\n"));
}

TEST_F(SaveFolder, ANameThatWouldLeaveTheFolderIsRefused) {
    g_name = "../../elsewhere";
    project_up();
    open();
    use();
    run_ui();
    // The name was read and rejected before the host's save was reached; busy is cleared all the
    // same, so the next Save is not locked out.
    EXPECT_EQ(joined(), "name");
    EXPECT_TRUE(has("savefolder: name \"../../elsewhere\" refused -- not saved\n"));
    EXPECT_EQ(savefolder_busy(), 0);
}

// Runs the real savefolder_init instead of the test attach. One site holds a call that can be
// hooked and the other a plain word, so the first hook installs and the second fails. One working
// hook is not enough: no init line appears and B3 goes to the host.
TEST(SaveFolderInit, AMissingObserverTurnsTheModuleOff) {
    test_root root;
    lay_host();
    savefolder_reset_for_test();
    fakehost_bl(host(), savefolder_off::exists_site, savefolder_off::exists_callee);
    fakehost_word(host(), savefolder_off::path_site, 0xd503201f);
    savefolder_init(host().base);
    const std::string log = log_text();
    EXPECT_NE(log.find("sf_riruve_exists: call hook installed"), std::string::npos) << log;
    EXPECT_NE(log.find("savefolder: a call hook failed -- Save folder off\n"), std::string::npos);
    EXPECT_EQ(log.find("savefolder: init"), std::string::npos);
    EXPECT_EQ(savefolder_note(14, 127, 0), 0);
}

} // namespace
