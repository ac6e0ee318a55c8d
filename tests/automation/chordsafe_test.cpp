// Chord-safe Time Correct on real ordered containers of the host's layout: distinct tones of one
// note number keep their own ticks near the grid point, duplicates stay erased.
#include "stepedit/chordsafe.h"
#include "fakehost.h"
#include "testenv.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

// The host's 56-byte event as raw bytes. The tests fill the tick at 0, the type at 8, the tone at
// 22 and the note number at 48.
struct ev {
    uint8_t b[56];
};
int64_t tick(const ev& e) {
    int64_t t;
    memcpy(&t, e.b, 8);
    return t;
}
ev note(int64_t t, int number, int tune) {
    ev e{};
    memcpy(e.b, &t, 8);
    e.b[8] = 3;
    e.b[22] = (uint8_t)tune;
    e.b[48] = (uint8_t)number;
    return e;
}
// The host orders events by tick and note number.
struct order {
    // Byte 22 is not part of the key, so two tones of one number on one tick count as equal and a
    // set holds just one of them. That is why distinct tones need ticks of their own.
    bool operator()(const ev& a, const ev& c) const {
        return tick(a) != tick(c) ? tick(a) < tick(c) : a.b[48] < c.b[48];
    }
};
using ev_set = std::set<ev, order>;
using move_map = std::map<ev, ev, order>;

// Returns the address of a tree node, not of its value: in libstdc++ the value follows a 32-byte
// node header, and end() is the header node 8 bytes into the set.
uint64_t f_find(uint64_t set, const ev* e) {
    auto* s = reinterpret_cast<ev_set*>(set);
    auto it = s->find(*e);
    return it == s->end() ? set + 8 : reinterpret_cast<uint64_t>(&*it) - 32;
}
void f_insert(uint64_t map, const ev* pair) { reinterpret_cast<move_map*>(map)->insert({pair[0], pair[1]}); }
// Nearest multiple of 240, with half way going down: 3835 and 3843 both give 3840, 120 gives 0 and
// 121 gives 240.
int64_t f_quantize(uint64_t, int64_t t) { return (t + 119) / 240 * 240; }

struct Chordsafe : ::testing::Test {
    test_root root;
    fake_host h;
    ev_set events, erased;
    move_map moves;
    void SetUp() override {
        h = fakehost_create();
        fakehost_fn(h, chordsafe_off::find, f_find);
        fakehost_fn(h, chordsafe_off::map_insert, f_insert);
        fakehost_fn(h, chordsafe_off::quantize, f_quantize);
        // The module gets libstdc++'s own rebalance and operator delete, which match the nodes of
        // these real sets.
        chordsafe_test_set(h.base, 1, nullptr,
                           dlsym(RTLD_DEFAULT, "_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_"),
                           dlsym(RTLD_DEFAULT, "_ZdlPv"));
    }
    void TearDown() override {
        chordsafe_test_set(0, 0, nullptr, nullptr, nullptr);
        fakehost_destroy(h);
    }
    void move(const ev& from, int64_t to) {
        ev n = from;
        memcpy(n.b, &to, 8);
        moves.insert({from, n});
    }
    void run() {
        chordsafe_tc(0x1234, 0, reinterpret_cast<uint64_t>(&events),
                     reinterpret_cast<uint64_t>(&moves), reinterpret_cast<uint64_t>(&erased), 0, 0, 0);
    }
    // Where each source tick ends up: its move's new tick, -1 erased, else where it was.
    int64_t lands(int64_t from) {
        // Moves are searched first because a rescued tone can have a move and still be in the
        // erased set.
        for (auto& m : moves)
            if (tick(m.first) == from) return tick(m.second);
        for (auto& e : erased)
            if (tick(e) == from) return -1;
        return from;
    }
};

// All three quantize to 3840. The middle tone has that tick, 3843 can stay where it is, and 3835
// takes the free tick 3841.
TEST_F(Chordsafe, ThreeTonesOnOneGridPointEachGetATick) {
    const ev a = note(3835, 37, 1), b = note(3838, 37, 2), c = note(3843, 37, 3);
    events = {a, b, c};
    move(b, 3840);
    erased = {a, c};
    run();
    EXPECT_EQ(lands(3838), 3840);
    EXPECT_EQ(lands(3843), 3843);
    EXPECT_EQ(lands(3835), 3841);
    EXPECT_EQ(erased.size(), 1u); // the 3835 tone stays in the set; its move takes it to 3841
    EXPECT_EQ(moves.size(), 2u);
    EXPECT_NE(log_text().find("chordsafe: time correct kept 2 of 2 erased tones"), std::string::npos);
}

TEST_F(Chordsafe, SameToneDuplicatesStayErased) {
    const ev a = note(3, 40, 5), b = note(6, 40, 5);
    events = {a, b};
    move(a, 0);
    erased = {b};
    run();
    EXPECT_EQ(lands(3), 0);
    EXPECT_EQ(lands(6), -1);
}

// 20 ticks from the grid point is too far to stay put, unlike the 10 of the tone at 3850 in the
// next test.
TEST_F(Chordsafe, FarToneTakesTheFirstFreeTickAfterTheNoteAtTheGridPoint) {
    const ev at = note(240, 36, 1), far = note(260, 36, 2);
    events = {at, far};
    erased = {far};
    run();
    EXPECT_EQ(lands(260), 241);
    EXPECT_EQ(lands(240), 240);
}

TEST_F(Chordsafe, MoveOfANoteCloseToTheGridIsCancelledBesideADistinctTone) {
    const ev a = note(3845, 38, 1), b = note(3850, 38, 2);
    events = {a, b};
    move(a, 3840);
    erased = {b};
    run();
    EXPECT_TRUE(moves.empty());
    EXPECT_TRUE(erased.empty());
    EXPECT_EQ(lands(3845), 3845);
    EXPECT_EQ(lands(3850), 3850);
}

TEST_F(Chordsafe, OversizedListsAreLeftAsStockMadeThem) {
    // The 240-tick spacing gives every entry its own key, so the set really holds 4097.
    for (int i = 0; i < 4097; i++) erased.insert(note(i * 240 + 7, 50, i & 1));
    const size_t before = erased.size();
    run();
    EXPECT_EQ(erased.size(), before);
    EXPECT_TRUE(moves.empty());
}

} // namespace
