/* One access that the board must refuse, always the second instruction
 * (0x80001004), chosen by ACCESS. */
#include "boot/memory_map.h"
#include "console/uart_regs.h"
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, %hi(UART_BASE)
#if ACCESS == 1
	sb	$t1, %lo(UART_BASE + UART_THR_OFFSET)($t0)	/* byte store to the THR */
#elif ACCESS == 2
	lh	$t1, %lo(UART_BASE + UART_LSR_OFFSET)($t0)	/* halfword load from the LSR */
#elif ACCESS == 3
	sw	$t1, %lo(UART_BASE + UART_LSR_OFFSET)($t0)	/* store to the LSR */
#elif ACCESS == 4
	lw	$t1, %lo(UART_BASE + UART_THR_OFFSET)($t0)	/* load from the THR */
#elif ACCESS == 5
	sw	$t1, %lo(UART_BASE + 4)($t0)	/* another UART register */
#elif ACCESS == 6
	lw	$t1, 0x0($t0)		/* another device on the page */
#elif ACCESS == 7
	lui	$t0, 0x9000
	sw	$t1, 0($t0)		/* no RAM behind it */
#endif
	nop
halt:
	b	halt
	 nop
