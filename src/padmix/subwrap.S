// Entries of the submix wraps: the host declares these functions with "...". Stock pointers:
// submix_stock, by wrap (resize 0, clear 1, eclear 6, create 9, psum 10, obctor 13).
#include "vwrap.inc"

    VWRAP submix_resize_entry, submix_stock, 0, submix_resize_after, 0
    VWRAP submix_clear_entry, submix_stock, 8, submix_clear_after, 0
    VWRAP submix_eclear_entry, submix_stock, 48, submix_eclear_after, 0
    VWRAP submix_create_entry, submix_stock, 72, submix_create_after, 0
    VWRAP submix_psum_entry, submix_stock, 80, submix_psum_after, 0
    VWRAP submix_obctor_entry, submix_stock, 104, submix_obctor_after, 1

// With a part before stock (resolve 2, bus 3, v57 4, tap 5, stem 7, rec 8, dtor 11, issue 12,
// hide 14, probe 15).
    VWRAP2 submix_resolve_entry, submix_stock, 16, submix_resolve_before, submix_keep_result
    VWRAP2 submix_bus_entry, submix_stock, 24, submix_bus_before, submix_bus_after
    VWRAP2 submix_v57_entry, submix_stock, 32, submix_v57_before, submix_keep_result
    VWRAP2 submix_tap_entry, submix_stock, 40, submix_tap_before, submix_keep_result
    VWRAP2 submix_stem_entry, submix_stock, 56, submix_stem_before, submix_keep_result
    VWRAP2 submix_rec_entry, submix_stock, 64, submix_rec_before, submix_keep_result
    VWRAP2 submix_dtor_entry, submix_stock, 88, submix_dtor_before, submix_dtor_after
    VWRAP2 submix_issue_entry, submix_stock, 96, submix_issue_before, submix_keep_result
    VWRAP2 submix_hide_entry, submix_stock, 112, submix_hide_before, submix_hide_after
    VWRAP2 submix_probe_entry, submix_stock, 120, submix_probe_before, submix_keep_result

    .section .note.GNU-stack,"",%progbits
