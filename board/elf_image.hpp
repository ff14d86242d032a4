// The firmware's view of a boot image: one loadable segment of a
// little-endian MIPS ELF32 executable.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace board {

struct elf_segment {
    uint32_t entry;
    uint32_t vaddr;
    uint32_t file_offset;
    uint32_t file_size;
    uint32_t mem_size;
};

// Checks the headers and finds the one PT_LOAD. On refusal returns false and
// says why in `why`. Does not look at where the segment goes: the caller
// checks that against its RAM once any load address override is applied.
bool parse_elf(std::span<const uint8_t> file, elf_segment& out, std::string& why);

} // namespace board
