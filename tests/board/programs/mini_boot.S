/* A whole boot in miniature: the first jr enters "boot_main", which writes
 * a kernel (b .; nop) over the image's own first line, makes it coherent
 * unless NO_OPS, and jumps to it with a0..a3 set: by a plain jr (at
 * 0x80001080), or by the jump a JUMP_<kind> definition chooses;
 * STATUS_WRITE adds a write of CP0 Status just before the jump. */
#include "boot/cache_op_codes.h"
	.set	noreorder
	.text
	.globl	_start
_start:
	la	$t0, main_part
	jr	$t0
	 nop
	.org	0x40
main_part:
	lui	$t0, 0x8000
	ori	$t0, $t0, 0x1000
	lui	$t1, 0x1000
	ori	$t1, $t1, 0xffff	/* b . */
	sw	$t1, 0($t0)
	sw	$zero, 4($t0)
#ifndef NO_OPS
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
#endif
	li	$a0, 0xa0a0a0a0
	li	$a1, 0xa1a1a1a1
	li	$a2, 0xa2a2a2a2
	li	$a3, 0xa3a3a3a3
#ifdef STATUS_WRITE
	mtc0	$zero, $12		/* 0x80001080 */
#endif
#if defined(JUMP_jr_hb)
	jr.hb	$t0
	 nop
#elif defined(JUMP_jalr)
	jalr	$t0
	 nop
#elif defined(JUMP_jalr_hb)
	jalr.hb	$t0
	 nop
#elif defined(JUMP_eret)
	mtc0	$t0, $14		/* EPC */
	ehb
	eret				/* 0x80001088 */
#elif defined(JUMP_branch)
	b	_start
	 nop
#elif defined(JUMP_j)
	j	_start
	 nop
#elif defined(JUMP_branch_link)
	bal	_start
	 nop
#else
	jr	$t0
	 nop
#endif
