/* Every hazard barrier the board records, each once, among instructions
 * that look alike and are none (ssnop, pause, plain jr and jalr); the
 * deret at the end, outside debug mode, is a reserved instruction. */
	.set	noreorder
	.text
	.globl	_start
_start:
	ehb				/* 0x80001000 */
	ssnop
	pause
	la	$t0, 1f
	jr.hb	$t0			/* 0x80001014 */
	 nop
1:	la	$t0, 2f
	jalr.hb	$t0			/* 0x80001024 */
	 nop
2:	la	$t0, 3f
	jr	$t0
	 nop
3:	la	$t0, 4f
	jalr	$t0
	 nop
4:	la	$t0, 5f
	mtc0	$t0, $14		/* EPC */
	ehb				/* 0x80001058 */
	eret				/* 0x8000105c */
	nop
5:	mtc0	$t0, $24		/* DEPC */
	deret				/* 0x80001068 */
	nop
halt:
	b	halt
	 nop
