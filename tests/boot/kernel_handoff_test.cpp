// What the kernel finds at its entry: the unpacked bytes, coherent caches
// over the declared range, and nothing written beyond it; and what a damaged
// stream can and cannot do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "lzma/lzma_decode.hpp"
#include "tests/board/programs.hpp"
#include "tests/boot/boot_fixture.hpp"

namespace {

constexpr uint32_t load = memory_map::kernel_load_addr;
constexpr uint32_t line = memory_map::cache_line_size;

std::vector<board::cache_op> loader_cache_ops(const board::run_result& r) {
    std::vector<board::cache_op> ops;
    for (const auto& op : r.cache_ops) {
        if (op.when == board::phase::boot_main) {
            ops.push_back(op);
        }
    }
    return ops;
}

// Hit_Writeback_Inv_D then Hit_Invalidate_I on each line of [load, load + size),
// ascending, all of them after "done!" and before the start message.
void expect_lines_of(const board::run_result& r, uint32_t size) {
    const auto ops = loader_cache_ops(r);
    const size_t after_done = on_the_wire(banner + "Decompressing kernel... done!\n").size();
    for (const auto& op : ops) {
        EXPECT_EQ(op.console_before, after_done);
    }
    const uint32_t lines = size == 0 ? 0 : ((load + size - 1) / line - load / line + 1);
    ASSERT_EQ(ops.size(), 2u * lines);
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t addr = load + i * line;
        EXPECT_EQ(ops[2 * i].op, 0x15u) << "line " << i;
        EXPECT_EQ(ops[2 * i].address, addr) << "line " << i;
        EXPECT_EQ(ops[2 * i + 1].op, 0x10u) << "line " << i;
        EXPECT_EQ(ops[2 * i + 1].address, addr) << "line " << i;
    }
    for (const auto& s : r.syncs) {
        EXPECT_NE(s.when, board::phase::boot_main) << "sync after the kernel's lines";
    }
}

void expect_nothing_written_from(const board::run_result& r, uint32_t end) {
    if (r.kernel_area_high) {
        EXPECT_LT(*r.kernel_area_high, end);
        EXPECT_GE(*r.kernel_area_low, load);
    }
}

const std::string good_console_tail = "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n";

TEST(KernelHandoff, CacheLinesCoverExactlyTheDeclaredRange) {
    for (uint32_t size : {0u, 1u, 31u, 32u, 33u, 64u, 4003u}) {
        SCOPED_TRACE(size);
        const auto kernel = sample_kernel(size, size + 7);
        const auto run = boot(boot_image_for(packed(kernel)));
        // With nothing unpacked, the kernel entry still holds the boot image
        // itself: the board ends the run there rather than boot it again.
        ASSERT_TRUE(run.result.kernel.reached) << board::describe(run.result);
        if (size == 0) {
            ASSERT_EQ(run.result.end, board::run_end::error);
            EXPECT_EQ(run.result.error.kind, board::fault_kind::self_boot) << run.result.error.what;
        } else {
            ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
        }
        EXPECT_EQ(run.console, on_the_wire(banner + good_console_tail));
        expect_lines_of(run.result, size);
        EXPECT_EQ(run.machine->read(load, size), kernel);
        expect_nothing_written_from(run.result, load + size);
    }
}

TEST(KernelHandoff, EndMarkerBeforeTheDeclaredSizeStillCoversTheWholeRange) {
    const auto kernel = sample_kernel(1606, 3);
    const auto stream = with_header(0x6d, 5000, encode_with_end_marker(kernel, 1, 2, 2));
    const auto run = boot(boot_image_for(stream));
    ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
    EXPECT_EQ(run.console, on_the_wire(banner + good_console_tail));
    expect_lines_of(run.result, 5000);
    const auto ops = loader_cache_ops(run.result);
    ASSERT_EQ(ops.size(), 2u * 157);
    EXPECT_EQ(ops.back().address, 0x80002380u);
    EXPECT_EQ(run.machine->read(load, kernel.size()), kernel);
    expect_nothing_written_from(run.result, load + kernel.size());
}

// From boot_main's entry to the jump nothing touches CP0, and the jump is a
// plain jr. Start-up's own CP0 writes show that they are seen.
TEST(KernelHandoff, PlainJumpAndNoCp0WriteAfterBootMainsEntry) {
    std::ifstream in(REPORT_KERNEL_BIN, std::ios::binary);
    const std::vector<uint8_t> bundled{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bundled.empty());
    struct boot_case {
        const char* what;
        std::vector<uint8_t> stream;
        board::stop_point stop;
    };
    const boot_case cases[] = {
        {"the bundled kernel, run to its halt", packed(bundled), board::stop_point::none},
        {"a sample kernel, lc 3 lp 0 pb 2", packed(sample_kernel(20000, 9), 3, 0, 2), board::stop_point::kernel_entry},
    };
    for (const boot_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = boot(boot_image_for(c.stream), with_stop(c.stop));
        ASSERT_TRUE(run.result.kernel.reached) << board::describe(run.result);
        EXPECT_EQ(handoff_breaks(run.result), std::vector<std::string>{});
        ASSERT_FALSE(run.result.cp0_writes.empty());
        EXPECT_EQ(run.result.cp0_writes.front().when, board::phase::startup);
    }
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The real loader changed around its jump into the kernel, once for sync
// and once for every hazard barrier the instruction set has: the rule check
// catches each of them.
TEST(KernelHandoff, RuleCheckCatchesSyncAndEveryHazardBarrierInTheRealLoader) {
    const auto raw = raw_image_for(packed(sample_kernel(4000, 6)));
    const auto plain = boot(wrap_boot_image(raw));
    ASSERT_EQ(plain.result.end, board::run_end::kernel_entered) << board::describe(plain.result);
    EXPECT_EQ(handoff_breaks(plain.result), std::vector<std::string>{});

    // The jump (jr rs, its delay slot a nop) and the instruction before it,
    // which the changes move into the delay slot where they need its place.
    const uint32_t at = plain.result.kernel_jump.pc;
    const uint32_t offset = at - memory_map::link_addr;
    const auto word_at = [&raw](uint32_t off) {
        uint32_t w;
        std::memcpy(&w, raw.data() + off, 4);
        return w;
    };
    const uint32_t jr = word_at(offset);
    ASSERT_EQ(jr & 0xfc1fffff, 0x00000008u);
    ASSERT_EQ(word_at(offset + 4), 0u);
    const uint32_t before = word_at(offset - 4);
    const uint32_t rs = (jr >> 21) & 31;
    const uint32_t ehb = 0x000000c0, sync = 0x0000000f, eret = 0x42000018, deret = 0x4200001f;
    const auto mtc0_of_rs = [rs](uint32_t cp0_reg) { return 0x40800000 | rs << 16 | cp0_reg << 11; };
    const std::string after_entry = " after boot_main's entry";

    struct change_case {
        const char* what;
        uint32_t words[3];  // from the instruction before the jump to its delay slot
        std::vector<std::string> breaks;
    };
    const change_case cases[] = {
        {"ehb before the jump", {ehb, jr, before}, {"ehb at " + hex(at - 4) + after_entry}},
        {"sync before the jump", {sync, jr, before}, {"sync at " + hex(at - 4) + after_entry}},
        {"ehb in the jump's delay slot", {before, jr, ehb}, {"ehb at " + hex(at + 4) + after_entry}},
        {"sync in the jump's delay slot", {before, jr, sync}, {"sync at " + hex(at + 4) + after_entry}},
        {"jr.hb", {before, jr | 0x400, 0},
         {"jr.hb at " + hex(at) + after_entry, "the kernel entered by jr.hb at " + hex(at)}},
        {"jalr.hb", {before, rs << 21 | 31 << 11 | 0x409, 0},
         {"jalr.hb at " + hex(at) + after_entry, "the kernel entered by jalr.hb at " + hex(at)}},
        {"eret to the kernel", {before, mtc0_of_rs(14), eret},
         {"mtc0 of CP0 register 14 at " + hex(at) + after_entry,
          "eret of CP0 register 12 at " + hex(at + 4) + after_entry, "eret at " + hex(at + 4) + after_entry,
          "the kernel entered by eret at " + hex(at + 4)}},
        // Outside debug mode deret is a reserved instruction: the kernel is never reached.
        {"deret to the kernel", {before, mtc0_of_rs(24), deret},
         {"mtc0 of CP0 register 24 at " + hex(at) + after_entry,
          "deret of CP0 register 23 at " + hex(at + 4) + after_entry, "deret at " + hex(at + 4) + after_entry,
          "the kernel was never entered"}},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = raw;
        std::memcpy(changed.data() + offset - 4, c.words, sizeof c.words);
        const auto run = boot(wrap_boot_image(changed));
        EXPECT_EQ(handoff_breaks(run.result), c.breaks) << board::describe(run.result);
    }
}

// The same check on miniature boots that break the rule: it catches them.
TEST(KernelHandoff, RuleCheckCatchesCp0WritesAndJumpsOtherThanPlainJr) {
    struct bad_case {
        const char* program;
        std::vector<std::string> breaks;
    };
    const bad_case cases[] = {
        {"mini_boot", {}},
        {"mini_boot_status_write", {"mtc0 of CP0 register 12 at 0x80001080 after boot_main's entry"}},
        {"mini_boot_jr_hb",
         {"jr.hb at 0x80001080 after boot_main's entry", "the kernel entered by jr.hb at 0x80001080"}},
        {"mini_boot_jalr", {"the kernel entered by jalr at 0x80001080"}},
        {"mini_boot_eret",
         {"mtc0 of CP0 register 14 at 0x80001080 after boot_main's entry",
          "eret of CP0 register 12 at 0x80001088 after boot_main's entry",
          "ehb at 0x80001084 after boot_main's entry", "eret at 0x80001088 after boot_main's entry",
          "the kernel entered by eret at 0x80001088"}},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.program);
        const program_run r = run_program(c.program, with_stop(board::stop_point::kernel_entry));
        EXPECT_EQ(handoff_breaks(r.result), c.breaks);
    }
}

std::vector<uint8_t> as_bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

// A kernel that jumps back into what start-up copied to the link address,
// the loader's image and the reserved region behind it, anywhere it did not
// write itself, is stopped there at once: at start-up's or boot_main's entry
// it would boot again and again, elsewhere it would run the loader's code,
// strings or stream, or what lies behind them, as instructions.
TEST(KernelHandoff, KernelJumpingBackIntoTheLoaderIsStoppedAtOnce) {
    // lui t0, %hi; ori t0, t0, %lo; jr t0; nop
    const auto jumping_to = [](uint32_t target) {
        return as_bytes({0x3c080000 | target >> 16, 0x35080000 | (target & 0xffff), 0x01000008, 0});
    };
    // Every such kernel packs to the same stream size, so one layout serves.
    const auto first = boot(boot_image_for(packed(jumping_to(memory_map::link_addr))));
    ASSERT_TRUE(first.result.kernel.reached) << board::describe(first.result);
    const memory_map::layout& l = first.machine->image().layout;
    const uint32_t image_end = static_cast<uint32_t>(l.image_end);
    const uint32_t relocation_end = static_cast<uint32_t>(l.relocation_end);
    const std::string again = ", and the loader would boot again, endlessly";
    struct target_case {
        uint32_t target;
        std::string entry;  // which entry it is, if one
        std::string then;
    };
    const target_case cases[] = {
        {memory_map::link_addr, ", start-up's entry", again},
        {first.result.boot_main_addr, ", boot_main's entry", again},
        {memory_map::link_addr + 0x100, "", ""},   // start-up's and boot_main's code
        {(image_end - 4) & ~3u, "", ""},           // the carried stream's last word
        {(image_end + 3) / 4 * 4 + 0x100, "", ""},  // the reserved region behind the image
        {relocation_end - 4, "", ""},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(hex(c.target));
        const auto run = boot(boot_image_for(packed(jumping_to(c.target))), with_stop(board::stop_point::none));
        ASSERT_EQ(run.machine->image().layout.image_end, l.image_end);
        ASSERT_EQ(run.result.end, board::run_end::error) << board::describe(run.result);
        EXPECT_EQ(run.result.error.kind, board::fault_kind::loader_reentry);
        EXPECT_EQ(run.result.error.what, "the kernel jumped back into the loader's image at pc " + hex(c.target) +
                                             c.entry + ", reached by jr at 0x80001008: the kernel never wrote "
                                             "there, so it would run what the loader left there" + c.then);
        EXPECT_EQ(run.result.error.pc, c.target);
        EXPECT_EQ(run.result.instructions, run.result.kernel.instructions + 4);
        EXPECT_EQ(run.console, on_the_wire(banner + good_console_tail));
    }
}

// What the kernel wrote is its own, word by word: words it stored into the
// loader's image (and made coherent) run as the kernel's, the word before
// them in the same line is still the loader's.
TEST(KernelHandoff, KernelOwnsOnlyTheWordsItWroteIntoTheLoadersImage) {
    const uint32_t line_start = memory_map::link_addr + 0x100;
    // lui t0, %hi; ori t0, t0, %lo; lui t1; ori t1 (t1 = b .); sw t1, 4(t0);
    // sw zero, 8(t0) (its delay slot, a nop); cache 0x15, 4(t0); cache 0x10,
    // 4(t0); addiu t2, t0, N; jr t2; nop
    const auto kernel_jumping_to = [line_start](uint32_t n) {
        return as_bytes({0x3c080000 | line_start >> 16, 0x35080000 | (line_start & 0xffff), 0x3c091000,
                         0x3529ffff, 0xad090004, 0xad000008, 0xbd150004, 0xbd100004, 0x250a0000 | n, 0x01400008,
                         0});
    };
    // The word it wrote: the kernel halts there.
    const auto own = boot(boot_image_for(packed(kernel_jumping_to(4))), with_stop(board::stop_point::none));
    ASSERT_EQ(own.result.end, board::run_end::halted) << board::describe(own.result);
    EXPECT_TRUE(own.result.halted_in_kernel);
    EXPECT_EQ(own.result.halt_pc, line_start + 4);
    // The word before it, in the same line, still holds the loader's code.
    const auto beside = boot(boot_image_for(packed(kernel_jumping_to(0))), with_stop(board::stop_point::none));
    ASSERT_EQ(beside.result.end, board::run_end::error) << board::describe(beside.result);
    EXPECT_EQ(beside.result.error.kind, board::fault_kind::loader_reentry) << beside.result.error.what;
    EXPECT_EQ(beside.result.error.pc, line_start);
}

// A kernel that is itself a boot image is no self-boot: it was unpacked, and
// it moves itself over the loader and boots its own kernel.
TEST(KernelHandoff, KernelThatIsAnotherBootImageBootsItsOwnKernel) {
    const auto inner = raw_image_for(packed(as_bytes({0x1000ffff, 0})));  // b .; nop
    const auto run = boot(boot_image_for(packed(inner)), with_stop(board::stop_point::none));
    ASSERT_EQ(run.result.end, board::run_end::halted) << board::describe(run.result);
    EXPECT_TRUE(run.result.halted_in_kernel);
    EXPECT_EQ(run.result.halt_pc, load);
    EXPECT_EQ(run.console, on_the_wire(banner + good_console_tail + banner + good_console_tail));
}

// The loader's own compiled decoder, over literal coders and position
// states of several sizes.
TEST(KernelHandoff, UnpackedKernelEqualsTheFileForSeveralProperties) {
    const auto kernel = sample_kernel(24000, 4);
    const uint32_t props[][3] = {{0, 0, 0}, {1, 2, 2}, {3, 0, 2}, {0, 4, 4}, {4, 0, 1}, {2, 2, 0}, {1, 3, 3}};
    for (const auto& p : props) {
        SCOPED_TRACE(testing::Message() << "lc " << p[0] << " lp " << p[1] << " pb " << p[2]);
        const auto run = boot(boot_image_for(packed(kernel, p[0], p[1], p[2])));
        ASSERT_EQ(run.result.end, board::run_end::kernel_entered) << board::describe(run.result);
        EXPECT_EQ(run.machine->read(load, kernel.size()), kernel);
        expect_nothing_written_from(run.result, load + kernel.size());
        expect_lines_of(run.result, kernel.size());
    }
}

// A damaged byte either ends in the data error and the halt, or the kernel
// is entered holding exactly what the damaged stream encodes. Never a hang,
// never a store outside the loader's regions.
TEST(KernelHandoff, DamagedStreamsFailCleanlyOrBootWhatTheyEncode) {
    const auto kernel = sample_kernel(6000, 5);
    const auto good = packed(kernel);
    for (size_t at : {size_t{13}, size_t{14}, size_t{17}, size_t{18}, size_t{40}, good.size() / 3,
                      good.size() / 2, good.size() - 20, good.size() - 2, good.size() - 1}) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " xor " << int(flip));
            auto damaged = good;
            damaged[at] ^= flip;

            // What the damaged stream encodes, by the same decoder on the host.
            std::vector<uint8_t> host_out(kernel.size());
            std::vector<uint32_t> probs(memory_map::workspace_entries(1, 2));
            const lzma_job job{damaged.data() + 13, damaged.data() + damaged.size(), 1, 2, 2,
                               static_cast<uint32_t>(kernel.size()), host_out.data(), probs.data()};
            const bool host_ok = lzma_decode_run(job) == lzma_result::ok;
            // The first byte of the range-coded data is never looked at.
            if (at == 13) {
                EXPECT_TRUE(host_ok);
                EXPECT_EQ(host_out, kernel);
            }

            const auto run = boot(boot_image_for(damaged));
            ASSERT_TRUE(run.result.end == board::run_end::kernel_entered ||
                        run.result.end == board::run_end::halted)
                << board::describe(run.result);
            EXPECT_FALSE(run.result.halted_in_kernel);
            expect_nothing_written_from(run.result, load + kernel.size());
            if (run.result.end == board::run_end::kernel_entered) {
                EXPECT_TRUE(host_ok);
                EXPECT_EQ(run.machine->read(load, kernel.size()), host_out);
                expect_lines_of(run.result, kernel.size());
            } else {
                EXPECT_FALSE(host_ok);
                EXPECT_EQ(run.console, on_the_wire(banner + "Decompressing kernel... failed, data error!\n"
                                                            "\nSystem halted!\n"));
            }
        }
    }
}

} // namespace
