// Project templates over a small host: the New Project question record, the answer step and the
// new-project step, with string and load functions that record their calls.
#include "core/patch.h"
#include "core/paths.h"
#include "fakehost.h"
#include "files/loadguard.h"
#include "files/recover.h"
#include "files/tpl.h"
#include "screen/dialog.h"
#include "peers.h"
#include "screen/settings.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t k_controller = 0x5500;

// Set nodes do not move, so the returned pointer stays valid until the process ends and equal
// texts share one pointer.
const char* intern(const char* text) {
    static std::set<std::string> pool;
    return pool.insert(text).first->c_str();
}
// A host string is modelled as 8 bytes holding a pointer to interned text; nothing is allocated
// per string, so fake_free has nothing to release.
void fake_make(void* dst, const char* text) {
    peer_calls().push_back(std::string("make(") + text + ")");
    const char* p = intern(text);
    memcpy(dst, &p, 8);
}
// Logs the text before zeroing the slot, so freeing the same slot twice shows up as "free(?)".
void fake_free(void* s) {
    const char* p;
    memcpy(&p, s, 8);
    peer_calls().push_back(std::string("free(") + (p ? p : "?") + ")");
    memset(s, 0, 8);
}
// The path argument points at a string object, whose first 8 bytes are the text pointer, hence the
// extra dereference. The leading 1 or 0 tells whether the controller was passed through intact.
uint64_t fake_load(uint64_t controller, const char* const* path, uint64_t kind) {
    peer_calls().push_back("load(" + std::to_string(controller == k_controller) + "," + *path + "," +
                           std::to_string(kind) + ")");
    return 1;
}
// Returns 9 where fake_answer returns 5, so a test can tell whose result came back.
uint64_t fake_new(uint64_t controller, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                  uint64_t, uint64_t) {
    peer_calls().push_back("stock_new(" + std::to_string(controller == k_controller) + ")");
    return 9;
}
// The stock answer step: answer 1 makes the host's (wrapped) new-project step run.
uint64_t fake_answer(uint64_t, const int32_t* answer, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t, uint64_t) {
    // Records the number the stock step receives, which is how a test sees that an answer of 3 was
    // turned into 1.
    peer_calls().push_back("answer(" + std::to_string(*answer) + ")");
    // Goes through the hook and not straight to fake_new, so the new-project step runs nested
    // inside the answer step.
    if (*answer == 1) tpl_new_hook(k_controller, 0, 0, 0, 0, 0, 0, 0);
    return 5;
}

// One image shared by the tests of this process. SetUp lays the functions again each time because
// a test may replace one, as the guard test does with load.
fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

struct Tpl : ::testing::Test {
    test_root root;
    std::string tpl, marker;
    // The question record: title pointer at 0, label strings at 0x68 and 0x70, and 32-bit words at
    // 0x58, 0x78, 0x7c and 0x80.
    alignas(16) uint8_t q[0x100];
    const char* title = "New Project";
    void SetUp() override {
        fake_host& h = host();
        fakehost_fn(h, tpl_off::load, fake_load);
        fakehost_fn(h, tpl_off::string_make, fake_make);
        fakehost_fn(h, tpl_off::string_free, fake_free);
        fakehost_fn(h, tpl_off::new_step, fake_new);
        fakehost_fn(h, tpl_off::answer, fake_answer);
        tpl_reset_for_test();
        tpl_attach_for_test(h.base);
        tpl = root.path("data/UserContent/Template.xpj");
        write_file(tpl, "{}");
        marker = std::string(zov_path(ZOV_PATH_TEMP_PROJECTS)) + "/original_project_data.txt";
        write_file(marker, "name");
        ASSERT_EQ(settings_set_template(tpl.c_str()), 0);
        // Leaves word 0x80 at 0, so a 3 found there afterwards was written by the hook.
        memset(q, 0, sizeof q);
        set64(0x0, (uint64_t)title);
        set32(0x58, 2);
        set64(0x68, (uint64_t)intern("Yes"));
        set64(0x70, (uint64_t)intern("No"));
        set32(0x78, 2);
        set32(0x7c, 1);
        // Done last, so that nothing logged while setting up ends up in the records the tests
        // compare as whole strings.
        peer_calls().clear();
        log_clear();
    }
    // The template setting lives outside the fixture and would otherwise carry over into the next
    // test.
    void TearDown() override {
        settings_set_template("");
        tpl_reset_for_test();
    }
    void set32(int off, uint32_t v) { memcpy(q + off, &v, 4); }
    void set64(int off, uint64_t v) { memcpy(q + off, &v, 8); }
    uint32_t get32(int off) const {
        uint32_t v;
        memcpy(&v, q + off, 4);
        return v;
    }
    std::string label(int off) const {
        const char* p;
        memcpy(&p, q + off, 8);
        return p ? p : "";
    }
    // The hook takes the record's address from saved register x1; the other registers are zero.
    void ask() {
        zov_saved_regs r{};
        r.x[1] = (uint64_t)q;
        tpl_question_hook(&r);
    }
    // The hook takes the answer by address; n lives until the call returns, which covers the
    // nested new-project step.
    uint64_t answer(int32_t n) { return tpl_answer_hook(0x77, (uint64_t)&n, 0, 0, 0, 0, 0, 0); }
};

// Each old label is freed before its slot is refilled, so the order of the calls matters as well
// as the final labels. The word at 0x58 goes from 2 to 3, and 0x80 from 0 to 3, the same number
// the template answer carries in the tests below.
TEST_F(Tpl, NewProjectQuestionOffersEmptyAndTemplate) {
    ask();
    EXPECT_EQ(label(0x68), "Empty");
    EXPECT_EQ(label(0x70), "Template");
    EXPECT_EQ(get32(0x58), 3u);
    EXPECT_EQ(get32(0x80), 3u);
    EXPECT_EQ(peer_joined(), "free(Yes) make(Empty) free(No) make(Template)");
}

// Each row spoils one condition of an otherwise matching question. "New Projects" and "New Proj"
// lie on either side of the real title, so neither a prefix match nor a shortened compare would
// pass.
TEST_F(Tpl, OtherQuestionsAndNoTemplateStayStock) {
    struct {
        const char* name;
        int field; // -1 none
        uint32_t value;
        const char* title;
        bool no_template, template_gone;
    } cases[] = {
        {"other title", -1, 0, "New Projects", false, false},
        {"prefix title", -1, 0, "New Proj", false, false},
        {"count", 0x58, 3, nullptr, false, false},
        {"word a", 0x78, 1, nullptr, false, false},
        {"word b", 0x7c, 2, nullptr, false, false},
        {"no template", -1, 0, nullptr, true, false},
        {"template unreadable", -1, 0, nullptr, false, true},
    };
    for (const auto& c : cases) {
        // Called by hand so that each row starts again from the full New Project record, with the
        // template file and setting restored after the rows that remove them.
        SetUp();
        if (c.field >= 0) set32(c.field, c.value);
        if (c.title) set64(0, (uint64_t)c.title);
        if (c.no_template) settings_set_template("");
        if (c.template_gone) unlink(tpl.c_str());
        // Taken after the row's own change, so the compare covers just what the hook does to the
        // 256 bytes.
        uint8_t before[sizeof q];
        memcpy(before, q, sizeof q);
        ask();
        EXPECT_EQ(memcmp(before, q, sizeof q), 0) << c.name;
        EXPECT_EQ(peer_joined(), "") << c.name;
    }
    set64(0, 0); // no title at all
    ask();
    EXPECT_EQ(get32(0x58), 2u);
}

// Traces the nested path: the hook passes 1 to the stock answer step, that step runs the
// new-project hook, and the hook loads the template in place of the stock step. So "stock_new" is
// absent, and the result is still the answer step's 5.
TEST_F(Tpl, TemplateAnswerLoadsTheTemplateAsUnsaved) {
    EXPECT_EQ(answer(3), 5u);
    EXPECT_EQ(peer_joined(), "answer(1) make(" + tpl + ") load(1," + tpl + ",0) free(" + tpl + ")");
    EXPECT_EQ(log_text(), "tpl: load template '" + tpl + "'\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the name file is gone";
    peer_calls().clear();
    log_clear();
    // The first answer already deleted the file, so the delete now fails with errno 2 (no such
    // file); that is logged after the load line.
    answer(3); // no name file this time
    EXPECT_EQ(log_text(), "tpl: load template '" + tpl + "'\ntpl: cannot delete " + marker +
                              " (errno 2)\n");
}

// The host's load as the guard wraps it: the caller's load reaches the real guard, whose stock
// load is that of a second image.
uint64_t guarded_load(uint64_t controller, uint64_t path, uint64_t kind) {
    return loadguard_load(controller, path, kind);
}
// Keeps the guard's stock load apart from host(), whose load slot holds guarded_load during this
// test.
fake_host& stock_host() {
    static fake_host h = fakehost_create();
    return h;
}
// At namespace scope because the captureless lambda in the service table has to reach it. The
// controller pointer is stored at 0x118.
alignas(16) uint8_t g_saveload[0x200];
alignas(16) uint8_t g_ctrl[64];

// The real guard refusing under low memory: neither the template New nor the recovery load
// throws away what belongs to the project still open.
TEST_F(Tpl, ALoadTheGuardRefusesKeepsTheNameFileAndTheMarker) {
    // Replaces the load laid by SetUp; the next SetUp puts fake_load back.
    fakehost_fn(host(), tpl_off::load, guarded_load);
    fakehost_fn(stock_host(), loadguard_off::load, fake_load);
    loadguard_attach_for_test(stock_host().base);
    dialog_reset_for_test();
    const std::string meminfo = root.path("tmp/meminfo");
    zov_paths_override(ZOV_PATH_PROC_MEMINFO, meminfo.c_str());
    struct {
        long free_kb;
        bool loads;
    } cases[] = {{10 * 1024, false}, {4000 * 1024, true}};
    // The first row offers 10240 kB and the load is refused; the second offers 4096000 kB and it
    // goes through to fake_load.
    for (const auto& c : cases) {
        write_file(meminfo, "MemAvailable:   " + std::to_string(c.free_kb) + " kB\n");
        // Written again per row, because a load that succeeds deletes it.
        write_file(marker, "name");
        log_clear();
        peer_calls().clear();
        answer(3);
        // With loads false the file must still exist; with loads true it must be gone.
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, !c.loads) << log_text();
        EXPECT_EQ(log_text().find("tpl: load refused -- name file kept") != std::string::npos,
                  !c.loads);
        EXPECT_EQ(peer_joined().find("load(1,") != std::string::npos, c.loads);
        dialog_reset_for_test();

        // The recovery question's load goes through the same call.
        const std::string snap = root.path("data/zov-snap");
        // Results are ignored on purpose of the loop: the second row finds these directories
        // already made.
        mkdir(snap.c_str(), 0755);
        const std::string user = root.path("data/UserContent/Projects");
        mkdir(user.c_str(), 0755);
        mkdir((user + "/User").c_str(), 0755);
        // The pending marker and the project share the base name ZOV-Recovery-1; the scan is
        // expected to find this one pair.
        write_file(snap + "/pending-ZOV-Recovery-1", "");
        write_file(user + "/User/ZOV-Recovery-1.xpj", "xpj");
        const uint64_t ctrl = (uint64_t)g_ctrl;
        memcpy(g_saveload + 0x118, &ctrl, 8);
        // Static, so the table outlives the block while the recovery code points at it. The load
        // entry is the real tpl_load, which leads to the same guarded host load.
        static const recover_services svc = {
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            [](uint64_t) -> uint64_t { return (uint64_t)g_saveload; }, tpl_load,
        };
        recover_reset_for_test();
        recover_set_services_for_test(&svc);
        // The scan has to come first: recover_load is given no name here and depends on what the
        // scan found.
        ASSERT_EQ(recover_scan(), 1);
        recover_load(nullptr);
        EXPECT_EQ(access((snap + "/pending-ZOV-Recovery-1").c_str(), F_OK) == 0, !c.loads);
        EXPECT_EQ(log_text().find("recover: load refused -- the marker stays") != std::string::npos,
                  !c.loads);
        recover_set_services_for_test(nullptr);
        dialog_reset_for_test();
    }
    loadguard_reset_for_test();
}

// Answers 1 and 2 reach the stock step unchanged, and the name file stays. Called outside an
// answer, the new-project hook returns the stock step's own 9.
TEST_F(Tpl, EmptyAndOtherAnswersRunStock) {
    EXPECT_EQ(answer(1), 5u);
    EXPECT_EQ(answer(2), 5u);
    EXPECT_EQ(peer_joined(), "answer(1) stock_new(1) answer(2)");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    peer_calls().clear();
    EXPECT_EQ(tpl_new_hook(k_controller, 0, 0, 0, 0, 0, 0, 0), 9u);
    EXPECT_EQ(peer_joined(), "stock_new(1)");
}

// The setting still names the template, so 3 is passed on as 1, but the new-project hook finds the
// file gone and runs the stock step. As nothing was loaded, the name file stays.
TEST_F(Tpl, TemplateGoneBeforeTheAnswerGivesTheEmptyProject) {
    unlink(tpl.c_str());
    answer(3);
    EXPECT_EQ(peer_joined(), "answer(1) stock_new(1)");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(log_text(), "");
}

// A nop at an entry stands for an unexpected host. If the new-project entry is wrong, the answer
// hook is left out even though its own entry matches; if the answer entry is wrong, the question
// stays stock, so a template is not offered that no hook could load.
TEST_F(Tpl, EachHookOnlyAfterTheOneBefore) {
    struct {
        bool new_step, answer_step;
        bool answer_placed, question_placed;
    } cases[] = {{true, true, true, true}, {true, false, false, false}, {false, true, false, false}};
    for (const auto& c : cases) {
        // A new image per row, since placed hooks change its words.
        fake_host h = fakehost_create();
        fakehost_word(h, tpl_off::new_step, c.new_step ? insn::paciasp : insn::nop);
        fakehost_word(h, tpl_off::answer, c.answer_step ? insn::paciasp : insn::nop);
        fakehost_bl(h, tpl_off::question_site, tpl_off::question_callee);
        // The site already holds a call, so a placed hook shows as a changed word.
        const uint32_t site = fakehost_read_word(h, tpl_off::question_site);
        tpl_init(h.base);
        EXPECT_EQ(insn::is_b(fakehost_read_word(h, tpl_off::answer)), c.answer_placed);
        EXPECT_EQ(fakehost_read_word(h, tpl_off::question_site) != site, c.question_placed);
        tpl_reset_for_test();
        fakehost_destroy(h);
    }
}

} // namespace
