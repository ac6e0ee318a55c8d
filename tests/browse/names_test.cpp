/*
 * Tests three features against the fake host: random project names, free sample names, and the
 * filtered list of samples that a save writes. The fixtures lay fake host functions, attach the
 * module under test to the image and then call it directly; the fakes log what they receive, so
 * one joined() string checks both the calls and their order. Inputs and captured values sit in
 * globals, because the fakes are plain functions without a context, and a test that changes one
 * must put it back unless SetUp does. The opendir at the end replaces the library's for the whole
 * binary, to count folder reads.
 */
#include "core/log.h"
#include "files/namegen.h"
#include "files/namepick.h"
#include "files/savelist.h"
#include "fixture.h"
#include "testenv.h"

#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace {

// ---- random project names ----

std::set<std::string> words(int table) {
    // A set drops duplicates, so its size equals the table's count only when no word occurs twice.
    std::set<std::string> s;
    for (int i = 0; i < namegen_words[table].count; i++) s.insert(namegen_words[table].words[i]);
    return s;
}

// Whether a name has one of the forms the generator builds, from words of the right tables.
bool well_formed(const std::string& n) {
    // The order is that of namegen_words: ING is table 3 and VERB table 5, the two tables compared
    // pair by pair in the test below.
    enum { NOUN, PLURAL, ADJ, ING, NATURE, VERB, HEAD, TAIL };
    auto in = [](int t, const std::string& w) { return words(t).count(w) > 0; };
    if (in(NOUN, n) || in(PLURAL, n)) return true;
    std::vector<std::string> p;
    size_t at = 0;
    // Splits at single spaces: "A of B" gives "A" and "of" in the loop, and the last word "B" is
    // added after it.
    for (size_t sp; (sp = n.find(' ', at)) != std::string::npos; at = sp + 1) p.push_back(n.substr(at, sp - at));
    p.push_back(n.substr(at));
    if (p.size() == 2) {
        // "The" is settled first and returns at once, so such a name is never tried as an
        // adjective or -ing form.
        if (p[0] == "The") return in(NOUN, p[1]) || in(PLURAL, p[1]);
        return (in(ADJ, p[0]) && (in(NOUN, p[1]) || in(PLURAL, p[1]))) || (in(ING, p[0]) && in(PLURAL, p[1]));
    }
    if (p.size() == 3) {
        if (p[0] == "The") return in(ADJ, p[1]) && in(NOUN, p[2]);
        if (p[1] == "the") return (in(VERB, p[0]) || in(ING, p[0])) && in(NATURE, p[2]);
        if (p[1] == "of") return in(HEAD, p[0]) && in(TAIL, p[2]);
    }
    return false;
}

TEST(NameGen, TablesHoldTheirWordCounts) {
    const int counts[8] = {160, 80, 126, 24, 40, 24, 32, 48};
    for (int t = 0; t < 8; t++) {
        EXPECT_EQ(namegen_words[t].count, counts[t]);
        EXPECT_EQ((int)words(t).size(), counts[t]) << "duplicate word in table " << t;
    }
    // Verbs and -ing verbs are the same verbs in the same order.
    for (int i = 0; i < 24; i++) {
        // Only the first three letters are compared, because an -ing form may change the verb's
        // ending, as in make and making.
        std::string v = namegen_words[5].words[i], ing = namegen_words[3].words[i];
        EXPECT_EQ(ing.substr(0, 3), v.substr(0, 3)) << v << " / " << ing;
    }
}

TEST(NameGen, NamesAreShortWellFormedAndNeverRepeatTheLastOne) {
    // State 0 lets the generator seed itself, which the check of namegen_state() after the loop
    // relies on; the empty string means that no name came before.
    namegen_set_state_for_test(0, "");
    std::string prev;
    std::set<std::string> seen;
    for (int i = 0; i < 3000; i++) {
        char buf[32];
        const int n = namegen_make(buf, sizeof buf);
        ASSERT_EQ(n, (int)strlen(buf));
        // The limit is 20 characters, well inside the 32-byte buffer, so a name that is too long
        // shows up here in full rather than cut.
        ASSERT_LE(n, 20) << buf;
        ASSERT_NE(prev, buf);
        ASSERT_TRUE(well_formed(buf)) << buf;
        prev = buf;
        seen.insert(buf);
    }
    EXPECT_NE(namegen_state(), 0u); // seeded from the clock
    EXPECT_GT(seen.size(), 1000u);
    // Every form turns up.
    int forms[6] = {};
    for (const auto& s : seen) {
        // The order of the checks sorts the forms: " of " and " the " inside a name come first,
        // then a leading "The ", then names without a space. What is left are two-word names such
        // as an adjective with a noun.
        if (s.find(" of ") != std::string::npos) forms[0]++;
        else if (s.find(" the ") != std::string::npos) forms[1]++;
        else if (s.rfind("The ", 0) == 0) forms[2]++;
        else if (s.find(' ') == std::string::npos) forms[3]++;
        else forms[4]++;
    }
    for (int f = 0; f < 5; f++) EXPECT_GT(forms[f], 0) << f;
}

TEST(NameGen, SameStateSameNamesAndBuffersAreCut) {
    namegen_set_state_for_test(0x1234567, "");
    char a[32], b[32];
    namegen_make(a, sizeof a);
    // Putting back the same state and the same empty previous name makes the second call start
    // exactly where the first did.
    namegen_set_state_for_test(0x1234567, "");
    namegen_make(b, sizeof b);
    EXPECT_STREQ(a, b);
    // The previous name is skipped even when the state would give it again.
    namegen_set_state_for_test(0x1234567, a);
    namegen_make(b, sizeof b);
    EXPECT_STRNE(a, b);
    namegen_set_state_for_test(0x1234567, "");
    char small[4];
    // The return value is the length of the full name, not of what was stored: the four bytes hold
    // three characters and the terminator, while the result is still strlen(a). A null buffer or a
    // size of 0 gives 0.
    EXPECT_EQ(namegen_make(small, sizeof small), (int)strlen(a));
    EXPECT_EQ(std::string(small), std::string(a).substr(0, 3));
    EXPECT_EQ(namegen_make(nullptr, 10), 0);
    EXPECT_EQ(namegen_make(small, 0), 0);
}

// Memory whose address serves as the screen. who() knows the two widgets by their distance from
// its start, 0x560 and 0x9f8, and answers "?" for an address it does not know, which then fails
// the comparison of the log.
alignas(16) uint8_t g_save[0x1000];
// What the fake services answer. Tests change single fields to take away one condition at a time.
struct ng_world {
    uint64_t screen;
    int active, repeat, question;
} g_ng;
// The lambdas capture nothing, so they convert to plain function pointers; that is why their
// answers come from the global g_ng.
const namegen_services k_ng = {
    [] { return g_ng.screen; }, [] { return g_ng.active; }, [] { return g_ng.repeat; },
    [] { return g_ng.question; }};

std::string who(uint64_t obj) {
    const uint64_t s = (uint64_t)g_save;
    if (obj == s) return "screen";
    if (obj == s + 0x560) return "b3";
    if (obj == s + 0x9f8) return "field";
    return "?";
}
void widget_text(uint64_t w, const host_string* t) { rec(who(w) + "=" + t->text); }
void field_text(uint64_t f, const host_string* t, uint64_t one) {
    // A random name is logged as the fixed word "name", so the expected log can be a constant: any
    // well-formed name gives "field=name,1", anything else appears as it is.
    rec(who(f) + "=" + (well_formed(t->text) ? "name" : t->text) + "," + std::to_string(one));
}
void follow1(uint64_t f) { rec("f1:" + who(f)); }
void follow2(uint64_t f, uint64_t one) { rec("f2:" + who(f) + "," + std::to_string(one)); }
void follow3(uint64_t f) { rec("f3:" + who(f)); }
void follow4(uint64_t s) { rec("f4:" + who(s)); }

struct NameGenKeys : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, namegen_off::widget_text, widget_text);
        fakehost_fn(h, namegen_off::field_text, field_text);
        fakehost_fn(h, namegen_off::follow1, follow1);
        fakehost_fn(h, namegen_off::follow2, follow2);
        fakehost_fn(h, namegen_off::follow3, follow3);
        fakehost_fn(h, namegen_off::follow4, follow4);
        namegen_init(h.base);
        namegen_set_state_for_test(0, "");
        // The screen exists and is active, with no repeat and no question: the state in which B3
        // works. It is set again for each test, so changes made by one do not reach the next.
        g_ng = {(uint64_t)g_save, 1, 0, 0};
        namegen_set_services_for_test(&k_ng);
    }
    // Takes the fake services away again, so that later tests do not run on them.
    void TearDown() override { namegen_set_services_for_test(nullptr); }
};

TEST_F(NameGenKeys, ShiftRelabelsB3OncePerChange) {
    EXPECT_EQ(namegen_note(49, 127, 1), 0);
    EXPECT_EQ(namegen_note(49, 127, 1), 0); // no change, no job
    // Two equal calls left one job in the queue, so the label is set on a change of the shift
    // state and not on each call.
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(namegen_note(49, 0, 0), 0);
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "b3=Random b3=Do It!");
    EXPECT_EQ(live_strings(), 0);
    // Without a screen there is no widget to relabel, and the change of shift leaves nothing for
    // run_ui to run.
    g_ng.screen = 0;
    namegen_note(49, 127, 1);
    EXPECT_EQ(run_ui(), 0);
}

TEST_F(NameGenKeys, ShiftB3PutsANewNameIntoTheField) {
    EXPECT_EQ(namegen_note(14, 127, 1), 1);
    EXPECT_TRUE(calls().empty()); // only on the UI thread
    EXPECT_EQ(run_ui(), 1);
    // The text goes in first and the follow-up calls come after it, the field's before the
    // screen's; the log pins that order.
    EXPECT_EQ(joined(), "field=name,1 f1:field f2:field,1 f3:field f4:screen");
    // The release after a press that was taken is taken as well, but once: the second release has
    // no such press before it and returns 0.
    EXPECT_EQ(namegen_note(14, 0, 1), 1);
    EXPECT_EQ(namegen_note(14, 0, 1), 0);
    EXPECT_EQ(live_strings(), 0);
}

TEST_F(NameGenKeys, B3IsLeftAloneOutsideItsScreen) {
    // Each row breaks one condition of the working state: no shift, screen not active, repeat on,
    // question open. The release must return 0 too, as its press was not taken.
    struct {
        int shift, active, repeat, question;
    } cases[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 0, 1}};
    for (const auto& c : cases) {
        g_ng.active = c.active;
        g_ng.repeat = c.repeat;
        g_ng.question = c.question;
        EXPECT_EQ(namegen_note(14, 127, c.shift), 0);
        EXPECT_EQ(namegen_note(14, 0, c.shift), 0);
    }
    EXPECT_EQ(ui_pending(), 0u);
}

// ---- free sample names ----

// The host's string as its functions build it: in the caller's result, registered with the
// fake string functions so that releases are checked.
struct built_string {
    // The first two fields lie as in host_string, so string_assign can fill the object through a
    // cast.
    char* text;
    uint64_t len;
    char inline_buf[16];
    explicit built_string(const char* t) { g_hc.string_assign(reinterpret_cast<host_string*>(this), t); }
    // With copying deleted, the object is returned in memory that the caller provides and is built
    // right there. Its address therefore stays the one string_assign registered, and the later
    // release finds it.
    built_string(const built_string&) = delete;
};

std::set<std::string> g_refused; // proposals the fake host turns into something else
built_string fake_name(uint64_t object, const host_string* proposed, uint64_t) {
    // A wrong object adds "!" to the line, so "ask:Kick 3!" would fail the comparison of the log.
    rec(std::string("ask:") + proposed->text + (object == 0x4242 ? "" : "!"));
    // A refused proposal comes back changed, for example "Snare1" as "Snare1x"; the caller has to
    // compare the answer with what it asked for.
    if (g_refused.count(proposed->text)) return built_string((std::string(proposed->text) + "x").c_str());
    return built_string(proposed->text);
}
// Reads the digits at the end of the text: "Kick 3" gives 3 and "Take 2 of 2" gives 2. "Snare"
// leaves n at the terminator and gives 0.
int fake_number(const host_string* s) {
    const char* t = s->text;
    size_t n = strlen(t);
    while (n && t[n - 1] >= '0' && t[n - 1] <= '9') n--;
    return t[n] ? atoi(t + n) : 0;
}

// The path the live-project service returns; tests replace it to take the project away.
std::string g_live;
alignas(16) uint8_t g_sample[0x200];

// How often the folder under test was opened for reading.
std::string g_opendir_path;
// Raised by the opendir below, and only while g_opendir_path names the opened folder; an empty
// path turns the counting off.
int g_opendir_count;

struct NamePick : ::testing::Test {
    test_root root;
    std::string folder;
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), namepick_off::name_fn, fake_name);
        fakehost_fn(host(), namepick_off::number, fake_number);
        namepick_attach_for_test(host().base);
        const std::string projects = root.path("data/UserContent/Projects");
        mkdir(projects.c_str(), 0755);
        g_live = projects + "/Song.xpj";
        // The samples' folder sits beside the project and takes its name from it: Song.xpj goes
        // with Song_[ProjectData].
        folder = projects + "/Song_[ProjectData]";
        mkdir(folder.c_str(), 0755);
        namepick_set_live_for_test([] { return g_live.c_str(); });
        g_refused.clear();
        // A path of 0 means that the sample has no file of its own, so nothing on disk is excused
        // as being its own.
        put<uint64_t>(g_sample, namepick_off::sample_path, 0);
    }
    void TearDown() override { namepick_set_live_for_test(nullptr); }
    std::string pick(const char* proposal) {
        host_string p = make_string(proposal);
        // Left unset on purpose: namepick_pick builds the string in it. The release below must use
        // this same object, otherwise the fake would log it as something other than a string and
        // joined() would change.
        host_string result;
        namepick_pick(&result, 0x4242, &p, (uint64_t)g_sample);
        free(p.text);
        std::string out = result.text;
        g_hc.release(&result);
        return out;
    }
    // The content does not matter to these tests, only the name and its ending.
    void file(const char* name) { write_file(folder + "/" + name, "RIFF"); }
};

TEST_F(NamePick, ATakenNumberedNameGetsTheNextFreeNumber) {
    file("Kick 3.wav");
    file("kick 4.WAV");
    file("Kick 5.txt");
    // 3 is taken, 4 is taken by a file in other case, and the .txt file does not take 5. The log
    // shows that the host was asked once for each step.
    EXPECT_EQ(pick("Kick 3"), "Kick 5");
    EXPECT_EQ(joined(), "ask:Kick 3 ask:Kick 4 ask:Kick 5");
    EXPECT_NE(log_text().find("namepick: 'Kick 3' is on disk -> 'Kick 5'\n"), std::string::npos);
    EXPECT_EQ(live_strings(), 0);
}

TEST_F(NamePick, WithoutANumberOneIsAppended) {
    file("Snare.wav");
    // A name without a number counts as 0, so the first candidate is the name with 1 right behind
    // it, without a space.
    EXPECT_EQ(pick("Snare"), "Snare1");
}

TEST_F(NamePick, TheNumberIsCutWhereItLastOccurs) {
    file("Take 2 of 2.wav");
    // Both places hold a 2; the last one is replaced, so the result is not "Take 3 of 2".
    EXPECT_EQ(pick("Take 2 of 2"), "Take 2 of 3");
}

TEST_F(NamePick, ACandidateTheHostChangesIsSkipped) {
    file("Snare.wav");
    g_refused = {"Snare1"};
    EXPECT_EQ(pick("Snare"), "Snare2");
    // The string the host made for the refused "Snare1" must be released as well, not only the
    // final one.
    EXPECT_EQ(live_strings(), 0);
}

TEST_F(NamePick, FreeNamesAndTheSamplesOwnFileAreKept) {
    EXPECT_EQ(pick("Clap"), "Clap");
    file("Kick 3.wav");
    // The leading folders differ from the live project's and the case differs from the proposal;
    // the folder's name and the file's name are enough to know the sample's own file.
    char path[] = "/somewhere/Song_[ProjectData]/KICK 3.wav";
    put<uint64_t>(g_sample, namepick_off::sample_path, (uint64_t)path);
    EXPECT_EQ(pick("Kick 3"), "Kick 3");
    EXPECT_EQ(joined(), "ask:Clap ask:Kick 3");
}

TEST_F(NamePick, WithoutALiveProjectTheStockNameStands) {
    file("Kick 3.wav");
    // An empty path and one that does not end in .xpj give no project folder to look in; a null
    // path follows after the loop.
    for (const char* live : {"", "/x/Song.other"}) {
        g_live = live;
        EXPECT_EQ(pick("Kick 3"), "Kick 3");
    }
    namepick_set_live_for_test([]() -> const char* { return nullptr; });
    EXPECT_EQ(pick("Kick 3"), "Kick 3");
}

TEST_F(NamePick, NoFreeNumberKeepsTheStockName) {
    // 9999 is the last number tried, so a name that already has it leaves no candidate.
    file("Loop 9999.wav");
    EXPECT_EQ(pick("Loop 9999"), "Loop 9999");
    EXPECT_NE(log_text().find("namepick: no free name after 'Loop 9999' -- stock name kept\n"),
              std::string::npos);
}

// A long run of taken numbers is tested against one reading of the folder, not a scan per
// candidate (9999 files each scanned 9999 times held the UI thread for many seconds).
TEST_F(NamePick, ARunOfTakenNumbersReadsTheFolderOnce) {
    // Odd numbers end in .wav and even ones in .WAV, so the single reading has to match endings in
    // either case. The .txt file leaves 301 as the first free number.
    for (int i = 1; i <= 300; i++) file(("Kick " + std::to_string(i) + (i % 2 ? ".wav" : ".WAV")).c_str());
    file("Kick 301.txt");
    g_opendir_path = folder;
    g_opendir_count = 0;
    EXPECT_EQ(pick("Kick 1"), "Kick 301");
    EXPECT_EQ(g_opendir_count, 1);
    // Stops the counting, so that openings in later tests are not compared with this folder.
    g_opendir_path.clear();
    EXPECT_EQ(live_strings(), 0);
}

// The redirect handler as the host's callers reach it: the result comes back through the
// indirect-result register, built in the caller's memory.
TEST_F(NamePick, TheHandlerAnswersThroughTheResultRegister) {
    file("Kick 3.wav");
    using handler_fn = built_string (*)(uint64_t, const host_string*, uint64_t);
    const auto handler = reinterpret_cast<handler_fn>(reinterpret_cast<void*>(&namepick_name));
    host_string p = make_string("Kick 3");
    built_string r = handler(0x4242, &p, (uint64_t)g_sample);
    free(p.text);
    EXPECT_STREQ(r.text, "Kick 4");
    g_hc.release(&r);
    EXPECT_EQ(live_strings(), 0);
}

TEST(NamePickInit, ElevenSitesAreRedirected) {
    test_root root;
    lay_host();
    for (uint64_t s : namepick_off::sites) fakehost_bl(host(), s, namepick_off::name_fn);
    // The other ten sites keep their call to name_fn, which gives the 10 of 11 in the log.
    fakehost_word(host(), namepick_off::sites[4], 0xd503201f); // one site is not a call here
    namepick_init(host().base);
    const std::string log = log_text();
    EXPECT_NE(log.find("namepick: 10 of 11 edit sites redirected\n"), std::string::npos) << log;
}

// ---- saved sample list ----

struct host_set {
    // The fakes fill two of the eight words: word 2 is the address of the first node and word 3
    // the number of nodes.
    uint64_t words[8];
    explicit host_set(uint64_t first, uint64_t count) {
        memset(words, 0, sizeof words);
        words[2] = first;
        words[3] = count;
    }
    host_set(const host_set&) = delete;
};

// One link of the host's sample chain: both words are addresses, and a next of 0 ends the chain.
struct node {
    uint64_t next, sample;
};
struct sample_obj {
    alignas(16) uint8_t bytes[0x200] = {};
    char* name;
    char* path;
    sample_obj(const char* n, const char* p) : name(strdup(n)), path(strdup(p)) {
        // Each field is a host string: its first word points to the text.
        put<uint64_t>(bytes, savelist_off::sample_name, (uint64_t)name);
        put<uint64_t>(bytes, savelist_off::sample_path, (uint64_t)path);
    }
    ~sample_obj() {
        free(name);
        free(path);
    }
    uint64_t at() const { return (uint64_t)bytes; }
};

// The builder hands out this array itself, not a copy, so a test that filters more than once has
// to fill it again.
savelist_entry g_entries[4];
int g_entry_count;
node g_purge_nodes[4];
std::vector<node> g_used_nodes(8);
uint64_t g_args[6];
savelist_entry *g_torn_begin, *g_torn_end; // a torn list the builder gives instead
int g_purge_count, g_used_count;
uint64_t g_project_seen;

// Links the first n nodes in array order. With n of 0 nothing is written, and the fakes give 0 as
// the first node.
void chain(node* nodes, int n) {
    for (int i = 0; i < n; i++) nodes[i].next = i + 1 < n ? (uint64_t)&nodes[i + 1] : 0;
}
savelist_list fake_builder(uint64_t object, uint64_t project, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    // Two digits tell whether object and project arrived: "build:11" means both did, "build:10"
    // that the project was another value, such as 0.
    rec("build:" + std::to_string(object == 0x77) + std::to_string(project == 0x99));
    const uint64_t args[6] = {a2, a3, a4, a5, a6, a7};
    memcpy(g_args, args, sizeof g_args);
    // A set g_torn_end is the switch; while it is null the normal list of g_entry_count entries is
    // given.
    if (g_torn_end) return {g_torn_begin, g_torn_end, g_entries + 4};
    return {g_entries, g_entries + g_entry_count, g_entries + 4};
}
host_set fake_purge(uint64_t project) {
    rec("purge:" + std::to_string(project == 0x99));
    chain(g_purge_nodes, g_purge_count);
    return host_set(g_purge_count ? (uint64_t)g_purge_nodes : 0, (uint64_t)g_purge_count);
}
host_set fake_in_use(const uint8_t* record) {
    // The project is read back from the record at 0x90, so a test can check that the record was
    // filled before the call.
    g_project_seen = get<uint64_t>(record, 0x90);
    rec("in_use");
    chain(g_used_nodes.data(), g_used_count);
    return host_set(g_used_count ? (uint64_t)g_used_nodes.data() : 0, (uint64_t)g_used_count);
}
// Logs the count and not the address, so a test tells the two sets apart by giving them different
// sizes.
void fake_release_set(const host_set* s) { rec("release_set:" + std::to_string(s->words[3])); }
void fake_release_ref(uint64_t ref) { rec("release_ref:" + std::to_string(ref)); }

struct SaveList : ::testing::Test {
    test_root root;
    sample_obj a{"Kick", "/p/Kick.wav"}, b{"Snare", "/p/Snare.wav"}, c{"Hat", "/p/Hat.wav"},
        d{"Ride", "/p/RIDE.wav"};
    // Twins in use: b_used has b's name in other case but another file, d_used has d's file in
    // other case but another name. Each tests one of the two ways to match.
    sample_obj b_used{"SNARE", "/p/other.wav"}, d_used{"Ride 2", "/p/ride.WAV"};
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, savelist_off::builder, fake_builder);
        fakehost_fn(h, savelist_off::purge_bound, fake_purge);
        fakehost_fn(h, savelist_off::in_use, fake_in_use);
        fakehost_fn(h, savelist_off::release_set, fake_release_set);
        fakehost_fn(h, savelist_off::release_ref, fake_release_ref);
        savelist_attach_for_test(h.base);
        const sample_obj* s[4] = {&a, &b, &c, &d};
        // References run from 1 to 4, so "release_ref:1" in the log means the entry of a.
        for (int i = 0; i < 4; i++) g_entries[i] = {s[i]->at(), (uint64_t)(i + 1)};
        g_entry_count = 4;
        g_purge_count = g_used_count = 0;
    }
};

TEST_F(SaveList, PurgeBoundSamplesWithoutAUsedTwinAreLeftOut) {
    // a, b and d are bound for purge; b shares a used sample's name, d its file (any case).
    g_purge_nodes[0].sample = a.at();
    g_purge_nodes[1].sample = b.at();
    g_purge_nodes[2].sample = d.at();
    g_purge_count = 3;
    g_used_nodes[0].sample = b_used.at();
    g_used_nodes[1].sample = d_used.at();
    g_used_count = 2;
    const savelist_list l = savelist_filter(0x77, 0x99, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(l.end - l.begin, 3);
    EXPECT_EQ(l.begin[0].sample, b.at());
    EXPECT_EQ(l.begin[1].sample, c.at());
    EXPECT_EQ(l.begin[2].sample, d.at());
    // The reference has moved along with its sample: d was the fourth entry and is now the third,
    // still with 4.
    EXPECT_EQ(l.begin[2].reference, 4u);
    EXPECT_EQ(g_project_seen, 0x99u);
    // The dropped entry's reference goes first, then the set in use with 2 nodes, then the purge
    // set with 3.
    EXPECT_EQ(joined(), "build:11 purge:1 in_use release_ref:1 release_set:2 release_set:3");
    const std::string log = log_text();
    EXPECT_NE(log.find("savelist: not in the xpj: 'Kick' (unused, the next purge deletes it)\n"),
              std::string::npos);
    EXPECT_NE(log.find("savelist: 1 unused sample(s) left out, 2 kept (name/file of a used one)\n"),
              std::string::npos);
}

// All eight argument registers reach the builder.
TEST_F(SaveList, TheBuilderGetsEveryArgument) {
    savelist_filter(0x77, 0x99, 2, 3, 4, 5, 6, 7);
    const uint64_t want[6] = {2, 3, 4, 5, 6, 7};
    EXPECT_EQ(memcmp(g_args, want, sizeof want), 0);
}

// A list whose end lies before its start, or between two entries, goes back as it came, without
// a walk past its end.
TEST_F(SaveList, ATornListIsReturnedUntouched) {
    g_purge_nodes[0].sample = a.at();
    g_purge_count = 1;
    struct {
        const char* name;
        savelist_entry* end;
    } cases[] = {{"end before start", g_entries + 1}, {"end inside an entry", nullptr}};
    // Eight bytes past the start of the third entry, so the distance from begin is not a whole
    // number of entries.
    cases[1].end = reinterpret_cast<savelist_entry*>(reinterpret_cast<uint8_t*>(g_entries + 2) + 8);
    for (const auto& c : cases) {
        calls().clear();
        g_torn_end = c.end;
        g_torn_begin = c.end == g_entries + 1 ? g_entries + 3 : g_entries;
        const savelist_list l = savelist_filter(0x77, 0x99, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(l.begin, g_torn_begin) << c.name;
        EXPECT_EQ(l.end, c.end) << c.name;
        // Only the builder was called: the list is judged before the purge set is asked for.
        EXPECT_EQ(joined(), "build:11") << c.name;
        EXPECT_EQ(g_entries[0].sample, a.at()) << c.name;
    }
    // SetUp does not reset these two, so a value left here would give the following tests a torn
    // list.
    g_torn_end = g_torn_begin = nullptr;
}

// The used samples are looked up by name and by file, any case, also when there are more of them
// than fit one table (the rest of the list is then walked).
TEST_F(SaveList, ATwinFarDownALongInUseListKeepsItsSample) {
    std::vector<std::unique_ptr<sample_obj>> others;
    // A short list and one of more than four thousand run through the same checks, so both ways of
    // looking up must agree.
    for (int n : {3, 4100}) {
        others.clear();
        for (int i = 0; i < n; i++) {
            const std::string name = "Pad " + std::to_string(i);
            const std::string path = "/p/pad" + std::to_string(i) + ".wav";
            others.push_back(std::make_unique<sample_obj>(name.c_str(), path.c_str()));
        }
        // The two twins go in last, so a lookup that gives up before the end of the list would
        // lose Kick and Hat.
        others.push_back(std::make_unique<sample_obj>("kICK", "/p/else.wav"));
        others.push_back(std::make_unique<sample_obj>("Other", "/P/HAT.WAV"));
        // Resizing may move the nodes, which does no harm here: chain() links them only when
        // fake_in_use runs.
        g_used_nodes.assign(others.size(), node{});
        for (size_t i = 0; i < others.size(); i++) g_used_nodes[i].sample = others[i]->at();
        g_used_count = (int)others.size();
        g_purge_nodes[0].sample = a.at(); // Kick: a used twin by name
        g_purge_nodes[1].sample = b.at(); // Snare: none
        g_purge_nodes[2].sample = c.at(); // Hat: a used twin by file
        g_purge_count = 3;
        log_clear();
        const savelist_list l = savelist_filter(0x77, 0x99, 0, 0, 0, 0, 0, 0);
        ASSERT_EQ(l.end - l.begin, 3) << n;
        EXPECT_EQ(l.begin[0].sample, a.at()) << n;
        EXPECT_EQ(l.begin[1].sample, c.at()) << n;
        EXPECT_EQ(l.begin[2].sample, d.at()) << n;
        EXPECT_NE(log_text().find("savelist: 1 unused sample(s) left out, 2 kept"),
                  std::string::npos)
            << n << log_text();
        const sample_obj* s[4] = {&a, &b, &c, &d};
        // Puts the four entries back for the next round, as the filter was given g_entries itself.
        for (int i = 0; i < 4; i++) g_entries[i] = {s[i]->at(), (uint64_t)(i + 1)};
    }
    g_used_nodes.assign(8, node{});
}

TEST_F(SaveList, WithNothingBoundForPurgeTheStockListStands) {
    const savelist_list l = savelist_filter(0x77, 0x99, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(l.end - l.begin, 4);
    // With an empty purge set the samples in use are not asked for, but the set is still released,
    // with its count of 0.
    EXPECT_EQ(joined(), "build:11 purge:1 release_set:0");
    EXPECT_EQ(log_text(), "");
}

TEST_F(SaveList, NoProjectOrAnEmptyListIsNotLookedInto) {
    EXPECT_EQ(savelist_filter(0x77, 0, 0, 0, 0, 0, 0, 0).end - g_entries, 4);
    g_entry_count = 0;
    const savelist_list l = savelist_filter(0x77, 0x99, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(l.begin, l.end);
    // Both calls stop after the builder: the first for project 0, the second because the list has
    // no entries.
    EXPECT_EQ(joined(), "build:10 build:11");
}

} // namespace

// Counts the openings of one folder; everything else passes straight on.
extern "C" DIR* opendir(const char* name) {
    // This definition is found before the C library's, so the real one is looked up as the next in
    // search order. The static keeps the pointer, so the lookup happens once.
    static auto next = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
    if (!g_opendir_path.empty() && g_opendir_path == name) g_opendir_count++;
    return next(name);
}
