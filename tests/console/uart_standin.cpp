/*
 * Keeps one access log and one status script in file-wide variables that the read and store
 * functions both update, so each test calls uart_reset first or still sees earlier accesses.
 */
#include "uart_standin.hpp"

#include <stdexcept>

#include "boot/halt.hpp"
#include "console/uart.hpp"

namespace {
std::vector<UartAccess> accesses;
std::vector<uint32_t> script;
size_t script_next = 0;
size_t reads_since_store = 0;
} // namespace

void uart_reset(std::vector<uint32_t> lsr_script) {
    accesses.clear();
    script = std::move(lsr_script);
    script_next = 0;
    reads_since_store = 0;
}

const std::vector<UartAccess>& uart_accesses() { return accesses; }

std::string uart_wire() {
    std::string wire;
    for (const UartAccess& a : accesses) {
        if (a.is_store) {
            // The mask turns a sign-extended store such as 0xFFFFFF80 back into the byte 0x80.
            wire.push_back(static_cast<char>(a.value & 0xFF));
        }
    }
    return wire;
}

uint32_t uart_read_lsr() {
    const uint32_t status = script_next < script.size() ? script[script_next++] : UART_LSR_TEMT;
    accesses.push_back({false, status});
    // A wait that ignores a ready status would spin here for ever.
    if (++reads_since_store > 10000) {
        throw std::runtime_error("line status polled 10000 times without a store");
    }
    return status;
}

void uart_write_thr(uint32_t word) {
    accesses.push_back({true, word});
    // Each store gives the next wait a fresh 10000 reads, so long texts do not reach the limit.
    reads_since_store = 0;
}

void halt_forever() { throw Halted{}; }
