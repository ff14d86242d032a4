/* One fault, chosen by FAULT, a few instructions into the program, so that
 * the faulting instruction is never its block's first. t0 and t1 hold known
 * values for the register dump; t0 points where start-up may store. */
	.set	noreorder
	.text
	.globl	_start
_start:
	lui	$t0, 0x8200
	ori	$t0, $t0, 0x0100	/* t0 = 0x82000100 */
	lui	$t1, 0x1234
	ori	$t1, $t1, 0x5678	/* t1 = 0x12345678 */
#if FAULT == 1
	lw	$t2, 2($t0)		/* 0x80001010: misaligned load */
#elif FAULT == 2
	sh	$t2, 1($t0)		/* 0x80001010: misaligned store */
#elif FAULT == 3
	addiu	$t2, $t0, 2
	jr	$t2			/* 0x80001014: to a misaligned address */
	 nop
#elif FAULT == 4
	lui	$t2, 0x0010
	lw	$t3, 4($t2)		/* 0x80001014: kuseg goes through the TLB */
#elif FAULT == 5
	lui	$t2, 0x0010
	sw	$t3, 4($t2)		/* 0x80001014 */
#elif FAULT == 6
	lui	$t2, 0x0040
	jalr	$t2			/* 0x80001014: into kuseg */
	 nop
#elif FAULT == 7
	.word	0xfc000000		/* 0x80001010: reserved in MIPS32 */
#elif FAULT == 8
	syscall				/* 0x80001010 */
#elif FAULT == 9
	break				/* 0x80001010 */
#elif FAULT == 10
	teq	$t1, $zero		/* 0x80001010: does not trap */
	tne	$t1, $zero		/* 0x80001014: traps */
	nop
#elif FAULT == 11
	add	$t3, $t1, $t1		/* 0x80001010: no overflow */
	lui	$t2, 0x7fff
	add	$t3, $t2, $t2		/* 0x80001018: overflows */
	nop
#elif FAULT == 12
	lwc1	$f0, 0($t0)		/* 0x80001010: CP1 is not enabled */
#elif FAULT == 13
	sw	$t1, 0($t0)		/* whole and partial stores before it */
	swl	$t1, 5($t0)
	swr	$t1, 6($t0)
	lui	$t2, 0x9000
	lw	$t3, 8($t2)		/* 0x80001020: nothing there */
#elif FAULT == 14
	wait				/* 0x80001010: no interrupt will come */
#elif FAULT == 15
	lui	$t2, 0xa200
	sw	$t1, 0x100($t2)		/* 0x80001014: RAM through kseg1 */
#elif FAULT == 16
	lui	$t2, 0xa200
	lw	$t3, 0x100($t2)		/* 0x80001014 */
#elif FAULT == 17
	lui	$t2, 0x9e00
	lw	$t3, 0xc14($t2)		/* 0x80001014: the LSR through kseg0 */
#elif FAULT == 18
	lui	$t2, 0x9e00
	sw	$t1, 0xc00($t2)		/* 0x80001014: the THR through kseg0 */
#elif FAULT == 19
	lui	$t2, 0x0200
	sw	$t1, 0x100($t2)		/* 0x80001014: RAM through kuseg, unmapped under ERL */
#elif FAULT == 20
	lui	$t2, 0xbe00
	ori	$t2, $t2, 0x0c00
	jr	$t2			/* 0x80001018: into the UART page */
	 nop
#elif FAULT == 21
	lui	$t2, 0xa000
	ori	$t2, $t2, 0x1000
	jr	$t2			/* 0x80001018: into this code through kseg1 */
	 nop
#elif (FAULT >= 22 && FAULT <= 25) || FAULT == 38 || FAULT == 46
	/* A TLB entry: virtual 0x00400000 (0xc0000000 for 38) onto physical
	 * 0x2000 (RAM), onto the UART's page 0x1e000000 for 25. */
#if FAULT == 38
	lui	$t2, 0xc000
#else
	lui	$t2, 0x0040
#endif
	mtc0	$t2, $10		/* 0x80001014: EntryHi */
#if FAULT == 25
	li	$t3, (0x1e000000 >> 12) << 6 | 3 << 3 | 7
#else
	li	$t3, (0x2000 >> 12) << 6 | 3 << 3 | 7
#endif
	mtc0	$t3, $2			/* EntryLo0 */
	mtc0	$zero, $3		/* EntryLo1 */
	mtc0	$zero, $5		/* PageMask */
	mtc0	$zero, $0		/* Index */
	ehb
	tlbwi				/* 0x80001030 */
	ehb
#if FAULT == 22
	sw	$t1, 0x10($t2)		/* 0x80001038: kuseg, mapped */
#elif FAULT == 23
	lw	$t3, 0x10($t2)		/* 0x80001038 */
#elif FAULT == 24
	jr	$t2			/* 0x80001038 */
	 nop
#elif FAULT == 38
	lw	$t3, 0x10($t2)		/* 0x80001038: kseg2, mapped */
#elif FAULT == 46
	sc	$t3, 0x10($t2)		/* 0x80001038: kuseg, mapped, no ll before */
#else
	sw	$t1, 0xc00($t2)		/* 0x80001038: the THR, mapped */
#endif
#elif FAULT >= 26 && FAULT <= 28
	/* eret to EPC, or to ErrorEPC under ERL (28 runs with it set). */
#if FAULT == 26
	li	$t2, 0x00001000
#else
	li	$t2, 0x80001102
#endif
	mtc0	$t2, $14		/* EPC */
	li	$t3, 0x00001000
	mtc0	$t3, $30		/* ErrorEPC */
	ehb
	eret				/* 0x80001024 */
#elif FAULT == 29
	jr	$zero			/* 0x80001010: address 0, unmapped under ERL */
	 nop
#elif FAULT == 30
	lui	$t2, 0xa200
	cache	0x15, 0($t2)		/* 0x80001014: RAM through kseg1 */
#elif FAULT == 31
	lui	$t2, 0x0040
	cache	0x10, 0($t2)		/* 0x80001014: kuseg, mapped */
#elif FAULT >= 32 && FAULT <= 37
	/* Loads of each width from kseg2 and kseg3, mapped however ERL is set. */
	lui	$t2, 0xc000
#if FAULT == 32
	lw	$t3, 0x1000($t2)	/* 0x80001014 */
#elif FAULT == 33
	lui	$t2, 0xe000
	lb	$t3, 0($t2)		/* 0x80001018: kseg3 */
#elif FAULT == 34
	lui	$t2, 0xff20
	lbu	$t3, 0($t2)		/* 0x80001018 */
#elif FAULT == 35
	lh	$t3, 0x1002($t2)	/* 0x80001014 */
#elif FAULT == 36
	lwl	$t3, 0x1001($t2)	/* 0x80001014 */
#else
	lwr	$t3, 0x1002($t2)	/* 0x80001014 */
#endif
#elif FAULT == 39 || FAULT == 40
#if FAULT == 39
	lui	$t2, 0x0040
#else
	lui	$t2, 0xc000
#endif
	ll	$t3, 0($t2)		/* 0x80001014: mapped, or kuseg under ERL */
#elif FAULT == 41
	lui	$t2, 0x0040
	sc	$t3, 0($t2)		/* 0x80001014: mapped, no ll before */
#elif FAULT == 42 || FAULT == 43 || FAULT == 45
	/* sc after a good ll from kseg0 RAM, to where the model has nothing. */
	ll	$t3, 0($t0)		/* 0x80001010 */
#if FAULT == 42
	lui	$t2, 0xc000
	sc	$t3, 0($t2)		/* 0x80001018: kseg2 */
#elif FAULT == 43
	lui	$t2, 0xa200
	sc	$t3, 0x100($t2)		/* 0x80001018: the ll's word through kseg1 */
#else
	lui	$t2, 0xbe00
	sc	$t3, 0xc00($t2)		/* 0x80001018: the THR */
#endif
#elif FAULT == 44
	lui	$t2, 0xbe00
	sc	$t3, 0xc00($t2)		/* 0x80001014: the THR, no ll before */
#elif FAULT == 47
	ll	$t3, 2($t0)		/* 0x80001010: misaligned */
#elif FAULT == 48
	sc	$t3, 2($t0)		/* 0x80001010: misaligned, no ll before */
#endif
	nop
halt:
	b	halt
	 nop
