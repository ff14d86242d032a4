// A recording UART for the console's host tests: every status read and every
// store in order, with line status values taken from a script.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// What halt_forever() throws on the host, so a test sees that it was reached
// and that the caller never went on.
struct Halted {};

struct UartAccess {
    bool is_store;    // false: a line status read
    uint32_t value;   // the status returned, or the word stored
    bool operator==(const UartAccess&) const = default;
};

// Forgets all accesses; the line status reads return `lsr_script` in order,
// then the transmitter-empty status for ever.
void uart_reset(std::vector<uint32_t> lsr_script = {});
const std::vector<UartAccess>& uart_accesses();
// The bytes on the line: the low 8 bits of each store.
std::string uart_wire();
