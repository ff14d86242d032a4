// Finding the faulting instruction from what the hooks saw of the block that
// was running. The emulator gives neither the pc of a memory access (its pc
// is the block's start until the block ends) nor that of an exception (it
// has moved the pc on by the time its hook runs). But a block runs straight
// through: its accesses come in the order of its loads and stores, an
// exception that the translation raised (reserved instruction, syscall,
// break, unusable coprocessor) ends it, and the registers that the hooks
// read are those the faulting instruction found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "board/board.hpp"

namespace board {

struct access_record {
    uint32_t address;
    bool store;
};

// Invariants: [start, start + size) lies in RAM, which `ram` holds from
// ram_base; `accesses` are the block's accesses so far, as the memory hooks
// saw them.
struct block_view {
    const uint8_t* ram;
    uint32_t start;
    uint32_t size;
    std::span<const access_record> accesses;
    const uint32_t* gpr;  // the 32 general registers, now
    // Where the last eret or deret sent execution, and from where: EPC,
    // ErrorEPC and DEPC are not readable from outside, so the board follows
    // what mtc0 writes to them.
    bool returned = false;
    uint32_t return_pc = 0;
    uint32_t return_target = 0;
};

// The load or store that made access `n` of the block, at `address`;
// n == accesses.size() names the one whose access never reached a hook.
// Null when the block has no such instruction.
std::optional<uint32_t> access_pc(const block_view& b, std::size_t n, uint32_t address);

struct located_exception {
    uint32_t pc;
    access_kind access = access_kind::none;
    bool has_address = false;
    uint32_t address = 0;  // BadVAddr
    jump from;             // for a fetch: the jump that led there
};

// Where the block shows the exception to have been raised: for an address
// error or TLB miss, the access or the fetch that caused it; for a trap or
// an overflow, the instruction whose operands make it one; else the block's
// last instruction.
located_exception locate_exception(const block_view& b, uint32_t number);

// The jump that ends the block at [start, start + size), fall_through when
// it ends without one. Both must lie in RAM.
jump block_exit(const uint8_t* ram, uint32_t start, uint32_t size);

} // namespace board
