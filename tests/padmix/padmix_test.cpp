// Pad Mix against a fake host: the PAD FX wrap's open and close decisions, knob jobs, the
// action slot, the mute-group commit, strip requests, titles and the filter response.
#include "fakeui.h"
#include "core/hostcall.h"
#include "core/padroute.h"
#include "effects/eq.h"
#include "files/sidecar.h"
#include "effects/fxfilter.h"
#include "effects/killeq.h"
#include "effects/knobfx_mod.h"
#include "fakehost.h"
#include "padmix/insert.h"
#include "padmix/logtext.h"
#include "padmix/request.h"
#include "padmix/padmix_state.h"
#include "screen/ktake.h"
#include "screen/settings.h"
#include "tracks/newtrack.h"
#include "tracks/trksel.h"
#include "standin.h"
#include "testenv.h"
#include "../screen/font_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace {

struct call {
    uint64_t object;
    uint32_t pad, id;
    float value;
};

struct model {
    std::vector<call> params;
    std::vector<uint32_t> modes;
    std::vector<uint32_t> selects;
    int stock_calls = 0, question = 0, submixes = 4;
    uint64_t program = 0, instr = 0, chain = 0, manager = 0, handler = 0, shift_obj = 0;
    uint64_t setter = 0, target = 0, ctx = 0;
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> fx;
    uint32_t count = 4;
    float pad_group[128] = {};
    int64_t now = 1000;
    std::map<std::pair<uint64_t, uint32_t>, int> disabled;
    std::map<uint64_t, uint32_t> counts; // a chain's slot count when not g.count
    uint64_t master = 0;
    bool loads_work = true;
    std::vector<fx_pick_item> source;
    std::map<int, std::vector<fx_preset_pair>> presets;
    std::vector<std::string> groups;
    std::vector<std::pair<int, int>> unhides;
    std::vector<int> list_inserts;
    std::vector<uint64_t> cc_wants;
    int undo_open = 0;
    std::vector<int> created;
    int refreshes = 0;
    std::vector<uint64_t> track_selects; // the host's select-track calls
    uint64_t load_instead = 0;
    int past_count = 0;
    int eq_page = 0; // the host EQ page up
    std::vector<std::tuple<uint64_t, int32_t, int32_t>> route_sets; // holder, type, index
    std::vector<std::string> questions;            // titles of the questions asked
    std::vector<std::pair<uint64_t, uint64_t>> moves; // the host's moves: source, destination location
    uint64_t padbank = 0;                 // the PadBankControls object the service gives
    std::vector<std::vector<uint32_t>> leds; // each pad LED override (empty: given back)
    std::set<uint32_t> sampled;          // absolute pads of the program that hold a sample // effect-in-slot asks for a slot the chain does not have // an effect the host puts in whatever a load asks for
} g;

// An insert effect as the host's vtable shows it: descriptor (name, uid), count, get, set.
struct peffect {
    uint64_t vt;
    uint32_t uid;
    int count;
    float params[16];
    char name[24];
    uint8_t gap[104];
    uint64_t processor; // +208
};
static_assert(__builtin_offsetof(peffect, processor) == 208, "processor at +208");
struct pdesc {
    uint64_t text[7];
    uint64_t gap[2];
    uint32_t uid;
    uint32_t tail[13];
};
pdesc e_desc(uint64_t e) {
    pdesc d{};
    d.text[0] = (uint64_t)reinterpret_cast<peffect*>(e)->name;
    d.uid = reinterpret_cast<peffect*>(e)->uid;
    return d;
}
int e_count(uint64_t e) { return reinterpret_cast<peffect*>(e)->count; }
// Run once inside the next read of parameter g_get_hook_param: what another thread does right then.
void (*g_get_hook)() = nullptr;
int g_get_hook_param = -1;
float e_get(uint64_t e, int i) {
    if (g_get_hook && i == g_get_hook_param) {
        auto hook = g_get_hook;
        g_get_hook = nullptr;
        hook();
    }
    return reinterpret_cast<peffect*>(e)->params[i];
}
void e_set(uint64_t e, int i, float v) { reinterpret_cast<peffect*>(e)->params[i] = v; }
uint64_t g_evt[64] = {};

std::vector<void*> g_blocks;
uint64_t block(size_t n) {
    void* p = calloc(1, n);
    g_blocks.push_back(p);
    return reinterpret_cast<uint64_t>(p);
}
void put64(uint64_t a, uint64_t v) { memcpy(reinterpret_cast<void*>(a), &v, 8); }
void put32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
void putf(uint64_t a, float v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
peffect* effect(uint32_t uid, int count, const char* name) {
    g_evt[6] = (uint64_t)&e_desc;
    g_evt[12] = (uint64_t)&e_count;
    g_evt[16] = (uint64_t)&e_get;
    g_evt[40] = (uint64_t)&e_set;
    // Room past the record for the host's location pointer at +224.
    auto* e = reinterpret_cast<peffect*>(block(256));
    e->vt = (uint64_t)g_evt;
    e->uid = uid;
    e->count = count;
    snprintf(e->name, sizeof e->name, "%s", name);
    return e;
}

// The plug-in list the loads draw from: effect id n is entry n.
struct catalogue_entry {
    uint32_t uid;
    int count;
    const char* name;
};
constexpr catalogue_entry k_catalogue[] = {{0x44656C79, 8, "Delay"},
                                           {0x43434D50, 8, "Color Comp"},
                                           {0x41435667, 16, "PEQ"},
                                           {0x43686F72, 4, "Chorus"}};
uint64_t g_host_base;
uint32_t t_effect_id(uint64_t, uint32_t uid) {
    for (size_t i = 0; i < sizeof k_catalogue / sizeof k_catalogue[0]; i++)
        if (k_catalogue[i].uid == uid) return (uint32_t)i + 1;
    return 0;
}
peffect* loaded_effect(int id) {
    if (id < 1 || id > (int)(sizeof k_catalogue / sizeof k_catalogue[0]))
        return effect(0x58585858, 8, "Other");
    const catalogue_entry& c = k_catalogue[id - 1];
    peffect* e = effect(c.uid, c.count, c.name);
    if (c.uid == 0x41435667) { // a host PEQ: its processor carries the PEQ's vtable and word
        e->processor = block(0x200);
        put64(e->processor, g_host_base + killeq_off::peq_vtable);
        put64(e->processor + 0x1a8, g_host_base + killeq_off::peq_word);
    }
    return e;
}

peffect* loaded_effect(int id);
void f_set_param(uint64_t, uint64_t object, uint32_t pad, uint32_t id, float v) {
    g.params.push_back({object, pad, id, v});
    if (id == 1097 && pad < 128) g.pad_group[pad] = v;
    const bool load = (pad == 257 && id >= 320 && id < 324) || (pad < 128 && id >= 1105 && id < 1109);
    if (!load || !g.loads_work) return;
    uint64_t chain;
    memcpy(&chain, reinterpret_cast<void*>(object + 2440), 8);
    const uint32_t slot = id - (pad == 257 ? 320 : 1105);
    if (v == 0.0f)
        g.fx.erase({chain, slot});
    else
        g.fx[{chain, slot}] = g.load_instead ? g.load_instead : (uint64_t)loaded_effect((int)v);
}
void f_mode_switch(uint64_t m, uint32_t mode) {
    g.modes.push_back(mode);
    if (mode == k_top_flexbeat) {
        put32(m + 216, mode);
    } else {
        put32(m + 128, mode);
        put32(m + 216, k_top_plain);
    }
}
void f_mode_return(uint64_t m, uint32_t mode) {
    g.modes.push_back(0x10000 | mode);
    put32(m + 128, mode);
}
void f_select_pad(uint64_t, uint32_t pad) { g.selects.push_back(pad); }
void f_select_track(uint64_t, uint64_t track) { g.track_selects.push_back(track); }
void f_route_set(uint64_t holder, const void* record) {
    int32_t w[2];
    memcpy(w, record, 8);
    g.route_sets.push_back({holder, w[0], w[1]});
}
void f_fx_move(uint64_t, const uint64_t loc[2], int) { g.moves.push_back({loc[0], loc[1]}); }
uint32_t f_count(uint64_t chain) {
    auto it = g.counts.find(chain);
    return it == g.counts.end() ? g.count : it->second;
}
uint64_t f_effect(uint64_t chain, uint32_t slot) {
    if (slot >= f_count(chain)) g.past_count++;
    auto it = g.fx.find({chain, slot});
    return it == g.fx.end() ? 0 : it->second;
}
uint32_t f_enabled(uint64_t chain, uint32_t slot) {
    auto it = g.disabled.find({chain, slot});
    return it == g.disabled.end() ? 1 : 0;
}
float f_pad_param(uint64_t, uint32_t pad, uint32_t id) {
    return id == 1097 && pad < 128 ? g.pad_group[pad] : 0;
}
// Host strings made by the assign; the release also meets effects' descriptor texts, which
// the effect owns here.
std::set<char*> g_strings;
void f_string(host_string* s, const char* t) {
    s->text = strdup(t);
    g_strings.insert(s->text);
}
void f_release(void* s) {
    char* t = static_cast<host_string*>(s)->text;
    if (g_strings.erase(t)) free(t);
}
host_undo_scope f_undo_begin(uint64_t, const host_string* name, const host_string*) {
    g.groups.push_back(name->text ? name->text : "");
    g.undo_open++;
    return host_undo_scope{{1, 0, 0, 0}};
}
void f_undo_end(host_undo_scope*) { g.undo_open--; }
uint64_t stock_padfx(uint64_t, uint64_t) {
    g.stock_calls++;
    return 0;
}

int s_question() { return g.question; }
int s_zero() { return 0; }
int s_other(uint64_t) { return 0; }
int s_one() { return 1; }
uint64_t s_setter() { return g.setter; }
uint64_t s_null() { return 0; }
// The question box as the real one answers: 0 opened, -1 when another question holds it.
int s_dialog(const dialog_request* q) {
    g.questions.push_back(q && q->title ? q->title : "");
    return standin_dialog_ask(q);
}
int s_dialog_open() { return standin_dialog_open(); }
int s_led(const uint32_t*) { return 1; }
uint64_t s_padbank() { return g.padbank; }
int s_led_record(const uint32_t* c) {
    g.leds.push_back(c ? std::vector<uint32_t>(c, c + 16) : std::vector<uint32_t>{});
    return 1;
}
uint32_t f_pad_test(uint64_t program, uint32_t pad) { return program == g.program && g.sampled.count(pad); }
int64_t s_now() { return g.now; }

} // namespace

// The neighbours Pad Mix asks, as the fake host's model gives them.
extern "C" uint64_t eq_current_program() { return g.program; }
extern "C" int eq_ui_open() { return g.eq_page; }
extern "C" uint64_t eq_current_instr() { return g.instr; }
extern "C" int knobfx_submix_count() { return g.submixes; }
extern "C" uint64_t knobfx_master() { return g.master; }
extern "C" uint64_t knobfx_submix(int) { return 0; }
// The track module as far as Pad Mix uses it: records the calls, answers the count afterwards.
extern "C" int newtrack_create(int n) {
    g.created.push_back(n);
    return n + 1;
}
extern "C" void trksel_refresh() { g.refreshes++; }
extern "C" int knobfx_unhide(int kind, int row) {
    g.unhides.push_back({kind, row});
    return 0;
}
extern "C" void knobfx_list_insert(int flag) { g.list_inserts.push_back(flag); }
extern "C" uint64_t colorcomp_want(uint64_t program) {
    g.cc_wants.push_back(program);
    return 0;
}
// The effect catalogue: the Knob FX pick list and its rows' presets as the test lays them.
int pm_list_source(fx_pick_item* items, int capacity) {
    int n = 0;
    for (const fx_pick_item& e : g.source)
        if (n < capacity) items[n++] = e;
    return n;
}
extern "C" int fxlist_preset(uint64_t, const fx_pick_item* item, fx_preset_pair* out, int capacity) {
    auto it = g.presets.find(item->row);
    int n = 0;
    if (it != g.presets.end())
        for (const fx_preset_pair& p : it->second)
            if (n < capacity) out[n++] = p;
    return n;
}
// The Knob FX object and its table (rows of 344 bytes, the uid first); one row maps names.
uint64_t g_knobfx;
extern "C" uint64_t context_knobfx_object() { return g_knobfx; }
extern "C" int fxmap_get_row(uint64_t, int row, fx_row_info* info) {
    memset(info, 0, sizeof *info);
    if (row != 1) return 0;
    snprintf(info->name, sizeof info->name, "Tape Delay");
    const int ids[6] = {2, 0, -1, -1, -1, -1};
    for (int i = 0; i < 6; i++) info->ids[i] = ids[i];
    snprintf(info->names[0], 16, "Time");
    snprintf(info->names[1], 16, "Mix");
    return 1;
}
// A plug-in list of twelve effects.
extern "C" uint32_t fxdump_effect_total(uint64_t) { return 12; }

struct padmix_fixture : ::testing::Test {
    test_root root;
    fake_host h{};
    uint64_t app = 0, project = 0, list = 0;
    std::vector<uint64_t> tracks;

    static fake_host& host() {
        static fake_host fh = fakehost_create();
        return fh;
    }

    void SetUp() override {
        h = host();
        g = model{};
        fakeui_clear();
        tracks.clear();
        settings_load();
        fakehost_fn(h, pm_off::ui_post, fakeui_post);
        fakehost_fn(h, pm_off::set_param, f_set_param);
        fakehost_fn(h, pm_off::mode_switch, f_mode_switch);
        fakehost_fn(h, pm_off::mode_return, f_mode_return);
        fakehost_fn(h, pm_off::select_pad, f_select_pad);
        fakehost_fn(h, pm_off::select_track, f_select_track);
        fakehost_fn(h, pm_off::pad_test, f_pad_test);
        fakehost_fn(h, pm_off::fx_move, f_fx_move);
        fakehost_fn(h, pm_off::route_set, f_route_set);
        fakehost_fn(h, pm_off::insert_count, f_count);
        fakehost_fn(h, pm_off::insert_effect, f_effect);
        fakehost_fn(h, pm_off::insert_enabled, f_enabled);
        fakehost_fn(h, host_off::pad_param, f_pad_param);
        fakehost_fn(h, pm_off::string_assign, f_string);
        fakehost_fn(h, pm_off::release, f_release);
        fakehost_fn(h, pm_off::undo_begin, f_undo_begin);
        fakehost_fn(h, pm_off::undo_end, f_undo_end);
        hostcall_init(h.base);

        app = block(256);
        project = block(0x1400);
        list = block(256);
        put64(app + 144, project);
        put64(project + 4744, list);
        padroute_test_set(h.base, nullptr);
        padroute_load_hook(app, 0, 0, 0, 0, 0, 0, 0);

        g.program = block(0x1400);
        put64(g.program, h.base + pm_off::drum_vt);
        g.chain = block(256);
        put64(g.program + 2440, g.chain);
        g.instr = block(0x1000);
        put64(g.instr + 2320, g.chain);
        g.manager = block(512);
        put32(g.manager + 128, k_mode_riruve);
        put32(g.manager + 216, k_top_plain);
        g.shift_obj = block(0x2400);
        g.handler = block(256);
        put64(g.handler + 48, g.manager);
        put64(g.handler + 104, g.shift_obj);
        g.target = block(256);
        const uint64_t p = block(0x1400);
        put64(g.target + 96, p);
        // A command target that passes the insert API's Knob Link check.
        insert_base_for_test(h.base);
        put64(g.target, h.base + insert_off::target_vt);
        put64(g.target + 40, p);
        // Knob Link's X names the project's drum-track list at +152, as the host's does.
        const uint64_t klink_x = block(256);
        put64(g.target + 112, klink_x);
        put64(p + 4744, list);
        put64(klink_x + 152, list);
        g.ctx = block(0x800);
        put32(g.ctx + 1528, 5);
        g.setter = block(256);
        put64(g.setter, h.base + pm_off::setter_vt);
        put64(g.setter + 24, g.ctx);
        put64(g.setter + 32, g.target);
        put64(g.setter + 40, p);

        padmix_services s{s_question, s_other,  s_zero, s_zero, s_one, s_setter, s_null,
                          s_null,     s_zero,   s_dialog, s_dialog_open, s_led, s_now};
        standin_dialog_reset();
        padmix_set_services_for_test(&s);
        padmix_test_start(h.base, stock_padfx);
        g_host_base = h.base;
        insert_peers peers{nullptr, t_effect_id, nullptr};
        insert_peers_for_test(&peers);
        killeq_set_stock_for_test(h.base, nullptr);
        log_clear();
    }
    void TearDown() override {
        padmix_test_start(0, nullptr);
        padmix_set_services_for_test(nullptr);
        insert_peers_for_test(nullptr);
        killeq_set_stock_for_test(0, nullptr);
        insert_base_for_test(0);
        padroute_test_set(0, nullptr);
        hostcall_init(0);
        for (void* b : g_blocks) free(b);
        g_blocks.clear();
    }

    uint64_t add_track(const char* name) {
        const uint64_t t = block(0xc00);
        const uint64_t prog = tracks.empty() ? g.program : block(0x1400);
        put64(prog, h.base + pm_off::drum_vt);
        put64(t + 3000, prog);
        if (name) {
            char* s = static_cast<char*>(calloc(1, 64)); // room for a rename
            snprintf(s, 64, "%s", name);
            g_blocks.push_back(s);
            put64(t + 2080, reinterpret_cast<uint64_t>(s));
        }
        tracks.push_back(t);
        const uint64_t arr = block(8 * 16);
        for (size_t i = 0; i < tracks.size(); i++) put64(arr + 8 * i, tracks[i]);
        put64(list + 224, arr);
        put64(list + 232, arr + 8 * tracks.size());
        return t;
    }
    void padfx(bool press) { padmix_padfx_wrap(g.handler, press ? 1 : 0); }
    void tap() {
        padmix_note(1, 127, 0);
        padfx(true);
        padmix_note(1, 0, 0);
        padfx(false);
    }
    void run_ui() {
        for (int i = 0; i < 1000 && fakeui_run_one(); i++) {
        }
    }
};

TEST_F(padmix_fixture, OpeningLevelFollowsTheSettingAndTheOpeningReleaseKeepsItOpen) {
    settings_set_row_value(40, 1); // Ch. Mixer
    settings_set_row_value(60, 4); // PAD FX = Mixer
    tap();
    EXPECT_EQ(padmix_open(), 1);
    EXPECT_EQ(g_pm.level.load(), PM_CHMIX);
    EXPECT_NE(log_text().find("padmix: opened on Ch. Mixer (from mode 0x20a7, top 0x3080)"),
              std::string::npos);
    tap();
    EXPECT_EQ(padmix_open(), 0);
    EXPECT_NE(log_text().find("padmix: closed\n"), std::string::npos);
    EXPECT_EQ(g.stock_calls, 0);

    // Last Used keeps the level; a hold longer than 300 ms without a pick keeps it open.
    settings_set_row_value(40, 2);
    g_pm.level.store(PM_MASTER);
    tap();
    EXPECT_EQ(g_pm.level.load(), PM_MASTER);
    padmix_note(1, 127, 0);
    padfx(true);
    g.now += 400;
    padmix_note(1, 0, 0);
    padfx(false);
    EXPECT_EQ(padmix_open(), 1);
    padmix_note(1, 127, 0);
    padfx(true);
    g.now += 200;
    padmix_note(1, 0, 0);
    padfx(false);
    EXPECT_EQ(padmix_open(), 0);
}

TEST_F(padmix_fixture, StockPadFxUnlessForcedAndOnThePadFxScreen) {
    settings_set_row_value(60, 0);
    tap();
    EXPECT_EQ(padmix_open(), 0);
    EXPECT_EQ(g.stock_calls, 2); // press and release
    // SHIFT held, yet the forced press opens Pad Mix.
    put32(g.shift_obj + 8864, 1);
    padmix_force();
    padfx(true);
    EXPECT_EQ(padmix_open(), 1);
    padfx(false);
    EXPECT_EQ(g_pm.force.load(), 0);

    // On the host's Pad FX screen PAD FX keeps its stock meaning.
    put32(g.shift_obj + 8864, 0);
    g_pm.open.store(0);
    settings_set_row_value(60, 4);
    put32(g.manager + 128, k_mode_padfx);
    const int before = g.stock_calls;
    padfx(true);
    EXPECT_EQ(g.stock_calls, before + 1);
    EXPECT_EQ(padmix_open(), 0);
}

// An effect screen opened from Pad Mix closes it with the editing flag: the next PAD FX press
// comes back on the same level and row, whatever the opening setting says.
TEST_F(padmix_fixture, BackFromTheEditScreenKeepsTheLevelAndRow) {
    settings_set_row_value(60, 4);
    settings_set_row_value(40, 0); // Pad inserts
    g_pm.level.store(PM_TRACK);
    g_pm.row.store(2);
    g_pm.editing.store(1);
    put32(g.manager + 128, k_mode_colorcomp);
    padfx(true);
    EXPECT_EQ(padmix_open(), 1);
    EXPECT_EQ(g_pm.level.load(), PM_TRACK);
    EXPECT_EQ(g_pm.row.load(), 2);
    EXPECT_EQ(g_pm.editing.load(), 0);
    EXPECT_EQ(g_pm.wanted_generation.load(), g_pm.generation.load() + 1);
    EXPECT_GT(fakeui_pending(), 0u) << "a rebuild is posted";
    EXPECT_EQ(g.modes, (std::vector<uint32_t>{k_mode_riruve}));
    EXPECT_NE(log_text().find("padmix: back from the edit screen\n"), std::string::npos);
    EXPECT_EQ(log_text().find("padmix: opened on"), std::string::npos);
    padfx(false);
    EXPECT_EQ(padmix_open(), 1) << "the opening press's release keeps it open";
}

// Opened over the host's EQ page on the Riruve screen, Pad Mix shows the pad level's EQ row;
// opened from elsewhere the setting's level holds.
TEST_F(padmix_fixture, OpenedOverTheEqPageShowsTheEqRow) {
    settings_set_row_value(60, 4);
    settings_set_row_value(40, 1); // Ch. Mixer
    struct {
        uint32_t mode;
        int eq;
        int level, row;
    } cases[] = {{k_mode_riruve, 1, PM_PAD, 4},
                 {k_mode_riruve, 0, PM_CHMIX, 0},
                 {k_mode_stepedit, 1, PM_CHMIX, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << " eq " << c.eq);
        g_pm.open.store(0);
        g_pm.row.store(1);
        put32(g.manager + 128, c.mode);
        g.eq_page = c.eq;
        padfx(true);
        padfx(false);
        EXPECT_EQ(padmix_open(), 1);
        EXPECT_EQ(g_pm.level.load(), c.level);
        EXPECT_EQ(g_pm.row.load(), c.row);
    }
    g.eq_page = 0;
}

// SHIFT+PAD FX: with the shiftpadfx setting on Pad FX it closes Pad Mix and shows the host's Pad
// FX screen without the stock handler; otherwise it closes Pad Mix and runs the stock handler.
TEST_F(padmix_fixture, ShiftPadFxClosesAndGoesToPadFxOrToTheStockHandler) {
    settings_set_row_value(60, 4);
    struct {
        int setting;
        bool open;
        int stock;
        std::vector<uint32_t> modes;
    } cases[] = {{1, true, 0, {k_mode_padfx}},
                 {1, false, 0, {k_mode_padfx}},
                 {0, true, 2, {}},
                 {0, false, 2, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << c.setting << " open " << c.open);
        settings_set_row_value(61, c.setting);
        g_pm.open.store(c.open ? 1 : 0);
        g_pm.newtrack_mode.store(1);
        g.modes.clear();
        g.stock_calls = 0;
        log_clear();
        put32(g.shift_obj + 8864, 1);
        padfx(true);
        padfx(false);
        put32(g.shift_obj + 8864, 0);
        EXPECT_EQ(padmix_open(), 0);
        EXPECT_EQ(g.stock_calls, c.stock);
        EXPECT_EQ(g.modes, c.modes);
        EXPECT_EQ(g_pm.newtrack_mode.load(), 0);
        EXPECT_EQ(log_text().find("padmix: closed\n") != std::string::npos, c.open) << log_text();
    }
    settings_set_row_value(61, 0);
}

TEST_F(padmix_fixture, AFailedSwitchToTheRiruveScreenLeavesItClosed) {
    settings_set_row_value(60, 4);
    put32(g.manager + 128, k_mode_stepedit);
    fakehost_fn(h, pm_off::mode_switch, +[](uint64_t, uint32_t m) { g.modes.push_back(m); });
    padfx(true);
    EXPECT_EQ(padmix_open(), 0);
    EXPECT_NE(log_text().find("padmix: mode 0x20ad did not switch to the Riruve screen -- not opened"),
              std::string::npos);
}

TEST_F(padmix_fixture, SecondActionWhileOneWaitsIsDropped) {
    EXPECT_EQ(padmix_claim(PM_ACT_TOGGLE, PM_PAD, 6, 0, 0, 0, 0), 1);
    EXPECT_EQ(padmix_claim(PM_ACT_TOGGLE, PM_PAD, 1, 0, 0, 0, 0), 0);
    EXPECT_NE(log_text().find("padmix: action 1 dropped (one is still waiting)"), std::string::npos);
    EXPECT_EQ(fakeui_pending(), 1u);
    run_ui();
    // Slot 7 is beyond the four: the job refuses, and the slot is free again.
    EXPECT_NE(log_text().find("padmix: action 1 slot 7 refused (cf"), std::string::npos);
    EXPECT_EQ(padmix_claim(PM_ACT_LOAD, PM_PAD, 0, 0, 0, 0, 0), 1);
}

TEST_F(padmix_fixture, StaleActionIsRefusedAndLoadZeroClearsTheSlot) {
    const uint64_t fx = block(512);
    g.fx[{g.chain, 2}] = fx;
    padmix_claim(PM_ACT_TOGGLE, PM_PAD, 2, 0, g.program, 6, 0); // the pad is 5 now
    run_ui();
    EXPECT_NE(log_text().find("padmix: action 1 slot 3 refused (the pad, track or effect changed)"),
              std::string::npos);
    EXPECT_TRUE(g.params.empty());
    padmix_claim(PM_ACT_LOAD, PM_TRACK, 2, 0, 0, 0, 0);
    run_ui();
    ASSERT_EQ(g.params.size(), 1u);
    EXPECT_EQ(g.params[0].id, 322u); // load base 320 + slot, no all-inserts write for id 0
    EXPECT_EQ(g.params[0].pad, 257u);
    EXPECT_EQ(g.params[0].value, 0.0f);
}

TEST_F(padmix_fixture, VolumeOnThePadLevelWritesTheParameterAndTheGain) {
    g_pm.open.store(1);
    g_pm.level.store(PM_PAD);
    putf(g.instr + 2304, k_unity_volume);
    run_ui();
    padmix_post_rebuild();
    run_ui();
    padmix_snapshot s;
    padmix_snapshot_copy(&s);
    ASSERT_EQ(s.level, PM_PAD);
    EXPECT_EQ(s.pad, 5);
    // Pickup catches the knob when it passes the value.
    for (int v : {80, 85, 95, 100}) {
        ktake_cc(0); // the dispatcher counts every movement
        padmix_cc(16, v);
        run_ui();
    }
    ASSERT_FALSE(g.params.empty()) << log_text();
    EXPECT_EQ(g.params.back().id, 518u);
    EXPECT_EQ(g.params.back().pad, 5u);
    padmix_snapshot_copy(&s);
    const float v = g.params.back().value;
    EXPECT_NEAR(s.gain, (v / k_unity_volume) * (v / k_unity_volume), 1e-5);
}

TEST_F(padmix_fixture, PadMuteGroupTurnBecomesOneCommit) {
    add_track("Drums");
    g_pm.open.store(1);
    g_pm.level.store(PM_PAD);
    for (int v = 0; v <= 127; v += 8) {
        padmix_cc(17, v);
        run_ui();
        g.now += 50;
    }
    EXPECT_TRUE(g.params.empty()) << "nothing written while the knob turns";
    ASSERT_NE(g_pm.commit_ms.load(), 0);
    const int pending = g_pm.commit_value.load();
    padmix_mute_commit_job(nullptr);
    ASSERT_EQ(g.params.size(), 1u);
    EXPECT_EQ(g.params[0].id, 1097u);
    EXPECT_EQ(g.params[0].pad, 5u);
    EXPECT_FLOAT_EQ(g.params[0].value, (float)pending / 32.0f);
    EXPECT_NE(log_text().find("(one undo step)"), std::string::npos);
    // Nothing pending: a second commit writes nothing.
    padmix_mute_commit_job(nullptr);
    EXPECT_EQ(g.params.size(), 1u);
}

TEST_F(padmix_fixture, MuteCommitForAProgramWithoutATrackIsDropped) {
    g_pm.commit_program.store(block(64));
    g_pm.commit_pad.store(3);
    g_pm.commit_value.store(4);
    g_pm.commit_ms.store(5);
    padmix_mute_commit_job(nullptr);
    EXPECT_TRUE(g.params.empty());
    EXPECT_NE(log_text().find("padmix: Mute Grp of pad 3 not written (the program is gone)"),
              std::string::npos);
}

TEST_F(padmix_fixture, KnobsOnLevelsWithoutATarget) {
    g_pm.open.store(1);
    g_pm.level.store(PM_MASTER);
    EXPECT_EQ(padmix_cc(17, 64), 1); // K2 on the Master: consumed, nothing asked
    EXPECT_EQ(padmix_cc(18, 64), 1);
    run_ui();
    EXPECT_TRUE(g.params.empty());
    g_pm.open.store(0);
    EXPECT_EQ(padmix_cc(16, 64), 0);
}

TEST_F(padmix_fixture, StripRequestsAreCheckedOnTheUiThread) {
    g_pm.level.store(PM_PAD);
    padmix_inserts(1, 9);
    run_ui();
    EXPECT_NE(log_text().find("padmix: inserts of strip 1/9 -> level -1"), std::string::npos);
    EXPECT_EQ(g_pm.level.load(), PM_PAD);
    padmix_inserts(1, 3);
    run_ui();
    EXPECT_EQ(g_pm.level.load(), PM_SUBMIX);
    EXPECT_EQ(g_pm.submix.load(), 2);
    padmix_inserts(3, 40);
    run_ui();
    EXPECT_EQ(g_pm.level.load(), PM_PAD);
    ASSERT_EQ(g.selects.size(), 1u);
    EXPECT_EQ(g.selects[0], 40u);
}

TEST_F(padmix_fixture, TrackTitleUsesThePositionForDefaultNames) {
    for (int i = 0; i < 6; i++) add_track("Kit");
    const uint64_t t = add_track("Track 12");
    put64(project + 320, t);
    put64(t + 3000, g.program);
    g_pm.level.store(PM_TRACK);
    padmix_post_rebuild();
    run_ui();
    padmix_snapshot s;
    padmix_snapshot_copy(&s);
    EXPECT_STREQ(s.title, "Track 07");
    char* name;
    memcpy(&name, reinterpret_cast<void*>(t + 2080), 8);
    strcpy(name, "Track 12b");
    padmix_post_rebuild();
    run_ui();
    padmix_snapshot_copy(&s);
    EXPECT_STREQ(s.title, "T07 Track 12b");
}

TEST_F(padmix_fixture, PickPressAndItsReleaseAreConsumed) {
    g_pm.open.store(1);
    g_pm.level.store(PM_SUBMIX);
    padmix_note(1, 127, 0);
    EXPECT_EQ(padmix_pad(2, 1, 0), 1);
    run_ui();
    EXPECT_EQ(g_pm.submix.load(), 2);
    padmix_note(1, 0, 0);
    g_pm.level.store(PM_MASTER);
    EXPECT_EQ(padmix_pad(2, 0, 1), 1) << "the release follows its press";
    EXPECT_EQ(padmix_pad(2, 0, 1), 0);
}

TEST(padmix_filter, ResponseTokens) {
    EXPECT_DOUBLE_EQ(padmix_filter_response("", 1.0, 0.7), 1.0);
    EXPECT_DOUBLE_EQ(padmix_filter_response("XX2", 1.0, 0.7), -1.0);
    // A second-order low-pass at w = 1 gives Q squared.
    EXPECT_NEAR(padmix_filter_response("LP2", 1.0, 2.0), 4.0, 1e-9);
    EXPECT_NEAR(padmix_filter_response("HP1", 1.0, 0.7), 0.5, 1e-12);
    // Far below the cutoff a low-pass passes, a high-pass does not.
    EXPECT_NEAR(padmix_filter_response("LP4", 0.01, 0.707), 1.0, 1e-3);
    EXPECT_LT(padmix_filter_response("HP4", 0.01, 0.707), 1e-6);
    // A token without an order digit ends the parse with the product so far.
    EXPECT_NEAR(padmix_filter_response("HP1_LP", 1.0, 0.7), 0.5, 1e-12);
}

TEST_F(padmix_fixture, AFailedPadFxWrapLeavesPadMixOut) {
    padmix_test_start(0, nullptr);
    // Nothing patchable at the PAD FX handler in this image: the wrap is refused.
    padmix_init(h.base);
    EXPECT_NE(log_text().find("padmix: PAD FX wrap failed -- Pad Mix off"), std::string::npos);
    padmix_show_master(g.manager);
    EXPECT_EQ(padmix_open(), 0);
    EXPECT_EQ(g_pm.open.load(), 0);
    EXPECT_TRUE(g.modes.empty());
    // Nor does the step screen's request change the current track behind a Pad Mix that is off.
    add_track("A");
    add_track("B");
    put64(project + 320, tracks[0]);
    g_pm.mode_manager.store(g.manager);
    padmix_show_track(tracks[1]);
    EXPECT_TRUE(g.track_selects.empty());
    EXPECT_EQ(g_pm.open.load(), 0);
    EXPECT_EQ(padmix_note(12, 127, 0), 0) << "B1 goes to stock";
    EXPECT_EQ(padmix_note(14, 127, 0), 0);
    EXPECT_EQ(padmix_pad(3, 1, 0), 0);
    EXPECT_EQ(padmix_cc(16, 64), 0);
    padmix_inserts(2, 0);
    padmix_hide(1);
    EXPECT_TRUE((fakeui_pending() == 0));
    // The mode word still answers.
    padmix_mode_log();
    EXPECT_NE(log_text().find("padmix: pmmode:"), std::string::npos);
}

// The PAD FX hold's picks and wheel steps, with the pad bank and LED overrides the host gives.
struct picks : padmix_fixture {
    void SetUp() override {
        padmix_fixture::SetUp();
        padmix_services s{s_question, s_other,  s_zero,   s_zero,         s_one, s_setter, s_null,
                          s_padbank,  s_zero,   s_dialog, s_zero, s_led_record, s_now};
        padmix_set_services_for_test(&s);
        g_pm.open.store(1);
        g_pm.mode_manager.store(g.manager);
        padmix_note(1, 127, 0); // PAD FX held
        ASSERT_EQ(g_pm.hold.load(), 1);
    }
    void bank(uint32_t b) {
        g.padbank = block(512);
        const uint64_t obj = block(512);
        put64(g.padbank + 264 + 56, obj);
        put32(obj + 344, b);
    }
    void step(int value) {
        padmix_cc(100, value);
        run_ui();
    }
};

TEST_F(picks, PadPickAndStepOnTheBankShown) {
    struct {
        uint32_t bank; // 99: none readable
        uint32_t absolute;
        const char* pick_line;
        const char* step_line;
    } cases[] = {{0, 3, "padmix: pick pad A04\n", "padmix: step +1, bank A\n"},
                 {2, 35, "padmix: pick pad C04\n", "padmix: step +1, bank C\n"},
                 {7, 115, "padmix: pick pad H04\n", "padmix: step +1, bank H\n"},
                 {99, 3, "padmix: pick pad A04\n", "padmix: step +1, bank A\n"}};
    g_pm.level.store(PM_PAD);
    g_pm.debug.store(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bank);
        if (c.bank == 99) g.padbank = 0;
        else bank(c.bank);
        g.selects.clear();
        log_clear();
        EXPECT_EQ(padmix_pad(3, 1, 0), 1);
        run_ui();
        EXPECT_EQ(g.selects, (std::vector<uint32_t>{c.absolute}));
        EXPECT_NE(log_text().find(c.pick_line), std::string::npos) << log_text();
        put32(g.ctx + 1280, c.absolute);
        step(1);
        EXPECT_NE(log_text().find(c.step_line), std::string::npos) << log_text();
        EXPECT_EQ(g.selects.back(), c.absolute + 1) << "a step moves the selected pad";
        padmix_pad(3, 0, 1);
    }
    // Across banks, and clamped at the last pad.
    struct {
        uint32_t from;
        int steps;
        std::vector<uint32_t> selects;
    } moves[] = {{15, 1, {16}}, {16, 127, {15}}, {125, 1, {126}}, {127, 1, {}}, {0, 127, {}}};
    for (const auto& m : moves) {
        put32(g.ctx + 1280, m.from);
        g.selects.clear();
        step(m.steps);
        EXPECT_EQ(g.selects, m.selects) << m.from;
    }
    g_pm.debug.store(0);
}

TEST_F(picks, TrackStepsAtFiveAndSixteenTracks) {
    g_pm.level.store(PM_TRACK);
    struct {
        int tracks, current, steps;
        int selected;  // the track made current, -1 none
        int newtrack;  // padmix_newtrack_mode afterwards
        const char* line; // nullptr: no step line
    } cases[] = {
        {5, 4, 1, -1, 1, "padmix: step track 5 -> 6 (new)\n"},
        {5, 4, 3, -1, 1, "padmix: step track 5 -> 6 (new)\n"},
        {5, 2, -5, 0, 0, "padmix: step track 3 -> 1\n"},
        {16, 15, 1, -1, 0, nullptr},
        {16, 15, -20, 0, 0, "padmix: step track 16 -> 1\n"},
        {16, 3, 2, 5, 0, "padmix: step track 4 -> 6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tracks << " tracks, " << c.steps);
        padmix_fixture::SetUp();
        padmix_services s{s_question, s_other, s_zero,   s_zero, s_one,        s_setter, s_null,
                          s_padbank,  s_zero,  s_dialog, s_zero, s_led_record, s_now};
        padmix_set_services_for_test(&s);
        g_pm.open.store(1);
        g_pm.level.store(PM_TRACK);
        padmix_note(1, 127, 0);
        for (int i = 0; i < c.tracks; i++) add_track("Kit");
        put64(project + 320, tracks[(size_t)c.current]);
        log_clear();
        // A burst of wheel steps before the job runs is one step of their sum.
        for (int k = 0; k < std::abs(c.steps); k++) padmix_cc(100, c.steps > 0 ? 1 : 127);
        run_ui();
        if (c.selected < 0) EXPECT_TRUE(g.track_selects.empty());
        else EXPECT_EQ(g.track_selects, (std::vector<uint64_t>{tracks[(size_t)c.selected]}));
        EXPECT_EQ(g_pm.newtrack_mode.load(), c.newtrack);
        if (c.line) EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
        else EXPECT_EQ(log_text().find("padmix: step track"), std::string::npos) << log_text();
    }
    // In the new-track position a further step up stays there; a step back leaves it.
    padmix_fixture::SetUp();
    padmix_services s{s_question, s_other, s_zero,   s_zero, s_one,        s_setter, s_null,
                      s_padbank,  s_zero,  s_dialog, s_zero, s_led_record, s_now};
    padmix_set_services_for_test(&s);
    g_pm.open.store(1);
    g_pm.level.store(PM_TRACK);
    padmix_note(1, 127, 0);
    for (int i = 0; i < 5; i++) add_track("Kit");
    put64(project + 320, tracks[4]);
    step(1);
    ASSERT_EQ(g_pm.newtrack_mode.load(), 1);
    log_clear();
    step(1);
    EXPECT_EQ(g_pm.newtrack_mode.load(), 1);
    EXPECT_EQ(log_text().find("padmix: step track"), std::string::npos);
    step(127);
    EXPECT_EQ(g_pm.newtrack_mode.load(), 0);
    EXPECT_NE(log_text().find("padmix: step track 6 -> 5\n"), std::string::npos) << log_text();
}

TEST_F(picks, PickColoursByLevelAndGivenBackAfterTheHold) {
    // Level 0: the bank of the selected pad, the selected pad orange, sampled pads dim.
    g_pm.level.store(PM_PAD);
    put64(project + 320, add_track("Kit"));
    put32(g.ctx + 1280, 18);
    g.sampled = {20, 31, 40};
    pm_refresh_colours_job(nullptr);
    ASSERT_FALSE(g.leds.empty());
    std::vector<uint32_t> want(16, 0);
    want[2] = 0xFF7600;
    want[4] = want[15] = 0x061E28;
    EXPECT_EQ(g.leds.back(), want);
    EXPECT_EQ(padmix_leds_on(), 1);
    // Level 2: the shown submix and the others of the count.
    g_pm.level.store(PM_SUBMIX);
    g.submixes = 3;
    g_pm.submix.store(1);
    pm_refresh_colours_job(nullptr);
    want.assign(16, 0);
    want[0] = want[2] = 0x100019;
    want[1] = 0xA000FF;
    EXPECT_EQ(g.leds.back(), want);
    // The hold released: the override is given back once.
    padmix_note(1, 0, 0);
    g.leds.clear();
    pm_refresh_colours_job(nullptr);
    pm_refresh_colours_job(nullptr);
    EXPECT_EQ(g.leds, (std::vector<std::vector<uint32_t>>{{}}));
    EXPECT_EQ(padmix_leds_on(), 0);
}

TEST_F(picks, B2SwapsFlexBeatAndPadFxByTheStateWhenTheJobRuns) {
    struct {
        uint32_t base, top;     // the screen when B2 is pressed
        bool posted;
        uint32_t then_top;      // the top mode when the job runs (0: as pressed)
        int question;           // a host question shown when the job runs
        std::vector<uint32_t> modes;
        const char* line;
    } cases[] = {
        {k_mode_riruve, k_top_flexbeat, true, 0, 0, {k_mode_padfx}, "padmix: B2 Flex Beat -> Pad FX\n"},
        {k_mode_padfx, k_top_plain, true, 0, 0, {k_top_flexbeat}, "padmix: B2 Pad FX -> Flex Beat\n"},
        {k_mode_padfx, k_top_plain, true, 0, 1, {}, "padmix: B2 (screen gone)\n"},
        {k_mode_riruve, k_top_plain, false, 0, 0, {}, nullptr}, // Pad Mix closed here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "no swap");
        put32(g.manager + 128, c.base);
        put32(g.manager + 216, c.top);
        g.modes.clear();
        g.question = 0;
        log_clear();
        g_pm.open.store(c.posted ? 1 : 0); // whether or not Pad Mix is open when it may swap
        const int r = padmix_note(13, 127, 0);
        EXPECT_EQ(r, c.posted ? 1 : 0);
        EXPECT_EQ(fakeui_pending() > 0, c.posted);
        g.question = c.question;
        run_ui();
        g.question = 0;
        EXPECT_EQ(g.modes, c.modes);
        if (c.line) EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
        else EXPECT_EQ(log_text().find("padmix: B2 "), std::string::npos);
        padmix_note(13, 0, 0);
    }
}

TEST_F(padmix_fixture, ThePastTheLastTrackReleaseMakesTheTrackOnTheUiThread) {
    struct {
        int tracks;
        size_t created;
    } cases[] = {{5, 1}, {16, 0}};
    for (const auto& c : cases) {
        SetUp();
        for (int i = 0; i < c.tracks; i++) add_track("Kit");
        g_pm.open.store(1);
        g_pm.level.store(PM_TRACK);
        g_pm.newtrack_mode.store(1);
        padfx(false);
        EXPECT_TRUE(g.created.empty()) << "nothing made on the input path";
        EXPECT_EQ(g.refreshes, 0);
        run_ui();
        ASSERT_EQ(g.created.size(), c.created) << c.tracks;
        if (c.created) {
            EXPECT_EQ(g.created[0], c.tracks);
            EXPECT_NE(log_text().find("padmix: new track 6 (1 made)"), std::string::npos)
                << log_text();
        } else {
            EXPECT_EQ(log_text().find("padmix: new track"), std::string::npos);
        }
        EXPECT_EQ(g.refreshes, 1);
        EXPECT_EQ(g_pm.newtrack_mode.load(), 0);
        TearDown();
    }
    SetUp();
}

TEST_F(padmix_fixture, BothColorCompIdsAreTheColorComp) {
    for (uint32_t uid : {0x43434D50u, 0x43436D70u}) {
        SetUp();
        peffect* cc = effect(uid, 8, "Color Comp");
        g.fx[{g.chain, 1}] = (uint64_t)cc;
        g_pm.open.store(1);
        g_pm.level.store(PM_TRACK);
        g_pm.mode_manager.store(g.manager);

        // Row state: enabled in the chain, yet bypassed by its parameter 5.
        cc->params[5] = 1.0f;
        padmix_post_rebuild();
        run_ui();
        padmix_snapshot s;
        padmix_snapshot_copy(&s);
        EXPECT_EQ(s.rows[1].present, 1) << std::hex << uid;
        EXPECT_EQ(s.rows[1].enabled, 0) << std::hex << uid;

        // Toggle of a shown-enabled one sets the bypass and leaves the slot alone.
        cc->params[5] = 0.0f;
        padmix_claim(PM_ACT_TOGGLE, PM_TRACK, 1, 0, 0, 0, 0);
        run_ui();
        EXPECT_EQ(cc->params[5], 1.0f) << std::hex << uid;
        EXPECT_TRUE(g.params.empty()) << std::hex << uid;
        EXPECT_NE(log_text().find("padmix: slot 2 Color Comp bypass 1"), std::string::npos);

        // Edit opens the host's Color Comp screen, not an effect page.
        g_pm.row.store(1);
        pm_edit_job(nullptr);
        EXPECT_EQ(g_pm.page_open.load(), 0) << std::hex << uid;
        ASSERT_FALSE(g.modes.empty());
        EXPECT_EQ(g.modes.back(), k_mode_colorcomp);
        EXPECT_NE(log_text().find("padmix: Color Comp. screen opened"), std::string::npos);
        TearDown();
    }
    SetUp();
}

TEST_F(padmix_fixture, DebugLoadsAndSetsStayWithinWhatExists) {
    g.fx[{g.chain, 0}] = (uint64_t)effect(0x44656C79, 8, "Delay");
    g_pm.open.store(1);
    g_pm.level.store(PM_TRACK);
    struct {
        int id;
        bool loads;
    } loads[] = {{12, true}, {13, false}, {0, true}, {4095, false}};
    for (const auto& c : loads) {
        g.params.clear();
        log_clear();
        padmix_load(c.id, 2);
        run_ui();
        bool loaded = false;
        for (const call& p : g.params) loaded |= p.id == 321u && p.value == (float)c.id;
        EXPECT_EQ(loaded, c.loads) << c.id;
        EXPECT_EQ(log_text().find("refused (not in the plug-in list)") != std::string::npos,
                  !c.loads)
            << c.id;
    }
    struct {
        int param;
        bool sets;
    } sets[] = {{7, true}, {8, false}, {4095, false}};
    for (const auto& c : sets) {
        g.params.clear();
        log_clear();
        padmix_set(1, c.param, 500);
        run_ui();
        EXPECT_EQ(g.params.size(), c.sets ? 1u : 0u) << c.param;
        if (c.sets) {
            EXPECT_EQ(g.params[0].id, 0x6000u + (uint32_t)c.param);
        } else {
            EXPECT_NE(log_text().find("padmix: set slot 1 param " + std::to_string(c.param) +
                                      " refused (the effect has 8)"),
                      std::string::npos);
        }
    }
}

TEST(padmix_logtext, ControlCharactersAndBackslashesAreEscaped) {
    struct {
        const char* in;
        size_t size;
        const char* out;
    } cases[] = {
        {"Kit 1", 64, "Kit 1"},
        {"a\nb\tc", 64, "a\\x0ab\\x09c"},
        {"\x7f\\", 64, "\\x7f\\\\"},
        {"ab\n", 5, "ab"}, // an escape that does not fit is left out whole
        {nullptr, 8, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(log_text_escape(c.in, out, c.size), c.out) << (c.in ? c.in : "(null)");
    }
}

TEST(padmix_request, FieldsComeBackWithTheirSigns) {
    struct {
        int extra, kind, number, value;
    } cases[] = {{0, -1, 0, 64}, {5, 3, 127, -1}, {3, 0, -1, 0x7fffffff}, {255, 127, 32767, -128}};
    for (const auto& c : cases) {
        const uint64_t w = req_pack(c.extra, c.kind, c.number, c.value);
        EXPECT_EQ(req_extra(w), c.extra);
        EXPECT_EQ(req_kind(w), c.kind);
        EXPECT_EQ(req_number(w), c.number);
        EXPECT_EQ(req_value(w), c.value);
    }
    // Steps add up for one strip and start afresh for another; taking leaves the strip.
    std::atomic<uint64_t> r{0};
    req_add(r, 3, 40, 2);
    req_add(r, 3, 40, -5);
    EXPECT_EQ(req_value(r.load()), -3);
    req_add(r, 0, 2, 1);
    const uint64_t taken = req_take(r);
    EXPECT_EQ(req_kind(taken), 0);
    EXPECT_EQ(req_number(taken), 2);
    EXPECT_EQ(req_value(taken), 1);
    EXPECT_EQ(req_value(r.load()), 0);
    EXPECT_EQ(req_number(r.load()), 2);
}

namespace {

fx_pick_item pick(uint32_t uid, int row, uint32_t group, const char* name) {
    fx_pick_item e{uid, row, group, {}};
    snprintf(e.name, sizeof e.name, "%s", name);
    return e;
}

// A small Knob FX pick list: two groups interleaved, and a row past the table's groups.
void small_source() {
    g.source = {pick(0x44656C79, 0, 1, "Delay"),   pick(0x43686F72, 1, 5, "Chorus"),
                pick(0x52657662, 2, 1, "Reverb"),  pick(0x434F4D50, 3, 2, "Comp"),
                pick(0x58585858, 29, 0, "Odd One")};
}

} // namespace

struct insert_list : padmix_fixture {
    uint64_t master_chain = 0;
    void SetUp() override {
        padmix_fixture::SetUp();
        small_source();
        g_pm.open.store(1);
        g_pm.mode_manager.store(g.manager);
        g.master = block(0x1400);
        master_chain = block(256);
        put64(g.master + 2440, master_chain);
        g.counts[master_chain] = 8;
        put32(g.chain + 80, 1); // all inserts on
        put32(master_chain + 80, 1);
    }
    void open_list(int level, int slot) {
        g_pm.level.store(level);
        padmix_target t;
        ASSERT_TRUE(padmix_resolve(level, &t)) << level;
        padmix_build_insert_list(level, slot, &t);
    }
    pm_list_model list() {
        pm_list_model l;
        pm_list_copy(&l);
        return l;
    }
    std::vector<int> order() {
        pm_list_model l = list();
        int o[k_list_order_max];
        const int n = padmix_list_order(&l, g_pm.list_open_group.load(), o);
        return std::vector<int>(o, o + n);
    }
    // Puts the cursor on the order's item and chooses it.
    void choose(int item) {
        const std::vector<int> o = order();
        for (size_t k = 0; k < o.size(); k++)
            if (o[k] == item) g_pm.list_cursor.store((int)k);
        pm_list_choose();
    }
    int entry_named(const char* name) {
        pm_list_model l = list();
        for (int i = 0; i < l.count; i++)
            if (!strcmp(l.entries[i].name, name)) return i;
        return -1;
    }
};

TEST_F(insert_list, HiddenMasterEffectsLeadWhateverTheCategories) {
    const char* names[4] = {"Pad FX", "Flex Beat", "Color Comp", "A Very Long Effect Name"};
    for (int s = 0; s < 4; s++) g.fx[{master_chain, (uint32_t)(4 + s)}] = (uint64_t)effect(0x1000 + s, 4, names[s]);
    for (int categories : {0, 1}) {
        settings_set_row_value(38, categories ? 0 : 1);
        open_list(PM_MASTER, 1);
        const pm_list_model l = list();
        ASSERT_EQ(l.hidden, 4);
        EXPECT_STREQ(l.entries[0].name, "Pad FX (Hidden)");
        EXPECT_STREQ(l.entries[3].name, "A Very Long Ef (Hidden)");
        for (int i = 0; i < 4; i++) EXPECT_EQ(l.hidden_kind[i], i + 1);
        const std::vector<int> o = order();
        EXPECT_EQ(std::vector<int>(o.begin(), o.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
        // The master gets Kill EQ, never Color Comp.
        EXPECT_EQ(entry_named("Color Comp."), -1);
        EXPECT_GE(entry_named("Kill EQ"), 0);
    }
    EXPECT_NE(log_text().find("padmix: insert list: Master slot 2, 10 effects\n"), std::string::npos);
    // A master chain of fewer slots has only those hidden slots to offer, and only those are asked.
    struct {
        uint32_t count;
        int hidden;
    } counts[] = {{8, 4}, {6, 2}, {5, 1}, {4, 0}};
    for (const auto& c : counts) {
        g.counts[master_chain] = c.count;
        g.past_count = 0;
        open_list(PM_MASTER, 1);
        EXPECT_EQ(list().hidden, c.hidden) << c.count;
        EXPECT_EQ(g.past_count, 0) << c.count;
    }
    g.counts[master_chain] = 8;
}

TEST_F(insert_list, ColorCompAndKillEqEntriesByLevel) {
    struct {
        int level;
        uint32_t slot3_uid; // 0: slot 3 empty
        bool cc, killeq;
    } cases[] = {{PM_TRACK, 0, true, true},           {PM_TRACK, 0x43434D50, false, true},
                 {PM_TRACK, 0x43436D70, false, true}, {PM_PAD, 0, false, false},
                 {PM_MASTER, 0, false, true}};
    for (const auto& c : cases) {
        g.fx.erase({g.chain, 2});
        if (c.slot3_uid) g.fx[{g.chain, 2}] = (uint64_t)effect(c.slot3_uid, 8, "Color Comp");
        open_list(c.level, 0);
        EXPECT_EQ(entry_named("Color Comp.") >= 0, c.cc) << c.level << " " << std::hex << c.slot3_uid;
        EXPECT_EQ(entry_named("Kill EQ") >= 0, c.killeq) << c.level;
    }
}

TEST_F(insert_list, FortyEntriesAtMost) {
    g.source.clear();
    for (int i = 0; i < 40; i++) g.source.push_back(pick(0x2000 + i, i % 28, 1 + i % 6, "Fx"));
    for (int s = 4; s < 8; s++) g.fx[{master_chain, (uint32_t)s}] = (uint64_t)effect(0x1000 + s, 4, "Hid");
    open_list(PM_MASTER, 0);
    const pm_list_model l = list();
    EXPECT_EQ(l.count, 40);
    EXPECT_EQ(l.hidden, 4);
    EXPECT_EQ(entry_named("Kill EQ"), -1);
    EXPECT_EQ(order().size(), 4u + 6u) << "hidden entries and six folded headers";
    // An empty pick list opens nothing.
    g.source.clear();
    g_pm.list_open.store(0);
    open_list(PM_TRACK, 0);
    EXPECT_EQ(g_pm.list_open.load(), 0);
    EXPECT_NE(log_text().find("padmix: insert list empty (no Knob FX table) -- not opened\n"),
              std::string::npos);
}

TEST_F(insert_list, HeadersFoldAndAnEntryWithoutAGroupStaysAnEntry) {
    settings_set_row_value(38, 0); // categories on
    open_list(PM_TRACK, 0);
    const int odd = entry_named("Odd One");
    // Delay/Reverb, Modulation, Dynamics headers; the group-0 row listed as itself; then the
    // Color Comp. entry under Dynamics' header already shown, and Kill EQ under EQ/Filter.
    EXPECT_EQ(order(), (std::vector<int>{-1, -5, -2, odd, -3}));
    choose(-1);
    EXPECT_EQ(order(), (std::vector<int>{-1, 0, 2, -5, -2, odd, -3}));
    EXPECT_EQ(g_pm.list_cursor.load(), 0);
    choose(-2);
    EXPECT_EQ(g_pm.list_open_group.load(), 2);
    EXPECT_EQ(order()[(size_t)g_pm.list_cursor.load()], -2) << "the cursor stays on the header";
    choose(-2);
    EXPECT_EQ(g_pm.list_open_group.load(), 0);
    EXPECT_EQ(order()[(size_t)g_pm.list_cursor.load()], -2);
    EXPECT_TRUE((fakeui_pending() == 0)) << "a header posts no insert";
    // The wheel wraps within the order.
    g_pm.list_cursor.store(0);
    pm_list_wheel(127);
    EXPECT_EQ(g_pm.list_cursor.load(), (int)order().size() - 1);
    pm_list_wheel(1);
    EXPECT_EQ(g_pm.list_cursor.load(), 0);
    // Categories off: every entry in order.
    settings_set_row_value(38, 1);
    open_list(PM_TRACK, 0);
    EXPECT_EQ(order().size(), (size_t)list().count);
}

TEST_F(insert_list, TheLastChosenRowComesBackWithItsGroupOpen) {
    settings_set_row_value(38, 0);
    open_list(PM_TRACK, 0);
    choose(-1);
    choose(entry_named("Delay"));
    run_ui();
    EXPECT_EQ(g_pm.list_open.load(), 0);
    g.fx.erase({g.chain, 0});
    open_list(PM_TRACK, 0);
    EXPECT_EQ(g_pm.list_open_group.load(), 1);
    EXPECT_EQ(order()[(size_t)g_pm.list_cursor.load()], entry_named("Delay"));
}

TEST_F(insert_list, InsertJobCases) {
    auto take = [&](bool on) {
        // The take test's chain from the command target: X, Y, A and B.
        const uint64_t x = block(0x800), y = block(0x200), a = block(0xa00), b = block(0x200);
        const uint64_t vt = block(64);
        put64(g.target + 80, x);
        put64(x + 1896, y);
        put64(y + 392, a);
        put64(y + 328, b);
        put32(a + 2536, 1);
        put64(b, vt);
        put64(vt + 24, h.base + pm_off::take_fn);
        *reinterpret_cast<uint8_t*>(b + 496) = on ? 1 : 0;
    };
    g.source.push_back(pick(0x44656C79, 7, 1, "Delay Pre"));
    g.presets[7] = {{1, 0.25f}, {3, 0.75f}, {12, 0.5f}}; // parameter 12 is past Delay's 8
    g.presets[0] = {};
    struct {
        const char* entry;
        int level;
        bool take, empty_after;
        const char* line;
        std::vector<std::string> groups;
        size_t commands; // set-parameter commands sent
    } cases[] = {
        {"Kill EQ", PM_TRACK, false, false, "padmix: slot 2 := Kill EQ (id 3)", {"Kill EQ Slot 2 T01 "}, 1 + 9},
        {"Color Comp.", PM_TRACK, false, false, "padmix: slot 2 := Color Comp. (id 2)", {}, 1},
        {"Delay Pre", PM_TRACK, false, false, "padmix: slot 2 := \"Delay Pre\" (id 1), preset 2 params",
         {"Delay Pre Slot 2 T01 "}, 1 + 2},
        {"Delay Pre", PM_TRACK, true, false, "padmix: slot 2 := \"Delay Pre\" (id 1), preset 2 params", {}, 1},
        {"Delay", PM_TRACK, false, true, "padmix: insert \"Delay\" (id 1): no effect in slot 2 after the load", {}, 1},
    };
    put64(project + 320, add_track("Kit"));
    settings_set_row_value(38, 1); // categories off: every entry in the order
    for (const auto& c : cases) {
        g_pm.open.store(1); // the Color Comp case left for the host's screen
        g_pm.editing.store(0);
        put32(g.manager + 128, k_mode_riruve);
        g.params.clear();
        g.groups.clear();
        g.cc_wants.clear();
        g.modes.clear();
        g.list_inserts.clear();
        g.fx.erase({g.chain, 1});
        g.loads_work = !c.empty_after;
        take(c.take);
        log_clear();
        open_list(c.level, 1);
        choose(entry_named(c.entry));
        run_ui();
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.entry << "\n" << log_text();
        EXPECT_EQ(g.params.size(), c.commands) << c.entry;
        ASSERT_FALSE(g.params.empty());
        EXPECT_EQ(g.params[0].id, 321u);
        EXPECT_EQ(g.list_inserts, (std::vector<int>{1, 0})) << "the load is bracketed";
        EXPECT_EQ(g.groups.size(), c.groups.size()) << c.entry;
        for (size_t i = 0; i < g.groups.size() && i < c.groups.size(); i++) {
            std::string got = g.groups[i];
            for (size_t k; (k = got.find("\xc2\xa0")) != std::string::npos;) got.replace(k, 2, " ");
            for (size_t k; (k = got.find('\n')) != std::string::npos;) got.replace(k, 1, " ");
            EXPECT_EQ(got, c.groups[i]) << c.entry;
        }
        EXPECT_EQ(g.undo_open, 0);
        EXPECT_EQ(g_pm.list_open.load(), 0);
        const auto it = g.fx.find({g.chain, 1});
        peffect* fx = it == g.fx.end() ? nullptr : reinterpret_cast<peffect*>(it->second);
        if (!strcmp(c.entry, "Kill EQ")) {
            ASSERT_NE(fx, nullptr);
            for (size_t i = 1; i < g.params.size(); i++) EXPECT_EQ(g.params[i].id / 4096, 0x7u);
            EXPECT_TRUE(killeq_is((uint64_t)fx)) << "set up as a Kill EQ";
        }
        if (!strcmp(c.entry, "Color Comp.")) {
            EXPECT_EQ(g.cc_wants, (std::vector<uint64_t>{g.program}));
            ASSERT_FALSE(g.modes.empty());
            EXPECT_EQ(g.modes.back(), k_mode_colorcomp);
        }
        if (!strcmp(c.entry, "Delay Pre")) {
            ASSERT_NE(fx, nullptr);
            EXPECT_EQ(fx->params[1], 0.25f);
            EXPECT_EQ(fx->params[3], 0.75f);
            if (!c.take) {
                EXPECT_EQ(g.params[1].id, 0x6000u + 4096 + 1);
            }
        }
    }
    g.loads_work = true;
}

TEST_F(insert_list, HiddenEntryAndASlotTakenMeanwhile) {
    g.fx[{master_chain, 6}] = (uint64_t)effect(0x43434D50, 8, "Color Comp");
    settings_set_row_value(38, 1);
    open_list(PM_MASTER, 2);
    choose(0);
    run_ui();
    EXPECT_EQ(g.unhides, (std::vector<std::pair<int, int>>{{3, 2}}));
    EXPECT_NE(log_text().find("padmix: slot 3 := \"Color Comp. (Hidden)\""), std::string::npos);
    // The slot filled between the choice and the job: refused.
    g.unhides.clear();
    open_list(PM_MASTER, 2);
    choose(0);
    g.fx[{master_chain, 2}] = (uint64_t)effect(0x44656C79, 8, "Delay");
    run_ui();
    EXPECT_TRUE(g.unhides.empty());
    EXPECT_NE(log_text().find("padmix: unhide \"Color Comp. (Hidden)\" refused (slot changed?)"),
              std::string::npos);
    g.fx.erase({master_chain, 2});
    open_list(PM_MASTER, 2);
    choose(entry_named("Delay"));
    g.fx[{master_chain, 2}] = (uint64_t)effect(0x44656C79, 8, "Delay");
    g.params.clear();
    run_ui();
    EXPECT_TRUE(g.params.empty());
    EXPECT_NE(log_text().find("padmix: insert \"Delay\" refused (id 1, cf "), std::string::npos);
}

TEST_F(insert_list, KillEqByCommandWord) {
    add_track("Kit");
    g_pm.level.store(PM_TRACK);
    padmix_load_killeq(3);
    run_ui();
    EXPECT_NE(log_text().find("padmix: slot 3 := Kill EQ (id 3)"), std::string::npos) << log_text();
    EXPECT_EQ(g_pm.list_open.load(), 0);
    g_pm.level.store(PM_PAD);
    log_clear();
    padmix_load_killeq(4);
    run_ui();
    EXPECT_NE(log_text().find("padmix: pmkilleq: no Kill EQ row on the Pad level"), std::string::npos);
    EXPECT_EQ(g_pm.list_open.load(), 0);
}

namespace {
// The drawing finds the effect icons only where they are linked: this binary links them.
[[gnu::used]] decltype(&fxfilter_icon) g_icons = &fxfilter_icon;
uint32_t px(int row, int x, int y) {
    static const int origin[3] = {9, 40, 200};
    return padmix_draw_buffer_for_test(row)[(y - origin[row - 26]) * 320 + x];
}
// Whether anything is drawn in the screen rectangle of an icon cell at (x, y).
bool icon_at(int row, int x, int y) {
    for (int yy = y + 2; yy < y + 24; yy++)
        for (int xx = x + 12; xx < x + 38; xx++)
            if (px(row, xx, yy) != 0 && px(row, xx, yy) != 0x2E2E33 && px(row, xx, yy) != 0x17171A)
                return true;
    return false;
}
} // namespace

TEST_F(insert_list, ListPixels) {
    g_pm.wanted_generation.store(g_pm.generation.load());
    settings_set_row_value(38, 0);
    open_list(PM_TRACK, 0);
    padmix_draw_pass();
    // Back chevron: three pixels wide from x 14 on the middle pair, two at the tips.
    for (int y : {22, 23}) {
        EXPECT_EQ(px(26, 14, y), 0xFFFFFFu);
        EXPECT_EQ(px(26, 16, y), 0xFFFFFFu);
        EXPECT_EQ(px(26, 17, y), 0u);
        EXPECT_EQ(px(26, 13, y), 0u);
    }
    for (int y : {17, 28}) {
        EXPECT_EQ(px(26, 19, y), 0xFFFFFFu);
        EXPECT_EQ(px(26, 20, y), 0xFFFFFFu);
        EXPECT_EQ(px(26, 21, y), 0u);
    }
    // The cursor's band on the first row, a folded header's right-pointing triangle.
    EXPECT_EQ(px(27, 4, 44), 0x17171Au);
    EXPECT_EQ(px(27, 5, 44), 0x2E2E33u);
    EXPECT_EQ(px(27, 294, 69), 0x2E2E33u);
    EXPECT_EQ(px(27, 295, 69), 0x17171Au);
    EXPECT_EQ(px(27, 296, 60), 0u);
    EXPECT_EQ(px(27, 100, 70), 0u);
    EXPECT_EQ(px(27, 278, 53), 0x808080u);
    EXPECT_EQ(px(27, 279, 53), 0x2E2E33u);
    EXPECT_EQ(px(27, 281, 56), 0x808080u);
    EXPECT_EQ(px(27, 282, 56), 0x2E2E33u);
    EXPECT_TRUE(icon_at(27, 4, 44)) << "the Delay/Reverb header's icon";
    // The group-0 entry (fourth in the order) has no icon of a group.
    EXPECT_FALSE(icon_at(27, 4, 44 + 26 * 3));

    // Nothing changed: nothing is sent again.
    const unsigned before = padmix_draw_updates_for_test();
    padmix_draw_pass();
    EXPECT_EQ(padmix_draw_updates_for_test(), before);

    // The open group points down; the moved cursor redraws rows 27 and 28 only.
    choose(-1);
    padmix_draw_pass();
    EXPECT_EQ(px(27, 275, 55), 0x808080u);
    EXPECT_EQ(px(27, 281, 55), 0x808080u);
    EXPECT_EQ(px(27, 278, 58), 0x808080u);
    EXPECT_EQ(px(27, 277, 58), 0x2E2E33u);
    EXPECT_EQ(padmix_draw_updates_for_test(), before + 2);

    // Seven rows: the seventh lies in row 28.
    settings_set_row_value(38, 1);
    open_list(PM_TRACK, 0);
    g_pm.list_cursor.store(6);
    padmix_draw_pass();
    EXPECT_EQ(px(28, 4, 200), 0x17171Au);
    EXPECT_EQ(px(28, 5, 225), 0x2E2E33u);
    EXPECT_EQ(px(27, 5, 199), 0u);
    EXPECT_TRUE(icon_at(27, 4, 44)) << "without categories every entry shows its icon";
}

TEST_F(padmix_fixture, EqRowIcon) {
    g_pm.open.store(1);
    g_pm.mode_manager.store(g.manager);
    g_pm.level.store(PM_PAD);
    g_pm.wanted_generation.store(g_pm.generation.load());
    {
        zov_guard lock(g_pm.model_mutex);
        g_pm.snap.level = PM_PAD;
        g_pm.snap.slot_count = 4;
        g_pm.snap.eq_flag = 1;
    }
    padmix_draw_pass();
    EXPECT_TRUE(icon_at(27, 4, 154));
    EXPECT_FALSE(icon_at(27, 4, 50));
}

TEST_F(padmix_fixture, RemoveAnswers) {
    g_pm.q_level = PM_TRACK;
    g_pm.q_row = 1;
    struct {
        int answer, code;
    } cases[] = {{2, PM_ACT_HIDE}, {3, PM_ACT_DELETE}, {1, 0}, {0, 0}};
    for (const auto& c : cases) {
        g_pm.action_busy.store(0);
        g_pm.action = padmix_action_slot{};
        padmix_remove_answer(c.answer);
        EXPECT_EQ(g_pm.action.code, c.code) << c.answer;
        if (c.code) {
            EXPECT_EQ(g_pm.action.slot, 1);
        }
    }
    padmix_remove_answer(3);
    padmix_remove_answer(3);
    EXPECT_NE(log_text().find("padmix: action 2 dropped (one is still waiting)"), std::string::npos);
}

// The Knob FX slot is the master's: a Track slot of the same number is named and deleted as any
// other slot; on the master the Knob FX slot's row says so and its delete is recorded.
TEST_F(padmix_fixture, OnlyTheMastersKnobFxSlotIsTheKnobFx) {
    struct {
        int level, kfx_slot, slot;
        bool named, removed;
    } cases[] = {
        {PM_TRACK, 2, 0, false, false}, {PM_TRACK, -1, 0, false, false},
        {PM_TRACK, 0, 0, false, false}, {PM_MASTER, 2, 0, false, false},
        {PM_MASTER, 2, 2, true, true},  {PM_MASTER, -1, 0, false, false},
    };
    for (const auto& c : cases) {
        SetUp();
        g.master = block(0x1400);
        put64(g.master + 2440, g.chain);
        g_kfx.slot.store(c.kfx_slot);
        g.fx[{g.chain, (uint32_t)c.slot}] = (uint64_t)effect(0x41434c6d, 4, "Limiter");
        g_pm.open.store(1);
        g_pm.level.store(c.level);
        padmix_post_rebuild();
        run_ui();
        padmix_snapshot s;
        padmix_snapshot_copy(&s);
        const std::string name = s.rows[c.slot].name;
        EXPECT_EQ(name.find("(Knob FX)") != std::string::npos, c.named)
            << c.level << " " << c.kfx_slot << " " << name;
        padmix_claim(PM_ACT_DELETE, c.level, c.slot, 0, 0, 0, 0);
        run_ui();
        ASSERT_FALSE(g.params.empty());
        EXPECT_EQ(g.params.back().value, 0.0f);
        EXPECT_EQ(log_text().find("knobfx: Knob FX remove") != std::string::npos, c.removed)
            << c.level << " " << c.kfx_slot;
        TearDown();
    }
    g_kfx.slot.store(-1);
    SetUp();
}

// B3 toggles a slot inside one undo group named for what it does; turning one on turns the
// chain's inserts on first.
TEST_F(padmix_fixture, ToggleIsOneNamedGroupAroundTheEnableWrite) {
    put64(project + 320, add_track("Kit"));
    g.fx[{g.chain, 1}] = (uint64_t)effect(0x44656C79, 8, "Delay");
    put32(g.chain + 80, 0); // all inserts off
    struct {
        bool enabled;
        const char* group;
        std::vector<std::pair<uint32_t, float>> writes;
    } cases[] = {{true, "Effect Off Slot 2 T01 ", {{327, 0.0f}}},
                 {false, "Effect On Slot 2 T01 ", {{324, 1.0f}, {327, 1.0f}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        if (c.enabled) g.disabled.erase({g.chain, 1});
        else g.disabled[{g.chain, 1}] = 1;
        g.params.clear();
        g.groups.clear();
        log_clear();
        ASSERT_EQ(padmix_claim(PM_ACT_TOGGLE, PM_TRACK, 1, 0, 0, 0, 0), 1);
        run_ui();
        ASSERT_EQ(g.groups.size(), 1u);
        std::string got = g.groups[0];
        for (size_t k; (k = got.find("\xc2\xa0")) != std::string::npos;) got.replace(k, 2, " ");
        for (size_t k; (k = got.find('\n')) != std::string::npos;) got.replace(k, 1, " ");
        EXPECT_EQ(got, c.group);
        std::vector<std::pair<uint32_t, float>> writes;
        for (const call& w : g.params) {
            EXPECT_EQ(w.object, g.program);
            EXPECT_EQ(w.pad, 257u);
            writes.push_back({w.id, w.value});
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(g.undo_open, 0);
        EXPECT_NE(log_text().find("padmix: slot 2 enable toggled\n"), std::string::npos);
    }
}

// Moves on the master: the Knob FX row cannot move and no effect can move onto it (each an info
// question and no host move); any other move goes to the host with both locations.
TEST_F(padmix_fixture, MasterMovesAroundTheKnobFxRow) {
    g.master = block(0x1400);
    put64(g.master, h.base + pm_off::drum_vt);
    put64(g.master + 2440, g.chain);
    auto place = [&](uint32_t slot) {
        peffect* e = effect(0x41434c6d + slot, 4, "Fx");
        const uint64_t loc = block(16);
        put64(loc, g.master);
        put32(loc + 8, 257);
        put32(loc + 12, slot);
        put64((uint64_t)e + 224, loc);
        g.fx[{g.chain, slot}] = (uint64_t)e;
        return loc;
    };
    const uint64_t l0 = place(0), l1 = place(1);
    place(2);
    g_kfx.slot.store(2);
    g_pm.open.store(1);
    struct {
        int slot, dir;
        const char* question; // nullptr: moved
        const char* line;
    } cases[] = {
        {2, -1, "KNOB FX CAN'T MOVE", "padmix: master move 3 -> 2 refused: KNOB FX CAN'T MOVE\n"},
        {2, 1, "KNOB FX CAN'T MOVE", "padmix: master move 3 -> 4 refused: KNOB FX CAN'T MOVE\n"},
        {1, 1, "SLOT 3 IS TAKEN", "padmix: master move 2 -> 3 refused: SLOT 3 IS TAKEN\n"},
        {1, -1, nullptr, "padmix: moved slot 1 -> 0\n"},
        {0, -1, nullptr, "padmix: move 0 -> -1 refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        g.questions.clear();
        g.moves.clear();
        log_clear();
        ASSERT_EQ(padmix_claim(PM_ACT_MOVE, PM_MASTER, c.slot, c.dir, 0, 0, 0), 1);
        run_ui();
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
        if (c.question) {
            EXPECT_EQ(g.questions, (std::vector<std::string>{c.question}));
            EXPECT_TRUE(g.moves.empty());
        } else {
            EXPECT_TRUE(g.questions.empty());
        }
    }
    // The one move that went ahead: slot 2 onto slot 1 with their own locations.
    g.moves.clear();
    padmix_claim(PM_ACT_MOVE, PM_MASTER, 1, -1, 0, 0, 0);
    run_ui();
    EXPECT_EQ(g.moves, (std::vector<std::pair<uint64_t, uint64_t>>{{l1, l0}}));
    g_kfx.slot.store(-1);
}

TEST_F(padmix_fixture, ParamsNameWhatTheRowMapsAndReadNothingElse) {
    const uint64_t table = block(344 * 3), kfx = block(0x200);
    put64(kfx + 0x180, table);
    put64(kfx + 0x188, table + 344 * 3);
    put32(table + 344 * 1, 0x54617065);
    g_knobfx = kfx;
    g.fx[{g.chain, 0}] = (uint64_t)effect(0x54617065, 3, "Tape");
    g.fx[{g.chain, 1}] = (uint64_t)effect(0x4F746872, 2, "Other");
    g_pm.open.store(1);
    g_pm.level.store(PM_TRACK);
    padmix_params(1);
    run_ui();
    const std::string log = log_text();
    EXPECT_NE(log.find("padmix: params: slot 1 \"Diff Delay\" 3 params"), std::string::npos) << log;
    EXPECT_NE(log.find("padmix: params:   0 \"Mix\" = 0.0000 \"?\" steps -1\n"), std::string::npos);
    EXPECT_NE(log.find("padmix: params:   1 \"?\" = 0.0000 \"?\" steps -1\n"), std::string::npos);
    EXPECT_NE(log.find("padmix: params:   2 \"Time\" = 0.0000 \"?\" steps -1\n"), std::string::npos);
    log_clear();
    padmix_params(2);
    run_ui();
    EXPECT_NE(log_text().find("padmix: params:   1 \"?\" = 0.0000 \"?\" steps -1\n"),
              std::string::npos)
        << log_text();
    g_knobfx = 0;
}

TEST_F(padmix_fixture, AnEffectIsNamedByTheRowItsValuesFitBest) {
    const uint64_t table = block(344 * 4), kfx = block(0x200);
    put64(kfx + 0x180, table);
    put64(kfx + 0x188, table + 344 * 4);
    for (int row : {1, 2}) put32(table + 344 * (uint64_t)row, 0x54617065);
    g_knobfx = kfx;
    peffect* fx = effect(0x54617065, 4, "Own Name");
    g.presets[1] = {{0, 0.9f}, {1, 0.9f}};
    g.presets[2] = {{0, 0.3f}, {9, 0.0f}}; // parameter 9 does not exist: it scores nothing
    ASSERT_STRNE(fxfilter_name(1), fxfilter_name(2));
    char name[32];
    struct {
        float p0;
        int row;
    } cases[] = {{0.3f, 2}, {0.9f, 1}, {0.5f, 1}}; // no match at all: the earlier row
    for (const auto& c : cases) {
        fx->params[0] = fx->params[1] = c.p0;
        padmix_effect_name((uint64_t)fx, name, sizeof name);
        EXPECT_STREQ(name, fxfilter_name(c.row)) << c.p0;
    }
    // Without a table row: the effect's own name.
    g_knobfx = 0;
    padmix_effect_name((uint64_t)fx, name, sizeof name);
    EXPECT_STREQ(name, "Own Name");
    g.presets.clear();
}

#include <ft2build.h>
#include FT_FREETYPE_H

namespace {

// The text module finds FreeType in the process, as on the device: keep it linked.
FT_Error (*volatile g_keep_freetype)(FT_Library*) = FT_Init_FreeType;

// The parameter metadata the host gives no call for, as a test lays it per effect: names (an
// effect absent here answers "unknown" as the library does), value texts and step counts.
struct metadata {
    std::map<uint64_t, std::vector<std::string>> names;
    std::map<std::pair<uint64_t, int>, std::string> texts;
    std::map<std::pair<uint64_t, int>, int> steps;
} g_meta;

} // namespace

int padmix_param_name(uint64_t fx, int i, char* out, size_t size) {
    const auto it = g_meta.names.find(fx);
    if (it == g_meta.names.end() || i < 0 || i >= (int)it->second.size()) return 0;
    snprintf(out, size, "%s", it->second[(size_t)i].c_str());
    return 1;
}
int padmix_param_text(uint64_t fx, int i, char* out, size_t size) {
    const auto it = g_meta.texts.find({fx, i});
    if (it == g_meta.texts.end()) return 0;
    snprintf(out, size, "%s", it->second.c_str());
    return 1;
}
int padmix_param_steps(uint64_t fx, int i) {
    const auto it = g_meta.steps.find({fx, i});
    return it == g_meta.steps.end() ? -1 : it->second;
}

namespace {
int s_jump() { return KTAKE_JUMP; }
} // namespace

// The effect page against the fake host, drawn with a real font.
struct effect_page : padmix_fixture {
    static void SetUpTestSuite() {
        ASSERT_TRUE(font_lay(host().base));
    }
    static void TearDownTestSuite() { text_reset_for_test(); }
    void SetUp() override {
        padmix_fixture::SetUp();
        g_meta = metadata{};
        padmix_services s{s_question, s_other,  s_zero, s_zero, s_one, s_setter, s_null,
                          s_null,     s_jump,   s_dialog, s_dialog_open, s_led, s_now};
        padmix_set_services_for_test(&s);
        g_pm.open.store(1);
        g_pm.mode_manager.store(g.manager);
        g_pm.wanted_generation.store(g_pm.generation.load());
        put32(g.chain + 80, 1);
    }
    void TearDown() override {
        g_meta = metadata{};
        g_knobfx = 0;
        padmix_fixture::TearDown();
    }
    peffect* named(uint32_t uid, int count, const char* name, std::vector<std::string> params) {
        peffect* fx = effect(uid, count, name);
        g_meta.names[(uint64_t)fx] = std::move(params);
        return fx;
    }
    void open(int level, int slot, peffect* fx, int hint = -1) {
        g.fx[{g.chain, (uint32_t)slot}] = (uint64_t)fx;
        g_pm.level.store(level);
        padmix_target t;
        ASSERT_TRUE(padmix_resolve(level, &t));
        pm_open_effect_page(level, slot, (uint64_t)fx, t, hint);
        ASSERT_EQ(g_pm.page_open.load(), 1);
    }
    padmix_effect_snapshot snap() {
        padmix_effect_page_refresh(nullptr);
        padmix_effect_snapshot s;
        pm_effect_snapshot_copy(&s);
        return s;
    }
    void take(bool on) {
        const uint64_t x = block(0x800), y = block(0x200), a = block(0xa00), b = block(0x200);
        const uint64_t vt = block(64);
        put64(g.target + 80, x);
        put64(x + 1896, y);
        put64(y + 392, a);
        put64(y + 328, b);
        put32(a + 2536, 1);
        put64(b, vt);
        put64(vt + 24, h.base + pm_off::take_fn);
        *reinterpret_cast<uint8_t*>(b + 496) = on ? 1 : 0;
    }
};

TEST_F(effect_page, AnEffectRowsEditOpensItsPageAndThePageIsDrawn) {
    peffect* fx = named(0x44656C79, 8, "Delay", {"Time", "Feedback", "Mix"});
    g.fx[{g.chain, 0}] = (uint64_t)fx;
    for (int level : {PM_PAD, PM_TRACK}) {
        g_pm.level.store(level);
        g_pm.row.store(0);
        g_pm.page_open.store(0);
        pm_edit_job(nullptr);
        ASSERT_EQ(g_pm.page_open.load(), 1) << level;
        padmix_effect_page_refresh(nullptr);
        padmix_draw_pass();
        // The page, not the main page: its header band and the parameter list's knob names.
        EXPECT_EQ(px(27, 4, 44), 0x2E2E33u) << level;
        EXPECT_EQ(px(27, 315, 70), 0x2E2E33u);
        bool k1 = false;
        for (int y = 96; y < 110 && !k1; y++)
            for (int x = 15; x < 30; x++) k1 = k1 || px(27, x, y) != 0;
        EXPECT_TRUE(k1) << "\"K1\" drawn";
        // K1 on the page writes the effect's first parameter.
        g.params.clear();
        fx->params[0] = 0;
        padmix_cc(16, 64);
        run_ui();
        EXPECT_NEAR(fx->params[0], 64.0f / 127.0f, 0.01f) << level;
    }
}

TEST_F(effect_page, KnobsWheelAndParameterChoice) {
    // Without a Knob FX row: the first named parameters; four names leave SHIFT+K2-K3 idle.
    peffect* fx = named(0x44656C79, 8, "Delay", {"A", "", "B", "C", "D"});
    g_meta.steps[{(uint64_t)fx, 0}] = 3;
    open(PM_TRACK, 0, fx);
    EXPECT_EQ(std::vector<int>(g_pm.page_params, g_pm.page_params + 6),
              (std::vector<int>{0, 2, 3, 4, -1, -1}));
    pm_page_wheel(1, 0);
    run_ui();
    EXPECT_FLOAT_EQ(fx->params[0], 0.5f) << "3 steps: half the range per wheel step";
    pm_page_wheel(1, 0);
    pm_page_wheel(1, 0);
    run_ui();
    EXPECT_FLOAT_EQ(fx->params[0], 1.0f) << "clamped";
    EXPECT_FLOAT_EQ(snap().rows[0].value, 1.0f);
    g_pm.focus_column.store(1);
    pm_page_wheel(127, 0);
    pm_page_wheel(3, 0);
    run_ui();
    EXPECT_FLOAT_EQ(fx->params[2], 2.0f / 127.0f) << "a continuous one moves by 1/127, the burst summed";
    pm_page_cc(0, 127, 1);
    run_ui();
    EXPECT_FLOAT_EQ(fx->params[4], 1.0f) << "SHIFT+K1 is the fourth named parameter";
    const std::vector<float> before(fx->params, fx->params + 16);
    pm_page_cc(1, 127, 1);
    pm_page_cc(2, 127, 1);
    run_ui();
    EXPECT_EQ(std::vector<float>(fx->params, fx->params + 16), before) << "knobs 4-5 idle";

    // With six names SHIFT+K2 is parameter 4; on a take the write is a command.
    peffect* six = named(0x44656C79, 8, "Delay", {"P0", "P1", "P2", "P3", "P4", "P5"});
    open(PM_TRACK, 1, six);
    take(true);
    g.params.clear();
    pm_page_cc(1, 127, 1);
    run_ui();
    ASSERT_EQ(g.params.size(), 1u);
    EXPECT_EQ(g.params[0].id, 0x6000u + 4096 + 4);
    EXPECT_FLOAT_EQ(g.params[0].value, 1.0f);
    EXPECT_EQ(six->params[4], 0.0f);

    // An effect no row and no name describes: no knob writes anything.
    peffect* bare = effect(0x44656C79, 8, "Delay");
    open(PM_TRACK, 2, bare);
    g.params.clear();
    for (int k = 0; k < 3; k++) pm_page_cc(k, 127, 0);
    run_ui();
    EXPECT_TRUE(g.params.empty());
    for (float p : bare->params) EXPECT_EQ(p, 0.0f);
    const padmix_effect_snapshot s = snap();
    for (const padmix_effect_row& r : s.rows) EXPECT_EQ(r.present, 0);
}

TEST_F(effect_page, TheHintWinsOverTheScore) {
    const uint64_t table = block(344 * 4), kfx = block(0x200);
    put64(kfx + 0x180, table);
    put64(kfx + 0x188, table + 344 * 4);
    for (int row : {1, 2}) put32(table + 344 * (uint64_t)row, 0x54617065);
    g_knobfx = kfx;
    peffect* fx = effect(0x54617065, 4, "Tape");
    g.presets[1] = {{0, 0.9f}};
    fx->params[0] = 0.9f;
    open(PM_TRACK, 0, fx, 2);
    EXPECT_EQ(g_pm.page_row, 2);
    open(PM_TRACK, 0, fx, -1);
    EXPECT_EQ(g_pm.page_row, 1);
    // Row 1 maps names: "Time" on parameter 2, "Mix" on 0, the row's name over the effect's.
    const padmix_effect_snapshot s = snap();
    EXPECT_STREQ(s.name, "Tape Delay");
    EXPECT_STREQ(s.rows[0].label, "Time");
    EXPECT_STREQ(s.rows[1].label, "Mix");
    EXPECT_FLOAT_EQ(s.rows[1].value, 0.9f);
    EXPECT_EQ(s.rows[2].present, 0);
    g.presets.clear();
}

TEST_F(effect_page, RefreshClosesOnAnEmptiedSlotAndAToggleShowsForHalfASecond) {
    put64(project + 320, add_track(nullptr));
    peffect* fx = named(0x44656C79, 8, "Delay", {"Time"});
    open(PM_TRACK, 1, fx);
    padmix_effect_snapshot s = snap();
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_STREQ(s.title, "Track 01  Slot 2");
    // B3 toggles; the host ignores the command, so the page shows off, then on again.
    padmix_claim(PM_ACT_TOGGLE, PM_TRACK, 1, 0, g_pm.page_object, g_pm.page_pad, g_pm.page_uid);
    run_ui();
    pm_effect_snapshot_copy(&s);
    EXPECT_EQ(s.enabled, 0) << "the toggle writes the snapshot at once";
    g.now += 300;
    EXPECT_EQ(snap().enabled, 0);
    g.now += 201;
    EXPECT_EQ(snap().enabled, 1) << "the host's state after 500 ms";
    EXPECT_EQ(g_pm.toggle_shown.load(), -1);
    // A toggle the host takes ends the shown value at once.
    padmix_claim(PM_ACT_TOGGLE, PM_TRACK, 1, 0, g_pm.page_object, g_pm.page_pad, g_pm.page_uid);
    run_ui();
    g.disabled[{g.chain, 1}] = 1;
    EXPECT_EQ(snap().enabled, 0);
    EXPECT_EQ(g_pm.toggle_shown.load(), -1);
    // The slot emptied: the page closes.
    g.fx.erase({g.chain, 1});
    log_clear();
    snap();
    EXPECT_EQ(g_pm.page_open.load(), 0);
    EXPECT_NE(log_text().find("padmix: effect page: slot 2 changed -- back to Pad Mix\n"),
              std::string::npos);
    // Another effect of the same kind in the slot is another effect too.
    open(PM_TRACK, 1, fx);
    g.fx[{g.chain, 1}] = (uint64_t)named(0x43686F72, 4, "Chorus", {});
    snap();
    EXPECT_EQ(g_pm.page_open.load(), 0);
}

TEST_F(effect_page, DuckerSourceTexts) {
    constexpr uint32_t input = 0x41437654, ducker = 0x41435654;
    add_track(nullptr);
    put64(project + 320, tracks[0]);
    const uint64_t master_chain = block(256);
    g.master = block(0x1400);
    put64(g.master + 2440, master_chain);
    peffect* fx = named(input, 4, "Input", {"Bus"});
    struct partner {
        uint64_t chain;
        uint32_t slot;
        uint32_t uid;
        float bus;
        bool on;
    };
    const float bus2 = 0.14f;
    struct {
        std::vector<partner> partners;
        float own_bus;
        const char* text;
        int found;
    } cases[] = {
        {{}, 0, "No Input on Bus 1", 0},
        {{{g.chain, 2, ducker, bus2, true}}, 0, "No Input on Bus 1", 0},
        {{{g.chain, 2, ducker, bus2, true}}, bus2, "Input: Track 01", 1},
        {{{g.chain, 2, ducker, 0, false}}, 0, "Input: Track 01 (Bypass)", 0},
        {{{g.chain, 2, input, 0, true}}, 0, "No Input on Bus 1", 0},
        {{{master_chain, 0, ducker, 0, false}, {g.chain, 3, ducker, 0, true}}, 0, "Input: Track 01", 1},
        {{{g.chain, 2, ducker, 0, true}, {master_chain, 1, ducker, 0, true}}, 0, "Input: Track 01 +1", 1},
    };
    for (const auto& c : cases) {
        for (uint32_t sl = 0; sl < 4; sl++) {
            g.fx.erase({g.chain, sl});
            g.fx.erase({master_chain, sl});
        }
        g.disabled.clear();
        for (const partner& p : c.partners) {
            peffect* e = effect(p.uid, 4, "Partner");
            e->params[0] = p.bus;
            g.fx[{p.chain, p.slot}] = (uint64_t)e;
            if (!p.on) g.disabled[{p.chain, p.slot}] = 1;
        }
        fx->params[0] = c.own_bus;
        open(PM_TRACK, 0, fx);
        const padmix_effect_snapshot s = snap();
        EXPECT_STREQ(s.source, c.text);
        EXPECT_EQ(s.source_found, c.found) << c.text;
    }
    // The other side names its partner "Ducker".
    peffect* d = named(ducker, 4, "Ducker", {"Bus"});
    g.fx.erase({master_chain, 1});
    g.fx.erase({g.chain, 2});
    open(PM_TRACK, 0, d);
    EXPECT_STREQ(snap().source, "No Ducker on Bus 1");
}

TEST_F(effect_page, KillEqKnobsWriteByCommandOnATakeAndIntoTheEffectOtherwise) {
    add_track("Kit");
    put64(project + 320, tracks[0]);
    g.source = {pick(0x44656C79, 0, 1, "Delay")};
    for (bool on : {false, true}) {
        g.fx.erase({g.chain, 1});
        take(on);
        g_pm.level.store(PM_TRACK);
        padmix_target t;
        ASSERT_TRUE(padmix_resolve(PM_TRACK, &t));
        padmix_build_insert_list(PM_TRACK, 1, &t);
        pm_list_model l;
        pm_list_copy(&l);
        int k = -1;
        for (int i = 0; i < l.count; i++)
            if (l.entries[i].row == -3) k = i;
        ASSERT_GE(k, 0);
        pm_insert_entry(l, k);
        run_ui();
        ASSERT_EQ(g_pm.page_open.load(), 1) << "the insert opens the Kill EQ page";
        peffect* fx = reinterpret_cast<peffect*>(g.fx[{g.chain, 1}]);
        ASSERT_EQ(g_pm.page_killeq.load(), (uint64_t)fx);
        EXPECT_TRUE(snap().killeq);
        // Drawn as the EQ picture under the page's header.
        padmix_draw_pass();
        EXPECT_EQ(px(27, 4, 44), 0x2E2E33u);
        EXPECT_EQ(px(26, 14, 22), 0xFFFFFFu) << "the chevron";
        const float knob = killeq_knob((uint64_t)fx, 0);
        EXPECT_FLOAT_EQ(padmix_killeq_get(nullptr, 0), knob) << "the page reads the effect's knobs";
        const std::vector<float> before(fx->params, fx->params + 16);
        g.params.clear();
        pm_page_wheel(10, 0);
        run_ui();
        const float now = padmix_killeq_get(nullptr, 0);
        EXPECT_NEAR(now, knob + 10.0f / 127.0f, 1e-4f);
        int ids[2];
        float values[2];
        ASSERT_EQ(killeq_params((uint64_t)fx, 0, ids, values, now), 1);
        if (on) {
            ASSERT_EQ(g.params.size(), 1u);
            EXPECT_EQ(g.params[0].id, (uint32_t)(0x6000 + 4096 + ids[0]));
            EXPECT_FLOAT_EQ(g.params[0].value, values[0]);
            EXPECT_EQ(std::vector<float>(fx->params, fx->params + 16), before);
        } else {
            EXPECT_TRUE(g.params.empty());
            EXPECT_FLOAT_EQ(fx->params[ids[0]], values[0]);
        }
        // A band written while the slot holds another effect is dropped.
        g.fx[{g.chain, 1}] = (uint64_t)effect(0x44656C79, 8, "Delay");
        g.params.clear();
        padmix_killeq_set(nullptr, 1, 0.9f);
        run_ui();
        EXPECT_TRUE(g.params.empty());
        g_pm.page_open.store(0);
    }
}

// A knob turn that lands while the page refresh reads the effect's band is kept, not replaced by
// the value the refresh read.
TEST_F(effect_page, AKillEqTurnDuringThePageRefreshIsKept) {
    add_track("Kit");
    put64(project + 320, tracks[0]);
    g.source = {pick(0x44656C79, 0, 1, "Delay")};
    take(false);
    g_pm.level.store(PM_TRACK);
    padmix_target t;
    ASSERT_TRUE(padmix_resolve(PM_TRACK, &t));
    padmix_build_insert_list(PM_TRACK, 1, &t);
    pm_list_model l;
    pm_list_copy(&l);
    int k = -1;
    for (int i = 0; i < l.count; i++)
        if (l.entries[i].row == -3) k = i;
    ASSERT_GE(k, 0);
    pm_insert_entry(l, k);
    run_ui();
    const uint64_t fx = g.fx[{g.chain, 1}];
    ASSERT_EQ(g_pm.page_killeq.load(), fx);
    ASSERT_GT(std::fabs(killeq_knob(fx, 1) - 0.9f), 0.05f);
    // Band 1 (the mid) is read from parameter 10: the turn comes in during that read.
    g_get_hook_param = 10;
    g_get_hook = [] { padmix_killeq_set(nullptr, 1, 0.9f); };
    padmix_effect_page_refresh(nullptr);
    EXPECT_EQ(g_get_hook, nullptr) << "the refresh read the band";
    g_get_hook = nullptr;
    EXPECT_FLOAT_EQ(padmix_killeq_get(nullptr, 1), 0.9f);
    run_ui();
    EXPECT_NEAR(killeq_knob(fx, 1), 0.9f, 1e-4f) << "the turn reached the effect";
    g_pm.page_open.store(0);
}

TEST_F(effect_page, AKillEqEntryThatLoadsAnotherEffectOpensItsOwnPage) {
    add_track("Kit");
    put64(project + 320, tracks[0]);
    g.source = {pick(0x44656C79, 0, 1, "Delay")};
    peffect* other = named(0x43686F72, 4, "Chorus", {"Rate", "Depth"});
    g.load_instead = (uint64_t)other;
    take(false);
    g_pm.level.store(PM_TRACK);
    padmix_target t;
    ASSERT_TRUE(padmix_resolve(PM_TRACK, &t));
    padmix_build_insert_list(PM_TRACK, 1, &t);
    pm_list_model l;
    pm_list_copy(&l);
    int k = -1;
    for (int i = 0; i < l.count; i++)
        if (l.entries[i].row == -3) k = i;
    ASSERT_GE(k, 0);
    pm_insert_entry(l, k);
    run_ui();
    ASSERT_EQ(g_pm.page_open.load(), 1) << log_text();
    EXPECT_EQ(g_pm.page_killeq.load(), 0u) << "no Kill EQ knob engine on another effect";
    EXPECT_EQ(log_text().find("padmix: Kill EQ page on fx"), std::string::npos) << log_text();
    const padmix_effect_snapshot s = snap();
    EXPECT_FALSE(s.killeq);
    EXPECT_STREQ(s.rows[0].label, "Rate");
    // K1 and K2 are the effect's own parameters and write them.
    pm_page_cc(0, 127, 0);
    pm_page_cc(1, 64, 0);
    run_ui();
    EXPECT_FLOAT_EQ(other->params[0], 1.0f);
    EXPECT_NEAR(other->params[1], 64.0f / 127.0f, 0.01f);
    g.load_instead = 0;
    g_pm.page_open.store(0);
}

namespace {
bool lit(uint32_t c) { return c != 0 && c != 0x2E2E33; }
int rightmost(int row, int y0, int y1) {
    int r = -1;
    for (int y = y0; y <= y1; y++)
        for (int x = 0; x < 320; x++)
            if (lit(px(row, x, y)) && x > r) r = x;
    return r;
}
int count_colour(int row, int x, int y0, int y1, uint32_t c) {
    int n = 0;
    for (int y = y0; y <= y1; y++) n += px(row, x, y) == c;
    return n;
}
} // namespace

// Row 29 (the B2 key over the host's Flex Beat and Pad FX screens) and row 42 (the Fixed key
// over the Pad FX screen) by the Pad FX state, whether Pad Mix is open or not.
TEST_F(effect_page, Rows29And42FollowThePadFxScreens) {
    g_pm.open.store(0);
    auto b2 = [](int x, int y) { return padmix_draw_buffer_for_test(29)[(y - 9) * 107 + (x - 106)]; };
    auto face = [&]() {
        std::vector<uint32_t> v;
        for (int y = 9; y <= 28; y++)
            for (int x = 116; x <= 203; x++) v.push_back(b2(x, y));
        return v;
    };
    auto b3 = []() {
        const uint32_t* b = padmix_draw_buffer_for_test(42);
        return std::vector<uint32_t>(b, b + 107 * 28);
    };
    struct {
        uint32_t base, top;
        int state;
        uint32_t first_bar, second_bar;
    } cases[] = {{k_mode_riruve, k_top_flexbeat, 1, 0xFFFFFF, 0x45454D},
                 {k_mode_padfx, k_top_plain, 2, 0x45454D, 0xFFFFFF}};
    std::vector<uint32_t> faces[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        put32(g.manager + 128, c.base);
        put32(g.manager + 216, c.top);
        settings_set_row_value(83, 0);
        padmix_draw_pass();
        ASSERT_EQ(padmix_draw_shown_for_test(29), 1);
        EXPECT_EQ(b2(120, 12), 0xFFFFFFu) << "the key face";
        EXPECT_EQ(b2(150, 29), 0xA6A6A6u) << "its lower edge";
        EXPECT_EQ(b2(150, 34), c.first_bar);
        EXPECT_EQ(b2(166, 34), c.second_bar);
        EXPECT_EQ(b2(146, 34), 0u);
        faces[c.state - 1] = face();
        int ink = 0;
        for (uint32_t p : faces[c.state - 1]) ink += p != 0xFFFFFF;
        EXPECT_GT(ink, 40) << "the dark label on the face";
        EXPECT_EQ(padmix_draw_shown_for_test(42), c.state == 2);
        if (c.state != 2) continue;
        // The Fixed key shows the setting and follows it.
        static uint32_t want[107 * 28];
        memset(want, 0, sizeof want);
        text_toggle_b3(want, 107, 28, 213, 9, "Fixed", 0);
        EXPECT_EQ(b3(), std::vector<uint32_t>(want, want + 107 * 28));
        settings_set_row_value(83, 1);
        padmix_draw_pass();
        memset(want, 0, sizeof want);
        text_toggle_b3(want, 107, 28, 213, 9, "Fixed", 1);
        EXPECT_EQ(b3(), std::vector<uint32_t>(want, want + 107 * 28));
        settings_set_row_value(83, 0);
    }
    EXPECT_NE(faces[0], faces[1]) << "\"Flex Beat\" and \"Pad FX\" differ";
    // Off both screens: both rows go.
    put32(g.manager + 128, k_mode_riruve);
    put32(g.manager + 216, k_top_plain);
    padmix_draw_pass();
    EXPECT_EQ(padmix_draw_shown_for_test(29), 0);
    EXPECT_EQ(padmix_draw_shown_for_test(42), 0);
}

// SHIFT+K3 on the Track level picks among Off, none and channels 1-16 by knob position (the
// knob jumps in this fixture): the first position is Off, the next none, the last channel 16.
TEST_F(effect_page, MidiChannelKnobMapsItsPositionsToOffNoneAndChannels) {
    sidecar_reset_for_test(1);
    put64(project + 320, add_track("Kit"));
    g_pm.level.store(PM_TRACK);
    g_pm.shift.store(1);
    struct {
        int knob;
        int channel; // as stored: 17 Off, 0 none, 1-16
        const char* line;
    } cases[] = {
        {0, 17, "padmix: MIDI channel of 'Kit' 0 -> 17\n"},
        {8, 0, "padmix: MIDI channel of 'Kit' 17 -> 0\n"},
        {15, 1, "padmix: MIDI channel of 'Kit' 0 -> 1\n"},
        {127, 16, "padmix: MIDI channel of 'Kit' 1 -> 16\n"},
        {120, 15, "padmix: MIDI channel of 'Kit' 16 -> 15\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        log_clear();
        EXPECT_EQ(padmix_cc(18, c.knob), 1);
        run_ui();
        EXPECT_EQ(sidecar_midich("Kit"), c.channel);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
    // The same position again changes nothing.
    log_clear();
    padmix_cc(18, 120);
    run_ui();
    EXPECT_EQ(log_text().find("padmix: MIDI channel"), std::string::npos);
    g_pm.shift.store(0);
    sidecar_reset_for_test(0);
}

// K3 picks the output among the routing choices: by the takeover from a route that is one of
// them, absolutely from one that is not, and the only choice when there is one.
TEST_F(effect_page, OutputPickAmongTheRoutingChoices) {
    put64(project + 320, add_track("Kit"));
    struct {
        int level, submixes;
        int32_t type, index; // the strip's route now
        int knob;
        int32_t new_type, new_index; // -1: nothing set
    } cases[] = {
        {PM_TRACK, 4, 2, 0, 0, 1, 0},    // Submix 1..4, Master: the first
        {PM_TRACK, 4, 1, 0, 127, 2, 0},  // the last is the master
        {PM_TRACK, 4, 1, 1, 40, -1, -1}, // 40 of 127 is choice 1 again: nothing
        {PM_TRACK, 4, 7, 7, 64, 1, 2},   // not a choice: the middle one, absolutely
        {PM_TRACK, 0, 1, 3, 127, 2, 0},  // one choice: taken whatever the knob
        {PM_TRACK, 0, 2, 0, 0, -1, -1},  // and already it: nothing
        {PM_PAD, 4, 2, 0, 0, 0, 0},      // a pad may go to its track
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.type << "," << c.index << " k " << c.knob);
        g.submixes = c.submixes;
        g.route_sets.clear();
        g_pm.level.store(c.level);
        padmix_target t;
        ASSERT_TRUE(padmix_resolve(c.level, &t));
        ASSERT_NE(t.strip, 0u);
        put32(t.strip + 1264, (uint32_t)c.type);
        put32(t.strip + 1268, (uint32_t)c.index);
        log_clear();
        EXPECT_EQ(padmix_cc(18, c.knob), 1);
        run_ui();
        if (c.new_type < 0) {
            EXPECT_TRUE(g.route_sets.empty());
        } else {
            ASSERT_EQ(g.route_sets.size(), 1u);
            EXPECT_EQ(std::get<0>(g.route_sets[0]), t.strip + 1232);
            EXPECT_EQ(std::get<1>(g.route_sets[0]), c.new_type);
            EXPECT_EQ(std::get<2>(g.route_sets[0]), c.new_index);
        }
    }
    g.submixes = 4;
}

TEST_F(effect_page, HeaderKeyFrameAndParameterListPixels) {
    add_track("A Really Very Long Track Name For The Title");
    put64(project + 320, tracks[0]);
    peffect* fx = named(0x44656C79, 8, "Delay", {"Time", "Mix"});
    g_meta.texts[{(uint64_t)fx, 0}] = "120 ms";
    open(PM_TRACK, 0, fx);
    snap();
    padmix_draw_pass();
    // Chevron and the dark key frame's corners, edges and sides.
    EXPECT_EQ(px(26, 14, 22), 0xFFFFFFu);
    EXPECT_EQ(px(26, 221, 9), 0u) << "a corner's 0 leaves black";
    EXPECT_EQ(px(26, 222, 9), 0x4C4C4Cu);
    EXPECT_EQ(px(26, 221, 10), 0x2D2D2Du);
    EXPECT_EQ(px(26, 222, 10), 0xEFEFEFu);
    EXPECT_EQ(px(26, 309, 9), 0x4C4C4Cu);
    EXPECT_EQ(px(26, 222, 36), 0x4C4C4Cu);
    EXPECT_EQ(px(26, 310, 35), 0x2D2D2Du);
    EXPECT_EQ(px(26, 221, 13), 0x7B7B7Bu);
    EXPECT_EQ(px(26, 226, 9), 0xCDCDCDu);
    EXPECT_EQ(px(26, 250, 10), 0x333333u);
    EXPECT_EQ(px(26, 250, 36), 0xCDCDCDu);
    EXPECT_EQ(px(26, 310, 20), 0x7B7B7Bu);
    EXPECT_EQ(px(26, 309, 20), 0x818181u);
    // The header: band, orange name from x 15, the title cut so that all ends before x 306.
    EXPECT_EQ(px(27, 4, 44), 0x2E2E33u);
    EXPECT_EQ(px(27, 3, 44), 0u);
    EXPECT_EQ(px(27, 315, 70), 0x2E2E33u);
    EXPECT_EQ(px(27, 316, 70), 0u);
    bool orange = false;
    for (int y = 44; y <= 70; y++)
        for (int x = 15; x < 15 + text_width("Delay", 896); x++) orange = orange || px(27, x, y) == 0xFF7F00u;
    EXPECT_TRUE(orange);
    const int right = rightmost(27, 44, 70);
    EXPECT_GT(right, text_width("Delay", 896) + 27 + text_width("Slot 1", 704));
    EXPECT_LE(right, 305);
    // Parameter rows: the value text right-aligned at x 304, white in the active bank.
    EXPECT_LE(rightmost(27, 96, 110), 304);
    EXPECT_GE(rightmost(27, 96, 110), 300);
    bool white = false;
    for (int x = 52; x < 100; x++)
        for (int y = 96; y <= 110; y++) white = white || px(27, x, y) == 0xFFFFFFu;
    EXPECT_TRUE(white) << "\"Time\" in white";

    // Nothing changed: no update at all.
    const unsigned before = padmix_draw_updates_for_test();
    padmix_draw_pass();
    padmix_draw_pass();
    EXPECT_EQ(padmix_draw_updates_for_test(), before);

    // Bypassed: a white key face with black text.
    g.disabled[{g.chain, 0}] = 1;
    snap();
    padmix_draw_pass();
    EXPECT_EQ(px(26, 222, 10), 0xFFFFFFu);
    EXPECT_EQ(px(26, 309, 35), 0xFFFFFFu);
    EXPECT_EQ(px(26, 221, 9), 0u);
}

TEST_F(effect_page, HeaderTitleGoesDownToTheSlotAlone) {
    padmix_effect_snapshot s{};
    s.valid = 1;
    // A name just wide enough that no character of the target fits beside it.
    std::string name = "WIDE WAVE WOW MMMMM";
    while (text_width(name.c_str(), 896) + text_width("T  Slot 3", 704) <= 278) name += "i";
    snprintf(s.name, sizeof s.name, "%s", name.c_str());
    snprintf(s.title, sizeof s.title, "T01 Something Rather Long  Slot 3");
    static uint32_t body[320 * 160];
    padmix_draw_effect_page(body, s, 0);
    auto right = [&]() {
        int r = -1;
        for (int y = 44; y <= 70; y++)
            for (int x = 0; x < 320; x++)
                if (lit(body[(y - 40) * 320 + x]) && x > r) r = x;
        return r;
    };
    const int nw = text_width(s.name, 896);
    ASSERT_GT(nw + text_width("T  Slot 3", 704), 278) << "the target must be cut away";
    ASSERT_LE(nw + 27 + text_width("Slot 3", 704), 305) << "the name must stay whole";
    EXPECT_LE(right(), nw + 27 + text_width("Slot 3", 704));
    EXPECT_GE(right(), nw + 27 + text_width("Slot 3", 704) - 3);
}

TEST_F(effect_page, LimiterMetersFollowTheRecords) {
    peffect* fx = named(0x4C696D74, 4, "Limiter", {"Ceiling", "Release"});
    const uint64_t proc = block(0x600), vt = block(1024), meters = block(5 * 56);
    put64(proc, vt);
    put64(vt + 744, h.base + 0x245bc10);
    put64(proc + 1392, meters);
    put64(proc + 1400, meters + 5 * 56);
    fx->processor = proc;
    open(PM_TRACK, 0, fx);
    EXPECT_EQ(snap().limiter, 1);
    padmix_draw_pass();
    EXPECT_EQ(px(27, 80, 182), 0x45454Du) << "no reading yet";
    const float v[5] = {0.7f, 0.6f, 0.5f, 0.8f, -0.06f};
    for (int i = 0; i < 5; i++) putf(meters + 56 * (uint64_t)i + 20, v[i]);
    padmix_meter_refresh(nullptr);
    padmix_effect_snapshot s;
    pm_effect_snapshot_copy(&s);
    EXPECT_FLOAT_EQ(s.in, 0.7f);
    EXPECT_FLOAT_EQ(s.out, 0.8f);
    EXPECT_FLOAT_EQ(s.gr, -0.06f);
    padmix_draw_pass();
    // In: -30 dB fills half of 79 rows from the bottom; GR 6 dB a quarter from the top.
    EXPECT_EQ(px(27, 80 - 12, 182), 0xFFFFFFu);
    EXPECT_EQ(px(27, 80 + 11, 144), 0xFFFFFFu);
    EXPECT_EQ(px(27, 80, 143), 0x45454Du);
    EXPECT_EQ(px(27, 80 + 12, 160), 0u);
    EXPECT_EQ(px(27, 160, 104), 0xFF7F00u);
    EXPECT_EQ(px(27, 160, 122), 0xFF7F00u);
    EXPECT_EQ(px(27, 160, 123), 0x45454Du);
    EXPECT_EQ(px(27, 160 - 15, 102), 0xFFFFFFu) << "the from-top meter's line";
    EXPECT_EQ(px(27, 80, 102), 0u);
    // Out: -20 dB, two thirds.
    EXPECT_EQ(px(27, 240, 183 - 52), 0xFFFFFFu);
    EXPECT_EQ(px(27, 240, 182 - 53), 0x45454Du);
    // The draw pass asks for the meters while the page is a limiter's.
    EXPECT_GT(fakeui_pending(), 0u);
}

TEST_F(effect_page, CutoffLineOnlyInsideTheGraph) {
    struct {
        const char* text;
        int column; // -1: no line
    } cases[] = {{"1 kHz", 15 + (int)(std::log10(50.0) / 3 * 289)}, {"1000Hz", 15 + (int)(std::log10(50.0) / 3 * 289)},
                 {"10 Hz", -1}, {"15 Hz", -1}, {"1 MHz", -2}, {"none", -2}};
    for (const auto& c : cases) {
        peffect* fx = named(0x4C504620, 4, "LP Filter", {"Cutoff", "Reso"});
        g_meta.texts[{(uint64_t)fx, 0}] = c.text;
        open(PM_TRACK, 0, fx);
        const padmix_effect_snapshot s = snap();
        ASSERT_TRUE(pm_filter_page(s)) << c.text;
        padmix_draw_pass();
        int lines = 0, curve = 0;
        for (int x = 0; x < 320; x++) {
            if (count_colour(27, x, 100, 194, 0x808080) > 80) lines++;
            curve += count_colour(27, x, 100, 194, 0xFF7F00);
        }
        if (c.column >= 0) {
            EXPECT_GT(count_colour(27, c.column, 100, 194, 0x808080), 80) << c.text;
            EXPECT_EQ(lines, 1) << c.text;
        } else {
            EXPECT_EQ(lines, 0) << c.text;
        }
        if (c.column == -2) {
            EXPECT_EQ(curve, 0) << c.text << ": header only";
            EXPECT_EQ(px(27, 100, 131), 0u);
        } else {
            EXPECT_GT(curve, 290) << c.text;
            EXPECT_EQ(px(27, 16, 131) == 0x45454Du || px(27, 16, 131) == 0xFF7F00u, true);
        }
        g_pm.page_open.store(0);
    }
}

namespace {
// The top and bottom curve pixels of column x of a drawn filter page (-1 when the column has none).
std::pair<int, int> curve_span(const uint32_t* buf, int x) {
    int top = -1, bottom = -1;
    for (int y = 100; y <= 194; y++)
        if (buf[(y - 40) * 320 + x] == 0xFF7F00) {
            if (top < 0) top = y;
            bottom = y;
        }
    return {top, bottom};
}
// Where a level in dB sits on the graph: +12 dB at y 100 down to -24 dB at y 194.
int db_row(double db) { return 100 + (int)((12.0 - db) / 36.0 * 94.0); }
} // namespace

// The curve's shape from a second-order low-pass's known response, worked out here rather than
// through the page's own formula: -3 dB at its cut-off with no resonance, a resonant peak of
// 4q^4 / (4q^2 - 1) in power, an octave-by-octave fall far above it, and a NaN resonance drawn
// on the floor rather than anywhere undefined.
TEST(padmix_filter, CurveFollowsALowPasssKnownResponse) {
    static uint32_t got[320 * 160];
    auto draw = [&](const char* cutoff, float reso) {
        padmix_effect_snapshot s{};
        s.valid = s.enabled = 1;
        snprintf(s.name, sizeof s.name, "LP Filter");
        s.rows[0].present = s.rows[1].present = 1;
        snprintf(s.rows[0].text, sizeof s.rows[0].text, "%s", cutoff);
        s.rows[1].value = reso;
        float silent[72];
        for (float& b : silent) b = -120.0f;
        eq_spectrum_set_for_test(silent, silent);
        memset(got, 0, sizeof got);
        padmix_draw_effect_page(got, s, 0);
    };
    // At 20 Hz the cut-off is the graph's first column, drawn as one point.
    draw("20 Hz", 0.0f);
    EXPECT_EQ(curve_span(got, 15).first, db_row(10.0 * std::log10(0.5)));
    EXPECT_EQ(curve_span(got, 15).second, curve_span(got, 15).first);
    // Two decades above a 20 Hz cut-off the low-pass is down 80 dB: on the floor.
    EXPECT_EQ(curve_span(got, 15 + 289 * 2 / 3 + 1).first, 194);

    const float reso = 0.14f;
    const double q = 9.3 * (double)reso + 0.707;
    const double peak_db = 10.0 * std::log10(4 * q * q * q * q / (4 * q * q - 1));
    draw("2 kHz", reso);
    int top = 194, top_x = -1;
    for (int x = 15; x <= 304; x++) {
        const int t = curve_span(got, x).first;
        ASSERT_GE(t, 0) << "every column has its curve pixel " << x;
        if (t < top) top = t, top_x = x;
    }
    EXPECT_NEAR(top, db_row(peak_db), 1) << "the resonant peak's height";
    // The peak lies just below the cut-off, at w = sqrt(1 - 1 / (2q^2)).
    const double peak_w = std::sqrt(1 - 1 / (2 * q * q));
    const double peak_x = 15 + std::log10(peak_w * 2000.0 / 20.0) * 289.0 / 3.0;
    EXPECT_NEAR(top_x, peak_x, 3.0);
    // Far below the cut-off the response is flat at 0 dB.
    EXPECT_EQ(curve_span(got, 15).first, db_row(0.0));

    draw("1.2 kHz", std::nanf(""));
    for (int x = 15; x <= 304; x++) EXPECT_EQ(curve_span(got, x), std::make_pair(194, 194)) << x;
    eq_spectrum_clear();
}

// The filter page body against the same picture drawn a pixel at a time: band, spectrum (its own
// drawing is pinned against a column-by-column one), 0 dB line, cut-off line and curve. No texts,
// so every pixel is known.
TEST(padmix_filter, PageBodySamePixelsAsPixelByPixel) {
    struct {
        const char* name;
        const char* mode;
        const char* cutoff;
        float reso;
        int enabled;
        int levels; // 0 full scale, 1 silent, 2 scattered
    } cases[] = {{"LP Filter", "", "1.2 kHz", 0.4f, 1, 0},  {"HP Filter", "", "200 Hz", 0.9f, 0, 2},
                 {"BP Filter", "BP2", "15 Hz", 0.0f, 1, 2}, {"LP Filter", "", "19999Hz", 1.0f, 1, 1},
                 {"HP Filter", "", "20 Hz", 0.2f, 1, 0}};
    static uint32_t got[320 * 160], want[320 * 160];
    for (const auto& c : cases) {
        padmix_effect_snapshot s{};
        s.valid = 1;
        s.enabled = c.enabled;
        snprintf(s.name, sizeof s.name, "%s", c.name);
        snprintf(s.filter_mode, sizeof s.filter_mode, "%s", c.mode);
        s.rows[0].present = s.rows[1].present = 1;
        snprintf(s.rows[0].text, sizeof s.rows[0].text, "%s", c.cutoff);
        s.rows[1].value = c.reso;
        ASSERT_TRUE(pm_filter_page(s)) << c.name;
        float bands[72], peaks[72];
        for (int k = 0; k < 72; k++) {
            bands[k] = c.levels == 0 ? 0.0f : c.levels == 1 ? -120.0f : -70.0f + (float)((k * 37) % 76);
            peaks[k] = c.levels == 2 ? bands[k] + (float)(k % 5) : bands[k];
        }
        eq_spectrum_set_for_test(bands, peaks);
        memset(got, 0x5A, sizeof got);
        padmix_draw_effect_page(got, s, 0);

        memset(want, 0, sizeof want);
        auto put = [&](int x, int y, uint32_t col) {
            if (x >= 0 && x < 320 && y >= 40 && y < 200) want[(y - 40) * 320 + x] = col;
        };
        for (int y = 44; y <= 70; y++)
            for (int x = 4; x <= 315; x++) put(x, y, 0x2E2E33);
        eq_spectrum_draw(want, 320, 160, 40, 15, 304, 100, 194, 20.0f, 20000.0f);
        for (int x = 15; x <= 304; x++) put(x, 131, 0x45454D);
        double fc = 0;
        ASSERT_TRUE(pm_filter_cutoff(c.cutoff, &fc));
        const int offset = (int)(std::log10(fc / 20.0) / 3.0 * 289.0);
        if (offset >= 0 && offset < 290)
            for (int y = 100; y <= 194; y++) put(15 + offset, y, 0x808080);
        const char* type = c.mode[0] ? c.mode : c.name[0] == 'L' ? "LP2" : "HP2";
        int last = 0;
        for (int x = 15; x <= 304; x++) {
            const double f = std::pow(10.0, (x - 15) * 3.0 / 289.0) * 20.0 / fc;
            const double g = padmix_filter_response(type, f, 9.3 * (double)c.reso + 0.707);
            double v = (12.0 - 10.0 * std::log10(g + 1e-12)) / 36.0 * 94.0;
            const int y = 100 + (int)(v < 0 ? 0 : (v > 94 ? 94 : v));
            const int from = x == 15 ? y : (last < y ? last : y), to = x == 15 ? y : (last < y ? y : last);
            for (int yy = from; yy <= to; yy++) put(x, yy, c.enabled ? 0xFF7F00 : 0x808080);
            last = y;
        }
        size_t differ = 0, lit_px = 0;
        for (size_t i = 0; i < 320 * 160; i++) {
            differ += got[i] != want[i];
            lit_px += want[i] != 0;
        }
        EXPECT_EQ(differ, 0u) << c.name << " " << c.cutoff;
        EXPECT_GT(lit_px, 312u * 27u + 290u) << "band, line and curve at least";
    }
    eq_spectrum_clear();
}
