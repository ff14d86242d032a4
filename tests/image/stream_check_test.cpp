// The decode check on the carried stream: what it lets through is exactly
// what unpacks whole at boot and ends where it declares, and an early end
// marker, a cut stream, data that goes on past the declared size, bytes
// added behind the stream or other bytes than the kernel's are caught, each
// with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/stream_check.hpp"
#include "image/stream_header.hpp"
#include "fixtures.hpp"

namespace {

stream_header header_of(const std::vector<uint8_t>& stream) {
    stream_header h;
    std::string why;
    EXPECT_TRUE(read_stream_header(stream, h, why)) << why;
    return h;
}

TEST(StreamCheck, PassesStreamsThatUnpackWhole) {
    const std::vector<uint8_t> kernel = kernel_like(30000, 1);
    std::vector<uint8_t> marker = end_marker_stream(kernel);
    // The loader stops at the declared size and never reads the marker behind it.
    set_declared_size(marker, kernel.size());
    const struct { const char* name; std::vector<uint8_t> stream; } cases[] = {
        {"the carried settings", packed(kernel)},
        {"lc 0, lp 0, pb 0", packed(kernel, 0, 0, 0)},
        {"lc 0, lp 4, pb 4", packed(kernel, 0, 4, 4)},
        {"an end marker right at the declared size", marker},
        {"one byte", packed(std::vector<uint8_t>{0x42})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_TRUE(stream_unpacks_whole(c.stream, header_of(c.stream), why)) << why;
    }
    std::string why;
    EXPECT_TRUE(stream_unpacks_to(cases[0].stream, header_of(cases[0].stream), kernel, why)) << why;
    EXPECT_TRUE(stream_unpacks_to(marker, header_of(marker), kernel, why)) << why;
}

TEST(StreamCheck, RefusesWhatWouldNotUnpackWhole) {
    const std::vector<uint8_t> kernel = kernel_like(30000, 2);
    const std::vector<uint8_t> good = packed(kernel);
    std::vector<uint8_t> marker = end_marker_stream(kernel);
    auto declared = [&](uint64_t size) {
        std::vector<uint8_t> s = marker;
        set_declared_size(s, size);
        return s;
    };
    auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
    const struct { const char* name; std::vector<uint8_t> stream; const char* says; } cases[] = {
        {"end marker one byte early", declared(kernel.size() + 1), "after 30000 of the 30001 bytes"},
        {"end marker far too early", declared(kernel.size() * 3), "last 60000 bytes are missing"},
        {"no range-coded data", cut(13), "it holds 0 bytes of LZMA data"},
        {"four bytes of range-coded data", cut(17), "it holds 4 bytes of LZMA data"},
        {"only the decoder's first five bytes", cut(18), "data error"},
        {"cut in half", cut(good.size() / 2), "data error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(stream_unpacks_whole(c.stream, header_of(c.stream), why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // With the kernel to compare against, the same streams fail too.
        why.clear();
        EXPECT_FALSE(stream_unpacks_to(c.stream, header_of(c.stream), kernel, why));
        EXPECT_FALSE(why.empty());
    }
}

// What may follow the last declared byte: the range coder's last bytes,
// after an end marker or not, and nothing else. Real streams: the image
// build's (no end marker) and liblzma's LZMA-alone encoder's (an end
// marker), with the declared size or the data's tail changed.
TEST(StreamCheck, AcceptsOnlyWhatAWellFormedStreamCarriesBehindItsLastByte) {
    const std::vector<uint8_t> kernel = kernel_like(30000, 4);
    const std::vector<uint8_t> tool = packed(kernel);
    std::vector<uint8_t> marker = end_marker_stream(kernel);
    set_declared_size(marker, kernel.size());
    auto declared = [](std::vector<uint8_t> s, uint64_t size) {
        set_declared_size(s, size);
        return s;
    };
    auto followed_by = [](std::vector<uint8_t> s, std::vector<uint8_t> extra) {
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    const std::string tool_size = std::to_string(tool.size()), marker_size = std::to_string(marker.size());
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
        std::string says;  // empty: accepted
    } cases[] = {
        {"the image build's stream", tool, ""},
        {"liblzma's end marker behind the last byte", marker, ""},
        {"the image build's stream declaring one byte less", declared(tool, kernel.size() - 1),
         "declares 29999 bytes, but its data goes on past them"},
        {"liblzma's stream declaring one byte less", declared(marker, kernel.size() - 1),
         "declares 29999 bytes, but its data goes on past them"},
        {"liblzma's stream declaring a third", declared(marker, kernel.size() / 3),
         "declares 10000 bytes, but its data goes on past them"},
        {"garbage behind the image build's stream", followed_by(tool, {'j', 'u', 'n', 'k'}),
         "ends (without an end marker) after the 30000 bytes it declares, and 4 more bytes follow"},
        {"one zero byte of padding behind the image build's stream", followed_by(tool, {0}),
         "and 1 more bytes follow that belong to no LZMA stream (xz -d calls it corrupt): carry only the stream, "
         "the first " + tool_size + " bytes"},
        // Zero bits decode without input: zeros behind a whole stream code
        // zero bytes more, and a stream that declares too few reads the same.
        {"zero padding behind the image build's stream", followed_by(tool, std::vector<uint8_t>(573, 0)),
         "but the 573 bytes behind that decode on as more data (xz -d calls it corrupt): if they were added behind "
         "the stream (padding), carry only the stream, the first " + tool_size + " bytes"},
        {"0xff padding behind liblzma's stream", followed_by(marker, std::vector<uint8_t>(64, 0xff)),
         "ends with an end marker after the 30000 bytes it declares, and 64 more bytes follow"},
        {"a second stream behind liblzma's", followed_by(marker, marker),
         "and " + marker_size + " more bytes follow that belong to no LZMA stream (xz -d calls it corrupt): carry "
         "only the stream, the first " + marker_size + " bytes"},
        {"liblzma's stream without its last byte", std::vector<uint8_t>(marker.begin(), marker.end() - 1),
         "bytes the stream declares neither ends the stream there as an encoder does nor decodes to an end "
         "marker: the stream is cut short or damaged"},
        // The end marker and the flush behind it take this stream's last six
        // bytes: without them, the data ends at the byte the run at the
        // declared size needs, but with a code other than 0, where xz -d
        // finds an unexpected end.
        {"liblzma's stream without its last six bytes", std::vector<uint8_t>(marker.begin(), marker.end() - 6),
         "bytes the stream declares neither ends the stream there as an encoder does nor decodes to an end "
         "marker: the stream is cut short or damaged"},
        {"the image build's stream without its last byte", std::vector<uint8_t>(tool.begin(), tool.end() - 1),
         "the stream is cut short or damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const bool whole = stream_unpacks_whole(c.stream, header_of(c.stream), why);
        EXPECT_EQ(whole, c.says.empty()) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // Compared with the kernel, bytes behind the stream are refused alike.
    std::string why;
    EXPECT_TRUE(stream_unpacks_to(marker, header_of(marker), kernel, why)) << why;
    const std::vector<uint8_t> padded = followed_by(tool, {0xff, 0xff});
    EXPECT_FALSE(stream_unpacks_to(padded, header_of(padded), kernel, why));
    EXPECT_NE(why.find("and 2 more bytes follow"), std::string::npos) << why;
}

std::vector<uint8_t> report_kernel_prefix(size_t size) {
    static const std::vector<uint8_t> kernel = slurp(REPORT_KERNEL_BIN);
    EXPECT_GE(kernel.size(), size);
    return {kernel.begin(), kernel.begin() + static_cast<ptrdiff_t>(std::min(size, kernel.size()))};
}

bool says(const std::string& why, const char* what) { return why.find(what) != std::string::npos; }

// The image build's stream for a prefix of the bundled kernel, declaring a
// byte less: at the declared size the run ends with the code at 0 and a
// byte left over, just as a whole stream with a byte added behind it does
// (the first bytes alone are a stream of the shorter kernel that passes).
// The data codes the byte more, and the check says so beside the advice to
// carry only the first bytes, which would boot a cut kernel if taken alone.
TEST(StreamCheck, DataThatCodesMoreIsNotTakenForBytesAddedBehind) {
    for (const size_t size : {150, 300, 399}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> kernel = report_kernel_prefix(size);
        std::vector<uint8_t> stream = packed(kernel);
        set_declared_size(stream, size - 1);
        std::string why;
        EXPECT_FALSE(stream_unpacks_whole(stream, header_of(stream), why));
        // Both readings are told: bytes added behind, or a header that declares too few.
        EXPECT_TRUE(says(why, ("could end (without an end marker) after the " + std::to_string(size - 1) +
                               " bytes it declares, but the 1 bytes behind that decode on as more data").c_str()))
            << why;
        EXPECT_TRUE(says(why, "if the header declares fewer bytes than the data codes, the loader would start a "
                              "cut kernel")) << why;
        const std::vector<uint8_t> first(stream.begin(), stream.end() - 1);
        EXPECT_TRUE(stream_unpacks_whole(first, header_of(first), why)) << why;
    }
}

// Streams of every size of the bundled kernel's prefixes, the image build's
// and liblzma's (an end marker behind the data), each with the declared size
// exact, too small and too large, with bytes added behind and cut short.
// What the check accepts, liblzma's decoder unpacks whole to the same
// kernel; and each refusal names the fault.
TEST(StreamCheck, JudgesEveryChangeOfManyStreamsAsItIs) {
    enum class verdict { accepted, goes_on, trailing, early_end, cut_or_damaged };
    auto judge = [](const std::vector<uint8_t>& stream, std::string& why) {
        why.clear();
        if (stream_unpacks_whole(stream, header_of(stream), why))
            return verdict::accepted;
        if (says(why, "but its data goes on past them") || says(why, "decode on as more data"))
            return verdict::goes_on;
        if (says(why, "more bytes follow that belong to no LZMA stream"))
            return verdict::trailing;
        if (says(why, "the stream ends (an end marker) after"))
            return verdict::early_end;
        EXPECT_TRUE(says(why, "cut short")) << why;
        return verdict::cut_or_damaged;
    };
    const size_t largest = slurp(REPORT_KERNEL_BIN).size();
    for (size_t size = 1; size <= largest; ++size) {
        const std::vector<uint8_t> kernel = report_kernel_prefix(size);
        for (const bool marker : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << (marker ? "liblzma's stream" : "the image build's"));
            std::vector<uint8_t> exact = marker ? end_marker_stream(kernel) : packed(kernel);
            set_declared_size(exact, size);
            std::string why;
            // What passes must be what liblzma unpacks whole, to the kernel as far as both go.
            auto passes = [&](const std::vector<uint8_t>& stream) {
                if (judge(stream, why) != verdict::accepted)
                    return false;
                lzma_ret ret;
                const std::vector<uint8_t> out = alone_decode(stream, ret);
                EXPECT_EQ(ret, LZMA_STREAM_END);
                const size_t common = std::min(out.size(), kernel.size());
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + common, kernel.begin()));
                return true;
            };
            ASSERT_TRUE(passes(exact)) << why;
            EXPECT_TRUE(stream_unpacks_to(exact, header_of(exact), kernel, why)) << why;
            for (const size_t fewer : {1, 2, 100}) {
                if (fewer >= size)
                    continue;
                std::vector<uint8_t> stream = exact;
                set_declared_size(stream, size - fewer);
                // Only the stream that the image build writes for the shorter
                // kernel, byte for byte, may pass: none can tell the two apart.
                if (passes(stream)) {
                    const std::vector<uint8_t> shorter = packed(report_kernel_prefix(size - fewer));
                    EXPECT_TRUE(!marker && stream == shorter) << fewer << " fewer";
                } else {
                    EXPECT_EQ(judge(stream, why), verdict::goes_on) << fewer << " fewer: " << why;
                }
            }
            std::vector<uint8_t> more = exact;
            set_declared_size(more, size + 1);
            // Without an end marker, the data may well code a zero byte more.
            if (!passes(more)) {
                EXPECT_EQ(judge(more, why), marker ? verdict::early_end : verdict::cut_or_damaged) << why;
            }
            for (const size_t extra : {1, 5, 64}) {
                std::vector<uint8_t> stream = exact;
                for (size_t i = 0; i < extra; ++i)
                    stream.push_back(static_cast<uint8_t>(0x5a + 3 * i));
                ASSERT_EQ(judge(stream, why), verdict::trailing) << extra << " bytes behind: " << why;
                // The stream that the message names is the whole one.
                const size_t at = why.find("carry only the stream, the first ");
                ASSERT_NE(at, std::string::npos) << why;
                const size_t carried = std::stoul(why.substr(at + 33));
                EXPECT_EQ(carried, exact.size());
            }
            for (size_t cut = 1; cut <= 6 && cut < exact.size() - 13; ++cut) {
                const std::vector<uint8_t> stream(exact.begin(), exact.end() - static_cast<ptrdiff_t>(cut));
                EXPECT_EQ(judge(stream, why), verdict::cut_or_damaged) << cut << " bytes cut: " << why;
            }
        }
    }
}

TEST(StreamCheck, ComparesWithTheKernelByteForByte) {
    const std::vector<uint8_t> kernel = kernel_like(30000, 3);
    std::vector<uint8_t> other = kernel;
    other[12345] ^= 0x40;
    const std::vector<uint8_t> stream = packed(other);
    std::string why;
    ASSERT_TRUE(stream_unpacks_whole(stream, header_of(stream), why)) << why;
    EXPECT_FALSE(stream_unpacks_to(stream, header_of(stream), kernel, why));
    EXPECT_NE(why.find("from offset 12345"), std::string::npos) << why;
    // An early end marker leaves bytes unwritten that could not match the kernel.
    std::vector<uint8_t> marker = end_marker_stream(std::vector<uint8_t>(kernel.begin(), kernel.end() - 10));
    set_declared_size(marker, kernel.size());
    EXPECT_FALSE(stream_unpacks_to(marker, header_of(marker), kernel, why));
    EXPECT_NE(why.find("from offset 29990"), std::string::npos) << why;
}

} // namespace
