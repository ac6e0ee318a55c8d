// Entries of the Color Comp screen's show and meter wraps. The host declares both functions with
// "...": stock gets every argument register (x0-x8, v0-v7) and the caller's stack arguments as
// they came, then the module's C++ side runs with the first six arguments and stock's result.
// Frame: [0, 64) the caller's stack arguments (copied), [64, 80) x29 and x30, [80, 152) x0-x8,
// [160, 288) q0-q7.

    .macro VWRAP name, stock, after
    .text
    .p2align 2
    .globl \name
    .type \name, %function
\name:
    hint #34 // bti c
    sub sp, sp, #288
    stp x29, x30, [sp, #64]
    add x29, sp, #64
    stp x0, x1, [sp, #80]
    stp x2, x3, [sp, #96]
    stp x4, x5, [sp, #112]
    stp x6, x7, [sp, #128]
    str x8, [sp, #144]
    stp q0, q1, [sp, #160]
    stp q2, q3, [sp, #192]
    stp q4, q5, [sp, #224]
    stp q6, q7, [sp, #256]
    // The host passes no more than eight stack words to these functions.
    ldp x9, x10, [sp, #288]
    stp x9, x10, [sp, #0]
    ldp x9, x10, [sp, #304]
    stp x9, x10, [sp, #16]
    ldp x9, x10, [sp, #320]
    stp x9, x10, [sp, #32]
    ldp x9, x10, [sp, #336]
    stp x9, x10, [sp, #48]
    adrp x16, \stock
    ldr x16, [x16, :lo12:\stock]
    mov x0, #0
    cbz x16, 1f
    ldp x0, x1, [sp, #80]
    ldr x8, [sp, #144]
    blr x16
1:
    // stock's result registers survive the C++ side
    stp x0, x1, [sp, #0]
    stp q0, q1, [sp, #160]
    mov x6, x0
    ldp x0, x1, [sp, #80]
    ldp x2, x3, [sp, #96]
    ldp x4, x5, [sp, #112]
    bl \after
    ldr x1, [sp, #8]
    ldp q0, q1, [sp, #160]
    ldp x29, x30, [sp, #64]
    add sp, sp, #288
    ret
    .size \name, .-\name
    .endm

    VWRAP colorcomp_show_entry, colorcomp_show_stock_word, colorcomp_show_after
    VWRAP colorcomp_meter_entry, colorcomp_meter_stock_word, colorcomp_meter_after

    .section .note.GNU-stack,"",%progbits
