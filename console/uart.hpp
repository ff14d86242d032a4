// The MT7621's first UART (NS16550A register set, registers 4 bytes apart,
// 32-bit accesses only) at its uncached address. Only the transmit holding
// register and the line status register are used. Host builds link a
// recording stand-in for the two accessors.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"
#include "console/uart_regs.h"

constexpr uintptr_t UART_THR = UART_BASE + UART_THR_OFFSET;   // transmit holding register
constexpr uintptr_t UART_LSR = UART_BASE + UART_LSR_OFFSET;   // line status register
constexpr uint32_t UART_LSR_TEMT = UART_LSR_TEMT_BIT;         // holding and shift register both empty

#if defined(LOADER_HOST)
uint32_t uart_read_lsr();
void uart_write_thr(uint32_t word);
#else
inline uint32_t uart_read_lsr() { return *reinterpret_cast<volatile uint32_t*>(UART_LSR); }
inline void uart_write_thr(uint32_t word) { *reinterpret_cast<volatile uint32_t*>(UART_THR) = word; }
#endif
