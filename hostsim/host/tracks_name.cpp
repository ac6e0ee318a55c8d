// The host's name entry (the Save Riruve name screen, mode 0x30f8) as a renaming borrows it: a
// mode manager (+216 the current mode, +304/+312 its stack of 40-byte entries) that the main
// sequence screen (+264) leads to, the name screen (+168 bit 1 shown, +264 the manager, +2576 its
// text entry, +2152 title, +856 and +1400 its buttons) shown and hidden through its hooked show
// function when the mode is entered and left, the entry's text, and the host's sequence rename.
// The Sequencer's +976 lists the sequences; the sequence screen's B3 button (+2472) has the
// stock repaint in slot 51.
#include "host/tracks.h"

#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" uint64_t hs_site_trkname_show(uint64_t screen, uint64_t flags);

namespace {

constexpr uint32_t k_name_mode = 0x30f8, k_first_mode = 0x3080;
constexpr uint64_t k_seq_screen_vt = 0x6e23e38;


uint8_t* g_manager;
uint8_t* g_screen;
uint8_t g_stack[8 * 40];
char g_text[128]; // what the entry holds

uint32_t mode() {
    uint32_t m;
    memcpy(&m, g_manager + 216, 4);
    return m;
}

void set_mode(uint32_t m) { memcpy(g_manager + 216, &m, 4); }

int depth() {
    uint64_t b, e;
    memcpy(&b, g_manager + 304, 8);
    memcpy(&e, g_manager + 312, 8);
    return (int)((e - b) / 40);
}

void set_depth(int n) {
    const uint64_t e = (uint64_t)g_stack + 40ull * (uint64_t)n;
    memcpy(g_manager + 312, &e, 8);
}

bool ours(uint64_t m) { return g_manager && m == (uint64_t)g_manager; }

const char* text_of(const host_string* s) { return s && s->text ? s->text : ""; }

const char* button_name(uint64_t b) {
    const uint64_t seq = objects_screen(k_seq_screen_vt);
    if (g_screen && b == (uint64_t)g_screen + 856) return "name B1";
    if (g_screen && b == (uint64_t)g_screen + 1400) return "name B3";
    if (seq && b == seq + 2472) return "sequence B3";
    return "?";
}

int shown() { return objects_shown(g_screen); }

// name seq on|off: the main sequence screen shown or hidden. name type TEXT: the user types the
// entry's text. name state: the mode, the name screen and the entry in the record.
int line_name(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    if (!what || !g_manager) return -1;
    if (!strcmp(what, "seq")) {
        const char* how = strtok_r(nullptr, " ", &save);
        const uint64_t s = objects_screen(k_seq_screen_vt);
        if (!how || !s) return -1;
        objects_set_shown(reinterpret_cast<uint8_t*>(s), !strcmp(how, "on"));
        hs_record("name sequence screen %s", how);
        return 0;
    }
    if (!strcmp(what, "type")) {
        const char* text = strtok_r(nullptr, "", &save);
        snprintf(g_text, sizeof g_text, "%s", text ? text : "");
        hs_record("name typed \"%s\"", g_text);
        return 0;
    }
    if (!strcmp(what, "state")) {
        hs_record("name state mode=0x%x stack=%d shown=%d text=\"%s\"", mode(), depth(), shown(), g_text);
        return 0;
    }
    return -1;
}
HS_LINE("name", line_name);

} // namespace

void name_build() {
    const uint64_t seq_screen = objects_screen(k_seq_screen_vt);
    const uint64_t sequencer = objects_sequencer();
    if (!seq_screen || !sequencer || g_manager) return;
    g_manager = static_cast<uint8_t*>(calloc(1, 400));
    g_screen = static_cast<uint8_t*>(calloc(1, 4096));
    const uint64_t m = (uint64_t)g_manager, st = (uint64_t)g_stack;
    memcpy(g_manager + 304, &st, 8);
    memcpy(g_manager + 320, &st, 8);
    set_depth(1);
    memcpy(g_stack, &k_first_mode, 4);
    set_mode(k_first_mode);
    memcpy(g_screen + 264, &m, 8);
    memcpy(reinterpret_cast<void*>(seq_screen + 264), &m, 8);
    // The stock screen whose manager pad and folder names use.
    const uint64_t host = objects_screen(0x6e22e18);
    if (host) memcpy(reinterpret_cast<void*>(host + 264), &m, 8);
    // Its B3 button's class: slot 51 the stock repaint.
    auto* button_vt = static_cast<uint8_t*>(calloc(1, 416));
    const uint64_t repaint = hs_base() + 0x3b7e590, bvt = (uint64_t)button_vt;
    memcpy(button_vt + 408, &repaint, 8);
    memcpy(reinterpret_cast<void*>(seq_screen + 2472), &bvt, 8);
    // The Sequencer's list of sequences: {the pointer array, -, count at +12}.
    auto* holder = static_cast<uint8_t*>(calloc(1, 16));
    const uint64_t array = get(tracks_project() + 4688);
    const int32_t n = tracks_seq_count();
    memcpy(holder, &array, 8);
    memcpy(holder + 12, &n, 4);
    const uint64_t h = (uint64_t)holder;
    memcpy(reinterpret_cast<void*>(sequencer + 976), &h, 8);
}

// The mode manager's switch: a mode pushed and made current; the name mode shows the name screen.
extern "C" uint64_t hs_stock_mode_switch(uint64_t m, uint64_t to, uint64_t c) {
    hs_record("stock mode_switch 0x%lx 0x%lx 0x%lx", (unsigned long)m, (unsigned long)to, (unsigned long)c);
    if (padmix_mode_switch(m, to)) return 0;
    if (!ours(m) || depth() >= 8) return 0;
    const uint32_t next = (uint32_t)to;
    memcpy(g_stack + 40 * depth(), &next, 4);
    set_depth(depth() + 1);
    set_mode(next);
    hs_record("name mode 0x%x entered stack=%d", next, depth());
    if (next == k_name_mode) hs_site_trkname_show((uint64_t)g_screen, 1);
    return 0;
}

uint64_t tracks_name_manager() { return (uint64_t)g_manager; }

// Leaving the name mode: back to the given mode, the name screen hidden.
int tracks_name_mode_leave(uint64_t m, uint64_t zero, uint64_t to) {
    if (!ours(m)) return 0;
    if (depth() > 1) set_depth(depth() - 1);
    const uint32_t was = mode();
    set_mode((uint32_t)to);
    hs_record("name mode 0x%x left for 0x%lx zero=%lu stack=%d", was, (unsigned long)to,
              (unsigned long)zero, depth());
    if (was == k_name_mode) hs_site_trkname_show((uint64_t)g_screen, 0);
    return 1;
}

extern "C" uint64_t hs_stock_trkname_show(uint64_t screen, uint64_t flags) {
    if (g_screen && screen == (uint64_t)g_screen) {
        objects_set_shown(g_screen, flags & 1);
    }
    hs_record("stock trkname_show %s", (flags & 1) ? "shown" : "hidden");
    return 0;
}

bool our_entry(uint64_t entry) { return g_screen && entry == (uint64_t)g_screen + 2576; }

// The entry's text as a host string, returned through x8.
extern "C" host_string hs_stock_entry_text_get(uint64_t entry) {
    host_string s{};
    const char* other = our_entry(entry) ? nullptr : files_entry_text(entry);
    const char* t = our_entry(entry) ? g_text : other ? other : "";
    s.len = strlen(t);
    s.text = static_cast<char*>(malloc(s.len + 1));
    memcpy(s.text, t, s.len + 1);
    return s;
}

extern "C" uint64_t hs_stock_entry_text_set(uint64_t entry, const host_string* s, uint64_t flag) {
    if (our_entry(entry)) snprintf(g_text, sizeof g_text, "%s", text_of(s));
    hs_record("stock entry_text_set \"%s\" flag=%lu ours=%d", text_of(s), (unsigned long)flag,
              our_entry(entry) ? 1 : 0);
    return 0;
}

extern "C" uint64_t hs_stock_entry_close(uint64_t entry) {
    hs_record("stock entry_close ours=%d", our_entry(entry) ? 1 : 0);
    return 0;
}

extern "C" uint64_t hs_stock_title_set(uint64_t title, const host_string* s, uint64_t zero) {
    hs_record("stock title_set \"%s\" ours=%d zero=%lu", text_of(s),
              g_screen && title == (uint64_t)g_screen + 2152 ? 1 : 0, (unsigned long)zero);
    return 0;
}

extern "C" uint64_t hs_stock_button_label_set(uint64_t button, const host_string* s) {
    hs_record("stock button_label_set %s \"%s\"", button_name(button), text_of(s));
    return 0;
}

// The host's sequence rename (undoable: it joins the open group).
extern "C" uint64_t hs_stock_seq_rename(uint64_t target, uint64_t seq, const host_string* s) {
    int index = -1;
    for (int q = 0; q < tracks_seq_count(); q++)
        if (tracks_seq(q) == seq) index = q;
    hs_record("stock seq_rename S%d \"%s\" -> \"%s\" target=%d depth=%d", index + 1,
              index >= 0 ? tracks_seq_name(seq) : "?", text_of(s), tracks_is_target(target),
              model_depth());
    if (index >= 0) tracks_seq_rename(seq, text_of(s));
    return 0;
}
