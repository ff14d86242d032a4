// The formatted print, seen as the bytes that reach the UART (carriage
// returns included): the directive grammar, every conversion, the field
// limit, and the fatal error that never returns.
#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"
#include "uart_standin.hpp"

namespace {

const std::string fatal_message = "fatal error in lp_Print!";

std::string spaces(size_t n) { return std::string(n, ' '); }

// Formats taking up to three 32-bit words. Trailing words that a format does
// not take are there to show which directives take none: "%q%u" with 9
// prints "q9" only if 'q' left the 9 for the 'u'.
struct WordCase {
    std::string format;
    uint32_t words[3];
    std::string wire;
};

const WordCase word_cases[] = {
    // The loader's own message.
    {"%08x", {0x80001000}, "80001000"},
    {"Starting kernel at %08x...\n\n", {0x80001000}, "Starting kernel at 80001000...\n\r\n\r"},
    {"", {}, ""},
    {"plain text\n", {}, "plain text\n\r"},
    {"\x80%\xFF|", {}, "\x80\xFF|"},
    // Every number conversion, with signed and unsigned extremes.
    {"%b", {5}, "101"},
    {"%08b", {5}, "00000101"},
    {"%b", {0}, "0"},
    {"%b", {0xFFFFFFFF}, std::string(32, '1')},
    {"%o|%O", {0xFFFFFFFF, 8}, "37777777777|10"},
    {"%d|%D", {0x80000000, 0x80000000}, "-2147483648|-2147483648"},
    {"%d|%D", {0x7FFFFFFF, 0xFFFFFFFF}, "2147483647|-1"},
    {"%d", {0}, "0"},
    {"%u|%U", {0xFFFFFFFF, 0x80000000}, "4294967295|2147483648"},
    {"%x|%X", {0xAB, 0xAB}, "ab|AB"},
    {"%x|%X", {0xFFFFFFFF, 0x0123CDEF}, "ffffffff|123CDEF"},
    {"%u %x %o", {1, 0x1F, 9}, "1 1f 11"},
    // Flags and width.
    {"%05d", {static_cast<uint32_t>(-5)}, "-0005"},
    {"%5d", {static_cast<uint32_t>(-5)}, "   -5"},
    {"%-5d|", {static_cast<uint32_t>(-5)}, "-5   |"},
    {"%-05d|", {static_cast<uint32_t>(-5)}, "-5   |"},
    {"%005d", {7}, "00007"},
    {"%-08x|", {0x1A}, "1a      |"},
    {"%2d", {12345}, "12345"},
    {"%012u", {0xFFFFFFFF}, "004294967295"},
    // Precision is skipped, digits and all.
    {"%.d", {5}, "5"},
    {"%8.3d|", {5}, "       5|"},
    {"%.123x", {0xA}, "a"},
    // 'l' only straight after the '%'.
    {"%l-5d|", {7}, "7    |"},
    {"%l08x", {0x1A}, "0000001a"},
    {"%ld", {3}, "3"},
    // A flag out of place is the conversion character; nothing is taken.
    {"%-l5d|%u", {9}, "l5d|9"},
    {"%0-5d|%u", {9}, "-5d|9"},
    {"%lld%u", {9}, "ld9"},
    {"%0lx%u", {9}, "lx9"},
    {"%..x%u", {9}, ".x9"},
    {"%5.-d%u", {9}, "-d9"},
    // Any other character prints itself, once, and takes nothing.
    {"%%%u", {9}, "%9"},
    {"%q%u", {9}, "q9"},
    {"%-05q%u", {9}, "q9"},
    {"%300q%u", {9}, "q9"},
    {"%+d%u", {9}, "+d9"},
    {"% d%u", {9}, " d9"},
    {"%#x%u", {9}, "#x9"},
    {"%*d%u", {9}, "*d9"},
    {"%S%B%C%u", {9}, "SBC9"},
    {"%\n%u", {9}, "\n\r9"},
    // 'c': the low byte only, always space padded.
    {"%c", {'A'}, "A"},
    {"%c", {0x12345641}, "A"},
    {"%c", {0xFFFFFF41}, "A"},
    {"%03c|", {'A'}, "  A|"},
    {"%-3c|", {'A'}, "A  |"},
    {"%0c", {'A'}, "A"},
    {"%c%c%c", {'x', 0x80, '\n'}, "x\x80\n\r"},
    {"%c%u", {0, 9}, "9"},   // a lone NUL prints nothing, but its word is taken
    {"%1c%u", {0, 9}, "9"},
    {"%2c", {0}, std::string(" \0", 2)},
    {"%-2c", {0}, std::string("\0 ", 2)},
    // The format ends inside a directive.
    {"abc%", {}, "abc"},
    {"%", {}, ""},
    {"%l", {}, ""},
    {"%-0", {}, ""},
    {"%.", {}, ""},
    {"%-012.34", {}, ""},
    // Widths and runs right at the limit.
    {"%256d", {1}, spaces(255) + "1"},
    {"%0256d", {static_cast<uint32_t>(-1)}, "-" + std::string(254, '0') + "1"},
    {"%-256x|", {0xF}, "f" + spaces(255) + "|"},
    {"%256c", {'A'}, spaces(255) + "A"},
    {"%-256c", {'A'}, "A" + spaces(255)},
    {std::string(256, 'a'), {}, std::string(256, 'a')},
    {std::string(256, 'a') + "%u" + std::string(256, 'b'), {7}, std::string(256, 'a') + "7" + std::string(256, 'b')},
    {std::string(256, '\n'), {}, [] {
         std::string s;
         for (int i = 0; i < 256; i++) s += "\n\r";
         return s;
     }()},
};

TEST(LpPrint, WordArguments) {
    for (const WordCase& c : word_cases) {
        uart_reset();
        console_printf(c.format.c_str(), c.words[0], c.words[1], c.words[2]);
        EXPECT_EQ(uart_wire(), c.wire) << "format " << testing::PrintToString(c.format);
    }
}

const std::string string_of_256(256, 's');
const std::string string_of_257(257, 's');

struct StringCase {
    const char* format;
    const char* text;
    std::string wire;
};

const StringCase string_cases[] = {
    {"%s|%u", "hello", "hello|9"},
    {"%.3s|", "hello", "hello|"},
    {"%8.3s|", "hello", "   hello|"},
    {"%-8s|", "hi", "hi      |"},
    {"%08s|", "hi", "      hi|"},
    {"%5s|", "", "     |"},
    {"%s|%u", "", "|9"},
    {"%1s|", "hi", "hi|"},
    {"%s|%u", "100%d", "100%d|9"},   // never interpreted; one word taken
    {"%s", "a\nb", "a\n\rb"},
    {"%256s", "ab", spaces(254) + "ab"},
    {"%-256s|", "ab", "ab" + spaces(254) + "|"},
    {"%s", string_of_256.c_str(), string_of_256},
    {"%256s", string_of_256.c_str(), string_of_256},
};

TEST(LpPrint, StringArguments) {
    for (const StringCase& c : string_cases) {
        uart_reset();
        console_printf(c.format, c.text, 9u);
        EXPECT_EQ(uart_wire(), c.wire) << "format " << testing::PrintToString(c.format);
    }
}

TEST(LpPrint, TheArgumentListIsHandedOnAsIs) {
    struct {
        void operator()(const char* format, ...) {
            va_list args;
            va_start(args, format);
            lp_Print(format, args);
            va_end(args);
        }
    } print;
    uart_reset();
    print("%s=%c%d\n", "r", 'x', static_cast<uint32_t>(-42));
    EXPECT_EQ(uart_wire(), "r=x-42\n\r");
}

// Over the limit: only the fatal message (no line end) after what was
// already printed, and no return to the caller.
struct FatalCase {
    std::string format;
    const char* text;   // the one argument when a string, else the word 7 is passed
    std::string printed_before;
};

const FatalCase fatal_cases[] = {
    {std::string(257, 'a'), nullptr, ""},
    {"ok\n" + std::string(257, 'a'), nullptr, ""},        // one run: nothing of it
    {"ok\n%%" + std::string(257, 'a'), nullptr, "ok\n\r%"},
    {"%u|%%" + std::string(257, 'a') + "%u", nullptr, "7|%"},
    {"abc%300d", nullptr, "abc"},
    {"%257d", nullptr, ""},
    {"%0257x", nullptr, ""},
    {"%-257u", nullptr, ""},
    {"%l257b", nullptr, ""},
    {"%257.1o", nullptr, ""},
    {"%257c", nullptr, ""},
    {"%-257c", nullptr, ""},
    {"%1000000c", nullptr, ""},
    {"%u%257d", nullptr, "7"},
    // Widths that would wrap a 32-bit count back under the limit.
    {"%4294967297d", nullptr, ""},          // 2^32 + 1
    {"%4294967552c", nullptr, ""},          // 2^32 + 256
    {"%99999999999999999999999999x", nullptr, ""},
    {"%257s", "ab", ""},
    {"x\n%-257s", "", "x\n\r"},
    {"%s", string_of_257.c_str(), ""},
    {"%256s", string_of_257.c_str(), ""},
};

TEST(LpPrint, FatalErrorPrintsItsMessageAndNeverReturns) {
    for (const FatalCase& c : fatal_cases) {
        uart_reset();
        bool returned = false;
        try {
            if (c.text != nullptr) {
                console_printf(c.format.c_str(), c.text);
            } else {
                console_printf(c.format.c_str(), 7u);
            }
            returned = true;
        } catch (const Halted&) {
        }
        EXPECT_FALSE(returned) << "format " << testing::PrintToString(c.format);
        EXPECT_EQ(uart_wire(), c.printed_before + fatal_message) << "format " << testing::PrintToString(c.format);
    }
}

TEST(LpPrint, EarlierMessagesStayPrintedBeforeAFatalError) {
    uart_reset();
    console_printf("Decompressing kernel... ");
    EXPECT_THROW(console_printf("%s%400c", "x", 'y'), Halted);
    EXPECT_EQ(uart_wire(), "Decompressing kernel... x" + fatal_message);
}

} // namespace
