// Per-sequence track mutes: the host's per-sequence value object made for track and program
// mutes, every clip given a stored mute value, and undo/redo of a mute routed to the sequence
// where it was made; also the RT Swing copy of Convert Song To Sequence.
#include "tracks/trkmute_int.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

// Gives each sequence its own track and program mutes by building one host object, the pspvu, for
// the loaded project and storing a mute value in clips that lack one. Constructor hooks stamp undo
// commands with the sequence they were made in; the merge hooks keep differing stamps apart, and
// the do and undo hooks write into the stamped sequence's clip when another one is current. Fills
// and routed writes go through live_pspvu, which refuses an object built for another project. A
// fill that finds the object busy is retried from the 50 ms thread. The convert and song swing
// hooks work as a pair: the outer one asks the inner one to capture the new sequence, then copies
// swing values into it.
struct clip_ref {
    uint64_t clip;
    uint64_t ctrl;
};
// Passed to the host's lookup by address, so field order and the 32-byte size must stay as they
// are, and the padding must be zero.
struct clip_key {
    uint64_t track;
    uint64_t sequence;
    uint8_t flag;
    uint8_t zero[15];
};

using ctor_fn = void (*)(uint64_t obj, uint64_t prop, uint64_t project, uint64_t w, uint64_t arg);
using flag_fn = void (*)(uint64_t prop, uint32_t value);
using start_fn = void (*)(uint64_t pspvu, uint32_t zero, uint32_t index);
using stored_fn = void (*)(uint64_t pspvu, const clip_ref* ref, uint32_t target, uint32_t param,
                           float value);
using lookup_fn = clip_ref (*)(uint64_t map, const clip_key* key);
using swing_fn = void (*)(uint64_t target, uint64_t clip, uint64_t value, float a, float b);

// At one try per 50 ms pass this is at least ten seconds of waiting.
constexpr int k_fill_tries = 200;

// The plain ints and function pointers are set up by init and reset, while the atomics are shared
// between hooks, posted jobs and the 50 ms thread.
struct perseq_state {
    int available;
    int fill_on;
    std::atomic<uint64_t> pspvu{0};
    // What the pspvu was built for: it is used only while both are the current ones.
    std::atomic<uint64_t> pspvu_proj{0}, pspvu_seq{0};
    std::atomic<int> tries{0};
    std::atomic<int> fill_wanted{0}; // a busy fill waits for the next 50 ms pass
    int track_route;
    int prog_route;
    // Raised by the song swing hook around the stock call; while it is up, the convert hook leaves
    // the new sequence and one of its words in the two fields below.
    std::atomic<int> capture{0};
    std::atomic<uint64_t> cap_seq{0};
    std::atomic<uint64_t> cap_word{0};
    // 0 or 1 asks the development job to set the flag; another value, such as the initial 2, just
    // logs the state.
    std::atomic<int> dev_n{2};
    ctor_fn ctor;
    flag_fn flag_set;
    start_fn start;
    stored_fn stored;
    tm_fn2 seq_by_index;
    lookup_fn lookup;
    tm_fn1 release;
    tm_fn2 track_from_ref;
    tm_fn3 clip_of;
    tm_fn1 song_state;
    swing_fn swing;
    tm_fn8 stpc_ctor;
    tm_fn2 stpc_merge;
    tm_fn1 stpc_do, stpc_undo;
    tm_fn8 sppc_ctor;
    tm_fn2 sppc_merge;
    tm_fn1 sppc_do, sppc_undo;
    tm_fn8 convert;
    tm_fn4 songswing;
};
perseq_state s;

template <typename F> F at(uint64_t off) { return reinterpret_cast<F>(g_tm.base + off); }

// Returns the pointer through which the handler reaches stock code, or null when the wrap failed.
// Test mode patches nothing and returns the stock address.
void* wrap(uint64_t off, void* handler, const char* name) {
    if (g_tm.test) return reinterpret_cast<void*>(g_tm.base + off);
    return zov_hook_wrap(g_tm.base + off, handler, name);
}

// Tests that the address holds the ARM64 instruction paciasp, expected at the entry of these
// functions; an unreadable address yields 0 and fails.
bool paciasp(uint64_t off) { return zov_peek_u32(g_tm.base + off, 0) == insn::paciasp; }

uint64_t project() { return g_tm.p.project ? g_tm.p.project() : 0; }

int seq_index(uint64_t seq) {
    if (!seq) return -1;
    // An unreadable index defaults to 0xffffffff, which the range check turns into -1 like other
    // values from 128 up.
    const uint32_t i = zov_peek_u32(seq + 1152, 0xffffffffu);
    return i < 128 ? (int)i : -1;
}

int current_index(uint64_t proj) { return proj ? seq_index(tm_ptr(proj + 456)) : -1; }

uint64_t property(uint64_t target) {
    const uint64_t w = tm_ptr(target + 80);
    return tm_ptr(tm_ptr(w + 1912) + 248); // 0x3c0 and below read as null
}

// Gives back one reference from lookup. The count is at ctrl + 8, and the caller that brings it to
// zero runs the host's release; a null or very low ctrl holds no reference.
void unref(const clip_ref& r) {
    if (r.ctrl <= k_peek_null_limit) return;
    if (__atomic_sub_fetch(reinterpret_cast<int32_t*>(r.ctrl + 8), 1, __ATOMIC_ACQ_REL) == 0 &&
        s.release)
        s.release(r.ctrl);
}

// The returned pair carries a reference that the caller must hand to unref once, even when the
// clip turns out to be null.
clip_ref lookup(uint64_t proj, uint64_t track, uint64_t seq) {
    clip_key k{};
    k.track = track;
    k.sequence = seq;
    k.flag = 1;
    if (!s.lookup) return clip_ref{0, 0};
    return s.lookup(proj + 4752, &k);
}

// Which of (track, program) mute values the clip already stores.
void stored_kinds(uint64_t clip, int* has_track, int* has_prog) {
    *has_track = *has_prog = 0;
    auto* mu = reinterpret_cast<pthread_mutex_t*>(clip + 2056);
    // The clip's own mutex is held for the whole walk, so the host cannot change the list under
    // it; the store calls come later, after the unlock.
    pthread_mutex_lock(mu);
    uint64_t node = tm_ptr(clip + 2120);
    // The guard ends the walk after 4096 nodes, so a looped list cannot hang the caller with the
    // mutex held.
    for (int guard = 0; node && guard < 4096; guard++) {
        const int32_t param = (int32_t)zov_peek_u32(node + 8, 0);
        const int32_t target = (int32_t)zov_peek_u32(node + 12, 0);
        if (param == 256 && target == 256) *has_track = 1;
        if (target == 257) *has_prog = 1;
        node = tm_ptr(node);
    }
    pthread_mutex_unlock(mu);
}

// The pspvu when it belongs to the current project and Sequencer, else 0: another project's
// object may outlive the project it points into.
uint64_t live_pspvu() {
    const uint64_t pspvu = s.pspvu.load();
    if (!pspvu) return 0;
    const uint64_t target = tm_cmd_target();
    // A missing command target also counts as not current, so callers get 0 and skip the object.
    if (project() != s.pspvu_proj.load() || !target || tm_ptr(target + 80) != s.pspvu_seq.load())
        return 0;
    return pspvu;
}

// Returns the number of values stored, not of clips: a clip lacking both the track and the program
// mute adds 2.
int fill_clips(uint64_t proj) {
    const uint64_t pspvu = live_pspvu();
    if (!pspvu || !proj || !s.seq_by_index) return 0;
    const uint64_t list = tm_ptr(proj + 4744);
    const uint64_t b = tm_ptr(list + 96), e = tm_ptr(list + 104);
    if (!b || e <= b) return 0;
    // The list is a begin and end pair of 8-byte pointers, so 128 bytes mean 16 tracks; the cap of
    // 64 bounds the work if the pair is wrong.
    int n = (int)((e - b) / 8);
    if (n > 64) n = 64;
    int count = 0;
    for (int i = 0; i < n; i++) {
        const uint64_t track = tm_ptr(b + (uint64_t)i * 8);
        if (!track) continue;
        const uint64_t prog = tm_ptr(track + 3000);
        // The track's and program's present mute states become the starting values for each of
        // their clips, in whichever sequence they sit.
        const float tm = (tm_u32(track + 648) & 1) ? 1.0f : 0.0f;
        uint8_t pbyte = 0;
        if (prog) zov_peek_mem(prog + 240, &pbyte, 1);
        const float pm = pbyte ? 1.0f : 0.0f;
        for (int q = 0; q < 128; q++) {
            const uint64_t seq = s.seq_by_index(proj, (uint64_t)q);
            if (!seq) continue;
            const clip_ref r = lookup(proj, track, seq);
            if (r.clip > k_peek_null_limit) {
                int ht, hp;
                stored_kinds(r.clip, &ht, &hp);
                // Values already stored are left alone, so a repeated fill does not overwrite a
                // sequence's own mutes.
                if (!ht) {
                    s.stored(pspvu, &r, 256, 256, tm);
                    count++;
                }
                if (prog && !hp) {
                    s.stored(pspvu, &r, 257, 256, pm);
                    count++;
                }
            }
            // Runs for failed lookups too, because the reference and the clip are tested
            // separately.
            unref(r);
        }
    }
    return count;
}

uint64_t pspvu_project() { return s.pspvu_proj.load(); }

void fill_job(void*) {
    const uint64_t pspvu = live_pspvu();
    const uint64_t proj = project();
    if (!pspvu || !proj) return;
    // Bit 0 at this offset marks the object as busy; clips are filled only while it is clear.
    if (!(tm_u32(pspvu + 200) & 1)) {
        const int n = fill_clips(proj);
        zov_log("trkmute: fill: load, %d clips filled (tries %d)\n", n, s.tries.load());
        return;
    }
    // The count includes this try: busy tries 1 to 200 ask for another pass, and the 201st gives
    // up.
    if (s.tries.fetch_add(1) + 1 > k_fill_tries) {
        zov_log("trkmute: fill: busy, gave up\n");
        return;
    }
    // Busy: tried again from the 50 ms thread, so the tries span seconds, not microseconds.
    s.fill_wanted.store(1);
    tm_thread_start();
}

// Routing target of a command: the sequence it was made in, when that is not the current one.
int route(uint64_t cmd, int prog) {
    // Returns a zero-based sequence index, or -1 to let the stock code handle the command. Routing
    // must be on for this kind of command and the object must be live.
    if (!(prog ? s.prog_route : s.track_route) || !live_pspvu()) return -1;
    if (prog) {
        // Program commands carry many parameters, so just target 257 with parameter 256, the
        // program mute, is routed, and kind 10 is left to stock.
        if ((int32_t)tm_u32(cmd + 112) != 257 || (int32_t)tm_u32(cmd + 116) != 256 ||
            (int32_t)tm_u32(cmd + 96) == 10)
            return -1;
    } else if ((int32_t)tm_u32(cmd + 96) != 256) {
        return -1;
    }
    uint8_t tag = 0;
    zov_peek_mem(cmd + (prog ? 129 : 109), &tag, 1);
    // The tag is the index plus one, so 0 means untagged and becomes -1. Tag 4 with sequence index
    // 5 current returns 3; with index 3 current it returns -1, as stock already writes to the
    // right place.
    const int t = (int)tag - 1;
    const int c = current_index(project());
    return (t >= 0 && c >= 0 && t != c) ? t : -1;
}

float f_at(uint64_t addr) {
    float v = 0;
    zov_peek_mem(addr, &v, sizeof v);
    return v;
}

// Stores a mute in the clip that the referenced track has in the given sequence. The result tells
// whether that clip exists; the program hooks fall back to stock on 0, while the track hooks do
// not look at it.
int write_into(uint64_t w, uint64_t ref, int target, int index, float value) {
    const uint64_t proj = project();
    const uint64_t track = s.track_from_ref ? s.track_from_ref(w, ref) : 0;
    const uint64_t seq = proj && s.seq_by_index ? s.seq_by_index(proj, (uint64_t)index) : 0;
    if (!track || !seq) return 0;
    const clip_ref r = lookup(proj, track, seq);
    const int found = r.clip > k_peek_null_limit;
    const uint64_t pspvu = live_pspvu();
    if (found && pspvu) s.stored(pspvu, &r, (uint32_t)target, 256, value);
    zov_log("trkmute: undo: %s mute %.0f into sequence %d (track %p clip %p)\n",
            target == 256 ? "track" : "program", value, index + 1, (void*)track, (void*)r.clip);
    unref(r);
    return found;
}

uint8_t byte_at(uint64_t addr) {
    uint8_t b = 0;
    zov_peek_mem(addr, &b, 1);
    return b;
}
// Writes straight to memory with no check of the address, unlike the peek reads, so it must be
// given a live command.
void set_byte(uint64_t addr, uint8_t v) { *reinterpret_cast<volatile uint8_t*>(addr) = v; }

// Indexes 0 to 127 become 1 to 128, which fits the byte and leaves 0 for no current sequence.
uint8_t tag_now() {
    const int c = current_index(project());
    return c >= 0 ? (uint8_t)(c + 1) : 0;
}

// For program commands, which hold their track reference at 104; track commands hold theirs at 88.
uint64_t cmd_track(uint64_t cmd) {
    return s.track_from_ref ? s.track_from_ref(tm_ptr(cmd + 80), cmd + 104) : 0;
}

void dev_psq_job(void*) {
    const int n = s.dev_n.load();
    const uint64_t target = tm_cmd_target();
    const uint64_t prop = target ? property(target) : 0;
    if (!prop) {
        zov_log("trkmute: tmpsq: no flag (cf %p prop %p)\n", (void*)target, (void*)prop);
        return;
    }
    zov_log("trkmute: tmpsq: flag %d, project %p/%p, pspvu %p project %p\n", byte_at(prop + 27),
            (void*)tm_ptr(target + 40), (void*)project(), (void*)s.pspvu.load(),
            (void*)pspvu_project());
    if ((n == 0 || n == 1) && s.available && s.flag_set) {
        s.flag_set(prop, (uint32_t)n);
        zov_log("trkmute: tmpsq: set %d -> now %d\n", n, byte_at(prop + 27));
    }
}

} // namespace

void tm_perseq_init(uint64_t base) {
    (void)base;
    // Addresses are resolved against g_tm.base and not the argument, so g_tm.base must be set
    // before this runs.
    s.ctor = at<ctor_fn>(tm_off::pspvu_ctor);
    s.flag_set = at<flag_fn>(tm_off::perseq_flag_set);
    s.start = at<start_fn>(tm_off::pspvu_start);
    s.stored = at<stored_fn>(tm_off::stored_set);
    s.seq_by_index = at<tm_fn2>(tm_off::seq_by_index);
    s.lookup = at<lookup_fn>(tm_off::clip_lookup);
    s.release = at<tm_fn1>(tm_off::ref_release);
    s.track_from_ref = at<tm_fn2>(tm_off::track_from_ref);
    s.clip_of = at<tm_fn3>(tm_off::clip_of);
    s.song_state = at<tm_fn1>(tm_off::song_state);
    s.swing = at<swing_fn>(tm_off::swing_set);
    // These three make and switch on the host object; if one does not look as expected, the whole
    // per-sequence part stays off.
    if (!paciasp(tm_off::pspvu_ctor) || !paciasp(tm_off::pspvu_start) ||
        !paciasp(tm_off::perseq_flag_set)) {
        zov_log("trkmute: perseq: stock code differs -- off\n");
    } else {
        s.available = 1;
        // Routing also needs to find a clip, store into it and release it, so the command wraps
        // are placed only when those three check out.
        if (paciasp(tm_off::clip_lookup) && paciasp(tm_off::stored_set) &&
            paciasp(tm_off::ref_release)) {
            struct one {
                uint64_t off;
                void* h;
                const char* name;
            };
            const one tr[4] = {
                {tm_off::stpc_ctor, (void*)trkmute_stpc_ctor_hook, "trkmute_stpc_ctor"},
                {tm_off::stpc_merge, (void*)trkmute_stpc_merge_hook, "trkmute_stpc_merge"},
                {tm_off::stpc_do, (void*)trkmute_stpc_do_hook, "trkmute_stpc_do"},
                {tm_off::stpc_undo, (void*)trkmute_stpc_undo_hook, "trkmute_stpc_undo"}};
            const one pr[4] = {
                {tm_off::sppc_ctor, (void*)trkmute_sppc_ctor_hook, "trkmute_sppc_ctor"},
                {tm_off::sppc_merge, (void*)trkmute_sppc_merge_hook, "trkmute_sppc_merge"},
                {tm_off::sppc_do, (void*)trkmute_sppc_do_hook, "trkmute_sppc_do"},
                {tm_off::sppc_undo, (void*)trkmute_sppc_undo_hook, "trkmute_sppc_undo"}};
            void* got[4] = {};
            int i = 0;
            // The loop stops at the first failed wrap, leaving i as the number placed; the tests
            // on i below depend on that order.
            for (; i < 4 && (got[i] = wrap(tr[i].off, tr[i].h, tr[i].name)); i++) {
            }
            if (i < 4) {
                zov_log(i == 0 ? "trkmute: undo: ctor wrap failed -- stock undo\n"
                               : "trkmute: undo: wrap failed -- stock undo\n");
            } else {
                s.stpc_ctor = reinterpret_cast<tm_fn8>(got[0]);
                s.stpc_merge = reinterpret_cast<tm_fn2>(got[1]);
                s.stpc_do = reinterpret_cast<tm_fn1>(got[2]);
                s.stpc_undo = reinterpret_cast<tm_fn1>(got[3]);
                // Routing needs all four wraps, because the tag from the constructor is useful
                // only when merge, do and undo read it too.
                s.track_route = 1;
            }
            // A wrap placed before a later one failed still runs: it calls stock through.
            if (i < 4) {
                if (i > 0) s.stpc_ctor = reinterpret_cast<tm_fn8>(got[0]);
                if (i > 1) s.stpc_merge = reinterpret_cast<tm_fn2>(got[1]);
                if (i > 2) s.stpc_do = reinterpret_cast<tm_fn1>(got[2]);
            }
            void* gp[4] = {};
            int j = 0;
            for (; j < 4 && (gp[j] = wrap(pr[j].off, pr[j].h, pr[j].name)); j++) {
            }
            if (j < 4)
                zov_log(j == 0 ? "trkmute: undo: program ctor wrap failed -- stock undo\n"
                               : "trkmute: undo: program wrap failed -- stock undo\n");
            else
                s.prog_route = 1;
            // Each placed wrap gets its stock pointer, whether or not all succeeded. With j = 2,
            // constructor and merge have theirs, while do and undo were not wrapped.
            if (j > 0) s.sppc_ctor = reinterpret_cast<tm_fn8>(gp[0]);
            if (j > 1) s.sppc_merge = reinterpret_cast<tm_fn2>(gp[1]);
            if (j > 2) s.sppc_do = reinterpret_cast<tm_fn1>(gp[2]);
            if (j > 3) s.sppc_undo = reinterpret_cast<tm_fn1>(gp[3]);
        }
        s.fill_on = 1;
    }
    void* cv = wrap(tm_off::convert, (void*)trkmute_convert_hook, "trkmute_convert");
    if (!cv) {
        zov_log("trkmute: convert: wrap failed -- stock convert\n");
        zov_log("trkmute: song export: wrap failed -- stock RT Swing (none)\n");
        // Without the convert hook the song swing hook could not learn which sequence was created,
        // so it is not installed either.
        return;
    }
    s.convert = reinterpret_cast<tm_fn8>(cv);
    void* sw = wrap(tm_off::songswing, (void*)trkmute_songswing_hook, "trkmute_songswing");
    if (!sw) zov_log("trkmute: song export: wrap failed -- stock RT Swing (none)\n");
    s.songswing = reinterpret_cast<tm_fn4>(sw);
}

// Forgets the object without freeing it, since the host owns it. The wrapped stock pointers become
// null, after which a hook that reaches its stock call returns 0.
void tm_perseq_reset() {
    perseq_state z{};
    s.available = s.fill_on = s.track_route = s.prog_route = 0;
    s.pspvu.store(0);
    s.pspvu_proj.store(0);
    s.pspvu_seq.store(0);
    s.fill_wanted.store(0);
    s.tries.store(0);
    s.capture.store(0);
    s.cap_seq.store(0);
    s.cap_word.store(0);
    s.dev_n.store(2);
    s.stpc_ctor = z.stpc_ctor;
    s.stpc_merge = z.stpc_merge;
    s.stpc_do = s.stpc_undo = s.sppc_do = s.sppc_undo = nullptr;
    s.sppc_ctor = nullptr;
    s.sppc_merge = nullptr;
    s.convert = nullptr;
    s.songswing = nullptr;
}

void trkmute_loaded() {
    if (!s.available) return;
    const uint64_t target = tm_cmd_target();
    const uint64_t proj = project();
    // The command target must already point at the current project; during a load the two can
    // differ, and nothing is built then.
    if (!target || !proj || tm_ptr(target + 40) != proj) {
        zov_log("trkmute: perseq: no writer/project yet (cf %p project %p)\n", (void*)target,
                (void*)proj);
        return;
    }
    const uint64_t w = tm_ptr(target + 80);
    if (s.pspvu.load()) {
        const uint64_t was = pspvu_project();
        // Same project and same Sequencer: the existing object is kept, and the new load just gets
        // another fill.
        if (was == proj && s.pspvu_seq.load() == w) {
            if (s.fill_on) {
                // Each load gets the full number of tries, whatever an earlier one used up.
                s.tries.store(0);
                fill_job(nullptr);
            }
            return;
        }
        // Another project: it gets its own object; the old one is left alone (its project may
        // be gone).
        zov_log("trkmute: perseq: project changed %p -> %p\n", (void*)was, (void*)proj);
    }
    const uint64_t prop = property(target);
    const uint64_t mat = tm_ptr(prop + 344);
    const uint64_t seq = tm_ptr(mat + 1472);
    const uint64_t arg = tm_ptr(mat + 328);
    // -1: no current sequence (none readable yet), which the object is built without, as a
    // later load of the same project never asks for one.
    const int si = current_index(proj);
    // The Sequencer reached through the property must be the command target's own. All checks come
    // before the allocation, so a failure leaves the host unchanged.
    if (!prop || !mat || seq != w || !arg) {
        zov_log("trkmute: perseq: checks failed (prop %p mat %p seq %p/%p arg %p si %d) -- "
                "stock\n",
                (void*)prop, (void*)mat, (void*)seq, (void*)w, (void*)arg, si);
        return;
    }
    // The host owns the object from here on: it comes from the host's allocator.
    void* obj = g_hc.op_new ? g_hc.op_new(232) : nullptr;
    if (!obj) {
        zov_log("trkmute: perseq: no memory -- stock\n");
        return;
    }
    // Bytes the constructor does not write then read as zero.
    memset(obj, 0, 232);
    s.ctor((uint64_t)obj, prop, proj, w, arg);
    // The owners are published before the object, so a thread that sees the new pspvu also sees
    // what it belongs to. All three must be set before fill_clips, which goes through live_pspvu.
    s.pspvu_proj.store(proj);
    s.pspvu_seq.store(w);
    s.pspvu.store((uint64_t)obj);
    s.flag_set(prop, 1);
    if (s.fill_on) zov_log("trkmute: fill: first load, %d clips filled\n", fill_clips(proj));
    // The start call needs a valid index, so it is left out when there is no current sequence.
    if (si >= 0) s.start((uint64_t)obj, 0, (uint32_t)si);
    zov_log("trkmute: perseq: on (pspvu %p, sequence %d, flag %d)\n", obj, si + 1,
            byte_at(prop + 27));
}

void trkmute_dev_psq(int n) {
    s.dev_n.store(n);
    tm_post(dev_psq_job);
}

uint64_t trkmute_stpc_ctor_hook(uint64_t cmd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = s.stpc_ctor ? s.stpc_ctor(cmd, a1, a2, a3, a4, a5, a6, a7) : 0;
    // The stock constructor has to run first, because the kind tested here is read from the
    // finished command. Other kinds keep their byte at 109 untouched.
    if ((int32_t)tm_u32(cmd + 96) == 256 && project()) set_byte(cmd + 109, tag_now());
    return r;
}

uint64_t trkmute_stpc_merge_hook(uint64_t cmd, uint64_t other) {
    // Mutes made in different sequences must stay separate commands, as a merged one could carry
    // only a single tag; 0 is returned without asking stock.
    if (s.track_route && byte_at(cmd + 109) != byte_at(other + 109)) return 0;
    return s.stpc_merge ? s.stpc_merge(cmd, other) : 0;
}

uint64_t trkmute_stpc_do_hook(uint64_t cmd) {
    const int t = route(cmd, 0);
    // A set bit 0 at 108 sends the command to stock. The undo hook clears it, so a redo after a
    // routed undo is routed as well.
    if (!(byte_at(cmd + 108) & 1) && t >= 0) {
        write_into(tm_ptr(cmd + 80), cmd + 88, 256, t, f_at(cmd + 100));
        return 0;
    }
    return s.stpc_do ? s.stpc_do(cmd) : 0;
}

uint64_t trkmute_stpc_undo_hook(uint64_t cmd) {
    const int t = route(cmd, 0);
    if (t >= 0) {
        set_byte(cmd + 108, 0);
        // Undo writes the value at 104, where do writes the one at 100.
        write_into(tm_ptr(cmd + 80), cmd + 88, 256, t, f_at(cmd + 104));
        return 0;
    }
    return s.stpc_undo ? s.stpc_undo(cmd) : 0;
}

uint64_t trkmute_sppc_ctor_hook(uint64_t cmd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = s.sppc_ctor ? s.sppc_ctor(cmd, a1, a2, a3, a4, a5, a6, a7) : 0;
    const int kind = (int32_t)tm_u32(cmd + 96);
    uint8_t tag = 0, mark = 0;
    if ((int32_t)tm_u32(cmd + 112) == 257 && (int32_t)tm_u32(cmd + 116) == 256 && kind != 10 &&
        project())
        tag = tag_now();
    // For target 257 with parameter 7 the mark is curve_here plus one, so an answer of 0 gives
    // mark 1, the one value for which do and undo call volume_step.
    if ((int32_t)a3 == 257 && (int32_t)a4 == 7 && kind != 10 && g_tm.p.curve_here) {
        const int here = g_tm.p.curve_here(cmd_track(cmd));
        mark = (uint8_t)(here + 1);
    }
    // Both bytes are written for each program command, zero included, so do, undo and merge do not
    // read leftovers.
    set_byte(cmd + 129, tag);
    set_byte(cmd + 130, mark);
    return r;
}

uint64_t trkmute_sppc_merge_hook(uint64_t cmd, uint64_t other) {
    // Tag and mark must both agree, or a merged command would step or route the wrong way for one
    // of its halves.
    if (s.prog_route && (byte_at(cmd + 129) != byte_at(other + 129) ||
                         byte_at(cmd + 130) != byte_at(other + 130)))
        return 0;
    return s.sppc_merge ? s.sppc_merge(cmd, other) : 0;
}

uint64_t trkmute_sppc_do_hook(uint64_t cmd) {
    // Bit 0 at 128 rules out routing, but the volume step below still runs.
    const int t = (byte_at(cmd + 128) & 1) ? -1 : route(cmd, 1);
    // The arguments are the value to leave and the value to reach: 124 then 120 here, and swapped
    // in undo.
    if (s.prog_route && byte_at(cmd + 130) == 1 && g_tm.p.volume_step)
        g_tm.p.volume_step(cmd_track(cmd), f_at(cmd + 124), f_at(cmd + 120));
    // If the sequence has no clip for the track, nothing was stored and the stock do takes over.
    if (t >= 0 && write_into(tm_ptr(cmd + 80), cmd + 104, 257, t, f_at(cmd + 120))) return 0;
    return s.sppc_do ? s.sppc_do(cmd) : 0;
}

uint64_t trkmute_sppc_undo_hook(uint64_t cmd) {
    if (s.prog_route && byte_at(cmd + 130) == 1 && g_tm.p.volume_step)
        g_tm.p.volume_step(cmd_track(cmd), f_at(cmd + 120), f_at(cmd + 124));
    const int t = route(cmd, 1);
    if (t >= 0 && write_into(tm_ptr(cmd + 80), cmd + 104, 257, t, f_at(cmd + 124))) {
        // Cleared only after the write found its clip; otherwise the stock undo gets the command
        // with the bit as it was.
        set_byte(cmd + 128, 0);
        return 0;
    }
    return s.sppc_undo ? s.sppc_undo(cmd) : 0;
}

uint64_t trkmute_convert_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t flag,
                              uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t target = tm_cmd_target();
    const uint64_t prop = target ? property(target) : 0;
    // The property replaces the caller's flag argument only while the object is live and the
    // property's per-sequence byte is 1.
    if (live_pspvu() && prop && byte_at(prop + 27) == 1) {
        zov_log("trkmute: convert: flag %p -> %p (track mutes come along)\n", (void*)flag,
                (void*)prop);
        flag = prop;
    }
    const uint64_t r = s.convert ? s.convert(a0, a1, a2, a3, flag, a5, a6, a7) : 0;
    // Read after the stock call, when the new sequence is in place. The word at 1592 is kept so
    // the song swing hook can tell whether it changes later.
    if (s.capture.load()) {
        const uint64_t seq = tm_ptr(a0 + 120);
        s.cap_seq.store(seq);
        s.cap_word.store(seq ? tm_ptr(seq + 1592) : 0);
    }
    return r;
}

uint64_t trkmute_songswing_hook(uint64_t obj, uint64_t a1, uint64_t a2, uint64_t a3) {
    // The early exits and the main path each run the stock function exactly once through this.
    auto stock = [&]() { return s.songswing ? s.songswing(obj, a1, a2, a3) : 0; };
    const uint64_t proj = tm_ptr(obj + 608);
    if (!proj || !s.seq_by_index) return stock();
    const int32_t i = (int32_t)tm_u32(proj + 2872);
    uint64_t step = 0;
    // A negative index takes the separate step at 4720, and a valid one its table entry, so index
    // 2 reads 16 bytes into the table. An index past the count leaves step 0, which ends in the
    // plain stock call.
    if (i < 0) step = tm_ptr(proj + 4720);
    else if (i < (int32_t)tm_u32(proj + 4716)) step = tm_ptr(tm_ptr(proj + 4704) + (uint64_t)i * 8);
    const uint64_t pb = tm_ptr(step + 48), pe = tm_ptr(step + 56);
    // The first entry of the step's part list is a sequence index; an empty list gives -1.
    const int first_idx = (pb && pe > pb) ? (int32_t)tm_u32(pb) : -1;
    const uint64_t first = first_idx >= 0 ? s.seq_by_index(proj, (uint64_t)first_idx) : 0;
    const uint64_t target = tm_cmd_target();
    const bool song = s.song_state && ((s.song_state(proj) >> 32) & 1);
    // The copy is made only in song mode, with a first part to copy from and a command target that
    // belongs to this same project.
    if (!first || !song || !target || tm_ptr(target + 96) != tm_ptr(proj + 4800) ||
        tm_ptr(target + 40) != proj)
        return stock();
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    struct swing {
        uint64_t v;
        float a, b;
    } val[16] = {};
    bool any = false;
    // Swing values are collected before the conversion runs, so its changes to clips cannot affect
    // them. A track without a clip keeps zeros.
    for (int k = 0; k < count; k++) {
        const uint64_t clip = s.clip_of ? s.clip_of(first, tracks[k], 0) : 0;
        if (clip) {
            zov_peek_mem(clip + 152, &val[k].v, 8);
            zov_peek_mem(clip + 160, &val[k].a, 4);
            zov_peek_mem(clip + 164, &val[k].b, 4);
        }
        if (val[k].v || val[k].a != 0.0f || val[k].b != 0.0f) any = true;
    }
    // With all values zero there is nothing to carry over, so no undo group is opened.
    if (!any) return stock();
    // The \xc2\xa0 pairs are UTF-8 no-break spaces; the last space is an ordinary one.
    static const char k_name[] =
        "Convert\xc2\xa0Song\xc2\xa0To\xc2\xa0Sequence ";
    tm_group grp;
    // Opened before the stock call, so the conversion and the swing writes after it fall into one
    // undo group.
    tm_group_open(grp, target, k_name);
    // Cleared first, so it stays 0 and nothing is copied if the convert hook does not run.
    s.cap_seq.store(0);
    s.capture.store(1);
    const uint64_t r = stock();
    s.capture.store(0);
    const uint64_t seq = s.cap_seq.load();
    int copied = 0;
    // Values are copied only when the word differs from the one captured at convert time; an
    // unchanged word skips the loop.
    if (seq && tm_ptr(seq + 1592) != s.cap_word.load()) {
        for (int k = 0; k < count; k++) {
            const uint64_t clip = s.clip_of ? s.clip_of(seq, tracks[k], 0) : 0;
            if (!clip) continue;
            // Values are matched by track position, and zeros are written too: if just one track
            // has swing, the others are set to none.
            s.swing(target, clip, val[k].v, val[k].a, val[k].b);
            copied++;
        }
    }
    tm_group_close(grp);
    zov_log("trkmute: song export: seq %d, first part seq %d: RT Swing of %d of %d tracks "
            "copied\n",
            seq ? seq_index(seq) : -1, first_idx, copied, count);
    return r;
}

void tm_perseq_tick() {
    // The exchange turns one request into one post; a fill that is still busy raises the flag
    // again for the next pass.
    if (s.fill_wanted.exchange(0)) tm_post(fill_job);
}

void trkmute_perseq_enable_for_test() {
    s.available = 1;
    s.fill_on = 1;
}

void trkmute_perseq_route_for_test(int track, int program) {
    s.track_route = track ? 1 : 0;
    s.prog_route = program ? 1 : 0;
}

int trkmute_perseq_for_test(uint64_t* pspvu) {
    if (pspvu) *pspvu = s.pspvu.load();
    // Each field is 0 or 1, so available with fill gives 1 + 2 = 3, and all four give 15.
    return s.available | (s.fill_on << 1) | (s.track_route << 2) | (s.prog_route << 3);
}
