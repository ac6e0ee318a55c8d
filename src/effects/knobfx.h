// The Knob FX on the Out 1/2 master: the eight-slot master, the placement of the Knob FX and the
// performance effects (rows 1-4 and hidden slots 5-8), the hooks that turn the host's Knob FX
// towards that slot, the load sync, the performance-effect cache guard and the quick pick.
#pragma once
#include "core/api.h"

// Host offsets of the master's construction and the host's mixer model.
namespace master_off {
constexpr uint64_t inserts_ctor = 0x2762c70;
constexpr uint64_t master_ctor = 0x28a2400;
constexpr uint64_t slot_count = 0x2760d20;
constexpr uint64_t out12_ret = 0x18c95bc;     // return place of the Out 1/2 master's construction
constexpr uint64_t from_mixable = 0x2770598;  // return place of its chain's construction
constexpr uint64_t master_model_fn = 0x13ad050;
constexpr uint64_t submix_model_fn = 0x155f420;
constexpr uint64_t master_vt = 0x6ec8a30;
constexpr uint64_t submix_vt = 0x6ec91d0;
} // namespace master_off

constexpr uint64_t k_chain_at = 0x988; // a channel's insert chain
constexpr int k_master_slots = 8;
constexpr int k_kfx_hidden_slot = 7;

namespace kfx_off {
constexpr uint64_t slot_count = 0x2760d20;
constexpr uint64_t get_fx = 0x275ff40;
constexpr uint64_t get_en = 0x27608d0;
constexpr uint64_t set_en = 0x27604a0;
constexpr uint64_t set_slot = 0x2761e20;
constexpr uint64_t load = 0x276af70;
constexpr uint64_t param_count = 0x2754590;
constexpr uint64_t get_param = 0x2755fe0;
constexpr uint64_t kfx_row_of = 0x15577e0;
constexpr uint64_t load_row = 0x155ec20;
constexpr uint64_t refresh = 0x155e480;
constexpr uint64_t add_listener = 0x15615c0;
constexpr uint64_t padfx_desc = 0x2526800;
constexpr uint64_t flexbeat_desc = 0x2507e90;
constexpr uint64_t uid_desc = 0x1fd8fc0;
constexpr uint64_t text_assign = 0xf535c0;
constexpr uint64_t text_release = 0xf0a290;
constexpr uint64_t route_set = 0x150b540;
constexpr uint64_t default_obj = 0x4669db8;
constexpr uint64_t bypass = 0x1557600;
constexpr uint64_t recin = 0x1557410;
constexpr uint64_t bypassed = 0x1557730;
constexpr uint64_t knobs_refresh = 0x1614b30;
constexpr uint64_t padsel = 0x154b550;
constexpr uint64_t sync = 0x155ede0;
constexpr uint64_t routes = 0x155e2d0;
constexpr uint64_t v16 = 0x155e500;
constexpr uint64_t plv10 = 0x155e620;
constexpr uint64_t hold_begin = 0x27599d0;
constexpr uint64_t hold_keep = 0x275cde0;
constexpr uint64_t knobfx_vt = 0x6d8e1e0;
constexpr uint64_t drum_program_vt = 0x6ec6860;
// Host callers the wraps recognise by their return place.
constexpr uint64_t read_fx_a = 0x155e4c4, read_fx_b = 0x155ee6c;
constexpr uint64_t read_en_a = 0x155eb84, read_en_b = 0x155f20c;
constexpr uint64_t refill_row2 = 0x1503660;
constexpr uint64_t refill_padfx = 0x150392c, refill_flexbeat = 0x15038a4,
                   refill_colorcomp = 0x1503864;
constexpr uint64_t fx_select = 0x155e920;
constexpr uint64_t no_adopt[4] = {0x19610ec, 0x1961100, 0x196159c, 0x19615c4};
} // namespace kfx_off

// The host's route record as the route setter takes it.
struct route_record {
    int32_t type;
    int32_t index;
    int32_t three;
    int32_t pad0;
    uint64_t default_object;
    float gain;
    int32_t pad1;
};
static_assert(sizeof(route_record) == 32, "the host's 32-byte route record");

// Where the Knob FX sits; slot is -1 off, 0..3 a row, 7 hidden.
struct knobfx_state {
    int32_t slot;
    int32_t last_row;
    int32_t held_slot;
    uint32_t held_uid;
};

// The master and the host's mixer model.
ZOV_WEAK void master_init(uint64_t base);
ZOV_API uint64_t knobfx_master();
ZOV_API uint64_t knobfx_submix(int i);
ZOV_API uint64_t knobfx_submix1();
ZOV_API int knobfx_submix_count();
ZOV_API uint64_t master_ctor_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                                  uint64_t a10, uint64_t a11);
ZOV_API uint64_t master_inserts_hook(uint64_t chain, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t count, uint64_t a5, uint64_t a6, uint64_t a7);

// Placement.
ZOV_API int knobfx_slot();
ZOV_API uint64_t knobfx_fx();
ZOV_API int knobfx_master_on();
ZOV_WEAK int knobfx_hide(int row);
ZOV_WEAK int knobfx_unhide(int kind, int row);
ZOV_WEAK int knobfx_add(int kind, int row);
ZOV_WEAK int knobfx_free_row(int n);
ZOV_WEAK int knobfx_perf_slot(int kind);
ZOV_WEAK int knobfx_any_insert_on(uint64_t chain);
ZOV_WEAK void knobfx_hidden_refresh();
ZOV_API uint64_t knobfx_route(route_record* record, int type, int index);
ZOV_WEAK void knobfx_list_insert(int flag);
ZOV_WEAK void knobfx_mslots();

// Hooks.
ZOV_WEAK void knobfx_init(uint64_t base);
ZOV_API void knobfx_dry_next(int flag);
ZOV_WEAK void knobfx_fresh(uint64_t effect, int64_t frames);

// Performance-effect guard.
ZOV_WEAK void perffx_init(uint64_t base);
ZOV_API void perffx_pre(uint64_t chain, int slot, uint64_t incoming);
ZOV_API void perffx_post(uint64_t chain, uint64_t master);
ZOV_API void perffx_flexbeat_keep(uint64_t chain, uint64_t master, int slot);
ZOV_WEAK uint64_t perffx_cscreen();

// Quick pick.
ZOV_WEAK void kfxpick_init(uint64_t base);
ZOV_WEAK int kfxpick_note(int note, int velocity, int shift);
ZOV_WEAK int kfxpick_cc(int cc, int value);
ZOV_WEAK int kfxpick_shown();
ZOV_WEAK int kfxpick_target(int row);
