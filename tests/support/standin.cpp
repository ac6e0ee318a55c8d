/*
 * Answers dialog, popup, undo-name, screen and text calls from plain in-memory state, so a test
 * can set up a situation, make the calls and read back what happened. Three file-wide objects hold
 * that state: g_d for the question box, g_p for popups, g_s for kept objects and screens; each
 * lasts until its own reset function assigns a fresh value. A question opens through an ask, while
 * button notes, a pass or a direct answer close it through close_with. The screen queries combine
 * two separate records: the list of known screens and the addresses on top.
 */
#include "standin.h"

#include "core/context.h"

#include <cstring>

namespace {

struct dialog_standin {
    int thread_up = 1;
    int open = 0;
    int other = 0; // the open question is another module's
    // A shallow copy: its text pointers still lead to the caller's strings, and
    // standin_dialog_note reads b2_label through it, so that label must live as long as the
    // question is open.
    dialog_request current{};
    std::vector<standin_question> asked;
    // Notes whose press was taken, so the matching release is reported as taken even after the
    // question has closed.
    bool consumed[128] = {};
};
dialog_standin g_d;

std::string text_of(const char* t) { return t ? t : ""; }

void close_with(int answer) {
    if (!g_d.open) return;
    g_d.open = g_d.other = 0; // closed first: the answer may ask the next question
    if (g_d.current.answer) g_d.current.answer(answer);
}

struct popup_standin {
    int available = 1;
    std::vector<std::string> shown;
};
popup_standin g_p;

} // namespace

int standin_dialog_ask(const dialog_request* r) {
    if (!r || !g_d.thread_up || g_d.open) return -1;
    standin_question q{*r, text_of(r->title), text_of(r->line1),
                       text_of(r->line2), text_of(r->line3), text_of(r->b2_label),
                       text_of(r->b3_label), text_of(r->shift_b2_label), text_of(r->right_title)};
    g_d.asked.push_back(q);
    g_d.current = *r;
    g_d.open = 1;
    g_d.other = 0;
    return 0;
}

// Holding does nothing while a question is open, and letting go closes only a question opened
// here, which the other flag marks.
void standin_dialog_hold_other(int held) {
    if (held && !g_d.open) {
        g_d.current = dialog_request{};
        g_d.open = g_d.other = 1;
    } else if (!held && g_d.open && g_d.other) {
        close_with(1);
    }
}

int standin_dialog_open() { return g_d.open; }

int standin_dialog_note(int note, int velocity) {
    if (note < 0 || note >= 128) return 0;
    // A release clears the mark it reports, so a second release of the same note gives 0.
    if (velocity <= 0) {
        const bool was = g_d.consumed[note];
        g_d.consumed[note] = false;
        return was ? 1 : 0;
    }
    if (!g_d.open) return 0;
    // Returns before the note is marked, so the release of a passed note 35 is passed on too.
    if (note == 35 && g_d.current.pad_bank_passes) return 0;
    // Stays 0 for a press that is taken but decides nothing, such as note 13 without a label; the
    // question then stays open.
    int answer = 0;
    if (note == 12) answer = 1;
    else if (note == 13 && !text_of(g_d.current.b2_label).empty()) answer = 2;
    else if (note == 14 && !g_d.current.b3_disabled) answer = 3;
    g_d.consumed[note] = true;
    if (answer) close_with(answer);
    return 1;
}

void standin_dialog_pass() {
    if (g_d.open && g_d.current.check && g_d.current.check() == 0) close_with(1);
}

// Turning it off refuses later asks but leaves a question that is already open.
void standin_dialog_thread_up(int up) { g_d.thread_up = up; }

int standin_dialog_answer(int a) {
    if (!g_d.open) return -1;
    close_with(a);
    return 0;
}

void standin_dialog_reset() { g_d = dialog_standin{}; }

const std::vector<standin_question>& standin_dialog_asked() { return g_d.asked; }

int standin_popup(const char* title, const char* text) {
    if (!g_p.available) return -1;
    g_p.shown.push_back(text_of(title) + "|" + text_of(text));
    return 0;
}

void standin_popup_available(int available) { g_p.available = available; }

void standin_popup_reset() { g_p = popup_standin{}; }

const std::vector<std::string>& standin_popups() { return g_p.shown; }

namespace {

// A part with its spaces made no-break, while there is room for a no-break space and the end.
size_t put_no_break(char* buf, size_t size, size_t pos, const char* s) {
    // Even after a two-byte space, pos + 1 is still below size, which leaves room for the caller's
    // closing space and the terminator. With size 8 the last space can start at 4: pos becomes 6,
    // the closing space goes to 6 and the zero to 7.
    for (; *s && pos + 3 < size; s++) {
        if (*s == ' ') {
            buf[pos++] = (char)0xc2;
            buf[pos++] = (char)0xa0;
        } else {
            buf[pos++] = *s;
        }
    }
    return pos;
}

} // namespace

// Without a first part the second is ignored, and the name is just the closing space.
void standin_undo_name(char* buf, size_t size, const char* first, const char* second) {
    if (!buf || size == 0) return;
    size_t pos = 0;
    if (first && first[0]) {
        pos = put_no_break(buf, size, pos, first);
        if (second && second[0]) {
            // The 1 counts the joining space: parts of 6 and 7 bytes make 14 and join, parts of 7
            // and 7 make 15 and go on two lines.
            const bool join = strlen(first) + strlen(second) + 1 < 15;
            if (join && pos + 3 < size) {
                buf[pos++] = (char)0xc2;
                buf[pos++] = (char)0xa0;
            } else if (pos + 1 < size) {
                buf[pos++] = '\n';
            }
            pos = put_no_break(buf, size, pos, second);
        }
    }
    if (pos + 1 < size) buf[pos++] = ' ';
    buf[pos < size ? pos : size - 1] = 0;
}

std::string standin_plain_name(const char* name) {
    std::string out;
    for (const char* c = name ? name : ""; *c; c++) {
        // At the last byte c[1] is the terminator, so a lone 0xc2 at the end fails the test and is
        // copied unchanged.
        if ((unsigned char)c[0] == 0xc2 && (unsigned char)c[1] == 0xa0) {
            out += ' ';
            c++;
        } else {
            out += *c;
        }
    }
    return out;
}

namespace {

// A kept object's class, and whether the finder lists it among the stock screens too.
struct kept_class {
    uint64_t vt;
    bool screen;
};
// Indexed by object number, so the rows must stay in the order of the CO_ values.
const kept_class k_kept[CO_COUNT] = {
    {ctx_vt::sequencer, false},      {ctx_vt::plugin_manager, false},
    {ctx_vt::riruve_select, true},   {ctx_vt::sfa, false},
    {ctx_vt::midi_config, true},     {ctx_vt::resample, true},
    {ctx_vt::setter, false},         {ctx_vt::eraser_listener, false},
    {ctx_vt::riruve_record, true},   {ctx_vt::stepedit_ctl, false},
    {ctx_vt::midi_handler, false},   {ctx_vt::knobfx_inserts, false},
    {ctx_vt::riruve_screen, true},   {ctx_vt::question, true},
    {ctx_vt::message, false},        {ctx_vt::file_mgmt, false},
    {ctx_vt::pad_bank, false},       {ctx_vt::fader_soft, false},
    {ctx_vt::fader_responder, false}, {ctx_vt::surface, false},
};

// The stock screen classes the finder lists; a screen of any other class is never seen.
const uint64_t k_stock[] = {
    0x6e1bf30, 0x6e1c3d0, 0x6e1c6c8, 0x6e1cab8, 0x6e1cfb8, 0x6e1d3f0, 0x6e1d890,
    0x6e1dd80, 0x6e1e258, 0x6e1e4d0, 0x6e1e9e8, 0x6e1f060, 0x6e1f400, 0x6e1f788,
    0x6e1faa0, 0x6e1fe48, 0x6e20070, 0x6e20258, 0x6e212a0, 0x6e22970, 0x6e22e18,
    0x6e23e38, 0x6e24618, 0x6e24a00, 0x6e24f38, 0x6e25470};

struct listed {
    uint64_t addr, vt;
};
struct screens_standin {
    uint64_t kept[CO_COUNT] = {};
    listed list[k_ctx_screen_max] = {};
    int count = 0;
    std::vector<uint64_t> shown; // addresses on top
    uint64_t sequence = 0;
    int64_t tick = 0;
    int playing = 0;
};
screens_standin g_s;

bool on_top(uint64_t addr) {
    if (!addr) return false;
    for (uint64_t a : g_s.shown)
        if (a == addr) return true;
    return false;
}

void list_screen(uint64_t addr, uint64_t vt) {
    bool stock = false;
    for (uint64_t v : k_stock) stock |= v == vt;
    if (!stock) return;
    // An address already listed keeps its first class and its place, even when it is laid again
    // with another class.
    for (int k = 0; k < g_s.count; k++)
        if (g_s.list[k].addr == addr) return;
    // The finder's list holds as many screens as there are stock ones; later ones are not seen.
    if (g_s.count < k_ctx_screen_max) g_s.list[g_s.count++] = {addr, vt};
}

} // namespace

void standin_screens_reset() { g_s = screens_standin{}; }

void standin_keep(int obj, uint64_t addr) {
    if (obj < 0 || obj >= CO_COUNT) return;
    g_s.kept[obj] = addr;
    if (addr && k_kept[obj].screen) list_screen(addr, k_kept[obj].vt);
}

void standin_screen(uint64_t addr, uint64_t vt_off, int shown) {
    if (!addr) return;
    list_screen(addr, vt_off);
    standin_show(addr, shown);
}

void standin_show(uint64_t addr, int shown) {
    if (!addr) return;
    // Erasing first keeps an address in shown at most once, and showing it twice still needs only
    // one call to take it off.
    std::erase(g_s.shown, addr);
    if (shown) g_s.shown.push_back(addr);
}

void standin_sequence(uint64_t sequence, int64_t tick, int playing) {
    g_s.sequence = sequence;
    g_s.tick = tick;
    g_s.playing = playing ? 1 : 0;
}

uint64_t standin_object(int obj) { return obj >= 0 && obj < CO_COUNT ? g_s.kept[obj] : 0; }

int standin_object_shown(int obj) { return on_top(standin_object(obj)) ? 1 : 0; }

int standin_sequencer_valid(uint64_t object, uint64_t sequence) {
    const uint64_t s = g_s.kept[CO_SEQUENCER];
    // The nonzero checks keep a missing Sequencer or sequence from matching an argument of 0.
    return s && object == s && g_s.sequence && sequence == g_s.sequence ? 1 : 0;
}

int64_t standin_playhead(int* playing) {
    if (!g_s.kept[CO_SEQUENCER] || !g_s.sequence) return -1;
    if (playing) *playing = g_s.playing;
    return g_s.tick;
}

// No listed address is 0, so passing 0 as object excludes nothing.
int standin_other_screen_active(uint64_t object) {
    for (int k = 0; k < g_s.count; k++)
        if (g_s.list[k].addr != object && on_top(g_s.list[k].addr)) return 1;
    return 0;
}

int standin_other_screen_active_but_nr(uint64_t object) {
    for (int k = 0; k < g_s.count; k++)
        if (g_s.list[k].addr != object && g_s.list[k].vt != ctx_vt::note_repeat &&
            on_top(g_s.list[k].addr))
            return 1;
    return 0;
}

// List order decides, not the order of showing: with A listed before B and both on top, the answer
// is A even if B was shown last.
uint64_t standin_visible_screen(uint64_t object) {
    for (int k = 0; k < g_s.count; k++) {
        const listed& l = g_s.list[k];
        if (l.addr == object || l.vt == ctx_vt::knob_fx || l.vt == ctx_vt::note_repeat) continue;
        if (on_top(l.addr)) return l.addr;
    }
    return 0;
}

uint64_t standin_visible_screen_vt(uint64_t object) {
    const uint64_t s = standin_visible_screen(object);
    // Addresses are unique in the list, so this finds the entry the first search chose.
    for (int k = 0; s && k < g_s.count; k++)
        if (g_s.list[k].addr == s) return g_s.list[k].vt;
    return 0;
}

uint64_t standin_screen_object(uint64_t vt_off) {
    for (int k = 0; k < g_s.count; k++)
        if (g_s.list[k].vt == vt_off) return g_s.list[k].addr;
    return 0;
}

// Looks only at the first listed screen of the class; a second one on top does not count.
int standin_screen_shown(uint64_t vt_off) { return on_top(standin_screen_object(vt_off)) ? 1 : 0; }

int standin_text_draw(uint32_t* buffer, int w, int, int x, int, const char* text, uint32_t, int) {
    if (!text || !buffer) return x;
    int pen = x;
    // The edge is tested before each advance, so the pen can end past w: from x 0 with w 10, three
    // characters give 6, then 12, and stop.
    for (const char* p = text; *p && pen < w; p++) pen += k_standin_advance;
    return pen;
}

int standin_text_width(const char* text, int) {
    return text ? k_standin_advance * (int)strlen(text) : 0;
}
