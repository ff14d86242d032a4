/*
 * The operation codes of the `cache` instructions the loader issues, each a
 * hit-type operation on one line. Included by C++ and by the assembly, so
 * every code here is written once. Plain integer literals only: the
 * assembler reads them too.
 */
#ifndef NORVANE_BOOT_CACHE_OP_CODES_H
#define NORVANE_BOOT_CACHE_OP_CODES_H

/* Write the line back from the primary data cache and invalidate it there. */
#define HIT_WRITEBACK_INV_D  0x15
/* Invalidate the line in the primary instruction cache. */
#define HIT_INVALIDATE_I     0x10

#endif
