// Number fields built in place: the field, its length, and every byte of the
// buffer from the field length on left as it was.
#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"

namespace {

struct Case {
    uint32_t value;
    uint32_t base;
    // The sign is passed apart from the value, which is a magnitude: 0x80000000 with this set
    // gives -2147483648.
    int negative;
    // A minimum, so a longer number is not cut; zero and negative widths add no padding.
    int32_t width;
    int left_adjust;
    char pad;
    int upper_case;
    std::string field;
};

// With a '0' pad the sign comes first and counts towards the width: 5, negative, width 5 gives the
// minus, three zeros and the 5. Left adjustment fills with spaces even when the pad is '0', since
// zeros after the digits would read as a different number.
const Case cases[] = {
    {5, 10, 1, 5, 0, '0', 0, "-0005"},
    {5, 10, 1, 5, 0, ' ', 0, "   -5"},
    {5, 10, 1, 5, 1, '0', 0, "-5   "},
    {5, 10, 1, 5, 1, ' ', 0, "-5   "},
    {5, 10, 1, 3, 0, '0', 0, "-05"},
    {5, 10, 1, 2, 0, '0', 0, "-5"},
    {5, 10, 1, 1, 0, '0', 0, "-5"},
    {5, 10, 1, 0, 0, '0', 0, "-5"},
    {42, 10, 1, 4, 0, ' ', 0, " -42"},
    {123, 10, 0, 2, 0, '0', 0, "123"},
    {123, 10, 0, 6, 0, '0', 0, "000123"},
    {123, 10, 1, 6, 0, '0', 0, "-00123"},
    {123, 10, 0, 6, 1, ' ', 0, "123   "},
    {0x80001000, 16, 0, 8, 0, '0', 0, "80001000"},
    {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {0, 16, 0, 4, 0, '0', 0, "0000"},
    {0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {0x80000000, 2, 0, 0, 0, ' ', 0, "1" + std::string(31, '0')},
    {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {0xABCDEF, 16, 0, 0, 0, ' ', 1, "ABCDEF"},
    {0xABCDEF, 16, 0, 0, 0, ' ', 0, "abcdef"},
    {0x1234567, 16, 0, 0, 0, ' ', 1, "1234567"},   // upper case leaves digits alone
    {0x90, 16, 0, 0, 0, ' ', 0, "90"},             // 9 and 10 border digits and letters
    {255, 16, 0, 8, 1, ' ', 1, "FF      "},
    {0x1A, 16, 0, 8, 1, '0', 0, "1a      "},
    {5, 2, 0, 8, 0, '0', 0, "00000101"},
    {7, 10, 0, -3, 0, ' ', 0, "7"},
    {7, 10, 0, 3, 0, '*', 0, "**7"},
    {7, 10, 1, 4, 0, '*', 0, "**-7"},              // any other pad stands before the sign
    {1, 10, 0, 256, 0, ' ', 0, std::string(255, ' ') + "1"},
    {1, 10, 1, 256, 0, '0', 0, "-" + std::string(254, '0') + "1"},
    {1, 10, 1, 256, 1, '0', 0, "-1" + std::string(254, ' ')},
};

TEST(FormatNumber, BuildsTheFieldAndLeavesTheRestOfTheBufferAlone) {
    constexpr char untouched = '\xA5';
    for (const Case& c : cases) {
        // Larger than the widest field here, 256, so at least 44 bytes remain to show a stray
        // write.
        char buffer[300];
        std::fill(std::begin(buffer), std::end(buffer), untouched);
        const int32_t length =
            format_number(buffer, c.value, c.base, c.negative, c.width, c.left_adjust, c.pad, c.upper_case);
        const std::string at = "value " + std::to_string(c.value) + " base " + std::to_string(c.base) +
                               " width " + std::to_string(c.width);
        // Fatal, because the length bounds the two strings built next.
        ASSERT_EQ(length, static_cast<int32_t>(c.field.size())) << at;
        EXPECT_EQ(std::string(buffer, length), c.field) << at;
        // No terminator is expected: the byte right after the field must still be untouched, so a
        // caller of format_number has to use the returned length.
        EXPECT_EQ(std::string(buffer + length, std::end(buffer)), std::string(sizeof buffer - length, untouched))
            << at;
    }
}

} // namespace
