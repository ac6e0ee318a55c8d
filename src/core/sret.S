// zov_call_sret(function, result buffer, argument): calls a host function that returns a record
// by value, with the buffer in x8 (the indirect-result register) and the argument in x0.
    .text
    .p2align 2
    .globl zov_call_sret
    .type zov_call_sret, %function
zov_call_sret:
    mov x16, x0
    mov x8, x1
    mov x0, x2
    br x16
    .size zov_call_sret, .-zov_call_sret
    .section .note.GNU-stack,"",%progbits
