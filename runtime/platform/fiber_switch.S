# Stack switch between fibers: saves the System V callee-saved registers, the
# MXCSR and the x87 control word on the current stack, stores the stack pointer
# and resumes the other stack the same way.

        .text

# void CorvathFiberSwitch(void** saveSp, void* newSp)
        .globl  CorvathFiberSwitch
        .hidden CorvathFiberSwitch
        .type   CorvathFiberSwitch, @function
        .p2align 4
CorvathFiberSwitch:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $16, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $16, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   CorvathFiberSwitch, .-CorvathFiberSwitch

# First code of a new fiber: r12 holds the fiber record. Unwinding stops here.
        .globl  CorvathFiberEntry
        .hidden CorvathFiberEntry
        .type   CorvathFiberEntry, @function
        .p2align 4
CorvathFiberEntry:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        call    CorvathFiberStart
        ud2
        .cfi_endproc
        .size   CorvathFiberEntry, .-CorvathFiberEntry

        .section .note.GNU-stack,"",@progbits
