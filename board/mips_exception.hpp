// The exception numbers the emulator hands to its interrupt hook (QEMU's
// for MIPS) and their names in MIPS terms, with the Cause ExcCode mnemonic.
#pragma once

#include <cstdint>

namespace board::exception {

constexpr uint32_t interrupt = 8;
constexpr uint32_t address_error_load = 12;   // AdEL: a load or an instruction fetch
constexpr uint32_t address_error_store = 13;  // AdES
constexpr uint32_t debug_breakpoint = 16;
constexpr uint32_t syscall = 17;
constexpr uint32_t breakpoint = 18;
constexpr uint32_t coprocessor_unusable = 19;
constexpr uint32_t reserved_instruction = 20;
constexpr uint32_t overflow = 21;
constexpr uint32_t trap = 22;
constexpr uint32_t tlb_load = 26;             // TLBL: a load or an instruction fetch
constexpr uint32_t tlb_store = 27;            // TLBS
constexpr uint32_t dsp_disabled = 33;

struct name {
    uint32_t number;
    const char* what;      // "reserved instruction"
    const char* mnemonic;  // "RI"
};

// Null for a number the table does not know.
const name* find(uint32_t number);

} // namespace board::exception
