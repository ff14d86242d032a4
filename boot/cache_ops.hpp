// Hit-type cache operations on one 32-byte line, for the loader's C++ code,
// which never writes a `cache` instruction itself (start-up, in assembly,
// writes its own with the same codes). Host builds link recording stand-ins.
#pragma once

#include <stdint.h>

#include "boot/cache_op_codes.h"

#if defined(LOADER_HOST)
void Hit_Writeback_Inv_D(uintptr_t addr);
void Hit_Invalidate_I(uintptr_t addr);
#else
// Write the line back from the data cache and invalidate it there.
inline void Hit_Writeback_Inv_D(uintptr_t addr) {
    asm volatile("cache %1, 0(%0)" ::"r"(addr), "i"(HIT_WRITEBACK_INV_D) : "memory");
}
// Drop the line from the instruction cache, so fetch reads memory again.
inline void Hit_Invalidate_I(uintptr_t addr) {
    asm volatile("cache %1, 0(%0)" ::"r"(addr), "i"(HIT_INVALIDATE_I) : "memory");
}
#endif
