// The boot sequence end to end on the emulated board: the console of each
// way a boot can end, the firmware's arguments reaching the kernel, and the
// UART handshake as the device sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "tests/boot/boot_fixture.hpp"

namespace {

const std::string decompressing = "Decompressing kernel... ";
// Written with bare line feeds, like banner; on_the_wire must be applied once to the joined text,
// as a second pass would add a second carriage return.
const std::string started = "done!\nStarting kernel at 80001000...\n\n";
const std::string data_error = "failed, data error!\n\nSystem halted!\n";

size_t loader_cache_ops(const board::run_result& r) {
    size_t n = 0;
    for (const auto& op : r.cache_ops) {
        n += op.when == board::phase::boot_main;
    }
    return n;
}

TEST(BootSequence, ConsoleOfEachEnd) {
    const auto kernel = sample_kernel(3000, 1);
    const auto good = packed(kernel);
    // The range-coded part alone, so the cases below can put a different 13-byte header before the
    // same data; it points into good, which must outlive it.
    const std::span<const uint8_t> coded(good.begin() + 13, good.end());

    // A properties byte is (pb * 5 + lp) * 9 + lc, so 0x6d = 109 = (2 * 5 + 2) * 9 + 1 means lc 1,
    // lp 2, pb 2, and 225 is one more than the largest legal byte, (4 * 5 + 4) * 9 + 8 = 224. That
    // byte is refused before the decompressing message; the two oversized declarations are refused
    // after it, but before any store to the kernel area.
    struct end_case {
        const char* name;
        std::vector<uint8_t> stream;
        std::string console;
        board::run_end end;
        // Among the failures only the truncated stream decodes some bytes before its data runs
        // out, so it alone leaves stores in the kernel area.
        bool writes_kernel_area;
    } cases[] = {
        {"good stream", good, banner + decompressing + started, board::run_end::kernel_entered, true},
        {"properties byte 225", with_header(225, kernel.size(), coded),
         banner + "Incorrect LZMA stream properties!\n\nSystem halted!\n", board::run_end::halted, false},
        {"header only", with_header(0x6d, kernel.size(), {}), banner + decompressing + data_error,
         board::run_end::halted, false},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
         banner + decompressing + data_error, board::run_end::halted, true},
        {"declared size past the kernel area", with_header(0x6d, memory_map::kernel_area_size + 1, coded),
         banner + decompressing + data_error, board::run_end::halted, false},
        {"all-ones declared size", with_header(0x6d, ~uint64_t{0}, coded), banner + decompressing + data_error,
         board::run_end::halted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = boot(boot_image_for(c.stream));
        ASSERT_TRUE(run.machine);
        EXPECT_EQ(run.result.end, c.end) << board::describe(run.result);
        EXPECT_FALSE(run.result.halted_in_kernel);
        EXPECT_EQ(run.console, on_the_wire(c.console));
        EXPECT_EQ(run.result.kernel_area_low.has_value(), c.writes_kernel_area);
        if (c.end == board::run_end::halted) {
            // A failure touches no cache line.
            EXPECT_EQ(loader_cache_ops(run.result), 0u);
        }
    }
}

TEST(BootSequence, FirmwareArgumentsAndStackReachTheKernel) {
    const auto image = boot_image_for(packed(sample_kernel(500, 2)));
    const uint32_t args[][4] = {
        {0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x00000003, 0x8ff00000, 0x8ff00400, 0xdeadbeef},
        {0xffffffff, 0x80000000, 0x7fffffff, 0x12345678},
    };
    for (const auto& a : args) {
        auto cfg = with_stop(board::stop_point::kernel_entry);
        for (int i = 0; i < 4; ++i) {
            // On MIPS, registers 4 to 7 are a0 to a3, and 29 is the stack pointer.
            cfg.gpr[4 + i] = a[i];
        }
        const auto run = boot(image, cfg);
        ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
        const auto& k = run.result.kernel;
        EXPECT_EQ(k.pc, memory_map::kernel_load_addr);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(k.gpr[4 + i], a[i]) << "a" << i;
        }
        // A loader frame still open at the jump would show as a stack pointer below the layout's.
        EXPECT_EQ(k.gpr[29], run.machine->image().layout.initial_sp);
    }
}

TEST(BootSequence, BundledTestKernelReportsWhatItReceived) {
    std::ifstream in(REPORT_KERNEL_BIN, std::ios::binary);
    const std::vector<uint8_t> kernel{std::istreambuf_iterator<char>(in), {}};
    // A missing file reads as an empty vector, so this stops the test before an empty kernel is
    // packed and booted.
    ASSERT_FALSE(kernel.empty());
    const auto image = boot_image_for(packed(kernel));

    auto cfg = with_stop(board::stop_point::none);
    cfg.gpr[4] = 0x0badc0de;
    cfg.gpr[5] = 0x00000001;
    cfg.gpr[6] = 0x81234560;
    cfg.gpr[7] = 0xfffffffe;
    const auto run = boot(image, cfg);
    ASSERT_EQ(run.result.end, board::run_end::halted) << board::describe(run.result);
    // The loader's error path ends in the same run_end::halted; this flag shows that the kernel
    // did the halting.
    EXPECT_TRUE(run.result.halted_in_kernel);
    char sp[9];
    std::snprintf(sp, sizeof sp, "%08x", static_cast<uint32_t>(run.machine->image().layout.initial_sp));
    EXPECT_EQ(run.console, on_the_wire(banner + decompressing + started +
                                       "Test kernel entered: a0=0badc0de a1=00000001 a2=81234560 "
                                       "a3=fffffffe sp=" + sp + "\n"));
}

// Each character: wait for an empty transmitter (a status with only 0x20
// counts as busy), store, and wait for it to be empty again.
TEST(BootSequence, UartHandshakeAsTheDeviceSeesIt) {
    const uint32_t busy_reads = 3;
    auto cfg = with_stop(board::stop_point::none);
    cfg.busy_reads = busy_reads;
    const auto run = boot(boot_image_for(with_header(225, 0, {})), cfg);
    ASSERT_EQ(run.result.end, board::run_end::halted) << board::describe(run.result);
    ASSERT_FALSE(run.result.uart_events_truncated);

    std::vector<board::uart_event> expected;
    auto status = [&](uint32_t v) { expected.push_back({board::uart_event::kind::lsr_read, v}); };
    // One full wait: with busy_reads 3, three busy reads and then the idle one that ends it.
    auto busy = [&] {
        for (uint32_t i = 0; i < busy_reads; ++i) {
            status(board::lsr_busy);
        }
        status(board::lsr_idle);
    };
    busy();  // whatever the firmware left in the transmitter goes first
    for (size_t i = 0; i < run.result.console.size(); ++i) {
        // The first character's wait for an empty transmitter is the busy() above; each later one
        // finds it already empty and reads the status once. For n characters this makes 4 + 5n +
        // (n - 1) = 6n + 3 events.
        if (i > 0) {
            status(board::lsr_idle);
        }
        expected.push_back({board::uart_event::kind::thr_write, run.result.console[i]});
        busy();
    }
    // Fatal, because the loop below indexes both lists up to the expected size.
    ASSERT_EQ(run.result.uart_events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(run.result.uart_events[i].what, expected[i].what) << "event " << i;
        EXPECT_EQ(run.result.uart_events[i].value, expected[i].value) << "event " << i;
    }
}

// The real loader changed to drive the UART through its cached address, or
// to reach its own image or globals through kseg1: each ends in a bus
// error at the first such access, before it reaches the device or RAM.
TEST(BootSequence, LoaderUsingAWindowTheBoardDoesNotAnswerIsABusError) {
    const auto raw = raw_image_for(packed(sample_kernel(500, 3)));
    const auto globals = static_cast<uint32_t>(memory_map::layout_for(raw.size()).loader_globals);
    const uint32_t globals_hi = (globals + 0x8000) >> 16;
    struct window_case {
        const char* what;
        uint32_t from, to;   // lui words: the first `count` of `from` become `to`
        std::size_t count;
        uint32_t runs_at;    // where the image's first byte is when the fault comes
        board::access_kind access;
        uint32_t address;
        uint32_t opcode;     // of the faulting load or store
    };
    const window_case cases[] = {
        // Every lui $at, 0xbe00 of uart_putc: the status register is polled first.
        {"the UART through kseg0", 0x3c01be00, 0x3c019e00, SIZE_MAX, memory_map::link_addr,
         board::access_kind::load, 0x9e000c14, 0x23},
        // lui $t0, 0x8200, the first in start-up: the copy's destination, from
        // which its source follows, so the first word read is the first access.
        {"the copy through kseg1", 0x3c088200, 0x3c08a200, 1, memory_map::load_addr, board::access_kind::load,
         memory_map::load_addr + 0x20000000, 0x23},
        // lui $t0, %hi(loader_globals), the first in start-up: the globals' clearing.
        {"the globals through kseg1", 0x3c080000 | globals_hi, 0x3c080000 | (globals_hi + 0x2000), 1,
         memory_map::load_addr, board::access_kind::store, globals + 0x20000000, 0x2b},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = raw;
        std::size_t changes = 0;
        for (std::size_t off = 0; off + 4 <= changed.size() && changes < c.count; off += 4) {
            uint32_t w;
            std::memcpy(&w, changed.data() + off, 4);
            if (w == c.from) {
                std::memcpy(changed.data() + off, &c.to, 4);
                ++changes;
            }
        }
        ASSERT_GT(changes, 0u);
        const auto run = boot(wrap_boot_image(changed));
        ASSERT_EQ(run.result.end, board::run_end::error) << board::describe(run.result);
        const board::fault& f = run.result.error;
        EXPECT_EQ(f.kind, board::fault_kind::unmapped) << f.what;
        EXPECT_EQ(f.access, c.access);
        EXPECT_EQ(f.address, c.address);
        ASSERT_GE(f.pc, c.runs_at);
        ASSERT_LT(f.pc - c.runs_at, changed.size());
        uint32_t faulting;
        std::memcpy(&faulting, changed.data() + (f.pc - c.runs_at), 4);
        EXPECT_EQ(faulting >> 26, c.opcode) << f.what;
        EXPECT_TRUE(run.result.uart_events.empty());
        EXPECT_TRUE(run.console.empty());
    }
}

} // namespace
