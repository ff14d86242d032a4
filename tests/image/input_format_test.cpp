// Inputs recognised by their documented magic numbers, and near misses and
// raw code that must not be taken for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/input_format.hpp"
#include "image/lzma_pack.hpp"
#include "fixtures.hpp"

namespace {

std::vector<uint8_t> with_tail(std::vector<uint8_t> head, size_t size = 64) {
    // The filler is not zero, so it cannot pass for a zero byte that a signature requires. A head
    // longer than size would be cut.
    head.resize(size, 0x11);
    return head;
}

// An LZMA-alone header: properties, dictionary size, declared size, then a
// first byte of range-coded data.
std::vector<uint8_t> alone_header(uint8_t properties, uint32_t dict, uint64_t size, uint8_t first_data) {
    // One property byte, four of dictionary size and eight of declared size make 13 header bytes,
    // with first_data at offset 13. Both numbers are little-endian: a dictionary of 3u << 20 is
    // stored as 00 00 30 00.
    std::vector<uint8_t> h = {properties};
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(dict >> 8 * i));
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(size >> 8 * i));
    h.push_back(first_data);
    return with_tail(h);
}

TEST(InputFormat, RecognisesDocumentedSignaturesOnly) {
    std::vector<uint8_t> carried;
    std::string why;
    ASSERT_TRUE(lzma_pack(std::vector<uint8_t>(5000, 7), carried_lc, carried_lp, carried_pb, carried, why)) << why;
    // The near misses sit just past a rule. A property byte is (pb * 5 + lp) * 9 + lc, at most (4
    // * 5 + 4) * 9 + 8 = 224, so 225 is the first impossible one, while 0x5d is lc 3, lp 0, pb 2.
    // A dictionary of 5 MiB lies between the permitted 4 and 6 MiB. The header without data is cut
    // to exactly 13 bytes, so its first data byte is absent.
    const struct { const char* name; std::vector<uint8_t> data; input_format format; } cases[] = {
        {"ELF", with_tail({0x7f, 'E', 'L', 'F', 1, 1, 1}), input_format::elf},
        {"uImage", with_tail({0x27, 0x05, 0x19, 0x56}), input_format::uimage},
        {"gzip", with_tail({0x1f, 0x8b, 0x08}), input_format::gzip},
        {"xz", with_tail({0xfd, '7', 'z', 'X', 'Z', 0x00}), input_format::xz},
        {"zstd", with_tail({0x28, 0xb5, 0x2f, 0xfd}), input_format::zstd},
        {"the image build's own stream", carried, input_format::lzma_alone},
        {"xz --format=lzma", end_marker_stream(std::vector<uint8_t>(5000, 7)), input_format::lzma_alone},
        {"LZMA-alone, a 3 MiB dictionary", alone_header(0x5d, 3u << 20, 100, 0), input_format::lzma_alone},
        // Near misses.
        {"ELF magic cut short", {0x7f, 'E', 'L'}, input_format::other},
        {"ELF with one byte wrong", with_tail({0x7f, 'E', 'L', 'X'}), input_format::other},
        {"uImage magic little-endian", with_tail({0x56, 0x19, 0x05, 0x27}), input_format::other},
        {"xz magic without its zero", with_tail({0xfd, '7', 'z', 'X', 'Z', 0x01}), input_format::other},
        {"LZMA-alone, properties 225", alone_header(225, 1u << 20, 100, 0), input_format::other},
        {"LZMA-alone, dictionary not 2^n or 3 * 2^n", alone_header(0x5d, 5u << 20, 100, 0), input_format::other},
        {"LZMA-alone, dictionary below 4 KiB", alone_header(0x5d, 2048, 100, 0), input_format::other},
        {"LZMA-alone, size of 256 GiB", alone_header(0x5d, 1u << 20, uint64_t{1} << 38, 0), input_format::other},
        {"LZMA-alone, first data byte not 0", alone_header(0x5d, 1u << 20, 100, 1), input_format::other},
        {"LZMA-alone header without data", std::vector<uint8_t>(carried.begin(), carried.begin() + 13),
         input_format::other},
        // MIPS code as a raw kernel starts: addiu sp, sw ra, lui, ori.
        {"MIPS code", with_tail({0xe0, 0xff, 0xbd, 0x27, 0x1c, 0x00, 0xbf, 0xaf, 0x00, 0x80, 0x04, 0x3c, 0x00, 0x00}),
         input_format::other},
        {"zeros", std::vector<uint8_t>(64, 0), input_format::other},
        {"empty", {}, input_format::other},
    };
    for (const auto& c : cases) {
        // The trace adds the case name to a failure, and EXPECT_EQ lets the remaining cases run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recognise_input(c.data), c.format);
    }
}

TEST(InputFormat, ReadsTheUimagePayloadCompression) {
    std::vector<uint8_t> header = with_tail({0x27, 0x05, 0x19, 0x56});
    const struct { uint8_t comp; const char* name; } cases[] = {
        {0, "none"}, {1, "gzip"}, {3, "lzma"}, {6, "zstd"}, {7, nullptr}, {0xff, nullptr},
    };
    for (const auto& c : cases) {
        // Byte 31 is the compression field of the uImage header; the rest of the header stays the
        // same from case to case.
        header[31] = c.comp;
        const char* got = uimage_payload_compression(header);
        // EXPECT_STREQ accepts null pointers and treats null as equal only to null, so the unknown
        // codes 7 and 0xff must give null and not an empty string.
        EXPECT_STREQ(got, c.name) << "ih_comp " << int(c.comp);
    }
    header.resize(63);
    EXPECT_EQ(uimage_payload_compression(header), nullptr);
}

} // namespace
