#include "board/elf_image.hpp"

#include "image/elf32.hpp"

namespace board {

namespace {

bool refuse(elf32_fault fault, std::string& why) {
    why = elf32_fault_text(fault);
    return false;
}

} // namespace

bool parse_elf(std::span<const uint8_t> file, elf_segment& out, std::string& why) {
    Elf32_Ehdr eh;
    if (const elf32_fault f = elf32_header(file, eh); f != elf32_fault::none) {
        return refuse(f, why);
    }
    if (eh.e_machine != EM_MIPS) {
        why = "not a MIPS executable";
        return false;
    }
    if (eh.e_type != ET_EXEC) {
        why = "not an executable (ET_EXEC)";
        return false;
    }
    // A wrong entry size is refused even with no entries; with none, e_phoff
    // is never looked at.
    if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
        return refuse(elf32_fault::program_header_size, why);
    }
    std::vector<Elf32_Phdr> headers;
    if (eh.e_phnum != 0) {
        if (const elf32_fault f = elf32_program_headers(file, eh, headers); f != elf32_fault::none) {
            return refuse(f, why);
        }
    }

    int loads = 0;
    Elf32_Phdr load{};
    for (const Elf32_Phdr& ph : headers) {
        if (ph.p_type == PT_LOAD) {
            ++loads;
            load = ph;
        }
    }
    if (loads != 1) {
        why = "expected exactly one PT_LOAD segment, found " + std::to_string(loads);
        return false;
    }
    if (!elf32_bytes(file, load.p_offset, load.p_filesz)) {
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
