// The header step on the loader globals, and a whole carried stream taken
// from the globals through the decoder as the loader's run does it.
#include <gtest/gtest.h>

#include <memory>

#include "boot/loader_globals.hpp"
#include "lzma/lzma_decode.hpp"
#include "lzma/lzma_format.hpp"
#include "tests/lzma/stream_writer.hpp"
#include "tests/lzma/test_support.hpp"

// The host's stand-in for the globals that the linker script places.
loader_globals_t loader_globals;

namespace lzma_test {
namespace {

struct header_outcome {
    bool accepted;
    loader_globals_t globals;
    ptrdiff_t consumed;
};

// Runs the header step over a heap copy of exactly `stream`, with globals
// as start-up and boot_main leave them.
header_outcome read_header(const std::vector<uint8_t>& stream) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), copy.get());
    loader_globals = {};
    loader_globals.stream_cursor = copy.get();
    loader_globals.stream_remaining = static_cast<uint32_t>(stream.size());
    header_outcome h;
    h.accepted = lzma_read_header();
    h.globals = loader_globals;
    h.consumed = loader_globals.stream_cursor - copy.get();
    return h;
}

TEST(HeaderStep, PropertiesSplitIntoLcLpPb) {
    struct props_case {
        uint8_t p;
        uint32_t lc, lp, pb;
    };
    const props_case cases[] = {
        {0, 0, 0, 0}, {8, 8, 0, 0}, {9, 0, 1, 0}, {44, 8, 4, 0}, {45, 0, 0, 1},
        {0x5D, 3, 0, 2}, {0x6D, 1, 2, 2}, {224, 8, 4, 4},
    };
    for (const props_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.p));
        const header_outcome h = read_header(alone_stream(c.p, 0x200000, 1000, {}));
        ASSERT_TRUE(h.accepted);
        EXPECT_EQ(h.globals.lzma_properties.lc, c.lc);
        EXPECT_EQ(h.globals.lzma_properties.lp, c.lp);
        EXPECT_EQ(h.globals.lzma_properties.pb, c.pb);
    }
    // Every accepted byte splits as p = (pb * 5 + lp) * 9 + lc.
    for (uint32_t p = 0; p < 225; ++p) {
        const header_outcome h = read_header(alone_stream(static_cast<uint8_t>(p), 0, 0, {}));
        const lzma_properties_t& s = h.globals.lzma_properties;
        ASSERT_TRUE(h.accepted);
        ASSERT_TRUE(s.lc <= 8 && s.lp <= 4 && s.pb <= 4);
        ASSERT_EQ((s.pb * 5 + s.lp) * 9 + s.lc, p);
    }
}

TEST(HeaderStep, PropertiesFrom225AreRefusedAfterAllThirteenBytes) {
    for (uint32_t p = 225; p <= 255; ++p) {
        SCOPED_TRACE(p);
        const header_outcome h = read_header(alone_stream(static_cast<uint8_t>(p), 0x200000, 10235665, {0, 1, 2}));
        EXPECT_FALSE(h.accepted);
        EXPECT_EQ(h.consumed, 13);
        EXPECT_EQ(h.globals.stream_remaining, 3u);
        EXPECT_EQ(h.globals.kernel_size, 10235665u);
        EXPECT_EQ(h.globals.lzma_properties.lc, 0u);
        EXPECT_EQ(h.globals.lzma_properties.lp, 0u);
        EXPECT_EQ(h.globals.lzma_properties.pb, 0u);
        EXPECT_EQ(h.globals.probs_base, 0u);
    }
}

TEST(HeaderStep, KernelSizeIsTheLowHalfOfTheUnpackedSize) {
    struct size_case {
        uint64_t unpacked;
        uint32_t dict_size;
        uint32_t kernel_size;
    };
    const size_case cases[] = {
        {10235665, 0x200000, 10235665},
        {0, 0, 0},
        {(1ull << 32) + 16, 1, 16},
        {1ull << 32, 0xFFFFFFFF, 0},
        {UINT64_MAX, 0x200000, 0xFFFFFFFF},
        {0x12345678, 0x00800000, 0x12345678},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.unpacked);
        // Exactly 13 bytes: a 14th read would leave the heap block.
        const header_outcome h = read_header(alone_stream(0x6D, c.dict_size, c.unpacked, {}));
        EXPECT_TRUE(h.accepted);
        EXPECT_EQ(h.globals.kernel_size, c.kernel_size);
        EXPECT_EQ(h.consumed, 13);
        EXPECT_EQ(h.globals.stream_remaining, 0u);
    }
}

TEST(HeaderStep, ThenTheDecoderFromTheGlobals) {
    // As the loader's run: properties, cursor and remaining count as the
    // header step left them.
    for (const props& p : {props{1, 2, 2}, props{3, 0, 2}, props{8, 4, 4}}) {
        stream_writer w(p.lc, p.lp, p.pb);
        put_random_packets(w, 2000, 77);
        const std::vector<uint8_t> stream =
            alone_stream(props_byte(p), 0x200000, w.output.size() + (0xABCDull << 32), w.finish());
        std::unique_ptr<uint8_t[]> copy(new uint8_t[stream.size()]);
        std::copy(stream.begin(), stream.end(), copy.get());
        loader_globals = {};
        loader_globals.stream_cursor = copy.get();
        loader_globals.stream_remaining = static_cast<uint32_t>(stream.size());
        ASSERT_TRUE(lzma_read_header());

        const loader_globals_t& g = loader_globals;
        std::vector<uint8_t> out(g.kernel_size);
        std::vector<uint32_t> probs(lzma_format::probs_entries(g.lzma_properties.lc, g.lzma_properties.lp));
        const lzma_job job = {g.stream_cursor,  g.stream_cursor + g.stream_remaining,
                              g.lzma_properties.lc, g.lzma_properties.lp, g.lzma_properties.pb,
                              g.kernel_size,    out.data(), probs.data()};
        EXPECT_EQ(lzma_decode_run(job), lzma_result::ok);
        EXPECT_TRUE(out == w.output);
    }
}

} // namespace
} // namespace lzma_test
