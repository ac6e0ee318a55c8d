// Undo history read from a real std::deque at the command manager's offsets, the wraps'
// handlers and their notices, the title counter, undo on Riruve Record, and undo names.
#include "core/context.h"
#include "core/hostcall.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "fullwrap.h"
#include "objfixture.h"
#include "standin.h"
#include "testenv.h"

#include <deque>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

namespace {
std::vector<std::string> g_calls;
// A zero group prints as plain 0, because the # flag adds 0x to nonzero values only; hence
// "trkname(0,0)" for an unreadable history.
std::string rec(const char* what, uint64_t group, int dir) {
    char b[96];
    snprintf(b, sizeof b, "%s(%#lx,%d)", what, (unsigned long)group, dir);
    return b;
}
int g_tseq_busy = 0;
struct dialog_seen {
    std::string title, line1, line2;
    int no_cancel = -1;
    int (*check)() = nullptr;
    int asked = 0;
} g_dialog;
} // namespace

extern "C" {
void trkname_history(uint64_t g, int d) { g_calls.push_back(rec("trkname", g, d)); }
void explode_history(uint64_t g, int d) { g_calls.push_back(rec("explode", g, d)); }
void newtrack_history(uint64_t g, int d) { g_calls.push_back(rec("newtrack", g, d)); }
void autoseq_history_done() { g_calls.push_back("autoseq"); }
int tseq_busy() { return g_tseq_busy; }
int dialog_ask(const dialog_request* q) {
    if (standin_dialog_ask(q) != 0) return -1;
    g_dialog.title = q->title ? q->title : "";
    g_dialog.line1 = q->line1 ? q->line1 : "";
    g_dialog.line2 = q->line2 ? q->line2 : "";
    g_dialog.no_cancel = q->no_cancel;
    g_dialog.check = q->check;
    g_dialog.asked++;
    return 0;
}
}

namespace {

struct hist_entry {
    uint64_t group;
    uint64_t a, b;
};
using history = std::deque<hist_entry>;
static_assert(sizeof(hist_entry) == 24);
// This is the libstdc++ layout: 8 + 8 bytes for the map and its size, then two iterators of 32
// bytes. With the deque at +320, the start iterator's current pointer is at +336 and its block
// start at +344.
static_assert(sizeof(history) == 80, "map, size, start and finish iterators");

// A command manager in anonymous memory with the host's history deque at +320.
struct manager {
    arena mem{1 << 16};
    uint64_t m = 0;
    history* h = nullptr;
    manager() {
        m = mem.take(512);
        h = new (reinterpret_cast<void*>(m + 320)) history();
    }
    // The deque was built in place, so it must be destroyed by hand to free its heap blocks. The
    // arena member is unmapped after this body, while the deque's memory is still needed here.
    ~manager() { h->~history(); }
    void push(uint64_t group) { h->push_back({group, 0, 0}); }
    // The number of groups done, kept just past the 80-byte deque: at position 3, entries 0 to 2
    // are done and entry 2 is the next to undo.
    void position(int64_t p) { memcpy(reinterpret_cast<void*>(m + 408), &p, 8); }
};

manager* g_mgr;
std::vector<std::string> g_stock;
host_string* g_title;
std::string g_title_text;

void fake_append(uint64_t s, const char* text) {
    EXPECT_EQ(reinterpret_cast<host_string*>(s), g_title);
    g_title_text += text;
}

// The host's undo: it shows the undo message (the counter's moment) and moves the position.
uint64_t fake_undo(uint64_t m, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t a7) {
    char b[128];
    // The busy manager and the group are set only around the stock call, so they are recorded from
    // inside it.
    snprintf(b, sizeof b, "undo m=%d busy=%d group=%#lx args=%lu,%lu,%lu", m == g_mgr->m,
             undo_busy_manager() == m, (unsigned long)undo_group_being_undone(),
             (unsigned long)a1, (unsigned long)a2, (unsigned long)a7);
    g_stock.push_back(b);
    host_string title{};
    g_title = &title;
    zov_saved_regs regs{};
    // The title hook finds its arguments in the saved registers, the manager in x0 and the title
    // string in x1. It runs before the position moves, so the counter has to work out the position
    // after the undo by itself.
    regs.x[0] = m;
    regs.x[1] = (uint64_t)&title;
    undocount_title_hook(&regs);
    // The null-manager test comes this far; there is no position to read or move.
    if (!m) return 0x55;
    int64_t pos;
    memcpy(&pos, reinterpret_cast<void*>(m + 408), 8);
    g_mgr->position(pos - 1);
    return 0x55;
}
uint64_t fake_redo(uint64_t m, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t) {
    g_stock.push_back(std::string("redo busy=") + (undo_busy_manager() == m ? "1" : "0"));
    int64_t pos;
    memcpy(&pos, reinterpret_cast<void*>(m + 408), 8);
    g_mgr->position(pos + 1);
    return 0x66;
}

class Undo : public ::testing::Test {
  protected:
    test_root root;
    void SetUp() override {
        // The append function must be in the image before the title hook runs, because the counter
        // text goes through it.
        fakehost_fn(obj_host(), undo_off::text_append, fake_append);
        undo_hooks_init(obj_host().base, 0);
        undo_set_stock(reinterpret_cast<void*>(fake_undo), reinterpret_cast<void*>(fake_redo));
        g_calls.clear();
        g_stock.clear();
        g_title_text.clear();
        standin_dialog_reset();
    }
    void TearDown() override {
        undo_set_stock(nullptr, nullptr);
        context_test_reset(0);
        // The manager is a local of the test and is already gone.
        g_mgr = nullptr;
    }
};

TEST_F(Undo, HistoryReadFromARealDequeAcrossBlocks) {
    manager mg;
    // Pops at the front move the start inside its block; 50 entries span three blocks.
    for (int i = 0; i < 55; i++) mg.push(0x100000 + (uint64_t)i * 0x100);
    for (int i = 0; i < 5; i++) mg.h->pop_front();
    EXPECT_EQ(history_entry_count(mg.m), 50);
    // A 512-byte block holds 21 entries of 24 bytes. After five pops the first block holds indexes
    // 0 to 15, the second 16 to 36 and the third 37 to 49, so 15 and 16 lie on either side of an
    // edge. Index 16 was pushed as number 21, group 0x101500.
    for (int i : {0, 15, 16, 20, 21, 40, 49})
        EXPECT_EQ(history_entry_at(mg.m, i), 0x100000 + (uint64_t)(i + 5) * 0x100) << i;
    EXPECT_EQ(history_entry_at(mg.m, 50), 0u);
    EXPECT_EQ(history_entry_at(mg.m, -1), 0u);
    // While the manager is busy elsewhere (+432 set) no entry is reported.
    mg.mem.put(mg.m + 432, 0x12340);
    EXPECT_EQ(history_entry_at(mg.m, 3), 0u);
    mg.mem.put(mg.m + 432, 0);
    // A broken start iterator gives no count.
    uint64_t first;
    memcpy(&first, reinterpret_cast<void*>(mg.m + 344), 8);
    // Four bytes past the block start is not a multiple of the 24-byte entry size, so the pointer
    // cannot be the start of an entry.
    mg.mem.put(mg.m + 336, first + 4);
    EXPECT_EQ(history_entry_count(mg.m), -1);
    mg.mem.put(mg.m + 336, 0);
    EXPECT_EQ(history_entry_count(mg.m), -1);
    // Put back so that the deque is whole again when the manager destroys it.
    mg.mem.put(mg.m + 336, first);
    EXPECT_EQ(history_entry_count(0), -1);
}

TEST_F(Undo, UndoAndRedoSendTheNoticesInOrderAfterStockWithTheCounterInTheTitle) {
    manager mg;
    g_mgr = &mg;
    for (int i = 1; i <= 5; i++) mg.push(0xa000 * (uint64_t)i);
    mg.position(3);
    EXPECT_EQ(knobfx_undo_hook(mg.m, 1, 2, 3, 4, 5, 6, 7), 0x55u);
    // At position 3 the group to undo is entry 2, 3 * 0xa000 = 0x1e000. Arguments 1, 2 and 7 show
    // that the wrap passes them on unchanged.
    EXPECT_EQ(g_stock, (std::vector<std::string>{"undo m=1 busy=1 group=0x1e000 args=1,2,7"}));
    // Five groups, three done: " 2/5".
    EXPECT_EQ(g_title_text, " 2/5");
    // Undo leaves out the newtrack notice, which redo sends between explode and autoseq.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"trkname(0x1e000,0)", "explode(0x1e000,0)",
                                                 "autoseq"}));
    EXPECT_EQ(undo_group_being_undone(), 0u);
    EXPECT_EQ(undo_busy_manager(), 0u);

    g_calls.clear();
    g_stock.clear();
    // The undo moved the position to 2, so entry 2 is now the next to redo and the same group
    // comes back.
    EXPECT_EQ(knobfx_redo_hook(mg.m, 0, 0, 0, 0, 0, 0, 0), 0x66u);
    EXPECT_EQ(g_stock, (std::vector<std::string>{"redo busy=1"}));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"trkname(0x1e000,1)", "explode(0x1e000,1)",
                                                 "newtrack(0x1e000,1)", "autoseq"}));
    // Unreadable history still sends the notices, with a null group.
    g_calls.clear();
    EXPECT_EQ(knobfx_undo_hook(0, 0, 0, 0, 0, 0, 0, 0), 0x55u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"trkname(0,0)", "explode(0,0)", "autoseq"}));
}

#if defined(__aarch64__)
TEST_F(Undo, EntriesHandStockEveryRegisterAndReturnItsResultsPastTheNotices) {
    manager mg;
    g_mgr = &mg;
    for (int i = 1; i <= 3; i++) mg.push(0xb000 * (uint64_t)i);
    // With two of three groups done, undo takes entry 1 (0x16000) and redo entry 2 (0x21000). The
    // stub does not move the position, so both cases start from the same place.
    mg.position(2);
    const struct {
        const char* name;
        const void* entry;
        std::vector<std::string> notices;
    } cases[] = {
        {"undo", (const void*)knobfx_undo_entry, {"trkname(0x16000,0)", "explode(0x16000,0)", "autoseq"}},
        {"redo", (const void*)knobfx_redo_entry,
         {"trkname(0x21000,1)", "explode(0x21000,1)", "newtrack(0x21000,1)", "autoseq"}},
    };
    undo_set_stock(reinterpret_cast<void*>(fullwrap_stub), reinterpret_cast<void*>(fullwrap_stub));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        expect_whole_call(c.entry, mg.m);
        EXPECT_EQ(g_calls, c.notices);
        EXPECT_EQ(undo_busy_manager(), 0u);
    }
}
#endif

TEST_F(Undo, CounterStaysOffWhenTheManagerSaysSo) {
    manager mg;
    g_mgr = &mg;
    for (int i = 1; i <= 5; i++) mg.push(0xb000 * (uint64_t)i);
    mg.position(3);
    // The same history would give " 2/5"; a nonzero word at +456 turns the counter off.
    mg.mem.put32(mg.m + 456, 1);
    knobfx_undo_hook(mg.m, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_title_text, "");
    // Outside a wrapped undo nothing is added either.
    mg.mem.put32(mg.m + 456, 0);
    host_string title{};
    g_title = &title;
    zov_saved_regs regs{};
    regs.x[1] = (uint64_t)&title;
    undocount_title_hook(&regs);
    EXPECT_EQ(g_title_text, "");
}

TEST_F(Undo, KnobFxRemovalGroupIsTheLastDoneGroup) {
    manager mg;
    for (int i = 1; i <= 4; i++) mg.push(0xc000 * (uint64_t)i);
    mg.position(4);
    // Position 4 makes entry 3 the last one done: 4 * 0xc000 = 0x30000.
    EXPECT_EQ(knobfx_last_group(mg.m), 0x30000u);
    knobfx_remove_done(mg.m);
    EXPECT_EQ(undo_knobfx_removal_group(), 0x30000u);
    EXPECT_EQ(log_text(), "knobfx: Knob FX remove = history group 0x30000\n");
    EXPECT_EQ(knobfx_last_group(0), 0u);
}

void run_job_now(const ui_job* job) {
    // The host keeps the two function pointers itself and has the manager clone the data.
    ui_job copy{{0, 0}, job->manager, job->invoker};
    // The copy's data starts as zeros, so the invoker works from what the manager cloned. Running
    // it here means the undo or redo is over before the note handler returns.
    job->manager(&copy, job, 2);
    copy.invoker(copy.data);
}

TEST_F(Undo, RiruveRecordUndoIsBlockedWhileRecordingAndRunsTheWrapOtherwise) {
    const fake_host& h = obj_host();
    fakehost_fn(h, 0xff4f70, run_job_now);
    hostcall_init(h.base);
    manager mg;
    g_mgr = &mg;
    for (int i = 1; i <= 3; i++) mg.push(0xd000 * (uint64_t)i);
    mg.position(2);
    arena a(1 << 16);
    const uint64_t rr = a.take(200), setter = a.take(64);
    lay_object(a, CO_RREC, rr);
    lay_object(a, CO_SETTER, setter);
    // The recundo code reaches the command manager through this field, so the block lay_object put
    // there gives way to the test's manager.
    a.put(setter + 40, mg.m);
    context_test_reset(h.base);
    context_finder_pass();

    // Not on Riruve Record: the note is not taken and the stock listener runs.
    EXPECT_EQ(knobfx_recundo_note(54, 100, 1), 0);
    EXPECT_EQ(recundo_listener_hook(0, 1), 0);
    set_visible(rr, 1);
    // On Riruve Record, event value 1 is taken and the stock listener held back; value 2 still
    // goes to stock.
    EXPECT_EQ(recundo_listener_hook(0, 1), 1);
    EXPECT_EQ(recundo_listener_hook(0, 2), 0);
    EXPECT_EQ(knobfx_recundo_note(54, 100, 0), 0); // SHIFT not held
    EXPECT_EQ(knobfx_recundo_note(54, 0, 1), 0);   // release

    // SHIFT+next while a take is busy: the REDO notice, nothing changed.
    g_tseq_busy = 1;
    // Back to the defaults, so that no_cancel is -1 and check is null until a request sets them.
    g_dialog = {};
    log_clear();
    EXPECT_EQ(knobfx_recundo_note(54, 100, 1), 1);
    EXPECT_EQ(g_dialog.asked, 1);
    EXPECT_EQ(g_dialog.title, "REDO");
    EXPECT_EQ(g_dialog.line1, "Stop the recording first.");
    EXPECT_EQ(g_dialog.line2, "");
    EXPECT_EQ(g_dialog.no_cancel, 1);
    ASSERT_NE(g_dialog.check, nullptr);
    EXPECT_EQ(g_dialog.check(), 1); // stays for one second
    EXPECT_TRUE(g_stock.empty());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(log_text(), "recundo: redo blocked: recording or To Seq take busy\n");

    // SHIFT+previous with nothing busy: the undo wrap's handler with its notices.
    g_tseq_busy = 0;
    log_clear();
    EXPECT_EQ(knobfx_recundo_note(55, 100, 1), 1);
    EXPECT_EQ(log_text(), "recundo: undo on RIRUVE RECORD (pos 2)\n");
    EXPECT_EQ(g_stock.size(), 1u);
    // Position 2 makes entry 1 the group to undo, 2 * 0xd000 = 0x1a000. The notices are those of
    // an undo from the host.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"trkname(0x1a000,0)", "explode(0x1a000,0)",
                                                 "autoseq"}));
    // A setter whose vtable changed gives no manager.
    a.put(setter, 0);
    log_clear();
    recundo_run(1);
    EXPECT_EQ(log_text(), "recundo: no command manager ((nil)) -- no redo\n");
    hostcall_init(0);
}

#if defined(__aarch64__)
struct regs_seen_t {
    uint64_t x[9];
    uint64_t record_first, record_last;
    // Nine registers, two record words and this one make 96 bytes, a multiple of 16, so the vector
    // registers start on their natural alignment. The stub writes by offset, so the field order
    // has to stay as it is.
    uint64_t pad;
    uint64_t q[8][2];
};
extern "C" regs_seen_t regs_seen;
extern "C" uint64_t regs_seen_stub(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t);

// The Riruve Record undo and redo come into the wrap's entry as the host's callers do: the
// manager in x0, zeros in every other argument register and x8 at a 256-byte record of ours.
TEST_F(Undo, RiruveRecordUndoAndRedoHandTheEntryTheManagerZerosAndARecord) {
    const fake_host& h = obj_host();
    fakehost_fn(h, 0xff4f70, run_job_now);
    hostcall_init(h.base);
    manager mg;
    g_mgr = &mg;
    for (int i = 1; i <= 3; i++) mg.push(0xe000 * (uint64_t)i);
    mg.position(2);
    arena a(1 << 16);
    const uint64_t rr = a.take(200), setter = a.take(64);
    lay_object(a, CO_RREC, rr);
    lay_object(a, CO_SETTER, setter);
    a.put(setter + 40, mg.m);
    context_test_reset(h.base);
    context_finder_pass();
    set_visible(rr, 1);
    g_tseq_busy = 0;
    undo_set_stock(reinterpret_cast<void*>(regs_seen_stub), reinterpret_cast<void*>(regs_seen_stub));
    // The stub leaves the history alone, so position 2 of three groups serves both: there is one
    // to undo and one to redo.
    for (int note : {55, 54}) {
        SCOPED_TRACE(note == 55 ? "undo" : "redo");
        // A filler other than zero, so that the zeros checked below must have been stored by the
        // stub.
        memset(&regs_seen, 0xee, sizeof regs_seen);
        EXPECT_EQ(knobfx_recundo_note(note, 100, 1), 1);
        EXPECT_EQ(regs_seen.x[0], mg.m);
        for (int i = 1; i < 8; i++) EXPECT_EQ(regs_seen.x[i], 0u) << "x" << i;
        // On AArch64 x8 carries the address for a result returned in memory. A caller that left it
        // unset would have stock write through a stray pointer.
        EXPECT_NE(regs_seen.x[8], 0u);
        EXPECT_EQ(regs_seen.x[8] % 16, 0u) << "the record is aligned";
        EXPECT_EQ(regs_seen.record_first, 0u) << "a zeroed record";
        EXPECT_EQ(regs_seen.record_last, 0u) << "256 bytes of it";
        // q0 to q7 pass vector arguments and are 16 bytes each, so both halves are compared.
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(regs_seen.q[i][0], 0u) << "q" << i;
            EXPECT_EQ(regs_seen.q[i][1], 0u) << "q" << i;
        }
    }
    hostcall_init(0);
}
#endif

// Spaces turn into no-break spaces and the name ends in a plain one. The two parts join on one
// line while their lengths plus one come to at most 14; at 15 a line break goes between them. A
// no-break space counts as one character there but takes two bytes, so size matters apart from
// length: "Mute", the joint, the last space and the terminator need 4 + 2 + 1 + 1 = 8 bytes, and
// at 7 a line break is used.
TEST(UndoName, Cases) {
    struct row {
        const char *first, *second;
        size_t size;
        const char* want;
    } rows[] = {
        {"Mute", "T01", 64, "Mute\xc2\xa0T01 "},
        {"New Track", "T02", 64, "New\xc2\xa0Track\xc2\xa0T02 "},     // 9 + 3 + 1 = 13
        {"Abcdefgh", "Zyxwvu", 64, "Abcdefgh\nZyxwvu "},             // 8 + 6 + 1 = 15
        {"Abcdefg", "Zyxwvu", 64, "Abcdefg\xc2\xa0Zyxwvu "},         // 14 joins
        {"", "T01", 64, " "},
        {"Mute", nullptr, 64, "Mute "},
        {"Mute", "", 64, "Mute "},
        {"Mute", "T01", 3, "\n "},
        {"Mute", nullptr, 3, " "},
        {"Mute", "T01", 4, "M\n "},
        {"Mute", "T01", 1, ""},
        {"a b", nullptr, 4, "a "},                // the no-break space is never cut in half
        {"a b", nullptr, 5, "a\xc2\xa0 "},
        {"Mute", "T01", 7, "Mute\n "},           // no room for the no-break space: a line break
        {"Mute", "T01", 8, "Mute\xc2\xa0 "},
        {"Mute", "T01", 10, "Mute\xc2\xa0T "},
    };
    for (const row& r : rows) {
        char buf[64];
        // The filler has no zero byte, so the comparison also shows that the name is terminated,
        // down to a size of 1.
        memset(buf, 'x', sizeof buf);
        undo_name(buf, r.size, r.first, r.second);
        EXPECT_EQ(std::string(buf), r.want)
            << '"' << r.first << "\" + " << (r.second ? r.second : "(null)") << " size "
            << r.size;
    }
}

} // namespace
