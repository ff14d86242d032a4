// The loader's own compiled decoder over literal coders wider than liblzma
// encodes (lc + lp above 4). The board's build of the decoder is inlined and
// laid out differently from the host's, so it gets streams of its own: from
// the test-side stream writer, with every packet kind, lengths from all
// three length trees and distances that reach the direct bits.
#include <gtest/gtest.h>

#include "boot/memory_map.hpp"
#include "tests/boot/boot_fixture.hpp"
#include "tests/lzma/stream_writer.hpp"
#include "tests/lzma/test_support.hpp"

namespace {

using namespace lzma_test;

TEST(BoardDecoder, UnpacksStreamsWithWideLiteralCoders) {
    const props cases[] = {{3, 3, 2}, {8, 0, 4}, {2, 4, 0}, {8, 4, 3}};
    for (const props& p : cases) {
        SCOPED_TRACE(testing::Message() << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
        stream_writer w(p.lc, p.lp, p.pb);
        put_random_packets(w, 4000, 7 + p.lc * 5 + p.lp);
        const std::vector<uint8_t> data = w.finish();
        ASSERT_TRUE(w.valid);
        const uint32_t size = static_cast<uint32_t>(w.output.size());
        const auto run = boot(boot_image_for(alone_stream(props_byte(p), 1u << 20, size, data)));
        ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
        EXPECT_EQ(run.machine->read(memory_map::kernel_load_addr, size), w.output);
    }
}

} // namespace
