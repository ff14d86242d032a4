// A fault ends the run as a CPU would report it: the kind in MIPS terms,
// the faulting instruction (not its block's start), the bad address, and
// the registers as that instruction found them.
#include <gtest/gtest.h>

#include "board/mips_exception.hpp"
#include "programs.hpp"

namespace {

using board::access_kind;
namespace excp = board::exception;

TEST(Fault, KindPcBadAddressAndRegistersOfEachFault) {
    struct fault_case {
        int program;  // faults_N
        board::fault_kind kind;
        uint32_t exception;
        access_kind access;
        uint32_t pc;
        uint64_t executed;  // instructions before it
        std::string what;
        uint32_t status = 0x10000000;  // CP0 Status at entry
    };
    constexpr auto exc = board::fault_kind::exception;
    constexpr auto bus = board::fault_kind::unmapped;
    const std::string ram = "RAM answers through kseg0 only, at 0x80000000..0x84c02fff";
    const std::string tlb = "mapped through the TLB, which holds no entry on the board";
    const fault_case cases[] = {
        {1, exc, excp::address_error_load, access_kind::load, 0x80001010, 4,
         "address error on load (AdEL) at pc 0x80001010, BadVAddr 0x82000102"},
        {2, exc, excp::address_error_store, access_kind::store, 0x80001010, 4,
         "address error on store (AdES) at pc 0x80001010, BadVAddr 0x82000101"},
        {3, exc, excp::address_error_load, access_kind::fetch, 0x82000102, 7,
         "address error on instruction fetch (AdEL) at pc 0x82000102, BadVAddr 0x82000102, reached by jr at "
         "0x80001014"},
        {4, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0x00100004: mapped through the TLB, which holds "
         "no entry on the board"},
        {5, exc, excp::tlb_store, access_kind::store, 0x80001014, 5,
         "TLB miss on store (TLBS) at pc 0x80001014, BadVAddr 0x00100004: mapped through the TLB, which holds "
         "no entry on the board"},
        {6, exc, excp::tlb_load, access_kind::fetch, 0x00400000, 7,
         "TLB miss on instruction fetch (TLBL) at pc 0x00400000, BadVAddr 0x00400000, reached by jalr at "
         "0x80001014: mapped through the TLB, which holds no entry on the board"},
        {7, exc, excp::reserved_instruction, access_kind::none, 0x80001010, 4,
         "reserved instruction (RI) at pc 0x80001010"},
        {8, exc, excp::syscall, access_kind::none, 0x80001010, 4, "system call (Sys) at pc 0x80001010"},
        {9, exc, excp::breakpoint, access_kind::none, 0x80001010, 4, "breakpoint (Bp) at pc 0x80001010"},
        {10, exc, excp::trap, access_kind::none, 0x80001014, 5, "trap (Tr) at pc 0x80001014"},
        {11, exc, excp::overflow, access_kind::none, 0x80001018, 6, "integer overflow (Ov) at pc 0x80001018"},
        {12, exc, excp::coprocessor_unusable, access_kind::none, 0x80001010, 4,
         "coprocessor unusable (CpU) at pc 0x80001010"},
        {13, bus, 0, access_kind::load, 0x80001020, 8,
         "bus error on load from 0x90000008 at pc 0x80001020: neither RAM nor the UART is there"},
        // Each window onto RAM or the UART but kseg0 RAM and the kseg1 UART.
        {15, bus, 0, access_kind::store, 0x80001014, 5, "bus error on store to 0xa2000100 at pc 0x80001014: " + ram},
        {16, bus, 0, access_kind::load, 0x80001014, 5, "bus error on load from 0xa2000100 at pc 0x80001014: " + ram},
        {17, bus, 0, access_kind::load, 0x80001014, 5,
         "bus error on load from 0x9e000c14 at pc 0x80001014: the UART answers through kseg1 only, uncached, at "
         "0xbe000c14"},
        {18, bus, 0, access_kind::store, 0x80001014, 5,
         "bus error on store to 0x9e000c00 at pc 0x80001014: the UART answers through kseg1 only, uncached, at "
         "0xbe000c00"},
        {19, bus, 0, access_kind::store, 0x80001014, 5, "bus error on store to 0x02000100 at pc 0x80001014: " + ram,
         0x10000004},
        {20, bus, 0, access_kind::fetch, 0xbe000c00, 8,
         "bus error on instruction fetch from 0xbe000c00 at pc 0xbe000c00, reached by jr at 0x80001018: the UART "
         "page holds no code"},
        {21, bus, 0, access_kind::fetch, 0xa0001000, 8,
         "bus error on instruction fetch from 0xa0001000 at pc 0xa0001000, reached by jr at 0x80001018: " + ram},
        // A TLB entry written with tlbwi, onto RAM or onto the UART, maps nothing on the board.
        {22, exc, excp::tlb_store, access_kind::store, 0x80001038, 14,
         "TLB miss on store (TLBS) at pc 0x80001038, BadVAddr 0x00400010: " + tlb},
        {23, exc, excp::tlb_load, access_kind::load, 0x80001038, 14,
         "TLB miss on load (TLBL) at pc 0x80001038, BadVAddr 0x00400010: " + tlb},
        {24, exc, excp::tlb_load, access_kind::fetch, 0x00400000, 16,
         "TLB miss on instruction fetch (TLBL) at pc 0x00400000, BadVAddr 0x00400000, reached by jr at "
         "0x80001038: " + tlb},
        {25, exc, excp::tlb_store, access_kind::store, 0x8000103c, 15,
         "TLB miss on store (TLBS) at pc 0x8000103c, BadVAddr 0x00400c00: " + tlb},
        // eret goes to EPC, or under ERL to ErrorEPC (EPC is then 0x80001102).
        {26, exc, excp::tlb_load, access_kind::fetch, 0x00001000, 10,
         "TLB miss on instruction fetch (TLBL) at pc 0x00001000, BadVAddr 0x00001000, reached by eret at "
         "0x80001024: " + tlb},
        {27, exc, excp::address_error_load, access_kind::fetch, 0x80001102, 11,
         "address error on instruction fetch (AdEL) at pc 0x80001102, BadVAddr 0x80001102, reached by eret at "
         "0x80001028"},
        {28, exc, excp::tlb_load, access_kind::fetch, 0x00001000, 11,
         "TLB miss on instruction fetch (TLBL) at pc 0x00001000, BadVAddr 0x00001000, reached by eret at "
         "0x80001028: " + tlb, 0x10000004},
        // Address 0 is a kuseg address like any other: unmapped under ERL.
        {29, bus, 0, access_kind::fetch, 0x00000000, 6,
         "bus error on instruction fetch from 0x00000000 at pc 0x00000000, reached by jr at 0x80001010: " + ram,
         0x10000004},
        // A cache operation on no line of kseg0 RAM.
        {30, bus, 0, access_kind::cache, 0x80001014, 5,
         "bus error on cache operation for 0xa2000000 at pc 0x80001014: " + ram},
        {31, exc, excp::tlb_load, access_kind::cache, 0x80001014, 5,
         "TLB miss on cache operation (TLBL) at pc 0x80001014, BadVAddr 0x00400000: " + tlb},
        // A load of any width from kseg2 or kseg3 misses in the TLB, as a store there does, ERL or not.
        {32, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0001000: " + tlb},
        {32, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0001000: " + tlb, 0x10000004},
        {33, exc, excp::tlb_load, access_kind::load, 0x80001018, 6,
         "TLB miss on load (TLBL) at pc 0x80001018, BadVAddr 0xe0000000: " + tlb},
        {34, exc, excp::tlb_load, access_kind::load, 0x80001018, 6,
         "TLB miss on load (TLBL) at pc 0x80001018, BadVAddr 0xff200000: " + tlb},
        {35, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0001002: " + tlb},
        {36, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0001001: " + tlb},
        {37, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0001002: " + tlb},
        {38, exc, excp::tlb_load, access_kind::load, 0x80001038, 14,
         "TLB miss on load (TLBL) at pc 0x80001038, BadVAddr 0xc0000010: " + tlb},
        // ll and sc check their address as lw and sw do, whatever LLbit holds.
        {39, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0x00400000: " + tlb},
        {39, bus, 0, access_kind::load, 0x80001014, 5, "bus error on load from 0x00400000 at pc 0x80001014: " + ram,
         0x10000004},
        {40, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0000000: " + tlb},
        {40, exc, excp::tlb_load, access_kind::load, 0x80001014, 5,
         "TLB miss on load (TLBL) at pc 0x80001014, BadVAddr 0xc0000000: " + tlb, 0x10000004},
        {41, exc, excp::tlb_store, access_kind::store, 0x80001014, 5,
         "TLB miss on store (TLBS) at pc 0x80001014, BadVAddr 0x00400000: " + tlb},
        {42, exc, excp::tlb_store, access_kind::store, 0x80001018, 6,
         "TLB miss on store (TLBS) at pc 0x80001018, BadVAddr 0xc0000000: " + tlb},
        {43, bus, 0, access_kind::store, 0x80001018, 6, "bus error on store to 0xa2000100 at pc 0x80001018: " + ram},
        {44, board::fault_kind::device_access, 0, access_kind::store, 0x80001014, 5,
         "4-byte device store to 0xbe000c00 at pc 0x80001014"},
        {45, board::fault_kind::device_access, 0, access_kind::store, 0x80001018, 6,
         "4-byte device store to 0xbe000c00 at pc 0x80001018"},
        {46, exc, excp::tlb_store, access_kind::store, 0x80001038, 14,
         "TLB miss on store (TLBS) at pc 0x80001038, BadVAddr 0x00400010: " + tlb},
        {47, exc, excp::address_error_load, access_kind::load, 0x80001010, 4,
         "address error on load (AdEL) at pc 0x80001010, BadVAddr 0x82000102"},
        {48, exc, excp::address_error_store, access_kind::store, 0x80001010, 4,
         "address error on store (AdES) at pc 0x80001010, BadVAddr 0x82000102"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.gpr[4] = 0xa0a0a0a0;
        cfg.status = c.status;
        const program_run r = run_program("faults_" + std::to_string(c.program), cfg);
        ASSERT_EQ(r.result.end, board::run_end::error);
        const board::fault& f = r.result.error;
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.exception, c.exception);
        EXPECT_EQ(f.access, c.access);
        EXPECT_EQ(f.pc, c.pc);
        EXPECT_EQ(f.what, c.what);
        EXPECT_EQ(r.result.end_pc, c.pc);
        EXPECT_EQ(r.result.instructions, c.executed);
        EXPECT_EQ(f.regs.pc, c.pc);
        EXPECT_EQ(f.regs.gpr[0], 0u);
        EXPECT_EQ(f.regs.gpr[4], 0xa0a0a0a0u);
        EXPECT_EQ(f.regs.gpr[8], 0x82000100u);
        EXPECT_EQ(f.regs.gpr[9], 0x12345678u);
        // eret under ERL clears it.
        EXPECT_EQ(f.regs.status, f.from.kind == board::jump_kind::eret ? c.status & ~4u : c.status);
        EXPECT_EQ(f.has_address, c.access != access_kind::none);
        // Nothing reached the UART, through any window; no cache operation was
        // done; no store landed where a window or the TLB entry leads (13
        // stores there itself, at start-up, before its fault).
        EXPECT_TRUE(r.result.uart_events.empty());
        EXPECT_TRUE(r.result.cache_ops.empty());
        if (c.program != 13) {
            EXPECT_EQ(r.machine->read_word(0x82000100), 0xdeadbeefu);
        }
        EXPECT_EQ(r.machine->read_word(0x80002010), 0xdeadbeefu);
    }
}

// A fault on the very first fetch is reported like any other: the entry is
// the pc and the bad address.
TEST(Fault, FirstFetchFaultNamesTheEntry) {
    struct entry_case {
        uint32_t entry;
        board::fault_kind kind;
        const char* what;
        uint32_t status = 0;
    };
    constexpr auto bus = board::fault_kind::unmapped;
    const entry_case cases[] = {
        {0x80001002, board::fault_kind::exception,
         "address error on instruction fetch (AdEL) at pc 0x80001002, BadVAddr 0x80001002"},
        {0x00400000, board::fault_kind::exception,
         "TLB miss on instruction fetch (TLBL) at pc 0x00400000, BadVAddr 0x00400000: mapped through the TLB, "
         "which holds no entry on the board"},
        {0xc0000000, board::fault_kind::exception,
         "TLB miss on instruction fetch (TLBL) at pc 0xc0000000, BadVAddr 0xc0000000: mapped through the TLB, "
         "which holds no entry on the board"},
        {0xbe000c00, bus,
         "bus error on instruction fetch from 0xbe000c00 at pc 0xbe000c00: the UART page holds no code"},
        {0x9e000c00, bus,
         "bus error on instruction fetch from 0x9e000c00 at pc 0x9e000c00: the UART page holds no code"},
        {0xa0001000, bus,
         "bus error on instruction fetch from 0xa0001000 at pc 0xa0001000: RAM answers through kseg0 only, at "
         "0x80000000..0x84c02fff"},
        {0x90000000, bus,
         "bus error on instruction fetch from 0x90000000 at pc 0x90000000: neither RAM nor the UART is there"},
        // Address 0 as any other in kuseg: mapped, and under ERL unmapped, physical RAM.
        {0x00000000, board::fault_kind::exception,
         "TLB miss on instruction fetch (TLBL) at pc 0x00000000, BadVAddr 0x00000000: mapped through the TLB, "
         "which holds no entry on the board"},
        {0x00000000, bus,
         "bus error on instruction fetch from 0x00000000 at pc 0x00000000: RAM answers through kseg0 only, at "
         "0x80000000..0x84c02fff",
         4},
        {0x00001000, bus,
         "bus error on instruction fetch from 0x00001000 at pc 0x00001000: RAM answers through kseg0 only, at "
         "0x80000000..0x84c02fff",
         4},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.entry = c.entry;
        cfg.status = c.status;
        const program_run r = run_program("hello", cfg);
        ASSERT_EQ(r.result.end, board::run_end::error);
        const board::fault& f = r.result.error;
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.access, access_kind::fetch);
        EXPECT_EQ(f.what, c.what);
        EXPECT_EQ(f.pc, c.entry);
        EXPECT_TRUE(f.has_address);
        EXPECT_EQ(f.address, c.entry);
        EXPECT_EQ(f.regs.pc, c.entry);
        EXPECT_EQ(r.result.end_pc, c.entry);
        EXPECT_EQ(r.result.instructions, 0u);
    }
}

// wait with nothing ever to interrupt it stops the processor for good.
TEST(Fault, WaitIsAHalt) {
    // The run must end as a halt and not as an error, with the halt at 0x80001010. No kernel was
    // entered, so halted_in_kernel stays false.
    const program_run r = run_program("faults_14");
    ASSERT_EQ(r.result.end, board::run_end::halted) << r.result.error.what;
    EXPECT_EQ(r.result.halt_pc, 0x80001010u);
    EXPECT_FALSE(r.result.halted_in_kernel);
}

} // namespace
