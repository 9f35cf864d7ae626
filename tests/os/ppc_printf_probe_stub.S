# probe(fmt, ...): records the argument registers and the caller's parameter
# area as the callee sees them, then tail-calls probe_print with the same
# registers and stack, which formats with the C library's vsnprintf.
        .section ".text"
        .globl probe
        .type probe, @function
probe:
        lis 11, probe_dump@ha
        addi 11, 11, probe_dump@l
        stw 3, 0(11)
        stw 4, 4(11)
        stw 5, 8(11)
        stw 6, 12(11)
        stw 7, 16(11)
        stw 8, 20(11)
        stw 9, 24(11)
        stw 10, 28(11)
        stfd 1, 32(11)
        stfd 2, 40(11)
        stfd 3, 48(11)
        stfd 4, 56(11)
        stfd 5, 64(11)
        stfd 6, 72(11)
        stfd 7, 80(11)
        stfd 8, 88(11)
        addi 12, 1, 4
        addi 11, 11, 92
        li 0, 64
        mtctr 0
1:      lwzu 0, 4(12)
        stwu 0, 4(11)
        bdnz 1b
        b probe_print
        .size probe, .-probe
        .section .note.GNU-stack,"",@progbits
