/* Prints "hi\n" with the console's handshake (wait for the transmitter to
 * be empty, store, wait again), then halts. */
#include "boot/memory_map.h"
#include "console/uart_regs.h"
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, %hi(UART_BASE)
	bal	putc
	 li	$a0, 'h'
	bal	putc
	 li	$a0, 'i'
	bal	putc
	 li	$a0, '\n'
halt:
	b	halt
	 nop

putc:
1:	lw	$t1, %lo(UART_BASE + UART_LSR_OFFSET)($t0)
	andi	$t1, $t1, UART_LSR_TEMT_BIT
	beqz	$t1, 1b
	 nop
	sw	$a0, %lo(UART_BASE + UART_THR_OFFSET)($t0)
2:	lw	$t1, %lo(UART_BASE + UART_LSR_OFFSET)($t0)
	andi	$t1, $t1, UART_LSR_TEMT_BIT
	beqz	$t1, 2b
	 nop
	jr	$ra
	 nop
