// The emulated board: an MT7621-like machine with RAM in kseg0, the first
// UART and a boot firmware that loads one ELF segment and enters it. Besides
// playing the hardware it watches what real hardware would punish or what
// tests need to see: cache operations, `sync`, hazard barriers, CP0 writes,
// stores outside the regions the loader may write, instruction fetch from
// lines that were stored to without being made coherent, and accesses
// through a window the board does not answer (RAM through kseg1, the UART
// through kseg0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boot/cache_op_codes.h"
#include "boot/memory_map.hpp"
#include "console/uart_regs.h"

namespace board {

// RAM from the start of kseg0 up to the end of everything any image the
// layout admits can use (the largest workspace above the largest image),
// raised to the emulator's page size because it maps whole pages.
constexpr uint32_t ram_base = memory_map::kseg0_base;
constexpr uint64_t ram_page = 0x1000;
constexpr uint64_t ram_end = (memory_map::ram_end + ram_page - 1) / ram_page * ram_page;
constexpr uint32_t ram_size = static_cast<uint32_t>(ram_end - ram_base);

// The device page that holds the UART.
constexpr uint32_t device_page = memory_map::uart_base & ~0xfffu;
constexpr uint32_t uart_thr = memory_map::uart_base + UART_THR_OFFSET;
constexpr uint32_t uart_lsr = memory_map::uart_base + UART_LSR_OFFSET;
constexpr uint32_t lsr_busy = UART_LSR_THRE_BIT;                      // holding register empty, transmitter busy
constexpr uint32_t lsr_idle = UART_LSR_THRE_BIT | UART_LSR_TEMT_BIT;  // holding register and transmitter empty

// The cache operations the loader issues, as cache_op::op reads them.
constexpr uint32_t hit_writeback_inv_d = HIT_WRITEBACK_INV_D;
constexpr uint32_t hit_invalidate_i = HIT_INVALIDATE_I;

// The device page is mapped whole, from device_page.
constexpr uint32_t device_page_size = 0x1000;

// kseg1 shows the physical memory that kseg0 shows, uncached. The board
// answers RAM through kseg0 only and the UART page through kseg1 only.
constexpr uint32_t kseg1_base = memory_map::kseg0_end;
constexpr uint32_t kseg_size = memory_map::kseg0_end - memory_map::kseg0_base;
static_assert(device_page >= kseg1_base && device_page - kseg1_base < kseg_size);

// Whether an address goes through the TLB rather than straight to a
// physical address: kseg0 and kseg1 never do, kuseg does unless Status.ERL
// is set, kseg2 and kseg3 always do.
constexpr bool through_tlb(uint64_t address, bool erl) {
    return address >= kseg1_base + kseg_size || (address < memory_map::kseg0_base && !erl);
}

// The largest file taken as a boot image: the largest raw loader image as
// the one segment, with room for the ELF wrapper around it (headers and
// padding up to the segment, which a linker may place a 64 KiB page into
// the file, then symbols and the section table).
constexpr std::size_t elf_wrapper_room = 0x20000;
constexpr std::size_t max_image_file = memory_map::max_image_size + elf_wrapper_room;

enum class stop_point { boot_main, kernel_entry, none };

// The boot of the largest kernel the image build accepts, random bytes that
// do not compress, takes about 7 billion instructions from the firmware's
// jump to the kernel's entry; the default leaves more than twice that.
constexpr uint64_t default_instruction_limit = 20'000'000'000ull;

struct config {
    // Initial general registers by number ($0 is ignored); a0..a3 are 4..7.
    uint32_t gpr[32] = {};
    uint32_t status = 0;              // CP0 Status at entry
    uint32_t busy_reads = 2;          // LSR reads that show busy after each character (and before the first)
    uint32_t fill_pattern = 0xdeadbeef;  // every RAM word outside the loaded segment
    std::optional<uint32_t> load_addr;   // load the segment here instead of at p_vaddr
    std::optional<uint32_t> entry;       // enter here instead of e_entry (moved with load_addr)
    stop_point stop = stop_point::none;
    uint64_t instruction_limit = default_instruction_limit;  // executed instructions, exactly
    std::function<void(uint8_t)> on_console;  // every byte sent, as it is sent
};

// Which stretch of the boot an event belongs to.
enum class phase : uint8_t { startup, boot_main, kernel };

enum class run_end { boot_main_entered, kernel_entered, halted, error, instruction_limit };

enum class fault_kind {
    none,
    device_access,   // a device access other than a 32-bit THR store or LSR load
    stale_fetch,     // code executed from a line stored to since it was last made coherent
    write_outside,   // a store outside what the loader may write at that point
    unmapped,        // nothing behind the address, or a window the board does not answer: a bus error
    exception,       // the processor took an exception (see fault::exception)
    self_boot,       // nothing unpacked, the kernel entry holds the boot image as loaded: it would start again
    loader_reentry,  // the kernel jumped into what start-up copied to the link address and it never wrote
    emulator,        // the emulator itself failed
};

// How execution reached an address: the instruction that sent it there.
enum class jump_kind : uint8_t {
    none,          // nothing ran before
    fall_through,  // no jump: the instruction before it ran on into it
    jr, jr_hb, jalr, jalr_hb, j, jal,
    branch,        // beq, bne, bltz, bc1t and the other branches, likely ones included
    branch_link,   // bltzal, bgezal (bal) and their likely forms
    eret, deret,
};

struct jump {
    jump_kind kind = jump_kind::none;
    uint32_t pc = 0;  // the jump instruction
};

enum class access_kind : uint8_t { none, fetch, load, store, cache };  // cache: a cache instruction's address

struct registers {
    uint32_t gpr[32] = {};
    uint32_t hi = 0, lo = 0;
    uint32_t pc = 0;
    uint32_t status = 0;
};

struct fault {
    fault_kind kind = fault_kind::none;
    access_kind access = access_kind::none;  // what the faulting instruction was doing
    bool has_address = false;
    uint32_t address = 0;    // the bad address (BadVAddr, or the line of a stale fetch), when has_address
    uint32_t pc = 0;         // the faulting instruction
    uint32_t size = 0;       // access size in bytes, where there is one
    uint32_t exception = 0;  // the emulator's exception number, when kind == exception
    jump from;               // for a failed instruction fetch: the jump that led there, where known
    bool boots_again = false;  // for loader_reentry: at start-up's or boot_main's entry
    std::string what;        // one line in MIPS terms: the kind, the pc, the bad address
    registers regs;          // as the faulting instruction found them
};

// The instructions that write CP0 state.
enum class cp0_op : uint8_t { none, mtc0, mthc0, mttc0, di, ei, eret, deret, tlbr, tlbwi, tlbwr, tlbp };

struct cache_op {
    uint32_t op;       // bits 20..16 of the instruction
    uint32_t address;  // base + offset
    uint32_t pc;
    phase when;
    uint64_t console_before;  // console bytes sent before it, to order it against messages
};

struct sync_event {
    uint32_t pc;
    uint64_t cache_ops_before;  // index into run_result::cache_ops
    phase when;
};

// The instructions that clear execution and instruction hazards: ehb, the
// jumps with the hazard-barrier hint, and the returns from exception and
// debug mode.
enum class barrier_kind : uint8_t { ehb, jr_hb, jalr_hb, eret, deret };

struct barrier_event {
    barrier_kind kind;
    uint32_t pc;
    uint64_t cache_ops_before;  // index into run_result::cache_ops
    phase when;
};

// reg and sel: mtc0's (and mthc0's, mttc0's); Status for di, ei and eret,
// Debug for deret, Index for tlbp, EntryHi for tlbr, 0 for tlbwi and tlbwr.
struct cp0_write {
    uint32_t reg;
    uint32_t sel;
    uint32_t value;  // what mtc0, mthc0, mttc0, di and ei write; 0 for the others
    uint32_t pc;
    phase when;
    cp0_op op = cp0_op::mtc0;
};

struct uart_event {
    enum class kind : uint8_t { lsr_read, thr_write } what;
    uint32_t value;  // the status returned, or the word stored
};

struct snapshot {
    bool reached = false;
    uint32_t pc = 0;
    uint32_t gpr[32] = {};
    uint32_t status = 0;
    uint64_t instructions = 0;  // executed before this point
};

struct run_result {
    run_end end = run_end::error;
    fault error;                 // why the run ended, when end == error
    uint32_t halt_pc = 0;        // when end == halted
    uint32_t end_pc = 0;         // the next instruction that did not run, or a fault's pc
    bool halted_in_kernel = false;
    uint64_t instructions = 0;   // executed before the run stopped (the faulting one not included)
    uint32_t boot_main_addr = 0;  // target of the first `jr`, 0 if none ran
    snapshot boot_main;           // registers as boot_main is entered
    snapshot kernel;              // registers as the kernel is entered
    jump kernel_jump;             // how the kernel was entered

    std::vector<cache_op> cache_ops;
    std::vector<sync_event> syncs;
    std::vector<cp0_write> cp0_writes;
    std::vector<barrier_event> barriers;
    bool logs_truncated = false;  // the four logs above stop at a fixed size

    std::vector<uint8_t> console;       // bits 0..7 of every THR store
    std::vector<uint32_t> thr_words;    // every word stored to the THR
    std::vector<uart_event> uart_events;
    bool uart_events_truncated = false;  // the log stops at a fixed size

    // Lowest and highest byte stored in the kernel load area between
    // boot_main's entry and the kernel's.
    std::optional<uint32_t> kernel_area_low;
    std::optional<uint32_t> kernel_area_high;
};

// What was loaded, and the memory map that follows from it.
struct image_info {
    uint32_t entry;       // where execution starts
    uint32_t load_addr;   // where the segment's bytes were placed
    uint32_t file_size;   // p_filesz
    uint32_t mem_size;    // p_memsz
    memory_map::layout layout;  // from p_filesz
};

struct machine_state;

// One board with one image loaded, run once. Registers and memory stay
// readable after the run.
class machine {
public:
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    const image_info& image() const;

    // Only before run(): store bytes into RAM as the firmware would
    // (the lines stay coherent). False when the range is not all RAM.
    bool poke(uint32_t addr, std::span<const uint8_t> bytes);

    run_result run();

    // RAM only; false when the range is not all RAM.
    bool read(uint32_t addr, void* out, std::size_t len) const;
    std::vector<uint8_t> read(uint32_t addr, std::size_t len) const;  // empty when not all RAM
    uint32_t read_word(uint32_t addr) const;                          // 0 when not RAM
    uint32_t gpr(unsigned n) const;
    uint32_t pc() const;
    uint32_t cp0_status() const;

private:
    friend std::unique_ptr<machine> load_image(std::span<const uint8_t>, const config&, std::string&);
    explicit machine(std::unique_ptr<machine_state> s);
    std::unique_ptr<machine_state> state_;
};

// Check and load a boot image. On refusal returns null and says why in `why`.
std::unique_ptr<machine> load_image(std::span<const uint8_t> elf, const config& cfg, std::string& why);
std::unique_ptr<machine> load_file(const std::string& path, const config& cfg, std::string& why);

// A one-line description of how a run ended, as the command prints it.
std::string describe(const run_result& r);

// The registers as a CPU's fatal error shows them: pc, hi, lo and Status,
// then the 32 general registers in four columns. One line each, each ending
// in a line feed.
std::string describe_registers(const registers& r);

// What a fault's fields say, in one line (fault::what).
std::string describe_fault(const fault& f);

const char* jump_name(jump_kind k);
const char* cp0_op_name(cp0_op op);
const char* barrier_name(barrier_kind k);

} // namespace board
