// Neighbours Pad Mix calls that may not be linked: null until they land, skipped meanwhile.
#pragma once
#include "core/api.h"
#include "core/records.h"

// Declares the records and weakly linked calls through which Pad Mix reaches effects, its mixer
// pages, track naming and the step screen. An fx_pick_item is one entry of the insert list; once
// chosen, it is handed to fxlist_preset, which fills fx_preset_pair records with the values to
// load. Effects, programs and tracks travel as plain uint64_t values, with 0 for none. A call that
// is not linked has a null address, which is what a test such as if (midiout_sync) looks at before
// calling.
struct fx_pick_item {
    uint32_t uid;
    // Negative rows mark entries that the insert list adds itself: -1 Color Comp., -2 a hidden
    // master effect, -3 Kill EQ.
    int32_t row;
    // Groups 1 to 6 fold under a header in the insert list; an entry with another value is listed
    // on its own.
    uint32_t group;
    char name[24];
};
struct fx_preset_pair {
    int32_t param;
    float value;
};
struct fx_row_info {
    char name[24];
    int32_t ids[6];
    char names[6][16];
};

// Effects.
ZOV_WEAK uint64_t knobfx_master();
ZOV_WEAK uint64_t knobfx_submix(int i);
ZOV_WEAK int knobfx_submix_count();
ZOV_WEAK int knobfx_slot();
// The insert list treats a result of 3 as Color Comp., both when scanning a chain and after a
// choice.
ZOV_WEAK int knobfx_perf_of(uint32_t uid);
ZOV_WEAK uint32_t knobfx_uid(uint64_t effect);
// The output knob passes a zeroed route_record here and hands the filled record to the host's
// route_set.
ZOV_WEAK uint64_t knobfx_route(void* record, int type, int index);
ZOV_WEAK int knobfx_hide(int row);
ZOV_WEAK int knobfx_unhide(int kind, int row);
ZOV_WEAK void knobfx_list_insert(int flag);
ZOV_WEAK void knobfx_remove_done(uint64_t history);
ZOV_WEAK int fxdump_effect_id(uint64_t base, uint32_t uid);
ZOV_WEAK int fxmap_rows(uint64_t kfx, uint32_t uid, int* rows, int capacity);
ZOV_WEAK int fxmap_get_row(uint64_t kfx, int row, fx_row_info* out);
ZOV_WEAK int fxlist_preset(uint64_t kfx, const fx_pick_item* item, fx_preset_pair* out,
                           int capacity);
ZOV_WEAK const char* fxfilter_name(int row);
ZOV_WEAK const uint32_t* fxfilter_icon(int group);
ZOV_WEAK int killeq_is(uint64_t effect);
ZOV_WEAK float killeq_knob(uint64_t effect, int band);
ZOV_WEAK uint64_t eq_current_program();
ZOV_WEAK uint64_t eq_current_instr();
ZOV_WEAK int eq_ui_open();
ZOV_WEAK void eq_ui_goto();
ZOV_WEAK void eq_spectrum_clear();
ZOV_WEAK void eq_knobs_open();
ZOV_WEAK void eq_focus_step(int shift);
ZOV_WEAK void eq_vis_target(uint64_t effect);
// Pad Mix's other pages and views.
ZOV_WEAK int colorcomp_gate();
ZOV_WEAK void colorcomp_want(uint64_t object);
ZOV_WEAK int colorcomp_label(char* buffer, int size);
ZOV_WEAK void colorcomp_tick();
// Pad Mix passes view 1 for its channel mixer and 2 for its pad mixer, and returns the result as
// its own "consumed" answer.
ZOV_WEAK int mixview_cc(int view, int cc, int value, int shift, int screen);
ZOV_WEAK int mixview_note(int view, int note, int shift, int gate);
ZOV_WEAK void mixview_frame(int view, int screen, const char* title, int shift, int first,
                            int* shown26, int* shown27, int* shown28);
ZOV_WEAK void mixview_hide();
ZOV_WEAK void mixmeter_tick(int view);
ZOV_WEAK int padmix_klink_ok(uint64_t target);
ZOV_WEAK void padmix_build_insert_list(int level, int slot, const void* target);
ZOV_WEAK void padmix_effect_page_refresh(void* data);
ZOV_WEAK void padmix_meter_refresh(void* data);
ZOV_WEAK void padmix_remove_answer(int answer);
// Tracks, step screen, pad FX.
ZOV_WEAK int trkname_pad_name(uint64_t program, int pad, char* out, int size);
ZOV_WEAK void trkname_pad_post();
ZOV_WEAK uint64_t trkname_track_of_program(uint64_t program);
ZOV_WEAK void trkname_open(uint64_t mode_manager, uint64_t track, int kind);
ZOV_WEAK void track_short(int position, char* out, size_t size);
ZOV_WEAK int newtrack_create(int n);
ZOV_WEAK void trksel_refresh();
ZOV_WEAK int trkmute_pick_rgb(uint32_t colours[16], uint64_t track);
ZOV_WEAK void midiout_sync();
ZOV_WEAK void stepscr_view(int view);
ZOV_WEAK void padfxfix_toggle();
