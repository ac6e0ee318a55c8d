// Entries of the submix wraps whose own part follows stock: the host declares these functions
// with "...". Stock pointers: submix_stock, by wrap (resize 0, clear 1, eclear 6, create 9, psum
// 10, obctor 13).
#include "vwrap.inc"

    VWRAP submix_resize_entry, submix_stock, 0, submix_resize_after, 0
    VWRAP submix_clear_entry, submix_stock, 8, submix_clear_after, 0
    VWRAP submix_eclear_entry, submix_stock, 48, submix_eclear_after, 0
    VWRAP submix_create_entry, submix_stock, 72, submix_create_after, 0
    VWRAP submix_psum_entry, submix_stock, 80, submix_psum_after, 0
    VWRAP submix_obctor_entry, submix_stock, 104, submix_obctor_after, 1

    .section .note.GNU-stack,"",%progbits
