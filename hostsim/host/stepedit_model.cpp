// The host's Step Edit as the step screen's jobs reach it: a project of drum tracks whose
// programs play notes 36-51 on pads 1-16, one sequence with an event list per track (a real
// std::multiset ordered by tick, laid where the host keeps its tree), the Step Edit controller's
// fields, and the stock bodies of the edit calls: add note, cursor, pad select and delete,
// replace, predicate erase, edit-events with its old-to-new map, the undo group calls and the
// automation event maker. Every change is recorded as "stepedit ..." lines.
#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"
#include "host/tracks.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

extern "C" uint64_t hs_site_stepedit(uint64_t text, uint64_t, uint64_t);

namespace {

struct event {
    int64_t tick;
    uint32_t kind; // low byte 0-2 automation, 3 note
    uint32_t pad0;
    union {
        float velocity;
        int32_t pad_note;
    };
    float value;
    int32_t param;
    uint32_t pad1;
    int64_t pad2;
    int64_t length;
    int8_t note;
    uint8_t spare[7];
};
static_assert(sizeof(event) == 56);

struct by_tick {
    bool operator()(const event& a, const event& b) const { return a.tick < b.tick; }
};
using event_set = std::multiset<event, by_tick>;


constexpr int k_tracks = 4;
constexpr int64_t k_step = 240, k_length = 4 * 3840;

// A track's clip: its event list lies 1672 bytes in (the host's erase takes the clip).
struct clip {
    alignas(16) uint8_t bytes[1672 + 160];
    event_set* set; // placed at list + 96, so its header is list + 104
    uint8_t* list() { return bytes + 1672; }
};

struct model {
    // the project, its tracks, their programs and the sequence: the model's own, or those of the
    // drum-track project when one is loaded (its command target, delete and history then apply)
    uint8_t* project;
    uint8_t* tracks[k_tracks];
    uint8_t* programs[k_tracks];
    uint8_t* sequence;
    bool on_tracks;
    alignas(16) uint8_t own_project[5000];
    uint8_t track_list[256];
    uint64_t track_ptrs[k_tracks];
    alignas(16) uint8_t own_tracks[k_tracks][3100];
    alignas(16) uint8_t own_programs[k_tracks][5800];
    alignas(16) uint8_t own_sequence[1200];
    uint64_t own_sequences[1]; // the project's sequence array (+4688)
    alignas(16) uint8_t writer[128];
    alignas(16) uint8_t manager[64];
    alignas(16) uint8_t bank[400];
    // the Time Correct grid: controller +600 -> grid (divisions at +260) -> +2376 holder ->
    // +992 the Time Correct object (its enum at +36, set through +8)
    alignas(16) uint8_t grid[2384], tc_holder[1000], tc[64];
    // what the AutomationEraser erases in: the program (+184), the sequence (+456), the clip (+976)
    alignas(16) uint8_t erase_obj[984];
    // the writer's sequencer side, as far as the note-entry test reads it: +1896 leads to the
    // object whose +392 holds the step-entry flag (+2536) and +328 the note-entry responder
    alignas(16) uint8_t seq_side[1904], entry_obj[400], entry_flag[2544], responder[504];
    uint64_t responder_vt[4];
    clip clips[k_tracks];
};
model* g_m;
int g_edits, g_open;
std::map<unsigned, std::vector<std::vector<event>>> g_before; // each group's lists as they were

int track_of_list(uint64_t list) {
    for (int t = 0; g_m && t < k_tracks; t++)
        if ((uint64_t)g_m->clips[t].list() == list) return t;
    return -1;
}
event_set* set_of(uint64_t list) {
    const int t = track_of_list(list);
    return t < 0 ? nullptr : g_m->clips[t].set;
}

void rec_event(const char* what, int track, const event& e) {
    if ((e.kind & 0xff) == 3)
        hs_record("stepedit %s T%d note %d tick %ld len %ld vel %.2f", what, track + 1, e.note,
                  (long)e.tick, (long)e.length, (double)e.velocity);
    else
        hs_record("stepedit %s T%d point %d param %d tick %ld value %.4f", what, track + 1,
                  e.pad_note, e.param, (long)e.tick, (double)e.value);
}

bool same(const event& a, const event& b) { return memcmp(&a, &b, sizeof a) == 0; }

bool erase_one(event_set* s, const event& e) {
    auto range = s->equal_range(e);
    for (auto it = range.first; it != range.second; ++it)
        if (same(*it, e)) {
            s->erase(it);
            return true;
        }
    return false;
}

uint8_t* controller() { return objects_stepedit(); }

int up(char* line, int) {
    int n = k_tracks;
    sscanf(line, "%*s %*s %d", &n);
    if (n < 1 || n > k_tracks) return -1;
    const uint64_t app = model_app();
    uint8_t* ctl = controller();
    uint8_t* pb = objects_padbank();
    if (!app || !ctl || !pb) {
        hs_record("stepedit up: no application object (load first)");
        return 0;
    }
    g_m = new model{};
    model& m = *g_m;
    const uint64_t base = hs_base();
    // On a loaded drum-track project the Step Edit model takes its first N tracks and its
    // current sequence; else it lays a project of its own.
    m.on_tracks = tracks_project() != 0;
    if (m.on_tracks && n > tracks_count()) n = tracks_count();
    m.project = m.on_tracks ? reinterpret_cast<uint8_t*>(tracks_project()) : m.own_project;
    m.sequence = m.on_tracks ? reinterpret_cast<uint8_t*>(get<uint64_t>(m.project, 456)) : m.own_sequence;
    for (int t = 0; t < k_tracks; t++) {
        const bool theirs = m.on_tracks && t < n;
        m.tracks[t] = theirs ? reinterpret_cast<uint8_t*>(tracks_at(t)) : m.own_tracks[t];
        m.programs[t] = theirs ? reinterpret_cast<uint8_t*>(get<uint64_t>(m.tracks[t], 3000)) : m.own_programs[t];
    }
    for (int t = 0; t < k_tracks; t++) {
        m.clips[t].set = new (m.clips[t].list() + 96) event_set();
        for (int p = 0; p < 128; p++) put<int32_t>(m.programs[t], 4776 + 4 * p, p < 16 ? 36 + p : 200);
        for (int k = 0; k < 128; k++) put<int32_t>(m.programs[t], 5288 + 4 * k, k >= 36 && k < 52 ? k - 36 : -1);
        m.track_ptrs[t] = (uint64_t)m.tracks[t];
        if (m.on_tracks && t < n) continue;
        tracks_lay_track(m.tracks[t], m.programs[t]);
        snprintf(reinterpret_cast<char*>(m.tracks[t] + 2080), 16, "Track %d", t + 1);
    }
    if (!m.on_tracks) {
        tracks_lay_list(m.track_list, m.track_ptrs, n);
        put<uint64_t>(m.project, 320, (uint64_t)m.tracks[0]);
        put<int32_t>(m.project, 1280, 0);
        m.own_sequences[0] = (uint64_t)m.sequence;
        tracks_lay_project(m.project, m.track_list, m.own_sequences, 1);
    }
    // the sequence's bars (+512) and the user's loop over bars 1..3 (+600, +720)
    put<int32_t>(m.sequence, 512, (int32_t)(k_length / 3840));
    put<int32_t>(m.sequence, 600, 1);
    put<int32_t>(m.sequence, 720, 3);
    put<uint64_t>(m.writer, 96, (uint64_t)m.manager);
    put<uint64_t>(m.writer, 80, (uint64_t)m.seq_side);
    put<uint64_t>(m.seq_side, 1896, (uint64_t)m.entry_obj);
    put<uint64_t>(m.entry_obj, 392, (uint64_t)m.entry_flag);
    put<uint64_t>(m.entry_obj, 328, (uint64_t)m.responder);
    put<uint32_t>(m.entry_flag, 2536, 1);
    m.responder_vt[3] = base + 0x1445640; // its note-entry slot
    put<uint64_t>(m.responder, 0, (uint64_t)m.responder_vt);
    put<uint64_t>(ctl, 112, 0);
    put<int64_t>(ctl, 120, k_step);
    put<int64_t>(ctl, 144, k_length);
    put<uint64_t>(ctl, 192, (uint64_t)m.clips[0].list());
    put<int32_t>(ctl, 228, 0);
    put<uint64_t>(ctl, 576, (uint64_t)m.writer);
    put<uint64_t>(ctl, 600, (uint64_t)m.grid);
    put<float>(m.grid, 260, 16.0f);
    put<uint64_t>(m.grid, 2376, (uint64_t)m.tc_holder);
    put<uint64_t>(m.tc_holder, 992, (uint64_t)m.tc);
    put<int32_t>(m.tc, 36, 5);
    put<uint64_t>(pb, 320, (uint64_t)m.bank);
    put<uint32_t>(m.bank, 344, 0);
    put<uint64_t>(m.erase_obj, 184, (uint64_t)m.programs[0]);
    put<uint64_t>(m.erase_obj, 456, (uint64_t)m.sequence);
    put<uint64_t>(m.erase_obj, 976, (uint64_t)m.clips[0].bytes);
    if (uint8_t* er = objects_eraser()) {
        put<uint64_t>(er, 40, (uint64_t)m.writer);
        put<uint64_t>(er, 48, (uint64_t)m.erase_obj);
    }
    put<uint64_t>(reinterpret_cast<uint8_t*>(app), 144, (uint64_t)m.project);
    hs_record("stepedit up: %d drum tracks%s, step %ld, length %ld", n,
              m.on_tracks ? " of the drum-track project" : "", (long)k_step, (long)k_length);
    return 0;
}

void dump() {
    for (int t = 0; g_m && t < k_tracks; t++)
        for (const event& e : *g_m->clips[t].set) rec_event("has", t, e);
    hs_record("stepedit edits %d", g_edits);
}

// The host's undo of one of our groups: every list as it was when the group began.
void undo_group(unsigned group) {
    auto it = g_before.find(group);
    if (!g_m || it == g_before.end()) return;
    for (int t = 0; t < k_tracks; t++) {
        g_m->clips[t].set->clear();
        for (const event& e : it->second[(size_t)t]) g_m->clips[t].set->insert(e);
    }
    g_before.erase(it);
    hs_record("stepedit undo: group #%u", group);
}

int line(char* text, int lineno) {
    char word[16] = "";
    sscanf(text, "%*s %15s", word);
    if (!strcmp(word, "up")) return up(text, lineno);
    if (!strcmp(word, "dump")) return dump(), 0;
    if (!strcmp(word, "erasequestion")) {
        // stepedit erasequestion on|off: the host's ERASE question of Step Edit, its text built
        // through the call site the library hooks, then the Question screen shown; or hidden
        char how[8] = "";
        sscanf(text, "%*s %*s %7s", how);
        if (!strcmp(how, "on")) {
            host_string q{};
            q.text = q.inline_buf;
            snprintf(q.inline_buf, sizeof q.inline_buf, "Erase");
            hs_site_stepedit((uint64_t)&q, 0, 0);
        }
        return objects_show("question", !strcmp(how, "on"));
    }
    if (!strcmp(word, "tracks")) {
        // stepedit tracks N: the project keeps only its first N drum tracks
        int n = 0;
        if (!g_m || g_m->on_tracks || sscanf(text, "%*s %*s %d", &n) != 1 || n < 1 || n > k_tracks)
            return -1;
        put<uint64_t>(g_m->track_list, 232, (uint64_t)(g_m->track_ptrs + n));
        hs_record("stepedit tracks %d", n);
        return 0;
    }
    if (!strcmp(word, "notes")) {
        // stepedit notes TRACK NOTE FIRST EVERY COUNT: COUNT notes already in the sequence, from
        // tick FIRST one every EVERY ticks (one record line for them all)
        int t = 0, note = 0, count = 0;
        long first = 0, every = 0;
        if (!g_m || sscanf(text, "%*s %*s %d %d %ld %ld %d", &t, &note, &first, &every, &count) != 5 ||
            t < 1 || t > k_tracks || count < 1 || every < 1)
            return -1;
        for (int i = 0; i < count; i++) {
            event e{};
            e.tick = first + every * i;
            e.kind = 3;
            e.velocity = 0.8f;
            e.length = k_step;
            e.note = (int8_t)note;
            g_m->clips[t - 1].set->insert(e);
        }
        hs_record("stepedit put T%d %d notes of %d from %ld every %ld", t, count, note, first, every);
        return 0;
    }
    if (!strcmp(word, "note")) {
        // stepedit note TRACK NOTE TICK: a note already in the sequence
        int t = 0, note = 0;
        long tick = 0;
        if (!g_m || sscanf(text, "%*s %*s %d %d %ld", &t, &note, &tick) != 3 || t < 1 || t > k_tracks)
            return -1;
        event e{};
        e.tick = tick;
        e.kind = 3;
        e.velocity = 0.8f;
        e.length = k_step;
        e.note = (int8_t)note;
        g_m->clips[t - 1].set->insert(e);
        rec_event("put", t - 1, e);
        return 0;
    }
    return -1;
}
HS_LINE("stepedit", line);

} // namespace

void model_undo_notice(unsigned group) { undo_group(group); }

// ---- stock bodies ----

uint64_t stepedit_event_container(uint64_t seq, uint64_t track) {
    for (int t = 0; g_m && t < k_tracks; t++)
        if (seq == (uint64_t)g_m->sequence && track == (uint64_t)g_m->tracks[t])
            return (uint64_t)g_m->clips[t].list();
    return 0;
}

extern "C" uint64_t hs_stock_stepedit_cursor(uint64_t ctl, int64_t tick) {
    uint8_t* c = reinterpret_cast<uint8_t*>(ctl);
    put<int64_t>(c, 112, tick);
    const int64_t T = get<int64_t>(c, 120);
    put<int32_t>(c, 228, T > 0 ? (int32_t)(tick / T) : 0);
    return 0;
}

extern "C" uint64_t hs_stock_tseq_add_event(uint64_t ctl, uint32_t pad, uint32_t, float velocity) {
    uint8_t* c = reinterpret_cast<uint8_t*>(ctl);
    const uint64_t list = get<uint64_t>(c, 192);
    event_set* s = set_of(list);
    if (!s || pad > 127) return 0;
    const int t = track_of_list(list);
    event e{};
    e.tick = get<int64_t>(c, 112);
    e.kind = 3;
    e.velocity = velocity;
    e.length = get<int64_t>(c, 120);
    e.note = (int8_t)get<int32_t>(g_m->programs[t], 4776 + 4 * pad);
    s->insert(e);
    rec_event("add", t, e);
    return 0;
}

extern "C" uint64_t hs_stock_stepedit_selpad(uint64_t ctl, uint32_t pad) {
    put<uint32_t>(reinterpret_cast<uint8_t*>(ctl), 292, pad);
    return 0;
}

// Deletes the selected pad's notes at the cursor step.
extern "C" uint64_t hs_stock_stepedit_delsel(uint64_t ctl) {
    uint8_t* c = reinterpret_cast<uint8_t*>(ctl);
    const uint64_t list = get<uint64_t>(c, 192);
    event_set* s = set_of(list);
    if (!s) return 0;
    const int t = track_of_list(list);
    const int note = get<int32_t>(g_m->programs[t], 4776 + 4 * (get<uint32_t>(c, 292) & 127));
    const int64_t at = get<int64_t>(c, 112), T = get<int64_t>(c, 120);
    for (auto it = s->begin(); it != s->end();) {
        if ((it->kind & 0xff) == 3 && it->note == note && it->tick >= at && it->tick < at + T) {
            rec_event("delete", t, *it);
            it = s->erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

extern "C" uint64_t hs_stock_event_replace(uint64_t, uint64_t list, const event* old_ev,
                                           const event* new_ev) {
    event_set* s = set_of(list);
    if (!s || !old_ev || !new_ev || !erase_one(s, *old_ev)) return 0;
    s->insert(*new_ev);
    rec_event("replace", track_of_list(list), *new_ev);
    return 0;
}

// The predicate's function object: storage, two words, manager, invoker(storage, event).
extern "C" uint64_t hs_stock_erase_pred(uint64_t, uint64_t clip_addr, const uint64_t* fo,
                                        const host_string* name) {
    event_set* s = set_of(clip_addr + 1672);
    if (!s || !fo || !fo[3]) return 0;
    auto invoke = reinterpret_cast<bool (*)(const void*, const void*)>(fo[3]);
    const int t = track_of_list(clip_addr + 1672);
    int n = 0;
    for (auto it = s->begin(); it != s->end();) {
        if (invoke(fo, &*it)) {
            it = s->erase(it);
            n++;
        } else {
            ++it;
        }
    }
    hs_record("stepedit erase T%d %d events \"%s\"", t + 1, n, name && name->text ? name->text : "");
    return 0;
}

// The edit-events map is the host's ordered map of {old event, new event} and the event sets
// are its ordered sets, laid as the library's 48-byte records: a real std::map and std::multiset.
struct by_bytes {
    bool operator()(const event& a, const event& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};
using event_map = std::map<event, event, by_bytes>;
static_assert(sizeof(event_map) == 48 && sizeof(event_set) == 48);

void free_nodes(uint64_t node, size_t value_bytes) {
    if (!node) return;
    free_nodes(*reinterpret_cast<uint64_t*>(node + 16), value_bytes);
    free_nodes(*reinterpret_cast<uint64_t*>(node + 24), value_bytes);
    ::operator delete(reinterpret_cast<void*>(node), 32 + value_bytes);
}

extern "C" uint64_t hs_stock_event_copy(event* dst, const event* src) {
    if (dst && src) *dst = *src;
    return 0;
}

extern "C" uint64_t hs_stock_event_map_insert(event_map* map, const event* pair) {
    if (map && pair) map->emplace(pair[0], pair[1]);
    return 0;
}

// Frees a map's nodes from its root (the map record itself is the caller's).
extern "C" uint64_t hs_stock_event_map_free(uint64_t root) {
    free_nodes(root, sizeof(std::pair<const event, event>));
    return 0;
}

extern "C" uint64_t hs_stock_tseq_set_insert(event_set* set, const event* e) {
    if (set && e) set->insert(*e);
    return 0;
}

extern "C" uint64_t hs_stock_auto_set_free(event_set* set, uint64_t root) {
    if (set && root == *reinterpret_cast<const uint64_t*>(reinterpret_cast<uint8_t*>(set) + 16)) set->clear();
    return 0;
}

struct edit_result {
    uint64_t command, reference;
};
extern "C" edit_result hs_stock_tseq_replace_fn(uint64_t, uint64_t list, const event_set* remove,
                                                const event_set* add, const event_map* map,
                                                const host_string* name, const host_string*,
                                                int32_t mode, int32_t) {
    event_set* s = set_of(list);
    const int t = track_of_list(list);
    if (!s) return {0, 0};
    int moved = 0, removed = 0, added = 0;
    if (map)
        for (const auto& p : *map)
            if (erase_one(s, p.first)) {
                s->insert(p.second);
                rec_event("moved", t, p.second);
                moved++;
            }
    if (remove)
        for (const event& e : *remove) removed += erase_one(s, e);
    if (add)
        for (const event& e : *add) {
            s->insert(e);
            rec_event("added", t, e);
            added++;
        }
    std::string n = name && name->text ? name->text : "";
    hs_record("stepedit edit T%d \"%s\" mode %d: %d moved, %d removed, %d added", t + 1, n.c_str(),
              mode, moved, removed, added);
    return {0xed170000u + (uint64_t)(++g_edits), 0};
}

// A group opened on the Step Edit model (its own manager) is a group of the host's history (#20
// on), so the host's undo takes its edits back.
model_scope model_foreign_begin(uint64_t manager, const void* name_arg, const void*) {
    const host_string* name = static_cast<const host_string*>(name_arg);
    const unsigned group = 20 + (unsigned)g_open++;
    std::vector<std::vector<event>> lists;
    for (int t = 0; g_m && t < k_tracks; t++)
        lists.emplace_back(g_m->clips[t].set->begin(), g_m->clips[t].set->end());
    g_before[group] = std::move(lists);
    model_edit(group);
    // the name's two lines, joined by a written "\n" (the record is one line per entry)
    std::string n;
    for (const char* p = name && name->text ? name->text : ""; *p; p++)
        n += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    hs_record("stepedit group{ \"%s\" manager=%d", n.c_str(),
              g_m && manager == (uint64_t)g_m->manager ? 1 : 0);
    return model_scope{{manager, (uint64_t)g_open, 0, 0}};
}

uint64_t model_foreign_end(model_scope* scope) {
    hs_record("stepedit }group %lu", scope ? (unsigned long)scope->words[1] : 0ul);
    return 0;
}

extern "C" uint64_t hs_stock_ctrl_release(uint64_t) { return 0; }

// Time Correct set through its setter (+8 of the object): the enum, the grid's divisions and the
// controller's step follow.
extern "C" uint64_t hs_stock_tc_set(uint64_t setter, uint32_t tc) {
    static const int per_bar[11] = {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96};
    if (!g_m || setter != (uint64_t)g_m->tc + 8 || tc > 10) return 0;
    put<int32_t>(g_m->tc, 36, (int32_t)tc);
    put<float>(g_m->grid, 260, (float)per_bar[tc]);
    if (uint8_t* c = controller()) put<int64_t>(c, 120, 3840 / per_bar[tc]);
    hs_record("stepedit time correct %u: %d per bar", tc, per_bar[tc]);
    return 0;
}


// The host's sequence loop setter: (sequence, start bar, end bar).
extern "C" uint64_t hs_stock_tvloop_loop_set(uint64_t seq, int32_t start, int32_t end) {
    if (!g_m || seq != (uint64_t)g_m->sequence) {
        hs_record("stepedit loop set: not the sequence");
        return 0;
    }
    put<int32_t>(g_m->sequence, 600, start);
    put<int32_t>(g_m->sequence, 720, end);
    hs_record("stepedit loop set bars %d..%d", start, end);
    return 0;
}

extern "C" uint64_t hs_site_tvloop_save(uint64_t record, uint64_t, uint64_t);

// The project save's part for the sequence: its save record (+52 bars, +56/+60 the loop, +64
// the length in ticks, +72/+80 the loop in ticks) built from the sequence and handed to the
// host's record function, then written as it came back, one line in the saved file.
void stepedit_save_sequences(const char* target) {
    if (!g_m || !target) return;
    alignas(16) uint8_t record[128] = {};
    const int32_t bars = get<int32_t>(g_m->sequence, 512);
    const int32_t ls = get<int32_t>(g_m->sequence, 600), le = get<int32_t>(g_m->sequence, 720);
    put<int32_t>(record, 52, bars);
    put<int32_t>(record, 56, ls);
    put<int32_t>(record, 60, le);
    put<int64_t>(record, 64, (int64_t)bars * 3840);
    put<int64_t>(record, 72, (int64_t)ls * 3840);
    put<int64_t>(record, 80, (int64_t)le * 3840);
    hs_site_tvloop_save((uint64_t)record, 0, 0);
    FILE* f = fopen(target, "a");
    if (!f) return;
    fprintf(f, "sequence 1 bars %d loop %d..%d ticks %ld..%ld\n", get<int32_t>(record, 52),
            get<int32_t>(record, 56), get<int32_t>(record, 60), (long)get<int64_t>(record, 72),
            (long)get<int64_t>(record, 80));
    fclose(f);
    hs_record("stepedit saved loop %d..%d (live %d..%d)", get<int32_t>(record, 56),
              get<int32_t>(record, 60), get<int32_t>(g_m->sequence, 600), get<int32_t>(g_m->sequence, 720));
}

// The automation event maker: (tick, parameter, target, value), the event returned whole.
extern "C" event hs_stock_auto_make_event(int64_t tick, uint32_t param, uint32_t target, float value) {
    event e{};
    e.tick = tick;
    e.kind = 2;
    e.pad_note = (int32_t)target;
    e.param = (int32_t)param;
    e.value = value;
    return e;
}
