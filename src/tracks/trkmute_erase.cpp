// ERASE with a pad in track-mute mode erases that track's mute events through the stock erase
// question; ERASE with the fader on track volume lets the stock eraser take program volume too.
#include "tracks/trkmute_int.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "tracks/trkname.h"
#include "tracks/trksel.h"

#include <cstdio>
#include <cstring>


namespace {

using dialog_fn = void (*)(uint64_t eraser8, uint32_t parameter);
using current_fn = void (*)(uint64_t project, uint64_t track);
using assign_fn = void (*)(void* dst, const char* text);
using padname_fn = void (*)(void* dst, uint64_t pad);
using filter_fn = uint64_t (*)(uint64_t holder, uint64_t event);

// A pad erase runs as two posted jobs: the first turns the pad into a track, builds its label and
// makes it current, and the second arms the filter and opens the stock dialog. Two text hooks put
// the label into that dialog while the redirect flag is up. While armed, the filter hook also
// accepts the mute or program volume events that the stock filter refused. The fader path arms the
// same filter but leaves the dialog text alone. A step run by the 50 ms thread watches the
// question and disarms some time after it has gone, so the jobs, hooks and thread share this state
// through atomics.
struct erase_state {
    std::atomic<int> pad{-1};
    char label[40]; // at most 31 characters are written
    std::atomic<int> armed{0};
    std::atomic<int> redirect{0};
    std::atomic<int> count{0};
    std::atomic<int> seen{0};
    std::atomic<int> closed{0};
    std::atomic<int> never{0};
    // Every arm and disarm starts a new generation: the filter's ring of taken operations
    // belongs to one arm only (a later erase may reuse an operation's address).
    std::atomic<uint32_t> generation{0};
    uint64_t ring[8];
    int next;
    uint32_t ring_generation; // written by the filter only
    dialog_fn dialog;
    current_fn make_current;
    assign_fn assign;
    padname_fn padname;
    filter_fn filter_stock;
};
erase_state e;

uint64_t eraser() { return g_tm.p.eraser ? g_tm.p.eraser() : 0; }

// 1 when this call armed it. The thread that disarms runs from the first arm on.
int arm() {
    // The exchange lets one caller win; a second arm while armed returns 0 and keeps the current
    // generation, so operations already in the ring stay known.
    if (e.armed.exchange(1)) return 0;
    e.generation.fetch_add(1);
    tm_thread_start();
    return 1;
}

void disarm() {
    e.armed.store(0);
    e.generation.fetch_add(1);
}

void dialog_job(void*) {
    const uint64_t er = eraser();
    if (!er || !e.dialog) return;
    arm();
    e.count.store(0);
    // The redirect is up just for the duration of the dialog call, so text built at the hooked
    // sites at other times stays stock.
    e.redirect.store(1);
    e.dialog(er + 8, 256);
    e.redirect.store(0);
    const uint64_t ctx = tm_ptr(er + 48);
    const int q = g_tm.p.question ? g_tm.p.question() : 0;
    zov_log("trkmute: erase dialog \"%s\" (text redirects %d, question %d, program %p, seq %p, "
            "clip %p)\n",
            e.label, e.count.load(), q, (void*)tm_ptr(ctx + 184), (void*)tm_ptr(ctx + 456),
            (void*)tm_ptr(ctx + 976));
}

void erase_job(void*) {
    // Taking the pad with an exchange consumes the request: a second job that finds -1 fails the
    // range check below and erases nothing.
    const int i = e.pad.exchange(-1);
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    const uint64_t proj = g_tm.p.project ? g_tm.p.project() : 0;
    if (i < 0 || i >= count || !proj || !eraser()) {
        zov_log("trkmute: ERASE + pad %d: no track / eraser\n", i + 1);
        return;
    }
    const uint64_t t = tracks[i];
    char name[64], dflt[24], no[16];
    if (!tm_track_name(t, name, sizeof name)) name[0] = 0;
    // Cuts the name to 23 characters, the most the label format takes.
    name[23] = 0;
    snprintf(dflt, sizeof dflt, "Track %d", i + 1);
    // A track still carrying its default name counts as unnamed, so the third track gets "Track
    // 03" and not "T03 Track 3".
    if (!strcmp(name, dflt)) name[0] = 0;
    if (name[0]) {
        if (track_short) track_short(i + 1, no, sizeof no);
        else snprintf(no, sizeof no, "T%02d", i + 1);
        // 7 + 1 + 23 characters plus the terminator need 32 of the 40 bytes.
        snprintf(e.label, sizeof e.label, "%.7s %.23s", no, name);
    } else {
        snprintf(e.label, sizeof e.label, "Track %02d", i + 1);
    }
    // The current track is switched before the dialog job is posted, and not at all when it is
    // already the right one.
    if (tm_ptr(proj + 320) != t && e.make_current) e.make_current(proj, t);
    zov_log("trkmute: ERASE + pad %d: track %p current, program %p\n", i + 1, (void*)t,
            (void*)tm_ptr(t + 3000));
    tm_post(dialog_job);
}

} // namespace

void tm_erase_init(uint64_t base) {
    e.dialog = reinterpret_cast<dialog_fn>(base + tm_off::erase_dialog);
    e.make_current = reinterpret_cast<current_fn>(base + tm_off::make_current);
    e.assign = reinterpret_cast<assign_fn>(base + tm_off::str_make);
    e.padname = reinterpret_cast<padname_fn>(base + tm_off::padname_writer);
    // Test mode calls the stock filter at its own address and leaves the code unpatched.
    if (g_tm.test) {
        e.filter_stock = reinterpret_cast<filter_fn>(base + tm_off::filter);
        return;
    }
    void* f = zov_hook_wrap(base + tm_off::filter, reinterpret_cast<void*>(trkmute_filter_hook),
                            "trkmute_filter");
    if (!f) zov_log("trkmute: erase filter wrap failed -- ERASE + pad erases nothing\n");
    // Null after a failed wrap; the filter hook then skips the stock answer.
    e.filter_stock = reinterpret_cast<filter_fn>(f);
    const int a = install_call_redirect(base + tm_off::eprefix_site, base + tm_off::str_make,
                                        reinterpret_cast<void*>(trkmute_eprefix_hook),
                                        "trkmute_eprefix");
    // The call site's form is checked first; a mismatch gives -1 and is reported like a failed
    // redirect.
    const int b = trksel_padname_form_ok(base, base + tm_off::epadname_site, "trkmute_epadname")
                      ? install_call_redirect(base + tm_off::epadname_site,
                                              base + tm_off::padname_writer,
                                              reinterpret_cast<void*>(trkmute_epadname_hook),
                                              "trkmute_epadname")
                      : -1;
    if (a != 0 || b != 0)
        zov_log("trkmute: erase dialog text redirect failed -- it says \"Pad A01\"\n");
}

void tm_erase_reset() {
    e.pad.store(-1);
    memset(e.label, 0, sizeof e.label);
    e.armed.store(0);
    e.redirect.store(0);
    e.count.store(0);
    e.seen.store(0);
    e.closed.store(0);
    e.never.store(0);
    memset(e.ring, 0, sizeof e.ring);
    e.next = 0;
    // The generation itself keeps counting across resets; the ring was just emptied, so it is
    // marked as belonging to the present one.
    e.ring_generation = e.generation.load();
    e.filter_stock = nullptr;
}

// The pad is zero-based and must be stored before the post, because the job reads it from the
// shared state and not from an argument.
void tm_erase_pad(int pad) {
    e.pad.store(pad);
    tm_post(erase_job);
}

void trkmute_fader_erase() {
    if (!g_tm.p.fader_volume || !g_tm.p.fader_volume() || !eraser()) return;
    if (arm()) zov_log("trkmute: ERASE + FADER (Track Volume): erase armed\n");
}

uint64_t trkmute_filter_hook(uint64_t holder, uint64_t event) {
    // A stock yes, bit 0 of the result, stands as it is; the checks below can only add events, not
    // hold any back.
    if (e.filter_stock && (e.filter_stock(holder, event) & 1)) return 1;
    const uint64_t op = tm_ptr(holder);
    if (!op || !event) return 0;
    // The operation's first word selects the kind of erase: 7 takes program volume, 256 takes
    // mutes, and other values add nothing.
    const int k = (int32_t)zov_peek_u32(op, 0);
    uint8_t type = 0;
    zov_peek_mem(event + 8, &type, 1);
    const int target = (int32_t)zov_peek_u32(event + 16, 0);
    const int param = (int32_t)zov_peek_u32(event + 24, 0);
    bool match = false;
    if (k == 7) match = param == 7 && type == 2 && target == 257;
    else if (k == 256)
        match = param == 256 &&
                ((type == 1 && target == 256) || (type == 2 && (target == 256 || target == 257)));
    if (!match) return 0;
    const uint32_t gen = e.generation.load();
    if (gen != e.ring_generation) {
        memset(e.ring, 0, sizeof e.ring);
        e.next = 0;
        e.ring_generation = gen;
    }
    bool take = false;
    for (uint64_t r : e.ring)
        if (r == op) take = true;
    if (!take && e.armed.load()) {
        e.ring[e.next] = op;
        // The index wraps from 7 to 0, so a ninth operation overwrites the oldest entry.
        e.next = (e.next + 1) % 8;
        take = true;
    }
    if (!take) return 0;
    if (g_tm.verbose.load())
        zov_log("trkmute: erase filter takes event type %d param 0x%x target 0x%x (closure %p)\n",
                type, param, target, (void*)op);
    return 1;
}

void trkmute_eprefix_hook(void* dst, const char* text) {
    if (e.redirect.load()) {
        e.count.fetch_add(1);
        // An empty prefix leaves the label from the pad name hook standing alone.
        text = "";
    }
    if (e.assign) e.assign(dst, text);
}

void trkmute_epadname_hook(void* dst, uint64_t pad) {
    if (!e.assign) return;
    if (e.redirect.load()) {
        e.count.fetch_add(1);
        e.assign(dst, e.label);
        return;
    }
    // What the stock writer writes: the pad's bank letter and number.
    char b[8];
    // Seven bits give 0 to 127, so the letter runs from A to H. For example 37 gives 37 / 16 = 2
    // and 37 % 16 + 1 = 6, written as "C06".
    const int p = (int)(pad & 0x7f);
    snprintf(b, sizeof b, "%c%02d", 'A' + p / 16, p % 16 + 1);
    e.assign(dst, b);
}

void trkmute_erase_disarm_step() {
    // The counters are cleared while disarmed, so the next arm starts its countdown from zero.
    if (!e.armed.load()) {
        e.closed.store(0);
        e.never.store(0);
        e.seen.store(0);
        return;
    }
    const int q = g_tm.p.question ? g_tm.p.question() : 0;
    if (q) {
        e.seen.store(1);
        // A visible question restarts the closing countdown, so brief gaps between questions do
        // not disarm.
        e.closed.store(0);
        return;
    }
    const bool seen = e.seen.load();
    const int was = seen ? e.closed.fetch_add(1) : e.never.fetch_add(1);
    // fetch_add returns the old value, so 19 is the 20th pass, about one second after the question
    // closed. With no question seen, 39 is the 40th pass, about two seconds.
    if (was == (seen ? 19 : 39)) {
        disarm();
        zov_log("trkmute: erase disarmed (dialog %s)\n", seen ? "closed" : "never seen");
    }
}

int trkmute_erase_armed_for_test() { return e.armed.load(); }
