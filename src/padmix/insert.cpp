// Insert slots 0-3 of a program's chain: find, free, load, read, write and copy, through the
// host's insert calls and its set-parameter command.
#include "padmix/insert.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/context.h"
#include "effects/fxdump.h"
#include "effects/knobfx.h"

#include <cstring>


namespace {

// Zero selects the real host base; tests set their fake image here.
uint64_t g_test_base;
insert_peers g_peers;
// The host's insert commands go through X+0x90; where it left nothing they get this block. The
// host may write through it, so it is writable storage of its own.
alignas(16) uint8_t klink_zero_block[512] = {};

using count_fn = int (*)(uint64_t);
using get_fn = float (*)(uint64_t, int);
using set_fn = void (*)(uint64_t, int, float);

uint64_t base() { return g_test_base ? g_test_base : zov_host_base(); }
// One pointer-sized word, and whether it was read at all (a failed read is not a zero word).
bool read_word(uint64_t addr, uint64_t& out) {
    // Addresses up to the null limit count as failed without being tried.
    return addr > k_peek_null_limit && zov_peek_mem(addr, &out, 8) == 0;
}
uint64_t setter() {
    if (g_peers.setter) return g_peers.setter();
    return context_setter_object();
}
// Without a peer or a linked knobfx_list_insert this does nothing, and the load goes on
// unbracketed.
void list_insert(int flag) {
    if (g_peers.list_insert) g_peers.list_insert(flag);
    else if (knobfx_list_insert) knobfx_list_insert(flag);
}

// The kind of a program is told by its vtable, relative to the base in use.
bool is_drum(uint64_t program) {
    return program && zov_peek_ptr(program) == base() + insert_off::drum_program_vt;
}
bool is_bus(uint64_t program) {
    return program && zov_peek_ptr(program) == base() + insert_off::bus_program_vt;
}
// The chain offset is read only after the vtable matches; for another kind of object the result is
// 0.
uint64_t drum_chain(uint64_t program) {
    return is_drum(program) ? zov_peek_ptr(program + insert_off::chain) : 0;
}
// Bit 0 of the chain's flags. A failed read counts as off.
bool all_on(uint64_t chain) { return zov_peek_u32(chain + insert_off::chain_flags, 0) & 1; }
uint64_t slot_fx(uint64_t chain, int slot) {
    return g_hc.insert_effect ? g_hc.insert_effect(chain, (uint32_t)slot) : 0;
}
// `off` is in bytes, so 48 is the seventh vtable entry. Gives 0 for a null effect or an unreadable
// vtable, which callers turn into their own fallback.
uint64_t method(uint64_t effect, uint64_t off) {
    const uint64_t vt = effect ? zov_peek_ptr(effect) : 0;
    return vt ? zov_peek_ptr(vt + off) : 0;
}
// Does nothing when the host call was not resolved and reports no status, so callers that need
// certainty read the slot back.
void send(uint64_t target, uint64_t object, uint32_t id, float value) {
    if (g_hc.set_param) g_hc.set_param(target, object, fx_param::program_pad, id, value);
}
void ensure_all_on(uint64_t target, uint64_t program, uint64_t chain) {
    if (all_on(chain)) return;
    send(target, program, fx_param::all_on, 1.0f);
    zov_log("padmix: all inserts were off on %p -- turned on\n", (void*)program);
}
// The slot is part of the parameter id and the effect id travels as the float value. The closing
// list_insert(0) must follow each opening one.
void load_bracketed(uint64_t target, uint64_t program, int slot, uint32_t id) {
    list_insert(1);
    send(target, program, fx_param::load + (uint32_t)slot, (float)id);
    list_insert(0);
}
// 0 stands for an effect that can't be resolved, also when fxdump_effect_id is not linked.
uint32_t effect_id(uint32_t uid) {
    if (g_peers.effect_id) return g_peers.effect_id(base(), uid);
    return fxdump_effect_id ? fxdump_effect_id(base(), uid) : 0;
}

// The effect in a slot of a drum program's chain when program, chain and slot are valid.
uint64_t track_slot_fx(uint64_t program, int slot) {
    const uint64_t chain = drum_chain(program);
    if (!chain || slot < 0 || slot >= padmix_chain_slots(chain)) return 0;
    return slot_fx(chain, slot);
}

// Reads the descriptor by value and gives back its strings; fills uid and, when asked, the name.
uint32_t descriptor(uint64_t effect, char* name, size_t size) {
    if (name && size) name[0] = 0;
    const uint64_t fn = method(effect, 48);
    if (!fn) return 0;
    // Zeroed first, so a field the host leaves unwritten reads as 0 or null. The uid is taken from
    // offset 72 and the name pointer from offset 0.
    alignas(16) uint8_t record[512];
    memset(record, 0, sizeof record);
    zov_call_sret(fn, record, effect);
    uint32_t uid;
    memcpy(&uid, record + 72, 4);
    if (name && size) {
        uint64_t text;
        memcpy(&text, record, 8);
        char buf[64] = {};
        // The text may be shorter than the buffer: read what lies before a fault, byte-wise at the end.
        size_t n = 0;
        if (text > k_peek_null_limit) {
            // Both limits leave room for the terminator: with a size of 12 at most 11 characters
            // are read.
            while (n + 1 < sizeof buf && n + 1 < size) {
                char c;
                if (zov_peek_mem(text + n, &c, 1) != 0 || !c) break;
                buf[n++] = c;
            }
        }
        memcpy(name, buf, n);
        name[n] = 0;
    }
    // Gives back the seven words at offsets 0 to 48. This has to come after the name is copied,
    // since the text belongs to one of them.
    if (g_hc.release)
        for (int i = 0; i < 7; i++) g_hc.release(record + 8 * i);
    return uid;
}

} // namespace

void insert_base_for_test(uint64_t b) { g_test_base = b; }
void insert_peers_for_test(const insert_peers* peers) { g_peers = peers ? *peers : insert_peers{}; }
uint32_t padmix_effect_id(uint32_t uid) { return effect_id(uid); }
const void* insert_zero_block() { return klink_zero_block; }

// Clamped to 0..k_insert_slots, and 0 when the host call is missing, so loops over the slots
// simply don't run.
int padmix_chain_slots(uint64_t chain) {
    if (!chain || !g_hc.insert_count) return 0;
    const int n = (int)(int32_t)g_hc.insert_count(chain);
    return n < 0 ? 0 : n > k_insert_slots ? k_insert_slots : n;
}

int padmix_fx_count(uint64_t effect) {
    const uint64_t fn = method(effect, 96);
    return fn ? reinterpret_cast<count_fn>(fn)(effect) : 0;
}

// Passes the index on unchecked; padmix_track_get compares it with the count first. -1 means the
// effect has no such method to call.
float padmix_fx_get(uint64_t effect, int index) {
    const uint64_t fn = method(effect, 128);
    return fn ? reinterpret_cast<get_fn>(fn)(effect, index) : -1.0f;
}

void padmix_fx_set(uint64_t effect, int index, float value) {
    const uint64_t fn = method(effect, 320);
    if (fn) reinterpret_cast<set_fn>(fn)(effect, index, value);
}

// Default when no other definition takes its place: no name, an empty text and 0.
ZOV_REPLACEABLE int padmix_param_name(uint64_t, int, char* out, size_t size) {
    if (out && size) out[0] = 0;
    return 0;
}
ZOV_REPLACEABLE int padmix_param_text(uint64_t, int, char* out, size_t size) {
    if (out && size) out[0] = 0;
    return 0;
}
ZOV_REPLACEABLE int padmix_param_steps(uint64_t, int) { return -1; }

uint32_t padmix_fx_uid(uint64_t effect) { return descriptor(effect, nullptr, 0); }

// Returns 1 only for a non-empty name. A null effect leaves the buffer empty.
int padmix_fx_name(uint64_t effect, char* out, size_t size) {
    descriptor(effect, out, size);
    return out && size && out[0];
}

// Accepts the setter only if its vtable matches and its two pointers agree: the target at +32 must
// hold at +96 the same object as the setter's +40. Otherwise 0, which makes the callers refuse
// their command.
uint64_t padmix_param_target() {
    const uint64_t s = setter();
    if (!s || zov_peek_ptr(s) != base() + insert_off::setter_vt) return 0;
    const uint64_t t = zov_peek_ptr(s + 32);
    const uint64_t p = zov_peek_ptr(s + 40);
    if (!t || !p || zov_peek_ptr(t + 96) != p) return 0;
    return t;
}

// Must succeed before an insert is loaded. X and the project object have to name the same non-null
// owner, and the word at X+0x90 has to be readable. If that word is null it is set to the zero
// block; a value already there is kept, so repeated calls are harmless.
int padmix_klink_ok(uint64_t target) {
    if (!target) return 0;
    const uint64_t x = zov_peek_ptr(target + 112);
    const uint64_t p = zov_peek_ptr(target + 40);
    // Two failed reads would compare equal: only words that were really read, and non-null, match.
    uint64_t owner = 0, project_owner = 0, held = 0;
    if (zov_peek_ptr(target) != base() + insert_off::target_vt || !x || !p ||
        !read_word(x + 152, owner) || !read_word(p + 4744, project_owner) || !owner ||
        owner != project_owner || !read_word(x + 144, held)) {
        zov_log("padmix: Knob Link X check failed (X %p) -- insert command refused\n", (void*)x);
        return 0;
    }
    const uint64_t zero = (uint64_t)klink_zero_block;
    if (held == zero) return 1;
    if (held) {
        zov_log("padmix: Knob Link X+0x90 already %p -- left as is\n", (void*)held);
        return 1;
    }
    // 144 is the 0x90 of the log. The block is static, so the pointer stays valid after this call
    // returns.
    memcpy(reinterpret_cast<void*>(x + 144), &zero, 8);
    zov_log("padmix: Knob Link fix: X %p +0x90 -> zero block\n", (void*)x);
    return 1;
}

// Matches by effect id, not uid, and returns the first slot from 0 upward, or -1.
int padmix_track_find(uint64_t program, int id) {
    const uint64_t chain = drum_chain(program);
    if (!chain) return -1;
    for (int slot = 0; slot < padmix_chain_slots(chain); slot++) {
        const uint64_t fx = slot_fx(chain, slot);
        if (fx && (int)effect_id(padmix_fx_uid(fx)) == id) return slot;
    }
    return -1;
}

// Searches from the top down: with slots 0 and 3 taken out of four it returns 2. -1 means a full
// chain or a program that is not a drum program.
int padmix_track_free(uint64_t program) {
    const uint64_t chain = drum_chain(program);
    if (!chain) return -1;
    for (int slot = padmix_chain_slots(chain) - 1; slot >= 0; slot--)
        if (!slot_fx(chain, slot)) return slot;
    return -1;
}

int padmix_track_inserts_on(uint64_t program) {
    const uint64_t target = padmix_param_target();
    const uint64_t chain = drum_chain(program);
    if (!target || !chain) return 0;
    ensure_all_on(target, program, chain);
    return 1;
}

// A negative slot asks for the highest free one; an explicit slot is not tested for being empty.
// Returns the slot counted from 0, or -1, while the log counts from 1.
int padmix_track_add(uint64_t program, int id, int slot) {
    const uint64_t target = padmix_param_target();
    const uint64_t chain = drum_chain(program);
    if (slot < 0) slot = chain ? padmix_track_free(program) : -1;
    // padmix_klink_ok comes last because it may write to the host, so it runs only when the other
    // conditions hold.
    if (!target || !chain || slot < 0 || slot >= padmix_chain_slots(chain) ||
        !padmix_klink_ok(target)) {
        zov_log("padmix: track add id %d refused (cf %p, slot %d)\n", id, (void*)target,
                slot < 0 ? 0 : slot + 1);
        return -1;
    }
    // The chain's main switch is turned on before the load if it was off.
    ensure_all_on(target, program, chain);
    load_bracketed(target, program, slot, (uint32_t)id);
    // The load command returns no status, so the slot itself is asked whether an effect arrived.
    if (!slot_fx(chain, slot)) {
        zov_log("padmix: track add id %d: no effect in slot %d after the load\n", id, slot + 1);
        return -1;
    }
    zov_log("padmix: track %p slot %d := effect id %d (Automate), param 12 = %.4f\n",
            (void*)program, slot + 1, id, (double)padmix_track_get(program, slot, 12));
    return slot;
}

// -1 stands for an empty slot, a program that is not a drum program, or an index outside the
// effect's count.
float padmix_track_get(uint64_t program, int slot, int index) {
    const uint64_t fx = track_slot_fx(program, slot);
    if (!fx || index < 0 || index >= padmix_fx_count(fx)) return -1.0f;
    return padmix_fx_get(fx, index);
}

// Writes through the effect's own method, not the host's parameter command that padmix_slot_copy
// uses. Invalid slots and indexes are ignored.
void padmix_track_set(uint64_t program, int slot, int index, float value) {
    const uint64_t fx = track_slot_fx(program, slot);
    if (!fx || index < 0 || index >= padmix_fx_count(fx)) return;
    padmix_fx_set(fx, index, value);
}

uint64_t padmix_track_fx(uint64_t program, int slot) { return track_slot_fx(program, slot); }

// Copies into the same slot number of a drum or bus program, and only if that slot is empty.
// Effect, parameters and enable state go across as host commands; `flag` sets the destination
// chain's main switch. Returns 0 on success and -1 on failure.
int padmix_slot_copy(uint64_t source_chain, int slot, uint64_t destination, int flag) {
    const uint64_t target = padmix_param_target();
    const uint64_t dchain = is_drum(destination) || is_bus(destination)
                                ? zov_peek_ptr(destination + insert_off::chain)
                                : 0;
    uint64_t fx = 0;
    uint32_t uid = 0, id = 0;
    // The source is looked up in stages, each only when the one before succeeded, so a slot out of
    // range is not passed to the host.
    bool ok = source_chain && slot >= 0 && slot < padmix_chain_slots(source_chain);
    if (ok) fx = slot_fx(source_chain, slot);
    if (fx) uid = padmix_fx_uid(fx);
    if (uid && target) id = effect_id(uid);
    ok = ok && fx && uid && target && id && dchain && slot < padmix_chain_slots(dchain) &&
         !slot_fx(dchain, slot) && padmix_klink_ok(target);
    if (!ok) {
        zov_log("padmix: slot copy slot %d -> %p refused (cf %p fx %p id %d ins %p)\n", slot + 1,
                (void*)destination, (void*)target, (void*)fx, (int)id, (void*)dchain);
        return -1;
    }
    // Sent only when the switch differs from the wanted state.
    if (all_on(dchain) != (flag != 0)) send(target, destination, fx_param::all_on, flag ? 1.0f : 0.0f);
    load_bracketed(target, destination, slot, id);
    const uint64_t copy = slot_fx(dchain, slot);
    // The copy is a new object, so it is recognised by its uid. Stopping here keeps the parameters
    // of one effect from being sent to another.
    if (!copy || padmix_fx_uid(copy) != uid) {
        zov_log("padmix: slot copy: no effect uid 0x%x in %p slot %d after the load\n", uid,
                (void*)destination, slot + 1);
        return -1;
    }
    const int count = padmix_fx_count(fx);
    // Each slot has a block of 4096 parameter ids: slot 2, parameter 5 is param + 8197. Values
    // come from the source effect, which stays unchanged.
    for (int i = 0; i < count; i++)
        send(target, destination, fx_param::param + (uint32_t)slot * 4096 + (uint32_t)i,
             padmix_fx_get(fx, i));
    // Bit 0 is the enable state. If the host call is missing, the copy ends up disabled.
    const int enable = g_hc.insert_enabled ? (int)(g_hc.insert_enabled(source_chain, (uint32_t)slot) & 1) : 0;
    send(target, destination, fx_param::enable + (uint32_t)slot, enable ? 1.0f : 0.0f);
    zov_log("padmix: slot %d (id %d) -> %p: %d params, enable %d, all on %d\n", slot + 1, (int)id,
            (void*)destination, count, enable, flag);
    return 0;
}
