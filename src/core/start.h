// Start-up: the host base, the debug flag, the core's host function table.
#pragma once
#include "core/api.h"
#include "core/list.h"
#include "core/patch.h"

#include <atomic>

// Offsets in the host image of what the core calls or places.
namespace host_off {
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t stock_note = 0x159eef0;
constexpr uint64_t cc_parser = 0x159edd0;
constexpr uint64_t midi_dispatch = 0x23b0270;
constexpr uint64_t audition_start = 0x20be8c0;
constexpr uint64_t audition_stop = 0x20beec0;
constexpr uint64_t entry_is_file = 0xf41ac0;
constexpr uint64_t entry_destroy = 0xf0a290;
constexpr uint64_t browser_selected = 0x15b7090;
constexpr uint64_t sfa_capture = 0x20bd210;
constexpr uint64_t record_flag_set = 0x13904f0;
constexpr uint64_t mute_reset = 0x1495e60;
constexpr uint64_t mute_prog = 0x1495dd0;
constexpr uint64_t padhit_site = 0x1537810;
constexpr uint64_t select_pad = 0x28f9d60;
constexpr uint64_t mute_erase = 0x14b4a70;
constexpr uint64_t clearpad_erase = 0x14c23e0;
constexpr uint64_t erasepad = 0x14c10e0;
constexpr uint64_t mutepad = 0x1530410;
constexpr uint64_t mutepadspb = 0x1530610;
constexpr uint64_t text_append = 0xf213c0;
constexpr uint64_t stepedit_site = 0x14c2bf8;
constexpr uint64_t stepedit_callee = 0xf22bf0;
constexpr uint64_t tapled = 0x14d1d64;
constexpr uint64_t rs_done = 0x153f200;
constexpr uint64_t rs_kind2 = 0x18c62f0;
constexpr uint64_t rs_pad = 0x153ed50;
constexpr uint64_t rs_pad_event = 0x18b9ca0;
constexpr uint64_t rs_track_site = 0x153f260;
constexpr uint64_t rs_track_callee = 0x2925fe0;
} // namespace host_off

constexpr uint32_t k_tapled_stock = 0xb8617841; // ldr w1, [x2, x1, lsl #2]
constexpr uint32_t k_tapled_word = 0x52800421;  // mov w1, #33

// The core's host function table: base plus offset, written once by start-up.
// ui_post itself is the typed g_hc.ui_post (core/hostcall.h).
struct zov_host_table {
    uint64_t stock_note;
    uint64_t midi_dispatch;
    uint64_t audition_start;
    uint64_t audition_stop;
    uint64_t entry_is_file;
    uint64_t entry_destroy;
    uint64_t browser_selected;
    uint64_t record_flag_set; // kept for the mute-flags job
    uint64_t select_pad;      // callee of the pad-hit redirect
    uint64_t mute_erase;      // for the track-mute erase job
    uint64_t clearpad_erase;  // for the Erase Pad question's job
    uint64_t text_append;     // for the step-edit erase text
};
extern zov_host_table g_host;

// The resample chain's data, filled by start-up for the resample modules.
struct rs_render_state {
    uint64_t base;
    uint64_t fn[12];
    void* done_stock;
    void* kind2_stock;
    void* pad_stock;
    void* pad_event_stock;
    uint64_t track_callee;
    int track_placed;
    std::atomic<int> flag_a;
};
extern rs_render_state g_rs_state;
extern const uint64_t k_rs_offsets[12];

// The wrap pointers of the erase-pad chain, for the track-mute module.
struct erase_chain_state {
    void* erasepad_stock;
    void* mutepad_stock;
    void* mutepadspb_stock;
};
extern erase_chain_state g_erase_chain;

ZOV_API int zov_debug;
ZOV_API void zov_constructor();
ZOV_API void zov_atfork_child();
ZOV_API uint64_t zov_call_sret(uint64_t fn, void* result, uint64_t arg);

// The host base (0 before start-up found it, or when it found none).
uint64_t zov_host_base();
// The latest RiruveFileAudition object the "sfa" capture saw (null before the first call).
uint64_t zov_sfa_object();
// Address of the capture slot the veneer writes.
uint64_t* zov_sfa_slot();

// Parts of start-up, callable one by one from tests.
int start_debug_from_env();
uint64_t start_find_base(const char* maps_path);
int start_place_sfa(uint64_t base);
void start_run_inits(uint64_t base, int debug);

// One step of start-up's table: a module's init with its own type (it gets the base, the debug
// flag, both or neither, as that type takes) or one of the core's own placements below. A null
// init (a module this build does not link) is skipped.
struct start_entry {
    enum kind_t : uint8_t { base_void, base_int, base_ptr, none_void, none_int, debug_void, debug_int };
    kind_t kind;
    bool debug_only; // runs only with BRINZO_DEBUG
    union {
        void (*bv)(uint64_t);
        int (*bi)(uint64_t);
        void* (*bp)(uint64_t);
        void (*nv)();
        int (*ni)();
        void (*dv)(uint64_t, int);
        int (*di)(uint64_t, int);
    };
    constexpr start_entry(void (*f)(uint64_t)) : kind(base_void), debug_only(false), bv(f) {}
    constexpr start_entry(int (*f)(uint64_t)) : kind(base_int), debug_only(false), bi(f) {}
    constexpr start_entry(void* (*f)(uint64_t)) : kind(base_ptr), debug_only(false), bp(f) {}
    constexpr start_entry(void (*f)()) : kind(none_void), debug_only(false), nv(f) {}
    constexpr start_entry(int (*f)()) : kind(none_int), debug_only(false), ni(f) {}
    constexpr start_entry(void (*f)(uint64_t, int)) : kind(debug_void), debug_only(false), dv(f) {}
    constexpr start_entry(int (*f)(uint64_t, int)) : kind(debug_int), debug_only(false), di(f) {}
};
constexpr start_entry start_debug_only(start_entry e) {
    e.debug_only = true;
    return e;
}

// Defined by the wiring: the next-function lookups the constructor makes before anything else,
// and the table start_run_inits runs, in order.
extern const handler_list<void (*)()> start_lookups;
extern const handler_list<start_entry> start_table;

// The handlers of the hooks the core places itself between the inits (defined by the wiring).
using start_hook8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t);
using start_hook7 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t);
using start_pad_wrap = void (*)(uint64_t object, uint32_t pad, float value);
struct start_core_hooks {
    start_hook8 rs_done;
    start_hook7 rs_kind2;
    start_hook8 rs_pad;
    start_hook8 rs_pad_event;
    start_hook8 rs_track;
    void (*rschops_init)(uint64_t base);
    void (*rsui_init)(uint64_t base);
    int (*mute_reset)(uint64_t);
    void (*padhit_select)(uint64_t context, uint64_t pad);
    start_pad_wrap erasepad, mutepad, mutepadspb;
    void (*stepedit_text)(zov_saved_regs* regs);
};
extern const start_core_hooks start_hooks;

// The core's own steps of the table.
void start_resample_chain(uint64_t base); // step 16: a failed first, second or third wrap ends it
void start_mute_resets(uint64_t base);
void start_padhit(uint64_t base);
void start_erase_chain(uint64_t base); // the two pad wraps only over a placed "erasepad"
void start_stepedit_text(uint64_t base);
void start_tapled(uint64_t base);
void start_command_watcher(); // debug mode: the command-file watcher thread
