/*
 * A stand-in kernel for the emulated board: linked to run at the kernel load
 * address and entered at its first byte, it reports over the UART the a0 to
 * a3 and sp it was entered with, then halts. It needs no stack and uses the
 * same polled handshake as the loader's console.
 */
#include "boot/memory_map.h"
#include "console/uart_regs.h"

	.section .text.entry, "ax", @progbits
	.set	noreorder
	.globl	kernel_entry
kernel_entry:
	move	$s0, $a0
	move	$s1, $a1
	move	$s2, $a2
	move	$s3, $a3
	move	$s4, $sp

	la	$a1, text_a0
	bal	puts
	 nop
	bal	puthex
	 move	$a1, $s0
	la	$a1, text_a1
	bal	puts
	 nop
	bal	puthex
	 move	$a1, $s1
	la	$a1, text_a2
	bal	puts
	 nop
	bal	puthex
	 move	$a1, $s2
	la	$a1, text_a3
	bal	puts
	 nop
	bal	puthex
	 move	$a1, $s3
	la	$a1, text_sp
	bal	puts
	 nop
	bal	puthex
	 move	$a1, $s4
	la	$a1, text_end
	bal	puts
	 nop
halt:
	b	halt
	 nop

/* putc: send the character in a0 and wait until it has left the UART. */
putc:
	li	$t0, UART_BASE
1:	lw	$t1, UART_LSR_OFFSET($t0)
	andi	$t1, $t1, UART_LSR_TEMT_BIT
	beqz	$t1, 1b
	 nop
	sw	$a0, UART_THR_OFFSET($t0)
2:	lw	$t1, UART_LSR_OFFSET($t0)
	andi	$t1, $t1, UART_LSR_TEMT_BIT
	beqz	$t1, 2b
	 nop
	jr	$ra
	 nop

/* puts: send the NUL-terminated string at a1, a carriage return after each line feed. */
puts:
	move	$t2, $ra
	move	$t3, $a1
3:	lbu	$a0, 0($t3)
	beqz	$a0, 4f
	 addiu	$t3, $t3, 1
	bal	putc
	 nop
	li	$t1, 10
	bne	$a0, $t1, 3b
	 nop
	bal	putc
	 li	$a0, 13
	b	3b
	 nop
4:	jr	$t2
	 nop

/* puthex: send a1 as eight lower-case hexadecimal digits. */
puthex:
	move	$t2, $ra
	li	$t3, 8
	move	$t4, $a1
5:	srl	$a0, $t4, 28
	sll	$t4, $t4, 4
	sltiu	$t1, $a0, 10
	bnez	$t1, 6f
	 addiu	$a0, $a0, '0'
	addiu	$a0, $a0, 'a' - '0' - 10
6:	bal	putc
	 nop
	addiu	$t3, $t3, -1
	bnez	$t3, 5b
	 nop
	jr	$t2
	 nop

	.section .rodata.report, "a", @progbits
text_a0:	.asciz	"Test kernel entered: a0="
text_a1:	.asciz	" a1="
text_a2:	.asciz	" a2="
text_a3:	.asciz	" a3="
text_sp:	.asciz	" sp="
text_end:	.asciz	"\n"
