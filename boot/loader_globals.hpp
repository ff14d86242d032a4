// The eight words of loader globals that carry a boot from one step to the
// next. Start-up zeroes them; each is written before it is first read.
// On the board they sit at the address the linker script gives
// `loader_globals`; host tests define the object themselves.
#pragma once

#include <stdint.h>

struct lzma_properties_t {
    uint32_t lc;   // literal context bits, 0 to 8
    uint32_t lp;   // literal position bits, 0 to 4
    uint32_t pb;   // position bits, 0 to 4
};

struct loader_globals_t {
    uint32_t stream_remaining;        // unread bytes of the carried stream
    const uint8_t* stream_cursor;     // next unread byte of the carried stream
    lzma_properties_t lzma_properties;
    uintptr_t probs_base;             // address of decoder_workspace; written once, read by nothing
    uint32_t kernel_size;             // low 32 bits of the header's unpacked size
    uintptr_t kernel_load_addr;       // the kernel's load address and entry point
};

#if defined(__mips__)
static_assert(sizeof(loader_globals_t) == 32, "the globals are eight 32-bit words");
#endif

extern "C" loader_globals_t loader_globals;
