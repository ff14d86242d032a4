// Where the loader may store at each stretch of the boot, the entry of
// boot_main (the first jr's target) and of the kernel, on miniature boots.
#include <gtest/gtest.h>

#include "programs.hpp"

namespace {

using memory_map::workspace_bytes;

// Loads the program only to read the layout worked out from its image; the machine is never run.
// ASSERT needs a function returning void, so a failed load is noted with EXPECT and an empty
// layout is returned, with which the caller carries on.
memory_map::layout layout_of(const std::string& program) {
    std::string why;
    auto m = board::load_file(program_path(program), {}, why);
    EXPECT_TRUE(m) << why;
    return m ? m->image().layout : memory_map::layout{};
}

// The same program runs for every case, with the two store addresses and the workspace parameters
// handed over in registers s0 to s4. The layout is read from the image first, so the limits follow
// the program when it changes.
TEST(Regions, StoresAreCheckedAgainstWhatEachStretchMayWrite) {
    const memory_map::layout l = layout_of("regions");
    // The layout holds wider addresses than the 32-bit registers take.
    const auto at = [](uint64_t a) { return static_cast<uint32_t>(a); };
    // The first address past the workspace for lc 1 and lp 2, so the last word in it is 4 lower.
    const uint32_t ws_1_2 = at(l.decoder_workspace + workspace_bytes(1, 2));

    struct region_case {
        const char* what;
        uint32_t startup_store;    // s0
        uint32_t boot_main_store;  // s1
        // These set the size of the workspace, and with it the highest address boot_main may store
        // to there.
        uint32_t lc, lp;
        bool refused;
        // Also tells which store is refused: 0x80001000 is the start-up one, 0x80001020 the one in
        // boot_main.
        uint32_t refused_pc;
    };
    // Addresses each stretch may write. A case varies one store and gives the other its accepted
    // address, so a refusal can only come from the store under test.
    const uint32_t ok_s0 = memory_map::link_addr;
    const uint32_t ok_s1 = at(l.stack_top - 4);
    // Many cases sit on either side of a limit, the last word allowed and the first one refused.
    // Two addresses change sides between the stretches: link_addr is open to start-up and closed
    // to boot_main, while link_addr - 4 is closed to start-up and open to boot_main as the last
    // word of the kernel area.
    const region_case cases[] = {
        {"start-up: the link address", ok_s0, ok_s1, 1, 2, false, 0},
        {"start-up: the relocation range's last word", at(l.relocation_end - 4), ok_s1, 1, 2, false, 0},
        {"start-up: below the link address", memory_map::link_addr - 4, ok_s1, 1, 2, true, 0x80001000},
        {"start-up: the stack", at(l.loader_globals_end), ok_s1, 1, 2, true, 0x80001000},
        {"start-up: the kernel load area", 0x80100000, ok_s1, 1, 2, true, 0x80001000},
        {"boot_main: the loader globals", ok_s0, at(l.loader_globals), 1, 2, false, 0},
        {"boot_main: the stack's bottom", ok_s0, at(l.loader_globals_end), 1, 2, false, 0},
        {"boot_main: the workspace's last word", ok_s0, ws_1_2 - 4, 1, 2, false, 0},
        {"boot_main: just past the workspace", ok_s0, ws_1_2, 1, 2, true, 0x80001020},
        {"boot_main: the largest workspace's last word", ok_s0,
         at(l.decoder_workspace + workspace_bytes(8, 4) - 4), 8, 4, false, 0},
        {"boot_main: just past the smallest workspace", ok_s0,
         at(l.decoder_workspace + workspace_bytes(0, 0)), 0, 0, true, 0x80001020},
        {"boot_main: the loader image", ok_s0, memory_map::link_addr, 1, 2, true, 0x80001020},
        {"boot_main: the kernel area's last word", ok_s0, memory_map::link_addr - 4, 1, 2, false, 0},
        {"boot_main: below the kernel area", ok_s0, memory_map::kernel_load_addr - 4, 1, 2, true, 0x80001020},
    };
    for (const region_case& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.gpr[16] = c.startup_store;
        cfg.gpr[17] = c.boot_main_store;
        cfg.gpr[18] = c.lc;
        cfg.gpr[19] = c.lp;
        cfg.gpr[20] = at(l.loader_globals);
        const program_run r = run_program("regions", cfg);
        if (c.refused) {
            ASSERT_EQ(r.result.end, board::run_end::error);
            EXPECT_EQ(r.result.error.kind, board::fault_kind::write_outside) << r.result.error.what;
            // The reported address must be that of the store which refused_pc names, as both
            // stores are in the same run.
            EXPECT_EQ(r.result.error.address, c.refused_pc == 0x80001000 ? c.startup_store : c.boot_main_store);
            EXPECT_EQ(r.result.error.pc, c.refused_pc);
        } else {
            EXPECT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
        }
    }
}

// Only the store from boot_main lands in the kernel area, so it alone sets both ends of the
// extent.
TEST(Regions, KernelAreaExtentIsRecordedAfterBootMainEntry) {
    const memory_map::layout l = layout_of("regions");
    board::config cfg;
    // The start-up store goes to the link address, just above the kernel area, and must not widen
    // the extent.
    cfg.gpr[16] = memory_map::link_addr;
    cfg.gpr[17] = 0x81234560;
    cfg.gpr[18] = 1;
    cfg.gpr[19] = 2;
    cfg.gpr[20] = static_cast<uint32_t>(l.loader_globals);
    const program_run r = run_program("regions", cfg);
    ASSERT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
    // Both ends are optional and are dereferenced below, so the test has to stop here if either is
    // empty.
    ASSERT_TRUE(r.result.kernel_area_low && r.result.kernel_area_high);
    EXPECT_EQ(*r.result.kernel_area_low, 0x81234560u);
    // The high end is the last byte written and not one past it: a word at 0x81234560 ends at
    // 0x81234563.
    EXPECT_EQ(*r.result.kernel_area_high, 0x81234563u);
}

// Runs one boot three times, each time stopping later. What was recorded at an earlier point must
// still be there when the run goes on past it.
TEST(MiniBoot, StopPointsAndWhatIsSeenAtEach) {
    struct stop_case {
        board::stop_point stop;
        board::run_end end;
    };
    const stop_case cases[] = {
        {board::stop_point::boot_main, board::run_end::boot_main_entered},
        {board::stop_point::kernel_entry, board::run_end::kernel_entered},
        {board::stop_point::none, board::run_end::halted},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stop));
        board::config cfg;
        cfg.stop = c.stop;
        // A start value for the stack pointer, expected unchanged at the kernel's entry.
        cfg.gpr[29] = 0x8ffffff0;
        const program_run r = run_program("mini_boot", cfg);
        ASSERT_EQ(r.result.end, c.end) << r.result.error.what;
        EXPECT_EQ(r.result.boot_main_addr, 0x80001040u);
        ASSERT_TRUE(r.result.boot_main.reached);
        EXPECT_EQ(r.result.boot_main.pc, 0x80001040u);
        EXPECT_EQ(r.result.boot_main.instructions, 4u);  // la (two), jr, its delay slot
        // Register 8 holds the address that la built and jr jumped to, which is boot_main's own.
        EXPECT_EQ(r.result.boot_main.gpr[8], 0x80001040u);
        // Nothing has been copied yet at this stop, so the kernel checks below do not apply. The
        // word read back is lui of register 8 with 0x8000, the first half of la.
        if (c.stop == board::stop_point::boot_main) {
            EXPECT_FALSE(r.result.kernel.reached);
            EXPECT_EQ(r.machine->read_word(0x80001000), 0x3c088000u);  // the image's own la, untouched
            continue;
        }
        ASSERT_TRUE(r.result.kernel.reached);
        // The kernel's entry is also the address where the image began, so by now the start-up
        // code has been overwritten.
        EXPECT_EQ(r.result.kernel.pc, 0x80001000u);
        // Registers 4 to 7 are a0 to a3, which carry the kernel's arguments.
        EXPECT_EQ(r.result.kernel.gpr[4], 0xa0a0a0a0u);
        EXPECT_EQ(r.result.kernel.gpr[5], 0xa1a1a1a1u);
        EXPECT_EQ(r.result.kernel.gpr[6], 0xa2a2a2a2u);
        EXPECT_EQ(r.result.kernel.gpr[7], 0xa3a3a3a3u);
        EXPECT_EQ(r.result.kernel.gpr[29], 0x8ffffff0u);
        ASSERT_TRUE(r.result.kernel_area_low && r.result.kernel_area_high);
        EXPECT_EQ(*r.result.kernel_area_low, 0x80001000u);
        // The miniature kernel is two words, so its last byte is at 0x80001000 + 8 - 1.
        EXPECT_EQ(*r.result.kernel_area_high, 0x80001007u);
        // The start-up's lui has been replaced by the kernel's branch to itself.
        EXPECT_EQ(r.machine->read_word(0x80001000), 0x1000ffffu);
        // Only a run without a stop point executes the kernel and reaches its halt; the other one
        // ends on entry.
        if (c.stop == board::stop_point::none) {
            EXPECT_TRUE(r.result.halted_in_kernel);
            EXPECT_EQ(r.result.halt_pc, 0x80001000u);
        }
    }
}

// The instruction that enters the kernel, by its kind, and a CP0 write
// between boot_main's entry and the jump, as the board records them.
TEST(MiniBoot, KernelEntryJumpAndLateCp0Writes) {
    struct jump_case {
        const char* program;
        board::jump_kind kind;
        uint32_t pc;
    };
    // The jump is at 0x80001080 unless other instructions come before it: the CP0 write takes that
    // address and moves jr to 0x80001084, and eret sits two instructions later, at 0x80001088.
    const jump_case cases[] = {
        {"mini_boot", board::jump_kind::jr, 0x80001080},
        {"mini_boot_jr_hb", board::jump_kind::jr_hb, 0x80001080},
        {"mini_boot_jalr", board::jump_kind::jalr, 0x80001080},
        {"mini_boot_jalr_hb", board::jump_kind::jalr_hb, 0x80001080},
        {"mini_boot_eret", board::jump_kind::eret, 0x80001088},
        {"mini_boot_branch", board::jump_kind::branch, 0x80001080},
        {"mini_boot_j", board::jump_kind::j, 0x80001080},
        {"mini_boot_branch_link", board::jump_kind::branch_link, 0x80001080},
        {"mini_boot_status_write", board::jump_kind::jr, 0x80001084},
    };
    for (const jump_case& c : cases) {
        SCOPED_TRACE(c.program);
        board::config cfg;
        // The jump is already recorded when the kernel is entered, so the kernel itself need not
        // run.
        cfg.stop = board::stop_point::kernel_entry;
        const program_run r = run_program(c.program, cfg);
        ASSERT_EQ(r.result.end, board::run_end::kernel_entered) << board::describe(r.result);
        EXPECT_EQ(r.result.kernel_jump.kind, c.kind) << board::jump_name(r.result.kernel_jump.kind);
        EXPECT_EQ(r.result.kernel_jump.pc, c.pc);
    }

    // This time the program runs to its halt, to show that the write to Status just before the
    // jump is the only one in the whole boot.
    const program_run r = run_program("mini_boot_status_write");
    ASSERT_EQ(r.result.end, board::run_end::halted) << board::describe(r.result);
    ASSERT_EQ(r.result.cp0_writes.size(), 1u);
    EXPECT_EQ(r.result.cp0_writes[0].op, board::cp0_op::mtc0);
    EXPECT_EQ(r.result.cp0_writes[0].reg, 12u);
    EXPECT_EQ(r.result.cp0_writes[0].pc, 0x80001080u);
    // The phase is the stretch in which the write ran: after boot_main's entry and before the
    // kernel's.
    EXPECT_EQ(r.result.cp0_writes[0].when, board::phase::boot_main);
    // The summary must mention the late write too, with its instruction and address.
    EXPECT_NE(board::describe(r.result).find("CP0 written after boot_main's entry: mtc0 at 0x80001080"),
              std::string::npos);
}

// The fetch of the kernel's first word is refused, so the fault carries the entry address and the
// kernel never counts as reached, although boot_main does.
TEST(MiniBoot, KernelWrittenWithoutCacheOperationsIsAStaleFetch) {
    const program_run r = run_program("mini_boot_no_ops");
    ASSERT_EQ(r.result.end, board::run_end::error);
    EXPECT_EQ(r.result.error.kind, board::fault_kind::stale_fetch) << r.result.error.what;
    EXPECT_EQ(r.result.error.address, 0x80001000u);
    EXPECT_TRUE(r.result.boot_main.reached);
    EXPECT_FALSE(r.result.kernel.reached);
}

} // namespace
