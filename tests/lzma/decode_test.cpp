// The decoder, in both shapes, on streams stated as packets: the packet kinds and their data
// errors, the end at the declared size or at an end marker, the set-up and
// rc_init, streams cut at every length, and properties beyond liblzma's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "boot/memory_map.hpp"
#include "lzma/lzma_format.hpp"
#include "tests/lzma/stream_writer.hpp"
#include "tests/lzma/test_support.hpp"

namespace lzma_test {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The properties select which probabilities code each bit, so the decoder must be given the same p
// as the writer here, or it reads different packets.
std::vector<uint8_t> encode(const props& p, const std::vector<packet>& packets) {
    stream_writer w(p.lc, p.lp, p.pb);
    w.put(packets);
    return w.finish();
}

// ---- packets ---------------------------------------------------------------

struct packet_case {
    const char* name;
    std::vector<packet> packets;
    uint32_t kernel_size;
    lzma_result result;
    std::string written;  // the bytes written; the rest stays untouched
    uint32_t cut_off = 0; // bytes of the last copy beyond the declared size
};

const packet_case packet_cases[] = {
    {"end marker first", {end_marker()}, 1000, lzma_result::ok, ""},
    {"end marker after six literals", {lit('a'), lit('b'), lit('c'), lit('d'), lit('e'), lit('f'), end_marker()},
     1000, lzma_result::ok, "abcdef"},
    {"declared size before the end marker", {lit('a'), lit('b'), lit('c'), lit('d'), lit('e'), lit('f'), end_marker()},
     6, lzma_result::ok, "abcdef"},
    {"nothing decoded at size 0", {lit('a'), lit('b')}, 0, lzma_result::ok, ""},
    {"match back to the first byte", {lit('a'), lit('b'), lit('c'), lit('d'), match(6, 4)}, 10, lzma_result::ok,
     "abcdabcdab"},
    {"match one byte before the output", {lit('a'), lit('b'), lit('c'), lit('d'), match(6, 5), lit('x')}, 10,
     lzma_result::data_error, "abcd"},
    {"copy cut at the declared size", {lit('a'), lit('b'), lit('c'), lit('d'), match(20, 1), lit('x')}, 10,
     lzma_result::ok, "abcddddddd", 14},
    {"copy one byte longer than what remains", {lit('a'), lit('b'), lit('c'), lit('d'), match(7, 1)}, 10,
     lzma_result::ok, "abcddddddd", 1},
    {"copy ending at the declared size", {lit('a'), lit('b'), lit('c'), lit('d'), match(6, 1)}, 10, lzma_result::ok,
     "abcddddddd"},
    {"longest match", {lit('z'), match(273, 1)}, 300, lzma_result::data_error, std::string(274, 'z')},
    {"long rep cut at the declared size", {lit('x'), long_rep(2, 100)}, 50, lzma_result::ok, std::string(50, 'x'), 51},
    {"short rep first", {short_rep(), lit('a')}, 4, lzma_result::data_error, ""},
    {"short reps after a literal", {lit('x'), short_rep(), short_rep()}, 3, lzma_result::ok, "xxx"},
    {"long rep 0 first", {long_rep(0, 2), lit('a')}, 4, lzma_result::data_error, ""},
    {"long rep 1 first", {long_rep(1, 2), lit('a')}, 4, lzma_result::data_error, ""},
    {"long rep 2 first", {long_rep(2, 2), lit('a')}, 4, lzma_result::data_error, ""},
    {"long rep 3 first", {long_rep(3, 2), lit('a')}, 4, lzma_result::data_error, ""},
    {"long rep 0 after a literal", {lit('x'), long_rep(0, 3)}, 4, lzma_result::ok, "xxxx"},
    {"long rep 1 after a literal", {lit('x'), long_rep(1, 3)}, 4, lzma_result::ok, "xxxx"},
    {"long rep 2 after a literal", {lit('x'), long_rep(2, 3)}, 4, lzma_result::ok, "xxxx"},
    {"long rep 3 after a literal", {lit('x'), long_rep(3, 3)}, 4, lzma_result::ok, "xxxx"},
    {"long rep 1 brings back an older distance",
     {lit('a'), lit('b'), lit('c'), lit('d'), match(2, 4), match(2, 1), long_rep(1, 3), end_marker()}, 100,
     lzma_result::ok, "abcdabbbabb"},
    {"matched literals after a match and a short rep",
     {lit('p'), lit('q'), match(2, 2), lit('q'), short_rep(), lit('p'), end_marker()}, 100, lzma_result::ok,
     "pqpqqqp"},
};

TEST(DecoderPackets, KindsEndsAndDataErrors) {
    for (const props& p : {props{0, 0, 0}, props{1, 2, 2}, props{8, 4, 4}}) {
        for (const packet_case& c : packet_cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
            const decode_outcome o = decode(encode(p, c.packets), p, c.kernel_size);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.report.written, c.written.size());
            EXPECT_EQ(o.report.cut_off, c.cut_off);
            std::vector<uint8_t> expected = bytes_of(c.written);
            expected.resize(c.kernel_size, untouched);
            EXPECT_EQ(o.out, expected);
        }
    }
}

TEST(DecoderPackets, RandomStreamsForEveryKindOfProperties) {
    // lc up to 8, lp up to 4, lc + lp up to 12: beyond what liblzma decodes.
    const props cases[] = {{0, 0, 0}, {8, 0, 0}, {0, 4, 0}, {8, 4, 4}, {5, 3, 1}, {4, 4, 2}, {7, 1, 3}, {2, 3, 4}};
    for (const props& p : cases) {
        SCOPED_TRACE(testing::Message() << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
        stream_writer w(p.lc, p.lp, p.pb);
        // 0xFF literals first, so that with lc 8 and lp 4 the last literal
        // coder (index 4095, ending at the workspace's last entry) is used.
        for (int i = 0; i < 32; ++i) {
            // With lp 4 the coder index takes the low four position bits and, with lc 8, the whole
            // previous byte: the literal at position 15 after a 0xFF uses (15 << 8) + 255 = 4095.
            w.put(lit(0xFF));
        }
        // The last argument differs for each set of properties, from 100 for all zeros to 324 for
        // lc 8, lp 4, pb 4.
        put_random_packets(w, 3000, 100 + p.lc * 25 + p.lp * 5 + p.pb);
        // The writer's own output is the expected result below, so the comparison means something
        // only for a valid packet sequence.
        ASSERT_TRUE(w.valid);
        const decode_outcome o = decode(w.finish(), p, static_cast<uint32_t>(w.output.size()));
        EXPECT_EQ(o.result, lzma_result::ok);
        EXPECT_TRUE(o.out == w.output);
    }
}

// ---- set-up and rc_init ------------------------------------------------------

TEST(DecoderSetUp, SizeBeyondTheKernelAreaIsRefusedBeforeAnythingIsWritten) {
    const props p{1, 2, 2};
    const std::vector<uint8_t> data = encode(p, {lit('a'), lit('b'), end_marker()});
    const uint32_t area = memory_map::kernel_area_size;
    for (const decoder_shape& shape : decoder_shapes) {
        for (const uint32_t size : {area + 1, 0x80000000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << shape.name << ", size " << size);
            std::vector<uint8_t> out(16, untouched);
            std::vector<uint32_t> probs(lzma_format::probs_entries(p.lc, p.lp), 0xDEADBEEF);
            const lzma_job job = {data.data(), data.data() + data.size(), p.lc, p.lp, p.pb, size, out.data(),
                                  probs.data()};
            lzma_run_report report{99, 99, true, 99};
            EXPECT_EQ(shape.run(job, report), lzma_result::data_error);
            EXPECT_EQ(report.written, 0u);
            EXPECT_EQ(report.in_needed, 0u);
            EXPECT_EQ(report.cut_off, 0u);
            EXPECT_FALSE(report.code_zero);
            EXPECT_EQ(out, std::vector<uint8_t>(16, untouched));
            EXPECT_EQ(probs, std::vector<uint32_t>(probs.size(), 0xDEADBEEF));
        }
    }
    // The whole area is still allowed.
    const decode_outcome o = decode(data, p, area);
    EXPECT_EQ(o.result, lzma_result::ok);
    EXPECT_EQ(o.out[1], 'b');
    EXPECT_EQ(o.out[2], untouched);
}

TEST(DecoderSetUp, FillsExactlyTheWorkspaceWith1024) {
    const std::vector<uint8_t> five(5, 0);
    for (const decoder_shape& shape : decoder_shapes) {
        for (const props& p : {props{0, 0, 0}, props{1, 2, 2}, props{3, 0, 2}, props{8, 4, 4}}) {
            SCOPED_TRACE(testing::Message() << shape.name << ", lc " << p.lc << " lp " << p.lp);
            const uint32_t count = 1846 + (768u << (p.lc + p.lp));
            std::vector<uint32_t> probs(count + 8, 7);
            uint8_t out = untouched;
            const lzma_job job = {five.data(), five.data() + 5, p.lc, p.lp, p.pb, 0, &out, probs.data()};
            lzma_run_report report;
            EXPECT_EQ(shape.run(job, report), lzma_result::ok);
            EXPECT_EQ(std::count(probs.begin(), probs.begin() + count, 1024u), count);
            EXPECT_EQ(std::count(probs.begin() + count, probs.end(), 7u), 8);
            EXPECT_EQ(out, untouched);
        }
    }
}

TEST(DecoderSetUp, RcInitNeedsFiveBytesAndTestsNone) {
    struct rc_case {
        std::vector<uint8_t> data;
        uint32_t kernel_size;
        lzma_result result;
    };
    const rc_case cases[] = {
        {{}, 0, lzma_result::data_error},
        {{0}, 0, lzma_result::data_error},
        {{0, 0, 0, 0}, 0, lzma_result::data_error},
        {{0, 0, 0, 0}, 10, lzma_result::data_error},
        {{0, 0, 0, 0, 0}, 0, lzma_result::ok},
        {{0xA5, 1, 2, 3, 4}, 0, lzma_result::ok},          // the first byte is not tested
        {{0, 0xFF, 0xFF, 0xFF, 0xFF}, 0, lzma_result::ok},  // code 0xFFFFFFFF is not refused
        {{0, 0, 0, 0, 0, 0x55, 0x55}, 0, lzma_result::ok},  // bytes behind are ignored
    };
    for (const rc_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data.size() << " bytes, size " << c.kernel_size);
        const decode_outcome o = decode(c.data, {1, 2, 2}, c.kernel_size);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, std::vector<uint8_t>(c.kernel_size, untouched));
        // Five bytes, whatever the data holds; with size 0 the range stays full.
        EXPECT_EQ(o.report.in_needed, 5u);
    }
}

// rc_init takes all five bytes. The range starts near 2^32 and each bit at probability one half
// roughly halves it, so after about eight bits it is down to 2^24 and another byte is wanted. A
// literal takes nine bits, one for the packet kind and eight for the byte, so at most one can come
// out.
TEST(DecoderSetUp, FiveBytesForANonEmptyKernelRunOutWithinOneByte) {
    for (const uint8_t b : {0x00, 0x3C, 0x80, 0xFF}) {
        const decode_outcome o = decode({0, b, b, b, b}, {1, 2, 2}, 100);
        EXPECT_EQ(o.result, lzma_result::data_error);
        // Index 0 is left out of the count because the first byte may or may not have been
        // written.
        EXPECT_EQ(std::count(o.out.begin() + 1, o.out.end(), untouched), 99);
    }
}

TEST(DecoderSetUp, FirstByteOfTheRangeCodedDataIsIgnored) {
    const props p{1, 2, 2};
    stream_writer w(p.lc, p.lp, p.pb);
    put_random_packets(w, 400, 5);
    std::vector<uint8_t> data = w.finish();
    // An LZMA range encoder starts its output with a zero byte; checking that makes sure each
    // value below really changes the stream.
    ASSERT_EQ(data[0], 0);
    for (const uint8_t first : {0x01, 0x80, 0xFF}) {
        data[0] = first;
        const decode_outcome o = decode(data, p, static_cast<uint32_t>(w.output.size()));
        EXPECT_EQ(o.result, lzma_result::ok);
        EXPECT_TRUE(o.out == w.output);
    }
}

// ---- input cut short -----------------------------------------------------------

// For every cut length: a data error below the bytes the stream needs, ok
// from there on, and never a byte written that the stream does not hold.
// The report gives the bytes written and, for a cut stream, one input byte
// more than it holds (five at least, for rc_init).
// The declared size is the packets' output plus `extra` (negative: the end
// falls inside the last copy; positive: an end marker ends the stream).
void expect_cuts_behave(const props& p, const std::vector<packet>& packets, int extra) {
    stream_writer w(p.lc, p.lp, p.pb);
    w.put(packets);
    const uint32_t kernel_size = static_cast<uint32_t>(static_cast<int>(w.output.size()) + extra);
    const std::vector<uint8_t> data = w.finish();
    const uint32_t needed = w.needed_bytes();
    ASSERT_LE(needed, data.size());
    for (size_t length = 0; length <= data.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut at " << length << " of " << data.size() << ", needs " << needed);
        const decode_outcome o = decode(data, p, kernel_size, length);
        ASSERT_EQ(o.result, length < needed ? lzma_result::data_error : lzma_result::ok);
        ASSERT_TRUE(written_prefix_of(o.out, w.output));
        ASSERT_EQ(o.report.in_needed, length < needed ? std::max<size_t>(length + 1, 5) : needed);
        ASSERT_LE(o.report.written, std::min<size_t>(kernel_size, w.output.size()));
        ASSERT_TRUE(std::equal(o.out.begin(), o.out.begin() + o.report.written, w.output.begin()));
        ASSERT_TRUE(std::all_of(o.out.begin() + o.report.written, o.out.end(), [](uint8_t b) { return b == untouched; }));
        if (o.result == lzma_result::ok) {
            const size_t produced = std::min<size_t>(kernel_size, w.output.size());
            ASSERT_EQ(o.report.written, produced);
            // The writer's flush ends the data where the run stops.
            ASSERT_TRUE(o.report.code_zero);
            ASSERT_TRUE(std::equal(w.output.begin(), w.output.begin() + produced, o.out.begin()));
        }
    }
}

TEST(DecoderCuts, EveryLengthOfRangeCodedData) {
    std::vector<packet> text;
    for (const char ch : std::string("an input cut at every length of its range-coded data")) {
        text.push_back(lit(static_cast<uint8_t>(ch)));
    }
    std::vector<packet> mixed = text;
    // The distances stay within what is already written: 52 characters of text come before the
    // match at distance 30. The long reps then resolve through the remembered distances: rep 1 and
    // rep 3 give 1, rep 2 brings back 30, and after the match at distance 100 rep 0 gives 100.
    for (const packet& q : {match(40, 30), short_rep(), lit('!'), long_rep(1, 17), long_rep(3, 200), long_rep(2, 5),
                            match(3, 100), lit('?'), long_rep(0, 9)}) {
        mixed.push_back(q);
    }
    std::vector<packet> marked = mixed;
    marked.push_back(end_marker());

    expect_cuts_behave({1, 2, 2}, text, 0);
    // The last packet copies 9 bytes, so ending 3 bytes early still falls inside it and every
    // packet has to be decoded.
    expect_cuts_behave({0, 0, 0}, mixed, -3);
    // With 100 bytes more declared than the packets produce, only the end marker can end the run
    // with ok.
    expect_cuts_behave({3, 0, 2}, marked, 100);
    expect_cuts_behave({8, 4, 4}, marked, 100);
}

TEST(DecoderCuts, EndCheckWantsTheByteThatTheNextNormalisationWouldRead) {
    // Among short streams, find ones whose last bit leaves the range below
    // 2^24 (the end check then wants one more byte, which it never reads)
    // and ones whose last bit does not.
    const props p{1, 2, 2};
    for (const bool with_marker : {false, true}) {
        // Indexed by wants_byte; the search goes on until one stream of each kind has been tried.
        bool seen[2] = {false, false};
        for (uint32_t n = 1; n < 200 && !(seen[0] && seen[1]); ++n) {
            stream_writer w(p.lc, p.lp, p.pb);
            for (uint32_t i = 0; i < n; ++i) {
                // Mixing n into the values makes each stream differ from its first byte on, not
                // only in length.
                w.put(lit(static_cast<uint8_t>(i * 7 + n)));
            }
            if (with_marker) {
                w.put(end_marker());
            }
            const std::vector<uint8_t> data = w.finish();
            const uint32_t needed = w.needed_bytes();
            const bool wants_byte = w.rc.last_bit_shifted;
            if (seen[wants_byte]) {
                continue;
            }
            seen[wants_byte] = true;
            SCOPED_TRACE(testing::Message() << n << " literals, end marker " << with_marker << ", range below 2^24 "
                                            << wants_byte);
            // The marker is reached only if the declared size lies beyond the literals.
            const uint32_t size = with_marker ? n + 50 : n;
            EXPECT_EQ(decode(data, p, size, needed).result, lzma_result::ok);
            // Together with the run above this pins the limit exactly: needed bytes pass, one
            // fewer fails.
            const decode_outcome short_by_one = decode(data, p, size, needed - 1);
            EXPECT_EQ(short_by_one.result, lzma_result::data_error);
            // In the other case the missing byte is one that decoding itself reads, so the output
            // may be incomplete and only the result is checked.
            if (wants_byte) {
                // Every byte is out: only the end check failed.
                EXPECT_TRUE(std::equal(w.output.begin(), w.output.end(), short_by_one.out.begin()));
            }
        }
        // Without this, a search that never met one of the two kinds would pass without having
        // tested it.
        EXPECT_TRUE(seen[0] && seen[1]);
    }
}

} // namespace
} // namespace lzma_test
