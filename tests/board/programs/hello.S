/* Prints "hi\n" with the console's handshake (wait for the transmitter to
 * be empty, store, wait again), then halts. */
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, 0xbe00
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
1:	lw	$t1, 0xc14($t0)
	andi	$t1, $t1, 0x40
	beqz	$t1, 1b
	 nop
	sw	$a0, 0xc00($t0)
2:	lw	$t1, 0xc14($t0)
	andi	$t1, $t1, 0x40
	beqz	$t1, 2b
	 nop
	jr	$ra
	 nop
