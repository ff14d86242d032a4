// One board's state, shared by the files of the machine: loading sets it
// up, the run loop drives it and the hooks fill it in.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "board/board.hpp"
#include "board/fault_locate.hpp"
#include "board/tracker.hpp"
#include "board/uart.hpp"

namespace board {

struct ram_free {
    void operator()(uint8_t* p) const { std::free(p); }
};

// A block holds at most 512 instructions, and no instruction makes more
// than four accesses.
constexpr std::size_t max_block_accesses = 2048;

// Invariants: `ram` holds ram_size bytes mapped at ram_base for the engine's
// whole life; `ended` is set exactly once, together with result.end, and
// nothing is recorded as the run's fault after it. `block_start` and
// `block_size` describe the block now running (in RAM once its hook has
// let it run), `block_base` the instructions executed before it, and
// `accesses` its loads and stores so far, in order (the first
// max_block_accesses of `access_count`).
struct machine_state {
    uc_engine* uc = nullptr;
    std::unique_ptr<uint8_t, ram_free> ram;
    config cfg;
    image_info info{};
    tracker track;
    uart_model uart;
    run_result result;
    bool ran = false;
    bool ended = false;
    std::vector<uint8_t> loaded_head;  // the segment's first bytes as the run began

    bool boot_main_known = false;
    std::unordered_set<uint32_t> hooked;  // addresses that have a code hook
    std::vector<uint32_t> pending;        // addresses that need one before the block may run
    bool restart = false;
    uint32_t restart_pc = 0;
    uint32_t restart_size = 0;
    bool reentry = false;                 // the next block is the restarted one again

    uint32_t block_start = 0;
    uint32_t block_size = 0;
    uint64_t block_base = 0;
    uint32_t prev_start = 0;              // the block that ran before it
    uint32_t prev_size = 0;
    std::array<access_record, max_block_accesses> accesses;
    std::size_t access_count = 0;

    // EPC, ErrorEPC and DEPC as mtc0 last wrote them (the emulator does not
    // show them; at entry they hold what it resets them to), and where the
    // last eret or deret went, for a fetch that fails there.
    uint32_t epc = 0;
    uint32_t error_epc = 0;
    uint32_t depc = 0;
    bool returned = false;
    uint32_t return_pc = 0;
    uint32_t return_target = 0;

    // The instructions of the block in which the limit falls, [count_begin,
    // count_end), are counted one by one by a code hook over just that
    // range; on_block counts every other instruction. `count_next` asks the
    // restart to move the range to the restarted block.
    bool counting = false;
    bool count_next = false;
    uint32_t count_begin = 0;
    uint32_t count_end = 0;
    uc_hook count_hook = 0;

    ~machine_state() {
        if (uc) {
            uc_close(uc);
        }
    }
};

inline bool in_device_page(uint64_t addr, uint64_t len) {
    return addr >= device_page && addr + len <= uint64_t{device_page} + device_page_size;
}

inline uint32_t reg(uc_engine* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

inline uint32_t gpr_of(uc_engine* uc, unsigned n) {
    return n == 0 ? 0 : reg(uc, UC_MIPS_REG_0 + static_cast<int>(n));
}

inline void read_gprs(uc_engine* uc, uint32_t (&gpr)[32]) {
    for (unsigned i = 0; i < 32; ++i) {
        gpr[i] = gpr_of(uc, i);
    }
}

inline uint32_t ram_word(const machine_state& s, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, s.ram.get() + (addr - ram_base), 4);
    return w;
}

inline std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Ends the run (once): records how and where, and stops the emulator.
void end_run(machine_state& s, run_end how, uint32_t pc);

// Ends the run on `f`, with the registers as its instruction found them
// and `executed` instructions before it.
void fail(machine_state& s, fault f, uint64_t executed);

// Ends the run on the emulator's own failure at `pc`.
void fail_emulator(machine_state& s, uint32_t pc, std::string what);

// A fetch from `addr` that failed: the instruction there is the faulting one.
fault fetch_fault(fault_kind kind, uint32_t addr);

// through_tlb with Status.ERL as it is now.
bool through_tlb(const machine_state& s, uint64_t address);

// The checks a block must pass before it runs, where it starts: that it
// comes from RAM, that its lines are coherent, and that every instruction
// in them the board watches has its code hook. False when the block may not
// run now: the run ended, or it restarts once the hooks are in place.
bool block_checked(machine_state& s, uint32_t addr, uint32_t size);

// The same, with the common case first: a block in RAM whose lines are all
// coherent and were looked at before.
inline bool block_may_run(machine_state& s, uint32_t addr, uint32_t size) {
    return (in_ram(addr, size < 4 ? 4 : size) && block_clean(s.track, addr, size)) || block_checked(s, addr, size);
}

// Stops the emulator so that the run restarts at the block [addr, addr + size)
// once pending hooks are added and its translations dropped.
void request_restart(machine_state& s, uint32_t addr, uint32_t size);

// What an instruction with a code hook of its own does that the board
// records, just before it runs.
void observe(machine_state& s, uint32_t addr);

// Whether on_count counts (and observes) the instruction at `addr`.
inline bool counted_one_by_one(const machine_state& s, uint32_t addr) {
    return s.counting && addr >= s.count_begin && addr < s.count_end;
}

// What went wrong in the emulator, in words rather than its error names.
const char* emulator_error_words(uc_err e);

// Over [begin, end], both included; over every address when begin > end.
bool add_hook(machine_state& s, int type, void* cb, uint64_t begin, uint64_t end, uc_hook* handle = nullptr);

// The hooks, with the signatures Unicorn calls them by.
void on_block(uc_engine*, uint64_t address, uint32_t size, void* user);
void on_code(uc_engine*, uint64_t address, uint32_t size, void* user);
void on_count(uc_engine*, uint64_t address, uint32_t size, void* user);
void on_read(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user);
void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user);
uint64_t on_device_read(uc_engine*, uint64_t offset, unsigned size, void* user);
void on_device_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
void on_exception(uc_engine*, uint32_t intno, void* user);

} // namespace board
