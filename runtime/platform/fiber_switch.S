# Stack switch between fibers: saves the System V callee-saved registers, the
# MXCSR and the x87 control word on the current stack, stores the stack pointer
# and resumes the other stack the same way. The two control words are loaded
# only when their control bits differ (MXCSR's six exception flags are status,
# not state a switch keeps): both loads serialise, and the next read of MXCSR
# waits for them, which made them most of a guest thread switch. Returns the
# MXCSR in force on the resumed stack, which spares the caller another read.

        .text

# uint32_t CorvathFiberSwitch(void** saveSp, void* newSp)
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
        movl    (%rsp), %eax
        movzwl  4(%rsp), %ecx
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        movl    (%rsp), %edx
        xorl    %eax, %edx
        testl   $0xFFFFFFC0, %edx
        jz      1f
        ldmxcsr (%rsp)
        movl    (%rsp), %eax
1:      cmpw    4(%rsp), %cx
        je      2f
        fldcw   4(%rsp)
2:      addq    $16, %rsp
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
