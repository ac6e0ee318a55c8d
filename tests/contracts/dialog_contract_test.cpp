// The dialog stand-in against the real dialog layer: one table of question scripts, run through
// both, each giving the same trace of return values and answers as the table says.
#include "screen/dialog.h"
#include "standin.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct dialog_side {
    const char* name;
    void (*reset)();
    void (*thread_up)(int);
    int (*ask)(const dialog_request*);
    int (*open)();
    int (*note)(int, int);
    void (*pass)();
    void (*other)(int held); // another module's question, asked or answered away with B1
};

// Remembers whether the other module's question really opened. In "ask other otherdone" it was
// refused, and "otherdone" must then not press B1 on the question that is open.
int g_other_opened;
void real_reset() {
    dialog_reset_for_test();
    g_other_opened = 0;
}
void real_thread_up(int up) { dialog_thread_up_for_test(up); }
int real_note(int note, int velocity) { return dialog_note(note, velocity); }
void real_other(int held) {
    if (held) {
        // No answer callback is set, so answering this question leaves nothing in the trace.
        dialog_request r{};
        r.title = "ANOTHER";
        g_other_opened = dialog_ask(&r) == 0;
    } else if (g_other_opened && dialog_open()) {
        g_other_opened = 0;
        dialog_note(12, 127);
        dialog_note(12, 0);
    }
}

// Filled by position, so the entries must stay in the order of the struct's fields, here and in
// the table below.
const dialog_side k_real{"real", real_reset, real_thread_up, dialog_ask, dialog_open, real_note,
                         dialog_thread_pass, real_other};
const dialog_side k_standin{"stand-in", standin_dialog_reset, standin_dialog_thread_up,
                            standin_dialog_ask, standin_dialog_open, standin_dialog_note,
                            standin_dialog_pass, standin_dialog_hold_other};

const dialog_side* g_side;
std::string g_trace;
int g_check_result = 1;
int g_chain = 0; // the answer asks the next question

void put(const std::string& s) { g_trace += (g_trace.empty() ? "" : " ") + s; }

// Declared ahead because on_answer builds a request, and request in turn stores on_answer.
dialog_request request(const char* title);
void on_answer(int a) {
    put("answer=" + std::to_string(a));
    if (g_chain) {
        // Cleared before asking, so the chained question's own answer does not ask yet another.
        // The ask happens inside the callback, and chained=0 means the old question no longer
        // blocks a new one by then.
        g_chain = 0;
        const dialog_request next = request("NEXT");
        put("chained=" + std::to_string(g_side->ask(&next)));
    }
}
int on_check() { return g_check_result; }

dialog_request request(const char* title) {
    dialog_request r{};
    r.title = title;
    r.line1 = "Line";
    r.b2_label = "Keep";
    r.b3_label = "Do It!";
    r.answer = on_answer;
    return r;
}

// Script words: "ask" (a plain question), "ask:nob2", "ask:b3off", "ask:check", "ask:padbank",
// "null" (no request), "down" (no dialog thread), "open", "B1" "B2" "B3" "pad35" (a press, then
// its release), "pass", "checkfails" (the check gives 0 from now on), "chain" (the next answer
// asks again), "other" / "otherdone" (another module's question asked / answered away).
std::string run(const dialog_side& side, const std::vector<std::string>& script) {
    g_side = &side;
    g_trace.clear();
    g_check_result = 1;
    g_chain = 0;
    side.reset();
    for (const std::string& w : script) {
        // Matches every word that starts with "ask"; a suffix not listed below asks a plain
        // question without complaint.
        if (w.rfind("ask", 0) == 0) {
            dialog_request r = request("Q");
            if (w == "ask:nob2") r.b2_label = "";
            if (w == "ask:b3off") r.b3_disabled = 1;
            if (w == "ask:check") r.check = on_check;
            if (w == "ask:padbank") r.pad_bank_passes = 1;
            put("ask=" + std::to_string(side.ask(&r)));
        } else if (w == "null") {
            put("ask=" + std::to_string(side.ask(nullptr)));
        } else if (w == "down") {
            side.thread_up(0);
        } else if (w == "open") {
            put("open=" + std::to_string(side.open()));
        } else if (w == "pass") {
            side.pass();
        } else if (w == "checkfails") {
            g_check_result = 0;
        } else if (w == "other" || w == "otherdone") {
            side.other(w == "other");
        } else if (w == "chain") {
            g_chain = 1;
        } else {
            // Whatever is not B1, B2 or B3 becomes note 35, so a misspelt script word would count
            // as a pad press.
            const int note = w == "B1" ? 12 : w == "B2" ? 13 : w == "B3" ? 14 : 35;
            // Press and release are separate statements to fix their order, and both finish before
            // put runs. That is why B3 on an open question reads "answer=3 B3:1/1".
            const int press = side.note(note, 127);
            const int release = side.note(note, 0);
            put(w + ":" + std::to_string(press) + "/" + std::to_string(release));
        }
    }
    // Leaves no question open for the next run, which may use the other side.
    side.reset();
    return g_trace;
}

TEST(DialogContract, StandInAnswersAsTheRealLayer) {
    test_root root;
    // In a trace, 1/1 means the dialog kept both press and release, and 0/0 that it let them
    // through. A missing or disabled button still gives 1/1 but no answer, so the question stays
    // open. A failing check ends the question with answer 1, the same as B1, but only on the next
    // pass and only if the request has a check.
    const struct {
        std::vector<std::string> script;
        const char* trace;
    } cases[] = {
        {{"ask", "open"}, "ask=0 open=1"},
        {{"open", "B3"}, "open=0 B3:0/0"},
        {{"ask", "ask", "open"}, "ask=0 ask=-1 open=1"},
        {{"null", "open"}, "ask=-1 open=0"},
        {{"down", "ask", "open"}, "ask=-1 open=0"},
        {{"ask", "B3", "open", "ask"}, "ask=0 answer=3 B3:1/1 open=0 ask=0"},
        {{"ask", "B1", "open"}, "ask=0 answer=1 B1:1/1 open=0"},
        {{"ask", "B2", "open"}, "ask=0 answer=2 B2:1/1 open=0"},
        {{"ask:nob2", "B2", "open", "B3"}, "ask=0 B2:1/1 open=1 answer=3 B3:1/1"},
        {{"ask:b3off", "B3", "open", "B1"}, "ask=0 B3:1/1 open=1 answer=1 B1:1/1"},
        {{"ask", "pad35", "open"}, "ask=0 pad35:1/1 open=1"},
        {{"ask:padbank", "pad35", "open"}, "ask=0 pad35:0/0 open=1"},
        {{"ask:check", "pass", "open", "checkfails", "pass", "open"},
         "ask=0 open=1 answer=1 open=0"},
        {{"ask", "checkfails", "pass", "open"}, "ask=0 open=1"},
        {{"ask", "chain", "B3", "open"}, "ask=0 answer=3 chained=0 B3:1/1 open=1"},
        {{"other", "open", "ask", "otherdone", "open", "ask"}, "open=1 ask=-1 open=0 ask=0"},
        {{"other", "B3", "open"}, "B3:1/1 open=0"},
        {{"ask", "other", "otherdone", "open", "B3"}, "ask=0 open=1 answer=3 B3:1/1"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.script) label += w + " ";
        const std::string real = run(k_real, c.script);
        EXPECT_EQ(real, c.trace) << k_real.name << ": " << label;
        // Compared with the real trace rather than the table, so a change in the real layer shows
        // up as a difference here too.
        EXPECT_EQ(run(k_standin, c.script), real) << k_standin.name << ": " << label;
    }
}

TEST(DialogContract, StandInKeepsTheQuestionsThatOpened) {
    standin_dialog_reset();
    dialog_request r = request("FIRST");
    ASSERT_EQ(standin_dialog_ask(&r), 0);
    char title[] = "SECOND";
    dialog_request other = request(title);
    // Refused while FIRST is open, so it must not be kept: three asks leave two entries below.
    EXPECT_EQ(standin_dialog_ask(&other), -1);
    ASSERT_EQ(standin_dialog_answer(3), 0);
    ASSERT_EQ(standin_dialog_ask(&other), 0);
    title[0] = 'X'; // the caller's buffer changes after the ask: the copy does not
    ASSERT_EQ(standin_dialog_asked().size(), 2u);
    EXPECT_EQ(standin_dialog_asked()[0].title, "FIRST");
    EXPECT_EQ(standin_dialog_asked()[1].title, "SECOND");
    EXPECT_EQ(standin_dialog_asked()[1].b3, "Do It!");
    standin_dialog_reset();
    // After a reset nothing is open, and answering reports -1.
    EXPECT_EQ(standin_dialog_answer(1), -1);
}

} // namespace
