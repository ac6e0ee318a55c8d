// What the mixer views call of other modules, in one table: the real functions by default (a
// module that is not linked leaves a null that the callers skip), a test's fakes otherwise.
#pragma once
#include "core/api.h"
#include "core/records.h"

#include <cstddef>

struct strip_services {
    // objects and screen state
    uint64_t (*project)();
    int (*drum_tracks)(uint64_t* tracks); // room for 16
    uint64_t (*master)();
    uint64_t (*submix)(int i);
    int (*submix_count)();
    uint64_t (*setter)();
    int (*param_takeover)();
    int (*fader_takeover)();
    // routes
    void (*route_name)(uint64_t object, int number, char* buf, size_t size);
    int (*route_options)(int include_track, route_pair* out, int capacity);
    float (*route_zone)(int include_track, uint64_t object);
    uint64_t (*route_record)(void* record, int type, int index);
    // tracks, names and mutes
    void (*track_short)(int number, char* buf, size_t size);
    uint32_t (*track_colour)(uint64_t track);
    uint32_t (*colour_scale)(uint32_t colour, float factor);
    int (*pad_label)(uint64_t track, uint64_t pad, int number, char* buf, size_t size);
    uint64_t (*track_of_program)(uint64_t program);
    int (*trk_muted)(uint64_t track);
    void (*trk_write)(uint64_t target, uint64_t track, int mute);
    void (*trk_link)(uint64_t target, uint64_t track, float state);
    int (*submix_group)(int n);
    // Pad Mix
    int (*strip_grp)(int kind, int number, uint64_t program, uint64_t track, int* range);
    knob_phys* (*kphys)(int knob);
    void (*kshow)(int knob, knob_takeover* record);
    float (*pickup)(int knob);
    int (*arrow_key)();
    void (*mutegrp)(int kind, int number, int value);
    void (*inserts)(int kind, int number);
    int (*fader_on)();
    int (*knobval_key)();
};

extern strip_services g_strip;

// Tests: replace the table (null puts the real functions back).
ZOV_API void strip_set_services_for_test(const strip_services* s);
