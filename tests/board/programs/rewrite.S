/* Runs fresh code at 0x82000000 twice, rewritten in between, each version
 * made coherent first and ending in a jump back (not a jr, which would end
 * start-up): first "sync; j back1; nop", then "j back2; cache 0x10", so the
 * second cache operation sits in a word that first held no such instruction. */
#include "boot/cache_op_codes.h"
	.set	noreorder
	.text
	.globl	_start

	/* t2 = the instruction "j target" */
	.macro	j_word target
	la	$t2, \target
	srl	$t2, $t2, 2
	li	$t3, 0x03ffffff
	and	$t2, $t2, $t3
	lui	$t3, 0x0800
	or	$t2, $t2, $t3
	.endm

_start:
	lui	$t0, 0x8200
	li	$t1, 0x0000000f		/* sync */
	sw	$t1, 0($t0)
	j_word	back1
	sw	$t2, 4($t0)
	sw	$zero, 8($t0)
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
	jalr	$t0
	 nop
back1:
	j_word	back2
	sw	$t2, 0($t0)
	lui	$t1, 0xbd00 | HIT_INVALIDATE_I	/* cache HIT_INVALIDATE_I, 0($t0) */
	sw	$t1, 4($t0)
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
	jalr	$t0
	 nop
back2:
halt:
	b	halt
	 nop
