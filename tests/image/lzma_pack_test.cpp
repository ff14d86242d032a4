// The carried stream as the image build writes it: decodable by liblzma's
// LZMA-alone decoder and by the loader's own decoder back to the kernel, with
// the header the loader reads.
#include <gtest/gtest.h>

#include <lzma.h>

#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/lzma_pack.hpp"
#include "image/stream_header.hpp"
#include "lzma/lzma_decode.hpp"
#include "fixtures.hpp"

namespace {

// The loader's own decoder, on an output area of exactly the kernel's size.
lzma_result loader_decode(const std::vector<uint8_t>& stream, uint32_t lc, uint32_t lp, uint32_t pb,
                          std::vector<uint8_t>& out) {
    // The number of probabilities depends on lc and lp but not on pb.
    std::vector<uint32_t> probs(memory_map::workspace_entries(lc, lp));
    // The decoder starts behind the 13-byte header and gets its settings and output size from the
    // caller, so out must already have the kernel's size and the stream must hold at least 13
    // bytes.
    const lzma_job job = {stream.data() + 13, stream.data() + stream.size(), lc, lp, pb,
                          static_cast<uint32_t>(out.size()), out.data(), probs.data()};
    return lzma_decode_run(job);
}

// Each byte is widened before the shift, because shifting an int by 32 or more is undefined. The
// caller ensures that s reaches at + bytes.
uint64_t le(const std::vector<uint8_t>& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(s[at + i]) << 8 * i;
    return v;
}

TEST(LzmaPack, DecodesBackWithTheHeaderTheLoaderReads) {
    const struct { const char* name; std::vector<uint8_t> kernel; uint32_t lc, lp, pb; } cases[] = {
        {"empty kernel", {}, 1, 2, 2},
        {"one byte", {0x42}, 1, 2, 2},
        {"code-like 200 KiB", kernel_like(200 * 1024), 1, 2, 2},
        {"all zero, more than the input chunk", std::vector<uint8_t>(600 * 1024, 0), 1, 2, 2},
        {"other properties", kernel_like(5000), 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream;
        std::string why;
        ASSERT_TRUE(lzma_pack(c.kernel, c.lc, c.lp, c.pb, stream, why)) << why;
        // Stops the test before the header bytes are indexed in a stream too short to have them.
        ASSERT_GE(stream.size(), 13u);
        // For lc 1, lp 2, pb 2 this is (2 * 5 + 2) * 9 + 1 = 109, or 0x6d; for 3, 0, 0 it is 3.
        EXPECT_EQ(stream[0], (c.pb * 5 + c.lp) * 9 + c.lc);
        EXPECT_EQ(le(stream, 1, 4), 0x00200000u);
        EXPECT_EQ(le(stream, 5, 8), c.kernel.size());  // the exact size, never all ones
        lzma_ret ret;
        const std::vector<uint8_t> decoded = alone_decode(stream, ret);
        // Also proves that nothing trails the data, since alone_decode turns leftover input into
        // LZMA_DATA_ERROR.
        EXPECT_EQ(ret, LZMA_STREAM_END);
        EXPECT_EQ(decoded, c.kernel);
        // No end marker follows the last byte: the loader must still find
        // every byte its range decoder needs.
        std::vector<uint8_t> unpacked(c.kernel.size());
        EXPECT_EQ(loader_decode(stream, c.lc, c.lp, c.pb, unpacked), lzma_result::ok);
        EXPECT_EQ(unpacked, c.kernel);
    }
}

TEST(LzmaPack, CarriedSettingsGiveTheBoardsPropertiesByte) {
    std::vector<uint8_t> stream;
    std::string why;
    ASSERT_TRUE(lzma_pack(kernel_like(100), carried_lc, carried_lp, carried_pb, stream, why)) << why;
    // The byte pins down all three settings: 109 / 9 is 12 with lc 1 left over, and 12 / 5 is pb 2
    // with lp 2 left over.
    EXPECT_EQ(stream[0], 0x6d);
}

TEST(LzmaPack, RefusesSettingsTheEncoderCannotUse) {
    std::vector<uint8_t> stream;
    std::string why;
    // Each value fits the properties byte on its own, but liblzma's encoder requires lc + lp to be
    // at most 4, and this is 12.
    EXPECT_FALSE(lzma_pack(kernel_like(100), 8, 4, 4, stream, why));
    EXPECT_FALSE(why.empty());
}

TEST(LzmaPack, ReportsProgressUpToTheWholeKernel) {
    // Large enough that progress is reported at least once before the end.
    const std::vector<uint8_t> kernel = kernel_like(600 * 1024);
    std::vector<uint64_t> seen;
    std::vector<uint8_t> stream;
    std::string why;
    ASSERT_TRUE(lzma_pack(kernel, 1, 2, 2, stream, why, [&](uint64_t consumed, uint64_t total) {
        EXPECT_EQ(total, kernel.size());
        seen.push_back(consumed);
    })) << why;
    // Guards front() and back() below, which need a filled vector. Equal neighbours pass the order
    // check, so a repeated report is allowed.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), kernel.size());
    EXPECT_EQ(seen.back(), kernel.size());
}

// Puts the 13 header bytes together by hand, so the tests do not check make_stream_header against
// itself.
std::vector<uint8_t> header_bytes(uint8_t properties, uint32_t dict, uint64_t size) {
    std::vector<uint8_t> h = {properties};
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(dict >> 8 * i));
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(size >> 8 * i));
    return h;
}

TEST(StreamHeader, SplitsPropertiesAndNamesWhatNoImageMayCarry) {
    const struct {
        uint8_t properties;
        uint64_t size;
        // Whether the byte can be split at all: 224 is (4 * 5 + 4) * 9 + 8, the largest that can,
        // and 225 the first that cannot.
        bool valid;
        uint32_t lc, lp, pb;
        // Faults add up, as the last case shows with a bad byte and a bad size. A size breaking
        // both the load area and the 32-bit limit still counts once.
        size_t faults;
    } cases[] = {
        {0x6d, 10235665, true, 1, 2, 2, 0},
        {0, 0, true, 0, 0, 0, 1},                      // an empty kernel: the loader would boot itself again
        {44, 16, true, 8, 4, 0, 0},
        {45, 16, true, 0, 0, 1, 0},
        {224, 16, true, 8, 4, 4, 0},
        {225, 16, false, 0, 0, 0, 1},
        {0xff, 16, false, 0, 0, 0, 1},
        {0x6d, 33550336, true, 1, 2, 2, 0},            // exactly the load area
        {0x6d, 33550337, true, 1, 2, 2, 1},
        {0x6d, (1ull << 32) + 16, true, 1, 2, 2, 1},   // the loader would take only the low half
        {0x6d, UINT64_MAX, true, 1, 2, 2, 1},          // all ones: 0xffffffff bytes at boot
        {225, UINT64_MAX, false, 0, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "properties " << int(c.properties) << ", size " << c.size);
        stream_header h;
        std::string why;
        // Reading succeeds even for an invalid properties byte; that is reported through
        // properties_valid and the list of faults instead.
        ASSERT_TRUE(read_stream_header(header_bytes(c.properties, 0x200000, c.size), h, why)) << why;
        EXPECT_EQ(h.properties_valid, c.valid);
        // With an invalid byte the split values are left unchecked, and the zeros in the table are
        // mere fillers.
        if (c.valid) {
            EXPECT_EQ(h.lc, c.lc);
            EXPECT_EQ(h.lp, c.lp);
            EXPECT_EQ(h.pb, c.pb);
        }
        EXPECT_EQ(h.declared_size, c.size);
        EXPECT_EQ(stream_header_faults(h).size(), c.faults);
    }
}

TEST(StreamHeader, RefusesAStreamShorterThanItsHeader) {
    std::vector<uint8_t> twelve = header_bytes(0x6d, 0x200000, 100);
    // Twelve bytes remain, one short of a header, and the reason must give that length.
    twelve.pop_back();
    stream_header h;
    std::string why;
    EXPECT_FALSE(read_stream_header(twelve, h, why));
    EXPECT_NE(why.find("12 bytes"), std::string::npos) << why;
}

TEST(StreamHeader, WritesWhatItReads) {
    // The size is 0x9c2f11, three different bytes, so writing them in the wrong order would show.
    const std::vector<uint8_t> h = make_stream_header(1, 2, 2, 10235665);
    EXPECT_EQ(h, header_bytes(0x6d, 0x200000, 10235665));
}

} // namespace
