/*
 * startup: the boot image's entry point and first code.
 *
 * The firmware enters here, at the load address, in kernel mode with its
 * four arguments in a0 to a3. Until the final jump this code runs wherever it
 * was loaded: it branches only relative to the pc and uses link addresses
 * only as data. It touches t0 to t3, ra (the probe) and sp (last but one
 * step) and no other general register, so a0 to a3 reach boot_main as the
 * firmware set them. No stack exists until sp is set.
 */
#include "boot/cache_op_codes.h"
#include "boot/memory_map.h"

	.section .text.startup, "ax", @progbits
	.set	noreorder
	.set	noat
	.globl	startup
	.type	startup, @function
startup:
	/* No watchpoints, no pending software interrupts. */
	mtc0	$zero, $18		/* WatchLo */
	mtc0	$zero, $19		/* WatchHi */
	mtc0	$zero, $13		/* Cause */

	/* Kernel mode, no exception or error level, interrupts off, CP0
	 * usable; every other Status bit stays as the firmware left it. */
	mfc0	$t0, $12
	lui	$t1, 0x1000
	ori	$t1, $t1, 0x001f
	or	$t0, $t0, $t1
	xori	$t0, $t0, 0x001f
	mtc0	$t0, $12
	ehb

	/* No timer interrupt can be pending from the firmware's Compare. */
	mtc0	$zero, $9		/* Count */
	mtc0	$zero, $11		/* Compare */
	ehb

	/* Where do we run? ra gets the probe point's run address; the
	 * displacement is that minus its link address. */
	la	$t1, probe
	bal	probe
	 nop
probe:
	subu	$t1, $ra, $t1
	beqz	$t1, clear_globals	/* already at the link address: nothing to move */
	 nop

	/* Copy the image and the reserved region behind it to the link
	 * address, ascending, a word at a time. The range is never empty,
	 * so the test follows each word. */
	lui	$t0, %hi(LINK_ADDR)	/* destination */
	addu	$t2, $t0, $t1		/* source: where the same byte lies now */
	la	$t3, relocation_end
copy_word:
	lw	$t1, 0($t2)
	addiu	$t2, $t2, 4
	sw	$t1, 0($t0)
	addiu	$t0, $t0, 4
	slt	$t1, $t0, $t3
	bnez	$t1, copy_word
	 nop

	/* The copy is code: write each line back from the data cache and
	 * drop it from the instruction cache, so fetch at the link address
	 * reads the copy. */
	lui	$t0, %hi(LINK_ADDR)
	li	$t1, -CACHE_LINE_SIZE
	and	$t0, $t0, $t1
	and	$t3, $t3, $t1		/* relocation end, line aligned */
cache_line:
	beq	$t0, $t3, cache_done
	 nop
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
	b	cache_line
	 addiu	$t0, $t0, CACHE_LINE_SIZE
cache_done:
	sync

	/* The loader globals start out zero on either path. */
clear_globals:
	la	$t0, loader_globals
	la	$t3, loader_globals_end
clear_word:
	beq	$t0, $t3, cleared
	 nop
	sw	$zero, 0($t0)
	b	clear_word
	 addiu	$t0, $t0, 4
cleared:

	/* The loader stack, then on into the copy at its link address. */
	la	$sp, stack_top - STACK_TOP_GAP
	la	$t0, boot_main
	jr	$t0
	 nop
	.size	startup, . - startup
