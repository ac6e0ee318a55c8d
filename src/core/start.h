// Start-up: the host base, the debug flag, the core's host function table.
#pragma once
#include "core/api.h"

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
