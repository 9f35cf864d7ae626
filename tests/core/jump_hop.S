# A translated function as the translator emits a computed jump: it records the
# host stack depth, counts r3 down and tail-jumps to its own address while r3 is
# non-zero. void CorvathTestJumpHop(CpuContext* ctx)
        .text
        .globl  CorvathTestJumpHop
        .type   CorvathTestJumpHop, @function
CorvathTestJumpHop:
        .cfi_startproc
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        call    CorvathTestRecordHop
        popq    %rdi
        .cfi_adjust_cfa_offset -8
        movl    12(%rdi), %eax
        testl   %eax, %eax
        jz      1f
        decl    %eax
        movl    %eax, 12(%rdi)
        movq    %rdi, %rsi
        movl    $0x80004000, %edi
        jmp     _Z18InvokeIndirectJumpjP10CpuContext
1:      ret
        .cfi_endproc
        .size   CorvathTestJumpHop, .-CorvathTestJumpHop
        .section .note.GNU-stack,"",@progbits
