/* A test program for the board: one loadable segment at the load address. */
ENTRY(_start)
PHDRS
{
    image PT_LOAD FLAGS(5);
}
SECTIONS
{
    . = 0x80001000;
    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
    } :image
    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes)
    }
}
