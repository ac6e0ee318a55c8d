// Ask Before Erase Pad and ERASE in Mute mode: the erase-pad wrap asks a program dialog before
// erasing a pad that holds a sample, and in Mute mode turns ERASE+pad into the host's
// automation-erase dialog for the pad's mute.
#include "tracks/clearpad.h"

#include "core/log.h"
#include "core/start.h"
#include "core/uijob.h"
#include "tracks/newtrack_mod.h"

#include <atomic>
#include <cstdio>

namespace {

using erase_fn = void (*)(uint64_t object, uint32_t pad, float velocity);
using body_fn = void (*)(const void* saved);
using playing_fn = uint64_t (*)(uint64_t transport);
using select_fn = void (*)(uint64_t context, uint32_t pad);
using erase_dialog_fn = void (*)(uint64_t eraser_part, uint32_t parameter);

// The host erase body gets the address of this struct, so field order and widths are a contract:
// object at 0, pad at 8, zero at 12.
struct saved_erase {
    uint64_t object;
    int32_t pad;
    int32_t zero;
};

// 1 from just before the question is asked until its answer, or until it fails to open;
// zov_clear_pad_block swallows new pad presses meanwhile.
std::atomic<int> g_block{0};
int g_blocked; // pad dispatcher's thread only
saved_erase g_saved;
uint64_t g_saved_project; // the project the saved object belongs to (UI thread)
std::atomic<uint64_t> g_test_erasepad{0}, g_test_mutepad{0}, g_test_mutepadspb{0};

uint64_t stock_of(std::atomic<uint64_t>& test, void* chain) {
    const uint64_t t = test.load();
    return t ? t : reinterpret_cast<uint64_t>(chain);
}

void stock_erase(uint64_t o, uint32_t pad, float v) {
    const uint64_t f = stock_of(g_test_erasepad, g_erase_chain.erasepad_stock);
    if (f) reinterpret_cast<erase_fn>(f)(o, pad, v);
}

// 1 playing, 0 stopped, -1 unknown (no transport object).
int transport_playing(uint64_t o) {
    // Walks object, holder, transport, vtable and function slot; a null on the way gives -1
    // instead of a call through it.
    const uint64_t holder = nt_ptr(o + 88);
    const uint64_t t = holder ? nt_ptr(holder + 1936) : 0;
    const uint64_t vt = t ? nt_ptr(t) : 0;
    const uint64_t fn = vt ? nt_ptr(vt + 24) : 0;
    if (!fn) return -1;
    return (int)(reinterpret_cast<playing_fn>(fn)(t) & 1);
}

uint64_t project_now() { return g_nt_svc.project ? g_nt_svc.project() : 0; }

// The mode that decides, under the overlay mode the one below it.
int effective_mode(uint64_t o) {
    const uint64_t modes = nt_ptr(o + 80);
    const int mode = modes ? nt_i32(modes + 216, -1) : -1;
    const int under = modes ? nt_i32(modes + 128, -1) : -1;
    return mode == (int)k_mode_overlay ? under : mode;
}

// The saved object is the erase body's only argument: it must still be the Riruve screen of the
// project the question was asked in.
bool saved_still_valid() {
    return g_saved.object && project_now() == g_saved_project &&
           effective_mode(g_saved.object) == (int)k_mode_riruve;
}

// 0 closes the question: when a host question takes the display, or when the saved screen or
// project is no longer the current one.
int check_fn() {
    if (g_nt_svc.question && g_nt_svc.question()) return 0;
    return saved_still_valid() ? 1 : 0;
}

void answer_fn(int answer) {
    zov_log("clearpad: answer %s\n", answer == 3 ? "Do It!" : "Cancel");
    g_block.store(0);
    if (answer == 3) ui_job_post(clearpad_erase_job);
}

// 1 when the question was asked or the erase dropped; 0 goes on.
int maybe_ask(uint64_t o, uint32_t pad, float v, int mode, int under) {
    // Without the host erase body or the option there is nothing to ask; a velocity of zero or
    // less, or NaN, and a clear bit 0 at +120 go on unasked too.
    if (!g_host.clearpad_erase || !g_nt_svc.ask_erase_pad || !g_nt_svc.ask_erase_pad() ||
        !(v > 0.0f) || !(nt_i32(o + 120) & 1))
        return 0;
    const int effective = mode == (int)k_mode_overlay ? under : mode;
    // The question is for a stopped transport: playing (1) and unknown (-1) both go on to the
    // stock erase.
    if (effective != (int)k_mode_riruve || transport_playing(o) != 0) return 0;
    // A second pad hit while a dialog is open is dropped, so it cannot overwrite g_saved under the
    // open question.
    if (g_nt_svc.dialog_open && g_nt_svc.dialog_open()) return 1;
    const uint64_t holder = nt_ptr(o + 48);
    const uint64_t program = holder ? nt_ptr(holder + 184) : 0;
    const int has = g_nt_svc.pad_has_sample ? g_nt_svc.pad_has_sample(program, (int)pad) : -1;
    // Only a sure 0 skips the question; -1, when the pad cannot be tested, still asks.
    if (has == 0) return 0;
    g_saved = saved_erase{o, (int32_t)pad, 0};
    g_saved_project = project_now();
    char line1[32];
    // Banks hold 16 pads: pad 37 gives bank 37 / 16 = 2, shown as C, and 37 % 16 + 1 = 6, so C06.
    snprintf(line1, sizeof line1, "Erase Pad %c%02d?", 'A' + (int)((pad / 16) % 8),
             (int)(pad % 16) + 1);
    dialog_request q{};
    q.title = "ERASE PAD";
    q.line1 = line1;
    q.line2 = "The pad loses its sample.";
    q.b3_label = "Do It!";
    q.b3_highlight = 1;
    q.check = check_fn;
    q.answer = answer_fn;
    // Set before asking, since an answer may clear it as soon as the dialog is up; set afterwards
    // it could stay at 1 and go on swallowing pads.
    g_block.store(1);
    if (g_nt_svc.dialog_ask && g_nt_svc.dialog_ask(&q) == 0) {
        zov_log("clearpad: asked pad=%u\n", pad);
    } else {
        g_block.store(0);
    }
    return 1;
}

// With ERASE held and an eraser present the press ends here, so ERASE+pad does not reach the stock
// mute handler as well; the erase-pad wrap opens the dialog for it.
void mute_press(std::atomic<uint64_t>& test, void* chain, const char* kind, uint64_t o,
                uint32_t pad, float value) {
    const int erase = g_nt_svc.erase_held ? g_nt_svc.erase_held() : 0;
    if (zov_debug) zov_log("mute: pad press %s pad=%u erase=%d\n", kind, pad, erase);
    if (erase && g_nt_svc.eraser && g_nt_svc.eraser()) return;
    const uint64_t f = stock_of(test, chain);
    if (f) reinterpret_cast<erase_fn>(f)(o, pad, value);
}

} // namespace

void mute_erasepad_hook(uint64_t o, uint32_t pad, float v) {
    const uint64_t modes = nt_ptr(o + 80);
    const int mode = modes ? nt_i32(modes + 216, -1) : -1;
    const int under = modes ? nt_i32(modes + 128, -1) : -1;
    if (maybe_ask(o, pad, v, mode, under)) return;
    const int erase = g_nt_svc.erase_held ? g_nt_svc.erase_held() : 0;
    if (zov_debug)
        zov_log("mute: erase pad=%u vel=%.2f held=%d g_erase=%d id=0x%x alt=0x%x\n", pad, (double)v,
                nt_i32(o + 120) & 1, erase, (unsigned)mode, (unsigned)under);
    // Looks at the top mode, not the one under an overlay. In Mute mode with an eraser nothing
    // reaches the stock erase, and a job is posted for a press with ERASE held, not for a release.
    if (mode == (int)k_mode_mute && g_nt_svc.eraser && g_nt_svc.eraser()) {
        if (v > 0.0f && erase) ui_job_post(clearpad_mute_erase_job, pad);
        return;
    }
    stock_erase(o, pad, v);
}

void mute_pad_hook(uint64_t o, uint32_t pad, float value) {
    mute_press(g_test_mutepad, g_erase_chain.mutepad_stock, "v10", o, pad, value);
}

void mute_padspb_hook(uint64_t o, uint32_t pad, float value) {
    mute_press(g_test_mutepadspb, g_erase_chain.mutepadspb_stock, "spb", o, pad, value);
}

// A press during the question is swallowed and its pad marked; the later events of that pad stay
// swallowed until its release, even after the question has closed, so no release arrives without
// its press. Pad 5 uses bit 1 << 5 = 32.
int zov_clear_pad_block(int pad, int pressed, int released) {
    if (pad < 0 || pad > 15) return 0;
    const int bit = 1 << pad;
    if (pressed && g_block.load()) {
        g_blocked |= bit;
        return 1;
    }
    if (!(g_blocked & bit)) return 0;
    if (released) g_blocked &= ~bit;
    return 1;
}

void clearpad_erase_job(void*) {
    if (!saved_still_valid()) {
        zov_log("clearpad: screen or project changed -- not erased\n");
        return;
    }
    zov_log("clearpad: Do It! pad=%d\n", g_saved.pad);
    if (g_host.clearpad_erase) reinterpret_cast<body_fn>(g_host.clearpad_erase)(&g_saved);
}

void clearpad_mute_erase_job(void* data) {
    const uint32_t p = (uint32_t)static_cast<uint64_t*>(data)[0];
    const uint64_t e = g_nt_svc.eraser ? g_nt_svc.eraser() : 0;
    const uint64_t c = e ? nt_ptr(e + 48) : 0;
    if (!c || !g_host.select_pad || !g_host.mute_erase) return;
    // The dialog call carries no pad number, so the pad has to be selected first.
    reinterpret_cast<select_fn>(g_host.select_pad)(c, p);
    reinterpret_cast<erase_dialog_fn>(g_host.mute_erase)(e + 8, 526);
    zov_log("mute: erase dialog pad=%u (current now %d)\n", p, nt_i32(c + 1280, -1));
}

void clearpad_reset() {
    g_block.store(0);
    g_blocked = 0;
    g_saved = saved_erase{};
    g_saved_project = 0;
}

void clearpad_test_set(uint64_t erasepad_stock, uint64_t mutepad_stock, uint64_t mutepadspb_stock) {
    g_test_erasepad.store(erasepad_stock);
    g_test_mutepad.store(mutepad_stock);
    g_test_mutepadspb.store(mutepadspb_stock);
    clearpad_reset();
}
