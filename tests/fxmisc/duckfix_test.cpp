// The ducker wrap: per bus number, the second pass of an instance marks the bus.
#include "effects/duckfix.h"
#include "fixture.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

// SetUp resets the count but not the arguments, which hold those of the latest call.
int g_stock_calls;
uint64_t g_stock_args[3];
// Stands in for the host's function. The return value 0x77 is distinct, so a test can see that the
// wrap hands the result back.
uint64_t stock(uint64_t i, uint64_t a, uint64_t b) {
    g_stock_calls++;
    g_stock_args[0] = i;
    g_stock_args[1] = a;
    g_stock_args[2] = b;
    return 0x77;
}

// A bus object reduced to its two flag arrays, one byte per bus number. The memory starts zeroed,
// so both flags are clear until a test sets them.
struct bus_obj {
    mem m{0x1b0};
    uint8_t a(int n) { return m.get<uint8_t>(duckfix_off::flag_a + n); }
    uint8_t b(int n) { return m.get<uint8_t>(duckfix_off::flag_b + n); }
    void set_a(int n, uint8_t v) { m.put<uint8_t>(duckfix_off::flag_a + n, v); }
    void set_b(int n, uint8_t v) { m.put<uint8_t>(duckfix_off::flag_b + n, v); }
};

struct instance {
    mem m{0x1f0};
    instance(uint64_t bus, uint32_t number) {
        m.put<uint64_t>(duckfix_off::inst_bus, bus);
        m.put<uint32_t>(duckfix_off::inst_number, number);
    }
    uint64_t p() { return m.at(); }
};

struct Duckfix : ::testing::Test {
    void SetUp() override {
        // Besides setting the function to call, this is relied on to empty the lists:
        // InstancesWithoutAValidBusOnlyRunStock expects a count of 0 for numbers that other tests
        // fill.
        duckfix_test_set(stock);
        g_stock_calls = 0;
    }
    void TearDown() override { duckfix_test_set(nullptr); }
};

TEST_F(Duckfix, ASecondPassOfAnInstanceMarksTheBusAndRestartsTheList) {
    bus_obj bus;
    bus.set_a(2, 1);
    instance x(bus.m.at(), 2), y(bus.m.at(), 2);
    EXPECT_EQ(duckfix_wrap(x.p(), 5, 6), 0x77u);
    EXPECT_EQ(g_stock_args[0], x.p());
    EXPECT_EQ(g_stock_args[1], 5u);
    EXPECT_EQ(g_stock_args[2], 6u);
    duckfix_wrap(y.p(), 0, 0);
    EXPECT_EQ(bus.b(2), 0);
    EXPECT_EQ(duckfix_entry(2).count, 2);
    // The list holds X and Y by now. Meeting X again sets flag B and starts a new list with X as
    // its only entry, so the count goes from 2 to 1.
    duckfix_wrap(x.p(), 0, 0);
    EXPECT_EQ(bus.b(2), 1) << "X came round again";
    EXPECT_EQ(duckfix_entry(2).count, 1);
    EXPECT_EQ(duckfix_entry(2).first, x.p());
    EXPECT_EQ(g_stock_calls, 3);
    // Other bus numbers' flags are left alone.
    for (int n = 0; n < 8; n++) {
        if (n != 2) {
            EXPECT_EQ(bus.b(n), 0) << n;
        }
    }
}

TEST_F(Duckfix, WhileFlagBIsSetOrFlagAClearEachCallStartsAnew) {
    struct {
        const char* name;
        uint8_t a, b;
    } cases[] = {{"flag A clear", 0, 0}, {"flag B already set", 1, 1}};
    for (auto& c : cases) {
        // Called again for each case, so that the expected 3 stock calls are counted per case and
        // not summed to 6.
        SetUp();
        bus_obj bus;
        bus.set_a(5, c.a);
        bus.set_b(5, c.b);
        instance x(bus.m.at(), 5);
        // With flag A set and B clear the second of these calls would mark the bus. Here each call
        // starts the list over, so the count stays at 1.
        for (int i = 0; i < 3; i++) duckfix_wrap(x.p(), 0, 0);
        EXPECT_EQ(duckfix_entry(5).count, 1) << c.name;
        EXPECT_EQ(bus.b(5), c.b) << c.name << ": flag B unchanged";
        EXPECT_EQ(g_stock_calls, 3) << c.name;
    }
}

TEST_F(Duckfix, InstancesWithoutAValidBusOnlyRunStock) {
    bus_obj bus;
    bus.set_a(0, 1);
    // One bad value each: number 8 is just past the last bus number 7, bus address 0 is null, and
    // 0x8000 is too low for a bus object. The loop adds a null instance, which must reach stock
    // without being read.
    instance far(bus.m.at(), 8), none(0, 1), low(0x8000, 1);
    for (uint64_t p : {far.p(), none.p(), low.p(), (uint64_t)0}) duckfix_wrap(p, 1, 2);
    EXPECT_EQ(g_stock_calls, 4);
    for (int n = 0; n < 8; n++) EXPECT_EQ(duckfix_entry(n).count, 0) << n;
}

TEST_F(Duckfix, ADifferentBusObjectForTheSameNumberRestartsTheList) {
    bus_obj one, two;
    one.set_a(3, 1);
    two.set_a(3, 1);
    instance x(one.m.at(), 3), y(two.m.at(), 3);
    duckfix_wrap(x.p(), 0, 0);
    duckfix_wrap(y.p(), 0, 0);
    EXPECT_EQ(duckfix_entry(3).bus, two.m.at());
    EXPECT_EQ(duckfix_entry(3).count, 1);
    // The list now belongs to the second bus object and holds only Y. X brings the first object
    // back, which restarts the list again, so neither bus is marked.
    duckfix_wrap(x.p(), 0, 0);
    EXPECT_EQ(one.b(3), 0) << "X's earlier pass belonged to another bus object's list";
    EXPECT_EQ(two.b(3), 0);
}

TEST_F(Duckfix, AFullListMarksTheBusAtTheNextInstance) {
    bus_obj bus;
    bus.set_a(1, 1);
    std::vector<instance*> all;
    // All 65 stay allocated until the end: a freed instance's address could be reused, and the
    // wrap would take the newcomer for a second pass.
    for (int i = 0; i < 65; i++) all.push_back(new instance(bus.m.at(), 1));
    for (int i = 0; i < 64; i++) duckfix_wrap(all[i]->p(), 0, 0);
    EXPECT_EQ(duckfix_entry(1).count, 64);
    EXPECT_EQ(bus.b(1), 0);
    // The 65th instance finds 64 entries and no room. It counts as the end of a pass: the bus is
    // marked and the new list starts with this instance.
    duckfix_wrap(all[64]->p(), 0, 0);
    EXPECT_EQ(bus.b(1), 1);
    EXPECT_EQ(duckfix_entry(1).count, 1);
    EXPECT_EQ(duckfix_entry(1).first, all[64]->p());
    for (auto* i : all) delete i;
}

TEST(DuckfixInit, PlacesTheWrapOnce) {
    test_root root;
    // A host of its own and not the shared fx_host(), because placing the wrap changes the
    // function in the image.
    fake_host h = fakehost_create();
#if defined(__aarch64__)
    fakehost_fn(h, duckfix_off::fn, stock);
#else
    // On other processors this test never calls the function, so one word in its place is enough
    // and only the log is checked.
    fakehost_word(h, duckfix_off::fn, 0xd503233f);
#endif
    duckfix_init(h.base);
    duckfix_init(h.base);
    const std::string log = log_text();
    const size_t at = log.find("duckfix: wrap installed");
    EXPECT_NE(at, std::string::npos) << log;
    // The search resumes one character past the first match, so any further duckfix line, be it a
    // second install or an error, fails the test.
    EXPECT_EQ(log.find("duckfix:", at + 1), std::string::npos) << "placed once: " << log;
#if defined(__aarch64__)
    // The host's own call goes through the wrap and reaches stock with its arguments.
    g_stock_calls = 0;
    bus_obj bus;
    bus.set_a(4, 1);
    instance x(bus.m.at(), 4);
    auto host_fn = reinterpret_cast<duckfix_fn>(h.base + duckfix_off::fn);
    EXPECT_EQ(host_fn(x.p(), 9, 10), 0x77u);
    host_fn(x.p(), 9, 10);
    EXPECT_EQ(g_stock_calls, 2);
    EXPECT_EQ(g_stock_args[1], 9u);
    EXPECT_EQ(bus.b(4), 1);
#endif
    // This test does not use the fixture, so no TearDown clears the stock function for it.
    duckfix_test_set(nullptr);
}

} // namespace
