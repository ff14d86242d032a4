/*
 * Decodes ELF32 structures by copying them out of a byte span, keeping no state between calls. A
 * caller passes the header filled by elf32_header to the two table readers, then the section
 * headers to elf32_symbols, which finds the symbol and string tables through them. Tables are
 * checked as whole ranges by elf32_bytes before any entry is read, and a range outside the file
 * comes back as an elf32_fault.
 */
#include "image/elf32.hpp"

#include <bit>
#include <cstring>

// The host holds the fields as the file does.
static_assert(std::endian::native == std::endian::little, "ELF32 files are read as the host holds them");

namespace {

// Copies with memcpy because offset need not be aligned for T; out stays untouched on failure.
template <typename T> bool read_at(std::span<const uint8_t> file, uint64_t offset, T& out) {
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Reads count entries of T from offset; false when any lies outside the file.
template <typename T>
bool read_table(std::span<const uint8_t> file, uint64_t offset, uint64_t count, std::vector<T>& out) {
    out.clear();
    // Checked before the resize, so a corrupt count cannot ask for more memory than the file's
    // length justifies. The product cannot wrap: counts are 16-bit header fields or a 32-bit size
    // divided by the entry size.
    if (!elf32_bytes(file, offset, count * sizeof(T)))
        return false;
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i)
        read_at(file, offset + i * sizeof(T), out[i]);
    return true;
}

} // namespace

const char* elf32_fault_text(elf32_fault fault) {
    switch (fault) {
    case elf32_fault::none: return "no fault";
    case elf32_fault::not_elf: return "not an ELF file";
    case elf32_fault::not_32bit: return "not a 32-bit ELF file";
    case elf32_fault::not_little_endian: return "not a little-endian ELF file";
    case elf32_fault::truncated_header: return "truncated ELF header";
    case elf32_fault::program_header_size: return "unexpected program header size";
    case elf32_fault::program_headers_outside: return "program header table lies outside the file";
    case elf32_fault::section_header_size: return "unexpected section header size";
    case elf32_fault::section_headers_outside: return "section header table lies outside the file";
    case elf32_fault::no_symbol_table: return "no symbol table";
    case elf32_fault::symbol_table_outside: return "symbol table lies outside the file";
    case elf32_fault::string_table_outside: return "string table lies outside the file";
    }
    return "unknown fault";
}

elf32_fault elf32_header(std::span<const uint8_t> file, Elf32_Ehdr& out) {
    // The length test comes first: it covers the memcmp and the two e_ident bytes indexed below.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return elf32_fault::not_elf;
    if (file[EI_CLASS] != ELFCLASS32)
        return elf32_fault::not_32bit;
    if (file[EI_DATA] != ELFDATA2LSB)
        return elf32_fault::not_little_endian;
    if (!read_at(file, 0, out))
        return elf32_fault::truncated_header;
    return elf32_fault::none;
}

elf32_fault elf32_program_headers(std::span<const uint8_t> file, const Elf32_Ehdr& eh, std::vector<Elf32_Phdr>& out) {
    // With no entries the entry size is not judged, but read_table still rejects an e_phoff beyond
    // the end of the file.
    if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr))
        return elf32_fault::program_header_size;
    return read_table(file, eh.e_phoff, eh.e_phnum, out) ? elf32_fault::none : elf32_fault::program_headers_outside;
}

elf32_fault elf32_section_headers(std::span<const uint8_t> file, const Elf32_Ehdr& eh, std::vector<Elf32_Shdr>& out) {
    if (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf32_Shdr))
        return elf32_fault::section_header_size;
    return read_table(file, eh.e_shoff, eh.e_shnum, out) ? elf32_fault::none : elf32_fault::section_headers_outside;
}

elf32_fault elf32_symbols(std::span<const uint8_t> file, std::span<const Elf32_Shdr> sections,
                          std::vector<elf32_symbol>& out) {
    out.clear();
    const Elf32_Shdr* symtab = nullptr;
    for (const Elf32_Shdr& sh : sections) {
        if (sh.sh_type == SHT_SYMTAB) {
            symtab = &sh;
            break;
        }
    }
    if (!symtab)
        return elf32_fault::no_symbol_table;
    // sh_link comes from the file, so it is range-checked before it serves as an index.
    if (symtab->sh_link >= sections.size())
        return elf32_fault::string_table_outside;
    const Elf32_Shdr& strsec = sections[symtab->sh_link];
    const auto strtab = elf32_bytes(file, strsec.sh_offset, strsec.sh_size);
    if (!strtab)
        return elf32_fault::string_table_outside;
    std::vector<Elf32_Sym> syms;
    // The division rounds down, so trailing bytes short of a whole entry are ignored: 40 bytes
    // give two 16-byte symbols.
    if (!read_table(file, symtab->sh_offset, symtab->sh_size / sizeof(Elf32_Sym), syms))
        return elf32_fault::symbol_table_outside;
    for (const Elf32_Sym& s : syms) {
        // A name must end with its NUL inside the string table.
        const auto* first = reinterpret_cast<const char*>(strtab->data());
        // A room of 0 skips the search and fails the symbol. In a 10-byte table, st_name 8 leaves
        // 2 bytes to search and st_name 10 leaves none.
        const size_t room = s.st_name < strtab->size() ? strtab->size() - s.st_name : 0;
        const void* nul = room ? std::memchr(first + s.st_name, '\0', room) : nullptr;
        if (!nul)
            return elf32_fault::string_table_outside;
        // The name is a view without its NUL, so the file's bytes must outlive out. Entries added
        // before a later bad name stay in out when the call fails.
        out.push_back({std::string_view(first + s.st_name, static_cast<const char*>(nul) - (first + s.st_name)), s});
    }
    return elf32_fault::none;
}

std::optional<std::span<const uint8_t>> elf32_bytes(std::span<const uint8_t> file, uint64_t offset, uint64_t size) {
    // Subtracting after the first test cannot wrap, as offset + size could. In a 100-byte file,
    // offset 90 accepts size 10 but not 11, and offset 100 with size 0 gives an empty span.
    if (offset > file.size() || file.size() - offset < size)
        return std::nullopt;
    return file.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
}
