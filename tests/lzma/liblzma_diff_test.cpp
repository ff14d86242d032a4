// Streams that liblzma's encoder makes from varied data, over every lc, lp,
// pb that liblzma allows: the decoder, in both shapes, gives back liblzma's
// input byte for byte, ending at the declared size or, with one byte more
// declared, at liblzma's end marker, after which no byte of the data is left.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/lzma/test_support.hpp"

namespace lzma_test {
namespace {

// Decodes `encoded` twice: with the data's exact size (the end marker is
// never reached) and with a larger one (the end marker ends the run).
void expect_round_trip(const std::vector<uint8_t>& data, const std::vector<uint8_t>& encoded, const props& p) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    const decode_outcome exact = decode(encoded, p, size);
    EXPECT_EQ(exact.result, lzma_result::ok);
    EXPECT_EQ(exact.report.written, size);
    EXPECT_TRUE(exact.out == data);
    // The end marker and the encoder's flush lie behind.
    EXPECT_LT(exact.report.in_needed, encoded.size());
    // Every probability stays within 31..2017 under the update rule.
    EXPECT_TRUE(std::all_of(exact.probs.begin(), exact.probs.end(), [](uint32_t v) { return v >= 31 && v <= 2017; }));

    const decode_outcome marked = decode(encoded, p, size + 1);
    EXPECT_EQ(marked.result, lzma_result::ok);
    EXPECT_EQ(marked.report.written, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), marked.out.begin()));
    EXPECT_EQ(marked.out.back(), untouched);
    // liblzma's flush leaves nothing behind the bytes that the end check
    // needs, and the code at 0.
    EXPECT_EQ(marked.report.in_needed, encoded.size());
    EXPECT_TRUE(marked.report.code_zero);
}

TEST(DecoderAgainstLiblzma, EveryPropertiesCombinationLiblzmaAllows) {
    for (uint32_t pb = 0; pb <= 4; ++pb) {
        for (uint32_t lc = 0; lc <= 4; ++lc) {
            for (uint32_t lp = 0; lc + lp <= 4; ++lp) {
                const props p{lc, lp, pb};
                SCOPED_TRACE(testing::Message() << "lc " << lc << " lp " << lp << " pb " << pb);
                const std::vector<uint8_t> data = make_mixed(64 * 1024, lc * 25 + lp * 5 + pb);
                expect_round_trip(data, liblzma_encode(data, p, 6), p);
            }
        }
    }
}

TEST(DecoderAgainstLiblzma, DataOfEveryKind) {
    struct data_case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const data_case cases[] = {
        {"text", make_text(256 * 1024, 1)},
        {"code", make_code(256 * 1024, 2)},
        {"zeros", std::vector<uint8_t>(256 * 1024, 0)},
        {"random", make_random(64 * 1024, 3)},
        {"mixed", make_mixed(256 * 1024, 4)},
    };
    for (const data_case& c : cases) {
        for (const props& p : {props{1, 2, 2}, props{3, 0, 2}}) {
            for (const uint32_t preset : {1u, 9u}) {
                SCOPED_TRACE(testing::Message() << c.name << ", lc " << p.lc << " lp " << p.lp << " pb " << p.pb
                                                << ", preset " << preset);
                expect_round_trip(c.data, liblzma_encode(c.data, p, preset), p);
            }
        }
    }
}

} // namespace
} // namespace lzma_test
