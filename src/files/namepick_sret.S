// namepick_name: the host's caller passes the result's address in x8; namepick_pick takes it as
// its first argument.
#if defined(__aarch64__)
    .text
    .p2align 2
    .globl namepick_name
    .type namepick_name, %function
namepick_name:
    bti c
    mov x3, x2
    mov x2, x1
    mov x1, x0
    mov x0, x8
    b namepick_pick
    .size namepick_name, .-namepick_name
    .section .note.GNU-stack,"",%progbits
#endif
