/*
 * Models the transmit and status registers: each character stored is logged and restarts a
 * countdown that status reads use up, so a polling loop sees busy a set number of times and then
 * idle. The vectors and the flag belong to the caller and are used without a null check.
 */
#include "board/uart.hpp"

namespace board {

namespace {

constexpr uint32_t thr_offset = uart_thr - device_page;
constexpr uint32_t lsr_offset = uart_lsr - device_page;
// A runaway program polling forever must not take all memory with it.
constexpr std::size_t max_events = std::size_t{1} << 22;
constexpr std::size_t max_console = std::size_t{1} << 26;

void log_event(uart_model& u, uart_event e) {
    if (u.events->size() < max_events) {
        u.events->push_back(e);
    } else {
        *u.events_truncated = true;
    }
}

} // namespace

void uart_reset(uart_model& u, uint32_t busy_reads) {
    u.busy_reads = busy_reads;
    u.busy_left = busy_reads;
}

bool uart_read(uart_model& u, uint32_t offset, unsigned size, uint32_t& value) {
    if (offset != lsr_offset || size != 4) {
        return false;
    }
    // With busy_reads at 2, two reads after a character give lsr_busy and the third lsr_idle.
    if (u.busy_left > 0) {
        --u.busy_left;
        value = lsr_busy;
    } else {
        value = lsr_idle;
    }
    log_event(u, {uart_event::kind::lsr_read, value});
    return true;
}

bool uart_write(uart_model& u, uint32_t offset, unsigned size, uint32_t value) {
    if (offset != thr_offset || size != 4) {
        return false;
    }
    const auto byte = static_cast<uint8_t>(value & 0xff);
    // Both vectors grow together, so an index means the same character in each. Past the limit
    // both stop, but on_console still gets the byte.
    if (u.console->size() < max_console) {
        u.console->push_back(byte);
        u.thr_words->push_back(value);
    }
    log_event(u, {uart_event::kind::thr_write, value});
    u.busy_left = u.busy_reads;
    if (u.on_console) {
        u.on_console(byte);
    }
    return true;
}

} // namespace board
