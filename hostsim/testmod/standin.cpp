// Stand-ins of the modules that are not built yet, in the test module: the handlers the library
// offers input and notices to (its weak imports bind to these at load time), and, when
// HOSTSIM_MOD_STANDIN names them ("trksel", "knobfx"), the inits that place those modules' hooks
// with the core's handlers, as the modules will. Every call is written to the host's record.
// The inits run inside the library's constructor, maybe before this module's own: state here is
// constant-initialised only.
#include "core/context.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/selection.h"
#include "core/undo.h"
#include "screen/btnled.h"
#include "screen/padled.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#define MOD extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint64_t k_pad_handler = 0x159f010;
constexpr uint64_t k_ui_post = 0xff4f70;

void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
    using fn = void (*)(const char*, ...);
    static std::atomic<fn> g_fn{nullptr};
    fn f = g_fn.load();
    if (!f) g_fn.store(f = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "hostsim_record")));
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (f) f("mod %s", line);
}

bool standin(const char* name) {
    const char* s = getenv("HOSTSIM_MOD_STANDIN");
    const size_t n = strlen(name);
    for (; s && *s; s += strcspn(s, ","), s += *s == ',') {
        if (strncmp(s, name, n) == 0 && (s[n] == ',' || s[n] == 0)) return true;
    }
    return false;
}

bool debug() {
    const char* d = getenv("BRINZO_DEBUG");
    return d && d[0] == '1';
}

const char* thread() {
    static thread_local char name[16];
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// trksel_seq_note's answers for one note: on its press, on its release.
std::atomic<int> g_seq_note{-1}, g_seq_press{0}, g_seq_release{0};

} // namespace

// The track-selection module's state read by the pad dispatcher.
extern "C" {
__attribute__((visibility("default"))) selection_state trksel_state;
}

// True when the process's definition of name lives in another object than this module: the real
// module has landed in the library, and this stand-in must leave its hooks to it.
bool landed(const char* name) {
    Dl_info mine{}, theirs{};
    void* sym = dlsym(RTLD_DEFAULT, name);
    if (!sym || !dladdr(reinterpret_cast<void*>(&standin), &mine) || !dladdr(sym, &theirs))
        return false;
    return mine.dli_fbase != theirs.dli_fbase;
}

MOD void trksel_init(uint64_t base) {
    if (!standin("trksel") || landed("trksel_init")) return;
    trksel_state.seq_pad.store(-1);
    trksel_state.ui_post.store(reinterpret_cast<void (*)(const ui_job*)>(base + k_ui_post));
    zov_hook_entry(base + k_pad_handler, reinterpret_cast<void*>(trksel_pad_hook), "trksel_pad");
}

MOD int trksel_seq_note(int note, int velocity, int shift) {
    int r = 0;
    if (note == g_seq_note.load()) r = velocity > 0 ? g_seq_press.load() : g_seq_release.load();
    rec("trksel_seq_note note=%d vel=%d shift=%d -> %d", note, velocity, shift, r);
    return r;
}

MOD void trksel_seq_pad_job(void*) {
    rec("trksel_seq_pad_job pad=%d used=%d thread=%s", trksel_state.seq_pad.load(),
        (int)trksel_state.seq_used.load(), thread());
}

MOD void knobfx_init(uint64_t base) {
    if (!standin("knobfx")) return;
    undo_hooks_init(base, debug() ? 1 : 0);
    void* u = zov_hook_wrap(base + undo_off::undo, reinterpret_cast<void*>(knobfx_undo_hook), "knobfx_undo");
    void* r = zov_hook_wrap(base + undo_off::redo, reinterpret_cast<void*>(knobfx_redo_hook), "knobfx_redo");
    undo_set_stock(u, r);
    zov_hook_call_pre(base + undo_off::undocount_site, base + undo_off::popup_show,
                      reinterpret_cast<void*>(undocount_title_hook), "undocount");
    zov_hook_call_pre(base + undo_off::redocount_site, base + undo_off::popup_show,
                      reinterpret_cast<void*>(undocount_title_hook), "redocount");
    zov_hook_entry(base + undo_off::recundo_undo, reinterpret_cast<void*>(recundo_listener_hook), "recundo_undo");
    zov_hook_entry(base + undo_off::recundo_redo, reinterpret_cast<void*>(recundo_listener_hook), "recundo_redo");
}



// The audio path's handlers (with "audio" in HOSTSIM_MOD_STANDIN): they record what they are
// given, on the host's audio thread; the double's record takes a lock, which a real audio-thread
// handler never would.
bool audio_on() {
    static std::atomic<int> on{-1};
    int v = on.load();
    if (v < 0) on.store(v = standin("audio") ? 1 : 0);
    return v == 1;
}

MOD void tuner_tap_interleaved(void* pcm, int playback, const void* buffer, long frames) {
    if (!audio_on()) return;
    int16_t first = 0;
    if (buffer && frames > 0) memcpy(&first, static_cast<const int16_t*>(buffer) + 2, 2);
    rec("tap pcm=%d playback=%d frames=%ld sample1=%d thread=%s", pcm ? 1 : 0, playback, frames,
        first, thread());
}
MOD void trksel_audio_tick() {
    if (audio_on()) rec("tick trksel");
}
MOD void tuner_pcm_close(void* pcm) {
    if (audio_on()) rec("tuner_pcm_close pcm=%d", pcm ? 1 : 0);
}

// The scenario's "mod" words for the stand-ins; -1 when not one of them.
int standin_command(const char* cmd, const char* rest) {
    int a = 0, b = 0, c = 0;
    if (!strcmp(cmd, "seqnote") && sscanf(rest, "%d %d %d", &a, &b, &c) == 3) {
        g_seq_press.store(b);
        g_seq_release.store(c);
        g_seq_note.store(a);
        rec("seqnote %d press=%d release=%d", a, b, c);
        return 0;
    }
    if (!strcmp(cmd, "seqheld") && sscanf(rest, "%d", &a) == 1) {
        trksel_state.seq_held.store(a);
        rec("seqheld %d", a);
        return 0;
    }
    if (!strcmp(cmd, "verbose") && sscanf(rest, "%d", &a) == 1) {
        trksel_state.verbose.store(a);
        return 0;
    }
    if (!strcmp(cmd, "btnswap") && sscanf(rest, "%d", &a) == 1) {
        // The step screen owns the swap (shown in Pad View it swaps, else it gives them back, on
        // every pass of its worker): show or hide the host's Step Edit screen and wait until the
        // worker has made the swap what was asked.
        uint64_t se = 0;
        for (int i = 0; i < 500 && !(se = context_step_edit_screen()); i++) usleep(10000);
        if (!se) {
            rec("btnswap %d: no Step Edit screen", a);
            return 0;
        }
        // shown means on top: the screens shown over it step back while it is, then come back
        static uint64_t covered[8];
        static int n_covered;
        auto show = [](uint64_t screen, int on) {
            uint32_t flags;
            memcpy(&flags, reinterpret_cast<void*>(screen + 168), 4);
            flags = on ? flags | 2 : flags & ~2u;
            memcpy(reinterpret_cast<void*>(screen + 168), &flags, 4);
        };
        if (a) {
            for (uint64_t v; n_covered < 8 && (v = context_visible_screen(se)); n_covered++) {
                show(v, 0);
                covered[n_covered] = v;
            }
            show(se, 1);
        } else {
            show(se, 0);
            while (n_covered > 0) show(covered[--n_covered], 1);
        }
        int i = 0;
        for (; i < 500 && btnled_swapped() != (a ? 1 : 0); i++) usleep(10000);
        rec(i < 500 ? "btnswap %d" : "btnswap %d: not applied", a);
        return 0;
    }
    if (!strcmp(cmd, "padleds")) {
        // padleds on RRGGBB: pad p gets that colour plus p x 0x10; padleds off: the host's again
        unsigned first = 0;
        char what[8] = "";
        if (sscanf(rest, "%7s %x", what, &first) < 1) return -1;
        uint32_t colours[16];
        for (int p = 0; p < 16; p++) colours[p] = first + 0x10 * (uint32_t)p;
        const int r = padled_override(!strcmp(what, "on") ? colours : nullptr);
        rec("padleds %s %06x result=%d", what, first, r);
        return 0;
    }
    if (!strcmp(cmd, "pvpad")) {
        // pvpad N: Pad View's focused pad (-1 none), as the step screen hands it over
        int pad = -1;
        if (sscanf(rest, "%d", &pad) != 1) return -1;
        padled_pv_pad(pad);
        rec("pvpad %d", pad);
        return 0;
    }
    if (!strcmp(cmd, "padrefresh")) {
        btnled_pad_refresh();
        rec("padrefresh");
        return 0;
    }
    return -1;
}
