# Entry of InvokeIndirectJump and the call through which its loop runs a jump
# target. The loop passes a pointer to its pending-jump record in the word above
# the return address of the target's call; a jump entered with that return
# address was made in tail position of the target, so it only fills the record
# and returns, and the loop dispatches it without growing the host stack.

        .text

# void InvokeIndirectJump(uint32_t target, CpuContext* ctx)
        .globl  _Z18InvokeIndirectJumpjP10CpuContext
        .type   _Z18InvokeIndirectJumpjP10CpuContext, @function
        .p2align 4
_Z18InvokeIndirectJumpjP10CpuContext:
        .cfi_startproc
        movq    (%rsp), %rdx            # our return address
        leaq    8(%rsp), %rcx           # the word above it
        jmp     CorvathInvokeIndirectJumpEntry
        .cfi_endproc
        .size   _Z18InvokeIndirectJumpjP10CpuContext, .-_Z18InvokeIndirectJumpjP10CpuContext

# void CorvathCallJumpTarget(void (*fn)(CpuContext*), CpuContext* ctx, PendingJump* pending)
        .globl  CorvathCallJumpTarget
        .hidden CorvathCallJumpTarget
        .type   CorvathCallJumpTarget, @function
        .globl  CorvathJumpTargetReturn
        .hidden CorvathJumpTargetReturn
        .p2align 4
CorvathCallJumpTarget:
        .cfi_startproc
        pushq   %rdx
        .cfi_adjust_cfa_offset 8
        movq    %rdi, %rax
        movq    %rsi, %rdi
        call    *%rax
CorvathJumpTargetReturn:
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   CorvathCallJumpTarget, .-CorvathCallJumpTarget

        .section .note.GNU-stack,"",@progbits
