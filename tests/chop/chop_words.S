// Small functions around one stock word each, laid into the fake host so that the word sits at
// its site: run before and after the chop patches, they show what each word computes.
// WORD marks the placeholder the test replaces with the site's stock word.
    .text
    .p2align 2

.macro fixture name
    .globl \name, \name\()_word, \name\()_end
.endm

// w0 -> w1, w2, w21, w23; the word; the result from w1.
    fixture chopw_w1
chopw_w1:
    stp x21, x23, [sp, #-16]!
    mov w1, w0
    mov w2, w0
    mov w21, w0
    mov w23, w0
chopw_w1_word:
    nop
    mov w0, w1
    ldp x21, x23, [sp], #16
    ret
chopw_w1_end:

// The same, the result from w0.
    fixture chopw_w0
chopw_w0:
    stp x21, x23, [sp, #-16]!
    mov w1, w0
    mov w2, w0
    mov w21, w0
    mov w23, w0
chopw_w0_word:
    nop
    ldp x21, x23, [sp], #16
    ret
chopw_w0_end:

// The same, the result from w23.
    fixture chopw_w23
chopw_w23:
    stp x21, x23, [sp, #-16]!
    mov w1, w0
    mov w2, w0
    mov w21, w0
    mov w23, w0
chopw_w23_word:
    nop
    mov w0, w23
    ldp x21, x23, [sp], #16
    ret
chopw_w23_end:

// Two words 12 bytes apart: (first result in w2) | (second result in w1) << 8.
    .globl chopw_pair, chopw_pair_word, chopw_pair_end
chopw_pair:
    mov w1, w0
chopw_pair_word:
    nop
    mov w3, w2
    nop
    nop
    orr w0, w3, w1, lsl #8
    ret
chopw_pair_end:

// A compare: 1 when the input is below the bound (unsigned), from w1, w0 or w21.
    fixture chopw_lo
chopw_lo:
    stp x21, x23, [sp, #-16]!
    mov w1, w0
    mov w21, w0
chopw_lo_word:
    nop
    cset w0, lo
    ldp x21, x23, [sp], #16
    ret
chopw_lo_end:

// A compare: 1 when the input is at most the bound (unsigned).
    fixture chopw_ls
chopw_ls:
    mov w1, w0
chopw_ls_word:
    nop
    cset w0, ls
    ret
chopw_ls_end:

// A conditional compare run (NE holds): 1 when it passes (at most the bound, or always).
    fixture chopw_ccmp
chopw_ccmp:
    stp x21, x23, [sp, #-16]!
    mov w21, w0
    mov w23, w0
    mov w9, #0
    cmp w9, #1
chopw_ccmp_word:
    nop
    cset w0, ls
    ldp x21, x23, [sp], #16
    ret
chopw_ccmp_end:

// The zero-crossing test: w20 = x0, flags from x1 == 0; 1 when the word says "equal".
    fixture chopw_zero
chopw_zero:
    stp x20, x21, [sp, #-16]!
    mov w20, w0
    cmp w1, #0
chopw_zero_word:
    nop
    cset w0, eq
    ldp x20, x21, [sp], #16
    ret
chopw_zero_end:

// A float constant: s0.
    fixture chopw_fmov
chopw_fmov:
chopw_fmov_word:
    nop
    ret
chopw_fmov_end:

// A host-like function whose third word is the float constant: s0.
    fixture chopw_reset
chopw_reset:
    hint #25 // paciasp
    stp x29, x30, [sp, #-16]!
chopw_reset_word:
    nop
    mov x29, sp
    ldp x29, x30, [sp], #16
    hint #29 // autiasp
    ret
chopw_reset_end:

    .section .note.GNU-stack, "", %progbits
