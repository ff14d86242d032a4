// The end of every failure: branch to the same instruction forever, with
// interrupts still off from start-up. Host builds link a stand-in instead.
#pragma once

#if defined(LOADER_HOST)
[[noreturn]] void halt_forever();
#else
[[noreturn]] inline void halt_forever() {
    for (;;) {
        asm volatile(".set push\n\t.set noreorder\n"
                     "1:\tb 1b\n\t nop\n\t.set pop" ::: "memory");
    }
}
#endif
