// The boot sequence. For now it stops at once: the boot sequence proper
// (messages, header step, decoding, hand-off) is not written yet.
#include <stdint.h>

#include "boot/halt.hpp"

extern "C" [[noreturn]] void boot_main(uint32_t, uint32_t, uint32_t, uint32_t) {
    halt_forever();
}
