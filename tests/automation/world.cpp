/*
 * Stands in for the host while the automation modules run: world_setup puts the fakes below at the
 * offsets the modules call, and they all work on the single world behind g_w. Event edits change
 * real trees, parameter writes go to a map, and several fakes also log their calls as text for
 * tests to compare. Jobs the modules post wait until run_ui. world_setup has to come before any
 * other use, and world_teardown frees everything the world handed out.
 */
#include "fakeui.h"
#include "world.h"

#include "core/hostcall.h"
#include "core/padroute.h"
#include "stepedit/autoseq.h"

#include <cstdlib>

namespace {
// Null outside setup and teardown. Some of the neighbour functions below check for that; W() does
// not.
world* g_w;

struct edit_result {
    uint64_t command, block;
};

float f_getter(uint64_t program, uint32_t target, uint32_t param) {
    auto it = W().params.find({program, target, param});
    return it == W().params.end() ? 0.0f : it->second;
}
automate_event f_make(int64_t tick, uint32_t param, uint32_t target, float value) {
    return auto_ev(tick, target, param, value);
}
void f_insert(void* set, const automate_event* ev) { static_cast<event_tree*>(set)->insert(*ev); }
void f_free(void* set, uint64_t) { static_cast<event_tree*>(set)->clear(); }
// The trees order by tick alone, so events sharing a tick are told apart by all their bytes.
bool same(const automate_event& a, const automate_event& b) { return memcmp(&a, &b, 56) == 0; }
// The call is counted and its sets are copied before the failure check, so a test can see what a
// failed edit asked for. A failed edit returns zeros and leaves the list as it was.
edit_result f_edit(uint64_t writer, uint64_t list, void* rm, void* add, void* third,
                   const host_string* name, const host_string* name2, int mode, int flag) {
    world& w = W();
    w.edits++;
    w.last_name = name->text;
    w.last_removed.assign(static_cast<event_tree*>(rm)->begin(), static_cast<event_tree*>(rm)->end());
    w.last_added.assign(static_cast<event_tree*>(add)->begin(), static_cast<event_tree*>(add)->end());
    w.calls.push_back("edit mode=" + std::to_string(mode) + " flag=" + std::to_string(flag) +
                      " third=" + std::to_string(static_cast<event_tree*>(third)->size()) +
                      " name2=" + name2->text);
    if (w.edit_fails || writer != w.writer) return {0, 0};
    auto* l = reinterpret_cast<host_list*>(list);
    // Each removed event takes out one identical copy at most, and one that has no match is passed
    // over. The break is needed because the erase ends the iterator's life.
    for (const automate_event& r : w.last_removed)
        for (auto it = l->tree.begin(); it != l->tree.end(); ++it)
            if (same(*it, r)) {
                l->tree.erase(it);
                break;
            }
    // Additions follow removals, so an event that is in both sets ends up in the list.
    for (const automate_event& a : w.last_added) l->tree.insert(a);
    // Marker values, not pointers; f_release logs 1 when it is given this same block.
    return {0xc0de, 0xb10c};
}
void f_release(uint64_t block) { W().calls.push_back("release " + std::to_string(block == 0xb10c)); }
void f_smake(host_string* s, const char* text) {
    memset(s, 0, sizeof *s);
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_sfree(host_string* s) {
    free(s->text);
    s->text = nullptr;
}
// Param 7 is stored under target 257 whatever target was given, the key new_program uses for the
// volume. Target 3 with param 7 thus lands on (program, 257, 7).
void f_set_param(uint64_t writer, uint64_t program, uint32_t target, uint32_t param, float v) {
    W().calls.push_back("set_param w=" + std::to_string(writer == W().writer) + " t=" +
                        std::to_string(target) + " p=" + std::to_string(param) + " v=" +
                        std::to_string(v));
    W().params[{program, target == 257 || param == 7 ? 257u : target, param}] = v;
}
// Keeps the target as given, unlike f_set_param, and for param 7 also writes the program's own
// volume field at 2424.
void f_direct(uint64_t program, uint32_t target, uint32_t param, float v) {
    W().calls.push_back("direct t=" + std::to_string(target) + " p=" + std::to_string(param) +
                        " v=" + std::to_string(v));
    W().params[{program, target, param}] = v;
    if (param == 7) putf(program + 2424, v);
}
// A pair that world::list has not yet created gives 0; the lookup makes no list.
uint64_t f_list(uint64_t seq, uint64_t track, int) {
    auto it = W().list_of.find({seq, track});
    return it == W().list_of.end() ? 0 : addr(it->second);
}
uint64_t f_seq_at(uint64_t, int j) {
    return j >= 0 && j < (int)W().seqs.size() ? W().seqs[(size_t)j] : 0;
}
} // namespace

// The kind is in the low byte and the anchor flag is 0x100, so an anchor has type 0x102. lane
// masks the low byte and returns both sorts.
automate_event auto_ev(int64_t tick, uint32_t target, uint32_t param, float value, bool anchor) {
    automate_event e{};
    e.tick = tick;
    e.type = 2 | (anchor ? 0x100 : 0);
    e.target = target;
    e.value = value;
    e.param = param;
    return e;
}
automate_event note_ev(int64_t tick, int note) {
    automate_event e{};
    e.tick = tick;
    e.type = 3;
    e.target = (uint32_t)note;
    return e;
}

std::vector<automate_event> lane(host_list* l, uint32_t target, uint32_t param) {
    std::vector<automate_event> out;
    for (const automate_event& e : l->tree)
        if ((e.type & 0xff) == 2 && e.target == target && e.param == param) out.push_back(e);
    return out;
}

world& W() { return *g_w; }

uint64_t world::block(size_t n) {
    void* p = calloc(1, n);
    blocks.push_back(p);
    return addr(p);
}
// The volume goes into the field and the parameter map, so both ways of reading it agree at the
// start. Pads map to notes from 36 up and wrap at 128: pad 91 is note 127, pad 92 is note 0.
uint64_t world::new_program(float volume) {
    const uint64_t p = block(12000);
    putf(p + 2424, volume);
    params[{p, 257, 7}] = volume;
    for (int pad = 0; pad < 128; pad++) put32(p + 4776 + 4 * (uint64_t)pad, (uint32_t)(36 + pad) & 127);
    return p;
}
// The name buffer is 64 bytes, so a name may have at most 63 characters. Creation order is the
// order padroute_drum_tracks reports.
uint64_t world::new_track(uint64_t program, const char* name) {
    const uint64_t t = block(3100);
    put64(t + 3000, program);
    char* n = static_cast<char*>(calloc(1, 64));
    blocks.push_back(n);
    strcpy(n, name);
    put64(t + 2080, addr(n));
    tracks.push_back(t);
    return t;
}
uint64_t world::new_sequence(int64_t length) {
    const uint64_t s = block(1000);
    memcpy(reinterpret_cast<void*>(s + 840), &length, 8);
    seqs.push_back(s);
    return s;
}
// Creates the list on first request and returns the same one for that pair afterwards; the world
// owns it.
host_list* world::list(uint64_t sequence, uint64_t track) {
    auto it = list_of.find({sequence, track});
    if (it != list_of.end()) return it->second;
    auto* l = new host_list{};
    lists.push_back(l);
    list_of[{sequence, track}] = l;
    return l;
}
void world::run_ui() {
    fakeui_run();
}

// The neighbours the modules ask, answered from the world.
extern "C" uint64_t padroute_project() { return g_w ? g_w->project : 0; }
extern "C" int padroute_drum_tracks(uint64_t out[k_drum_tracks_max]) {
    if (!g_w) return 0;
    int n = 0;
    for (uint64_t t : g_w->tracks)
        if (n < k_drum_tracks_max) out[n++] = t;
    return n;
}
extern "C" uint64_t context_stepedit_object() { return g_w ? g_w->ctl : 0; }
extern "C" float padmix_track_get(uint64_t, int slot, int index) {
    return slot >= 0 && slot < 4 && index == 12 ? g_w->insert_param[slot] : -1.0f;
}
extern "C" void padmix_track_set(uint64_t, int slot, int index, float value) {
    g_w->calls.push_back("padmix_set " + std::to_string(slot) + " " + std::to_string(index) + " " +
                         std::to_string(value));
    if (slot >= 0 && slot < 4) g_w->insert_param[slot] = value;
}
extern "C" uint64_t padmix_track_fx(uint64_t, int slot) {
    return slot >= 0 && slot < 4 ? g_w->insert_fx[slot] : 0;
}

// g_w is set first because the fakes and helpers reach the world through it.
void world_setup() {
    g_w = new world;
    fakeui_clear();
    world& w = *g_w;
    w.h = fakehost_create();
    const fake_host& h = w.h;
    fakehost_fn(h, 0xff4f70, fakeui_post);
    fakehost_fn(h, automate_off::getter, f_getter);
    fakehost_fn(h, automate_off::make_event, f_make);
    fakehost_fn(h, automate_off::set_insert, f_insert);
    fakehost_fn(h, automate_off::set_free, f_free);
    fakehost_fn(h, automate_off::edit_events, f_edit);
    fakehost_fn(h, automate_off::release_block, f_release);
    fakehost_fn(h, automate_off::string_make, f_smake);
    fakehost_fn(h, automate_off::string_free, f_sfree);
    fakehost_fn(h, automate_off::set_param, f_set_param);
    fakehost_fn(h, automate_off::direct_write, f_direct);
    fakehost_fn(h, automate_off::track_list, f_list);
    fakehost_fn(h, autoseq_off::sequence_at, f_seq_at);
    hostcall_init(h.base);
    w.project = w.block(5000);
    w.ctl = w.block(1000);
    w.writer = w.block(200);
    put64(w.ctl + 576, w.writer);
    // This becomes sequence 0 and the project's current one; its length of 3840 is repeated at ctl
    // + 144.
    w.seq = w.new_sequence(3840);
    put64(w.project + 456, w.seq);
    int64_t len = 3840;
    memcpy(reinterpret_cast<void*>(w.ctl + 144), &len, 8);
    // Distinct non-zero markers for the four slots, 0xf00 to 0x1200, not real objects.
    for (int i = 0; i < 4; i++) w.insert_fx[i] = 0xf00 + (uint64_t)i * 0x100;
}

// g_w is cleared first, so the neighbours that check it answer 0 from here on. Lists need delete
// for their trees, while blocks came from calloc and need free.
void world_teardown() {
    world* w = g_w;
    g_w = nullptr;
    hostcall_init(0);
    for (host_list* l : w->lists) delete l;
    for (void* p : w->blocks) free(p);
    fakehost_destroy(w->h);
    delete w;
}
