// The first UART as the loader sees it: a transmit holding register that
// takes 32-bit stores and a line status register that shows the transmitter
// busy for a fixed number of reads after each character.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/board.hpp"

namespace board {

// `busy_left` counts the status reads that still show busy; it starts at
// `busy_reads` (the firmware's last character still leaving) and is set
// back to it by every character stored.
struct uart_model {
    uint32_t busy_reads = 0;
    uint32_t busy_left = 0;
    std::function<void(uint8_t)> on_console;
    std::vector<uint8_t>* console = nullptr;
    std::vector<uint32_t>* thr_words = nullptr;
    std::vector<uart_event>* events = nullptr;
    bool* events_truncated = nullptr;
};

void uart_reset(uart_model& u, uint32_t busy_reads);

// Accesses by offset from the device page; false for anything the UART does
// not offer (the caller turns that into a fault).
bool uart_read(uart_model& u, uint32_t offset, unsigned size, uint32_t& value);
bool uart_write(uart_model& u, uint32_t offset, unsigned size, uint32_t value);

} // namespace board
