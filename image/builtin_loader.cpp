#include "image/builtin_loader.hpp"

// The build's files, taken in whole by the assembler; CMake rebuilds this
// file whenever either changes.
asm(".pushsection .rodata.builtin_loader, \"a\"\n"
    ".globl builtin_loader_object_start, builtin_loader_object_end\n"
    ".globl builtin_loader_script_start, builtin_loader_script_end\n"
    ".hidden builtin_loader_object_start, builtin_loader_object_end\n"
    ".hidden builtin_loader_script_start, builtin_loader_script_end\n"
    ".balign 16\n"
    "builtin_loader_object_start:\n"
    ".incbin \"" NORVANE_LOADER_OBJECT "\"\n"
    "builtin_loader_object_end:\n"
    ".balign 16\n"
    "builtin_loader_script_start:\n"
    ".incbin \"" NORVANE_LOADER_SCRIPT "\"\n"
    "builtin_loader_script_end:\n"
    ".popsection\n");

extern "C" const uint8_t builtin_loader_object_start[], builtin_loader_object_end[];
extern "C" const uint8_t builtin_loader_script_start[], builtin_loader_script_end[];

std::span<const uint8_t> builtin_loader_object() {
    return {builtin_loader_object_start, builtin_loader_object_end};
}

std::span<const uint8_t> builtin_loader_script() {
    return {builtin_loader_script_start, builtin_loader_script_end};
}
