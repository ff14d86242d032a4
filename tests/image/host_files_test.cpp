// The host tools' whole-file read, with its cap, and the ELF32 reader, on
// crafted headers and on a boot image as the image build writes it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "image/boot_image.hpp"
#include "image/elf32.hpp"
#include "image/file_io.hpp"
#include "run_program.hpp"

namespace {

// Too large is told by reading one byte more than the cap: a cap of 9 on the ten-byte file leaves
// 10 bytes in data, a cap of 0 leaves 1. The /dev/zero case ends only because reading stops there,
// at 100001 bytes.
TEST(ReadWholeFile, StopsOneBytePastTheCap) {
    scratch_dir dir;
    spill(dir / "ten", std::vector<uint8_t>(10, 7));
    // Opening a directory for reading succeeds and only the read fails, which separates
    // cannot_read from cannot_open.
    mkdir((dir / "a directory").c_str(), 0755);
    const struct {
        const char* name;
        std::string path;
        size_t cap;
        read_status status;
        size_t size;  // what data holds afterwards
        const char* why;
    } cases[] = {
        {"exactly the cap", dir / "ten", 10, read_status::ok, 10, ""},
        {"below the cap", dir / "ten", 11, read_status::ok, 10, ""},
        {"one byte over", dir / "ten", 9, read_status::too_large, 10, ""},
        {"far over", dir / "ten", 0, read_status::too_large, 1, ""},
        {"without end", "/dev/zero", 100000, read_status::too_large, 100001, ""},
        {"missing", dir / "absent", 10, read_status::cannot_open, 0, "No such file or directory"},
        {"a directory", dir / "a directory", 10, read_status::cannot_read, 0, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with three bytes so that the failing cases, which expect size 0, also show that
        // old contents are dropped.
        std::vector<uint8_t> data = {1, 2, 3};
        std::string why;
        EXPECT_EQ(read_whole_file(c.path, c.cap, data, why), c.status);
        EXPECT_EQ(data.size(), c.size);
        EXPECT_EQ(why, c.why);
    }
}

TEST(WriteFile, SaysWhyItCannot) {
    std::string why;
    // /dev/full opens like any file and refuses the data with ENOSPC, so this covers a failure
    // after opening; the missing directory below covers opening itself.
    EXPECT_FALSE(write_file("/dev/full", std::vector<uint8_t>(10, 1), why));
    EXPECT_EQ(why, "No space left on device");
    EXPECT_FALSE(write_file("/no/such/dir/file", std::vector<uint8_t>(10, 1), why));
    EXPECT_EQ(why, "No such file or directory");
}

// The pattern repeats only every 256 bytes, because 13 is odd, so a segment read from a slightly
// wrong offset shows up. The first byte is 1 and the last, at 0x1233, is 0x98.
std::vector<uint8_t> boot_image() {
    std::vector<uint8_t> raw(0x1234);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 13 + 1);
    return wrap_boot_image(raw);
}

// Copies bytes, so the offset need not be aligned. Nothing checks the range: at plus the size of T
// must lie within the file. Callers name T because a plain literal would write the four bytes of
// an int, over neighbouring fields too.
template <typename T> void poke(std::vector<uint8_t>& file, size_t at, T value) {
    std::memcpy(file.data() + at, &value, sizeof value);
}

TEST(Elf32, ReadsTheHeadersAndSymbolsOfABootImage) {
    const std::vector<uint8_t> file = boot_image();
    Elf32_Ehdr eh;
    ASSERT_EQ(elf32_header(file, eh), elf32_fault::none);
    EXPECT_EQ(eh.e_entry, 0x80001000u);
    EXPECT_EQ(eh.e_machine, EM_MIPS);

    std::vector<Elf32_Phdr> segments;
    ASSERT_EQ(elf32_program_headers(file, eh, segments), elf32_fault::none);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].p_type, PT_LOAD);
    EXPECT_EQ(segments[0].p_filesz, 0x1234u);
    const auto bytes = elf32_bytes(file, segments[0].p_offset, segments[0].p_filesz);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 1);
    EXPECT_EQ((*bytes)[0x1233], static_cast<uint8_t>(0x1233 * 13 + 1));
    // Four bytes from three before the end reach one byte too far and are refused, while an empty
    // range exactly at the end is still valid.
    EXPECT_FALSE(elf32_bytes(file, file.size() - 3, 4));
    EXPECT_TRUE(elf32_bytes(file, file.size(), 0));

    std::vector<Elf32_Shdr> sections;
    ASSERT_EQ(elf32_section_headers(file, eh, sections), elf32_fault::none);
    EXPECT_EQ(sections.size(), 5u);
    std::vector<elf32_symbol> symbols;
    ASSERT_EQ(elf32_symbols(file, sections, symbols), elf32_fault::none);
    ASSERT_EQ(symbols.size(), 6u);
    EXPECT_EQ(symbols[2].name, "startup");
    EXPECT_EQ(symbols[5].name, "_binary_loader_bin_end");
    // The end symbol is the load address plus the length of the raw bytes, 0x80002234, one past
    // the last byte.
    EXPECT_EQ(symbols[5].sym.st_value, 0x80001000u + 0x1234u);
}

// Each case breaks one thing in a copy of a good image and leaves what is checked earlier intact,
// so the expected fault is the first one met. Offsets 28, 42 and 46 are e_phoff, e_phentsize and
// e_shentsize; the sizes 33 and 39 each miss the real entry sizes, 32 and 40, by one.
TEST(Elf32, NamesEachFaultOfABrokenFile) {
    const std::vector<uint8_t> good = boot_image();
    Elf32_Ehdr eh;
    ASSERT_EQ(elf32_header(good, eh), elf32_fault::none);
    // The symbol table is section 2, so its header starts two 40-byte entries, 80 bytes, past
    // e_shoff.
    const uint32_t symtab_header = eh.e_shoff + 2 * sizeof(Elf32_Shdr);
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything; those that need the
        // file's size take it from the copy they are given.
        void (*damage)(std::vector<uint8_t>&);
        elf32_fault fault;
    } cases[] = {
        {"shorter than e_ident", [](std::vector<uint8_t>& f) { f.resize(15); }, elf32_fault::not_elf},
        {"no magic", [](std::vector<uint8_t>& f) { f[3] = 'G'; }, elf32_fault::not_elf},
        {"64-bit", [](std::vector<uint8_t>& f) { f[EI_CLASS] = ELFCLASS64; }, elf32_fault::not_32bit},
        {"big-endian", [](std::vector<uint8_t>& f) { f[EI_DATA] = ELFDATA2MSB; }, elf32_fault::not_little_endian},
        {"cut inside the header", [](std::vector<uint8_t>& f) { f.resize(51); }, elf32_fault::truncated_header},
        {"program header size", [](std::vector<uint8_t>& f) { poke<uint16_t>(f, 42, 33); },
         elf32_fault::program_header_size},
        {"program headers past the end",
         [](std::vector<uint8_t>& f) { poke<uint32_t>(f, 28, static_cast<uint32_t>(f.size() - 16)); },
         elf32_fault::program_headers_outside},
        {"section header size", [](std::vector<uint8_t>& f) { poke<uint16_t>(f, 46, 39); },
         elf32_fault::section_header_size},
        {"section headers past the end", [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); },
         elf32_fault::section_headers_outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = good;
        c.damage(file);
        Elf32_Ehdr h;
        elf32_fault fault = elf32_header(file, h);
        std::vector<Elf32_Phdr> segments;
        std::vector<Elf32_Shdr> sections;
        // Later readers rely on the header filled in by elf32_header, so they run only while no
        // fault is found, and fault keeps the first one.
        if (fault == elf32_fault::none)
            fault = elf32_program_headers(file, h, segments);
        if (fault == elf32_fault::none)
            fault = elf32_section_headers(file, h, sections);
        EXPECT_EQ(fault, c.fault) << elf32_fault_text(fault);
    }

    // The symbol table's own faults, on the sections as read.
    const struct {
        const char* name;
        // Added to symtab_header to give the place in the file. An sh_offset 16 bytes before the
        // end leaves room for a single symbol, and an sh_link of 9 exceeds the five sections.
        size_t at;  // a field of the .symtab section header
        uint32_t value;
        elf32_fault fault;
    } symbol_cases[] = {
        {"no symbol table", offsetof(Elf32_Shdr, sh_type), SHT_PROGBITS, elf32_fault::no_symbol_table},
        {"symbols past the end", offsetof(Elf32_Shdr, sh_offset), static_cast<uint32_t>(good.size() - 16),
         elf32_fault::symbol_table_outside},
        {"string table index out of range", offsetof(Elf32_Shdr, sh_link), 9, elf32_fault::string_table_outside},
        // .shstrtab as the string table: "_binary_loader_bin_end"'s offset lies beyond it.
        {"a name outside its string table", offsetof(Elf32_Shdr, sh_link), 4, elf32_fault::string_table_outside},
    };
    for (const auto& c : symbol_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = good;
        poke<uint32_t>(file, symtab_header + c.at, c.value);
        std::vector<Elf32_Shdr> sections;
        // The header read from the good image still applies, since only a section header was
        // changed. Reading the section headers must succeed here, or the fault would not be the
        // symbol reader's.
        ASSERT_EQ(elf32_section_headers(file, eh, sections), elf32_fault::none);
        std::vector<elf32_symbol> symbols;
        EXPECT_EQ(elf32_symbols(file, sections, symbols), c.fault);
    }
}

} // namespace
