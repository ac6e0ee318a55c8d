/*
 * Builds a small imitation of the host in plain zeroed memory, so the track-edit modules can
 * follow their usual offsets and call host functions without the real program. SetUp resets the
 * shared model g, registers the f_ functions at the host's code offsets, links the objects
 * together and hands the s_ functions to the module as its services. The f_ functions edit the
 * fixture's track vector and the raw memory, and note in g what was asked; tests then compare
 * both. A change to the vector reaches the module only through relist, and TearDown detaches the
 * modules before it frees the memory.
 */
#include "fakeui.h"
#include "fixture.h"

#include "standin.h"

#include "core/padroute.h"
#include "files/sidecar.h"
#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"
#include "tracks/trkcolour.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

nt_model g;


namespace {

// Blocks stay allocated until TearDown, so the memory of a deleted track or a replaced list or
// name remains readable for the rest of the test.
std::vector<void*> g_blocks;
// The fakes are plain functions without a context argument, so they reach the running test's
// tracks through this pointer, which is valid only between SetUp and TearDown.
nt_fixture* g_fx;

void f_string(host_string* s, const char* t) {
    s->text = strdup(t);
    s->len = strlen(t);
}
void f_release(void* s) {
    free(static_cast<host_string*>(s)->text);
    static_cast<host_string*>(s)->text = nullptr;
}
host_undo_scope f_undo_begin(uint64_t history, const host_string* n, const host_string*) {
    g.groups.push_back(n->text);
    // The word at history + 456 is the nesting depth, and tests read it as 0 to prove that a group
    // was closed.
    put32(history + 456, get32(history + 456) + 1);
    return host_undo_scope{{history, 0, 0, 0}};
}
// Only the close that brings the depth back to 0 yields a new group number. With two nested groups
// the first close takes the depth from 2 to 1 and changes nothing, the second takes it to 0 and
// the first such group of a test becomes 0x1001.
void f_undo_end(host_undo_scope* s) {
    const uint64_t history = s->words[0];
    put32(history + 456, get32(history + 456) - 1);
    if (get32(history + 456) == 0) g.last_group = ++g.group_seq;
}
void f_rename(uint64_t, uint64_t track, const host_string* s) {
    g.renames.push_back(s->text);
    put_name(track + 2080, s->text);
}
// The caller passes the address of the name property at track + 2000, so the text lands at track +
// 2080, the same place f_rename writes. The separate record lets a test tell a property set from a
// rename.
void f_name_prop(uint64_t prop, const host_string* s) {
    g.props.push_back(s->text);
    put_name(prop - 2000 + 2080, s->text);
}
void f_bool(uint64_t prop, uint32_t v) {
    g.bools.push_back({prop, (int)v});
    put32(prop + 80, v); // value byte after the property
}
void f_set_param(uint64_t, uint64_t object, uint32_t, uint32_t id, float) {
    g.params.push_back({object, id});
}
void f_track_param(uint64_t, uint64_t track, uint32_t id, uint32_t, uint32_t, float) {
    g.params.push_back({track, id});
    // Parameter 256 clears the word at track + 648 whatever value was passed, so a test sees that
    // the call came but not which value it carried.
    if (id == 256) put32(track + 648, 0);
}
// The holder lies at track + 2824, so the colour goes to track + 2904 with the top byte forced to
// 0xff, as add_track stores it.
void f_colour_set(uint64_t holder, uint32_t c) {
    g.colour_sets.push_back(c);
    put32(holder - 2824 + 2904, 0xff000000u | c);
}
void f_reset(uint64_t, uint64_t, int32_t, int32_t) {}
void f_reset2(const uint64_t*, uint64_t, uint32_t) {}
// Finds a program by its track's current name. When two tracks share a name the first in list
// order wins, and an unknown name gives 0.
uint64_t f_lookup(uint64_t, const void* name) {
    const std::string n = get_name(reinterpret_cast<uint64_t>(name));
    for (uint64_t t : g_fx->tracks)
        if (get_name(t + 2080) == n) return get64(t + 3000);
    return 0;
}
// Reads the begin and end pointers that relist wrote at list + 96 and + 104, so the index is that
// of the last relist, or -1 for a track not in it.
int64_t f_pool_index(uint64_t list, uint64_t track) {
    const uint64_t b = get64(list + 96), e = get64(list + 104);
    for (uint64_t at = b; at < e; at += 8)
        if (get64(at) == track) return (int64_t)((at - b) / 8);
    return -1;
}
uint64_t f_dup(uint64_t, uint64_t, uint64_t, uint64_t source, uint32_t, uint32_t, uint64_t) {
    if (g.refuse_dup) return 1;
    auto& v = g_fx->tracks;
    auto it = std::find(v.begin(), v.end(), source);
    if (it == v.end()) return 2;
    // The position is taken as an index here because add_track appends to the same vector, which
    // may move its storage and leave the iterator dangling.
    const size_t at = (size_t)(it - v.begin()) + 1;
    const uint64_t t = g_fx->add_track(get_name(source + 2080) + " copy");
    // Copies the 128 words that f_pad_test reads, so the duplicate has the same pads in use as its
    // source. The colour is not copied; the new track has add_track's default.
    memcpy(reinterpret_cast<void*>(get64(t + 3000) + 0x3000),
           reinterpret_cast<void*>(get64(source + 3000) + 0x3000), 4 * 128);
    // add_track put the new track last, so it is taken off and inserted right behind its source:
    // duplicating the first of A, B, C gives A, A copy, B, C. The second relist is needed because
    // add_track published the old order.
    v.pop_back();
    v.insert(v.begin() + (long)at, t);
    g_fx->relist();
    put64(g.project + 320, t);
    return 0;
}
void f_delete(uint64_t, uint64_t* vec, uint64_t) {
    // The index is read before the vector may be emptied below, and only the first index in the
    // vector is used.
    const int64_t idx = *reinterpret_cast<const int64_t*>(vec[0]);
    g.delete_buffer = vec[0];
    // Clearing the three words imitates a host that takes the buffer over: the caller is left with
    // an empty vector, and the test frees the buffer recorded in delete_buffer.
    if (g.delete_moves) vec[0] = vec[1] = vec[2] = 0;
    auto& v = g_fx->tracks;
    if (idx < 0 || idx >= (int64_t)v.size()) return;
    v.erase(v.begin() + idx);
    g_fx->relist();
    put64(g.project + 320, v.empty() ? 0 : v[0]);
}
// The position counts in the list without the moved track. In A, B moving A to 1 leaves B, then
// inserts behind it and gives B, A; a position of at most size - 1 is therefore still a valid
// insert point after the erase.
void f_move(uint64_t, uint64_t track, int64_t pos) {
    auto& v = g_fx->tracks;
    auto it = std::find(v.begin(), v.end(), track);
    if (it == v.end() || pos < 0 || pos >= (int64_t)v.size()) return;
    v.erase(it);
    v.insert(v.begin() + pos, track);
    g_fx->relist();
}
uint32_t f_pad_test(uint64_t program, uint32_t pad) { return get32(program + 0x3000 + 4 * pad); }
uint32_t f_insert_count(uint64_t) { return 4; }
uint64_t f_insert_effect(uint64_t chain, uint32_t slot) { return get64(chain + 8 * slot); }
// Copies just the first two 32-bit words of the record, which are the type and index that s_route
// fills in.
void f_route_set(uint64_t holder, const void* r) {
    memcpy(reinterpret_cast<void*>(holder + 32), r, 8);
}

uint64_t s_project() { return g.project; }
uint64_t s_do50() { return g.app; }
uint64_t s_setter() { return g.setter; }
uint64_t s_eraser() { return g.eraser; }
int s_question() { return g.question; }
int s_popup(const char* t, const char* x) {
    const int r = standin_popup(t, x);
    if (r == 0) g.popups.push_back(standin_popups().back());
    return r;
}
uint64_t s_last_group(uint64_t) { return g.last_group; }
// A test's answer goes through the dialog, which closes before the module hears it.
void s_answer_open_question(int a) { standin_dialog_answer(a); }
int s_dialog_ask(const dialog_request* q) {
    standin_dialog_hold_other(g.dialog_is_open); // another module's question
    if (standin_dialog_ask(q) != 0) return -1;
    g.asks++;
    g.asked = *q;
    g.asked.answer = s_answer_open_question;
    // The struct copy above holds only the caller's pointers, so the texts are copied into
    // strings, with null stored as empty text.
    g.asked_title = q->title ? q->title : "";
    g.asked_line1 = q->line1 ? q->line1 : "";
    g.asked_line2 = q->line2 ? q->line2 : "";
    g.asked_line3 = q->line3 ? q->line3 : "";
    g.asked_b3_disabled = q->b3_disabled;
    g.asked_b3 = q->b3_label ? q->b3_label : "";
    return 0;
}
int s_dialog_open() {
    standin_dialog_hold_other(g.dialog_is_open);
    return standin_dialog_open();
}
void s_seen() { g.seen++; }
void s_rekey() { g.rekeys++; }
int s_klink(uint64_t) { return 1; }
void s_automode() { g.automode++; }
void s_drop(const char* t) { g.dropped.push_back(t); }
// Records the number of pads in the mask after both names: pads 5 and 9 set give "Kick>Track 3:2".
void s_copy(const char* a, const char* b, const sidecar_pad_mask* m) {
    g.copied.push_back(std::string(a) + ">" + b + ":" + std::to_string(__builtin_popcountll(m->w[0]) + __builtin_popcountll(m->w[1])));
}
int s_has_sample(uint64_t, int) { return g.has_sample; }
int s_ask_erase() { return g.ask_erase; }
int s_quick_add() { return g.quick_add; }
int64_t s_playhead(int* playing) {
    *playing = g.playing;
    return g.playhead;
}
uint64_t s_screen_object(uint64_t vt) { return vt == nt_off::song_vt ? g.song_screen : 0; }
int s_screen_shown(uint64_t vt) { return vt == nt_off::song_vt && g.song_shown; }
int s_other(uint64_t) { return 0; }
void s_button(uint64_t, int note, int vel) {
    g.stock_buttons.push_back(std::to_string(note) + "/" + std::to_string(vel));
}
int s_erase_held() { return g.erase_held; }
uint64_t s_parser() { return 0; }
uint64_t s_route(route_record* r, int type, int index) {
    memset(r, 0, 32);
    reinterpret_cast<int32_t*>(r)[0] = type;
    reinterpret_cast<int32_t*>(r)[1] = index;
    return 0;
}

} // namespace

uint64_t blk(size_t n) {
    void* p = calloc(1, n);
    g_blocks.push_back(p);
    return reinterpret_cast<uint64_t>(p);
}
void put64(uint64_t a, uint64_t v) { memcpy(reinterpret_cast<void*>(a), &v, 8); }
void put32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
uint64_t get64(uint64_t a) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<void*>(a), 8);
    return v;
}
uint32_t get32(uint64_t a) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
}
// Stores a pointer and a length 8 bytes later, the layout get_name reads. A rename allocates a new
// buffer and leaves the old text alive until TearDown.
void put_name(uint64_t at, const std::string& s) {
    char* t = static_cast<char*>(calloc(1, s.size() + 1));
    memcpy(t, s.data(), s.size());
    g_blocks.push_back(t);
    put64(at, reinterpret_cast<uint64_t>(t));
    put64(at + 8, s.size());
}
std::string get_name(uint64_t at) {
    const char* t = *reinterpret_cast<char**>(at);
    return t ? std::string(t, get64(at + 8)) : std::string();
}

fake_host& nt_fixture::host() {
    static fake_host fh = fakehost_create();
    return fh;
}

void nt_fixture::SetUp() {
    h = host();
    // A fresh model keeps records, switches and group numbers of the previous test out of this
    // one.
    g = nt_model{};
    fakeui_clear();
    g_fx = this;
    fakehost_fn(h, 0xff4f70, fakeui_post);
    fakehost_fn(h, 0xf535c0, f_string);
    fakehost_fn(h, 0xf0a290, f_release);
    fakehost_fn(h, 0x19d0520, f_undo_begin);
    fakehost_fn(h, 0x19cc6b0, f_undo_end);
    fakehost_fn(h, 0x1968020, f_set_param);
    fakehost_fn(h, 0x150b540, f_route_set);
    fakehost_fn(h, 0x2760d20, f_insert_count);
    fakehost_fn(h, 0x275ff40, f_insert_effect);
    fakehost_fn(h, 0x2867600, f_pad_test);
    fakehost_fn(h, nt_off::rename_track, f_rename);
    fakehost_fn(h, nt_off::name_prop_set, f_name_prop);
    fakehost_fn(h, nt_off::bool_prop_set, f_bool);
    fakehost_fn(h, nt_off::track_param, f_track_param);
    fakehost_fn(h, nt_off::prog_reset1, f_reset);
    fakehost_fn(h, nt_off::prog_reset2, f_reset2);
    fakehost_fn(h, nt_off::prog_lookup, f_lookup);
    fakehost_fn(h, nt_off::pool_index, f_pool_index);
    fakehost_fn(h, nt_off::dup_track, f_dup);
    fakehost_fn(h, nt_off::delete_tracks, f_delete);
    fakehost_fn(h, nt_off::move_track, f_move);
    fakehost_fn(h, k_trkcolour_setter_off, f_colour_set);
    hostcall_init(h.base);
    trkcolour_init(h.base);

    g.app = blk(512);
    g.project = blk(0x1400);
    g.list = blk(256);
    put64(g.app + 144, g.project);
    put64(g.project + 4744, g.list);
    put64(g.project + 4736, blk(64));
    padroute_test_set(h.base, nullptr);
    padroute_load_hook(g.app, 0, 0, 0, 0, 0, 0, 0);

    g.target = blk(256);
    g.ui_obj = blk(1024);
    put64(g.app + 320, g.ui_obj);
    put64(g.ui_obj + 952, g.target);
    put64(g.ui_obj + 960, blk(64));
    put64(g.target + 40, g.project);
    const uint64_t history = blk(512);
    put64(g.target + 96, history);
    // These slots get zeroed blocks so that a read through them finds memory instead of a null
    // pointer.
    for (int w : {8, 32, 48, 56, 112, 120, 136, 144}) put64(g.target + w, blk(64));
    const uint64_t seq = blk(2048);
    // The delete check accepts the object as the Sequencer only with this first word; a test swaps
    // it to see the delete refused.
    put64(seq, h.base + nt_off::sequencer_vt);
    put64(g.target + 80, seq);
    put64(seq + 1936, blk(256)); // the timeline, stopped
    g.setter = blk(64);
    put64(g.setter + 32, g.target);

    nt_services s{};
    s.project = s_project;
    s.do50 = s_do50;
    s.setter = s_setter;
    s.eraser = s_eraser;
    s.question = s_question;
    s.popup = s_popup;
    s.last_group = s_last_group;
    s.dialog_ask = s_dialog_ask;
    s.dialog_open = s_dialog_open;
    s.seen_update = s_seen;
    s.seen_rekey = s_rekey;
    s.klink_ok = s_klink;
    s.bus_automode = s_automode;
    s.padname_drop = s_drop;
    s.padname_copy = s_copy;
    s.pad_has_sample = s_has_sample;
    s.ask_erase_pad = s_ask_erase;
    s.song_quick_add = s_quick_add;
    s.playhead = s_playhead;
    s.screen_object = s_screen_object;
    s.screen_shown = s_screen_shown;
    s.other_screen = s_other;
    s.button_to_stock = s_button;
    s.erase_held = s_erase_held;
    s.parser = s_parser;
    s.route = s_route;
    standin_dialog_reset();
    standin_popup_reset();
    newtrack_set_services_for_test(&s);
    newtrack_test_start(h.base, 1);
    // Cleared last, so a test's log holds nothing from the start-up above.
    log_clear();
}

void nt_fixture::TearDown() {
    newtrack_test_start(0, 0);
    newtrack_set_services_for_test(nullptr);
    padroute_test_set(0, nullptr);
    trkcolour_init(0);
    hostcall_init(0);
    for (void* b : g_blocks) free(b);
    g_blocks.clear();
    g_fx = nullptr;
}

// Publishes the vector as a new pointer array at both places in the list object. The spare element
// keeps the block non-empty when there are no tracks, in which case begin equals end.
void nt_fixture::relist() {
    const uint64_t arr = blk(8 * (tracks.size() + 1));
    for (size_t i = 0; i < tracks.size(); i++) put64(arr + 8 * i, tracks[i]);
    for (int o : {96, 224}) {
        put64(g.list + o, arr);
        put64(g.list + o + 8, arr + 8 * tracks.size());
    }
}

// Appends a track with its drum program and 128 pads, and relists. The name is stored in both
// track and program, but the rename fakes change only the track's copy.
uint64_t nt_fixture::add_track(const std::string& name, uint32_t colour) {
    const uint64_t t = blk(0xc00);
    const uint64_t prog = blk(0x3400);
    put64(prog, h.base + nt_off::drum_vt);
    put64(t + 3000, prog);
    put32(t + 2904, 0xff000000u | colour);
    put_name(t + 2080, name);
    put_name(prog + 3528, name);
    const uint64_t pads = blk(128 * 8);
    for (int i = 0; i < 128; i++) {
        const uint64_t p = blk(0x2400);
        put32(p + 1264, 2); // Out Master
        put64(pads + 8 * i, p);
        put32(prog + 4776 + 4 * i, (uint32_t)-1);
    }
    put64(prog + 10248, pads);
    put64(prog + 10256, pads + 128 * 8);
    put64(prog + 2440, blk(64)); // an empty insert chain
    tracks.push_back(t);
    relist();
    return t;
}

// The pad must be 0 to 127, the size of the pointer array add_track builds.
uint64_t nt_fixture::pad_of(uint64_t t, int pad) {
    return get64(get64(program_of(t) + 10248) + 8 * pad);
}

std::vector<std::string> nt_fixture::names() {
    std::vector<std::string> v;
    for (uint64_t t : tracks) v.push_back(name_of(t));
    return v;
}

// Edits made through the module's post functions take effect only when a test calls this.
void nt_fixture::run_jobs() {
    fakeui_run();
}
