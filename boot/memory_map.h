/*
 * The loader's fixed memory map. Included by C++, by the assembly and by the
 * linker script (run through the preprocessor), so every number here is
 * written once. Plain integer literals only: the linker script reads them too.
 *
 * Upward from the link address: the raw loader image (code, strings, carried
 * stream), the reserved region, the loader globals, the loader stack and the
 * decoder workspace. Below the link address lies the kernel load area.
 */
#ifndef NORVANE_BOOT_MEMORY_MAP_H
#define NORVANE_BOOT_MEMORY_MAP_H

/* Where the firmware loads the boot image; also the kernel's load address and entry. */
#define LOAD_ADDR            0x80001000
#define KERNEL_LOAD_ADDR     LOAD_ADDR
/* Where the loader runs once start-up has moved it. */
#define LINK_ADDR            0x82000000
/* The kernel must fit below the loader: 33,550,336 bytes. */
#define KERNEL_AREA_SIZE     0x01fff000

/* The reserved region starts at the image end raised to a whole cache line,
 * so that the relocation range ends on a line and start-up's line-by-line
 * maintenance covers all of it. */
#define RESERVED_ALIGN       32
#define RESERVED_SIZE        0x80000
#define LOADER_GLOBALS_SIZE  32
#define STACK_SIZE           0x2000
/* The initial stack pointer sits 16 bytes below the stack top. */
#define STACK_TOP_GAP        16

#define KSEG0_BASE           0x80000000
#define KSEG0_END            0xa0000000
#define CACHE_LINE_SIZE      32

/* The MT7621's first UART through the uncached segment. */
#define UART_BASE            0xbe000c00

#endif
