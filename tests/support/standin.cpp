#include "standin.h"

#include <cstring>

namespace {

struct dialog_standin {
    int thread_up = 1;
    int open = 0;
    int other = 0; // the open question is another module's
    dialog_request current{};
    std::vector<standin_question> asked;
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
    if (velocity <= 0) {
        const bool was = g_d.consumed[note];
        g_d.consumed[note] = false;
        return was ? 1 : 0;
    }
    if (!g_d.open) return 0;
    if (note == 35 && g_d.current.pad_bank_passes) return 0;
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

void standin_undo_name(char* buf, size_t size, const char* first, const char* second) {
    if (!buf || size == 0) return;
    size_t pos = 0;
    if (first && first[0]) {
        pos = put_no_break(buf, size, pos, first);
        if (second && second[0]) {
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
        if ((unsigned char)c[0] == 0xc2 && (unsigned char)c[1] == 0xa0) {
            out += ' ';
            c++;
        } else {
            out += *c;
        }
    }
    return out;
}
