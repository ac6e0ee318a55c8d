// The host's undo history read from its command manager, the undo/redo wraps' handlers that
// tell the modules keeping their own records, the title counter, undo on Riruve Record, and
// the names of the undo groups the modules create.
#pragma once
#include "core/api.h"
#include "core/list.h"
#include "core/fullwrap.h"
#include "core/patch.h"

namespace undo_off {
constexpr uint64_t undo = 0x19cfc00;
constexpr uint64_t redo = 0x19cf6a0;
constexpr uint64_t undocount_site = 0x1567d80;
constexpr uint64_t redocount_site = 0x1567e90;
constexpr uint64_t popup_show = 0x205c3b0;
constexpr uint64_t recundo_undo = 0x14aa740;
constexpr uint64_t recundo_redo = 0x14aa870;
constexpr uint64_t text_append = 0xf213c0;
} // namespace undo_off

using undo_stock_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t);

// History of a command manager.
ZOV_API int64_t history_entry_count(uint64_t manager);
ZOV_API uint64_t history_entry_at(uint64_t manager, int64_t index);
ZOV_API int64_t history_position(uint64_t manager);

// What the Knob FX module's init calls: the base (host functions) and the stock pointers its
// wraps "knobfx_undo" and "knobfx_redo" gave back. The handlers are below.
ZOV_API void undo_hooks_init(uint64_t base, int debug);
ZOV_API void undo_set_stock(void* undo_stock, void* redo_stock);

ZOV_API uint64_t knobfx_last_group(uint64_t manager);
ZOV_WEAK void knobfx_remove_done(uint64_t manager);
// What the wraps place: entries that pass stock every argument register (x8 and v0-v7 too) and
// return its results whole, around the halves below (the hooks are the same halves in C++).
ZOV_API uint64_t knobfx_undo_entry(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t knobfx_redo_entry(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
extern "C" uint64_t undo_wrap_before(zov_wrap_regs* regs);
extern "C" void undo_wrap_after(zov_wrap_regs* regs);
extern "C" uint64_t redo_wrap_before(zov_wrap_regs* regs);
extern "C" void redo_wrap_after(zov_wrap_regs* regs);
ZOV_API uint64_t knobfx_undo_hook(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3,
                                  uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t knobfx_redo_hook(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3,
                                  uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API void undocount_title_hook(zov_saved_regs* regs);
ZOV_API int recundo_listener_hook(uint64_t listener, uint64_t event);
ZOV_WEAK int knobfx_recundo_note(int note, int velocity, int shift);
ZOV_API void recundo_redo_job(void* data);
ZOV_API void recundo_undo_job(void* data);
ZOV_API void recundo_run(int redo);
ZOV_API int recundo_dialog_check();

// Published values.
ZOV_API uint64_t undo_group_being_undone();
ZOV_API uint64_t undo_knobfx_removal_group();
ZOV_API uint64_t undo_busy_manager();
ZOV_API int64_t undo_last_blocked_ms();

ZOV_API void undo_name(char* buf, size_t size, const char* first, const char* second);
ZOV_API int undo_track_no(uint64_t track);

// A module told after each undo and redo the wraps see: (group, 1 redo / 0 undo), or without
// arguments; some hear redos only.
struct history_notice {
    bool with_group;
    bool redo_only;
    union {
        void (*f)();
        void (*fg)(uint64_t group, int direction);
    };
    constexpr history_notice(void (*g)()) : with_group(false), redo_only(false), f(g) {}
    constexpr history_notice(void (*g)(uint64_t, int)) : with_group(true), redo_only(false), fg(g) {}
};
constexpr history_notice history_redo_only(history_notice n) {
    n.redo_only = true;
    return n;
}

struct dialog_request;
// What RIRUVE RECORD's undo and redo need of their neighbours: whether a take is running, and the
// question that says so.
struct recundo_peers {
    int (*take_busy)();
    int (*ask)(const dialog_request* request);
};

// Defined by the wiring.
extern const handler_list<history_notice> history_notices;
extern const recundo_peers recundo_wiring;
