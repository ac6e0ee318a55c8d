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
// Puts a project object of another area in place as the application's project (+144).
void model_set_project(uint64_t project);

// The command manager (the undo history) and the application object (+144 the project).
uint64_t model_manager();
uint64_t model_app();
// The manager's open-group depth (+456).
int model_depth();
// A word of the application object.
void model_app_set(unsigned offset, uint64_t value);
// What happened to a history group the host opened with its undo begin: its outermost begin, its
// outermost end, its undo and its redo.
enum model_group_event { model_opened, model_closed, model_undone, model_redone };
using model_group_fn = void (*)(unsigned group, model_group_event what);
void model_watch_groups(model_group_fn fn);
// One more area that hears the undo and redo of history entries (up to four areas; each added
// once), beside the watcher above.
void model_undo_listen(model_group_fn fn);
// A stock load that puts this project object at the application's +144.
void model_load_object(uint64_t project);
// A command the host adds as a history entry of its own; its group number. The last done, or 0.
unsigned model_push();
unsigned model_last();
// An area whose edits are undo groups of the history undoes its part of group #N here (weak:
// defined by the area that keeps such edits).
__attribute__((weak)) void model_undo_notice(unsigned group);
// The group the host's undo begin has open now, 0 when none is.
unsigned model_open_group();
// The host's undo begin and end on a manager other than the history's: an area that lays a
// project with a manager of its own takes the group (weak: defined by that area). The scope is
// the four words the begin returns through x8; name and detail are the host's strings.
struct model_scope {
    uint64_t words[4];
};
__attribute__((weak)) model_scope model_foreign_begin(uint64_t manager, const void* name, const void* detail);
__attribute__((weak)) uint64_t model_foreign_end(model_scope* scope);
