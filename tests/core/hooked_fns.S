// Host-like functions for the patch tests: real PACIASP ... AUTIASP; RET bodies (or BTI c leaves)
// that are copied into a fake host image, plus a nine-register call helper and a probe handler.
    .text
    .p2align 2

// x0 + x1 + ... + x8: shows that every argument register, x8 too, reached the stock body.
    .globl a64_sum9, a64_sum9_end
a64_sum9:
    hint #25 // paciasp
    add x0, x0, x1
    add x0, x0, x2
    add x0, x0, x3
    add x0, x0, x4
    add x0, x0, x5
    add x0, x0, x6
    add x0, x0, x7
    add x0, x0, x8
    hint #29 // autiasp
    ret
a64_sum9_end:

// x0 + 1, behind PACIASP.
    .globl a64_pac_inc, a64_pac_inc_end
a64_pac_inc:
    hint #25 // paciasp
    add x0, x0, #1
    hint #29 // autiasp
    ret
a64_pac_inc_end:

// x0 + 2, a leaf behind BTI c.
    .globl a64_bti_inc2, a64_bti_inc2_end
a64_bti_inc2:
    hint #34 // bti c
    add x0, x0, #2
    ret
a64_bti_inc2_end:

// call9(fn, regs[9]): calls fn with x0-x8 loaded from regs.
    .globl a64_call9
    .type a64_call9, %function
a64_call9:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    mov x16, x0
    mov x17, x1
    ldp x0, x1, [x17]
    ldp x2, x3, [x17, #16]
    ldp x4, x5, [x17, #32]
    ldp x6, x7, [x17, #48]
    ldr x8, [x17, #64]
    blr x16
    ldp x29, x30, [sp], #16
    ret
    .size a64_call9, .-a64_call9

// Entry-hook handler: records x0-x8, counts the call and answers a64_probe_result.
    .globl a64_probe
    .type a64_probe, %function
a64_probe:
    hint #34 // bti c
    adrp x16, a64_probe_regs
    add x16, x16, :lo12:a64_probe_regs
    stp x0, x1, [x16]
    stp x2, x3, [x16, #16]
    stp x4, x5, [x16, #32]
    stp x6, x7, [x16, #48]
    str x8, [x16, #64]
    adrp x16, a64_probe_calls
    add x16, x16, :lo12:a64_probe_calls
    ldr w17, [x16]
    add w17, w17, #1
    str w17, [x16]
    // Scribble over the argument registers: the veneer must give stock the saved ones.
    mov x1, #0
    mov x2, #0
    mov x8, #0
    adrp x16, a64_probe_result
    ldr w0, [x16, :lo12:a64_probe_result]
    ret
    .size a64_probe, .-a64_probe

    .data
    .p2align 3
    .globl a64_probe_regs, a64_probe_calls, a64_probe_result
a64_probe_regs:
    .zero 72
a64_probe_calls:
    .word 0
a64_probe_result:
    .word 0

    .section .note.GNU-stack,"",%progbits
