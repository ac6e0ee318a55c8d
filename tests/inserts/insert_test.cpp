// The insert-slot functions over the small host model: the four-slot rule, loads, copies, the
// command target and the Knob Link fix.
#include "model.h"
#include "padmix/insert.h"
#include "testenv.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

struct Inserts : ::testing::Test {
    test_root root;
    fprogram p;
    fchain c;
    void SetUp() override {
        model_reset();
        model_program(p, c, 4);
        log_clear();
    }
    uint64_t prog() { return (uint64_t)&p; }
    bool has(const char* t) { return log_text().find(t) != std::string::npos; }
};

TEST_F(Inserts, OnlyTheFirstFourSlotsOfAWideChainCount) {
    model_program(p, c, 8);
    // 0x43434D50 is the third entry of the model's uid list, so model_effect_id gives it id 3, the
    // id both find calls ask for.
    c.fx[5] = model_effect(0x43434D50, 6, "Color Comp");
    EXPECT_EQ(padmix_track_find(prog(), 3), -1);
    c.fx[3] = model_effect(0x43434D50, 6, "Color Comp");
    EXPECT_EQ(padmix_track_find(prog(), 3), 3);
    for (int s = 0; s < 4; s++) c.fx[s] = model_effect(0x41437654, 4, "Comp");
    EXPECT_EQ(padmix_track_free(prog()), -1) << "slots 4-7 are empty but never offered";
    // A copy asked for a hidden slot is refused without a command.
    fprogram d;
    fchain dc;
    model_program(d, dc, 8);
    // Source slot 5 still holds an effect and the same slot in d is empty, which leaves the slot
    // range as the ground for refusal.
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 5, (uint64_t)&d, 1), -1);
    EXPECT_TRUE(model().cmds.empty());
    EXPECT_TRUE(has("padmix: slot copy slot 6 -> "));
}

TEST_F(Inserts, EmptyOrNegativeChainsGiveNothing) {
    for (int count : {0, -3}) {
        model_program(p, c, count);
        log_clear();
        EXPECT_EQ(padmix_track_find(prog(), 1), -1);
        EXPECT_EQ(padmix_track_free(prog()), -1);
        // Slot -1 asks the function to choose a free slot itself. None is found, and the 1-based
        // log prints that -1 as slot 0.
        EXPECT_EQ(padmix_track_add(prog(), 1, -1), -1);
        EXPECT_TRUE(has("padmix: track add id 1 refused (cf "));
        EXPECT_TRUE(has(", slot 0)\n"));
        EXPECT_TRUE(model().cmds.empty());
    }
}

TEST_F(Inserts, FreeGivesTheHighestEmptySlot) {
    c.fx[1] = model_effect(0x41437654, 4, "A");
    c.fx[2] = model_effect(0x41437654, 4, "B");
    EXPECT_EQ(padmix_track_free(prog()), 3);
    c.fx[3] = model_effect(0x41437654, 4, "C");
    EXPECT_EQ(padmix_track_free(prog()), 0);
}

TEST_F(Inserts, NonDrumProgramsAreRefused) {
    fprogram b;
    fchain bc;
    model_program(b, bc, 4, false);
    // The effect has the uid behind id 3, so the find below would hit slot 0 if the program's
    // vtable word were not checked.
    bc.fx[0] = model_effect(0x43434D50, 6, "CC");
    EXPECT_EQ(padmix_track_find((uint64_t)&b, 3), -1);
    EXPECT_EQ(padmix_track_free((uint64_t)&b), -1);
    EXPECT_EQ(padmix_track_fx((uint64_t)&b, 0), 0u);
    EXPECT_EQ(padmix_track_get((uint64_t)&b, 0, 0), -1.0f);
    EXPECT_EQ(padmix_track_inserts_on((uint64_t)&b), 0);
    EXPECT_EQ(padmix_track_find(0, 3), -1);
}

TEST_F(Inserts, AddLoadsTheHighestEmptySlotAndTurnsInsertsOn) {
    c.flags = 0;
    std::vector<int> bracket;
    static std::vector<int>* seen;
    seen = &bracket;
    insert_peers peers{[] { return (uint64_t)model().setter; }, model_effect_id,
                       [](int f) { seen->push_back(f); }};
    insert_peers_for_test(&peers);
    EXPECT_EQ(padmix_track_add(prog(), 3, -1), 3);
    // Command 324 sets the inserts switch and 320 + slot loads an effect by id, so 323=3 puts id 3
    // into slot 3. The switch is sent before the load.
    EXPECT_EQ(model_cmds(), "324=1 323=3");
    EXPECT_EQ(bracket, (std::vector<int>{1, 0}));
    EXPECT_TRUE(has("padmix: all inserts were off on "));
    // A loaded model effect has 16 parameters with value 0.1 * index, so parameter 12 reads 1.2.
    EXPECT_TRUE(has(" slot 4 := effect id 3 (Automate), param 12 = 1.2000\n"));
    EXPECT_EQ(model().releases % 7, 0) << "every descriptor string is given back";
}

TEST_F(Inserts, AddOnAFullChainOrAFailedLoad) {
    for (int s = 0; s < 4; s++) c.fx[s] = model_effect(0x41437654, 4, "A");
    EXPECT_EQ(padmix_track_add(prog(), 3, -1), -1);
    EXPECT_TRUE(model().cmds.empty());
    EXPECT_TRUE(has("padmix: track add id 3 refused (cf "));
    // A given slot is replaced even when taken; a host that does not load reports -1.
    model().loads_work = false;
    // h_set still records the command when loads_work is false but leaves the slot as it was, so
    // the slot must be empty for the check after the load to find nothing.
    c.fx[2] = nullptr;
    log_clear();
    EXPECT_EQ(padmix_track_add(prog(), 3, 2), -1);
    // Slot 2 gives 320 + 2 = 322. No 324 goes out because the flags are still 1 from SetUp.
    EXPECT_EQ(model_cmds(), "322=3");
    EXPECT_TRUE(has("padmix: track add id 3: no effect in slot 3 after the load\n"));
    // Beyond the four slots.
    model().cmds.clear();
    EXPECT_EQ(padmix_track_add(prog(), 3, 4), -1);
    EXPECT_TRUE(model().cmds.empty());
}

TEST_F(Inserts, GetAndSetCheckTheParameterIndex) {
    // The effect reports four parameters, so 0 to 3 are valid, while its array has 16 entries.
    // Element 4 can thus be inspected to prove that the out-of-range set left its 0.4 alone.
    feffect* e = model_effect(0x41437654, 4, "A");
    c.fx[1] = e;
    EXPECT_FLOAT_EQ(padmix_track_get(prog(), 1, 3), 0.3f);
    EXPECT_EQ(padmix_track_get(prog(), 1, 4), -1.0f);
    EXPECT_EQ(padmix_track_get(prog(), 1, -1), -1.0f);
    EXPECT_EQ(padmix_track_get(prog(), 0, 0), -1.0f);
    padmix_track_set(prog(), 1, 2, 0.75f);
    padmix_track_set(prog(), 1, 4, 0.5f);
    EXPECT_FLOAT_EQ(e->params[2], 0.75f);
    EXPECT_FLOAT_EQ(e->params[4], 0.4f);
    EXPECT_TRUE(model().cmds.empty()) << "set writes the effect, not a command";
    EXPECT_EQ(padmix_track_fx(prog(), 1), (uint64_t)e);
}

TEST_F(Inserts, InsertsOnNeedsATarget) {
    c.flags = 0;
    memset(model().setter, 0, 8); // another vtable
    EXPECT_EQ(padmix_track_inserts_on(prog()), 0);
    model_reset();
    c.flags = 0;
    EXPECT_EQ(padmix_track_inserts_on(prog()), 1);
    EXPECT_EQ(model_cmds(), "324=1");
    model().cmds.clear();
    // The first call's 324 set bit 0 of the flags in h_set, so this one reports success without
    // sending a command.
    EXPECT_EQ(padmix_track_inserts_on(prog()), 1);
    EXPECT_TRUE(model().cmds.empty());
}

TEST_F(Inserts, TargetNeedsTheSetterProjectToMatch) {
    EXPECT_EQ(padmix_param_target(), (uint64_t)model().target);
    uint64_t other = 0x777777;
    // model_reset stores one project address at setter +40, target +40 and target +96. Changing
    // +96 alone is enough for the target to be refused.
    memcpy(model().target + 96, &other, 8);
    EXPECT_EQ(padmix_param_target(), 0u);
}

// Whether the mapping holding address a may be written, from the process's own map.
static bool writable(uint64_t a) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return false;
    char line[512];
    bool w = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        // The 512 bytes from a must lie within one mapping. perms has the form rw-p, so index 1 is
        // the write flag; an address in no listed mapping gives false.
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a + 512 <= hi) {
            w = perms[1] == 'w';
            break;
        }
    }
    fclose(f);
    return w;
}

TEST_F(Inserts, KnobLinkCheck) {
    fmodel& m = model();
    EXPECT_EQ(padmix_klink_ok(0), 0);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(padmix_klink_ok((uint64_t)m.target), 1);
    uint64_t held;
    // X +144 is null after model_reset, and the check fills it with the address of
    // insert_zero_block.
    memcpy(&held, m.x + 144, 8);
    EXPECT_EQ(held, (uint64_t)insert_zero_block());
    EXPECT_TRUE(writable(held)) << "the host may write through the block it is given";
    EXPECT_TRUE(has("padmix: Knob Link fix: X "));
    log_clear();
    EXPECT_EQ(padmix_klink_ok((uint64_t)m.target), 1);
    EXPECT_EQ(log_text(), "");
    uint64_t mine = (uint64_t)m.project;
    memcpy(m.x + 144, &mine, 8);
    EXPECT_EQ(padmix_klink_ok((uint64_t)m.target), 1);
    EXPECT_TRUE(has("-- left as is\n"));
    memcpy(&held, m.x + 144, 8);
    EXPECT_EQ(held, mine);
    // X's owner word no longer matches the project: refused, and a load sends nothing.
    uint64_t w = 5;
    memcpy(m.x + 152, &w, 8);
    log_clear();
    EXPECT_EQ(padmix_klink_ok((uint64_t)m.target), 0);
    EXPECT_TRUE(has("padmix: Knob Link X check failed (X "));
    EXPECT_EQ(padmix_track_add(prog(), 3, 0), -1);
    EXPECT_TRUE(m.cmds.empty());
}

// X, its words or the project's owner word where a read fails or finds null: two failed reads
// must not match, and nothing may be written into memory that could not be read.
TEST_F(Inserts, KnobLinkRefusesUnreadableOrNullOwnerWords) {
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages: the first unreadable, the second readable and writable.
    auto* pages = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages, page, PROT_NONE), 0);
    const uint64_t dead = (uint64_t)pages;
    // An X whose +152 opens the readable page while +144 is the unreadable one's last word.
    const uint64_t split = dead + page - 152;
    const uint64_t owner = 0x123456789ull;
    memcpy(pages + page, &owner, 8);
    struct row {
        const char* what;
        uint64_t x, project; // 0: the model's own
        uint64_t x_owner, project_owner;
    } rows[] = {
        {"X unreadable, project owner null", dead, 0, 0, 0},
        {"both owner words null", 0, 0, 0, 0},
        {"project unreadable, X owner null", 0, dead, 0, 0},
        {"X+144 unreadable", split, 0, owner, owner},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        model_reset();
        fmodel& m = model();
        const uint64_t x = r.x ? r.x : (uint64_t)m.x;
        const uint64_t project = r.project ? r.project : (uint64_t)m.project;
        memcpy(m.target + 112, &x, 8);
        memcpy(m.target + 40, &project, 8);
        // Owner words go only into the model's own objects, since a write to the protected page
        // would crash the test.
        if (!r.x) memcpy(m.x + 152, &r.x_owner, 8);
        if (!r.project) memcpy(m.project + 4744, &r.project_owner, 8);
        log_clear();
        EXPECT_EQ(padmix_klink_ok((uint64_t)m.target), 0);
        EXPECT_TRUE(has("padmix: Knob Link X check failed (X "));
        uint64_t held = 1;
        memcpy(&held, m.x + 144, 8);
        EXPECT_EQ(held, 0u) << "nothing written through a refused X";
        EXPECT_EQ(padmix_track_add(prog(), 3, 0), -1);
        EXPECT_TRUE(m.cmds.empty());
    }
    munmap(pages, 2 * page);
}

TEST_F(Inserts, SlotCopyCarriesParametersAndEnable) {
    feffect* e = model_effect(0x43434D50, 3, "CC");
    e->params[0] = 0.25f;
    c.fx[2] = e;
    c.enabled[2] = 1;
    fprogram d;
    fchain dc;
    model_program(d, dc, 4, false);
    dc.flags = 1;
    // The copy keeps the slot index, so source slot 2 lands in dc.fx[2]. The last argument is the
    // inserts switch for the destination: its flags are 1 and 0 is asked for, hence 324=0 at the
    // head of the list.
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 2, (uint64_t)&d, 0), 0);
    // Parameter commands are 0x6000 + slot * 4096 + index, which for slot 2 starts at 32768, and
    // 326 + 2 = 328 is the enable. Three parameters are sent because the source reports three,
    // though the loaded effect has 16.
    EXPECT_EQ(model_cmds(), "324=0 322=3 32768=0.25 32769=0.1 32770=0.2 328=1");
    EXPECT_TRUE(has("padmix: slot 3 (id 3) -> "));
    EXPECT_TRUE(has(": 3 params, enable 1, all on 0\n"));
    EXPECT_FLOAT_EQ(dc.fx[2]->params[0], 0.25f);
    // Into a taken slot: refused, nothing sent.
    model().cmds.clear();
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 2, (uint64_t)&d, 0), -1);
    EXPECT_TRUE(model().cmds.empty());
}

TEST_F(Inserts, SlotCopyRefusals) {
    fprogram d;
    fchain dc;
    model_program(d, dc, 4);
    // Empty source, unknown effect type, a destination that is no program.
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 0, (uint64_t)&d, 1), -1);
    // This uid is not in the model's list, so its effect id is 0 and there is nothing to load.
    c.fx[0] = model_effect(0x99999999, 3, "Odd");
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 0, (uint64_t)&d, 1), -1);
    c.fx[0] = model_effect(0x43434D50, 3, "CC");
    d.vt = 0;
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 0, (uint64_t)&d, 1), -1);
    EXPECT_TRUE(model().cmds.empty());
    // The host loads something else: reported after the fact.
    model_program(d, dc, 4);
    model().loads_work = false;
    dc.fx[0] = nullptr;
    EXPECT_EQ(padmix_slot_copy((uint64_t)&c, 0, (uint64_t)&d, 1), -1);
    EXPECT_TRUE(has("padmix: slot copy: no effect uid 0x43434d50 in "));
}

TEST_F(Inserts, EffectNameFromTheDescriptor) {
    char name[8];
    c.fx[0] = model_effect(0x43434D50, 3, "Color Compressor");
    EXPECT_EQ(padmix_fx_name((uint64_t)c.fx[0], name, sizeof name), 1);
    // Eight bytes hold seven characters and the terminator, so the name is cut.
    EXPECT_STREQ(name, "Color C");
    EXPECT_EQ(padmix_fx_name(0, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
}

} // namespace
