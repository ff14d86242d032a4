// The loader's console: polled UART output and the formatted print.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Sends one character and returns once it has left the UART.
void uart_putc(char c);

// Sends `length` characters of `text`, a carriage return after each line feed.
// `unused` has no effect. A lone NUL and non-positive lengths send nothing.
void console_write(int unused, const char* text, int32_t length);

// Builds one number field in place at `field`; returns its length.
int32_t format_number(char* field, uint32_t value, uint32_t base, int negative, int32_t width,
                      int left_adjust, char pad, int upper_case);

// Prints `format` with its 32-bit arguments; stops the loader on a run or
// field longer than 256 characters.
void lp_Print(const char* format, va_list args);
void console_printf(const char* format, ...);
