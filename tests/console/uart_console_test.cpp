// uart_putc's handshake with the line status register, and console_write's
// line-end rule and early returns, seen as the accesses that reach the UART.
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "uart_standin.hpp"

namespace {

UartAccess lsr(uint32_t status) { return {false, status}; }
UartAccess thr(uint32_t word) { return {true, word}; }

TEST(UartPutc, StoresOnlyAfterTransmitterEmptyAndWaitsForItAgain) {
    // 0x20 (holding register empty, shift register busy) is still busy; any
    // status with 0x40 will do. After the second 0x40 no further read.
    struct Case {
        std::vector<uint32_t> script;
        std::vector<UartAccess> accesses;
    };
    const Case cases[] = {
        {{0x40, 0x40}, {lsr(0x40), thr('A'), lsr(0x40)}},
        {{0x20, 0x00, 0x21, 0x60, 0x20, 0x9F, 0x61},
         {lsr(0x20), lsr(0x00), lsr(0x21), lsr(0x60), thr('A'), lsr(0x20), lsr(0x9F), lsr(0x61)}},
        {{0xFF, 0x20, 0x20, 0x40}, {lsr(0xFF), thr('A'), lsr(0x20), lsr(0x20), lsr(0x40)}},
    };
    for (const Case& c : cases) {
        uart_reset(c.script);
        uart_putc('A');
        EXPECT_EQ(uart_accesses(), c.accesses) << "script of " << c.script.size() << " statuses";
    }
}

TEST(UartPutc, StoresTheCharacterSignExtendedToAWord) {
    struct Case {
        unsigned char c;
        uint32_t word;
    };
    const Case cases[] = {
        {0x00, 0x00000000}, {0x41, 0x00000041}, {0x7F, 0x0000007F},
        {0x80, 0xFFFFFF80}, {0xC3, 0xFFFFFFC3}, {0xFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        uart_reset();
        uart_putc(static_cast<char>(c.c));
        EXPECT_EQ(uart_accesses(), (std::vector<UartAccess>{lsr(0x40), thr(c.word), lsr(0x40)}))
            << "character " << int(c.c);
    }
}

TEST(ConsoleWrite, AddsACarriageReturnAfterEachLineFeedOnly) {
    struct Case {
        std::string text;
        int32_t length;
        std::string wire;
    };
    const Case cases[] = {
        {"a\nb", 3, "a\n\rb"},
        {"done!\n", 6, "done!\n\r"},
        {"\n", 1, "\n\r"},
        {"\n\n", 2, "\n\r\n\r"},
        {"\r\n", 2, "\r\n\r"},
        {"\r", 1, "\r"},
        {"x", 1, "x"},
        {std::string("\0x", 2), 2, std::string("\0x", 2)},
        {std::string("x\0", 2), 2, std::string("x\0", 2)},
        {"abc\n", 2, "ab"},   // nothing beyond the length
        {"\x80\xFF", 2, "\x80\xFF"},
    };
    for (const Case& c : cases) {
        for (int unused : {0, 1, -1, 0x7FFFFFFF}) {
            uart_reset();
            console_write(unused, c.text.data(), c.length);
            EXPECT_EQ(uart_wire(), c.wire) << "text " << testing::PrintToString(c.text) << ", unused " << unused;
        }
    }
}

TEST(ConsoleWrite, LoneNulAndNonPositiveLengthsNeverTouchTheUart) {
    struct Case {
        const char* text;
        int32_t length;
    };
    const Case cases[] = {
        {"", 1}, {"abc", 0}, {"abc", -1}, {nullptr, 0}, {nullptr, -1}, {nullptr, INT32_MIN},
    };
    for (const Case& c : cases) {
        uart_reset();
        console_write(0, c.text, c.length);
        EXPECT_TRUE(uart_accesses().empty()) << "length " << c.length;
    }
}

TEST(ConsoleWrite, EachCharacterWaitsForTheOneBeforeToLeave) {
    // Busy statuses before the first store and between the characters: each
    // store still comes only after a status with 0x40.
    uart_reset({0x20, 0x40, 0x20, 0x60, 0x40, 0x00, 0x40, 0x40, 0x40});
    console_write(0, "a\n", 2);
    EXPECT_EQ(uart_accesses(), (std::vector<UartAccess>{lsr(0x20), lsr(0x40), thr('a'), lsr(0x20), lsr(0x60),
                                                        lsr(0x40), thr('\n'), lsr(0x00), lsr(0x40), lsr(0x40),
                                                        thr('\r'), lsr(0x40)}));
}

} // namespace
