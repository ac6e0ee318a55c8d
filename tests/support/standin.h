// Stand-ins for library modules a test world does not link, answering as the real modules do.
// tests/contracts runs each against its real module with one table of cases, so a stand-in that
// drifts from the real convention fails there instead of hiding a caller's fault.
#pragma once
#include "core/records.h"

#include <cstddef>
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
