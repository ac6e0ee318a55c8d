// Renaming: opening the borrowed name screen, relabelling it on show, Do It!, the seen-track
// table that carries side-file pad names across renames, and the undo and redo notices.
#include "tracks/trkname_mod.h"

#include "core/context.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/paths.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/undo.h"
#include "files/sidecar.h"
#include "files/storage.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "tracks/trkcolour.h"
#include "tracks/trksel.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/mman.h>


// Holds the one renaming that can be open at a time; the hooks, posted jobs and note handler below
// all work from it. An open request claims and fills it, then enters the host's name mode; the
// show hook relabels the borrowed screen, and a note press posts the commit job. That job branches
// on the kind: 0 and 1 rename a track, 2 a sequence, 3 a pad, and 4 hands the text to a callback.
// A screen that is merely covered keeps the renaming, and its typed text returns with the next
// show. History notices later move stored pad names along with track names and repeat the colour
// change.
rename_state g_rn;

namespace {

using v_fn = void (*)(uint64_t);
using vi_fn = void (*)(uint64_t, int);
using vs_fn = void (*)(uint64_t, const host_string*);
using vsi_fn = void (*)(uint64_t, const host_string*, int);
using vii_fn = void (*)(uint64_t, int, int);
using mode_leave_fn = void (*)(uint64_t, uint32_t, uint32_t);
using text_of_fn = host_string (*)(uint64_t);
using sample_name_fn = host_string (*)(uint64_t, int);
using rename_fn = void (*)(uint64_t target, uint64_t object, const host_string* name);
using pad_colour_fn = void (*)(uint64_t target, uint64_t block, uint32_t pad, uint32_t colour);
using per_pad_fn = void (*)(const uint64_t* pair, uint64_t block, int zero);
using name_field_fn = void (*)(uint64_t field, int zero, uint32_t word);
using show_fn = uint64_t (*)(uint64_t, uint64_t);
using storage_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using may_enter_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);

// Entry points inside the host, filled by keep_host_functions as base plus offset. With a zero
// base they are all null, so callers test a pointer before they call through it.
struct host_fns {
    host_mode_fn enter;
    mode_leave_fn leave;
    text_of_fn entry_text;
    vsi_fn set_text;
    v_fn text_done;
    vi_fn cursor_step;
    v_fn cursor_done, entry_refresh, entry_close;
    vsi_fn set_title;
    vi_fn set_toggle;
    vs_fn set_label;
    vii_fn button_refresh;
    v_fn screen_refresh;
    rename_fn rename_track, rename_seq;
    pad_colour_fn pad_colour;
    per_pad_fn per_pad;
    sample_name_fn sample_name;
    name_field_fn name_field;
    v_fn action_release;
} g_h{};

// What the hooks replaced. Each hook calls its stock function through these and takes 0 as the
// result while the pointer is still null.
std::atomic<show_fn> g_show_stock{nullptr}, g_show_eb_stock{nullptr};
std::atomic<storage_fn> g_storage_stock{nullptr};
std::atomic<may_enter_fn> g_may_enter_stock{nullptr};
// Last shift state passed to trkname_shift, as 0 or 1. The label jobs read it when they run, so a
// quick press and release ends with the label of the final state.
std::atomic<int> g_shift{0};

// The last track-colour change made inside an undo group; the host's colour change is not
// undoable, so the notices set the colour again.
struct colour_step {
    // The history group that held the change; 0 means there is no step to repeat, and
    // trkname_history then leaves colours alone.
    std::atomic<uint64_t> group{0};
    std::atomic<uint64_t> track{0};
    // Undo expects to find new_colour on the track and sets old_colour; redo does the reverse.
    std::atomic<uint32_t> old_colour{0}, new_colour{0};
} g_step;

// Upper bound of both the seen table and the rekey pairs. Tracks past the 64th are not recorded,
// so their pad names do not follow a rename made by undo or redo.
constexpr int k_seen_max = 64;
struct seen_entry {
    // Track and program are compared together: an address reused for another track with a
    // different program must not inherit the old name.
    uint64_t track, program;
    char name[64];
};
seen_entry g_seen[k_seen_max];
int g_seen_count = 0;
using rekey_pair = sidecar_rekey_pair;
// A walk over the project adds at most one pair per track and stops after k_seen_max tracks, so
// the array cannot overflow.
rekey_pair g_rekey_pairs[k_seen_max];

// The main sequence screen whose B3 reads "Rename", and what was taken from it.
struct seq_relabel {
    // Zero while no button is relabelled; label_step compares it with the screen that should be
    // relabelled now.
    uint64_t screen;
    // The button's action, moved here from the screen. While it is held here the screen's slot is
    // zero, so it must be put back or released once, not both.
    uint64_t action;
    uint32_t word;
} g_seq{};
// Outlives the renaming on purpose: trkname_history uses it to refresh the name field on that
// screen after an undo or redo.
std::atomic<uint64_t> g_seq_field_screen{0};
ui_once g_label_job, g_b3_job, g_check_job;

// Indexed by kind, so the order must follow the kind numbers that object_name and commit_job
// switch on.
constexpr const char* k_titles[k_trkname_kinds] = {"Track Name", "Submix Name", "Sequence Name",
                                                   "Pad Name", "Folder Name"};

// Host strings made from text and freed again, for the host calls that take one.
struct hstr {
    // Owns its host string for one scope. Copying is deleted because two destructors would free
    // the same string.
    host_string s{};
    explicit hstr(const char* t) { hostcall_string_make(&s, t); }
    ~hstr() { hostcall_string_free(&s); }
    hstr(const hstr&) = delete;
    hstr& operator=(const hstr&) = delete;
};

// The characters of a host string (pointer first, length after), at most size - 1.
void read_host_string(uint64_t at, char* out, size_t size) {
    out[0] = 0;
    if (size == 0) return;
    // Reads go through the peek helpers, so a null text pointer or a failed read ends in an empty
    // result.
    const uint64_t text = zov_peek_ptr(at);
    if (!text) return;
    uint64_t len = 0;
    if (zov_peek_mem(at + 8, &len, 8) != 0) return;
    // Clipped to leave room for the terminator: with a 64-byte buffer and a host string of 100
    // characters, 63 are copied and out[63] is zero.
    if (len > size - 1) len = size - 1;
    if (zov_peek_mem(text, out, len) != 0) len = 0;
    out[len] = 0;
    out[strnlen(out, len)] = 0;
}

// A host string handed back by value: its characters copied, then the string destroyed.
void take_host_string(host_string& s, char* out, size_t size) {
    // The characters must be copied before the release, since they belong to the string being
    // destroyed.
    read_host_string(reinterpret_cast<uint64_t>(&s), out, size);
    if (g_hc.release) g_hc.release(&s);
}

uint64_t base() { return g_rn.base.load(); }

uint64_t project() { return g_tn_svc.project ? g_tn_svc.project() : 0; }

// Compares addresses against the project's track list and does not read through the track itself,
// so it can be asked about a pointer that may be stale. The walk gives up after 1024 entries,
// which bounds it if the list ends are inconsistent.
bool track_in_project(uint64_t track) {
    const uint64_t p = project();
    const uint64_t list = p ? tn_ptr(p + 4744) : 0;
    if (!track || !list) return false;
    const uint64_t b = tn_ptr(list + 96), e = tn_ptr(list + 104);
    for (uint64_t a = b, n = 0; b && a < e && n < 1024; a += 8, n++)
        if (tn_ptr(a) == track) return true;
    return false;
}

// The sequence counterpart of track_in_project: an array with a count instead of a begin and end
// pair, again matched by address alone and capped at 1024.
bool sequence_alive(uint64_t seq) {
    const uint64_t s = g_tn_svc.sequencer ? g_tn_svc.sequencer() : 0;
    const uint64_t holder = s ? tn_ptr(s + 976) : 0;
    if (!seq || !holder) return false;
    const uint64_t arr = tn_ptr(holder);
    int count = (int)tn_u32(holder + 12, 0);
    if (!arr || count <= 0) return false;
    if (count > 1024) count = 1024;
    for (int i = 0; i < count; i++)
        if (tn_ptr(arr + 8 * (uint64_t)i) == seq) return true;
    return false;
}

// The object the rename and colour calls are made on; its field at +96 is the history the undo
// groups open in.
uint64_t cmd_target() {
    const uint64_t s = g_tn_svc.setter ? g_tn_svc.setter() : 0;
    return s ? tn_ptr(s + 32) : 0;
}
// The target is used only while it points at the current project; otherwise a commit could act on
// a project that has been replaced.
bool target_ok(uint64_t target) {
    const uint64_t p = project();
    return target && p && tn_ptr(target + 40) == p;
}

// Tells the program's type by its first word, the vtable pointer, compared with the drum vtable's
// place in the host.
bool is_drum_program(uint64_t program) {
    return program && base() && tn_ptr(program) == base() + tn_off::drum_vt;
}

// A pad of the kept program that still belongs to the track and can be named.
bool pad_live(uint64_t track, uint64_t program, int pad) {
    if (!track || pad < 0 || pad > 127) return false;
    uint32_t type = 0;
    if (zov_peek_mem(track + 3008, &type, 4) != 0) return false;
    // Negative types and 7 to 11 are refused, while 12 and above pass on to the next test.
    if ((int32_t)type < 0 || (type >= 7 && type <= 11)) return false;
    // The program must still be the one the track holds; after a program change the kept pad
    // number would mean a pad of something else.
    return is_drum_program(program) && track_in_project(track) && tn_ptr(track + 3000) == program;
}

uint64_t pad_object(uint64_t program, int pad) {
    if (!program || pad < 0 || pad > 127) return 0;
    const uint64_t b = tn_ptr(program + 10248), e = tn_ptr(program + 10256);
    // Rejects an index past the end of the pad vector. With 16 pads the span is 128 bytes, 128 / 8
    // = 16, so pad 15 passes and pad 16 returns 0.
    if (!b || e < b || (e - b) / 8 <= (uint64_t)pad) return 0;
    return tn_ptr(b + 8 * (uint64_t)pad);
}

uint32_t pad_colour_of(uint64_t program, int pad) {
    // Bit 0 means one colour is shared by the whole program, and it hides the pad's own. The mask
    // leaves the 24 colour bits, so results compare directly with those of the colour table.
    if (tn_u32(program + 5960) & 1) return tn_u32(program + 6320) & 0xffffff;
    return tn_u32(program + 6328 + 4 * (uint64_t)pad) & 0xffffff;
}

void pad_title(char* out, size_t size, int pad) {
    // Banks of 16, counted from A01: pad 37 gives 'A' + 2 and 37 % 16 + 1 = 6, so "Pad Name C06".
    snprintf(out, size, "Pad Name %c%02d", 'A' + pad / 16, pad % 16 + 1);
}

void track_name(uint64_t track, char* out, size_t size) {
    if (!track) {
        out[0] = 0;
        return;
    }
    read_host_string(track + 2080, out, size);
}

void sample_name(uint64_t pad, char* out, size_t size) {
    out[0] = 0;
    if (!pad || !g_h.sample_name) return;
    host_string s = g_h.sample_name(pad, 1);
    // The host returns the string by value, so it is ours to destroy; take_host_string copies it
    // and does that.
    take_host_string(s, out, size);
}

// The current name of the renaming's object, as the entry starts with it.
void object_name(int kind, uint64_t object, char* out, size_t size) {
    // Stays empty for kind 4, whose object is a placeholder number and must not be read as an
    // address.
    out[0] = 0;
    switch (kind) {
    case 0:
    case 1: track_name(object, out, size); break;
    case 2: read_host_string(object + 216, out, size); break;
    case 3: {
        const uint64_t program = g_rn.program.load();
        const int pad = g_rn.pad.load();
        // The label is the stored pad name if there is one and otherwise the sample's name, so the
        // entry starts with the name in effect.
        trkname_pad_label(object, pad_object(program, pad), pad, out, size);
        break;
    }
    default: break;
    }
}

// Checks the object again each time the screen is shown, because it may have been deleted while
// the screen was covered. A folder renaming has no host object and counts as alive.
bool object_alive() {
    const int kind = g_rn.kind.load();
    const uint64_t o = g_rn.object.load();
    switch (kind) {
    case 0:
    case 1: return track_in_project(o);
    case 2: return sequence_alive(o);
    case 3: return pad_live(o, g_rn.program.load(), g_rn.pad.load());
    default: return true;
    }
}

void entry_text(uint64_t screen, char* out, size_t size) {
    out[0] = 0;
    if (!screen || !g_h.entry_text) return;
    host_string s = g_h.entry_text(screen + 2576);
    take_host_string(s, out, size);
}

void set_label(uint64_t button, const char* text) {
    if (!g_h.set_label) return;
    // The temporary string lives until the function returns, so it outlasts the host call that
    // reads it.
    hstr s(text);
    g_h.set_label(button, &s.s);
}

void set_title(uint64_t screen, const char* text) {
    if (!g_h.set_title) return;
    hstr s(text);
    g_h.set_title(screen + 2152, &s.s, 0);
}

void set_toggles(uint64_t screen, int a, int b) {
    if (!g_h.set_toggle) return;
    g_h.set_toggle(screen + 3336, a);
    g_h.set_toggle(screen + 3544, b);
}

// With shift held the button offers the preset list, except for folder names, which keep "Do It!".
const char* b3_text(int kind) { return g_shift.load() && kind != 4 ? "Preset" : "Do It!"; }

// Closes the text entry before leaving the mode. Without a screen it falls back on the mode
// manager remembered when the renaming was opened.
void leave_name_mode(uint64_t screen) {
    if (screen && g_h.entry_close) g_h.entry_close(screen + 2576);
    const uint64_t m = screen ? tn_ptr(screen + 264) : g_rn.manager.load();
    if (m && g_h.leave) g_h.leave(m, 0, k_name_leave);
}

bool mode_stack_holds(uint64_t manager, uint32_t mode) {
    const uint64_t b = tn_ptr(manager + 304), e = tn_ptr(manager + 312);
    if (!b || e < b) return false;
    uint64_t span = e - b;
    // At most 64 records of 40 bytes are looked at, and the loop condition skips an incomplete one
    // at the end.
    if (span > 2560) span = 2560;
    for (uint64_t a = b; a + 40 <= b + span; a += 40)
        if (tn_u32(a, 0) == mode) return true;
    return false;
}

// Clears the open flags but leaves relabelled set, so the next ordinary show of the screen still
// knows that unlabel has to put the stock texts back.
void end_renaming() {
    g_rn.open.store(0);
    g_ls.open.store(0);
    g_rn.reshow.store(0);
}

// A screen that was covered: the renaming lives on while the name mode is still on the stack.
void check_job(void*) {
    ui_once_begin(g_check_job);
    if (!g_rn.open.load()) return;
    const uint64_t m = g_rn.manager.load();
    // The name mode still being on the stack means another screen only covers ours, so the
    // renaming and its saved text are kept.
    if (m && mode_stack_holds(m, k_name_mode)) return;
    end_renaming();
    zov_log("trkname: screen closed -- session ended\n");
}

void close_job(void*) {
    const uint64_t screen = g_rn.screen.load();
    // Runs later than the show that posted it, so it checks again: the screen may be hidden by
    // then, or a new renaming may have opened on it, which must not be closed.
    if (screen && (tn_u32(screen + 168) & 2) && !g_rn.open.load()) leave_name_mode(screen);
}

// The vtable slot the host asks before it enters the name mode; empty tracks are refused there.
uint64_t may_enter_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    // Set only while trkname_open is inside the host's enter call, so other ways into the mode
    // still get the stock answer.
    if (g_rn.opening.load()) return 1;
    const may_enter_fn stock = g_may_enter_stock.load();
    return stock ? stock(a, b, c, d) : 0;
}

// The protection of the page holding addr, from the process's map; -1 when it is not mapped.
int page_prot(uint64_t addr) {
    FILE* f = fopen(zov_path(ZOV_PATH_PROC_MAPS), "r");
    if (!f) return -1;
    char line[512];
    int prot = -1;
    // Stops at the first mapping that contains addr; the upper bound is exclusive. A mapped page
    // with no rights gives 0, which is why "not found" needs -1.
    while (prot < 0 && fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3 || addr < lo || addr >= hi) continue;
        prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    fclose(f);
    return prot;
}

} // namespace

// Puts may_enter_hook in the host's vtable slot. When the slot does not hold the expected
// function, or the page cannot be made writable, nothing is changed and renaming works without the
// guard.
void trkname_patch_guard(uint64_t b) {
    const uint64_t slot = b + tn_off::may_enter_slot;
    uint64_t v = 0;
    if (zov_peek_mem(slot, &v, 8) != 0 || v != b + tn_off::may_enter_stock) {
        zov_log("trkname: RiruveSaveMode slot 2 = %p, not stock -- empty tracks stay refused\n",
                reinterpret_cast<void*>(v));
        zov_log("trkname: init (empty-track guard off)\n");
        return;
    }
    // Put the page back as it was found: the vtable may share it with data the host writes.
    const int found = page_prot(slot);
    // Write access is added to the rights found, so an executable page does not lose that right
    // while the slot is being changed.
    if (found < 0 || zov_page_protect(slot, found | PROT_READ | PROT_WRITE) != 0) {
        zov_log("trkname: mprotect vtable failed -- empty tracks stay refused\n");
        zov_log("trkname: init (empty-track guard off)\n");
        return;
    }
    // Stored before the slot is switched: the hook can be called as soon as the new pointer is in
    // place and needs the stock function to answer.
    g_may_enter_stock.store(reinterpret_cast<may_enter_fn>(v));
    const uint64_t mine = reinterpret_cast<uint64_t>(&may_enter_hook);
    memcpy(reinterpret_cast<void*>(slot), &mine, 8);
    zov_page_protect(slot, found);
    zov_log("trkname: init (empty-track guard on)\n");
}

namespace {

// Logs why the host may have refused the name mode and changes nothing. It looks the mode up in
// the manager's search tree and prints the vtable and third slot as offsets from the base, which
// can be compared with the offsets used by the patch.
void guard_diagnostic(uint64_t manager) {
    uint64_t node = tn_ptr(manager + 360), found = 0;
    for (int i = 0; node && i < 64; i++) {
        const int32_t key = (int32_t)tn_u32(node + 32, 0);
        if (key == (int32_t)k_name_mode) {
            found = node;
            break;
        }
        // Smaller keys continue at +24 and larger ones at +16, as in a binary search tree; 64
        // steps bound the walk if the links form a loop.
        node = tn_ptr(node + (key < (int32_t)k_name_mode ? 24 : 16));
    }
    const uint64_t obj = found ? tn_ptr(found + 40) : 0;
    const uint64_t vt = obj ? tn_ptr(obj) : 0;
    const uint64_t third = vt ? tn_ptr(vt + 16) : 0;
    const uint64_t b = base();
    zov_log("trkname: guard for 0x%x: node %p obj %p vt +0x%lx may-enter +0x%lx (top 0x%x)\n",
            k_name_mode, reinterpret_cast<void*>(found), reinterpret_cast<void*>(obj),
            (unsigned long)(vt ? vt - b : 0), (unsigned long)(third ? third - b : 0),
            tn_u32(manager + 216));
}

void relabel(uint64_t screen) {
    const int kind = g_rn.kind.load();
    // The toggles are recorded on the first show only. A later show would find the zeros written
    // below and lose the user's settings, which unlabel has to restore.
    if (g_rn.first_show.exchange(0)) {
        g_rn.toggle_saved[0] = (tn_u32(screen + 3504) >> 1) & 1;
        g_rn.toggle_saved[1] = (tn_u32(screen + 3712) >> 1) & 1;
    }
    g_rn.relabelled.store(1);
    char title[32];
    if (kind == 3)
        pad_title(title, sizeof title, g_rn.pad.load());
    else
        snprintf(title, sizeof title, "%s", tn_title(kind));
    set_title(screen, title);
    set_toggles(screen, 0, 0);
    set_label(screen + 856, "Erase");
    set_label(screen + 1400, b3_text(kind));
    // After being covered, the screen gets back what was typed so far; start_text stays as it was,
    // so commit_job still compares with the original name.
    if (g_rn.reshow.exchange(0)) {
        tn_set_entry_text(screen, g_rn.saved);
    } else {
        char name[64];
        object_name(kind, g_rn.object.load(), name, sizeof name);
        tn_set_entry_text(screen, name);
        // Read back from the entry instead of copied from name, so anything the entry itself
        // changes or cuts off does not count as typing in commit_job.
        entry_text(screen, g_rn.start_text, sizeof g_rn.start_text);
    }
}

void unlabel(uint64_t screen) {
    // The exchange makes a second call do nothing, so a screen that was not relabelled keeps its
    // texts and toggles.
    if (!g_rn.relabelled.exchange(0)) return;
    set_title(screen, "Create name");
    set_label(screen + 856, "Erase");
    set_label(screen + 1400, "Do It!");
    set_toggles(screen, (int)g_rn.toggle_saved[0], (int)g_rn.toggle_saved[1]);
    if (g_h.screen_refresh) g_h.screen_refresh(screen);
}

// Shared by both show hooks; bit 0 of flags tells show from hide. A show either relabels the
// screen for a live renaming or returns it to its stock look, and a hide keeps the typed text
// while the renaming is open.
uint64_t show_common(uint64_t screen, uint64_t flags) {
    g_rn.screen.store(screen);
    const bool shown = flags & 1;
    zov_log("trkname: screen %p %s (session %d)\n", reinterpret_cast<void*>(screen),
            shown ? "shown" : "hidden", g_rn.open.load());
    if (shown && g_rn.open.load() && object_alive()) {
        relabel(screen);
        return 0;
    }
    if (shown) {
        // Open, but the object is gone: the renaming is dropped at once, and leaving the mode is
        // posted because we are still inside the host's show call.
        if (g_rn.open.exchange(0)) {
            g_ls.open.store(0);
            g_rn.reshow.store(0);
            ui_job_post(close_job);
            zov_log("trkname: track gone -- screen closed\n");
        }
        unlabel(screen);
        trkname_screen_shown(screen);
        return 0;
    }
    // At this point a hide may mean covered or closed. The text is saved now, while it can be
    // read, and check_job decides afterwards from the mode stack. A commit has already cleared
    // open and does not get here.
    if (g_rn.open.load() && g_rn.relabelled.load()) {
        entry_text(screen, g_rn.saved, sizeof g_rn.saved);
        g_rn.reshow.store(1);
        ui_once_post(g_check_job, check_job);
    }
    return 0;
}

// --- the sequence screen's B3 ---

uint64_t seq_screen() {
    return g_tn_svc.screen_object ? g_tn_svc.screen_object(tn_off::seq_screen_vt) : 0;
}
// The button is touched only when the sequence screen is shown and no other screen is active over
// it.
bool seq_screen_alone(uint64_t s) {
    return s && g_tn_svc.screen_shown && g_tn_svc.screen_shown(tn_off::seq_screen_vt) &&
           !(g_tn_svc.other_screen && g_tn_svc.other_screen(s));
}

// Brings the button in line with the present state: first it restores a screen that should no
// longer read "Rename", then it takes over the one that should. Calling it again without a change
// of state does nothing.
void label_step() {
    const uint64_t vis = seq_screen();
    // The screen that should be relabelled, or 0 when shift is up, a renaming is open or the
    // sequence screen is covered.
    const uint64_t p = g_shift.load() && !g_rn.open.load() && seq_screen_alone(vis) ? vis : 0;
    const uint64_t b = base();
    if (g_seq.screen && g_seq.screen != p) {
        const uint64_t s = g_seq.screen;
        // An empty slot gets the old action back. If the host has set a new action meanwhile, that
        // one stays and the held one is released, so neither is lost or overwritten.
        if (!tn_ptr(s + 2984)) {
            memcpy(reinterpret_cast<void*>(s + 2984), &g_seq.action, 8);
        } else if (g_seq.action && g_h.action_release) {
            g_h.action_release(g_seq.action);
        }
        memcpy(reinterpret_cast<void*>(s + 3012), &g_seq.word, 4);
        set_label(s + 2472, "Quant");
        const uint64_t vt = tn_ptr(s + 2472);
        const uint64_t repaint = vt ? tn_ptr(vt + 408) : 0;
        // Byte 408 is slot 51 of 8-byte pointers. The repaint is called only if it is the known
        // function, since calling an unknown one with this argument could do anything.
        if (b && repaint == b + tn_off::button_repaint_stock)
            reinterpret_cast<v_fn>(repaint)(s + 2472);
        else
            zov_log("trkname: SEQ B3 slot 51 not stock -- Quant look not restored\n");
        g_seq = seq_relabel{};
    }
    if (p && g_seq.screen != p) {
        g_seq.screen = p;
        g_seq.action = tn_ptr(p + 2984);
        g_seq.word = tn_u32(p + 3012);
        const uint64_t zero = 0;
        // The slot is zeroed without a release because ownership has moved to g_seq; with no
        // action left, the button does not run its stock function while it reads "Rename".
        memcpy(reinterpret_cast<void*>(p + 2984), &zero, 8);
        memcpy(reinterpret_cast<void*>(p + 3012), &zero, 4);
        set_label(p + 2472, "Rename");
        if (g_h.button_refresh) g_h.button_refresh(p + 2472, 0, 0);
    }
}

void label_job(void*) {
    ui_once_begin(g_label_job);
    label_step();
}

void b3_job(void*) {
    ui_once_begin(g_b3_job);
    const uint64_t screen = g_rn.screen.load();
    // Shift may have changed or the screen closed since the job was posted, so both are read again
    // here.
    if (screen && tn_screen_shown()) set_label(screen + 1400, b3_text(g_rn.kind.load()));
}

void seq_rename_job(void*) {
    const uint64_t s = seq_screen();
    const uint64_t p = project();
    const uint64_t seq = p ? tn_ptr(p + 456) : 0;
    // Everything is checked again because the job runs after the key press, when the screen or the
    // sequence may have changed.
    if (!seq_screen_alone(s) || !seq || g_rn.open.load()) {
        zov_log("trkname: SEQ rename: screen %p sequence %p -- not opened\n",
                reinterpret_cast<void*>(s), reinterpret_cast<void*>(seq));
        return;
    }
    g_seq_field_screen.store(s);
    trkname_open(tn_ptr(s + 264), seq, 2);
    // The renaming is open now, so this call finds no screen to relabel and gives the button its
    // stock label and action back.
    label_step();
}

// --- Do It! ---

void trim(const char* in, char* out, size_t size) {
    while (*in == ' ' || *in == '\t') in++;
    // The length is limited first, so the copy and terminator fit in size bytes. "  Kick " becomes
    // "Kick"; a text of blanks becomes empty, which the rename commits treat as no rename.
    size_t n = strnlen(in, size - 1);
    while (n > 0 && (in[n - 1] == ' ' || in[n - 1] == '\t')) n--;
    memcpy(out, in, n);
    out[n] = 0;
}

// One undo group. open stays false when there is no history or no host function for it, and
// group_close then does nothing.
struct group {
    host_undo_scope scope{};
    bool open = false;
};
void group_open(group& g, uint64_t history, const char* name) {
    if (!history || !g_hc.undo_begin) return;
    hstr n(name), d("");
    g.scope = g_hc.undo_begin(history, &n.s, &d.s);
    g.open = true;
}
void group_close(group& g) {
    if (g.open && g_hc.undo_end) g_hc.undo_end(&g.scope);
    g.open = false;
}

// Renames the sequence inside its own undo group, but only for a non-empty name that differs from
// the present one and while both target and sequence still exist.
void commit_sequence(uint64_t target, const char* name) {
    const uint64_t seq = g_rn.object.load();
    char old[64];
    read_host_string(seq + 216, old, sizeof old);
    if (name[0] && strcmp(name, old) != 0 && target_ok(target) && sequence_alive(seq) &&
        g_h.rename_seq) {
        char first[24], undo[96];
        uint32_t index = 0;
        if (zov_peek_mem(seq + 1152, &index, 4) == 0)
            snprintf(first, sizeof first, "Rename S%02u", index + 1);
        else
            snprintf(first, sizeof first, "Rename");
        undo_name(undo, sizeof undo, first, name);
        group g;
        group_open(g, tn_ptr(target + 96), undo);
        hstr s(name);
        g_h.rename_seq(target, seq, &s.s);
        group_close(g);
        char now[64];
        // The name is read back so the log shows what the host kept, not what was asked for.
        read_host_string(seq + 216, now, sizeof now);
        zov_log("trkname: sequence \"%s\" -> \"%s\"\n", old, now);
    } else {
        zov_log("trkname: no sequence rename (name \"%s\", old \"%s\", cf %p)\n", name, old,
                reinterpret_cast<void*>(target));
    }
}

// Colour and name are independent. The colour goes through host calls in an undo group, while the
// name is stored in the side file under the track's name, outside that group.
void commit_pad(uint64_t target, const char* name, bool changed) {
    const uint64_t track = g_rn.object.load(), program = g_rn.program.load();
    const int pad = g_rn.pad.load(), ci = g_rn.colour_index.load();
    const bool alive = pad_live(track, program, pad);
    const uint32_t u = track_colour_rgb(ci);
    const uint32_t w = alive ? pad_colour_of(program, pad) : 0;
    const uint64_t history = target_ok(target) ? tn_ptr(target + 96) : 0;
    // A colour index below 0 means no colour was chosen, and an equal colour is skipped so that no
    // empty undo step appears.
    if (history && ci >= 0 && alive && u != w && g_h.pad_colour) {
        char label[8], undo[48];
        snprintf(label, sizeof label, "%c%02d", 'A' + pad / 16, pad % 16 + 1);
        undo_name(undo, sizeof undo, "Pad Color", label);
        group g;
        group_open(g, history, undo);
        const int universal = (int)(tn_u32(program + 5960) & 1);
        int seeded = 0;
        if (universal) {
            const uint32_t uc = tn_u32(program + 6320) & 0xffffff;
            for (int i = 0; i < 128; i++) {
                // Before the shared colour gives way, pads without a colour of their own receive
                // it, so they keep their look. With 0xff0000 shared, a pad storing 0 gets 0xff0000
                // and a pad storing 0x00ff00 is left as it is.
                if (i == pad || (tn_u32(program + 6328 + 4 * (uint64_t)i) & 0xffffff) != 0)
                    continue;
                g_h.pad_colour(target, program + 5800, (uint32_t)i, uc);
                seeded++;
            }
            if (g_h.per_pad) {
                // The pair and its 0 argument are passed to the host after the seeding and before
                // the chosen pad's own colour, all within the same undo group.
                const uint64_t pair[2] = {history, tn_ptr(target + 32)};
                g_h.per_pad(pair, program + 5800, 0);
            }
        }
        g_h.pad_colour(target, program + 5800, (uint32_t)pad, u);
        group_close(g);
        zov_log("trkname: pad %d colour %s 0x%06x (was 0x%06x; Universal %d, %d pads seeded)\n",
                pad, track_colour_name(ci), u, w, universal, seeded);
    } else {
        zov_log("trkname: no pad colour (cf %p, alive %d, colour %d, 0x%06x)\n",
                reinterpret_cast<void*>(target), alive ? 1 : 0, ci, u);
    }
    if (changed) {
        // Checked again, since the host calls above ran after the first check.
        if (pad_live(track, program, pad)) {
            char label[32], sample[64], tname[64];
            const size_t n = strnlen(name, sizeof label - 1);
            memcpy(label, name, n);
            label[n] = 0;
            sample_name(pad_object(program, pad), sample, sizeof sample);
            track_name(track, tname, sizeof tname);
            // An empty name, or one equal to the sample's, is stored as "" so that the pad goes on
            // following its sample. For a sample "Kick", typing "Kick" stores nothing fixed, while
            // "Boom" is kept.
            const bool named = label[0] && strcmp(label, sample) != 0;
            const int ok = sidecar_set_padname(tname, pad, named ? label : "");
            zov_log("trkname: pad %d of '%s': %s \"%s\"%s\n", pad, tname,
                    named ? "named" : "follows its sample", named ? label : sample,
                    ok ? "" : " -- not stored");
        } else {
            zov_log("trkname: pad gone -- name not stored\n");
        }
    }
    if (g_tn_svc.trksel_refresh) g_tn_svc.trksel_refresh();
}

// Handles track and submix names, and for kind 0 the colour too. One undo group spans name and
// colour; after it closes, the group is remembered so trkname_history can repeat the colour part.
void commit_track(uint64_t target, const char* name, int kind) {
    const uint64_t track = g_rn.object.load();
    const int ci = g_rn.colour_index.load();
    const bool alive = target_ok(target) && track_in_project(track);
    // Taken before anything changes, because it becomes the colour that undo has to restore.
    const uint32_t u = track_colour(track);
    const uint32_t v = ci >= 0 ? track_colour_rgb(ci) : u;
    char current[64];
    track_name(track, current, sizeof current);
    const bool colour_change = ci >= 0 && kind == 0 && v != u;
    const bool rename = name[0] && strcmp(name, current) != 0;
    const uint64_t history = alive ? tn_ptr(target + 96) : 0;
    group g;
    // Without a real change no group is opened, so confirming the same name leaves no named step
    // in the history.
    if (alive && (colour_change || rename) && history) {
        char first[32], undo[96];
        const int no = undo_track_no(track);
        if (no > 0)
            snprintf(first, sizeof first, "%s T%02d", rename ? "Rename" : "Color", no);
        else
            snprintf(first, sizeof first, "%s", rename ? "Rename" : "Track Color");
        undo_name(undo, sizeof undo, first, rename ? name : "");
        group_open(g, history, undo);
        if (colour_change && !rename && g_h.rename_track) {
            // The colour change alone leaves nothing in the group; a name step gives it one.
            char tmp[72];
            // For a track "Kick" the name goes to "~Kick" and straight back, which leaves the name
            // as it was.
            snprintf(tmp, sizeof tmp, "~%s", current);
            hstr a(tmp), b(current);
            g_h.rename_track(target, track, &a.s);
            g_h.rename_track(target, track, &b.s);
            char back[64];
            track_name(track, back, sizeof back);
            if (strcmp(back, current) != 0)
                zov_log("trkname: colour step: name \"%s\" came back as \"%s\"\n", current, back);
        }
    }
    if (alive && name[0] && g_h.rename_track) {
        char old[64], now[64];
        track_name(track, old, sizeof old);
        hstr s(name);
        g_h.rename_track(target, track, &s.s);
        track_name(track, now, sizeof now);
        zov_log("trkname: \"%s\" -> \"%s\"\n", name, now);
        // Stored pad names are keyed by track name, so they move to the name the host really kept,
        // which may differ from the typed one. The seen table is updated too, or the next history
        // notice would take this as another rename.
        if (strcmp(old, now) != 0) {
            sidecar_padname_rekey(old, now);
            trkname_seen_update();
        }
    } else {
        zov_log("trkname: no rename (name \"%s\", cf %p, project ok %d)\n", name,
                reinterpret_cast<void*>(target), target_ok(target) ? 1 : 0);
    }
    if (colour_change) {
        const int ok = alive ? track_colour_set(track, v) : 0;
        zov_log("trkname: colour %s 0x%06x%s\n", track_colour_name(ci), v,
                ok ? "" : " refused (track gone or a bus)");
    }
    // Noted here because group_close clears the flag.
    const bool in_group = g.open;
    group_close(g);
    if (in_group && colour_change) {
        // Asked for after the group is closed, so that the answer is the group just made; its
        // address is what undo and redo notices are matched against.
        const uint64_t grp = g_tn_svc.last_group ? g_tn_svc.last_group(history) : 0;
        g_step.group.store(grp);
        g_step.track.store(track);
        g_step.old_colour.store(u);
        g_step.new_colour.store(v);
        zov_log("trkname: colour step = history group %p (0x%06x -> 0x%06x)\n",
                reinterpret_cast<void*>(grp), u, v);
    }
}

void commit_job(void*) {
    const uint64_t screen = g_rn.screen.load();
    // A second press may have queued another job; it finds the renaming closed and stops here.
    if (!g_rn.open.load() || !tn_screen_shown()) return;
    char typed[64], name[64];
    // The text has to be read before the mode is left, as that closes the entry.
    entry_text(screen, typed, sizeof typed);
    // Compared before trimming, against the text the entry started with, so an untouched pad name
    // is not written to the side file.
    const bool changed = strcmp(typed, g_rn.start_text) != 0;
    trim(typed, name, sizeof name);
    const uint64_t target = cmd_target();
    const int kind = g_rn.kind.load();
    // The renaming ends here: the show wrap must not take the leave for a dead object.
    end_renaming();
    switch (kind) {
    case 2: commit_sequence(target, name); break;
    case 3: commit_pad(target, name, changed); break;
    case 4: {
        // Taken out with an exchange, so one folder request calls its callback at most once.
        void (*cb)(const char*) = g_rn.callback.exchange(nullptr);
        if (cb) cb(name);
        break;
    }
    default: commit_track(target, name, kind); break;
    }
    // Comes last, after the commit has finished with the object. open is already 0, so the hide
    // that follows saves nothing and posts no check.
    leave_name_mode(screen);
}

void pad_post_job(void*) {
    const uint64_t setter = g_tn_svc.setter ? g_tn_svc.setter() : 0;
    const uint64_t ctx = setter ? tn_ptr(setter + 24) : 0;
    const uint64_t host = g_tn_svc.screen_object ? g_tn_svc.screen_object(tn_off::name_host_vt) : 0;
    const uint64_t mgr = host ? tn_ptr(host + 264) : 0;
    const uint64_t p = project();
    const uint64_t track = p ? tn_ptr(p + 320) : 0;
    if (!ctx || !mgr || !track || g_rn.open.load()) {
        zov_log("trkname: pad: ctx %p mgr %p track %p session %d -- not opened\n",
                reinterpret_cast<void*>(ctx), reinterpret_cast<void*>(mgr),
                reinterpret_cast<void*>(track), g_rn.open.load());
        return;
    }
    const uint64_t program = tn_ptr(ctx + 184);
    // An unreadable pad number becomes -1, which pad_live refuses.
    const int pad = (int)tn_u32(ctx + 1280, 0xffffffffu);
    if (!pad_live(track, program, pad)) {
        zov_log("trkname: pad %d of program %p: not a drum pad of the current track\n", pad,
                reinterpret_cast<void*>(program));
        return;
    }
    // Stored before the open because trkname_open checks the pad through these fields. The test
    // for an open renaming above keeps them from being changed under one in progress.
    g_rn.program.store(program);
    g_rn.pad.store(pad);
    trkname_open(mgr, track, 3);
}

int64_t mono_ms() {
    timespec ts{};
    // The monotonic clock does not jump when the time of day is set, so differences between two
    // readings stay usable.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

trkname_services default_services() {
    trkname_services s{};
    s.project = padroute_project;
    s.setter = context_setter_object;
    s.sequencer = context_sequencer_object;
    s.screen_object = context_screen_object;
    s.screen_shown = context_screen_shown;
    s.other_screen = context_other_screen_active;
    s.question = context_question_active;
    s.note_repeat = context_note_repeat_active;
    s.knob_fx = context_knob_fx_active;
    s.last_group = knobfx_last_group;
    s.name_hidden = settings_name_hidden;
    s.abbrev = settings_abbrev;
    s.set_abbrev = settings_set_abbrev;
    s.ssave_shown = storage_ssave_shown;
    s.trksel_refresh = trksel_refresh;
    s.overlay = overlay_update;
    s.now_ms = mono_ms;
    return s;
}

void keep_host_functions(uint64_t b) {
    // A zero base must give null and not the bare offset, or the null tests before the host calls
    // would let a bad address through.
    auto at = [b](uint64_t off) { return b ? b + off : 0; };
    g_h.enter = reinterpret_cast<host_mode_fn>(at(tn_off::enter_mode));
    g_h.leave = reinterpret_cast<mode_leave_fn>(at(tn_off::leave_mode));
    g_h.entry_text = reinterpret_cast<text_of_fn>(at(tn_off::entry_text));
    g_h.set_text = reinterpret_cast<vsi_fn>(at(tn_off::set_text));
    g_h.text_done = reinterpret_cast<v_fn>(at(tn_off::text_done));
    g_h.cursor_step = reinterpret_cast<vi_fn>(at(tn_off::cursor_step));
    g_h.cursor_done = reinterpret_cast<v_fn>(at(tn_off::cursor_done));
    g_h.entry_refresh = reinterpret_cast<v_fn>(at(tn_off::entry_refresh));
    g_h.entry_close = reinterpret_cast<v_fn>(at(tn_off::entry_close));
    g_h.set_title = reinterpret_cast<vsi_fn>(at(tn_off::set_title));
    g_h.set_toggle = reinterpret_cast<vi_fn>(at(tn_off::set_toggle));
    g_h.set_label = reinterpret_cast<vs_fn>(at(tn_off::set_label));
    g_h.button_refresh = reinterpret_cast<vii_fn>(at(tn_off::button_refresh));
    g_h.screen_refresh = reinterpret_cast<v_fn>(at(tn_off::screen_refresh));
    g_h.rename_track = reinterpret_cast<rename_fn>(at(tn_off::rename_track));
    g_h.rename_seq = reinterpret_cast<rename_fn>(at(tn_off::rename_seq));
    g_h.pad_colour = reinterpret_cast<pad_colour_fn>(at(tn_off::pad_colour));
    g_h.per_pad = reinterpret_cast<per_pad_fn>(at(tn_off::per_pad));
    g_h.sample_name = reinterpret_cast<sample_name_fn>(at(tn_off::sample_name));
    g_h.name_field = reinterpret_cast<name_field_fn>(at(tn_off::name_field));
    g_h.action_release = reinterpret_cast<v_fn>(at(tn_off::action_release));
}

} // namespace

trkname_services g_tn_svc = default_services();

// Null puts the default services back after a test.
void trkname_set_services_for_test(const trkname_services* s) {
    g_tn_svc = s ? *s : default_services();
}

uint32_t tn_u32(uint64_t a, uint32_t dflt) { return zov_peek_u32(a, dflt); }
uint64_t tn_ptr(uint64_t a) { return zov_peek_ptr(a); }

const char* tn_title(int kind) { return kind >= 0 && kind < k_trkname_kinds ? k_titles[kind] : ""; }

// Needs both an open renaming and the host's shown bit; the same screen used for its stock purpose
// does not count.
int tn_screen_shown() {
    const uint64_t s = g_rn.screen.load();
    return g_rn.open.load() && s && (tn_u32(s + 168) & 2) ? 1 : 0;
}

// Replaces the entry's text and moves the cursor behind its last character, so typing goes on at
// the end. The host string is freed as soon as the text is set.
void tn_set_entry_text(uint64_t screen, const char* text) {
    const uint64_t entry = screen + 2576;
    if (!g_h.set_text) return;
    {
        hstr s(text);
        g_h.set_text(entry, &s.s, 1);
    }
    if (g_h.text_done) g_h.text_done(entry);
    const uint64_t slots = tn_ptr(screen + 3312);
    int filled = 0;
    // Counts 8-byte slots up to the first one holding -1, with 63 as the limit.
    while (slots && filled < 63 && (int32_t)tn_u32(slots + 8 * (uint64_t)filled, 0xffffffffu) != -1)
        filled++;
    if (filled > 0 && g_h.cursor_step) {
        // One byte of the last filled slot is kept over the cursor steps and written back, so that
        // stepping leaves it unchanged. "Kick" fills four slots: four steps, and the byte lies at
        // 8 * 3 + 4 = 28.
        const uint64_t last = slots + 8 * (uint64_t)(filled - 1) + 4;
        uint8_t before = 0;
        const bool kept = zov_peek_mem(last, &before, 1) == 0;
        for (int i = 0; i < filled; i++) g_h.cursor_step(entry, 1);
        if (kept) memcpy(reinterpret_cast<void*>(last), &before, 1);
    }
    if (g_h.cursor_done) g_h.cursor_done(entry);
    if (g_h.entry_refresh) g_h.entry_refresh(entry);
}

// Claims the renaming, fills its state and enters the name mode. For kind 3 the caller must have
// stored program and pad already. A refusal is only logged, since nothing is returned.
void trkname_open(uint64_t manager, uint64_t object, int kind) {
    if (kind < 0 || kind >= k_trkname_kinds || !object || !manager || !g_rn.on.load()) return;
    bool alive = true;
    if (kind <= 1) alive = track_in_project(object);
    if (kind == 2) alive = sequence_alive(object);
    if (kind == 3) alive = pad_live(object, g_rn.program.load(), g_rn.pad.load());
    if (!alive) {
        zov_log("trkname: %s object %p gone -- not opened\n", tn_title(kind),
                reinterpret_cast<void*>(object));
        return;
    }
    // A second open would take the first one's object and name screen from under it.
    if (g_rn.open.exchange(1)) {
        zov_log("trkname: a renaming is open -- %s %p not opened\n", tn_title(kind),
                reinterpret_cast<void*>(object));
        return;
    }
    g_rn.object.store(object);
    g_rn.manager.store(manager);
    g_rn.kind.store(kind);
    g_rn.reshow.store(0);
    g_rn.first_show.store(1);
    g_ls.open.store(0);
    uint32_t colour = 0;
    if (kind == 3) colour = pad_colour_of(g_rn.program.load(), g_rn.pad.load());
    if (kind == 0) colour = track_colour(object);
    g_rn.start_colour.store(colour);
    // Kinds without a colour get -1, which the commits read as no colour change.
    g_rn.colour_index.store(kind == 0 || kind == 3 ? track_colour_index(colour) : -1);
    g_ls.accum.store(0);
    g_ls.k1_last.store(-1);
    // The flag covers just the enter call, during which may_enter_hook lets an empty track
    // through. The state above is complete by now, as the show hook may need it as soon as the
    // host enters the mode.
    g_rn.opening.store(1);
    if (g_h.enter) g_h.enter(manager, k_name_mode);
    g_rn.opening.store(0);
    // The manager's current mode tells whether the enter was accepted. If not, the claim is given
    // back, or no later renaming could open.
    if (tn_u32(manager + 216) == k_name_mode) {
        char name[64];
        object_name(kind, object, name, sizeof name);
        char title[32];
        if (kind == 3)
            pad_title(title, sizeof title, g_rn.pad.load());
        else
            snprintf(title, sizeof title, "%s", tn_title(kind));
        zov_log("trkname: rename %s \"%s\" (%p)\n", title, name, reinterpret_cast<void*>(object));
    } else {
        g_rn.open.store(0);
        zov_log("trkname: Save Riruve screen did not open -- rename cancelled\n");
        guard_diagnostic(manager);
    }
}

void trkname_open_folder(void (*callback)(const char* name)) {
    const uint64_t host = g_tn_svc.screen_object ? g_tn_svc.screen_object(tn_off::name_host_vt) : 0;
    const uint64_t mgr = host ? tn_ptr(host + 264) : 0;
    if (!mgr || !callback || g_rn.open.load() || !g_rn.on.load()) {
        zov_log("trkname: folder: mgr %p session %d -- not opened\n", reinterpret_cast<void*>(mgr),
                g_rn.open.load());
        return;
    }
    g_rn.callback.store(callback);
    // Object 1 only satisfies the test for a non-zero object; kind 4 neither checks nor reads it.
    trkname_open(mgr, 1, 4);
}

void trkname_pad_post() {
    if (!g_rn.on.load()) return;
    // Posted as a job; the pad and program are read when it runs, not at the key press.
    ui_job_post(pad_post_job);
}

int trkname_active() { return tn_screen_shown(); }

void trkname_shift(int shift) {
    // Recorded even while renaming is off, so the state is right once it is switched on.
    g_shift.store(shift ? 1 : 0);
    if (!g_rn.on.load()) return;
    if (tn_screen_shown()) {
        ui_once_post(g_b3_job, b3_job);
        return;
    }
    const uint64_t s = seq_screen();
    // On release there is work only if a button was relabelled; otherwise no job is posted.
    if ((shift && seq_screen_alone(s)) || (!shift && g_seq.screen))
        ui_once_post(g_label_job, label_job);
}

// Returns 1 when the note is used here and 0 when the host should have it. An open renaming is
// confirmed by note 14, or offered the preset list with shift; with none open, shift and note 14
// on the sequence screen start one.
int trkname_note(int note, int velocity, int shift) {
    if (note < 0 || note > 127 || !g_rn.on.load()) return 0;
    if (velocity == 0) {
        // A release is taken exactly when its press was, so the host does not get half of a press
        // even if the screen closed in between.
        if (g_rn.swallow[note]) {
            g_rn.swallow[note] = 0;
            return 1;
        }
        return 0;
    }
    if (note == 14 && shift && !g_rn.open.load() && seq_screen_alone(seq_screen())) {
        g_rn.swallow[note] = 1;
        ui_job_post(seq_rename_job);
        return 1;
    }
    // While a question is on screen its keys must reach the host, so the renaming leaves them
    // alone.
    if (!tn_screen_shown() || (g_tn_svc.question && g_tn_svc.question())) return 0;
    if (g_ls.open.load()) {
        const int r = tn_list_note(note, velocity);
        if (r) g_rn.swallow[note] = 1;
        return r;
    }
    // Note 111 is swallowed without doing anything, which keeps it from acting on the host while
    // the name screen is up.
    if ((note == 14 || note == 111) && !(g_tn_svc.note_repeat && g_tn_svc.note_repeat())) {
        g_rn.swallow[note] = 1;
        if (note == 14) {
            if (shift) {
                tn_list_open_post();
            } else {
                ui_job_post(commit_job);
            }
        }
        return 1;
    }
    return 0;
}

// A stored name wins and returns 1; otherwise the sample's name is used and the result is 0. A
// track without a name has no key in the side file, so only the sample counts.
int trkname_pad_label(uint64_t track, uint64_t pad, int number, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    char name[64];
    track_name(track, name, sizeof name);
    const char* stored = name[0] ? sidecar_padname(name, number) : nullptr;
    if (stored && stored[0]) {
        snprintf(buf, size, "%s", stored);
        return 1;
    }
    char sample[128];
    sample_name(pad, sample, sizeof sample);
    snprintf(buf, size, "%s", sample);
    return 0;
}

int trkname_pad_name(uint64_t program, int pad, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    if (!program || pad < 0 || pad > 127) return 0;
    // If no track holds the program, the track is 0 and its name empty, which leads to the
    // sample's name.
    return trkname_pad_label(trkname_track_of_program(program), pad_object(program, pad), pad,
                             buf, (size_t)size);
}

uint64_t trkname_track_of_program(uint64_t program) {
    const uint64_t p = project();
    const uint64_t list = p ? tn_ptr(p + 4744) : 0;
    if (!program || !list) return 0;
    const uint64_t b = tn_ptr(list + 96), e = tn_ptr(list + 104);
    for (uint64_t a = b, n = 0; b && a < e && n < 1024; a += 8, n++) {
        const uint64_t t = tn_ptr(a);
        // Returns the first track holding the program; where several share it, the list order
        // decides whose pad names are used.
        if (t && tn_ptr(t + 3000) == program) return t;
    }
    return 0;
}

void track_short(int number, char* buf, size_t size) {
    if (buf && size) snprintf(buf, size, "T%02d", number);
}

// Rebuilds the table from the current project. Empty list entries take no place in it, and without
// a project the table ends up empty.
void trkname_seen_update() {
    const uint64_t p = project();
    const uint64_t list = p ? tn_ptr(p + 4744) : 0;
    int n = 0;
    if (list) {
        const uint64_t b = tn_ptr(list + 96), e = tn_ptr(list + 104);
        for (uint64_t a = b; b && a < e && n < k_seen_max; a += 8) {
            const uint64_t t = tn_ptr(a);
            if (!t) continue;
            g_seen[n].track = t;
            g_seen[n].program = tn_ptr(t + 3000);
            track_name(t, g_seen[n].name, sizeof g_seen[n].name);
            n++;
        }
    }
    g_seen_count = n;
}

// Finds tracks whose name changed since the table was made and moves their stored pad names. If
// the table says "Lead" and undo brought back "Synth", the pair is from "Lead" to "Synth". All
// pairs go out in one call, and the table is rebuilt only when that succeeds.
void trkname_seen_rekey() {
    using pair = rekey_pair;
    pair* pairs = g_rekey_pairs;
    int np = 0;
    const uint64_t p = project();
    const uint64_t list = p ? tn_ptr(p + 4744) : 0;
    if (list) {
        const uint64_t b = tn_ptr(list + 96), e = tn_ptr(list + 104);
        int walked = 0;
        for (uint64_t a = b; b && a < e && walked < k_seen_max; a += 8) {
            const uint64_t t = tn_ptr(a);
            if (!t) continue;
            walked++;
            const uint64_t prog = tn_ptr(t + 3000);
            for (int i = 0; i < g_seen_count; i++) {
                if (g_seen[i].track != t || g_seen[i].program != prog) continue;
                char now[64];
                track_name(t, now, sizeof now);
                // An empty name on either side cannot serve as a key, so such a track is passed
                // over.
                if (now[0] && g_seen[i].name[0] && strcmp(now, g_seen[i].name) != 0) {
                    memcpy(pairs[np].from, g_seen[i].name, 64);
                    memcpy(pairs[np].to, now, 64);
                    np++;
                }
                break;
            }
        }
    }
    // Refused, the names stay under their old keys: the seen table keeps them for the next try.
    if (!sidecar_padname_rekey_all(pairs, np)) return;
    trkname_seen_update();
}

// Called with direction 0 for undo, 1 for redo and -1 to forget the past: that drops the colour
// step and takes the names as they are now, without moving any pad names.
void trkname_history(uint64_t group, int direction) {
    if (direction == -1) {
        g_step.group.store(0);
        g_seen_count = 0;
        trkname_seen_update();
        return;
    }
    if (direction != 0 && direction != 1) return;
    // Done for each undo or redo, not just for our own groups, since any of them may have changed
    // a track name.
    trkname_seen_rekey();
    const uint64_t s = g_seq_field_screen.load();
    if (s && g_h.name_field) g_h.name_field(s + 3016, 0, tn_u32(s + 3056));
    const uint64_t step = g_step.group.load();
    if (!step || group != step) return;
    const uint64_t track = g_step.track.load();
    // The colour the track should have at this moment. For a change from 0xff0000 to 0x00ff00,
    // undo expects 0x00ff00 and sets 0xff0000; redo expects 0xff0000.
    const uint32_t left = direction ? g_step.old_colour.load() : g_step.new_colour.load();
    const uint32_t other = direction ? g_step.new_colour.load() : g_step.old_colour.load();
    // Another colour on the track means it was changed since, and repeating the step would
    // overwrite that. The step is then forgotten below.
    if (track_in_project(track) && track_colour(track) == left) {
        const int ok = track_colour_set(track, other);
        zov_log("trkname: %s of the colour step -> 0x%06x%s\n", direction ? "redo" : "undo", other,
                ok ? "" : " refused (track gone or a bus)");
        return;
    }
    zov_log("trkname: group %p is not the colour step any more -- forgotten\n",
            reinterpret_cast<void*>(group));
    g_step.group.store(0);
}

void trkname_screen_shown(uint64_t screen) {
    if (g_tn_svc.ssave_shown) g_tn_svc.ssave_shown(screen);
}

uint64_t trkname_show_hook(uint64_t screen, uint64_t flags) {
    const show_fn stock = g_show_stock.load();
    const uint64_t r = stock ? stock(screen, flags) : 0;
    // Runs after the stock show, so the host cannot write its own title and labels over ours.
    show_common(screen, flags);
    return r;
}

uint64_t trkname_show_eb_hook(uint64_t object, uint64_t flags) {
    const show_fn stock = g_show_eb_stock.load();
    const uint64_t r = stock ? stock(object, flags) : 0;
    // This entry receives a pointer 176 bytes into the screen object; subtracting gives the same
    // address the other hook sees. The test keeps the subtraction from wrapping.
    if (object > 176) show_common(object - 176, flags);
    return r;
}

uint64_t trkname_storage_hook(uint64_t screen, uint64_t a1, uint64_t a2, uint64_t a3) {
    const storage_fn stock = g_storage_stock.load();
    const uint64_t r = stock ? stock(screen, a1, a2, a3) : 0;
    // Turns the two toggles off again after the stock call, but only on the screen we relabelled,
    // so the stock name screen keeps its own state.
    if (g_rn.relabelled.load() && screen && screen == g_rn.screen.load()) set_toggles(screen, 0, 0);
    return r;
}

void trkname_test_start(uint64_t b) {
    // Switched off first and on again at the very end, so the entry points refuse work while the
    // state is being reset. A zero base leaves it off.
    g_rn.on.store(0);
    g_rn.base.store(b);
    keep_host_functions(b);
    end_renaming();
    g_rn.relabelled.store(0);
    g_rn.screen.store(0);
    g_rn.callback.store(nullptr);
    g_rn.program.store(0);
    g_rn.pad.store(0);
    memset(g_rn.swallow, 0, sizeof g_rn.swallow);
    g_step.group.store(0);
    g_seen_count = 0;
    g_seq = seq_relabel{};
    g_seq_field_screen.store(0);
    g_shift.store(0);
    g_label_job.posted.store(0);
    g_b3_job.posted.store(0);
    g_check_job.posted.store(0);
    g_show_stock.store(nullptr);
    g_show_eb_stock.store(nullptr);
    g_storage_stock.store(nullptr);
    tn_list_reset();
    g_rn.on.store(b ? 1 : 0);
}

namespace {
std::atomic<int> g_init_once{0};
} // namespace

// Wraps the host functions and turns renaming on. Both show wraps are required, and without them
// it stays off; the storage wrap, the list thread and the empty-track guard may fail and cost only
// their own feature.
void trkname_init(uint64_t b) {
    // The exchange lets one call through, so the hooks are not wrapped a second time.
    if (!b || g_init_once.exchange(1)) return;
    g_rn.base.store(b);
    keep_host_functions(b);
    auto* s = reinterpret_cast<show_fn>(zov_hook_wrap(
        b + tn_off::show, reinterpret_cast<void*>(&trkname_show_hook), "trkname_show"));
    if (!s) {
        zov_log("trkname: show wrap failed -- rename off\n");
        return;
    }
    g_show_stock.store(s);
    auto* eb = reinterpret_cast<show_fn>(zov_hook_wrap(
        b + tn_off::show_eb, reinterpret_cast<void*>(&trkname_show_eb_hook), "trkname_show_eb"));
    if (!eb) {
        zov_log("trkname: show wrap (EnableableBase) failed -- rename off\n");
        return;
    }
    g_show_eb_stock.store(eb);
    auto* st = reinterpret_cast<storage_fn>(zov_hook_wrap(
        b + tn_off::storage, reinterpret_cast<void*>(&trkname_storage_hook), "trkname_storage"));
    if (!st)
        zov_log("trkname: storage wrap failed -- the swatch may say \"Internal\"\n");
    g_storage_stock.store(st);
    g_rn.on.store(1);
    if (tn_list_thread_start() != 0)
        zov_log("trkname: list thread failed -- the preset list stays hidden\n");
    trkname_patch_guard(b);
}
