// The load wrap's entry and the stock load's call: the host's load returns its record through
// the indirect-result register x8, which plain C++ cannot hand on.
    .text
    .p2align 2
    .globl sidecar_load_hook
    .type sidecar_load_hook, %function
sidecar_load_hook:
    hint #34                    // bti c
    mov x2, x8                  // (object, path, result)
    b sidecar_load_body
    .size sidecar_load_hook, .-sidecar_load_hook

    .p2align 2
    .globl sidecar_call_load
    .hidden sidecar_call_load
    .type sidecar_call_load, %function
// sidecar_call_load(function, result, object, path)
sidecar_call_load:
    hint #34
    mov x16, x0
    mov x8, x1
    mov x0, x2
    mov x1, x3
    br x16
    .size sidecar_call_load, .-sidecar_call_load
    .section .note.GNU-stack,"",%progbits
