// The project-load wrap's entry (see fullwrap_entry.inc).
#include "core/fullwrap_entry.inc"
    .text
FULLWRAP padroute_load_entry, padroute_wrap_before, padroute_wrap_after
    .section .note.GNU-stack,"",%progbits
