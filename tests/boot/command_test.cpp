// norvane-board as a user runs it on a boot image: the firmware's registers
// and the UART timing it is given reach the loader and the kernel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "image/file_io.hpp"
#include "tests/boot/boot_fixture.hpp"
#include "tests/image/run_program.hpp"

namespace {

std::vector<uint8_t> bundled_kernel() {
    std::ifstream in(REPORT_KERNEL_BIN, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint64_t instructions_in(const std::string& summary) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(summary, m, std::regex("; ([0-9]+) instructions"))) << summary;
    return m.empty() ? 0 : std::stoull(m[1]);
}

TEST(BoardCommand, FirmwareRegistersReachTheKernel) {
    scratch_dir dir;
    std::string why;
    ASSERT_TRUE(write_file(dir / "boot.img", boot_image_for(packed(bundled_kernel())), why)) << why;
    const program_result r = run_program({NORVANE_BOARD, "--a0", "0x10", "--a1", "0x8ff00000", "--a2", "18",
                                          "--a3", "0xffffffff", dir / "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Test kernel entered: a0=00000010 a1=8ff00000 a2=00000012 a3=ffffffff sp="),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("kernel entered at 0x80001000 a0=0x00000010 a1=0x8ff00000 a2=0x00000012 a3=0xffffffff"),
              std::string::npos)
        << r.err;
}

// Every busy status read costs the loader one more turn of its wait loop.
TEST(BoardCommand, BusyReadsSlowTheConsoleDown) {
    scratch_dir dir;
    std::string why;
    ASSERT_TRUE(write_file(dir / "boot.img", boot_image_for(with_header(225, 0, {})), why)) << why;
    uint64_t counts[2];
    const char* busy[2] = {"0", "5"};
    for (int i = 0; i < 2; ++i) {
        const program_result r = run_program({NORVANE_BOARD, "--busy-reads", busy[i], dir / "boot.img"});
        EXPECT_EQ(r.status, 3) << r.err;  // the loader halts on the properties byte
        EXPECT_EQ(r.out, on_the_wire(banner + "Incorrect LZMA stream properties!\n\nSystem halted!\n"));
        counts[i] = instructions_in(r.err);
    }
    EXPECT_GT(counts[1], counts[0]);
}

// Loaded and entered at the link address, start-up moves nothing.
TEST(BoardCommand, LoadAddressAndStopPoint) {
    scratch_dir dir;
    std::string why;
    ASSERT_TRUE(write_file(dir / "boot.img", boot_image_for(packed(bundled_kernel())), why)) << why;
    const program_result r = run_program({NORVANE_BOARD, "--load-addr", "0x82000000", "--entry", "0x82000000",
                                          "--stop", "boot_main", dir / "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("boot_main entered at 0x820"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 0 cache operations"), std::string::npos) << r.err;
}

// A stream that unpacks nothing leaves the boot image's own first copy at
// the kernel entry: entered, it would boot the image again and again. The
// board says so at that first entry, with --stop kernel too.
TEST(BoardCommand, EndlessSelfBootIsReportedAtTheFirstKernelEntry) {
    scratch_dir dir;
    std::string why;
    ASSERT_TRUE(write_file(dir / "boot.img", boot_image_for(packed({})), why)) << why;
    for (const char* stop : {"none", "kernel"}) {
        SCOPED_TRACE(stop);
        const program_result r = run_program({NORVANE_BOARD, "--stop", stop, dir / "boot.img"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.out, on_the_wire(banner + "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n"));
        EXPECT_NE(r.err.find("error: the kernel entry 0x80001000 still holds the boot image as the firmware loaded "
                             "it (nothing was unpacked there): the loader would start itself again, endlessly"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
