/* CP0 writes, cache operations (one in a delay slot, one in a loop) and a
 * sync, for the board to record; 24 instructions run before the halt. */
#include "boot/cache_op_codes.h"
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, 0x8000			/* 0x80001000 */
	ori	$t0, $t0, 0x2000
	li	$t1, 0x1234			/* 0x80001008 */
	mtc0	$t1, $18			/* 0x8000100c WatchLo */
	mtc0	$zero, $11			/* 0x80001010 Compare */
	mtc0	$t1, $9, 0			/* 0x80001014 Count */
	cache	HIT_WRITEBACK_INV_D, 0x40($t0)	/* 0x80001018 */
	li	$t2, 3				/* 0x8000101c */
1:	addiu	$t2, $t2, -1			/* 0x80001020 */
	bnez	$t2, 1b				/* 0x80001024 */
	 cache	HIT_INVALIDATE_I, -0x20($t0)	/* 0x80001028, three times */
	sync					/* 0x8000102c */
	nop
halt:
	b	halt				/* 0x80001034 */
	 nop
