// The host's project model as far as the library reaches it: the command manager with its undo
// history, undo and redo through the host's own functions, and project loads.
#pragma once
#include <cstdint>

// edit N: a new undo group #N after the current position (what is redoable is dropped).
void model_edit(unsigned group);
// The host's undo and redo functions on the command manager; their results are recorded.
void model_undo();
void model_redo();
// A project load of project #N through the host's load function, failing when fail is set.
void model_load(unsigned project, int fail);
// The application object (its project at +144), for areas that lay a project of their own.
uint64_t model_app();
// An area whose edits are undo groups of the history undoes its part of group #N here (weak:
// defined by the area that keeps such edits).
__attribute__((weak)) void model_undo_notice(unsigned group);
