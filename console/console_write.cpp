// The bottom of the console: polled transmit, one character in the UART at a
// time, and the line-end rule. No state, no buffer, no configuration.
#include "console/console.hpp"
#include "console/uart.hpp"

void uart_putc(char c) {
    // Whatever the firmware left in the transmitter goes out first; after our
    // own previous character the first read already shows it empty. Holding
    // register empty (0x20) alone is still busy: the shift register counts.
    while ((uart_read_lsr() & UART_LSR_TEMT) == 0) {
    }
    uart_write_thr(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))));
    // Return only once the character is off the wire, so a message is complete
    // before a halt or the jump to the kernel.
    while ((uart_read_lsr() & UART_LSR_TEMT) == 0) {
    }
}

void console_write(int, const char* text, int32_t length) {
    // The formatter ends every format with "" of length 1 and passes empty
    // runs; neither touches the UART. A non-positive length never reads text.
    if (length == 1 && text[0] == '\0') {
        return;
    }
    if (length <= 0) {
        return;
    }
    // One call of uart_putc serves both kinds of character: after a line feed
    // the next round sends the carriage return instead of reading on.
    const char* const end = text + length;
    char c = '\0';
    for (;;) {
        if (c == '\n') {
            c = '\r';
        } else if (text == end) {
            return;
        } else {
            c = *text++;
        }
        uart_putc(c);
    }
}
