/* Writes "jr $ra; nop" into the line at 0x82000000, where start-up may
 * write, and calls it with the cache operations chosen by OPS in between. */
#include "boot/cache_op_codes.h"
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, 0x8200
	lui	$t1, 0x03e0
	ori	$t1, $t1, 0x0008	/* jr $ra */
	sw	$t1, 0($t0)
	sw	$zero, 4($t0)
#if OPS == 1			/* the right order */
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
#elif OPS == 2			/* the wrong order */
	cache	HIT_INVALIDATE_I, 0($t0)
	cache	HIT_WRITEBACK_INV_D, 0($t0)
#elif OPS == 3			/* data written back only */
	cache	HIT_WRITEBACK_INV_D, 0($t0)
#elif OPS == 4			/* instruction cache dropped only */
	cache	HIT_INVALIDATE_I, 0($t0)
#elif OPS == 5			/* right, but stored to again afterwards */
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
	sw	$zero, 8($t0)
#elif OPS == 6			/* right, through another address in the line */
	cache	HIT_WRITEBACK_INV_D, 0x1c($t0)
	cache	HIT_INVALIDATE_I, 0x1c($t0)
#endif
	jalr	$t0
	 nop
halt:
	b	halt
	 nop
