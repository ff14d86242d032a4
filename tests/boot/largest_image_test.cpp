// The largest boot image the layout admits boots on the board: its
// relocation copy ends right below its own source's end at the link address,
// and the largest decoder workspace (lc 8, lp 4) above it ends at the last
// byte of RAM that any image can use.
#include <gtest/gtest.h>

#include "boot/memory_map.hpp"
#include "image/builtin_loader.hpp"
#include "image/loader_link.hpp"
#include "lzma/lzma_format.hpp"
#include "tests/boot/boot_fixture.hpp"

namespace {

// The size of the loader's code and strings: the image linked without a stream.
size_t loader_code_size() {
    const link_tools tools{NORVANE_LLD, builtin_loader_script(), builtin_loader_object()};
    linked_loader probe;
    std::string why;
    EXPECT_TRUE(link_loader(tools, {}, probe, why)) << why;
    return probe.image.size();
}

TEST(LargestImage, BootsWithTheLargestWorkspaceReachingTheEndOfRam) {
    // Range-coded zeros decode, with any properties, to zero bytes: every bit
    // comes out 0, so every packet is a literal 0x00. liblzma cannot encode
    // lc 8 and lp 4, and this needs no encoder. A zero previous byte never
    // selects the last literal coder, so the workspace's last entry keeps
    // the value it was filled with.
    const std::vector<uint8_t> kernel(4096, 0);
    const size_t code = loader_code_size();
    ASSERT_GT(code, 0u);
    // Zeros the decoder never reads, too: it stops at the declared size.
    const std::vector<uint8_t> zeros(memory_map::max_image_size - code - lzma_format::header_size, 0);
    const std::vector<uint8_t> stream = with_header(lzma_format::props_byte(8, 4, 2), kernel.size(), zeros);

    const auto run = boot(boot_image_for(stream));
    ASSERT_TRUE(run.machine);
    const memory_map::layout& l = run.machine->image().layout;
    EXPECT_EQ(l.image_size, memory_map::max_image_size);
    EXPECT_EQ(memory_map::load_addr + l.relocation_length, memory_map::link_addr);
    ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
    EXPECT_EQ(run.console, on_the_wire(banner + "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n"));
    EXPECT_EQ(run.machine->read(memory_map::kernel_load_addr, kernel.size()), kernel);
    EXPECT_EQ(run.result.kernel.gpr[29], l.initial_sp);
    EXPECT_EQ(handoff_breaks(run.result), std::vector<std::string>{});
    EXPECT_EQ(l.decoder_workspace + memory_map::workspace_bytes(8, 4), memory_map::ram_end);
    EXPECT_EQ(run.machine->read_word(static_cast<uint32_t>(memory_map::ram_end) - 4), 1024u);
}

} // namespace
