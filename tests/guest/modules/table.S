# A code module of the example disc in assembly: words that point into the
# module itself (ADDR32, REL32 through .reloc, since the assembler resolves
# a difference inside one section itself), a call of a global function (REL24) and an
# address pair (ADDR16_HA/LO).
	.text
	.globl	module_table_sum
module_table_sum:
	mflr	0
	stwu	1, -16(1)
	stw	0, 20(1)
	lis	9, module_table@ha
	addi	9, 9, module_table@l
	lwz	3, 8(9)
	bl	module_twice
	lwz	0, 20(1)
	addi	1, 1, 16
	mtlr	0
	blr

	.globl	module_twice
module_twice:
	add	3, 3, 3
	blr

	.globl	module_table
	.p2align 2
module_table:
	.long	module_table_sum
	.reloc	., R_PPC_REL32, module_twice
	.long	0
	.long	0x12345678
	.long	module_table

# A relocation of a type the loader leaves alone (R_PPC_NONE).
	.reloc	., R_PPC_NONE, module_twice
	.long	0x0BADC0DE
