/*
 * Turns an exception number into its wording and mnemonic by searching one constant table with
 * static lifetime, so the pointers handed out stay valid for the whole run.
 */
#include "board/mips_exception.hpp"

#include <iterator>

namespace board::exception {

namespace {

// Address errors and TLB misses get "on load", "on store" or "on
// instruction fetch" added where they are described.
const name names[] = {
    {7, "machine check", "MCheck"},
    {interrupt, "interrupt", "Int"},
    {11, "watch on instruction fetch", "WATCH"},
    {address_error_load, "address error", "AdEL"},
    {address_error_store, "address error", "AdES"},
    {15, "bus error on instruction fetch", "IBE"},
    {debug_breakpoint, "debug breakpoint", "sdbbp"},
    {syscall, "system call", "Sys"},
    {breakpoint, "breakpoint", "Bp"},
    {coprocessor_unusable, "coprocessor unusable", "CpU"},
    {reserved_instruction, "reserved instruction", "RI"},
    {overflow, "integer overflow", "Ov"},
    {trap, "trap", "Tr"},
    {23, "floating-point exception", "FPE"},
    {24, "watch on data access", "WATCH"},
    {25, "TLB modified", "Mod"},
    {tlb_load, "TLB miss", "TLBL"},
    {tlb_store, "TLB miss", "TLBS"},
    {28, "bus error on data access", "DBE"},
    {32, "cache error", "CacheErr"},
    {dsp_disabled, "DSP disabled", "DSPDis"},
};

} // namespace

// The numbers have gaps (9, 10 and 14 among them), so the table is searched rather than indexed.
// 20 gives "reserved instruction" with "RI"; 9 gives null, and exception_text then falls back to
// the bare number.
const name* find(uint32_t number) {
    for (const name& n : names) {
        if (n.number == number) {
            return &n;
        }
    }
    return nullptr;
}

} // namespace board::exception
