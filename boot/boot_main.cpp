// The boot sequence: the one routine that start-up enters. It ends in the
// kernel or in the halt, never returns, and is the only place where a
// failure becomes console text.
#include <stdint.h>

#include "boot/cache_ops.hpp"
#include "boot/enter_kernel.hpp"
#include "boot/halt.hpp"
#include "boot/link_symbols.hpp"
#include "boot/loader_globals.hpp"
#include "boot/memory_map.h"
#include "console/console.hpp"
#include "lzma/lzma_decode.hpp"

namespace {

inline void compiler_barrier() { asm volatile("" ::: "memory"); }

[[noreturn]] void system_halted() {
    console_printf("\nSystem halted!\n");
    halt_forever();
}

// Every 32-byte line that overlaps [start, start + size): data written back,
// instruction cache dropped, ascending. The size is the declared one, also
// after an early end marker. Nothing follows the last line: the jump comes
// after a console message, which takes far longer than the cache needs.
void make_kernel_range_coherent(uintptr_t start, uint32_t size) {
    if (size == 0) {
        return;
    }
    const uintptr_t line_mask = ~static_cast<uintptr_t>(CACHE_LINE_SIZE - 1);
    const uintptr_t last = (start + size - 1) & line_mask;
    for (uintptr_t line = start & line_mask;; line += CACHE_LINE_SIZE) {
        Hit_Writeback_Inv_D(line);
        Hit_Invalidate_I(line);
        if (line == last) {
            break;
        }
    }
}

} // namespace

extern "C" [[noreturn]] void boot_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    // a0 to a3 are the firmware's boot_args: kept untouched for the kernel.
    console_printf("\n\nNorvane kernel loader for MIPS based SoC\n");
    console_printf("MediaTek MT7621, LZMA-compressed kernel image\n");

    // The globals are written in this order, one each; the barriers keep the
    // compiler from merging or reordering the stores.
    loader_globals.kernel_load_addr = KERNEL_LOAD_ADDR;
    compiler_barrier();
    loader_globals.stream_cursor = carried_stream_start;
    compiler_barrier();
    loader_globals.stream_remaining = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(carried_stream_end) -
                                                            reinterpret_cast<uintptr_t>(carried_stream_start));

    if (!lzma_read_header()) {
        console_printf("Incorrect LZMA stream properties!\n");
        system_halted();
    }

    console_printf("Decompressing kernel... ");
    if (lzma_decode() != lzma_result::ok) {
        console_printf("failed, ");
        console_printf("data error!\n");
        system_halted();
    }
    console_printf("done!\n");

    // One reading of the load address serves the maintenance, the message
    // and the jump.
    const uintptr_t entry = loader_globals.kernel_load_addr;
    make_kernel_range_coherent(entry, loader_globals.kernel_size);
    console_printf("Starting kernel at %08x...\n\n", static_cast<uint32_t>(entry));
    enter_kernel(entry, a0, a1, a2, a3);
}
