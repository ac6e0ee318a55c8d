// The host's per-sequence values as its track mutes meet them: the per-sequence property the
// Sequencer leads to ((Sequencer +1912) +248; its flag byte +27, +344 the matrix that names the
// Sequencer at +1472), one clip per track and sequence in the clip map at project +4752 (a
// mutex at +2056, the list of stored values at +2120: {next, -, parameter, target, value}), and
// the set-track-parameter command (+80 Sequencer, +88 track reference, +96 parameter, +100 new,
// +104 old, +108 flags, +109 the library's tag) that the host makes, merges with the command
// before it, does, undoes and redoes through its history. A sequence change shows each track's
// stored mute of the new sequence.
#include "host/tracks.h"

#include "host/bytes.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

extern "C" {
uint64_t hs_site_trkmute_stpc_ctor(uint64_t cmd, uint64_t w, uint64_t track_ref, uint64_t parameter,
                                   uint64_t new_bits, uint64_t old_bits);
uint64_t hs_site_trkmute_stpc_merge(uint64_t cmd, uint64_t other);
uint64_t hs_site_trkmute_stpc_do(uint64_t cmd);
uint64_t hs_site_trkmute_stpc_undo(uint64_t cmd);
}

namespace {

constexpr int k_tracks = 16, k_seqs = 4;

struct stored {
    stored* next;
    uint64_t spare;
    int32_t parameter, target;
    float value;
};

struct clip {
    uint8_t* object; // 2200 bytes: the mutex at +2056, the list at +2120
    uint8_t* ctrl;   // the shared reference's control block: its count at +8
};

uint8_t* g_prop;
uint64_t g_arg;
uint64_t g_pspvu;
clip g_clips[k_tracks][k_seqs];
uint8_t* g_cmds[64]; // the mute command of each history group, null for other groups

int track_index(uint64_t track) {
    for (int i = 0; i < tracks_count() && i < k_tracks; i++)
        if (tracks_at(i) == track) return i;
    return -1;
}

int seq_index(uint64_t seq) {
    for (int q = 0; q < tracks_seq_count() && q < k_seqs; q++)
        if (tracks_seq(q) == seq) return q;
    return -1;
}

int seq_now() { return tracks_project() ? seq_index(get(tracks_project() + 456)) : -1; }

clip& clip_of(int t, int q) {
    clip& c = g_clips[t][q];
    if (!c.object) {
        c.object = static_cast<uint8_t*>(calloc(1, 2200));
        c.ctrl = static_cast<uint8_t*>(calloc(1, 16));
        pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(c.object + 2056), nullptr);
    }
    return c;
}

stored* find(uint8_t* object, int32_t target) {
    stored* n;
    memcpy(&n, object + 2120, 8);
    for (; n; n = n->next)
        if (n->parameter == 256 && n->target == target) return n;
    return nullptr;
}

// The stored track mute of a clip; -1 when it has none.
int mute_of(int t, int q) {
    const stored* n = find(clip_of(t, q).object, 256);
    return n ? (int)n->value : -1;
}

void set_stored(uint8_t* object, int32_t target, int32_t parameter, float value) {
    auto* mu = reinterpret_cast<pthread_mutex_t*>(object + 2056);
    pthread_mutex_lock(mu);
    stored* n = parameter == 256 ? find(object, target) : nullptr;
    if (!n) {
        n = static_cast<stored*>(calloc(1, sizeof(stored)));
        n->parameter = parameter;
        n->target = target;
        memcpy(&n->next, object + 2120, 8);
        memcpy(object + 2120, &n, 8);
    }
    n->value = value;
    pthread_mutex_unlock(mu);
}

void set_mute_bit(uint64_t track, int on) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<void*>(track + 648), 4);
    w = on ? (w | 1u) : (w & ~1u);
    memcpy(reinterpret_cast<void*>(track + 648), &w, 4);
}

int mute_bit(uint64_t track) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<void*>(track + 648), 4);
    return (int)(w & 1);
}

void record_mutes(const char* why) {
    for (int i = 0; i < tracks_count() && i < k_tracks; i++) {
        char line[128];
        int at = 0;
        for (int q = 0; q < tracks_seq_count() && q < k_seqs; q++)
            at += snprintf(line + at, sizeof line - (size_t)at, " S%d=%d", q + 1, mute_of(i, q));
        hs_record("mutes %s \"%s\"%s shown=%d", why, tracks_name(tracks_at(i)), line,
                  mute_bit(tracks_at(i)));
    }
}

// The host's own do and undo of a mute: the track's bit and the current sequence's stored value.
void apply(const uint8_t* cmd, bool undo) {
    uint64_t track;
    memcpy(&track, cmd + 88, 8);
    float v;
    memcpy(&v, cmd + (undo ? 104 : 100), 4);
    const int t = track_index(track), q = seq_now();
    if (t < 0 || q < 0) return;
    set_mute_bit(track, v != 0.0f);
    set_stored(clip_of(t, q).object, 256, 256, v);
    hs_record("stock mute %s \"%s\" S%d = %.0f", undo ? "undo" : "do", tracks_name(track), q + 1, v);
}

// mutes set N 0|1: the host mutes (or unmutes) track N in the current sequence: a command made,
// merged into the one before when the host may, else added to the history, and done.
// mutes seq N: sequence N becomes the current one. mutes dump: the stored mutes of every clip.
int line_mutes(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    if (!what || !tracks_project()) return -1;
    if (!strcmp(what, "set")) {
        const char* n = strtok_r(nullptr, " ", &save);
        const char* v = strtok_r(nullptr, " ", &save);
        const uint64_t track = n ? tracks_at(atoi(n) - 1) : 0;
        if (!track || !v) return -1;
        auto* cmd = static_cast<uint8_t*>(calloc(1, 112));
        auto* ref = static_cast<uint64_t*>(calloc(1, 8));
        *ref = track;
        const float nv = (float)atoi(v), ov = (float)mute_bit(track);
        uint32_t nb, ob;
        memcpy(&nb, &nv, 4);
        memcpy(&ob, &ov, 4);
        hs_site_trkmute_stpc_ctor((uint64_t)cmd, objects_sequencer(), (uint64_t)ref, 256, nb, ob);
        const unsigned last = model_last();
        uint8_t* prev = last < 64 ? g_cmds[last] : nullptr;
        if (prev && hs_site_trkmute_stpc_merge((uint64_t)prev, (uint64_t)cmd)) {
            memcpy(prev + 100, cmd + 100, 4);
            hs_record("mutes merged into #%u", last);
        } else {
            const unsigned g = model_push();
            if (g < 64) g_cmds[g] = cmd;
        }
        hs_site_trkmute_stpc_do((uint64_t)cmd);
        return 0;
    }
    if (!strcmp(what, "seq")) {
        const char* n = strtok_r(nullptr, " ", &save);
        const uint64_t seq = n ? tracks_seq(atoi(n) - 1) : 0;
        if (!seq) return -1;
        memcpy(reinterpret_cast<void*>(tracks_project() + 456), &seq, 8);
        mutes_sequence(atoi(n) - 1);
        hs_record("mutes sequence S%d", atoi(n));
        return 0;
    }
    if (!strcmp(what, "dump")) {
        record_mutes("now");
        return 0;
    }
    return -1;
}
HS_LINE("mutes", line_mutes);

} // namespace

void mutes_sequence(int index) {
    if (index < 0 || index >= k_seqs) return;
    for (int i = 0; i < tracks_count() && i < k_tracks; i++) {
        const int m = mute_of(i, index);
        if (m >= 0) set_mute_bit(tracks_at(i), m);
    }
}

void mutes_build() {
    const uint64_t w = objects_sequencer();
    if (!w) return;
    auto* holder = static_cast<uint8_t*>(calloc(1, 256));
    g_prop = static_cast<uint8_t*>(calloc(1, 352));
    auto* mat = static_cast<uint8_t*>(calloc(1, 1480));
    auto* arg = static_cast<uint8_t*>(calloc(1, 16));
    const uint64_t prop = (uint64_t)g_prop, m = (uint64_t)mat, a = (uint64_t)arg;
    g_arg = a;
    memcpy(reinterpret_cast<void*>(w + 1912), &holder, 8);
    memcpy(holder + 248, &prop, 8);
    memcpy(g_prop + 344, &m, 8);
    memcpy(mat + 1472, &w, 8);
    memcpy(mat + 328, &a, 8);
}

int mutes_group(unsigned group, model_group_event what) {
    if (group >= 64) return 0;
    if (what == model_opened) {
        g_cmds[group] = nullptr;
        return 0;
    }
    uint8_t* cmd = g_cmds[group];
    if (!cmd) return 0;
    if (what == model_undone) hs_site_trkmute_stpc_undo((uint64_t)cmd);
    if (what == model_redone) hs_site_trkmute_stpc_do((uint64_t)cmd);
    return 1;
}

// The per-sequence object's constructor keeps its project; its start records the sequence.
extern "C" uint64_t hs_stock_trkmute_pspvu_ctor(uint64_t object, uint64_t prop, uint64_t project,
                                                uint64_t w, uint64_t arg) {
    g_pspvu = object;
    if (object) memcpy(reinterpret_cast<void*>(object + 96), &project, 8);
    hs_record("stock pspvu_ctor prop=%d project=%d sequencer=%d arg=%d", prop == (uint64_t)g_prop,
              project == tracks_project(), w == objects_sequencer(),
              arg == g_arg && arg);
    return 0;
}

extern "C" uint64_t hs_stock_trkmute_pspvu_start(uint64_t object, uint64_t zero, uint64_t index) {
    hs_record("stock pspvu_start ours=%d zero=%lu sequence=S%lu", object == g_pspvu && object,
              (unsigned long)zero, (unsigned long)index + 1);
    return 0;
}

extern "C" uint64_t hs_stock_trkmute_flag_set(uint64_t prop, uint64_t value) {
    if (g_prop && prop == (uint64_t)g_prop) g_prop[27] = (uint8_t)value;
    hs_record("stock perseq flag %lu ours=%d", (unsigned long)value, g_prop && prop == (uint64_t)g_prop);
    return 0;
}

struct clip_ref {
    uint64_t clip, ctrl;
};

// The clip of {track, sequence}: a shared reference whose count the caller gives back.
extern "C" clip_ref hs_stock_trkmute_clip_lookup(uint64_t map, const uint64_t* key) {
    if (!tracks_project() || map != tracks_project() + 4752 || !key) return clip_ref{0, 0};
    const int t = track_index(key[0]), q = seq_index(key[1]);
    if (t < 0 || q < 0) return clip_ref{0, 0};
    clip& c = clip_of(t, q);
    __atomic_add_fetch(reinterpret_cast<int32_t*>(c.ctrl + 8), 1, __ATOMIC_ACQ_REL);
    return clip_ref{(uint64_t)c.object, (uint64_t)c.ctrl};
}

extern "C" uint64_t hs_stock_trkmute_ref_release(uint64_t ctrl) {
    hs_record("stock ref_release");
    (void)ctrl;
    return 0;
}

// The stored-value setter: (object, reference, target, parameter, value).
extern "C" uint64_t hs_stock_trkmute_stored_set(uint64_t object, const clip_ref* ref, uint32_t target,
                                                uint32_t parameter, float value) {
    int t = -1, q = -1;
    for (int i = 0; ref && i < k_tracks && t < 0; i++)
        for (int k = 0; k < k_seqs; k++)
            if (g_clips[i][k].object && (uint64_t)g_clips[i][k].object == ref->clip) t = i, q = k;
    hs_record("stock stored_set ours=%d \"%s\" S%d target=%u parameter=%u value=%.0f",
              object == g_pspvu && object, t >= 0 ? tracks_name(tracks_at(t)) : "?", q + 1, target,
              parameter, value);
    if (t >= 0) set_stored(g_clips[t][q].object, (int32_t)target, (int32_t)parameter, value);
    return 0;
}

extern "C" uint64_t hs_stock_trkmute_track_ref(uint64_t w, const uint64_t* ref) {
    return w == objects_sequencer() && ref ? *ref : 0;
}

// The set-track-parameter command: its fields from the constructor's arguments.
extern "C" uint64_t hs_stock_trkmute_stpc_ctor(uint64_t cmd, uint64_t w, uint64_t track_ref,
                                               uint64_t parameter, uint64_t new_bits, uint64_t old_bits) {
    auto* c = reinterpret_cast<uint8_t*>(cmd);
    const uint64_t track = track_ref ? *reinterpret_cast<const uint64_t*>(track_ref) : 0;
    const int32_t p = (int32_t)parameter;
    const uint32_t nb = (uint32_t)new_bits, ob = (uint32_t)old_bits;
    memcpy(c + 80, &w, 8);
    memcpy(c + 88, &track, 8);
    memcpy(c + 96, &p, 4);
    memcpy(c + 100, &nb, 4);
    memcpy(c + 104, &ob, 4);
    return 0;
}

// The host merges two mutes of one track.
extern "C" uint64_t hs_stock_trkmute_stpc_merge(uint64_t cmd, uint64_t other) {
    const int same = !memcmp(reinterpret_cast<void*>(cmd + 88), reinterpret_cast<void*>(other + 88), 12);
    hs_record("stock stpc_merge same=%d", same);
    return (uint64_t)same;
}

extern "C" uint64_t hs_stock_trkmute_stpc_do(uint64_t cmd) {
    apply(reinterpret_cast<const uint8_t*>(cmd), false);
    return 0;
}

extern "C" uint64_t hs_stock_trkmute_stpc_undo(uint64_t cmd) {
    apply(reinterpret_cast<const uint8_t*>(cmd), true);
    return 0;
}
