// The hand-off: a plain jump into the kernel with the firmware's four
// arguments back in a0 to a3 and the loader stack released.
#pragma once

#include <stdint.h>

#include "boot/link_symbols.hpp"
#include "boot/memory_map.h"

[[noreturn]] inline void enter_kernel(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                      uint32_t a3) {
    register uint32_t r_a0 asm("$4") = a0;
    register uint32_t r_a1 asm("$5") = a1;
    register uint32_t r_a2 asm("$6") = a2;
    register uint32_t r_a3 asm("$7") = a3;
    // sp goes back to where start-up put it: nothing of the loader's frames
    // is needed any more. No hazard barrier: CP0 is not touched here.
    asm volatile(".set push\n\t.set noreorder\n\t"
                 "move $sp, %1\n\t"
                 "jr %0\n\t"
                 " nop\n\t"
                 ".set pop"
                 :
                 : "r"(entry), "r"(reinterpret_cast<uintptr_t>(stack_top) - STACK_TOP_GAP),
                   "r"(r_a0), "r"(r_a1), "r"(r_a2), "r"(r_a3)
                 : "memory");
    __builtin_unreachable();
}
