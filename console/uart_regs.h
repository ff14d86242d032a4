/*
 * The first UART's registers that the loader and the board use (NS16550A
 * layout, registers 4 bytes apart), as offsets from UART_BASE, and the line
 * status bits. Included by C++ and by the assembly, so every number here is
 * written once. Plain integer literals only: the assembler reads them too.
 */
#ifndef NORVANE_CONSOLE_UART_REGS_H
#define NORVANE_CONSOLE_UART_REGS_H

#define UART_THR_OFFSET      0x00   /* transmit holding register */
#define UART_LSR_OFFSET      0x14   /* line status register */

/* Line status: the holding register is empty (another character may be
 * stored), and the holding and shift registers both are (the last
 * character has left). */
#define UART_LSR_THRE_BIT    0x20
#define UART_LSR_TEMT_BIT    0x40

#endif
