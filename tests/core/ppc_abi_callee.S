# Records what the caller passed: r1, r3-r10, f1-f8 and the first 16 words of
# the caller's parameter area (from r1 + 8), then returns.
        .section .bss
        .globl  abi_dump
        .align  3
abi_dump:
        .space  168

        .text
        .globl  abi_callee
        .type   abi_callee, @function
abi_callee:
        lis     11, abi_dump@ha
        addi    11, 11, abi_dump@l
        stw     1, 0(11)
        .irp    n, 3, 4, 5, 6, 7, 8, 9, 10
        stw     \n, (4 * (\n - 2))(11)
        .endr
        .irp    n, 1, 2, 3, 4, 5, 6, 7, 8
        stfd    \n, (40 + 8 * (\n - 1))(11)
        .endr
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        lwz     12, (8 + 4 * \n)(1)
        stw     12, (104 + 4 * \n)(11)
        .endr
        blr
        .size   abi_callee, . - abi_callee
