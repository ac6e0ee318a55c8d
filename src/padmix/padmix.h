// Pad Mix: the mixer screen over the Riruve screen (pad, track, submix, master levels with their
// insert slots, and the two mixer views), reached through the PAD FX button.
#pragma once
#include "core/api.h"
#include "core/records.h"

// Levels: 0 Pad, 1 Track, 2 Submix, 3 Master, 4 Ch. Mixer, 5 Pad Mixer.
enum { PM_PAD = 0, PM_TRACK = 1, PM_SUBMIX = 2, PM_MASTER = 3, PM_CHMIX = 4, PM_PADMIX = 5 };

// What a level edits in the host, as the resolution found it.
struct padmix_target {
    uint64_t object; // program or channel
    uint64_t chain;  // its insert chain
    uint64_t strip;  // its channel strip (volume, route)
    int32_t pad;     // 0-127, or 257 for the program or bus itself
    int32_t load_base;
    int32_t enable_base;
    int32_t volume_id;
};

struct padmix_row_info {
    int32_t present;
    int32_t enabled;
    uint32_t uid;
    char name[32];
};

// What the main page shows, built on the UI thread and copied under the model mutex.
struct padmix_snapshot {
    int32_t level;
    int32_t slot_count;
    float gain;
    float volume;
    char output[12];
    float zone;
    int32_t midi_channel;
    int32_t mute_group;
    int32_t group_range;
    char title[48];
    uint64_t object;
    int32_t pad;
    padmix_row_info rows[4];
    char hidden[96];
    int32_t eq_flag;
};

// The one pending insert action (toggle, delete, move, load, hide).
struct padmix_action_slot {
    int32_t busy;
    int32_t code;
    int32_t level;
    int32_t slot;
    int32_t id;
    uint64_t expect_object;
    int32_t expect_pad;
    uint32_t expect_uid;
};
enum { PM_ACT_TOGGLE = 1, PM_ACT_DELETE = 2, PM_ACT_MOVE = 3, PM_ACT_LOAD = 4, PM_ACT_HIDE = 5 };

ZOV_WEAK void padmix_init(uint64_t base);

// Input (the dispatchers' handlers).
ZOV_WEAK int padmix_note(int note, int velocity, int shift);
ZOV_WEAK int padmix_cc(int controller, int value);
ZOV_WEAK int padmix_pad(int pad, int pressed, int released);
ZOV_WEAK void padmix_shift(int shift);
// The PAD FX handler's wrap: (handler object, flags), bit 0 of flags = pressed.
ZOV_API uint64_t padmix_padfx_wrap(uint64_t handler, uint64_t flags);

// State for other modules.
ZOV_API int padmix_open();
ZOV_API int padmix_editing();
ZOV_WEAK int padmix_padfx_shown();
ZOV_API int padmix_leds_on();
ZOV_WEAK void padmix_force();
ZOV_WEAK void padmix_force_mode(int mode);
ZOV_WEAK void padmix_show_master(uint64_t mode_manager);
ZOV_API void padmix_show_track(uint64_t track);
ZOV_WEAK void padmix_inserts(int kind, int number);

// Level resolution and the model snapshot.
ZOV_API int padmix_resolve(int level, padmix_target* out);
ZOV_API void padmix_snapshot_copy(padmix_snapshot* out);
ZOV_API uint32_t padmix_snapshot_generation();
ZOV_API void padmix_post_rebuild();
// The effect name of an insert as Pad Mix shows it ("?" when unreadable).
ZOV_API void padmix_effect_name(uint64_t effect, char* out, int size);

// Knobs shared with the mixer views.
ZOV_WEAK void padmix_mutegrp(int kind, int number, int value);
ZOV_WEAK int padmix_strip_grp(int kind, int number, uint64_t program, uint64_t track, int* range);
ZOV_WEAK knob_phys* padmix_kphys(int knob);
ZOV_WEAK void padmix_kshow(int knob, knob_takeover* record);
ZOV_WEAK float padmix_pickup(int knob);
ZOV_WEAK int padmix_arrow_key();
ZOV_API void padmix_mute_commit_job(void* data);

// Actions and debug words.
ZOV_API int padmix_claim(int code, int level, int slot, int id, uint64_t object, int pad,
                         uint32_t uid);
ZOV_WEAK void padmix_mode_log();
ZOV_WEAK void padmix_load(int id, int slot);
ZOV_WEAK void padmix_hide(int slot);
ZOV_WEAK void padmix_set(int slot, int param, int value);
ZOV_WEAK void padmix_params(int slot);
ZOV_WEAK void padmix_load_killeq(int slot);
ZOV_API void padmix_bus_automode();
ZOV_API int padmix_take_test(uint64_t target);
ZOV_API uint64_t padmix_cmd_target();

// Drawing.
ZOV_API void* padmix_draw_thread(void* unused);
ZOV_API double padmix_filter_response(const char* type, double w, double q);

// The insert list for an empty slot (target: the level's padmix_target), on the UI thread.
ZOV_API void padmix_build_insert_list(int level, int slot, const void* target);
// The REMOVE question's answer: 2 hides the effect, 3 deletes it.
ZOV_API void padmix_remove_answer(int answer);
// The effect page's UI-thread jobs: its model from the host effect, and its meters.
ZOV_API void padmix_meter_refresh(void* data);
ZOV_API void padmix_effect_page_refresh(void* data);
