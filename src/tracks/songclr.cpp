// Song screen extras. The note and pad handlers run on the input thread, Clear All on the UI
// thread, the caption on its own thread: they share atomics only.
#include "tracks/songclr.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "screen/text.h"
#include "tracks/newtrack_mod.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

using reset_fn = void (*)(const uint64_t* project_ref, uint64_t song);
using pad_fn = uint64_t (*)(uint64_t input, uint64_t pad, uint64_t message);
using tempo_fn = uint64_t (*)(uint64_t a, uint64_t b, uint64_t c, float tempo);

std::atomic<uint64_t> g_base{0};
std::atomic<int> g_on{0};
std::atomic<int> g_shift{0};
// Set when a SHIFT+B2 press is taken, so that the matching release is taken as well; that release
// clears it.
std::atomic<int> g_swallow{0};
std::atomic<int> g_relaying{0};
std::atomic<int> g_started{0};
std::atomic<uint64_t> g_bpm_callee{0};
ui_once g_clear_job;
// Colour of the last caption drawn, 0 for none. A tick that works out the same colour leaves the
// overlay alone.
uint32_t g_drawn;                       // caption thread only
uint32_t g_px[k_songclr_w * k_songclr_h]; // caption thread only

// Returns the Song screen object if it is shown and no other screen lies over it, else 0. A
// service that tells whether it is shown must be present; a missing other_screen counts as nothing
// in the way.
uint64_t song_screen() {
    const uint64_t s = g_nt_svc.screen_object ? g_nt_svc.screen_object(nt_off::song_vt) : 0;
    if (!s || !g_nt_svc.screen_shown || !g_nt_svc.screen_shown(nt_off::song_vt)) return 0;
    if (g_nt_svc.other_screen && g_nt_svc.other_screen(s)) return 0;
    return s;
}

// Both signs are needed: a playhead position of 0 or more and the on flag. Without the playhead
// service the answer is "not playing".
bool playing() {
    int on = 0;
    const int64_t at = g_nt_svc.playhead ? g_nt_svc.playhead(&on) : -1;
    return at >= 0 && on;
}

uint64_t screen_project(uint64_t screen) {
    const uint64_t holder = screen ? nt_ptr(screen + 272) : 0;
    return holder ? nt_ptr(holder + 608) : 0;
}

// A negative index picks the separate song pointer at 4720, while 0 and up index the array at
// 4704. With a count of 5, index 2 reads the pointer at arr + 16 and index 5 gives 0.
uint64_t current_song(uint64_t project) {
    if (!project) return 0;
    const int32_t index = nt_i32(project + 2872, 0);
    if (index < 0) return nt_ptr(project + 4720);
    if (index >= nt_i32(project + 4716, 0)) return 0;
    const uint64_t arr = nt_ptr(project + 4704);
    return arr ? nt_ptr(arr + 8ull * index) : 0;
}

// The steps are a begin and end pointer pair. Equal pointers, two nulls included, mean an empty
// song.
bool song_has_steps(uint64_t song) {
    if (!song) return false;
    const uint64_t b = nt_ptr(song + 48), e = nt_ptr(song + 56);
    return b != e;
}

void* caption_thread(void*) {
    for (;;) {
        songclr_caption_tick();
        timespec ts{0, 30 * 1000000};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

} // namespace

void songclr_init(uint64_t base) {
    // The exchange lets one call through, so the redirect and the caption thread are set up at
    // most once.
    if (!base || g_started.exchange(1)) return;
    g_base.store(base);
    // Stored before the redirect is placed, because the hook may run at once and needs the address
    // to pass the call on.
    g_bpm_callee.store(base + nt_off::bpm_callee);
    if (install_call_redirect(base + nt_off::bpm_site, base + nt_off::bpm_callee,
                              reinterpret_cast<void*>(songclr_bpm_hook), "songbpm") == 0)
        zov_log("songbpm: Song rows show the global tempo with BPM: GBL\n");
    uint32_t first = 0;
    // The first instruction must be the expected one before the clear job may ever call this
    // address. A mismatch leaves Clear All and Quick Add off, while the tempo redirect above stays
    // in place.
    if (zov_peek_mem(base + nt_off::song_reset, &first, 4) != 0 || first != insn::paciasp) {
        zov_log("songclr: Reset command maker mismatch -- off\n");
        return;
    }
    if (zov_thread_start(caption_thread, nullptr, "songclr") != 0) {
        zov_log("songclr: caption thread not started -- off\n");
        return;
    }
    // Last step: the note and pad handlers do nothing until the signature check and the thread
    // start have both succeeded.
    g_on.store(1);
    zov_log("songclr: init (Song SHIFT+B2 = Clear All)\n");
}

void songclr_shift(int held) { g_shift.store(held ? 1 : 0); }

int songclr_relaying() { return g_relaying.load(); }

int songclr_note(int note, int velocity) {
    if ((note & 0x7f) != 13 || !g_on.load()) return 0;
    // A release is claimed if its press was claimed, even when SHIFT was let go or the screen
    // changed in between.
    if (velocity == 0) return g_swallow.exchange(0) ? 1 : 0;
    if (!g_shift.load() || !song_screen()) return 0;
    ui_once_post(g_clear_job, songclr_clear_job);
    g_swallow.store(1);
    return 1;
}

void songclr_clear_job(void*) {
    ui_once_begin(g_clear_job);
    // The job runs some time after the key press, so playback, screen, project and song are all
    // looked up again here rather than carried over from the input thread.
    if (playing()) {
        if (g_nt_svc.popup) g_nt_svc.popup("Song", "Stop playback first");
        zov_log("songclr: playing -- not cleared\n");
        return;
    }
    const uint64_t screen = song_screen();
    const uint64_t project = screen_project(screen);
    const uint64_t song = current_song(project);
    if (!song) {
        zov_log("songclr: no song (screen %p project %p)\n", (void*)screen, (void*)project);
        return;
    }
    if (!song_has_steps(song)) {
        zov_log("songclr: song is empty\n");
        return;
    }
    // The host function takes the address of a project pointer, so the value needs a local that
    // lives through the call.
    const uint64_t ref = project;
    reinterpret_cast<reset_fn>(g_base.load() + nt_off::song_reset)(&ref, song);
    if (g_nt_svc.popup) g_nt_svc.popup("Song", "Cleared");
    zov_log("songclr: song cleared\n");
}

int songclr_pad(uint64_t input, int pad, uint64_t message, int pressed, int shift) {
    // Returns 1 when the press was relayed. Releases, SHIFT presses, playback and any screen but
    // an uncovered Song screen give 0.
    if (!pressed || shift || !g_on.load()) return 0;
    if (!g_nt_svc.song_quick_add || !g_nt_svc.song_quick_add()) return 0;
    if (!song_screen() || playing()) return 0;
    // Raised around the host call so that code reached from inside the pad handler can ask
    // songclr_relaying() and tell this relayed press from a real one.
    g_relaying.store(1);
    reinterpret_cast<pad_fn>(g_base.load() + nt_off::pad_handler)(input, (uint64_t)pad, message);
    g_relaying.store(0);
    // A press (127) followed by a release (0) of button 14, sent after the pad so that the handler
    // has already dealt with it.
    if (g_nt_svc.button_to_stock) {
        g_nt_svc.button_to_stock(input, 14, 127);
        g_nt_svc.button_to_stock(input, 14, 0);
    }
    zov_log("songclr: Quick Add pad %d\n", pad + 1);
    return 1;
}

uint64_t songclr_bpm_hook(uint64_t a, uint64_t b, uint64_t c, float tempo) {
    const uint64_t project = g_nt_svc.project ? g_nt_svc.project() : 0;
    float t = tempo;
    // The global tempo replaces the row's own if the flag bit is set and the value read lies in 20
    // to 999. With a row at 95 and a global 120 the callee gets 120; a global of 0 or NaN keeps
    // 95.
    if (project && (nt_i32(project + 2664) & 1)) {
        float global = 0;
        if (zov_peek_mem(project + 2752, &global, 4) == 0 && global >= 20.0f && global <= 999.0f)
            t = global;
    }
    const uint64_t f = g_bpm_callee.load();
    return f ? reinterpret_cast<tempo_fn>(f)(a, b, c, t) : 0;
}

void songclr_caption_tick() {
    uint32_t colour = 0;
    // Colour 0 stands for "no caption" and is kept when SHIFT is up, a dialog is open or the Song
    // screen is not in front. Grey tells the user that Clear All would do nothing now: no steps,
    // or playback running.
    if (g_shift.load() && !(g_nt_svc.dialog_open && g_nt_svc.dialog_open())) {
        const uint64_t screen = song_screen();
        if (screen) {
            const bool steps = song_has_steps(current_song(screen_project(screen)));
            colour = steps && !playing() ? k_songclr_red : k_songclr_grey;
        }
    }
    if (colour == g_drawn) return;
    g_drawn = colour;
    if (!g_nt_svc.overlay) return;
    if (!colour) {
        g_nt_svc.overlay(k_songclr_row, nullptr, 0);
        return;
    }
    // The buffer is reused, so the pixels of the previous caption have to go first.
    memset(g_px, 0, sizeof g_px);
    const int w = text_width("Clear All", 768);
    text_draw(g_px, k_songclr_w, k_songclr_h, (k_songclr_w - w) / 2, 19, "Clear All", colour, 768);
    g_nt_svc.overlay(k_songclr_row, g_px, 1);
}

void songclr_test_start(uint64_t base, int on) {
    g_base.store(base);
    // With base 0 the callee stays 0 as well, and the tempo hook then returns 0 instead of calling
    // a bare offset.
    g_bpm_callee.store(base ? base + nt_off::bpm_callee : 0);
    g_on.store(on);
    g_shift.store(0);
    g_swallow.store(0);
    g_relaying.store(0);
    g_clear_job.posted.store(0);
    g_drawn = 0;
}
