#include "board/elf_image.hpp"

#include <elf.h>

#include <bit>
#include <cstring>

namespace board {

namespace {

template <typename T>
bool read_at(std::span<const uint8_t> file, uint64_t offset, T& out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

} // namespace

// The host is little-endian like the board, so the fields read as they are.
static_assert(std::endian::native == std::endian::little);

bool parse_elf(std::span<const uint8_t> file, elf_segment& out, std::string& why) {
    Elf32_Ehdr eh;
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return false;
    }
    if (file[EI_CLASS] != ELFCLASS32) {
        why = "not a 32-bit ELF file";
        return false;
    }
    if (file[EI_DATA] != ELFDATA2LSB) {
        why = "not a little-endian ELF file";
        return false;
    }
    if (!read_at(file, 0, eh)) {
        why = "truncated ELF header";
        return false;
    }
    if (eh.e_machine != EM_MIPS) {
        why = "not a MIPS executable";
        return false;
    }
    if (eh.e_type != ET_EXEC) {
        why = "not an executable (ET_EXEC)";
        return false;
    }
    if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
        why = "unexpected program header size";
        return false;
    }

    int loads = 0;
    Elf32_Phdr load{};
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        if (!read_at(file, uint64_t{eh.e_phoff} + uint64_t{i} * sizeof(Elf32_Phdr), ph)) {
            why = "program header table lies outside the file";
            return false;
        }
        if (ph.p_type == PT_LOAD) {
            ++loads;
            load = ph;
        }
    }
    if (loads != 1) {
        why = "expected exactly one PT_LOAD segment, found " + std::to_string(loads);
        return false;
    }
    if (uint64_t{load.p_offset} + load.p_filesz > file.size()) {
        why = "the segment's bytes lie outside the file";
        return false;
    }
    if (load.p_filesz > load.p_memsz) {
        why = "the segment's file size exceeds its memory size";
        return false;
    }
    out = {eh.e_entry, load.p_vaddr, load.p_offset, load.p_filesz, load.p_memsz};
    return true;
}

} // namespace board
