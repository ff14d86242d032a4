// One number field, built in place in the caller's buffer: digits least
// significant first, then sign and fill, then one reversal into reading order.
// Nothing is written at or past the field length, and no terminator.
#include "console/console.hpp"

namespace {

// The remainder, with the quotient left in value. On the board one divu
// leaves both in LO and HI; the compiler would otherwise rebuild the
// remainder with a multiply.
inline uint32_t divide(uint32_t& value, uint32_t base) {
#if defined(__mips__)
    uint32_t quotient;
    uint32_t remainder;
    asm("divu $zero, %2, %3\n\tmflo %0\n\tmfhi %1"
        : "=r"(quotient), "=r"(remainder)
        : "r"(value), "r"(base)
        : "hi", "lo");
    value = quotient;
    return remainder;
#else
    const uint32_t remainder = value % base;
    value /= base;
    return remainder;
#endif
}

} // namespace

int32_t format_number(char* field, uint32_t value, uint32_t base, int negative, int32_t width,
                      int left_adjust, char pad, int upper_case) {
    int32_t n = 0;
    do {
        const uint32_t digit = divide(value, base);
        if (digit < 10) {
            field[n] = static_cast<char>('0' + digit);
        } else {
            field[n] = static_cast<char>((upper_case ? 'A' : 'a') + (digit - 10));
        }
        n++;
    } while (value != 0);
    if (negative) {
        field[n++] = '-';
    }

    const int32_t length = n < width ? width : n;
    if (left_adjust) {
        pad = ' ';
    }
    // With zero fill the zeros go between the sign and the digits: they start
    // on the sign, which moves to the far end (the front once reversed).
    const int sign_last = negative && pad == '0';
    for (int32_t i = n - sign_last; i < length; i++) {
        field[i] = pad;
    }
    if (sign_last) {
        field[length - 1] = '-';
    }

    // A left-adjusted field keeps its trailing spaces where they are.
    for (int32_t i = 0, j = (left_adjust ? n : length) - 1; i < j; i++, j--) {
        const char t = field[i];
        field[i] = field[j];
        field[j] = t;
    }
    return length;
}
