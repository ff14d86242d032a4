/*
 * Link layout of the raw loader image: startup first, then the rest of the
 * code, the read-only strings and the carried stream, all in one loadable
 * segment at the link address. Everything above the image end follows from
 * it by the rules of boot/memory_map.h; the addresses here are the ones the
 * code uses. The image build hands the stream in as a raw input file named
 * carried_stream.bin.
 */
#include "boot/memory_map.h"

ENTRY(startup)

PHDRS
{
    image PT_LOAD FLAGS(5);
}

SECTIONS
{
    . = LINK_ADDR;

    .text : {
        KEEP(*(.text.startup))
        *(.text .text.*)
    } :image

    .rodata : {
        *(.rodata .rodata.*)
    } :image

    .stream : SUBALIGN(1) {
        carried_stream_start = .;
        KEEP(*carried_stream.bin(.data))
        carried_stream_end = .;
    } :image

    image_end = .;

    /* The loader keeps no writable static data: all of its state lies in
     * the loader globals, on the stack and in the workspace. */
    .writable : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
    } :image

    reserved_start = ALIGN(image_end, RESERVED_ALIGN);
    relocation_end = reserved_start + RESERVED_SIZE;
    loader_globals = relocation_end;
    loader_globals_end = loader_globals + LOADER_GLOBALS_SIZE;
    stack_top = loader_globals_end + STACK_SIZE;
    decoder_workspace = stack_top;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.mdebug.*) *(.got) *(.pdr) *(.comment) *(.gnu.attributes)
        *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(SIZEOF(.writable) == 0, "the loader must have no writable static data")
ASSERT(startup == LINK_ADDR, "startup must be the image's first byte")
ASSERT(LOAD_ADDR + (relocation_end - LINK_ADDR) <= LINK_ADDR,
       "the image is too large: the relocation copy would overlap its own destination")
ASSERT(stack_top <= KSEG0_END, "the loader's memory runs past kseg0")
