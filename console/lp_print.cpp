// The loader's formatted print. Literal runs go straight from the format to
// the console; each field is built in a 256-byte buffer on the stack and sent
// once it is complete. Nothing outlives a call.
#include <stddef.h>

#include "boot/halt.hpp"
#include "console/console.hpp"

namespace {

// The longest literal run or field that prints; one more is fatal.
constexpr int32_t LP_MAX_FIELD = 256;

// The conversions that print a number, each letter followed by its base.
constexpr char NUMBER_CONVERSIONS[] = "b\002o\010O\010d\012D\012u\012U\012x\020X\020";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void lp_Print(const char* format, va_list args) {
    char field[LP_MAX_FIELD];

    for (;;) {
        const char* run = format;
        while (*format != '\0' && *format != '%') {
            format++;
        }
        const ptrdiff_t run_length = format - run;
        if (run_length > LP_MAX_FIELD) {
            goto fatal;
        }
        console_write(0, run, static_cast<int32_t>(run_length));
        if (*format == '\0') {
            console_write(0, "", 1);
            return;
        }

        // The directive's parts in their fixed order; a character that fits
        // none of them is the conversion. The terminating NUL fits none, so
        // parsing never passes the end of the format.
        format++;
        if (*format == 'l') {
            format++;
        }
        int left_adjust = 0;
        if (*format == '-') {
            left_adjust = 1;
            format++;
        }
        char pad = ' ';
        if (*format == '0') {
            pad = '0';
            format++;
        }
        // Once past the limit the width stops growing, so no run of digits
        // can wrap it back under.
        int32_t width = 0;
        while (is_digit(*format)) {
            if (width <= LP_MAX_FIELD) {
                width = width * 10 + (*format - '0');
            }
            format++;
        }
        if (*format == '.') {
            format++;
            while (is_digit(*format)) {
                format++;
            }
        }

        const char conversion = *format;
        uint32_t base = 0;
        for (const char* p = NUMBER_CONVERSIONS; *p != '\0'; p += 2) {
            if (*p == conversion) {
                base = static_cast<uint32_t>(p[1]);
                break;
            }
        }
        char character;
        const char* text = nullptr;
        int32_t text_length = 0;
        if (base != 0) {
            // A number has at most 33 characters, so its field is over the
            // limit exactly when its width is.
        } else if (conversion == 'c') {
            character = static_cast<char>(va_arg(args, uint32_t));
            text = &character;
            text_length = 1;
        } else if (conversion == 's') {
            text = va_arg(args, const char*);
            while (text[text_length] != '\0') {
                text_length++;
            }
        } else {
            if (conversion != '\0') {
                console_write(0, format, 1);
                format++;
            }
            // On the NUL the next scan finds an empty run and ends the format.
            continue;
        }
        format++;

        // The limit is tested before anything of the field is written.
        const int32_t length = width > text_length ? width : text_length;
        if (length > LP_MAX_FIELD) {
            goto fatal;
        }
        if (base != 0) {
            uint32_t value = va_arg(args, uint32_t);
            int negative = 0;
            if ((conversion == 'd' || conversion == 'D') && (value & 0x80000000u) != 0) {
                value = 0u - value;   // 0x80000000 stays itself: its magnitude
                negative = 1;
            }
            console_write(0, field, format_number(field, value, base, negative, width, left_adjust, pad,
                                                  conversion == 'X'));
        } else {
            // 'c' and 's' always pad with spaces; the zero flag has no effect.
            for (int32_t i = 0; i < length; i++) {
                field[i] = ' ';
            }
            char* at = left_adjust ? field : field + (length - text_length);
            for (int32_t i = 0; i < text_length; i++) {
                at[i] = text[i];
            }
            console_write(0, field, length);
        }
    }

fatal:
    // Nothing of the run or field over the limit is printed, and no line end.
    console_write(0, "fatal error in lp_Print!", 24);
    halt_forever();
}

void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    lp_Print(format, args);
    va_end(args);
}
