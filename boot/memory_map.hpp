// The memory map as C++: the fixed constants and the rule by which the rest
// follows from the image size. Shared by the loader, the image build and the
// emulated board, so that all three agree on every address.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"
#include "lzma/lzma_format.hpp"

namespace memory_map {

constexpr uint32_t load_addr = LOAD_ADDR;
constexpr uint32_t kernel_load_addr = KERNEL_LOAD_ADDR;
constexpr uint32_t link_addr = LINK_ADDR;
constexpr uint32_t kernel_area_size = KERNEL_AREA_SIZE;
constexpr uint32_t reserved_align = RESERVED_ALIGN;
constexpr uint32_t reserved_size = RESERVED_SIZE;
constexpr uint32_t loader_globals_size = LOADER_GLOBALS_SIZE;
constexpr uint32_t stack_size = STACK_SIZE;
constexpr uint32_t stack_top_gap = STACK_TOP_GAP;
constexpr uint32_t kseg0_base = KSEG0_BASE;
constexpr uint32_t kseg0_end = KSEG0_END;
constexpr uint32_t cache_line_size = CACHE_LINE_SIZE;
constexpr uint32_t uart_base = UART_BASE;

static_assert(kernel_area_size == link_addr - load_addr);
static_assert(kernel_area_size == 33550336);

// The decoder workspace: the decoder's probability array, 32-bit entries.
constexpr uint32_t workspace_entries(uint32_t lc, uint32_t lp) { return lzma_format::probs_entries(lc, lp); }
constexpr uint32_t workspace_bytes(uint32_t lc, uint32_t lp) { return sizeof(uint32_t) * workspace_entries(lc, lp); }

// Every region above the link address, for an image of a given size.
// Addresses are 64-bit so that a layout running off the address space can be
// seen (and refused) rather than wrapping.
struct layout {
    uint64_t image_size;
    uint64_t image_end;          // one past the carried stream's last byte
    uint64_t reserved_start;     // image end raised to reserved_align
    uint64_t relocation_end;     // = loader globals' start
    uint64_t loader_globals;
    uint64_t loader_globals_end; // = stack bottom
    uint64_t stack_top;          // = decoder workspace start
    uint64_t initial_sp;
    uint64_t decoder_workspace;
    uint64_t relocation_length;  // bytes that start-up copies
};

constexpr layout layout_for(uint64_t image_size) {
    layout l{};
    l.image_size = image_size;
    l.image_end = link_addr + image_size;
    l.reserved_start = (l.image_end + reserved_align - 1) / reserved_align * reserved_align;
    l.relocation_end = l.reserved_start + reserved_size;
    l.loader_globals = l.relocation_end;
    l.loader_globals_end = l.loader_globals + loader_globals_size;
    l.stack_top = l.loader_globals_end + stack_size;
    l.initial_sp = l.stack_top - stack_top_gap;
    l.decoder_workspace = l.stack_top;
    l.relocation_length = l.relocation_end - link_addr;
    return l;
}

// The relocation copy never overwrites its own source: what start-up reads,
// from the load address on, and what it writes, from the link address up to
// the loader globals' end, are disjoint (the source ends at or below the
// link address). Its copy runs ascending and would otherwise overwrite
// words before reading them, its own code among them.
constexpr bool relocation_disjoint(const layout& l) {
    return load_addr + l.relocation_length <= link_addr;
}

// Every region, up to the end of the workspace for the given lc and lp,
// lies in kseg0: cached and unmapped, so that no address needs a TLB entry.
constexpr bool inside_kseg0(const layout& l, uint32_t lc, uint32_t lp) {
    return l.decoder_workspace + workspace_bytes(lc, lp) <= kseg0_end;
}

// The largest raw loader image whose relocation copy stays clear of its
// source: its relocation range then ends exactly at the link address minus
// the load address above the link address (0x83fff000).
constexpr uint64_t max_image_size = kernel_area_size - reserved_size;
static_assert(relocation_disjoint(layout_for(max_image_size)));
static_assert(!relocation_disjoint(layout_for(max_image_size + 1)));

// The end of all RAM that any image the layout admits can use: the largest
// decoder workspace (lc 8, lp 4) above the largest image.
constexpr uint64_t ram_end = layout_for(max_image_size).decoder_workspace + workspace_bytes(8, 4);
static_assert(ram_end == 0x84c02cf8);
static_assert(ram_end <= kseg0_end);

// A worked example, its addresses figured by hand from the map's rules, so
// that layout_for is checked against figures it did not make: a raw loader
// image of 5,597,022 bytes (5,628 bytes of code and strings, a larger loader
// than today's, then the 5,591,394-byte carried stream of a 10,235,665-byte
// kernel packed with lc 1, lp 2, pb 2).
static_assert(layout_for(0x55675e).reserved_start == 0x82556760);
static_assert(layout_for(0x55675e).loader_globals == 0x825d6760);
static_assert(layout_for(0x55675e).relocation_length == 0x5d6760);
static_assert(layout_for(0x55675e).stack_top == 0x825d8780);
static_assert(layout_for(0x55675e).initial_sp == 0x825d8770);
static_assert(layout_for(0x55675e).decoder_workspace + workspace_bytes(1, 2) == 0x825e0458);
static_assert(layout_for(0x55675e).decoder_workspace + workspace_bytes(8, 4) == 0x831da458);
static_assert(layout_for(0x55675e).decoder_workspace + workspace_bytes(0, 0) == 0x825db058);

} // namespace memory_map
