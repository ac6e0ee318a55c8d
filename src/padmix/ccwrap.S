// Entries of the Color Comp screen's show and meter wraps: the host declares both with "...".
#include "vwrap.inc"

    VWRAP colorcomp_show_entry, colorcomp_show_stock_word, 0, colorcomp_show_after, 0
    VWRAP colorcomp_meter_entry, colorcomp_meter_stock_word, 0, colorcomp_meter_after, 0

    .section .note.GNU-stack,"",%progbits
