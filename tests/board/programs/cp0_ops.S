/* Every kind of CP0 write the board records, then eret to the halt. */
	.set	noreorder
	.text
	.globl	_start
_start:
	di	$t1			/* 0x80001000 */
	ei	$t2			/* 0x80001004 */
	tlbp				/* 0x80001008 */
	tlbwi				/* 0x8000100c */
	la	$t0, halt		/* 0x80001010, 0x80001014 */
	mtc0	$t0, $14		/* 0x80001018: EPC */
	ehb
	eret				/* 0x80001020 */
	nop
halt:
	b	halt			/* 0x80001028 */
	 nop
