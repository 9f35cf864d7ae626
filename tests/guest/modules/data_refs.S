# Data references to memcpy and memset, which the loader fills with 0xDEADFEED
# (a linker would put the veneer addresses there). Not on the example disc.
	.text
	.globl	data_refs
data_refs:
	lis	3, memset@ha
	addi	3, 3, memset@l
	bl	memcpy
	blr
	.long	memcpy
	.reloc	., R_PPC_REL32, memset
	.long	0
	.long	data_refs
