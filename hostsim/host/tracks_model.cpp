// The host's drum tracks as its track commands see them: a project (+320 the current track,
// +456 the current sequence, +4688/+4700 the sequences, +4736 the program lookup, +4744 the
// track list with the pool vector at +96 and the non-bus vector at +224), tracks (+2080 name,
// +2904 colour, +3000 program, +3008 type) with drum programs, the command target the setter's
// +32 names (+40 project, +80 Sequencer, +96 the command manager, the setter's +40 too) and the UI object at the
// application's +320 (+952 the target, +960 the ports). The host's duplicate, delete, move and
// rename act on it; each of its undo groups keeps the track list from before and after, so the
// host's undo and redo put the list back as that group found or left it.
#include "host/tracks.h"

#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" uint64_t hs_site_trksel_seq(uint64_t sequencer, uint64_t sequence);
extern "C" uint64_t hs_site_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id,
                                      float value);

namespace {

constexpr uint64_t k_drum_vt = 0x6ec6860;
constexpr int k_max_tracks = 48;
constexpr int k_max_seqs = 4;
constexpr int k_pads = 4;                                 // pads of each drum program
constexpr size_t k_pad_channel = 8840, k_pad_mode = 8752; // a pad's MIDI channel and mode


struct track_vec {
    uint64_t* begin;
    uint64_t* end;
    uint64_t* cap;
};

uint8_t* g_project;
uint8_t* g_list;
uint8_t* g_target;
uint8_t* g_ui;
uint64_t g_pool[k_max_tracks];
uint64_t g_nonbus[k_max_tracks];
uint8_t* g_seqs[k_max_seqs];
uint8_t* g_context; // the program context: +184 the current track's program, +1280 its pad
int32_t g_pad;

uint8_t* zalloc(size_t n) { return static_cast<uint8_t*>(calloc(1, n)); }
track_vec* vec(size_t off) { return reinterpret_cast<track_vec*>(g_list + off); }
track_vec* pool() { return vec(96); }
track_vec* nonbus() { return vec(224); }
int size_of(const track_vec* v) { return (int)(v->end - v->begin); }

void set_text(host_string* s, const char* text) {
    const size_t n = strlen(text);
    char* p = static_cast<char*>(malloc(n + 1));
    memcpy(p, text, n + 1);
    s->text = p; // the old text stays: the library may still hold a copy of its pointer
    s->len = n;
}

host_string* name_of(uint64_t track) { return reinterpret_cast<host_string*>(track + 2080); }
const char* name_text(uint64_t track) {
    const host_string* s = name_of(track);
    return s->text ? s->text : "";
}

uint64_t current() { return g_project ? get(g_project, 320) : 0; }

void set_context() {
    const uint64_t t = current();
    put(g_context, 184, t ? get(reinterpret_cast<uint8_t*>(t), 3000) : 0);
    memcpy(g_context + 1280, &g_pad, 4);
}

int nonbus_index(uint64_t track) {
    for (int i = 0; i < size_of(nonbus()); i++)
        if (nonbus()->begin[i] == track) return i;
    return -1;
}

uint64_t make_track(const char* name) {
    uint8_t* t = zalloc(3072);
    uint8_t* p = zalloc(10264);
    set_text(reinterpret_cast<host_string*>(p + 3528), name);
    uint64_t* pads = static_cast<uint64_t*>(calloc(k_pads, 8));
    for (int i = 0; i < k_pads; i++) {
        uint8_t* pad = zalloc(9472); // an instrument, as large as the chop area lays its own
        const int32_t unset = -7; // neither a channel nor a mode: what no sync wrote
        memcpy(pad + k_pad_channel, &unset, 4);
        memcpy(pad + k_pad_mode, &unset, 4);
        pads[i] = (uint64_t)pad;
    }
    put(p, 10248, (uint64_t)pads);
    put(p, 10256, (uint64_t)(pads + k_pads));
    set_text(reinterpret_cast<host_string*>(t + 2080), name);
    tracks_lay_track(t, p);
    if (tracks_program_made) tracks_program_made((uint64_t)p);
    return (uint64_t)t;
}

void insert_at(track_vec* v, int at, uint64_t track) {
    const int n = size_of(v);
    if (n >= k_max_tracks || at < 0 || at > n) return;
    memmove(v->begin + at + 1, v->begin + at, sizeof(uint64_t) * (size_t)(n - at));
    v->begin[at] = track;
    v->end++;
}

void remove_at(track_vec* v, int at) {
    const int n = size_of(v);
    if (at < 0 || at >= n) return;
    memmove(v->begin + at, v->begin + at + 1, sizeof(uint64_t) * (size_t)(n - at - 1));
    v->end--;
}

// The drum tracks in their order, with the current one's position (1-based, 0 when none).
void record_state(const char* why) {
    char line[1024];
    int at = 0, cur = 0;
    line[0] = 0;
    for (int i = 0; i < size_of(nonbus()); i++) {
        const uint64_t t = nonbus()->begin[i];
        if (t == current()) cur = i + 1;
        at += snprintf(line + at, sizeof line - (size_t)at, " \"%s\"", name_text(t));
        if (at >= (int)sizeof line) break;
    }
    hs_record("tracks %s n=%d cur=%d:%s", why, size_of(nonbus()), cur, line);
}

// What a history group found and left: the two vectors, the current track and every name.
struct snapshot {
    int valid, npool, nnonbus;
    uint64_t pool[k_max_tracks], nonbus[k_max_tracks], current;
    char names[k_max_tracks][64];
    char seq_names[k_max_seqs][64];
};
snapshot g_before[64], g_after[64];

void take(snapshot& s) {
    s.valid = 1;
    s.npool = size_of(pool());
    s.nnonbus = size_of(nonbus());
    memcpy(s.pool, pool()->begin, sizeof(uint64_t) * (size_t)s.npool);
    memcpy(s.nonbus, nonbus()->begin, sizeof(uint64_t) * (size_t)s.nnonbus);
    s.current = current();
    for (int i = 0; i < s.npool; i++) snprintf(s.names[i], sizeof s.names[i], "%s", name_text(s.pool[i]));
    for (int q = 0; q < k_max_seqs; q++)
        if (g_seqs[q]) snprintf(s.seq_names[q], sizeof s.seq_names[q], "%s", tracks_seq_name((uint64_t)g_seqs[q]));
}

void restore(const snapshot& s) {
    memcpy(pool()->begin, s.pool, sizeof(uint64_t) * (size_t)s.npool);
    pool()->end = pool()->begin + s.npool;
    memcpy(nonbus()->begin, s.nonbus, sizeof(uint64_t) * (size_t)s.nnonbus);
    nonbus()->end = nonbus()->begin + s.nnonbus;
    put(g_project, 320, s.current);
    for (int i = 0; i < s.npool; i++)
        if (strcmp(name_text(s.pool[i]), s.names[i]) != 0) set_text(name_of(s.pool[i]), s.names[i]);
    for (int q = 0; q < k_max_seqs; q++)
        if (g_seqs[q] && strcmp(tracks_seq_name((uint64_t)g_seqs[q]), s.seq_names[q]) != 0) {
            tracks_seq_rename((uint64_t)g_seqs[q], s.seq_names[q]);
            hs_record("tracks sequence S%d \"%s\"", q + 1, s.seq_names[q]);
        }
}

void on_group(unsigned group, model_group_event what) {
    if (!g_project || group >= 64) return;
    if (what == model_opened) g_before[group].valid = g_after[group].valid = 0;
    copypad_group(group, what);
    if (mutes_group(group, what)) return;
    switch (what) {
    case model_opened: take(g_before[group]); g_after[group].valid = 0; break;
    case model_closed: take(g_after[group]); break;
    case model_undone:
        if (!g_before[group].valid) return;
        restore(g_before[group]);
        record_state("undone");
        break;
    case model_redone:
        if (!g_after[group].valid) return;
        restore(g_after[group]);
        // The host's redo makes the group's new tracks again without the colour they were given.
        for (int i = 0; i < g_after[group].npool; i++) {
            bool made = true;
            for (int k = 0; k < g_before[group].npool && made; k++)
                made = g_before[group].pool[k] != g_after[group].pool[i];
            if (made) memset(reinterpret_cast<uint8_t*>(g_after[group].pool[i]) + 2904, 0, 4);
        }
        record_state("redone");
        break;
    }
}

} // namespace

void tracks_lay_program(uint8_t* program) { put(program, 0, hs_base() + k_drum_vt); }

void tracks_lay_track(uint8_t* track, uint8_t* program) {
    tracks_lay_program(program);
    put(track, 3000, (uint64_t)program);
}

void tracks_lay_list(uint8_t* list, uint64_t* tracks, int n, int capacity) {
    put(list, 224, (uint64_t)tracks);
    put(list, 232, (uint64_t)(tracks + n));
    if (capacity) put(list, 240, (uint64_t)(tracks + capacity));
}

void tracks_lay_project(uint8_t* project, uint8_t* list, uint64_t* seqs, int nseq) {
    for (int i = 0; i < nseq; i++) put<int32_t>(reinterpret_cast<uint8_t*>(seqs[i]), 1152, i);
    put(project, 4688, (uint64_t)seqs);
    put<int32_t>(project, 4700, nseq);
    put(project, 456, seqs[0]);
    put(project, 4744, (uint64_t)list);
}

namespace {

bool ours(uint64_t target) { return g_target && target == (uint64_t)g_target; }

// tracks new NAME[!],NAME,...: the project with these drum tracks (the first current; "!" a
// muted one), loaded
// through the host's load; the setter's command target becomes this model's.
int build(char* names) {
    const uint64_t setter = (uint64_t)objects_setter();
    if (!setter || g_project) return -1;
    g_project = zalloc(4800);
    g_list = zalloc(256);
    g_target = zalloc(128);
    g_ui = zalloc(968);
    uint8_t* ports = zalloc(64);
    put(ports, 0, hs_base() + 0x6d8c000); // a class word: the check logs the ports' vtable
    uint8_t* lookup = zalloc(16);
    uint8_t* filler = zalloc(64);
    put(g_list, 96, (uint64_t)g_pool);
    put(g_list, 104, (uint64_t)g_pool);
    put(g_list, 112, (uint64_t)(g_pool + k_max_tracks));
    tracks_lay_list(g_list, g_nonbus, 0, k_max_tracks);
    for (char* n = strtok(names, ","); n; n = strtok(nullptr, ",")) {
        // a trailing "!": the track is loaded muted
        const size_t len = strlen(n);
        const bool muted = len > 1 && n[len - 1] == '!';
        if (muted) n[len - 1] = 0;
        const uint64_t t = make_track(n);
        if (muted) put(reinterpret_cast<uint8_t*>(t), 648, 1);
        insert_at(pool(), size_of(pool()), t);
        insert_at(nonbus(), size_of(nonbus()), t);
    }
    if (!size_of(nonbus())) return -1;
    uint64_t seqs[k_max_seqs];
    for (int q = 0; q < 2; q++) {
        g_seqs[q] = zalloc(1160);
        char name[32];
        snprintf(name, sizeof name, "Sequence %d", q + 1);
        set_text(reinterpret_cast<host_string*>(g_seqs[q] + 216), name);
        seqs[q] = (uint64_t)g_seqs[q];
    }
    uint64_t* seq_array = static_cast<uint64_t*>(calloc(k_max_seqs, 8));
    memcpy(seq_array, seqs, 16);
    put(g_project, 320, pool()->begin[0]);
    tracks_lay_project(g_project, g_list, seq_array, 2);
    put(g_project, 4736, (uint64_t)lookup);
    put(g_target, 32, (uint64_t)filler);
    put(g_target, 40, (uint64_t)g_project);
    put(g_target, 48, (uint64_t)filler);
    put(g_target, 56, (uint64_t)filler);
    put(g_target, 80, objects_sequencer());
    put(g_target, 96, model_manager());
    put(g_target, 112, (uint64_t)filler);
    put(g_target, 120, (uint64_t)filler);
    put(g_ui, 952, (uint64_t)g_target);
    put(g_ui, 960, (uint64_t)ports);
    model_app_set(320, (uint64_t)g_ui);
    put(reinterpret_cast<uint8_t*>(setter), 32, (uint64_t)g_target);
    put(reinterpret_cast<uint8_t*>(setter), 40, model_manager()); // its history, the target's too
    // The pad-bank controls lead (+320) to the pad bank, bank A (+344).
    if (objects_pad_bank()) put(reinterpret_cast<uint8_t*>(objects_pad_bank()), 320, (uint64_t)zalloc(352));
    g_context = zalloc(1288);
    put(reinterpret_cast<uint8_t*>(setter), 24, (uint64_t)g_context);
    set_context();
    model_watch_groups(on_group);
    mutes_build();
    name_build();
    model_load_object((uint64_t)g_project);
    record_state("loaded");
    return 0;
}

// Each drum track's pads: their channel and mode words.
void record_pads() {
    for (int i = 0; i < size_of(nonbus()); i++) {
        const uint64_t t = nonbus()->begin[i];
        const uint8_t* p = reinterpret_cast<const uint8_t*>(get(reinterpret_cast<uint8_t*>(t), 3000));
        const uint64_t* pads = reinterpret_cast<const uint64_t*>(get(p, 10248));
        char ch[64], mode[64];
        int a = 0, b = 0;
        for (int k = 0; k < k_pads; k++) {
            int32_t c, m;
            memcpy(&c, reinterpret_cast<const uint8_t*>(pads[k]) + k_pad_channel, 4);
            memcpy(&m, reinterpret_cast<const uint8_t*>(pads[k]) + k_pad_mode, 4);
            a += snprintf(ch + a, sizeof ch - (size_t)a, "%s%d", k ? "," : "", c);
            b += snprintf(mode + b, sizeof mode - (size_t)b, "%s%d", k ? "," : "", m);
        }
        hs_record("tracks pads \"%s\" channel=%s mode=%s", name_text(t), ch, mode);
    }
}

int line_tracks(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    if (!what) return -1;
    if (!strcmp(what, "param")) {
        // param ID VALUE: the host sets a parameter of the current program (none before a load)
        const char* id = strtok_r(nullptr, " ", &save);
        const char* value = strtok_r(nullptr, " ", &save);
        if (!id || !value) return -1;
        const uint64_t t = current();
        const uint64_t program = t ? get(reinterpret_cast<uint8_t*>(t), 3000) : 0;
        hs_site_set_param((uint64_t)g_target, program, 257, (uint32_t)atoi(id), (float)atof(value));
        hs_record("tracks param %s %s", id, value);
        return 0;
    }
    if (!strcmp(what, "new")) {
        char* names = strtok_r(nullptr, "", &save);
        return names ? build(names) : -1;
    }
    if (!g_project) return -1;
    if (!strcmp(what, "dump")) {
        record_state("now");
        return 0;
    }
    if (!strcmp(what, "current") || !strcmp(what, "pad")) {
        // current N: drum track N is current; pad N: pad N (0-127) of it is selected
        const char* n = strtok_r(nullptr, " ", &save);
        if (!n) return -1;
        if (!strcmp(what, "pad")) {
            g_pad = atoi(n);
        } else {
            const int i = atoi(n) - 1;
            if (i < 0 || i >= size_of(nonbus())) return -1;
            put(g_project, 320, nonbus()->begin[i]);
        }
        set_context();
        record_state("selected");
        return 0;
    }
    if (!strcmp(what, "pads")) {
        record_pads();
        return 0;
    }
    if (!strcmp(what, "screen")) {
        // screen VTABLE on|off: one of the other stock screens (its class's image offset) shown
        const char* vt = strtok_r(nullptr, " ", &save);
        const char* how = strtok_r(nullptr, " ", &save);
        const uint64_t o = vt && how ? objects_screen(strtoull(vt, nullptr, 16)) : 0;
        if (!o) return -1;
        objects_set_shown(reinterpret_cast<uint8_t*>(o), !strcmp(how, "on"));
        hs_record("tracks screen %s %s", vt, how);
        return 0;
    }
    if (!strcmp(what, "padbank")) {
        // The host's own PAD BANK flag (+176 bit 0) that its button handler keeps.
        const char* how = strtok_r(nullptr, " ", &save);
        uint8_t* bank = reinterpret_cast<uint8_t*>(objects_pad_bank());
        if (!how || !bank) return -1;
        uint32_t w;
        memcpy(&w, bank + 176, 4);
        w = !strcmp(how, "on") ? (w | 1u) : (w & ~1u);
        __atomic_store_n(reinterpret_cast<uint32_t*>(bank + 176), w, __ATOMIC_RELEASE);
        hs_record("tracks padbank %s", how);
        return 0;
    }
    return -1;
}
HS_LINE("tracks", line_tracks);

} // namespace

uint64_t tracks_project() { return (uint64_t)g_project; }
const char* tracks_seq_name(uint64_t seq) {
    const host_string* s = reinterpret_cast<const host_string*>(seq + 216);
    return s->text ? s->text : "";
}
void tracks_seq_rename(uint64_t seq, const char* name) {
    set_text(reinterpret_cast<host_string*>(seq + 216), name);
}
int tracks_is_target(uint64_t target) { return ours(target) ? 1 : 0; }
uint64_t tracks_target() { return (uint64_t)g_target; }
int tracks_count() { return g_list ? size_of(nonbus()) : 0; }
uint64_t tracks_at(int i) { return i >= 0 && i < tracks_count() ? nonbus()->begin[i] : 0; }
const char* tracks_name(uint64_t track) { return name_text(track); }
int tracks_seq_count() {
    int32_t n = 0;
    if (g_project) memcpy(&n, g_project + 4700, 4);
    return n;
}
uint64_t tracks_seq(int index) {
    return index >= 0 && index < tracks_seq_count() && index < k_max_seqs ? (uint64_t)g_seqs[index] : 0;
}
uint64_t tracks_seq_add() {
    const int n = tracks_seq_count();
    if (!g_project || n >= k_max_seqs) return 0;
    g_seqs[n] = zalloc(1160);
    const int32_t index = n, count = n + 1;
    memcpy(g_seqs[n] + 1152, &index, 4);
    set_text(reinterpret_cast<host_string*>(g_seqs[n] + 216), "");
    reinterpret_cast<uint64_t*>(get(g_project, 4688))[n] = (uint64_t)g_seqs[n];
    memcpy(g_project + 4700, &count, 4);
    // The Sequencer's list (+976) counts it too.
    if (const uint64_t seqr = objects_sequencer())
        if (uint8_t* holder = reinterpret_cast<uint8_t*>(get(reinterpret_cast<uint8_t*>(seqr), 976)))
            memcpy(holder + 12, &count, 4);
    return (uint64_t)g_seqs[n];
}

// The host's duplicate: a copy of the source (its name and a drum program of its own) right
// after it in both vectors, made current; 0 on success.
extern "C" uint64_t hs_stock_trk_dup(uint64_t target, uint64_t ports, uint64_t zero,
                                     uint64_t source, uint64_t clips, uint64_t events,
                                     uint64_t zero2) {
    const int at = ours(target) ? nonbus_index(source) : -1;
    hs_record("stock trk_dup ports=%d zero=%lu source=\"%s\" clips=%lu events=%lu zero=%lu depth=%d",
              ports && g_ui && ports == get(g_ui, 960) ? 1 : 0, (unsigned long)zero,
              at >= 0 ? name_text(source) : "?", (unsigned long)clips, (unsigned long)events,
              (unsigned long)zero2, model_depth());
    if (at < 0 || size_of(pool()) >= k_max_tracks) return 1;
    char name[80];
    snprintf(name, sizeof name, "%s copy", name_text(source));
    const uint64_t t = make_track(name);
    memcpy(reinterpret_cast<uint8_t*>(t) + 2904, reinterpret_cast<uint8_t*>(source) + 2904, 4);
    insert_at(pool(), size_of(pool()), t);
    insert_at(nonbus(), at + 1, t);
    put(g_project, 320, t);
    record_state("after dup");
    return 0;
}

// The host's set-current-track.
extern "C" uint64_t hs_stock_select_track(uint64_t project, uint64_t track) {
    const int at = g_project && project == (uint64_t)g_project ? nonbus_index(track) : -1;
    hs_record("stock select_track \"%s\"", at >= 0 ? name_text(track) : "?");
    if (at < 0) return 0;
    put(g_project, 320, track);
    set_context();
    record_state("current");
    return 0;
}

// The host's sequence selection: with the transport stopped the sequence is current and plays
// at once (the host's became-playing call); its tracks show its stored mutes.
extern "C" uint64_t hs_stock_trksel_selseq(uint64_t sequencer, uint64_t index, uint64_t a,
                                           uint64_t b, uint64_t c) {
    hs_record("stock trksel_selseq S%lu rest=%d,%d,%d sequencer=%d", (unsigned long)index + 1, (int)a,
              (int)b, (int)c, sequencer == objects_sequencer() ? 1 : 0);
    if (!g_project || index >= (uint64_t)tracks_seq_count() || index >= (uint64_t)k_max_seqs) return 0;
    put(g_project, 456, (uint64_t)g_seqs[index]);
    mutes_sequence((int)index);
    hs_site_trksel_seq(sequencer, (uint64_t)g_seqs[index]);
    return 0;
}

// A pad's sample name (through x8): the Pad Mix model's own pad has its name; every pad of
// the drum-track model plays "hat.wav"; any other has none.
extern "C" host_string hs_stock_pad_sample_name(uint64_t pad, uint64_t flag) {
    hs_record("stock pad_sample_name 0x%lx 0x%lx", (unsigned long)pad, (unsigned long)flag);
    host_string s{};
    const char* name = padmix_pad_sample_name(pad);
    set_text(&s, name ? name : g_project ? "hat.wav" : "");
    return s;
}

extern "C" int64_t hs_stock_trk_pool_index(uint64_t list, uint64_t track) {
    if (!g_list || list != (uint64_t)g_list) return -1;
    for (int i = 0; i < size_of(pool()); i++)
        if (pool()->begin[i] == track) return i;
    return -1;
}

// The host's delete: the tracks at these pool indices leave both vectors; the current track
// becomes the one that took the deleted one's place, or the one before.
extern "C" uint64_t hs_stock_trk_delete(uint64_t target, const int64_t* const* v, uint64_t ports) {
    if (!ours(target) || !v || !v[0]) {
        hs_record("stock trk_delete refused");
        return 0;
    }
    uint64_t gone[k_max_tracks];
    int n = 0;
    for (const int64_t* i = v[0]; i < v[1] && n < k_max_tracks; i++)
        if (*i >= 0 && *i < size_of(pool())) gone[n++] = pool()->begin[*i];
    hs_record("stock trk_delete n=%d first=\"%s\" ports=%d depth=%d", n, n ? name_text(gone[0]) : "",
              ports == get(g_ui, 960) ? 1 : 0, model_depth());
    for (int k = 0; k < n; k++) {
        int at = nonbus_index(gone[k]);
        if (gone[k] == current()) {
            const int next = at + 1 < size_of(nonbus()) ? at + 1 : at - 1;
            put(g_project, 320, next >= 0 ? nonbus()->begin[next] : 0);
        }
        remove_at(nonbus(), at);
        for (int i = 0; i < size_of(pool()); i++)
            if (pool()->begin[i] == gone[k]) remove_at(pool(), i);
    }
    record_state("after delete");
    return 0;
}

// The host's move: the track leaves the non-bus vector and comes back at that position.
extern "C" uint64_t hs_stock_trk_move(uint64_t target, uint64_t track, int64_t position) {
    const int at = ours(target) ? nonbus_index(track) : -1;
    hs_record("stock trk_move \"%s\" from=%d to=%ld depth=%d", at >= 0 ? name_text(track) : "?", at,
              (long)position, model_depth());
    if (at < 0 || position < 0 || position >= size_of(nonbus())) return 0;
    remove_at(nonbus(), at);
    insert_at(nonbus(), (int)position, track);
    record_state("after move");
    return 0;
}

// The host's rename, inside the open undo group.
extern "C" uint64_t hs_stock_track_rename(uint64_t target, uint64_t track, const host_string* name) {
    const int at = ours(target) ? nonbus_index(track) : -1;
    const char* text = name && name->text ? name->text : "";
    hs_record("stock track_rename \"%s\" -> \"%s\" depth=%d", at >= 0 ? name_text(track) : "?", text,
              model_depth());
    if (at >= 0) set_text(name_of(track), text);
    return 0;
}

// The program lookup by name: the program of the track that carries it.
extern "C" uint64_t hs_stock_trk_prog_lookup(uint64_t lookup, const host_string* name) {
    if (!g_project || lookup != get(g_project, 4736) || !name || !name->text) return 0;
    for (int i = 0; i < size_of(pool()); i++)
        if (!strcmp(name_text(pool()->begin[i]), name->text))
            return get(reinterpret_cast<uint8_t*>(pool()->begin[i]), 3000);
    return 0;
}

// The sequence by its index (the host's number less one), null past the last.
extern "C" uint64_t hs_stock_trkmute_seq_by_index(uint64_t project, uint64_t index) {
    if (!g_project || project != (uint64_t)g_project) return 0;
    int32_t n;
    memcpy(&n, g_project + 4700, 4);
    return index < (uint64_t)n && index < (uint64_t)k_max_seqs ? (uint64_t)g_seqs[index] : 0;
}

// The host's value-property setter (the colour of a track is the property at +2824, its value
// the word at +2904); other properties are only recorded.
extern "C" uint64_t hs_stock_rs_fn5(uint64_t property, uint64_t value, uint64_t c) {
    if (sampling_resample_prop(property, (uint32_t)value)) return 0;
    hs_record("stock rs_fn5 0x%lx 0x%lx 0x%lx", (unsigned long)property, (unsigned long)value,
              (unsigned long)c);
    for (int i = 0; g_list && i < size_of(pool()); i++)
        if (property == pool()->begin[i] + 2824) {
            const uint32_t colour = (uint32_t)value;
            memcpy(reinterpret_cast<uint8_t*>(property) + 80, &colour, 4);
            hs_record("tracks colour \"%s\" %06x", name_text(pool()->begin[i]), colour);
        }
    return 0;
}
