// The eight words of loader globals that carry a boot from one step to the
// next. Start-up zeroes them; each is written before it is first read.
// On the board they sit at the address the linker script gives
// `loader_globals`; host tests define the object themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/memory_map.h"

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

// Each field's byte offset as the loader lays the globals out, for whoever
// reads them in the board's RAM from outside: a host build's pointers are
// wider, so its own struct is laid out otherwise.
namespace loader_globals_offset {
constexpr uint32_t stream_remaining = 0;
constexpr uint32_t stream_cursor = 4;
constexpr uint32_t lc = 8;
constexpr uint32_t lp = 12;
constexpr uint32_t pb = 16;
constexpr uint32_t probs_base = 20;
constexpr uint32_t kernel_size = 24;
constexpr uint32_t kernel_load_addr = 28;
static_assert(kernel_load_addr + 4 == LOADER_GLOBALS_SIZE, "the globals are eight 32-bit words");
} // namespace loader_globals_offset

#if defined(__mips__)
static_assert(sizeof(loader_globals_t) == LOADER_GLOBALS_SIZE, "the globals are eight 32-bit words");
static_assert(offsetof(loader_globals_t, stream_remaining) == loader_globals_offset::stream_remaining);
static_assert(offsetof(loader_globals_t, stream_cursor) == loader_globals_offset::stream_cursor);
static_assert(offsetof(loader_globals_t, lzma_properties) + offsetof(lzma_properties_t, lc) ==
              loader_globals_offset::lc);
static_assert(offsetof(loader_globals_t, lzma_properties) + offsetof(lzma_properties_t, lp) ==
              loader_globals_offset::lp);
static_assert(offsetof(loader_globals_t, lzma_properties) + offsetof(lzma_properties_t, pb) ==
              loader_globals_offset::pb);
static_assert(offsetof(loader_globals_t, probs_base) == loader_globals_offset::probs_base);
static_assert(offsetof(loader_globals_t, kernel_size) == loader_globals_offset::kernel_size);
static_assert(offsetof(loader_globals_t, kernel_load_addr) == loader_globals_offset::kernel_load_addr);
#endif

extern "C" loader_globals_t loader_globals;
