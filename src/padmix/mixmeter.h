// The model behind the channel and pad mixer views: which strips they show, the host meters they
// borrow, a published copy of every strip, and the changes the views ask of the host.
#pragma once
#include "core/api.h"

constexpr int k_strips_max = 128;

// One strip as the views see it.
struct mixer_strip {
    int32_t kind;   // 0 track, 1 submix, 2 master, 3 pad
    int32_t number; // track 1-16, submix 1-8, master 0, pad 0-127
    char label[8];
    char name[24];
    uint32_t colour;
    float volume; // 0..1, -1 when the host value lies outside
    float gain;
    float pan; // 0..1, -1 when the host value lies outside
    float peak_l, peak_r;
    float hold_l, hold_r;
    int32_t muted;
    int32_t soloed;
    int32_t dimmed;
    int32_t has_mute;
    int32_t has_solo;
    char output[12];
    float zone;
    int32_t group;
    int32_t range;
};

struct strip_snapshot {
    int32_t view;  // 0 none, 1 channel mixer, 2 pad mixer
    int32_t count; // 0-128
    int32_t mark;  // the current track's or the selected pad's strip, -1 none
    mixer_strip strips[k_strips_max];
};

ZOV_WEAK void mixmeter_init(uint64_t base);
ZOV_WEAK void mixmeter_tick(int view);
ZOV_API void mixmeter_snapshot(strip_snapshot* out);
ZOV_API void mixmeter_action(int kind, int number, int type, int value);
