// Stand-ins for library modules a test world does not link, answering as the real modules do.
// tests/contracts runs each against its real module with one table of cases, so a stand-in that
// drifts from the real convention fails there instead of hiding a caller's fault.
#pragma once
#include "core/records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The shared question box. Conventions of the real layer: dialog_ask gives 0 when the question
// opened and -1 when it did not (no request, no dialog thread, another question open); an answer
// closes the question before its answer function runs (so the function may ask again); a check
// function that gives 0 on a pass closes it with answer 1 (Cancel).
int standin_dialog_ask(const dialog_request* request);
int standin_dialog_open();
// The button notes as the real layer takes them: B1 (12) Cancel, B2 (13) when it has a label,
// B3 (14) unless disabled; a press is taken (1) whenever a question is open, a release when its
// press was. Plain questions only: no toggling B2, no SHIFT+B2.
int standin_dialog_note(int note, int velocity);
// One pass of the dialog thread: runs the open question's check.
void standin_dialog_pass();
// Whether a dialog thread counts as running (reset sets it).
void standin_dialog_thread_up(int up);
// Closes the open question with answer a as a button would (B1 = 1, B2 = 2, B3 = 3, SHIFT+B2 = 4):
// 0, or -1 with nothing open.
int standin_dialog_answer(int a);
// Another module's question takes the dialog (held = 1) or is answered away (0), as when that
// module asks and the user presses B1; kept apart from the requests of the module under test.
void standin_dialog_hold_other(int held);
// Closes any question without an answer and forgets every request.
void standin_dialog_reset();
// The requests that opened, oldest first; their texts are copies that outlive the caller's.
struct standin_question {
    dialog_request request;
    std::string title, line1, line2, line3, b2, b3, shift_b2, right;
};
const std::vector<standin_question>& standin_dialog_asked();

// The host's message popup. Conventions of the real context_popup: 0 once the host showed it,
// -1 when the host has no popup to show it with (nothing is shown then); a missing title or text
// shows as empty.
int standin_popup(const char* title, const char* text);
// Whether the host has its popup (reset: it has).
void standin_popup_available(int available);
void standin_popup_reset();
// "title|text" of each popup shown, oldest first.
const std::vector<std::string>& standin_popups();

// An undo group's name as the host shows it: spaces as no-break spaces, the two parts joined by a
// no-break space while they fit 15 characters (else on two lines), and a closing space.
void standin_undo_name(char* buf, size_t size, const char* first, const char* second);
// The same name with its no-break spaces as plain spaces, for readable records of what the host got.
std::string standin_plain_name(const char* name);

// The host's screens and the objects the finder keeps, as the context queries read them. The
// conventions of the real queries: an object not found is 0 and every query about it says no; the
// stock screens are listed in the order they lie in memory and the first listed wins; a kept
// Riruve Select, MIDI Config, Resample, Riruve Record, Riruve or Question screen is listed among
// them; the visible screen never names Knob FX or Note Repeat, while "another screen is on top"
// counts them; the playhead is -1 without a Sequencer and its current sequence, and the playing
// flag is only written with a playhead.
void standin_screens_reset();
// The finder keeps addr as object obj (a ctx_obj; 0: none kept, a screen listed stays listed).
void standin_keep(int obj, uint64_t addr);
// A stock screen of class vt_off (a ctx_vt offset) at addr, listed after those laid before it; a
// class the finder does not list is not seen (the address can still be shown).
void standin_screen(uint64_t addr, uint64_t vt_off, int shown);
// Puts a listed screen or a kept screen object on top (1) or takes it off (0).
void standin_show(uint64_t addr, int shown);
// The kept Sequencer's current sequence (0: none) and where its playhead is.
void standin_sequence(uint64_t sequence, int64_t tick, int playing);
uint64_t standin_object(int obj);
// Whether the kept object obj is a screen on top (0 when it is not kept).
int standin_object_shown(int obj);
int standin_sequencer_valid(uint64_t object, uint64_t sequence);
int64_t standin_playhead(int* playing);
int standin_other_screen_active(uint64_t object);
int standin_other_screen_active_but_nr(uint64_t object);
uint64_t standin_visible_screen(uint64_t object);
uint64_t standin_visible_screen_vt(uint64_t object);
uint64_t standin_screen_object(uint64_t vt_off);
int standin_screen_shown(uint64_t vt_off);

// Text in a font whose every character advances 6 pixels, for worlds without the host's font.
// Conventions of the real text module: text_draw gives the pen's x after the text (x itself with
// no text or no buffer) and stops once the pen reaches the right edge w; text_width is the sum of
// the advances, 0 without text. Nothing is painted: a world records or marks what it needs.
constexpr int k_standin_advance = 6;
int standin_text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text,
                      uint32_t colour, int size);
int standin_text_width(const char* text, int size);
