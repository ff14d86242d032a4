// Reading a little-endian ELF32 file held in memory: its header, its program
// and section headers and its symbols, each bounds-checked against the file.
// What a caller requires beyond that (machine, type, the segments it wants)
// it checks itself, and it says the faults in its own words or with
// elf32_fault_text.
#pragma once

#include <elf.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

enum class elf32_fault {
    none,
    not_elf,                  // shorter than e_ident, or no ELF magic
    not_32bit,                // EI_CLASS is not ELFCLASS32
    not_little_endian,        // EI_DATA is not ELFDATA2LSB
    truncated_header,         // shorter than the ELF header
    program_header_size,      // e_phentsize is not sizeof(Elf32_Phdr)
    program_headers_outside,  // the program header table runs past the end of the file
    section_header_size,      // e_shentsize is not sizeof(Elf32_Shdr)
    section_headers_outside,  // the section header table runs past the end of the file
    no_symbol_table,          // no SHT_SYMTAB section
    symbol_table_outside,     // the symbol table runs past the end of the file
    string_table_outside,     // its string table, or a name in it, lies outside the file
};

// "not an ELF file", "program header table lies outside the file", ...
const char* elf32_fault_text(elf32_fault fault);

// The ELF header, once e_ident and the file's length allow it; checked in
// the order of the faults above.
elf32_fault elf32_header(std::span<const uint8_t> file, Elf32_Ehdr& out);

// All e_phnum program headers, in file order.
elf32_fault elf32_program_headers(std::span<const uint8_t> file, const Elf32_Ehdr& eh, std::vector<Elf32_Phdr>& out);

// All e_shnum section headers, in file order.
elf32_fault elf32_section_headers(std::span<const uint8_t> file, const Elf32_Ehdr& eh, std::vector<Elf32_Shdr>& out);

struct elf32_symbol {
    std::string_view name;  // points into the file
    Elf32_Sym sym;
};

// The entries of the first SHT_SYMTAB section, names from the string table
// its sh_link names.
elf32_fault elf32_symbols(std::span<const uint8_t> file, std::span<const Elf32_Shdr> sections,
                          std::vector<elf32_symbol>& out);

// The bytes [offset, offset + size) of the file, if it holds them all.
std::optional<std::span<const uint8_t>> elf32_bytes(std::span<const uint8_t> file, uint64_t offset, uint64_t size);
