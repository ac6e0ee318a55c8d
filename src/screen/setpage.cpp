// The Settings page's input: B1-B3, the wheel push and the data wheel while MIDI Config shows.
// Runs on the host's input thread, so it only changes atomics and leaves requests for the
// settings thread.
#include "screen/setpage_state.h"

#include "core/dispatch.h"
#include "screen/btnled.h"
#include "screen/monitor.h"
#include "screen/overlay.h"
#include "core/context.h"
#include "effects/fxdump.h"
#include "stepedit/stepmap.h"

#include <cstring>


// Turns button presses and wheel turns into changes of one shared page state. settings_note opens
// and closes the page, steps back through its sub-pages and sends a wheel push to the row, list or
// template under the cursor; settings_cc sends a turn to the picker, a list, the edited value or
// the cursor. Both first check that MIDI Config is shown with no other screen over it, and return
// 1 for input the page takes. Work for another thread is left in request fields such as
// rescan_req, picker_req and tpl_choice.
setpage_shared g_page;

namespace {

setpage_services default_services() {
    setpage_services s{};
    s.midi_config_active = context_midi_config_active;
    s.midicfg_object = context_midicfg_object;
    s.other_screen_active = context_other_screen_active;
    s.request_rescan = context_request_rescan;
    s.monitor_shown = monitor_shown;
    s.pad_refresh = btnled_pad_refresh;
    s.stepmap_apply = stepmap_apply;
    s.fxfilter_name = fxfilter_name;
    s.fxlist_item = fxlist_item;
    s.overlay_update = overlay_update;
    return s;
}

// Sizes of the lists by kind: Knob FX, sequence, track, submix and pad names, Insert FX.
constexpr int k_list_size[6] = {28, 12, 11, 10, 26, 32};
// Indexed by list kind like the sizes above, so both arrays must keep the SETLIST order.
constexpr int k_list_mask[6] = {SETTINGS_MASK_FX,  SETTINGS_MASK_SEQ, SETTINGS_MASK_TRK,
                                SETTINGS_MASK_SUB, SETTINGS_MASK_PAD, SETTINGS_MASK_INS};

// The renaming feature's preset lists (full forms), in its order.
const char* const k_seq_names[12] = {"Intro", "Verse",     "Chorus", "Pre-Chorus", "Bridge", "Breakdown",
                                     "Drop",  "Build-Up", "Hook",   "Interlude",  "Break",  "Outro"};
// A name's position is also its bit in the list's mask, so inserting or moving a name shifts the
// On/Off state of the others.
const char* const k_trk_names[11] = {"Drums", "Perc",  "Bass",   "Keys", "Synth", "Pad",
                                     "Lead",  "Vocal", "Riruve", "Loop", "FX"};
const char* const k_sub_names[10] = {"Drums", "Perc", "Bass",   "Keys",  "Synths",
                                     "Vocals", "FX",  "Reverb", "Delay", "Bus"};
const char* const k_pad_names[26] = {"Kick",  "Snare", "Clap",   "Hihat", "Open Hat", "Cymbal", "Perc",
                                     "Tom",   "Bass",  "Vocal",  "Riruve", "FX",      "Rim",    "Shaker",
                                     "Ride",  "Crash", "808",    "Sub",   "Keys",     "Chord",  "Synth",
                                     "Lead",  "Pad",   "Stab",   "Vox Chop", "Riser"};

// A negative count marks a header row. The row is not range-checked here, so callers must test it
// first.
bool header(int row) { return settings_table()[row].count < 0; }

// Remembers that the page took this press, so that settings_note also takes the matching release.
void mark(int note) { g_page.marks[note].store(1); }

int take_press(int note, bool redraw) {
    if (redraw) settings_redraw_bump();
    mark(note);
    return 1;
}

// The sub-page is stored last, so a thread that sees the list page also finds the new kind and the
// reset position.
void open_list(int kind) {
    g_page.list_kind.store(kind);
    g_page.list_sel.store(0);
    g_page.list_first.store(0);
    g_page.sub.store(SETPAGE_LIST);
}

// The wheel push on the main list or Shortcuts.
void push_on_row(int row) {
    // The cases are row numbers of settings_table(), so moving a row there means changing its case
    // here.
    switch (row) {
    case 36: open_list(SETLIST_KNOBFX); return;
    case 3: open_list(SETLIST_SEQ); return;
    case 4: open_list(SETLIST_TRK); return;
    case 5: open_list(SETLIST_SUB); return;
    case 6: open_list(SETLIST_PAD); return;
    case 37: open_list(SETLIST_INSFX); return;
    case 1:
        g_page.tpl_sel.store(0);
        g_page.tpl_first.store(0);
        g_page.sub.store(SETPAGE_TEMPLATES);
        g_page.rescan_req.store(1);
        return;
    case 42:
        // Keeps the main list's scroll position for the way back; settings_note restores it when
        // B1 or B2 leaves Shortcuts.
        g_page.saved_first.store(g_page.first.load());
        g_page.cursor.store(k_short_first);
        g_page.first.store(k_short_first);
        g_page.sub.store(SETPAGE_SHORTCUTS);
        return;
    case 10: g_page.picker_req.store(1); return;
    default:
        // Editing toggles on rows with a count above 0. Headers (below 0) and rows without values
        // (0) ignore the push.
        if (row >= 0 && row < k_settings_shown_rows && settings_table()[row].count > 0)
            g_page.editing.store(!g_page.editing.load());
        return;
    }
}

void push_on_list() {
    const int kind = g_page.list_kind.load(), sel = g_page.list_sel.load();
    // setpage_list_size is 0 while the Insert FX lookup is null, so this test also protects the
    // call below.
    if (kind < 0 || kind > 5 || sel < 0 || sel >= setpage_list_size(kind)) return;
    int bit = sel;
    if (kind == SETLIST_INSFX) {
        const char* name = nullptr;
        // An Insert FX entry's mask bit comes from the catalogue and may differ from its position
        // in the list; a negative one means there is nothing to flip.
        bit = g_page_svc.fxlist_item(sel, &name);
        if (bit < 0) return;
    }
    settings_mask_flip(k_list_mask[kind], bit);
}

// Moves the cursor |d| selectable rows within its range and keeps it in the seven shown rows.
void move_cursor(int d) {
    const bool shortcuts = g_page.sub.load() == SETPAGE_SHORTCUTS;
    const int lo = shortcuts ? k_short_first : k_main_first, hi = shortcuts ? k_short_last : k_main_last;
    const int dir = d >= 0 ? 1 : -1;
    int cursor = g_page.cursor.load();
    // A cursor left over from the other list's range restarts on the second row of this one.
    if (cursor < lo || cursor > hi) cursor = lo + 1;
    // Each step lands on the next row that is not a header. When no such row is left in that
    // direction, the turn ends on the last row reached.
    for (int step = 0; step < (d >= 0 ? d : -d); step++) {
        int r = cursor + dir;
        while (r >= lo && r <= hi && header(r)) r += dir;
        if (r < lo || r > hi) break;
        cursor = r;
    }
    g_page.cursor.store(cursor);
    int top = cursor;
    // Scrolling up to a row directly below a header brings the header into view too.
    if (cursor > lo && header(cursor - 1)) top = cursor - 1;
    const int first = g_page.first.load();
    // Scrolls no further than needed: with first 3 and the cursor moved to 12, first becomes 6 and
    // rows 6 to 12 show.
    if (top < first)
        g_page.first.store(top);
    else if (cursor >= first + 7)
        g_page.first.store(cursor - 6);
}

// The editing turn: clamped, skipping values without a name in the direction of the turn.
void edit_value(int d) {
    const int row = g_page.cursor.load();
    if (row < 0 || row >= k_settings_shown_rows) return;
    const settings_row& r = settings_table()[row];
    if (r.count <= 0) return;
    const int v = settings_row_value(row);
    // The wider type keeps the sum from overflowing before it is clamped to 0 .. count - 1.
    long long nv = (long long)v + d;
    if (nv < 0) nv = 0;
    if (nv > r.count - 1) nv = r.count - 1;
    // A null name marks a value that can't be chosen. If value 2 has none, a turn of +1 from 1
    // goes on to 3; if no named value follows in that direction, the old value stays and nothing
    // is stored.
    if (r.names && !r.names[nv]) {
        const int dir = d >= 0 ? 1 : -1;
        while (nv >= 0 && nv < r.count && !r.names[nv]) nv += dir;
        if (nv < 0 || nv >= r.count) nv = v;
    }
    if (nv != v) settings_set_row_value(row, (int)nv);
}

void turn_list(int d, int last) {
    // last is the highest index, inclusive; an empty list arrives here as -1.
    if (last < 0) return;
    std::atomic<int>& sel_w = g_page.sub.load() == SETPAGE_TEMPLATES ? g_page.tpl_sel : g_page.list_sel;
    std::atomic<int>& first_w = g_page.sub.load() == SETPAGE_TEMPLATES ? g_page.tpl_first : g_page.list_first;
    long long sel = (long long)sel_w.load() + d;
    if (sel < 0) sel = 0;
    if (sel > last) sel = last;
    sel_w.store((int)sel);
    const int first = first_w.load();
    // Keeps the selection among seven visible lines: with first 0 and selection 9, first becomes
    // 3.
    if (sel < first)
        first_w.store((int)sel);
    else if (sel >= first + 7)
        first_w.store((int)sel - 6);
}

} // namespace

setpage_services g_page_svc = default_services();

void setpage_set_services_for_test(const setpage_services* s) { g_page_svc = s ? *s : default_services(); }

// The 0 for an unknown kind or a missing catalogue makes turning, pushing and drawing the list do
// nothing.
int setpage_list_size(int kind) {
    if (kind < 0 || kind > 5) return 0;
    // The effect lists need the catalogue's names; without them the list is empty.
    if (kind == SETLIST_KNOBFX && !g_page_svc.fxfilter_name) return 0;
    if (kind == SETLIST_INSFX && !g_page_svc.fxlist_item) return 0;
    return k_list_size[kind];
}

const char* setpage_preset_name(int kind, int i) {
    switch (kind) {
    case SETLIST_SEQ: return i >= 0 && i < 12 ? k_seq_names[i] : nullptr;
    case SETLIST_TRK: return i >= 0 && i < 11 ? k_trk_names[i] : nullptr;
    case SETLIST_SUB: return i >= 0 && i < 10 ? k_sub_names[i] : nullptr;
    case SETLIST_PAD: return i >= 0 && i < 26 ? k_pad_names[i] : nullptr;
    default: return nullptr;
    }
}

void setpage_open() {
    g_page.sub.store(SETPAGE_MAIN);
    g_page.cursor.store(1);
    g_page.editing.store(0);
    g_page.first.store(0);
    // Set after the position is reset, so a thread that sees the page open does not find the
    // position of the last visit.
    g_page.open.store(1);
    settings_redraw_bump();
}

void setpage_close() {
    g_page.open.store(0);
    g_page.editing.store(0);
    g_page.sub.store(SETPAGE_MAIN);
    settings_redraw_bump();
}

int settings_note(int note, int velocity, int shift) {
    if (note < 0 || note > 127) return 0;
    // A release is taken exactly when its press was, even if the page has closed since: the B2
    // press that closes the page still has its release taken. The exchange clears the mark, so a
    // second release is left alone.
    if (velocity <= 0) return g_page.marks[note].exchange(0) ? 1 : 0;
    const setpage_services& s = g_page_svc;
    if (!g_page.open.load()) {
        if (note != cs::b2 || shift) return 0;
        if (!setpage_mc_shown(s)) {
            if (s.request_rescan) s.request_rescan();
            return 0;
        }
        if (setpage_other_over(s)) return 0;
        setpage_open();
        mark(note);
        return 1;
    }
    // MIDI Config went away while the page was open: the next press closes the page and is itself
    // not taken.
    if (!setpage_mc_shown(s)) {
        setpage_close();
        return 0;
    }
    // With another screen on top, B3 is still taken but changes nothing; other presses are left
    // alone.
    if (setpage_other_over(s)) return note == cs::b3 ? take_press(note, false) : 0;
    const int sub = g_page.sub.load();
    if (sub == SETPAGE_PICKER) {
        if (note != cs::b1 && note != cs::b2 && note != cs::b3 && note != cs::wheel_push) return 0;
        fpick_note(&g_page.picker, note);
        return take_press(note, true);
    }
    switch (note) {
    case cs::b1:
    case cs::b2:
        g_page.editing.store(0);
        if (sub == SETPAGE_SHORTCUTS) {
            g_page.sub.store(SETPAGE_MAIN);
            // Row 42 is the one whose push opened Shortcuts, so the cursor returns to where it
            // was.
            g_page.cursor.store(42);
            g_page.first.store(g_page.saved_first.load());
        } else if (sub != SETPAGE_MAIN) {
            g_page.sub.store(SETPAGE_MAIN);
        } else {
            setpage_close();
        }
        return take_press(note, true);
    case cs::b3: return take_press(note, false);
    case cs::wheel_push:
        if (sub == SETPAGE_LIST) {
            push_on_list();
        } else if (sub == SETPAGE_TEMPLATES) {
            // Stored as the selection plus one: None gives 1 and the third template gives 4, so a
            // choice is never 0.
            g_page.tpl_choice.store(g_page.tpl_sel.load() + 1);
            g_page.sub.store(SETPAGE_MAIN);
        } else {
            push_on_row(g_page.cursor.load());
        }
        return take_press(note, true);
    default: return 0;
    }
}

int settings_cc(int controller, int value) {
    if (controller != cs::wheel || !g_page.open.load()) return 0;
    const setpage_services& s = g_page_svc;
    if (!setpage_mc_shown(s) || setpage_other_over(s)) return 0;
    value &= 0x7f;
    // The value is a signed 7-bit step: 1 is one step forward, 127 is -1 and 126 is -2.
    const int d = value < 64 ? value : value - 128;
    switch (g_page.sub.load()) {
    case SETPAGE_PICKER: fpick_turn(&g_page.picker, d); break;
    case SETPAGE_LIST: turn_list(d, setpage_list_size(g_page.list_kind.load()) - 1); break;
    // Entry 0 is None, so with five templates the highest index is 5, not 4.
    case SETPAGE_TEMPLATES: turn_list(d, g_page.tpl_count.load()); break;
    default:
        if (g_page.editing.load()) {
            edit_value(d); // a changed value bumps the redraw counter itself
            return 1;
        }
        move_cursor(d);
        break;
    }
    settings_redraw_bump();
    return 1;
}

void settings_pad8_press() {
    // Works when row 54 is set to 1 and MIDI Config is not showing yet. Another press starts the
    // countdown again from 34.
    if (settings_row_value(54) != 1) return;
    if (setpage_mc_shown(g_page_svc)) return;
    g_page.countdown.store(k_setpage_pad8_ticks);
}

fpick_state* setpage_picker() { return &g_page.picker; }

setpage_view setpage_state() {
    // The fields are read one after another, so a change made meanwhile can show in some of them
    // and not in others.
    setpage_view v;
    v.open = g_page.open.load();
    v.sub = g_page.sub.load();
    v.cursor = g_page.cursor.load();
    v.first = g_page.first.load();
    v.editing = g_page.editing.load();
    v.saved_first = g_page.saved_first.load();
    v.list_kind = g_page.list_kind.load();
    v.list_sel = g_page.list_sel.load();
    v.list_first = g_page.list_first.load();
    v.tpl_sel = g_page.tpl_sel.load();
    v.tpl_first = g_page.tpl_first.load();
    v.tpl_count = g_page.tpl_count.load();
    v.countdown = g_page.countdown.load();
    return v;
}
