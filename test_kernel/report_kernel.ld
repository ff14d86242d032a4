/* The test kernel as a raw memory image run at the kernel load address. */
#include "boot/memory_map.h"

ENTRY(kernel_entry)
SECTIONS
{
    . = KERNEL_LOAD_ADDR;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug.*) *(.got)
    }
}
ASSERT(kernel_entry == KERNEL_LOAD_ADDR, "the kernel is entered at its first byte")
