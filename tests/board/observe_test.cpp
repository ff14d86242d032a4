// What the board sees of the instructions Unicorn runs as no-ops: cache
// operations, sync, hazard barriers and CP0 writes, each once per
// execution, with the instruction count exact across the restarts that
// adding hooks takes.
#include <gtest/gtest.h>

#include "board/mips_exception.hpp"
#include "programs.hpp"

namespace {

TEST(Observe, CacheSyncAndCp0WritesAsExecuted) {
    board::config cfg;
    cfg.gpr[16] = 0x16161616;
    cfg.gpr[30] = 0x30303030;
    cfg.status = 0x1000ff00;
    const program_run r = run_program("observe", cfg);
    ASSERT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
    EXPECT_EQ(r.result.halt_pc, 0x80001034u);
    EXPECT_EQ(r.result.instructions, 21u);

    struct want_cp0 { uint32_t reg, sel, value, pc; };
    const want_cp0 cp0[] = {{18, 0, 0x1234, 0x8000100c}, {11, 0, 0, 0x80001010}, {9, 0, 0x1234, 0x80001014}};
    ASSERT_EQ(r.result.cp0_writes.size(), std::size(cp0));
    for (std::size_t i = 0; i < std::size(cp0); ++i) {
        EXPECT_EQ(r.result.cp0_writes[i].reg, cp0[i].reg) << i;
        EXPECT_EQ(r.result.cp0_writes[i].sel, cp0[i].sel) << i;
        EXPECT_EQ(r.result.cp0_writes[i].value, cp0[i].value) << i;
        EXPECT_EQ(r.result.cp0_writes[i].pc, cp0[i].pc) << i;
    }

    struct want_op { uint32_t op, address, pc; };
    const want_op ops[] = {{0x15, 0x80002040, 0x80001018},
                           {0x10, 0x80001fe0, 0x80001028},
                           {0x10, 0x80001fe0, 0x80001028},
                           {0x10, 0x80001fe0, 0x80001028}};
    ASSERT_EQ(r.result.cache_ops.size(), std::size(ops));
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        EXPECT_EQ(r.result.cache_ops[i].op, ops[i].op) << i;
        EXPECT_EQ(r.result.cache_ops[i].address, ops[i].address) << i;
        EXPECT_EQ(r.result.cache_ops[i].pc, ops[i].pc) << i;
    }
    ASSERT_EQ(r.result.syncs.size(), 1u);
    EXPECT_EQ(r.result.syncs[0].pc, 0x8000102cu);
    EXPECT_EQ(r.result.syncs[0].cache_ops_before, 4u);

    // What the caller set stays set where the program does not touch it.
    EXPECT_EQ(r.machine->gpr(16), 0x16161616u);
    EXPECT_EQ(r.machine->gpr(30), 0x30303030u);
    EXPECT_EQ(r.machine->cp0_status(), 0x1000ff00u);
}

TEST(Observe, InstructionLimitEndsTheRunWithoutPassingIt) {
    board::config cfg;
    cfg.instruction_limit = 12;
    const program_run r = run_program("observe", cfg);
    EXPECT_EQ(r.result.end, board::run_end::instruction_limit);
    EXPECT_LE(r.result.instructions, 12u);
    EXPECT_GT(r.result.instructions, 0u);
    EXPECT_GE(r.result.end_pc, 0x80001000u);  // a block of the program, not yet run
    EXPECT_LT(r.result.end_pc, 0x80001038u);
}

// The limit falls inside a block as often as not: the run still stops
// right before the instruction that would pass it, and what that
// instruction would have done is not recorded.
TEST(Observe, InstructionLimitStopsAfterExactlyThatMany) {
    struct limit_case {
        uint64_t limit;
        uint32_t next_pc;  // the first instruction not run
        std::size_t cp0_writes;
        std::size_t cache_ops;
    };
    const limit_case cases[] = {
        {0, 0x80001000, 0, 0},  {1, 0x80001004, 0, 0},  {3, 0x8000100c, 0, 0},
        {4, 0x80001010, 1, 0},  {6, 0x80001018, 3, 0},  {7, 0x8000101c, 3, 1},
        {12, 0x80001024, 3, 2}, {20, 0x80001038, 3, 4},  // the last stops between a branch and its delay slot
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.limit);
        board::config cfg;
        cfg.instruction_limit = c.limit;
        const program_run r = run_program("observe", cfg);
        ASSERT_EQ(r.result.end, board::run_end::instruction_limit) << board::describe(r.result);
        EXPECT_EQ(r.result.instructions, c.limit);
        EXPECT_EQ(r.result.end_pc, c.next_pc);
        EXPECT_EQ(r.result.cp0_writes.size(), c.cp0_writes);
        EXPECT_EQ(r.result.cache_ops.size(), c.cache_ops);
    }
    board::config cfg;
    cfg.instruction_limit = 21;  // all the program runs before its halt
    EXPECT_EQ(run_program("observe", cfg).result.end, board::run_end::halted);
}

TEST(Observe, EveryKindOfCp0WriteIsRecorded) {
    board::config cfg;
    cfg.status = 0x10000000;
    const program_run r = run_program("cp0_ops", cfg);
    ASSERT_EQ(r.result.end, board::run_end::halted) << board::describe(r.result);
    EXPECT_EQ(r.result.halt_pc, 0x80001028u);
    struct want_cp0 { board::cp0_op op; uint32_t reg, value, pc; };
    const want_cp0 want[] = {
        {board::cp0_op::di, 12, 0x10000000, 0x80001000},    {board::cp0_op::ei, 12, 0x10000001, 0x80001004},
        {board::cp0_op::tlbp, 0, 0, 0x80001008},            {board::cp0_op::tlbwi, 0, 0, 0x8000100c},
        {board::cp0_op::mtc0, 14, 0x80001028, 0x80001018}, {board::cp0_op::eret, 12, 0, 0x80001020},
    };
    ASSERT_EQ(r.result.cp0_writes.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.result.cp0_writes[i].op, want[i].op) << board::cp0_op_name(r.result.cp0_writes[i].op);
        EXPECT_EQ(r.result.cp0_writes[i].reg, want[i].reg);
        EXPECT_EQ(r.result.cp0_writes[i].value, want[i].value);
        EXPECT_EQ(r.result.cp0_writes[i].pc, want[i].pc);
    }
}

// ehb, jr.hb, jalr.hb, eret and deret, each where it runs; ssnop, pause and
// the jumps without the hint are no barriers.
TEST(Observe, EveryHazardBarrierIsRecorded) {
    const program_run r = run_program("barriers");
    ASSERT_EQ(r.result.end, board::run_end::error);
    EXPECT_EQ(r.result.error.exception, board::exception::reserved_instruction) << r.result.error.what;
    EXPECT_EQ(r.result.error.pc, 0x80001068u);
    struct want_barrier { board::barrier_kind kind; uint32_t pc; };
    const want_barrier want[] = {
        {board::barrier_kind::ehb, 0x80001000},   {board::barrier_kind::jr_hb, 0x80001014},
        {board::barrier_kind::jalr_hb, 0x80001024}, {board::barrier_kind::ehb, 0x80001058},
        {board::barrier_kind::eret, 0x8000105c},  {board::barrier_kind::deret, 0x80001068},
    };
    ASSERT_EQ(r.result.barriers.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.result.barriers[i].kind, want[i].kind) << board::barrier_name(r.result.barriers[i].kind);
        EXPECT_EQ(r.result.barriers[i].pc, want[i].pc);
    }
}

// Code that is stored, made coherent and run, then rewritten and run again:
// the rewritten words are looked at afresh.
TEST(Observe, RewrittenCodeIsScannedAgain) {
    const program_run r = run_program("rewrite");
    ASSERT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
    ASSERT_EQ(r.result.syncs.size(), 1u);
    EXPECT_EQ(r.result.syncs[0].pc, 0x82000000u);
    EXPECT_EQ(r.result.syncs[0].cache_ops_before, 2u);
    ASSERT_EQ(r.result.cache_ops.size(), 5u);
    EXPECT_EQ(r.result.cache_ops[4].pc, 0x82000004u);
    EXPECT_EQ(r.result.cache_ops[4].op, 0x10u);
    EXPECT_EQ(r.result.cache_ops[4].address, 0x82000000u);
}

// The line at 0x82000000 is stored to and then run; only
// Hit_Writeback_Inv_D followed by Hit_Invalidate_I, with no store after
// them, makes that safe.
TEST(Coherence, FreshCodeRunsOnlyAfterWritebackThenInvalidate) {
    struct coherence_case {
        const char* program;
        const char* what;
        bool stale;
    };
    const coherence_case cases[] = {
        {"fresh_code_0", "no cache operation", true},
        {"fresh_code_1", "writeback then invalidate", false},
        {"fresh_code_2", "invalidate then writeback", true},
        {"fresh_code_3", "writeback only", true},
        {"fresh_code_4", "invalidate only", true},
        {"fresh_code_5", "stored to again afterwards", true},
        {"fresh_code_6", "both through another address of the line", false},
    };
    for (const coherence_case& c : cases) {
        SCOPED_TRACE(c.what);
        const program_run r = run_program(c.program);
        if (c.stale) {
            ASSERT_EQ(r.result.end, board::run_end::error);
            EXPECT_EQ(r.result.error.kind, board::fault_kind::stale_fetch) << r.result.error.what;
            EXPECT_EQ(r.result.error.address, 0x82000000u);
            EXPECT_EQ(r.result.error.pc, 0x82000000u);
        } else {
            EXPECT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
        }
    }
}

} // namespace
