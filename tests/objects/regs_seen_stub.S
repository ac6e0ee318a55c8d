// A stock that keeps every argument register it was handed (x0-x8, q0-q7) in regs_seen, with
// the first and last words of the record x8 points at, marks that record's last word and
// answers 0x55. AArch64 only.
#if defined(__aarch64__)
    .text
    .p2align 2
    .globl regs_seen_stub
    .type regs_seen_stub, %function
regs_seen_stub:
    hint #25 // paciasp
    adrp x16, regs_seen
    add x16, x16, :lo12:regs_seen
    stp x0, x1, [x16]
    stp x2, x3, [x16, #16]
    stp x4, x5, [x16, #32]
    stp x6, x7, [x16, #48]
    str x8, [x16, #64]
    ldr x17, [x8]
    str x17, [x16, #72]
    ldr x17, [x8, #248]
    str x17, [x16, #80]
    mov x17, #0x5a5a
    str x17, [x8, #248]
    stp q0, q1, [x16, #96]
    stp q2, q3, [x16, #128]
    stp q4, q5, [x16, #160]
    stp q6, q7, [x16, #192]
    mov x0, #0x55
    hint #29 // autiasp
    ret
    .size regs_seen_stub, .-regs_seen_stub

    .bss
    .p2align 4
    .globl regs_seen
    .type regs_seen, %object
regs_seen:
    .zero 224
    .size regs_seen, 224
#endif
    .section .note.GNU-stack,"",%progbits
