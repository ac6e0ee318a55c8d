// The Time Correct text wrap's entry: the host passes its result buffer in x8 (the
// indirect-result register); the body takes it as its first argument.
    .text
    .p2align 2
    .globl recq_q_text_entry
    .hidden recq_q_text_entry
    .type recq_q_text_entry, %function
recq_q_text_entry:
    hint #34                    // bti c
    mov x7, x6
    mov x6, x5
    mov x5, x4
    mov x4, x3
    mov x3, x2
    mov x2, x1
    mov x1, x0
    mov x0, x8
    b recq_q_text
    .size recq_q_text_entry, .-recq_q_text_entry
    .section .note.GNU-stack,"",%progbits
