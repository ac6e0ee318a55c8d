// A stock for the full wraps: it leaves its arguments (x0-x7, q0, q7) in the record x8 points
// at and answers in x0, x1 and q0-q3 (q0 echoes its own q0); and a caller that sets every
// argument register from a zov_wrap_regs and keeps the results in another.
    .text
    .p2align 2
    .globl fullwrap_stub
    .type fullwrap_stub, %function
fullwrap_stub:
    hint #25 // paciasp
    stp x0, x1, [x8]
    stp x2, x3, [x8, #16]
    stp x4, x5, [x8, #32]
    stp x6, x7, [x8, #48]
    str q0, [x8, #64]
    str q7, [x8, #80]
    add x0, x0, #1
    mov x1, #0x5151
    mov v1.16b, v7.16b
    mov v2.16b, v6.16b
    mov v3.16b, v5.16b
    hint #29 // autiasp
    ret
    .size fullwrap_stub, .-fullwrap_stub

// fullwrap_call(fn, in, out)
    .p2align 2
    .globl fullwrap_call
    .type fullwrap_call, %function
fullwrap_call:
    stp x29, x30, [sp, #-32]!
    mov x29, sp
    str x2, [sp, #16]
    mov x16, x0
    mov x17, x1
    ldp q0, q1, [x17, #80]
    ldp q2, q3, [x17, #112]
    ldp q4, q5, [x17, #144]
    ldp q6, q7, [x17, #176]
    ldp x0, x1, [x17]
    ldp x2, x3, [x17, #16]
    ldp x4, x5, [x17, #32]
    ldp x6, x7, [x17, #48]
    ldr x8, [x17, #64]
    blr x16
    ldr x17, [sp, #16]
    stp x0, x1, [x17]
    stp q0, q1, [x17, #80]
    stp q2, q3, [x17, #112]
    ldp x29, x30, [sp], #32
    ret
    .size fullwrap_call, .-fullwrap_call
    .section .note.GNU-stack,"",%progbits
