// The eight-slot master, the Knob FX placement, the hooks seen from host callers, the load
// sync and the quick pick, on the small host mixer of kfxhost.
#include "core/undo.h"
#include "effects/fxdump.h"
#include "effects/fxfilter.h"
#include "effects/knobfx_mod.h"
#include "files/sidecar.h"
#include "fakeui.h"
#include "kfxhost.h"
#include "padmix/submix.h"
#include "screen/settings.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>

namespace {

bool logged(const std::string& s) { return log_text().find(s) != std::string::npos; }

TEST(Master, OnlyTheOutOneTwoConstructionIsWidened) {
    test_root root;
    kh_world();
    struct {
        uint64_t ret, from, count;
        uint32_t slots;
        const char* line;
    } cases[] = {
        {master_off::out12_ret, master_off::from_mixable, 4, 8, "out12=1"},
        {0x18c9000, master_off::from_mixable, 4, 4, "out12=0"},
        {master_off::out12_ret, 0x2770600, 4, 4, "from_mixable=0 -> count 4"},
        {master_off::out12_ret, master_off::from_mixable, 6, 6, "count=6"},
    };
    for (auto& c : cases) {
        log_clear();
        fchain chain{};
        fchannel obj{};
        kh_call_from(c.ret, master_off::master_ctor, reinterpret_cast<uint64_t>(&obj),
                     reinterpret_cast<uint64_t>(&chain), c.count, c.from);
        EXPECT_EQ(chain.count, c.slots) << c.line;
        EXPECT_TRUE(logged(c.line)) << log_text();
        EXPECT_EQ(logged("master: WARNING Out 1/2"), c.ret == master_off::out12_ret && c.slots != 8)
            << c.line;
    }
}

TEST(Master, ModelAccessors) {
    test_root root;
    kfx_world& w = kh_world(8, 0);
    EXPECT_EQ(knobfx_master(), reinterpret_cast<uint64_t>(&w.master));
    EXPECT_EQ(knobfx_submix_count(), 1);
    EXPECT_EQ(knobfx_submix(0), 0u);
    kh_world(8, 10);
    EXPECT_EQ(knobfx_submix_count(), 8);
    kh_world(8, 8);
    EXPECT_NE(knobfx_submix(7), 0u);
    EXPECT_EQ(knobfx_submix(8), 0u);
    w.master.vt = 0;
    EXPECT_EQ(knobfx_master(), 0u);
}

TEST(Placement, HideTheKnobFxRowMovesItToSlotEight) {
    test_root root;
    kfx_world& w = kh_world();
    const uint64_t fx = kh_effect(kh_row_uid(5), 70);
    kh_put(w.master_chain, 3, fx, 1);
    ASSERT_EQ(knobfx_hide(3), 0) << log_text();
    EXPECT_EQ(knobfx_slot(), 7);
    EXPECT_EQ(w.master_chain.fx[3], 0u);
    const uint64_t now = w.master_chain.fx[7];
    ASSERT_NE(now, 0u);
    EXPECT_EQ(reinterpret_cast<feffect*>(now)->uid, kh_row_uid(5));
    EXPECT_EQ(w.master_chain.en[7], 1u);
    EXPECT_EQ(reinterpret_cast<feffect*>(now)->params[5], 5.5f);
    EXPECT_EQ(sidecar_kfx(), 7);
    const sidecar_fx_record* rec = sidecar_fx(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->row, 5);
    EXPECT_EQ(rec->count, 64);
    EXPECT_TRUE(logged("knobfx: row 4 hidden in slot 8 (kind 4, 64 params, enable 1)"));
}

TEST(Placement, RefusalsAndFreeRows) {
    test_root root;
    kfx_world& w = kh_world();
    kh_put(w.master_chain, 1, kh_effect(fx_uid::flex_beat), 1);
    kh_put(w.master_chain, 5, kh_effect(fx_uid::flex_beat), 1);
    EXPECT_EQ(knobfx_hide(1), -1);
    EXPECT_TRUE(logged("knobfx: hide row 2 refused (ins 0x"));
    EXPECT_TRUE(logged(", kind 2)"));
    kh_put(w.master_chain, 0, kh_effect(fx_uid::pad_fx), 1);
    log_clear();
    EXPECT_EQ(knobfx_add(1, 2), -1);
    EXPECT_TRUE(logged("knobfx: add 1 on row 3 refused (ins 0x"));
    EXPECT_TRUE(logged("on the master 1)"));
    EXPECT_EQ(knobfx_free_row(0), 3);
    EXPECT_EQ(knobfx_free_row(2), 2); // row 2 holds the Flex Beat: the first empty row
    EXPECT_EQ(knobfx_perf_slot(0), 2);
    EXPECT_EQ(knobfx_perf_slot(2), 1);

    kfx_world& w4 = kh_world(4);
    kh_put(w4.master_chain, 3, kh_effect(kh_row_uid(2)), 1);
    EXPECT_EQ(knobfx_hide(3), -1);
    EXPECT_EQ(knobfx_unhide(4, 0), -1);
    EXPECT_EQ(knobfx_add(1, -1), -1);
    EXPECT_EQ(knobfx_free_row(2), 1);
    EXPECT_NE(w4.master_chain.fx[3], 0u);
}

TEST(Placement, AddKnobFxWithoutAnyRowStaysOff) {
    test_root root;
    kfx_world& w = kh_world();
    kh_set_row_uid(9, 0x1234);
    g_kfx.slot.store(-1);
    EXPECT_EQ(knobfx_add(4, -1), -1);
    EXPECT_TRUE(logged("knobfx: add Knob FX: table row -1 (last seen -1)"));
    EXPECT_TRUE(logged("knobfx: hidden Knob FX row -1 out of the table -- not loaded"));
    EXPECT_EQ(knobfx_slot(), -1);
    EXPECT_EQ(w.master_chain.fx[7], 0u);
    kh_set_row_uid(9, fx_uid::lp_filter);
    EXPECT_EQ(knobfx_add(4, 1), 0) << log_text();
    EXPECT_EQ(knobfx_slot(), 1);
    EXPECT_EQ(reinterpret_cast<feffect*>(w.master_chain.fx[1])->uid, fx_uid::lp_filter);
    EXPECT_EQ(sidecar_kfx(), 1);
}

// The side-file words and records a move may touch, to compare before and after.
struct side_words {
    int kfx, row[3], present[2], rec_row[2], rec_count[2];
    float rec_p0[2];
    bool operator==(const side_words& o) const {
        return memcmp(this, &o, sizeof *this) == 0;
    }
};
side_words side_now() {
    side_words s;
    memset(&s, 0, sizeof s);
    s.kfx = sidecar_kfx();
    for (int k = 1; k <= 3; k++) s.row[k - 1] = sidecar_row(k);
    for (int i = 0; i < 2; i++) {
        const sidecar_fx_record* r = sidecar_fx(i);
        s.present[i] = r != nullptr;
        if (r) {
            s.rec_row[i] = r->row;
            s.rec_count[i] = r->count;
            s.rec_p0[i] = r->params[0];
        }
    }
    return s;
}
uint64_t effect_with(uint32_t uid, float base) {
    const uint64_t fx = kh_effect(uid, 6);
    for (int i = 0; i < 6; i++) reinterpret_cast<feffect*>(fx)->params[i] = base + (float)i;
    return fx;
}

// A move whose load fails after its source slot was cleared puts the effect back: same slot,
// parameters, enable, slot word and side-file words; only a second failure loses it.
TEST(Placement, FailedLoadOfAMovePutsTheEffectBack) {
    struct {
        const char* name;
        bool hide;
        int kind, row, source, fails;
        const char* line;
        bool absent = false; // the row's side-file word was never written (-2)
    } cases[] = {
        {"hide Knob FX", true, 4, 3, 3, 1, "knobfx: hide row 4: load failed -- put back in slot 4"},
        {"hide Color Comp", true, 3, 1, 1, 1,
         "knobfx: hide row 2: load failed -- put back in slot 2"},
        {"unhide Knob FX", false, 4, 0, 7, 1, "knobfx: unhide 4: load failed -- put back in slot 8"},
        {"unhide Color Comp", false, 3, 2, 6, 1,
         "knobfx: unhide 3: load failed -- put back in slot 7"},
        {"unhide Knob FX, twice failing", false, 4, 0, 7, 2,
         "knobfx: unhide 4: load into row 1 failed -- the effect is off"},
        {"hide Color Comp, twice failing", true, 3, 1, 1, 2,
         "knobfx: hide row 2: load into slot 7 failed -- the effect is off"},
        {"hide Pad FX, word absent", true, 1, 0, 0, 1,
         "knobfx: hide row 1: load failed -- put back in slot 1", true},
        {"hide Flex Beat, word absent", true, 2, 2, 2, 1,
         "knobfx: hide row 3: load failed -- put back in slot 3", true},
        {"hide Color Comp, word absent", true, 3, 1, 1, 1,
         "knobfx: hide row 2: load failed -- put back in slot 2", true},
    };
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        const uint32_t kind_uid[] = {0, fx_uid::pad_fx, fx_uid::flex_beat, fx_uid::color_comp};
        const uint32_t uid = c.kind == 4 ? kh_row_uid(5) : kind_uid[c.kind];
        const uint64_t fx = effect_with(uid, 100.0f);
        kh_put(w.master_chain, c.source, fx, 0);
        sidecar_fx_record rec{};
        rec.row = c.kind == 4 ? 5 : -1;
        rec.count = 6;
        for (int i = 0; i < 6; i++) rec.params[i] = 100.0f + (float)i;
        if (c.kind == 4 && !c.hide) {
            g_kfx.slot.store(7);
            sidecar_set_kfx(7);
            sidecar_set_fx(0, &rec);
        } else if (c.kind == 4) {
            sidecar_set_kfx(-2);
        } else if (!c.absent) {
            sidecar_set_row(3, c.hide ? 1 : 2);
            if (!c.hide) sidecar_set_fx(1, &rec);
        }
        const side_words before = side_now();
        if (c.absent) {
            ASSERT_EQ(sidecar_row(c.kind), -2) << c.name;
        }
        const int slot_before = knobfx_slot();
        w.fail_loads = c.fails;
        log_clear();
        EXPECT_EQ(c.hide ? knobfx_hide(c.row) : knobfx_unhide(c.kind, c.row), -1) << c.name;
        EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_text();
        EXPECT_EQ(w.master_chain.fx[c.hide ? c.kind + 3 : c.row], 0u) << c.name;
        const uint64_t now = w.master_chain.fx[c.source];
        if (c.fails > 1) {
            EXPECT_EQ(now, 0u) << c.name;
            if (c.kind == 4) {
                EXPECT_EQ(knobfx_slot(), -1) << c.name;
            }
            continue;
        }
        ASSERT_NE(now, 0u) << c.name;
        EXPECT_EQ(reinterpret_cast<feffect*>(now)->uid, uid) << c.name;
        EXPECT_EQ(reinterpret_cast<feffect*>(now)->params[5], 105.0f) << c.name;
        EXPECT_EQ(w.master_chain.en[c.source], 0u) << c.name;
        EXPECT_EQ(knobfx_slot(), slot_before) << c.name;
        EXPECT_TRUE(side_now() == before) << c.name;
    }
}

// Unhiding a performance effect puts it on its row with its kept parameters and enable; a Flex
// Beat added new starts with the host's first parameters (2 at 1, 19-34 at 0.5).
TEST(Placement, UnhideAndTheFlexBeatsFirstParameters) {
    {
        test_root root;
        kfx_world& w = kh_world();
        const uint64_t fx = effect_with(fx_uid::flex_beat, 40.0f);
        kh_put(w.master_chain, 5, fx, 0);
        sidecar_set_row(2, 2);
        ASSERT_EQ(knobfx_unhide(2, 1), 0) << log_text();
        const uint64_t now = w.master_chain.fx[1];
        ASSERT_NE(now, 0u);
        EXPECT_EQ(w.master_chain.fx[5], 0u);
        EXPECT_EQ(reinterpret_cast<feffect*>(now)->uid, fx_uid::flex_beat);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(reinterpret_cast<feffect*>(now)->params[i], 40.0f + (float)i) << i;
        EXPECT_EQ(w.master_chain.en[1], 0u);
        // Not hidden now; this load passes no set-slot wrap that would mark it 1.
        EXPECT_EQ(sidecar_row(2), 0);
        EXPECT_TRUE(logged("knobfx: hidden 2 moved to row 2 (6 params, enable 0)")) << log_text();
    }
    test_root root;
    kfx_world& w = kh_world();
    ASSERT_EQ(knobfx_add(2, 2), 0) << log_text();
    const uint64_t now = w.master_chain.fx[2];
    ASSERT_NE(now, 0u);
    const feffect* e = reinterpret_cast<feffect*>(now);
    EXPECT_EQ(e->uid, fx_uid::flex_beat);
    EXPECT_EQ(e->params[2], 1.0f);
    for (int p = 19; p <= 34; p++) EXPECT_EQ(e->params[p], 0.5f) << p;
    EXPECT_EQ(e->params[1], 1.5f); // the others as the host made them
    EXPECT_EQ(e->params[35], 0.0f);
}

TEST(Hooks, HostReadsOfTheKnobFxGoToTheMasterSlot) {
    test_root root;
    kfx_world& w = kh_world();
    const uint64_t mfx = kh_effect(kh_row_uid(3)), sfx = kh_effect(kh_row_uid(4));
    kh_put(w.master_chain, 3, mfx, 1);
    kh_put(w.sub_chain[0], 0, sfx, 0);
    EXPECT_EQ(kh_call_from(kfx_off::read_fx_a, kfx_off::get_fx, kh_schain(0), 0), mfx);
    EXPECT_EQ(kh_call_from(kfx_off::read_fx_b, kfx_off::get_fx, kh_schain(0), 0), mfx);
    EXPECT_EQ(kh_call_from(kfx_off::read_en_a, kfx_off::get_en, kh_schain(0), 0), 1u);
    EXPECT_EQ(kh_call_from(0x155e000, kfx_off::get_fx, kh_schain(0), 0), sfx);
    g_kfx.slot.store(-1);
    EXPECT_EQ(kh_call_from(kfx_off::read_fx_a, kfx_off::get_fx, kh_schain(0), 0), 0u);
    EXPECT_EQ(kh_call_from(kfx_off::read_en_b, kfx_off::get_en, kh_schain(0), 0), 0u);
    // The stock refill reading an empty row 2 gets a stand-in.
    const uint64_t stand_in = kh_call_from(kfx_off::refill_row2, kfx_off::get_fx, kh_mchain(), 1);
    ASSERT_NE(stand_in, 0u);
    EXPECT_TRUE(logged("knobfx: refill reads empty row 2 -- stand-in"));
    // Whatever virtual method the host calls on it answers 0 in x0 and x1.
    struct pair16 {
        uint64_t a, b;
    };
    const uint64_t* vt = *reinterpret_cast<const uint64_t* const*>(stand_in);
    for (int i = 0; i < 128; i++) {
        ASSERT_NE(vt[i], 0u) << "entry " << i;
        const pair16 r = reinterpret_cast<pair16 (*)(uint64_t)>(vt[i])(stand_in);
        EXPECT_EQ(r.a, 0u) << i;
        EXPECT_EQ(r.b, 0u) << i;
    }
}

TEST(Hooks, RemovalAndReadoptionDuringTheUndoOfTheRemoval) {
    test_root root;
    kfx_world& w = kh_world();
    const uint64_t fx = kh_effect(kh_row_uid(6));
    kh_put(w.master_chain, 3, fx, 1);
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, 0, 0);
    EXPECT_EQ(knobfx_slot(), -1);
    EXPECT_EQ(sidecar_kfx(), -1);
    const uint64_t again = kh_effect(kh_row_uid(6));
    // Outside an undo of the removal group the set is no re-adoption.
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, again, 0);
    EXPECT_EQ(knobfx_slot(), -1);
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, 0, 0);
    EXPECT_EQ(knobfx_slot(), -1);
}

// A command manager with the host's history deque at +320 and its position at +408.
struct hist_entry {
    uint64_t group, a, b;
};
struct undo_manager {
    alignas(16) uint8_t mem[512] = {};
    std::deque<hist_entry>* h;
    undo_manager() { h = new (mem + 320) std::deque<hist_entry>(); }
    ~undo_manager() { h->~deque(); }
    uint64_t at() { return reinterpret_cast<uint64_t>(mem); }
    void push(uint64_t group) {
        h->push_back({group, 0, 0});
        const int64_t pos = (int64_t)h->size();
        memcpy(mem + 408, &pos, 8);
    }
};

// The host's undo of the removal group puts the effect back into its slot from this caller.
struct readopt_case {
    uint64_t ret;
    uint64_t effect;
};
readopt_case g_readopt;
uint64_t undo_puts_back(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    kh_call_from(g_readopt.ret, kfx_off::set_slot, kh_mchain(), 3, g_readopt.effect, 0);
    return 0;
}

// Only the undo of the group that removed the Knob FX, putting the same effect type back into
// its slot from an ordinary caller, makes it the Knob FX again.
TEST(Hooks, TheUndoOfTheRemovalReadoptsTheKnobFx) {
    struct {
        const char* name;
        uint64_t ret;
        bool other_uid, list_insert, forgotten, adopted;
    } cases[] = {
        {"undo of the removal", 0x1961000, false, false, false, true},
        {"from 0x19610ec", 0x19610ec, false, false, false, false},
        {"from 0x1961100", 0x1961100, false, false, false, false},
        {"from 0x196159c", 0x196159c, false, false, false, false},
        {"from 0x19615c4", 0x19615c4, false, false, false, false},
        {"from the insert list", 0x1961000, false, true, false, false},
        {"another effect", 0x1961000, true, false, false, false},
        {"group of the previous project", 0x1961000, false, false, true, false},
    };
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        kh_put(w.master_chain, 3, kh_effect(kh_row_uid(6)), 1);
        undo_manager m;
        m.push(0xa100);
        m.push(0xa200);
        kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, 0, 0);
        knobfx_remove_done(m.at());
        ASSERT_EQ(undo_knobfx_removal_group(), 0xa200u);
        ASSERT_EQ(knobfx_slot(), -1);
        if (c.forgotten) kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
        sidecar_set_kfx(-1);
        if (c.list_insert) knobfx_list_insert(1);
        g_readopt = {c.ret, kh_effect(kh_row_uid(c.other_uid ? 7 : 6))};
        undo_set_stock(reinterpret_cast<void*>(undo_puts_back), reinterpret_cast<void*>(undo_puts_back));
        knobfx_undo_hook(m.at(), 0, 0, 0, 0, 0, 0, 0);
        knobfx_list_insert(0);
        EXPECT_EQ(w.master_chain.fx[3], g_readopt.effect) << c.name;
        EXPECT_EQ(knobfx_slot(), c.adopted ? 3 : -1) << c.name;
        EXPECT_EQ(sidecar_kfx(), c.adopted ? -2 : -1) << c.name;
        undo_set_stock(nullptr, nullptr);
    }
}

// The stock refills of the performance rows run only while the side file says inserted (1).
TEST(Hooks, PerfRefillsBlockedByTheSideFileWord) {
    struct {
        uint64_t ret;
        int kind;
        uint32_t uid;
    } refills[] = {{kfx_off::refill_padfx, 1, fx_uid::pad_fx},
                   {kfx_off::refill_flexbeat, 2, fx_uid::flex_beat},
                   {kfx_off::refill_colorcomp, 3, fx_uid::color_comp}};
    for (const auto& r : refills)
        for (int word : {0, 1, 2}) {
            test_root root;
            kfx_world& w = kh_world();
            sidecar_set_row(r.kind, word);
            uint32_t desc[32] = {};
            desc[18] = r.uid;
            const uint64_t holder = reinterpret_cast<uint64_t>(&w.master) + 0x78;
            const uint64_t fx = kh_call_from(r.ret, kfx_off::load, holder, (uint64_t)(r.kind - 1),
                                             reinterpret_cast<uint64_t>(desc), 0, 0, 0, 1);
            const bool loads = word == 1;
            EXPECT_EQ(fx != 0, loads) << r.kind << " word " << word;
            EXPECT_EQ(w.master_chain.fx[r.kind - 1] != 0, loads) << r.kind << " word " << word;
            EXPECT_EQ(logged("knobfx: refill of master row " + std::to_string(r.kind) + " blocked"),
                      !loads);
        }
}

// A performance effect already on another row of the master blocks the stock refill of its own
// row even while the side file says inserted; on its own row, or on another submix, it does not.
TEST(Hooks, PerfRefillBlockedByTheEffectOnAnotherRow) {
    struct {
        uint64_t ret;
        int kind;
        uint32_t uid;
        int other_slot; // where a copy already sits on the master, -1 none
        bool loads;
    } cases[] = {{kfx_off::refill_padfx, 1, fx_uid::pad_fx, 2, false},
                 {kfx_off::refill_flexbeat, 2, fx_uid::flex_beat, 0, false},
                 {kfx_off::refill_colorcomp, 3, fx_uid::color_comp2, 3, false},
                 {kfx_off::refill_flexbeat, 2, fx_uid::flex_beat, -1, true}};
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        if (c.other_slot >= 0) kh_put(w.master_chain, c.other_slot, kh_effect(c.uid), 1);
        kh_put(w.sub_chain[0], c.kind - 1, kh_effect(c.uid), 1); // elsewhere: no matter
        sidecar_set_row(c.kind, 1);
        ASSERT_EQ(sidecar_row(c.kind), 1);
        uint32_t desc[32] = {};
        desc[18] = c.uid;
        log_clear();
        const uint64_t holder = reinterpret_cast<uint64_t>(&w.master) + 0x78;
        const uint64_t fx = kh_call_from(c.ret, kfx_off::load, holder, (uint64_t)(c.kind - 1),
                                         reinterpret_cast<uint64_t>(desc), 0, 0, 0, 1);
        EXPECT_EQ(fx != 0, c.loads) << c.kind << " " << c.other_slot;
        EXPECT_EQ(logged("knobfx: refill of master row " + std::to_string(c.kind) +
                         " blocked (sidecar 1, or on another row)"),
                  !c.loads)
            << log_text();
    }
}

// The host's input switch over the Knob FX: Submix 1's slot 0 follows it, on only while the
// master's Knob FX slot is on; without a master the stock switch runs.
TEST(Hooks, TheInputSwitchSetsSubmixOneFromTheMasterSlot) {
    struct {
        int slot, master_on, on, want;
    } cases[] = {{3, 1, 1, 1}, {3, 1, 0, 0}, {3, 0, 1, 0}, {-1, 1, 1, 0}};
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        kh_put(w.master_chain, 3, kh_effect(kh_row_uid(5)), c.master_on);
        kh_put(w.sub_chain[0], 0, kh_effect(fx_uid::lp_filter), 1 - c.want);
        g_kfx.slot.store(c.slot);
        alignas(16) uint8_t object[0x200] = {};
        kh_call_from(0x1500000, kfx_off::recin, reinterpret_cast<uint64_t>(object), c.on);
        EXPECT_EQ(w.sub_chain[0].en[0], (uint32_t)c.want)
            << c.slot << " " << c.master_on << " " << c.on;
        EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), std::string("stock")), 0);
    }
    test_root root;
    kfx_world& w = kh_world();
    kh_call_from(0x1500000, kfx_off::recin, 0, 1); // no object: no master to act on
    EXPECT_EQ(w.calls, (std::vector<std::string>{"stock"}));
}

// The host's route writers over a real drum program: no stock writer runs, no pad's route
// changes, and the debug count names the pads whose route differs from what the writer would
// have set (Submix 1 for a selected pad, the mask's other value for the rest).
TEST(Hooks, RouteWritersChangeNoRoute) {
    test_root root;
    kfx_world& w = kh_world();
    const uint64_t track = kh_drum_track(4, 1); // pad 1 on Submix 1, pads 2-4 on their track
    alignas(16) uint8_t holder[0x100] = {};
    const uint64_t program = kh_drum_program(track);
    memcpy(holder + 0xb8, &program, 8);
    alignas(16) uint8_t writer[0x200] = {};
    const uint64_t h = reinterpret_cast<uint64_t>(holder);
    memcpy(writer + 0x128, &h, 8);
    memcpy(writer + 0x108, &h, 8);
    writer[0x118] = 0x03; // pads 1 and 2 selected
    writer[0xf8] = 0x01;  // pad 1 selected
    g_kfx.debug.store(1);
    log_clear();
    const uint64_t wr = reinterpret_cast<uint64_t>(writer);
    kh_call_from(0x1500000, kfx_off::routes, wr);
    kh_call_from(0x1500000, kfx_off::v16, wr, 0);
    kh_call_from(0x1500000, kfx_off::v16, wr, 0x80 | 1); // pad bits 0-6 only
    kh_call_from(0x1500000, kfx_off::plv10, wr, 2);
    g_kfx.debug.store(0);
    EXPECT_TRUE(w.calls.empty()) << w.calls.front();
    EXPECT_TRUE(logged("knobfx: route writer (all pads) suppressed, 3 route(s) kept\n"))
        << log_text();
    EXPECT_TRUE(logged("knobfx: route writer v16 pad 0 suppressed, 0 kept\n")) << log_text();
    EXPECT_TRUE(logged("knobfx: route writer v16 pad 1 suppressed, 1 kept\n")) << log_text();
    EXPECT_TRUE(logged("knobfx: route writer PL_v10 pad 2 suppressed, 1 kept\n")) << log_text();
    for (int p = 0; p < 4; p++) {
        uint32_t type;
        memcpy(&type, reinterpret_cast<void*>(kh_pad(track, p) + 0x4f0), 4);
        EXPECT_EQ(type, p < 1 ? 1u : 0u) << p;
    }
}

// The pad selection the host gets for the Knob FX is all pads in memory it may write, laid anew
// for every call.
TEST(Hooks, ThePadSelectionIsAWritableAllPadsMask) {
    test_root root;
    kfx_world& w = kh_world();
    w.padsel_writes = true;
    alignas(16) uint8_t object[0x300] = {};
    const uint64_t vt = kh_host().base + kfx_off::knobfx_vt;
    memcpy(object, &vt, 8);
    alignas(16) uint8_t own[16] = {0x01};
    const uint64_t obj = reinterpret_cast<uint64_t>(object) + 200;
    for (int i = 0; i < 2; i++)
        kh_call_from(0x1500000, kfx_off::padsel, obj, reinterpret_cast<uint64_t>(own));
    EXPECT_EQ(w.calls, (std::vector<std::string>{"stock", "mask ff", "stock", "mask ff"}));
    EXPECT_EQ(own[0], 0x01) << "the caller's own mask is not handed on";
    // Another object keeps its own mask.
    w.calls.clear();
    kh_call_from(0x1500000, kfx_off::padsel, reinterpret_cast<uint64_t>(object) + 8,
                 reinterpret_cast<uint64_t>(own));
    EXPECT_EQ(w.calls, (std::vector<std::string>{"stock", "mask 01"}));
}

TEST(Hooks, PerfEffectRowsKeepTheSideFileWords) {
    test_root root;
    kfx_world& w = kh_world();
    kh_put(w.master_chain, 4, kh_effect(fx_uid::pad_fx), 1);
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 1, kh_effect(fx_uid::pad_fx), 0);
    EXPECT_EQ(w.master_chain.fx[4], 0u);
    EXPECT_EQ(sidecar_row(1), 1);
    EXPECT_TRUE(logged("knobfx: hidden copy of perf effect 1 (slot 5) dropped: it is on a row"));
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 1, kh_effect(kh_row_uid(0)), 0);
    EXPECT_EQ(sidecar_row(1), 0);
}

TEST(Hooks, RefillsBlockedAndFxSelectRedirected) {
    test_root root;
    kfx_world& w = kh_world();
    sidecar_set_row(2, 2);
    const uint64_t holder = reinterpret_cast<uint64_t>(&w.master) + 0x78;
    uint32_t desc[32] = {};
    desc[18] = fx_uid::flex_beat;
    const uint64_t d = reinterpret_cast<uint64_t>(desc);
    EXPECT_EQ(kh_call_from(kfx_off::refill_flexbeat, kfx_off::load, holder, 1, d, 0, 0, 0, 1), 0u);
    EXPECT_TRUE(logged("knobfx: refill of master row 2 blocked (sidecar 2, or on another row)"));
    EXPECT_EQ(w.master_chain.fx[1], 0u);
    desc[18] = kh_row_uid(7);
    const uint64_t sub_holder = reinterpret_cast<uint64_t>(&w.sub[0]) + 0x78;
    const uint64_t fx = kh_call_from(kfx_off::fx_select, kfx_off::load, sub_holder, 0, d, 0, 0, 0, 1);
    EXPECT_EQ(w.master_chain.fx[3], fx);
    EXPECT_EQ(w.sub_chain[0].fx[0], 0u);
    g_kfx.slot.store(-1);
    EXPECT_EQ(kh_call_from(kfx_off::fx_select, kfx_off::load, sub_holder, 0, d, 0, 0, 0, 1), 0u);
    EXPECT_TRUE(logged("knobfx: no Knob FX on the master -- FX Select choice not loaded"));
}

TEST(Hooks, BypassActsOnTheMasterSlot) {
    test_root root;
    kfx_world& w = kh_world();
    kh_put(w.master_chain, 3, kh_effect(kh_row_uid(1)), 1);
    kh_call_from(0x1500000, kfx_off::bypass, kh_knobfx(), 1);
    EXPECT_EQ(w.master_chain.en[3], 0u);
    EXPECT_TRUE(logged("knobfx: bypass 1 (master slot 3)"));
    EXPECT_EQ(kh_call_from(0x1500000, kfx_off::bypassed, kh_knobfx()), 1u);
    g_kfx.slot.store(-1);
    w.calls.clear();
    kh_call_from(0x1500000, kfx_off::bypass, kh_knobfx(), 0);
    EXPECT_TRUE(logged("knobfx: bypass: no Knob FX on the master"));
    EXPECT_TRUE(w.calls.empty());
}

TEST(Hooks, StartHoldEndsAfter882FramesWhenTheWordStaysOne) {
    test_root root;
    kfx_world& w = kh_world();
    knobfx_dry_next(1);
    const uint64_t fx = kh_effect(kh_row_uid(1));
    *reinterpret_cast<uint32_t*>(fx + 0x2f8) = 1;
    kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, fx, 1);
    knobfx_dry_next(0);
    knobfx_fresh(fx, 512);
    EXPECT_EQ(w.calls.back(), "hold keep");
    w.calls.clear();
    knobfx_fresh(fx, 512); // 1024 frames: over
    knobfx_fresh(fx, 512);
    EXPECT_TRUE(w.calls.empty());
}

// Once the effect's word has left 1 the start hold lasts until it is back at 1 or 11025 frames
// have passed; while it holds, the effect's output word stays cleared.
TEST(Hooks, StartHoldWhoseWordLeftOneLastsUpTo11025Frames) {
    struct {
        const char* name;
        int back_at; // the call at which the word returns to 1, 0 never
        int last_held;
    } cases[] = {{"word stays off", 0, 11}, {"word back at 1", 4, 4}};
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        knobfx_dry_next(1);
        const uint64_t fx = kh_effect(kh_row_uid(1));
        auto word = [&](uint64_t off) -> uint32_t& {
            return *reinterpret_cast<uint32_t*>(fx + off);
        };
        word(0x2f8) = 1;
        word(0x124) = 1;
        kh_call_from(0x1961000, kfx_off::set_slot, kh_mchain(), 3, fx, 1);
        knobfx_dry_next(0);
        knobfx_fresh(fx, 512);
        ASSERT_EQ(w.calls.back(), "hold keep") << c.name;
        word(0x2f8) = 0;
        // 512 frames, then 1024 per call: the 11th call passes 11025.
        for (int call = 1; call <= 12; call++) {
            if (call == c.back_at) word(0x2f8) = 1;
            word(0x170) = 7;
            knobfx_fresh(fx, 1024);
            EXPECT_EQ(word(0x170), call <= c.last_held ? 0u : 7u) << c.name << " call " << call;
        }
    }
}

// A drum program holds 128 pads: the sync's walks stop there, whatever the pad vector's end says.
TEST(Sync, PadWalksStopAtTheProgramsHundredTwentyEightPads) {
    struct {
        int pads, on_submix1, all, moved;
    } cases[] = {{200, 128, 1, 128}, {200, 200, 1, 128}, {4, 4, 1, 4}, {4, 3, 0, 3}};
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        kh_drum_track(c.pads, c.on_submix1);
        EXPECT_EQ(knobfx_all_pads_on_submix1(), c.all) << c.pads << "/" << c.on_submix1;
        log_clear();
        knobfx_migrate_routes(nullptr);
        EXPECT_TRUE(logged("knobfx: migrate: " + std::to_string(c.moved) +
                           " pad route(s) Submix 1 -> Track (1 drum tracks, tid "))
            << c.pads << "/" << c.on_submix1 << "\n" << log_text();
        EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), std::string("route 0/0")), c.moved);
    }
}

// A load whose Knob FX sits on the master while the host refilled LP Filter into Submix 1 slot 0:
// the refill goes and the pads move off Submix 1 in a UI job, only when every pad of a drum
// track is on Submix 1; otherwise the LP Filter stays.
TEST(Sync, TheStockLpFilterRefillIsRepaired) {
    struct {
        const char* name;
        bool knobfx_on_master;
        int on_submix1; // of 4 pads
        const char* line;
    } cases[] = {
        {"all pads on Submix 1", true, 4,
         "knobfx: repair: stock LP Filter refill in Submix 1 slot 0 cleared, Knob FX in master "
         "slot 4 (tid "},
        {"one pad elsewhere", true, 3,
         "knobfx: repair: LP Filter in Submix 1 slot 0 kept (master Knob FX found, pads not all "
         "on Submix 1)"},
        {"no Knob FX on the master", false, 4,
         "knobfx: repair: LP Filter in Submix 1 slot 0 kept (master Knob FX none)"},
    };
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        const uint64_t track = kh_drum_track(4, c.on_submix1);
        if (c.knobfx_on_master) kh_put(w.master_chain, 3, kh_effect(kh_row_uid(5)), 1);
        sidecar_set_kfx(c.knobfx_on_master ? 3 : -1);
        const uint64_t lp = kh_effect(fx_uid::lp_filter, 5);
        kh_put(w.sub_chain[0], 0, lp, 1);
        log_clear();
        kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
        EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_text();
        const bool repaired = c.knobfx_on_master && c.on_submix1 == 4;
        EXPECT_EQ(w.sub_chain[0].fx[0], repaired ? 0u : lp) << c.name;
        while (fakeui_run_one()) {
        }
        EXPECT_EQ(logged("knobfx: migrate: 4 pad route(s) Submix 1 -> Track"), repaired) << c.name;
        uint32_t type;
        memcpy(&type, reinterpret_cast<void*>(kh_pad(track, 0) + 0x4f0), 4);
        EXPECT_EQ(type, repaired ? 0u : 1u) << c.name;
    }
}

TEST(Sync, SideFileSlotWithoutKnobFxFallsBackToRowFour) {
    test_root root;
    kfx_world& w = kh_world();
    kh_put(w.master_chain, 2, kh_effect(fx_uid::color_comp), 1);
    sidecar_reset_for_test(1);
    sidecar_set_kfx(2);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 1);
    EXPECT_EQ(knobfx_slot(), 3);
    EXPECT_TRUE(logged("knobfx: sidecar row 2 holds no Knob FX -- the xpj wins, row 3"));
    EXPECT_EQ(w.calls.back(), "stock sync");
}

TEST(Sync, HiddenOnAFourSlotMasterIsOff) {
    test_root root;
    kh_world(4);
    sidecar_set_kfx(7);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    EXPECT_EQ(knobfx_slot(), -1);
}

TEST(Sync, StockProjectKnobFxMovesFromSubmixOne) {
    test_root root;
    kfx_world& w = kh_world();
    const uint64_t lp = kh_effect(fx_uid::lp_filter, 5);
    kh_put(w.sub_chain[0], 0, lp, 1);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    ASSERT_NE(w.master_chain.fx[3], 0u) << log_text();
    EXPECT_EQ(reinterpret_cast<feffect*>(w.master_chain.fx[3])->uid, fx_uid::lp_filter);
    EXPECT_EQ(reinterpret_cast<feffect*>(w.master_chain.fx[3])->params[4], 4.5f);
    EXPECT_EQ(w.master_chain.en[3], 0u); // no drum track has every pad on Submix 1
    EXPECT_EQ(w.sub_chain[0].fx[0], 0u);
    EXPECT_TRUE(logged("(not all pads: bypassed), Submix 1 slot 0 cleared"));
}

// A project without a bus-track list counts -1 bus tracks: the stock project's Knob FX is
// migrated, not taken for a project of the modified firmware.
TEST(Sync, AProjectWithoutABusTrackListIsMigrated) {
    test_root root;
    kfx_world& w = kh_world();
    ASSERT_EQ(submix_bus_tracks(sidecar_project()), -1);
    kh_put(w.sub_chain[0], 0, kh_effect(fx_uid::lp_filter, 5), 1);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    EXPECT_FALSE(logged("a mod project, no migration")) << log_text();
    ASSERT_NE(w.master_chain.fx[3], 0u);
    EXPECT_EQ(reinterpret_cast<feffect*>(w.master_chain.fx[3])->uid, fx_uid::lp_filter);
}

TEST(Sync, MigrationWritesNoParameterPastTheNewEffect) {
    test_root root;
    kfx_world& w = kh_world();
    kh_put(w.sub_chain[0], 0, kh_effect(fx_uid::lp_filter, 40), 1);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    const uint64_t now = w.master_chain.fx[3];
    ASSERT_NE(now, 0u) << log_text();
    const feffect* e = reinterpret_cast<const feffect*>(now);
    ASSERT_EQ(e->nparams, 6);
    EXPECT_EQ(e->params[5], 5.5f);
    for (int i = 6; i < 40; i++) EXPECT_EQ(e->params[i], 0.0f) << i;
    EXPECT_TRUE(logged("master slot 3, 6 params")) << log_text();
}

// A hidden Knob FX that cannot be re-created leaves the slot word off, so adding one works;
// the side file keeps its hidden word and record for the next save.
TEST(Sync, HiddenKnobFxNotLoadedLeavesTheSlotWordOff) {
    struct {
        const char* name;
        int rec_row; // -1: no record 0
        int fail;
    } cases[] = {
        {"no record 0", -1, 0},
        {"row out of the table", 40, 0},
        {"load failing", 5, 1},
    };
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        sidecar_set_kfx(7);
        if (c.rec_row >= 0) {
            sidecar_fx_record rec{};
            rec.row = c.rec_row;
            rec.enable = 1;
            rec.count = 1;
            sidecar_set_fx(0, &rec);
        }
        w.fail_loads = c.fail;
        kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
        EXPECT_EQ(w.master_chain.fx[7], 0u) << c.name;
        EXPECT_EQ(knobfx_slot(), -1) << c.name;
        EXPECT_TRUE(logged("knobfx: hidden Knob FX not loaded -- slot word -1")) << c.name;
        EXPECT_EQ(sidecar_kfx(), 7) << c.name;
        EXPECT_EQ(sidecar_fx(0) != nullptr, c.rec_row >= 0) << c.name;
        EXPECT_EQ(knobfx_add(4, -1), 0) << c.name << "\n" << log_text();
        EXPECT_NE(w.master_chain.fx[7], 0u) << c.name;
        EXPECT_EQ(knobfx_slot(), 7) << c.name;
    }
}

TEST(Sync, HiddenColorCompRecreatedWithItsRecord) {
    test_root root;
    kfx_world& w = kh_world();
    sidecar_set_row(3, 2);
    sidecar_fx_record rec{};
    rec.row = -1;
    rec.enable = 0;
    rec.count = 2;
    rec.params[0] = 9.0f;
    rec.params[1] = 8.0f;
    sidecar_set_fx(1, &rec);
    sidecar_set_kfx(-1);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    const uint64_t cc = w.master_chain.fx[6];
    ASSERT_NE(cc, 0u) << log_text();
    EXPECT_EQ(reinterpret_cast<feffect*>(cc)->uid, fx_uid::color_comp);
    EXPECT_EQ(w.master_chain.en[6], 0u);
    EXPECT_EQ(reinterpret_cast<feffect*>(cc)->params[1], 8.0f);
    // With a Color Comp on row 3 the hidden one goes.
    kh_put(w.master_chain, 2, kh_effect(fx_uid::color_comp), 1);
    kh_call_from(0x1505000, kfx_off::sync, kh_knobfx(), 0);
    EXPECT_EQ(w.master_chain.fx[6], 0u);
}

TEST(QuickPick, TapsAndHandBacksGoToStock) {
    test_root root;
    kh_world();
    kfxpick_reset_for_test();
    // Without the effect filter's object the press is not taken.
    EXPECT_EQ(kfxpick_note(0, 100, 0), 0);
    EXPECT_EQ(kfxpick_note(0, 0, 0), 0);
    EXPECT_EQ(kfxpick_cc(100, 1), 0);
    EXPECT_EQ(kfxpick_shown(), 0);
    EXPECT_EQ(kfxpick_target(4), 4);
}

// The quick pick over the effect filter's rows, with the filter's Knob FX object the world's,
// the host's UI thread run job by job and a clock the test moves.
int64_t g_now = 0;
int64_t pick_clock() { return g_now; }

struct QuickPickWorld {
    kfx_world& w;
    uint64_t fx;
    fxfilter_services svc{};
    explicit QuickPickWorld(int row = 0, int enabled = 0, uint32_t hidden = 0) : w(kh_world()) {
        const uint64_t vt = kh_host().base + fxfilter_off::vt_knobfx;
        memcpy(w.kfx, &vt, 8);
        memcpy(w.kfx + 0x98, &row, 4);
        fx = kh_effect(kh_row_uid(row));
        kh_put(w.master_chain, 3, fx, enabled);
        svc.knobfx_object = kh_knobfx;
        fxfilter_set_services_for_test(&svc);
        fxfilter_attach_for_test(kh_host().base, nullptr, nullptr);
        for (int b = 0; b < 28; b++)
            if (((settings_mask(SETTINGS_MASK_FX) ^ hidden) >> b) & 1)
                settings_mask_flip(SETTINGS_MASK_FX, b);
        kfxpick_reset_for_test();
        g_now = 1000;
        kfxpick_set_clock_for_test(pick_clock);
    }
    ~QuickPickWorld() {
        for (int b = 0; b < 28; b++)
            if ((settings_mask(SETTINGS_MASK_FX) >> b) & 1) settings_mask_flip(SETTINGS_MASK_FX, b);
        kfxpick_set_clock_for_test(nullptr);
        fxfilter_set_services_for_test(nullptr);
        fxfilter_attach_for_test(0, nullptr, nullptr);
        kfxpick_reset_for_test();
    }
    int row() const {
        int r;
        memcpy(&r, w.kfx + 0x98, 4);
        return r;
    }
    uint32_t slot_uid() const { return reinterpret_cast<feffect*>(w.master_chain.fx[3])->uid; }
    // Note 0 held, the wheel turned, released: what each step gave.
    std::vector<int> pick(int steps) {
        std::vector<int> r{kfxpick_note(0, 100, 0)};
        for (int i = 0; i < (steps < 0 ? -steps : steps); i++)
            r.push_back(kfxpick_cc(100, steps < 0 ? 127 : 1));
        r.push_back(kfxpick_note(0, 0, 0));
        return r;
    }
};
void set_fading(uint64_t fx, uint32_t state) { memcpy(reinterpret_cast<void*>(fx + 0x124), &state, 4); }

TEST(QuickPick, PressesHandedBackToStock) {
    test_root root;
    QuickPickWorld q;
    // A tap: stock gets the press and release at the release.
    EXPECT_EQ(q.pick(0), (std::vector<int>{1, 2}));
    // K2 before any turn: stock gets the press now, the knob goes on, the release is stock's.
    EXPECT_EQ(kfxpick_note(0, 100, 0), 1);
    EXPECT_EQ(kfxpick_cc(17, 70), 2);
    EXPECT_EQ(kfxpick_cc(100, 1), 0);
    EXPECT_EQ(kfxpick_shown(), 0);
    EXPECT_EQ(kfxpick_note(0, 0, 0), 0);
    // Another button before a turn.
    EXPECT_EQ(kfxpick_note(0, 100, 0), 1);
    EXPECT_EQ(kfxpick_note(5, 100, 0), 3);
    EXPECT_EQ(kfxpick_note(0, 0, 0), 0);
    // SHIFT held, or the Knob FX off the master: not taken at all.
    EXPECT_EQ(kfxpick_note(0, 100, 1), 0);
    g_kfx.slot.store(-1);
    EXPECT_EQ(kfxpick_note(0, 100, 0), 0);
    EXPECT_EQ(fakeui_pending(), 0u);
    EXPECT_EQ(q.row(), 0);
}

TEST(QuickPick, StepsPassOverHiddenRowsAndStopAtTheEnd) {
    test_root root;
    QuickPickWorld q(0, 0, (1u << 1) | (1u << 2) | (1u << 27));
    EXPECT_EQ(kfxpick_note(0, 100, 0), 1);
    EXPECT_EQ(kfxpick_shown(), 0);
    g_now += 250; // the list shows 250 ms after the press, or at the first turn
    EXPECT_EQ(kfxpick_shown(), 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(kfxpick_cc(100, 1), 1);
    EXPECT_EQ(kfxpick_target(0), 5);
    EXPECT_EQ(kfxpick_target(25), 26); // row 27 hidden: the last row left
    EXPECT_EQ(kfxpick_note(0, 0, 0), 1);
    EXPECT_EQ(fakeui_run(), 1);
    EXPECT_EQ(q.row(), 5);
    EXPECT_EQ(q.slot_uid(), kh_row_uid(5));
    EXPECT_EQ(q.w.master_chain.en[3], 0u); // a bypassed Knob FX stays bypassed
    EXPECT_TRUE(logged("(bypassed)")) << log_text();
}

// An enabled Knob FX fades out first; a release meanwhile is applied by a second pick, a
// switch of the effect during the fade drops the pick, and 200 ms is the longest wait.
TEST(QuickPick, TheFadeOutBeforeTheSwitch) {
    {
        test_root root;
        QuickPickWorld q(0, 1);
        set_fading(q.fx, 3);
        EXPECT_EQ(q.pick(1), (std::vector<int>{1, 1, 1}));
        ASSERT_EQ(fakeui_run_one(), 1); // the pick: bypass, then the fade-out polls
        EXPECT_EQ(q.pick(2), (std::vector<int>{1, 1, 1, 1})); // busy: the steps wait
        g_now += 100;
        ASSERT_EQ(fakeui_run_one(), 1);
        EXPECT_EQ(q.row(), 0) << "still fading";
        set_fading(q.fx, 0);
        fakeui_run(); // row 1 on, then the second pick fades that one and loads row 3
        EXPECT_EQ(q.row(), 3);
        EXPECT_EQ(q.slot_uid(), kh_row_uid(3));
        EXPECT_EQ(q.w.master_chain.en[3], 1u);
        const std::string names[] = {fxfilter_name(0), fxfilter_name(1), fxfilter_name(3)};
        EXPECT_TRUE(logged("kfxpick: " + names[0] + " -> " + names[1] + " (on)")) << log_text();
        EXPECT_TRUE(logged("kfxpick: " + names[1] + " -> " + names[2] + " (on)")) << log_text();
    }
    {
        test_root root;
        QuickPickWorld q(0, 1);
        set_fading(q.fx, 3);
        q.pick(1);
        ASSERT_EQ(fakeui_run_one(), 1);
        kh_put(q.w.master_chain, 3, kh_effect(kh_row_uid(9)), 1); // replaced meanwhile
        fakeui_run();
        EXPECT_TRUE(logged("kfxpick: the Knob FX changed during the fade-out -- switch dropped"));
        EXPECT_EQ(q.row(), 0);
        EXPECT_EQ(q.slot_uid(), kh_row_uid(9));
    }
    {
        test_root root;
        QuickPickWorld q(0, 1);
        set_fading(q.fx, 3);
        q.pick(1);
        ASSERT_EQ(fakeui_run_one(), 1);
        g_now += 199;
        ASSERT_EQ(fakeui_run_one(), 1);
        EXPECT_EQ(q.row(), 0) << "199 ms: still waiting";
        g_now += 1;
        ASSERT_EQ(fakeui_run_one(), 1);
        EXPECT_TRUE(logged("kfxpick: fade-out not done in 200 ms (state 3) -- load anyway"));
        EXPECT_EQ(q.row(), 1);
        EXPECT_EQ(fakeui_pending(), 0u);
    }
}

} // namespace

extern "C" uint64_t perffx_pctor_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t);
extern "C" uint64_t perffx_hctor_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t);
extern "C" uint64_t perffx_csetup_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t);
extern "C" uint64_t perffx_fbctor_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t);

namespace {

uint64_t stock_ctor(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    return 0;
}

TEST(Guard, CachesClearedOnlyWhenTheEffectLeavesTheMaster) {
    test_root root;
    kfx_world& w = kh_world();
    perffx_reset_for_test();
    fakehost_fn(kh_host(), 0x2032e70, stock_ctor);
    uint64_t props[0x20] = {};
    perffx_pctor_hook(reinterpret_cast<uint64_t>(props), 0, 0, 0, 0, 0, 0, 0);
    const uint64_t fx = kh_effect(fx_uid::pad_fx);
    props[0x88 / 8] = fx;
    kh_put(w.master_chain, 0, fx, 1);
    kh_put(w.master_chain, 2, fx, 1);
    log_clear();
    perffx_pre(kh_mchain(), 0, 0); // still in slot 2
    EXPECT_FALSE(logged("perffx: fx"));
    perffx_pre(kh_mchain(), 0, fx); // replaced by itself
    EXPECT_FALSE(logged("perffx: fx"));
    w.master_chain.fx[2] = 0;
    perffx_pre(kh_mchain(), 0, 0);
    EXPECT_TRUE(logged("leaves master slot 1, caches cleared 0x1")) << log_text();
    perffx_post(kh_mchain(), reinterpret_cast<uint64_t>(&w.master));
    perffx_reset_for_test();
}

template <typename T> void put_at(void* obj, uint64_t off, T v) {
    memcpy(static_cast<uint8_t*>(obj) + off, &v, sizeof v);
}
template <typename T> T get_at(const void* obj, uint64_t off) {
    T v;
    memcpy(&v, static_cast<const uint8_t*>(obj) + off, sizeof v);
    return v;
}

// The COMPRESSOR screen's meter drops the effect that leaves the master, when the screen shows
// the insert handler of that effect and the meter is the host's meter; nothing else is touched.
TEST(Guard, TheCompressorMeterDropsTheEffectLeavingTheMaster) {
    struct {
        const char* name;
        bool meter_vt, screen_on_handler;
        bool dropped;
    } cases[] = {{"meter of the shown handler", true, true, true},
                 {"not the host's meter", false, true, false},
                 {"screen on another handler", true, false, false}};
    const uint64_t base = kh_host().base;
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        perffx_reset_for_test();
        fakehost_fn(kh_host(), 0x1556560, stock_ctor);
        fakehost_fn(kh_host(), 0x15ee860, stock_ctor);
        const uint64_t fx = kh_effect(fx_uid::color_comp);
        kh_put(w.master_chain, 2, fx, 1);
        alignas(16) static uint8_t handler[0x100], other[0x100], screen[0x2700], meter[0x100];
        memset(handler, 0, sizeof handler);
        memset(screen, 0, sizeof screen);
        memset(meter, 0, sizeof meter);
        put_at<uint64_t>(handler, 0x48, fx);
        const uint64_t h = reinterpret_cast<uint64_t>(handler);
        perffx_hctor_hook(h, 0, 0, fx_uid::color_comp, 0, 0, 0, 0);
        put_at<uint64_t>(screen, 0, base + 0x6e1bf30);
        put_at<uint64_t>(screen, 0x2690,
                         reinterpret_cast<uint64_t>(c.screen_on_handler ? handler : other));
        put_at<uint64_t>(screen, 0x2698, reinterpret_cast<uint64_t>(meter));
        put_at<uint64_t>(meter, 0, base + (c.meter_vt ? 0x6d8fac0 : 0x6d8fac8));
        put_at<uint64_t>(meter, 0x80, fx);
        perffx_csetup_hook(reinterpret_cast<uint64_t>(screen), 0, 0, 0, 0, 0, 0, 0);
        log_clear();
        perffx_pre(kh_mchain(), 2, 0);
        EXPECT_EQ(get_at<uint64_t>(meter, 0x80), c.dropped ? 0 : fx) << c.name;
        EXPECT_EQ(logged("perffx: COMPRESSOR meter "), c.dropped) << c.name << "\n" << log_text();
        EXPECT_TRUE(logged("leaves master slot 3, caches cleared 0x2")) << c.name << log_text();
        perffx_post(kh_mchain(), reinterpret_cast<uint64_t>(&w.master));
        perffx_reset_for_test();
    }
}

std::vector<std::string> g_restarts;
void record_restart(uint64_t fb, uint64_t master, uint32_t zero, uint32_t slot) {
    g_restarts.push_back(std::to_string(fb != 0) + "," + std::to_string(master != 0) + "," +
                         std::to_string(zero) + "," + std::to_string(slot));
}
void no_restart(uint64_t) {}

// A change of row 2 restarts the Flex Beat timer of the Flex Beat the host follows, in the slot
// it sits in, unless it is on row 2 itself (the host started it) or not on the master at all.
TEST(Guard, TheFlexBeatKeeperRestartsTheTimerWhereTheFlexBeatSits) {
    struct {
        const char* name;
        int changed_slot, flex_slot; // -1: the followed Flex Beat is not on the master
        const char* restart;
    } cases[] = {{"Flex Beat on row 4", 1, 3, "1,1,0,3"},
                 {"Flex Beat hidden", 1, 5, "1,1,0,5"},
                 {"Flex Beat on row 2", 1, 1, nullptr},
                 {"another row changed", 0, 3, nullptr},
                 {"not on the master", 1, -1, nullptr}};
    const uint64_t base = kh_host().base;
    for (const auto& c : cases) {
        test_root root;
        kfx_world& w = kh_world();
        perffx_reset_for_test();
        fakehost_fn(kh_host(), 0x1565bc0, stock_ctor);
        fakehost_fn(kh_host(), 0x15650d0, record_restart);
        g_restarts.clear();
        const uint64_t flex = kh_effect(fx_uid::flex_beat);
        if (c.flex_slot >= 0) kh_put(w.master_chain, c.flex_slot, flex, 1);
        alignas(16) static uint8_t props[0x100], holder[0x100];
        memset(props, 0, sizeof props);
        memset(holder, 0, sizeof holder);
        put_at<uint64_t>(props, 0, base + 0x6d8e360);
        put_at<uint64_t>(props, 0x50, reinterpret_cast<uint64_t>(holder));
        put_at<uint64_t>(holder, 0x48, flex);
        perffx_fbctor_hook(reinterpret_cast<uint64_t>(props), 0, 0, 0, 0, 0, 0, 0);
        log_clear();
        perffx_flexbeat_keep(kh_mchain(), reinterpret_cast<uint64_t>(&w.master), c.changed_slot);
        EXPECT_EQ(g_restarts, c.restart ? std::vector<std::string>{c.restart}
                                        : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(logged("its timer restarted"), c.restart != nullptr) << c.name << log_text();
        fakehost_fn(kh_host(), 0x15650d0, no_restart);
        perffx_reset_for_test();
    }
}

} // namespace
