// The ELF wrapper, byte for byte, against the rules that derive the boot image
// file from the size of the raw loader image. The expected file is built here
// from those rules with plain offsets and numbers, not from the wrapper's code.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <vector>

#include "image/boot_image.hpp"

namespace {

constexpr uint32_t load = 0x80001000;

// A raw loader image of 5,597,022 bytes (0x55675e): the size whose file
// offsets and symbol values HandWorkedValuesOfA5597022ByteImage gives, worked
// out by hand from the wrapper's rules, and whose memory map
// boot/memory_map.hpp checks in its static_asserts.
constexpr uint32_t hand_worked_size = 0x55675e;

// Rounds up to a multiple of 4: 0x1001 gives 0x1004, and 0x1004 stays as it is.
uint32_t up4(uint32_t v) { return (v + 3) / 4 * 4; }

// The bytes must have their final size before anything is written: u8, u16 and u32 go through
// at(), which throws past the end, while text needs a range that lies inside. Numbers go in lowest
// byte first, so 0x80001000 is stored as 00 10 00 80.
struct expected_file {
    std::vector<uint8_t> bytes;
    void u8(uint32_t at, uint8_t v) { bytes.at(at) = v; }
    void u16(uint32_t at, uint16_t v) {
        for (int i = 0; i < 2; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> 8 * i);
    }
    void u32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> 8 * i);
    }
    void text(uint32_t at, const char* s, size_t n) { std::memcpy(bytes.data() + at, s, n); }
};

struct offsets {
    uint32_t symtab, strtab, shstrtab, shoff, file_size;
};

// Each table is placed from the end of the one before: 96 is six symbols of 16 bytes, 81 and 33
// are the lengths of the two string tables, and 200 is five section headers of 40. For size 1 the
// image ends at 0x1001, so symtab is 0x1004, strtab 0x1064, shstrtab 0x10b5, and shoff is 0x10d6
// rounded up to 0x10d8.
offsets offsets_for(uint32_t size) {
    offsets o;
    o.symtab = up4(0x1000 + size);
    o.strtab = o.symtab + 96;
    o.shstrtab = o.strtab + 81;
    o.shoff = up4(o.shstrtab + 33);
    o.file_size = o.shoff + 200;
    return o;
}

std::vector<uint8_t> expected_boot_image(const std::vector<uint8_t>& raw) {
    const uint32_t size = static_cast<uint32_t>(raw.size());
    const offsets o = offsets_for(size);
    // Starting from zeros also fixes the gaps: the bytes from the end of the program header at 84
    // up to 0x1000, and the alignment padding, must be zero in the wrapper's output as well.
    expected_file f{std::vector<uint8_t>(o.file_size, 0)};

    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0};
    std::memcpy(f.bytes.data(), ident, 16);
    f.u16(16, 2);          // e_type: executable
    f.u16(18, 8);          // e_machine: MIPS
    f.u32(20, 1);          // e_version
    f.u32(24, load);       // e_entry
    f.u32(28, 52);         // e_phoff
    f.u32(32, o.shoff);    // e_shoff
    f.u32(36, 0);          // e_flags
    f.u16(40, 52);         // e_ehsize
    f.u16(42, 32);         // e_phentsize
    f.u16(44, 1);          // e_phnum
    f.u16(46, 40);         // e_shentsize
    f.u16(48, 5);          // e_shnum
    f.u16(50, 4);          // e_shstrndx

    const uint32_t ph = 52;
    f.u32(ph + 0, 1);      // PT_LOAD
    f.u32(ph + 4, 0x1000);
    f.u32(ph + 8, load);
    f.u32(ph + 12, load);
    f.u32(ph + 16, size);
    f.u32(ph + 20, size);
    f.u32(ph + 24, 5);     // readable, executable
    f.u32(ph + 28, 0x1000);

    std::memcpy(f.bytes.data() + 0x1000, raw.data(), raw.size());

    // name, value, info (bind << 4 | type), section index
    const struct { uint32_t name, value; uint8_t info; uint16_t shndx; } syms[6] = {
        {0, 0, 0x00, 0},
        {0, load, 0x03, 1},
        {1, load, 0x10, 1},
        {9, size, 0x10, 0xfff1},
        {33, load, 0x10, 1},
        {58, load + size, 0x10, 1},
    };
    // The first two symbols are local and the other four global. ELF wants locals first and the
    // index of the first global in the table's section header, hence the info value 2 for .symtab
    // below. Index 0xfff1 marks the size as an absolute value, not an address in section 1.
    for (int i = 0; i < 6; ++i) {
        const uint32_t at = o.symtab + 16 * i;
        f.u32(at + 0, syms[i].name);
        f.u32(at + 4, syms[i].value);
        f.u32(at + 8, 0);
        f.u8(at + 12, syms[i].info);
        f.u8(at + 13, 0);
        f.u16(at + 14, syms[i].shndx);
    }
    // The name fields are offsets into these strings: startup is at 1, the size symbol at 9, start
    // at 33 and end at 58. The literal's own closing NUL is the last of the 81 bytes, so changing
    // a name moves the later offsets and the lengths too.
    const char strtab[] = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
    const char shstrtab[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
    f.text(o.strtab, strtab, 81);
    f.text(o.shstrtab, shstrtab, 33);

    // name, type, flags, addr, offset, size, link, info, addralign, entsize
    const uint32_t shdrs[5][10] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x1b, 1, 6, load, 0x1000, size, 0, 0, 1, 0},
        {0x01, 2, 0, 0, o.symtab, 96, 3, 2, 4, 16},
        {0x09, 3, 0, 0, o.strtab, 81, 0, 0, 1, 0},
        {0x11, 3, 0, 0, o.shstrtab, 33, 0, 0, 1, 0},
    };
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 10; ++k)
            f.u32(o.shoff + 40 * i + 4 * k, shdrs[i][k]);
    return f.bytes;
}

std::vector<uint8_t> synthetic_image(uint32_t size) {
    std::vector<uint8_t> raw(size);
    // Mixing in the size gives each size its own bytes, yet the same size gives the same image on
    // every run.
    uint32_t x = 0x12345678u ^ size;
    for (auto& b : raw) {
        x = x * 1103515245u + 12345u;
        // Never zero, so a misplaced piece cannot hide among the padding.
        b = static_cast<uint8_t>((x >> 24) | 1);
    }
    return raw;
}

uint32_t le32(const std::vector<uint8_t>& f, uint32_t at) {
    // The top byte is widened before its shift because a plain byte is promoted to int, which
    // cannot hold 0x80 << 24, as in 0x8055775e.
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

TEST(BootImage, MatchesTheDerivationForEveryKindOfSize) {
    const struct { uint32_t size; const char* kind; } cases[] = {
        {hand_worked_size, "5,597,022 bytes, worked out by hand"},
        {0x2000, "a multiple of 32"},
        {0x1004, "a multiple of 4, not of 32"},
        {0x1001, "one past a multiple of 4"},
        {0x1002, "two past a multiple of 4"},
        {0x1003, "three past a multiple of 4"},
        {1, "a single byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::vector<uint8_t> raw = synthetic_image(c.size);
        const std::vector<uint8_t> got = wrap_boot_image(raw);
        const std::vector<uint8_t> want = expected_boot_image(raw);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "first difference at file offset 0x" << std::hex << i;
    }
}

TEST(BootImage, HandWorkedValuesOfA5597022ByteImage) {
    const std::vector<uint8_t> f = wrap_boot_image(synthetic_image(hand_worked_size));
    EXPECT_EQ(f.size(), 5601532u);
    EXPECT_EQ(le32(f, 32), 0x557834u);              // e_shoff
    const uint32_t symtab = 0x557760;
    EXPECT_EQ(le32(f, symtab + 3 * 16 + 4), 0x55675eu);   // _binary_loader_bin_size
    EXPECT_EQ(f[symtab + 3 * 16 + 14] | f[symtab + 3 * 16 + 15] << 8, 0xfff1);
    EXPECT_EQ(le32(f, symtab + 5 * 16 + 4), 0x8055775eu); // _binary_loader_bin_end
    EXPECT_EQ(le32(f, 0x557834 + 3 * 40 + 16), 0x5577c0u); // .strtab offset
    EXPECT_EQ(le32(f, 0x557834 + 4 * 40 + 16), 0x557811u); // .shstrtab offset
}

TEST(BootImage, SizeMultipleOfFourHasNoGapBeforeTheSymbolTable) {
    const std::vector<uint8_t> f = wrap_boot_image(synthetic_image(0x1004));
    const uint32_t shoff = le32(f, 32);
    EXPECT_EQ(le32(f, shoff + 2 * 40 + 16), 0x2004u);  // .symtab right behind the image
}

} // namespace
