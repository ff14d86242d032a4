// What the board sees of the instructions Unicorn runs as no-ops: cache
// operations, sync and CP0 writes, each once per execution, with the
// instruction count exact across the restarts that adding hooks takes.
#include <gtest/gtest.h>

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
