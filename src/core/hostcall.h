// Host functions that several modules call, as typed pointers (base plus a fixed offset each).
#pragma once
#include "core/api.h"

struct ui_job;

namespace host_off {
constexpr uint64_t set_param = 0x1968020;
constexpr uint64_t undo_begin = 0x19d0520;
constexpr uint64_t undo_end = 0x19cc6b0;
constexpr uint64_t string_assign = 0xf535c0;
constexpr uint64_t release = 0xf0a290;
constexpr uint64_t route_set = 0x150b540;
constexpr uint64_t mode_switch = 0x1c0e5c0;
constexpr uint64_t mode_return = 0x1c0d690;
constexpr uint64_t select_pad_fn = 0x28f9d60;
constexpr uint64_t insert_count = 0x2760d20;
constexpr uint64_t insert_effect = 0x275ff40;
constexpr uint64_t insert_enabled = 0x27608d0;
constexpr uint64_t pad_test = 0x2867600;
constexpr uint64_t pad_param = 0x28c6510;
} // namespace host_off

// A host string: it begins with a pointer to its characters; the rest is the host's business.
struct host_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
};

// The group scope the host's undo begin gives back; ended with undo_end.
struct host_undo_scope {
    uint64_t words[4];
};

using host_ui_post_fn = void (*)(const ui_job* job);
using host_set_param_fn = void (*)(uint64_t target, uint64_t object, uint32_t pad, uint32_t id,
                                   float value);
using host_undo_begin_fn = host_undo_scope (*)(uint64_t history, const host_string* name,
                                               const host_string* detail);
using host_undo_end_fn = void (*)(host_undo_scope* scope);
using host_string_assign_fn = void (*)(host_string* dst, const char* text);
using host_release_fn = void (*)(void* value);
using host_route_set_fn = void (*)(uint64_t holder, const void* route_record);
using host_mode_fn = void (*)(uint64_t manager, uint32_t mode);
using host_select_pad_fn = void (*)(uint64_t program_context, uint32_t pad);
using host_insert_count_fn = uint32_t (*)(uint64_t chain);
using host_insert_effect_fn = uint64_t (*)(uint64_t chain, uint32_t slot);
using host_insert_enabled_fn = uint32_t (*)(uint64_t chain, uint32_t slot);
using host_pad_test_fn = uint32_t (*)(uint64_t program, uint32_t pad);
using host_pad_param_fn = float (*)(uint64_t program, uint32_t pad, uint32_t id);
using host_new_fn = void* (*)(size_t);
using host_delete_fn = void (*)(void*, size_t);

struct host_calls {
    host_ui_post_fn ui_post;
    host_set_param_fn set_param;
    host_undo_begin_fn undo_begin;
    host_undo_end_fn undo_end;
    host_string_assign_fn string_assign;
    host_release_fn release;
    host_route_set_fn route_set;
    host_mode_fn mode_switch;
    host_mode_fn mode_return;
    host_select_pad_fn select_pad;
    host_insert_count_fn insert_count;
    host_insert_effect_fn insert_effect;
    host_insert_enabled_fn insert_enabled;
    host_pad_test_fn pad_test;
    host_pad_param_fn pad_param;
    host_new_fn op_new;       // the host's operator new, found by name in the process
    host_delete_fn op_delete; // and its operator delete
};
extern host_calls g_hc;

// Fills g_hc from the host base (null pointers everywhere for base 0).
void hostcall_init(uint64_t base);

// Makes a host string from text with the host's own function; release it with hostcall_string_free.
void hostcall_string_make(host_string* s, const char* text);
void hostcall_string_free(host_string* s);

// The pad parameter that holds a pad's mute group (its value is the group / 32).
constexpr uint32_t k_param_mute_group = 1097;
// A pad's mute group, 0 (off) to 32; 0 when it cannot be read.
int hostcall_mute_group(uint64_t program, int pad);
// The slots 0-7 of an insert chain that hold an effect, as bits; 0 for a null chain.
uint32_t hostcall_inserts_used(uint64_t chain);
