/*
 * Lays out a small ELF executable in one buffer: headers in the first page, the raw image behind
 * them, then symbols, both string tables and the section headers. The offsets are worked out first
 * from the image size, the buffer is allocated once at its final size, and each piece is then
 * copied to its place. The section and symbol arrays refer to other tables by index and name
 * offset, so a change of order in one must be carried into the others.
 */
#include "image/boot_image.hpp"

#include <elf.h>

#include <bit>
#include <cstring>

#include "boot/memory_map.hpp"

// The ELF structures are written as the host holds them.
static_assert(std::endian::native == std::endian::little, "the image build writes little-endian ELF as is");

namespace {

// The segment starts a page into the file, as the firmware expects.
constexpr uint32_t image_offset = 0x1000;

// Section indexes, in file order behind the image.
enum : uint16_t { sec_null, sec_text, sec_symtab, sec_strtab, sec_shstrtab, section_count };

// Each name is followed by its NUL; the offsets below index into these.
constexpr char shstrtab[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
// Byte positions in the string above: .symtab starts at 1 and takes 7 characters and a NUL, so
// .strtab starts at 9. A longer name shifts the offsets behind it, and the assertion below notices
// only a change of total length.
constexpr uint32_t shname_symtab = 1, shname_strtab = 9, shname_shstrtab = 17, shname_text = 27;
constexpr char strtab[] = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
constexpr uint32_t name_startup = 1, name_size = 9, name_start = 33, name_end = 58;
static_assert(sizeof shstrtab == 33 && sizeof strtab == 81);

constexpr uint32_t symbol_count = 6;
// Symbols from this index on are global.
constexpr uint32_t first_global = 2;

// Rounds up to a multiple of 4: 0x3001 becomes 0x3004, and 0x3004 stays.
constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

template <typename T> void put(std::vector<uint8_t>& file, uint32_t at, const T& value) {
    std::memcpy(file.data() + at, &value, sizeof value);
}

Elf32_Sym symbol(uint32_t name, uint32_t value, unsigned char bind, unsigned char type, uint16_t shndx) {
    Elf32_Sym s{};
    s.st_name = name;
    s.st_value = value;
    s.st_info = ELF32_ST_INFO(bind, type);
    s.st_shndx = shndx;
    return s;
}

Elf32_Shdr section(uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t offset, uint32_t size,
                   uint32_t link, uint32_t info, uint32_t align, uint32_t entsize) {
    return Elf32_Shdr{name, type, flags, addr, offset, size, link, info, align, entsize};
}

} // namespace

std::vector<uint8_t> wrap_boot_image(std::span<const uint8_t> raw_image) {
    const uint32_t size = static_cast<uint32_t>(raw_image.size());
    const uint32_t load = memory_map::load_addr;
    // For a size of 0x2001 the image ends at 0x3001, so the symbols go to 0x3004, the six entries
    // of 16 bytes end at 0x3064, the string tables end at 0x30b5 and 0x30d6, and the section
    // headers start at 0x30d8, giving a file of 0x31a0 bytes.
    const uint32_t symtab_off = align4(image_offset + size);
    const uint32_t symtab_size = symbol_count * sizeof(Elf32_Sym);
    const uint32_t strtab_off = symtab_off + symtab_size;
    const uint32_t shstrtab_off = strtab_off + sizeof strtab;
    const uint32_t shoff = align4(shstrtab_off + sizeof shstrtab);
    const uint32_t file_size = shoff + section_count * sizeof(Elf32_Shdr);

    // Zero-filled, so every byte between the pieces is zero.
    std::vector<uint8_t> file(file_size, 0);

    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    eh.e_ident[EI_ABIVERSION] = 0;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_MIPS;
    eh.e_version = EV_CURRENT;
    eh.e_entry = load;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_shoff = shoff;
    eh.e_flags = 0;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = section_count;
    eh.e_shstrndx = sec_shstrtab;
    put(file, 0, eh);

    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = image_offset;
    ph.p_vaddr = load;
    ph.p_paddr = load;
    ph.p_filesz = size;
    // Memory size equals file size, so the segment asks for no zeroed memory behind the image.
    ph.p_memsz = size;
    ph.p_flags = PF_R | PF_X;
    // ELF wants address and offset to agree modulo the alignment; the offset is one whole unit, so
    // the load address must be a multiple of 0x1000.
    ph.p_align = image_offset;
    put(file, eh.e_phoff, ph);

    std::memcpy(file.data() + image_offset, raw_image.data(), size);

    // The two local symbols must come before the globals, since first_global is stored as the
    // table's sh_info. The size symbol is absolute because its value is a byte count, not an
    // address; the end symbol is one past the last byte.
    const Elf32_Sym symbols[symbol_count] = {
        symbol(0, 0, STB_LOCAL, STT_NOTYPE, SHN_UNDEF),
        symbol(0, load, STB_LOCAL, STT_SECTION, sec_text),
        symbol(name_startup, load, STB_GLOBAL, STT_NOTYPE, sec_text),
        symbol(name_size, size, STB_GLOBAL, STT_NOTYPE, SHN_ABS),
        symbol(name_start, load, STB_GLOBAL, STT_NOTYPE, sec_text),
        symbol(name_end, load + size, STB_GLOBAL, STT_NOTYPE, sec_text),
    };
    std::memcpy(file.data() + symtab_off, symbols, sizeof symbols);
    std::memcpy(file.data() + strtab_off, strtab, sizeof strtab);
    std::memcpy(file.data() + shstrtab_off, shstrtab, sizeof shstrtab);

    const Elf32_Shdr sections[section_count] = {
        section(0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0),
        section(shname_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load, image_offset, size, 0, 0, 1, 0),
        section(shname_symtab, SHT_SYMTAB, 0, 0, symtab_off, symtab_size, sec_strtab, first_global, 4,
                sizeof(Elf32_Sym)),
        section(shname_strtab, SHT_STRTAB, 0, 0, strtab_off, sizeof strtab, 0, 0, 1, 0),
        section(shname_shstrtab, SHT_STRTAB, 0, 0, shstrtab_off, sizeof shstrtab, 0, 0, 1, 0),
    };
    std::memcpy(file.data() + shoff, sections, sizeof sections);
    return file;
}
