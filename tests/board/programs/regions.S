/* A start-up and a boot_main in miniature, for the write-region checks.
 * The test chooses: s0 the address stored to before the first jr, s1 the one
 * after it, s2 and s3 the lc and lp put into the loader globals at s4. */
	.set	noreorder
	.text
	.globl	_start
_start:
	sw	$zero, 0($s0)		/* 0x80001000 */
	sw	$s2, 8($s4)
	sw	$s3, 12($s4)
	la	$t0, main_part
	jr	$t0
	 nop
	.org	0x20
main_part:
	sw	$zero, 0($s1)		/* 0x80001020 */
halt:
	b	halt
	 nop
