// zov_call_sret(function, result buffer, argument): calls a host function that returns a record
// by value, with the buffer in x8 (the indirect-result register) and the argument in x0. Every
// other argument register is zero, so a host function that reads more than one argument sees
// zeros, never our own leftovers (the buffer's address, the argument again, a caller's floats).
    .text
    .p2align 2
    .globl zov_call_sret
    .type zov_call_sret, %function
zov_call_sret:
    mov x16, x0
    mov x8, x1
    mov x0, x2
    mov x1, xzr
    mov x2, xzr
    mov x3, xzr
    mov x4, xzr
    mov x5, xzr
    mov x6, xzr
    mov x7, xzr
    movi v0.2d, #0
    movi v1.2d, #0
    movi v2.2d, #0
    movi v3.2d, #0
    movi v4.2d, #0
    movi v5.2d, #0
    movi v6.2d, #0
    movi v7.2d, #0
    br x16
    .size zov_call_sret, .-zov_call_sret
    .section .note.GNU-stack,"",%progbits
