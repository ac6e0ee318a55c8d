// Sequence-select race fix: stale select jobs are dropped, and a job's own select is turned to
// the pending newer sequence.
#include "fakehost.h"
#include "testenv.h"
#include "tracks/selrace.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_base = 0x40000000;
constexpr uint64_t k_job_ra = k_base + selrace_off::job_call + 4;

struct owner_obj {
    alignas(16) uint8_t b[2240] = {};
    uint64_t at() { return (uint64_t)b; }
    void stamp(int32_t s) { memcpy(b + selrace_off::owner_stamp, &s, 4); }
    int32_t stamp() {
        int32_t s;
        memcpy(&s, b + selrace_off::owner_stamp, 4);
        return s;
    }
};

struct job_obj {
    alignas(16) uint8_t b[32] = {};
    job_obj(owner_obj& o, int32_t seq) {
        uint64_t p = o.at();
        memcpy(b + selrace_off::job_owner, &p, 8);
        int32_t t = o.stamp();
        memcpy(b + selrace_off::job_stamp, &t, 4);
        memcpy(b + selrace_off::job_seq, &seq, 4);
    }
    uint64_t at() { return (uint64_t)b; }
};

std::vector<int64_t> g_selected; // what the stock select received
int g_jobs_run, g_jobs_selected;
void (*g_in_job)(); // runs inside the stock job, before its select call

uint64_t stock_select(uint64_t owner, int64_t seq, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_selected.push_back(seq);
    (void)owner;
    return 0;
}

// As the host's job: drops itself on a stale stamp, else selects its sequence from its call site.
uint64_t stock_job(uint64_t job) {
    g_jobs_run++;
    uint64_t owner;
    int32_t stamp, seq, cur;
    memcpy(&owner, (void*)(job + selrace_off::job_owner), 8);
    memcpy(&stamp, (void*)(job + selrace_off::job_stamp), 4);
    memcpy(&seq, (void*)(job + selrace_off::job_seq), 4);
    if (!owner) return 0;
    memcpy(&cur, (void*)(owner + selrace_off::owner_stamp), 4);
    if (stamp != cur) return 0;
    if (g_in_job) g_in_job();
    g_jobs_selected++;
    return selrace_cts_from(k_job_ra, owner, seq, 0, 0, 0, 0);
}

owner_obj* g_o;

struct SelRace : ::testing::Test {
    test_root root;
    owner_obj o;
    void SetUp() override {
        selrace_test_set(k_base, stock_select, stock_job);
        g_selected.clear();
        g_jobs_run = g_jobs_selected = 0;
        g_in_job = nullptr;
        g_o = &o;
        o.stamp(40);
    }
    void TearDown() override { selrace_test_set(0, nullptr, nullptr); }
    void select(int s, uint64_t owner = 0) { selrace_cts_from(0x1234, owner ? owner : o.at(), s, 0, 0, 0, 0); }
};

TEST_F(SelRace, TwoQuickSelectsDropTheOlderJob) {
    select(3);
    job_obj j3(o, 3);
    select(4);
    job_obj j4(o, 4);
    log_clear();
    selrace_job(j3.at());
    EXPECT_EQ(log_text(), "selrace: dropped stale select of seq 3 (newest 4)\n");
    EXPECT_EQ(g_jobs_run, 1);
    EXPECT_EQ(g_jobs_selected, 0) << "stock saw the flipped stamp";
    EXPECT_EQ(selrace_peek_state().pending, 4);
    log_clear();
    selrace_job(j4.at());
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_selected, (std::vector<int64_t>{3, 4, 4}));
    EXPECT_EQ(selrace_peek_state().pending, -1);
    EXPECT_EQ(selrace_peek_state().newest, 4);
}

TEST_F(SelRace, ADirectSelectDuringAJobTurnsTheJobsSelect) {
    select(6);
    job_obj j6(o, 6);
    g_in_job = [] { selrace_cts_from(0x1234, g_o->at(), 5, 0, 0, 0, 0); };
    log_clear();
    selrace_job(j6.at());
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_selected, (std::vector<int64_t>{6, 5, 5}));
    const selrace_state st = selrace_peek_state();
    EXPECT_EQ(st.pending, 5) << "the newer select is not lost";
    EXPECT_EQ(st.reasserts, 1u);
    g_in_job = nullptr;
    job_obj j5(o, 5);
    selrace_job(j5.at());
    EXPECT_EQ(log_text(), "selrace: 1 reassert(s) kept the pending select of seq 5\n");
    EXPECT_EQ(selrace_peek_state().pending, -1);
    EXPECT_EQ(selrace_peek_state().reasserts, 0u);
}

TEST_F(SelRace, JobsStockDropsOrThatAreNotCurrentAreLeftToStock) {
    select(2);
    job_obj stale(o, 1);
    o.stamp(41); // the owner moved on: stock drops the job itself
    log_clear();
    selrace_job(stale.at());
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_jobs_run, 1);
    int32_t t;
    memcpy(&t, stale.b + selrace_off::job_stamp, 4);
    EXPECT_EQ(t, 40) << "stamp untouched";

    // A job with no owner runs stock only.
    job_obj none(o, 2);
    memset(none.b + selrace_off::job_owner, 0, 8);
    const int before = g_jobs_run;
    selrace_job(none.at());
    EXPECT_EQ(g_jobs_run, before + 1);
    EXPECT_EQ(selrace_peek_state().pending, 2);
    // A job of another owner than the last one selected for: not current, left to stock.
    owner_obj other;
    other.stamp(41);
    job_obj j(other, 7);
    selrace_job(j.at());
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_selected.back(), 7);
    // Its select from the job site switches the owner, which forgets the pending select.
    EXPECT_EQ(selrace_peek_state().pending, -1);
    EXPECT_EQ(selrace_peek_state().owner, other.at());

}

TEST_F(SelRace, ASelectOnAnotherOwnerForgetsThePending) {
    select(3);
    owner_obj other;
    // From the job call site on a new owner: nothing pending, nothing turned.
    selrace_cts_from(k_job_ra, other.at(), 9, 0, 0, 0, 0);
    EXPECT_EQ(g_selected.back(), 9);
    EXPECT_EQ(selrace_peek_state().pending, -1);
    EXPECT_EQ(selrace_peek_state().reasserts, 0u);
    EXPECT_EQ(selrace_peek_state().owner, other.at());
    // Same owner again from the job site with nothing pending: passed as is.
    selrace_cts_from(k_job_ra, other.at(), 8, 0, 0, 0, 0);
    EXPECT_EQ(g_selected.back(), 8);
    EXPECT_EQ(selrace_peek_state().newest, 8);
}

#if defined(__aarch64__)
int64_t g_real_sel;
uint64_t real_select(uint64_t, int64_t seq, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_real_sel = seq;
    return 0;
}
uint64_t real_job(uint64_t) { return 0; }
#endif

void lay(const fake_host& h) {
#if defined(__aarch64__)
    fakehost_fn(h, selrace_off::select, real_select);
    fakehost_fn(h, selrace_off::job, real_job);
    // A host function around the job's call site: stp x29, x30; bl select; ldp; ret.
    fakehost_word(h, selrace_off::job_call - 4, 0xa9bf7bfd);
    fakehost_word(h, selrace_off::job_call + 4, 0xa8c17bfd);
    fakehost_word(h, selrace_off::job_call + 8, 0xd65f03c0);
#else
    fakehost_word(h, selrace_off::select, 0xd503233f);
    fakehost_word(h, selrace_off::job, 0xd503233f);
#endif
    fakehost_bl(h, selrace_off::job_call, selrace_off::select);
}

TEST(SelRaceInit, StockCodeThatDiffersLeavesItOff) {
    // Each case in a child: the init places once per process.
    struct row {
        uint64_t off;
        uint32_t word;
    } rows[] = {{selrace_off::select, 0xd503245f}, {selrace_off::job, 0xd503201f},
                {selrace_off::job_call, 0x97ffc217}};
    for (const row& r : rows) {
        test_root root;
        fake_host h = fakehost_create();
        lay(h);
        fakehost_word(h, r.off, r.word);
        const pid_t pid = fork();
        if (pid == 0) {
            selrace_init(h.base);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(log_text(), "selrace: stock code differs -- off\n") << std::hex << r.off;
        EXPECT_EQ(fakehost_read_word(h, r.off), r.word);
        fakehost_destroy(h);
    }
}

TEST(SelRaceInit, PlacesBothWrapsOnce) {
    test_root root;
    fake_host h = fakehost_create();
    lay(h);
    ASSERT_EQ(fakehost_read_word(h, selrace_off::job_call), selrace_off::job_call_word);
    selrace_init(h.base);
    std::string log = log_text();
    EXPECT_NE(log.find("selrace_job: wrap installed"), std::string::npos) << log;
    EXPECT_NE(log.find("selrace_cts: wrap installed"), std::string::npos) << log;
    EXPECT_LT(log.find("selrace_job:"), log.find("selrace_cts:"));
    EXPECT_NE(log.find("selrace: select race fix on\n"), std::string::npos) << log;
    log_clear();
    selrace_init(h.base);
    EXPECT_EQ(log_text(), "");
#if defined(__aarch64__)
    // Through the real wraps: a direct select, then the job's call site selecting an older one
    // is turned to the pending select (the return address is recognised).
    owner_obj o;
    reinterpret_cast<selrace_select_fn>(h.base + selrace_off::select)(o.at(), 5, 0, 0, 0, 0);
    EXPECT_EQ(g_real_sel, 5);
    reinterpret_cast<selrace_select_fn>(h.base + selrace_off::job_call - 4)(o.at(), 6, 0, 0, 0, 0);
    EXPECT_EQ(g_real_sel, 5);
    EXPECT_EQ(selrace_peek_state().reasserts, 1u);
#endif
    fakehost_destroy(h);
}

} // namespace
