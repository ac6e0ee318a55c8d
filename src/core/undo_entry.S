// The undo and redo wraps' entries (see fullwrap_entry.inc).
#include "core/fullwrap_entry.inc"
    .text
FULLWRAP knobfx_undo_entry, undo_wrap_before, undo_wrap_after
FULLWRAP knobfx_redo_entry, redo_wrap_before, redo_wrap_after
    .section .note.GNU-stack,"",%progbits
