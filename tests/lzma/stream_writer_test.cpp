// The test-side stream writer against liblzma's decoder, wherever liblzma
// takes the properties (lc + lp <= 4): the writer's streams decode to the
// output it predicts, so the decoder tests can rely on it for the rest.
#include <gtest/gtest.h>

#include "tests/lzma/stream_writer.hpp"
#include "tests/lzma/test_support.hpp"

namespace lzma_test {
namespace {

const props liblzma_props[] = {
    {0, 0, 0}, {3, 0, 2}, {1, 2, 2}, {4, 0, 4}, {0, 4, 1}, {2, 2, 3}, {1, 3, 0}, {0, 0, 4},
};

TEST(StreamWriter, RandomPacketsDecodeWithLiblzmaAsPredicted) {
    for (const props& p : liblzma_props) {
        SCOPED_TRACE(testing::Message() << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
        stream_writer w(p.lc, p.lp, p.pb);
        put_random_packets(w, 4000, p.lc * 25 + p.lp * 5 + p.pb);
        ASSERT_TRUE(w.valid);
        const std::vector<uint8_t> data = w.finish();
        EXPECT_GE(data.size(), w.needed_bytes());

        std::vector<uint8_t> out;
        ASSERT_TRUE(liblzma_decode_alone(alone_stream(props_byte(p), 1u << 24, w.output.size(), data), out));
        EXPECT_EQ(out, w.output);
    }
}

TEST(StreamWriter, EndMarkerEndsAStreamOfUnknownSizeForLiblzma) {
    for (const props& p : liblzma_props) {
        SCOPED_TRACE(testing::Message() << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
        stream_writer w(p.lc, p.lp, p.pb);
        put_random_packets(w, 500, 7 + p.pb);
        w.put(end_marker(2 + p.lc * 30));
        std::vector<uint8_t> out;
        ASSERT_TRUE(liblzma_decode_alone(alone_stream(props_byte(p), 1u << 24, UINT64_MAX, w.finish()), out));
        EXPECT_EQ(out, w.output);
    }
}

TEST(StreamWriter, DistancesAtTheEdgesOfSlotsUpTo41) {
    // Distances at the edges of slots 0 to 41 (direct bits up to 15).
    stream_writer w(1, 2, 2);
    for (int i = 0; i < 300; ++i) {
        w.put(lit(static_cast<uint8_t>(i * 37)));
    }
    while (w.output.size() < (1u << 21) + 1000) {
        w.put(match(273, 1 + static_cast<uint32_t>(w.output.size() % 251)));
    }
    for (uint32_t d = 4; d <= (1u << 20); d *= 2) {
        for (const uint32_t dist : {d - 1, d, d + 1, d + d / 2, d + d / 2 - 1}) {
            w.put(match(2 + dist % 7, dist + 1));
            w.put(lit(static_cast<uint8_t>(dist)));
        }
    }
    ASSERT_TRUE(w.valid);
    std::vector<uint8_t> out;
    ASSERT_TRUE(liblzma_decode_alone(alone_stream(props_byte({1, 2, 2}), 1u << 24, w.output.size(), w.finish()), out));
    EXPECT_EQ(out, w.output);
}

} // namespace
} // namespace lzma_test
