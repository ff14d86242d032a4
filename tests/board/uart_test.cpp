// The UART as the loader sees it: the status handshake from the device side,
// and every access it does not offer refused and reported.
#include <gtest/gtest.h>

#include <vector>

#include "programs.hpp"

namespace {

using board::uart_event;

// What the device sees when a program sends `text` with the console's
// handshake: wait for the transmitter to be empty, store, wait again.
std::vector<uart_event> handshake(const std::string& text, uint32_t busy_reads) {
    std::vector<uart_event> ev;
    const auto wait_empty = [&](uint32_t busy) {
        for (uint32_t i = 0; i < busy; ++i) {
            ev.push_back({uart_event::kind::lsr_read, board::lsr_busy});
        }
        ev.push_back({uart_event::kind::lsr_read, board::lsr_idle});
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Before the first character the firmware's last one is still leaving.
        wait_empty(i == 0 ? busy_reads : 0);
        ev.push_back({uart_event::kind::thr_write, static_cast<uint8_t>(text[i])});
        wait_empty(busy_reads);
    }
    return ev;
}

TEST(Uart, HandshakeAndConsoleBytesForEachBusyCount) {
    for (uint32_t busy : {0u, 1u, 3u}) {
        SCOPED_TRACE(busy);
        board::config cfg;
        cfg.busy_reads = busy;
        std::string streamed;
        cfg.on_console = [&](uint8_t c) { streamed.push_back(static_cast<char>(c)); };
        const program_run r = run_program("hello", cfg);
        ASSERT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
        EXPECT_EQ(r.result.halt_pc, 0x8000101cu);
        EXPECT_FALSE(r.result.halted_in_kernel);
        EXPECT_EQ(std::string(r.result.console.begin(), r.result.console.end()), "hi\n");
        EXPECT_EQ(streamed, "hi\n");
        EXPECT_EQ(r.result.thr_words, (std::vector<uint32_t>{'h', 'i', '\n'}));

        const std::vector<uart_event> want = handshake("hi\n", busy);
        ASSERT_EQ(r.result.uart_events.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r.result.uart_events[i].what, want[i].what) << "event " << i;
            EXPECT_EQ(r.result.uart_events[i].value, want[i].value) << "event " << i;
        }
    }
}

TEST(Uart, AccessesTheDeviceDoesNotOfferStopTheRun) {
    struct bad_case {
        const char* program;
        board::fault_kind kind;
        uint32_t address;
        uint32_t pc;
    };
    const bad_case cases[] = {
        {"bad_access_1", board::fault_kind::device_access, 0xbe000c00, 0x80001004},  // byte store to the THR
        {"bad_access_2", board::fault_kind::device_access, 0xbe000c14, 0x80001004},  // halfword load from the LSR
        {"bad_access_3", board::fault_kind::device_access, 0xbe000c14, 0x80001004},  // store to the LSR
        {"bad_access_4", board::fault_kind::device_access, 0xbe000c00, 0x80001004},  // load from the THR
        {"bad_access_5", board::fault_kind::device_access, 0xbe000c04, 0x80001004},  // another register
        {"bad_access_6", board::fault_kind::device_access, 0xbe000000, 0x80001004},  // another device
        {"bad_access_7", board::fault_kind::unmapped, 0x90000000, 0x80001008},       // nothing there
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.program);
        const program_run r = run_program(c.program);
        ASSERT_EQ(r.result.end, board::run_end::error);
        EXPECT_EQ(r.result.error.kind, c.kind) << r.result.error.what;
        EXPECT_EQ(r.result.error.address, c.address);
        EXPECT_EQ(r.result.error.pc, c.pc);
        EXPECT_TRUE(r.result.console.empty());
    }
}

} // namespace
