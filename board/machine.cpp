// The run loop: Unicorn set up as the board, and the hooks that watch it.
//
// Unicorn runs cache, sync and ehb as no-ops and has no hook for them, and a
// code hook over all code would make a boot crawl. So the lines of every
// block are looked at when it first runs (and again after they are stored
// to): each instruction the board has to see gets a code hook of its own,
// the translations holding it are dropped, and the run restarts at the
// block's first instruction so the new hooks already apply to this
// execution. Stopping from a block hook takes effect before the block's
// first instruction.
//
// Instructions are counted a block at a time, as each block starts. Only
// the block in which the instruction limit falls is run again with every
// instruction counted, so that the run stops after exactly that many.
#include <unicorn/unicorn.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "board/board.hpp"
#include "board/elf_image.hpp"
#include "board/fault_locate.hpp"
#include "board/mips_decode.hpp"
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

    // Within the block where the limit falls, every instruction is counted by a code hook.
    bool count_each = false;
    bool count_hook_added = false;

    ~machine_state() {
        if (uc) {
            uc_close(uc);
        }
    }
};

namespace {

uint32_t reg(uc_engine* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

uint32_t gpr_of(uc_engine* uc, unsigned n) { return n == 0 ? 0 : reg(uc, UC_MIPS_REG_0 + static_cast<int>(n)); }

void read_gprs(uc_engine* uc, uint32_t (&gpr)[32]) {
    for (unsigned i = 0; i < 32; ++i) {
        gpr[i] = gpr_of(uc, i);
    }
}

uint32_t ram_word(const machine_state& s, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, s.ram.get() + (addr - ram_base), 4);
    return w;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void end_run(machine_state& s, run_end how, uint32_t pc) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    s.result.end = how;
    s.result.end_pc = pc;
    uc_emu_stop(s.uc);
}

// The instructions executed before the one at `pc` in the running block.
uint64_t executed_before(const machine_state& s, uint32_t pc) {
    if (pc >= s.block_start && pc - s.block_start < s.block_size) {
        return s.block_base + (pc - s.block_start) / 4;
    }
    return s.block_base + s.block_size / 4;
}

// Ends the run on `f`, with the registers as its instruction found them
// and `executed` instructions before it.
void fail(machine_state& s, fault f, uint64_t executed) {
    if (s.ended) {
        return;
    }
    read_gprs(s.uc, f.regs.gpr);
    f.regs.hi = reg(s.uc, UC_MIPS_REG_HI);
    f.regs.lo = reg(s.uc, UC_MIPS_REG_LO);
    f.regs.status = reg(s.uc, UC_MIPS_REG_CP0_STATUS);
    f.regs.pc = f.pc;
    if (f.kind != fault_kind::emulator) {
        f.what = describe_fault(f);
    }
    s.result.instructions = executed;
    s.result.error = std::move(f);
    end_run(s, run_end::error, s.result.error.pc);
}

// A fetch from `addr` that failed: the instruction there is the faulting one.
fault fetch_fault(fault_kind kind, uint32_t addr) {
    fault f;
    f.kind = kind;
    f.access = access_kind::fetch;
    f.has_address = true;
    f.address = addr;
    f.pc = addr;
    f.size = 4;
    return f;
}

void fail_emulator(machine_state& s, uint32_t pc, std::string what) {
    fault f;
    f.kind = fault_kind::emulator;
    f.pc = pc;
    f.what = std::move(what);
    fail(s, std::move(f), executed_before(s, pc));
}

block_view view_of(const machine_state& s, const uint32_t* gpr) {
    const std::size_t n = std::min(s.access_count, s.accesses.size());
    return {s.ram.get(), s.block_start, s.block_size, {s.accesses.data(), n}, gpr};
}

// The instruction that made access `n` of the running block, at `address`.
uint32_t access_pc_of(const machine_state& s, std::size_t n, uint32_t address) {
    if (s.access_count > s.accesses.size()) {
        return s.block_start;  // the log overflowed: the block is the best that can be said
    }
    uint32_t gpr[32];
    read_gprs(s.uc, gpr);
    return access_pc(view_of(s, gpr), n, address).value_or(s.block_start);
}

// Ends the run on an access of the running block: the last one its hooks
// saw, or, when that was not at `address`, the one that never reached them.
void fail_access(machine_state& s, fault_kind kind, access_kind access, uint32_t address, uint32_t size) {
    const bool store = access == access_kind::store;
    std::size_t n = s.access_count;
    if (n > 0 && n <= s.accesses.size() && s.accesses[n - 1].address == address &&
        s.accesses[n - 1].store == store) {
        --n;
    }
    fault f;
    f.kind = kind;
    f.access = access;
    f.has_address = true;
    f.address = address;
    f.size = size;
    f.pc = access_pc_of(s, n, address);
    fail(s, std::move(f), executed_before(s, f.pc));
}

void take_snapshot(machine_state& s, snapshot& snap, uint32_t pc) {
    snap.reached = true;
    snap.pc = pc;
    read_gprs(s.uc, snap.gpr);
    snap.status = reg(s.uc, UC_MIPS_REG_CP0_STATUS);
    snap.instructions = s.result.instructions;
}

bool wants_hook(const machine_state& s, uint32_t w) {
    return mips::is_cache(w) || mips::is_sync(w) || mips::cp0_write_of(w) != cp0_op::none ||
           (mips::is_jr(w) && !s.boot_main_known);
}

// The loader jumps to the kernel entry; if nothing was unpacked there it
// still holds the boot image's own first copy, which would boot again.
bool holds_loaded_image(const machine_state& s, uint32_t addr) {
    const std::size_t n = s.loaded_head.size();
    return n > 0 && in_ram(addr, n) && std::memcmp(s.ram.get() + (addr - ram_base), s.loaded_head.data(), n) == 0;
}

void request_restart(machine_state& s, uint32_t addr, uint32_t size) {
    s.restart = true;
    s.restart_pc = addr;
    s.restart_size = size;
    uc_emu_stop(s.uc);
}

void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    const auto addr = static_cast<uint32_t>(address);
    if (!s.reentry) {
        s.prev_start = s.block_start;
        s.prev_size = s.block_size;
    }
    s.reentry = false;
    s.block_start = addr;
    s.block_size = size;
    s.block_base = s.result.instructions;
    s.access_count = 0;

    if (!in_ram(address, size < 4 ? 4 : size)) {
        fail(s, fetch_fault(fault_kind::unmapped, addr), s.block_base);
        return;
    }
    if (!block_clean(s.track, addr, size)) {
        uint32_t stale;
        if (!fetch_coherent(s.track, addr, size, stale)) {
            // Nothing of the block has run: the registers are those at its start.
            fault f = fetch_fault(fault_kind::stale_fetch, stale);
            f.pc = std::max(addr, stale);
            fail(s, std::move(f), s.block_base);
            return;
        }
        scan_block(s.track, addr, size, [&s](uint32_t a, uint32_t w) {
            if (wants_hook(s, w) && !s.hooked.count(a)) {
                s.pending.push_back(a);
            }
        });
        if (!s.pending.empty()) {
            request_restart(s, addr, size);
            return;
        }
    }

    if (s.track.stage == phase::startup && s.boot_main_known && addr == s.result.boot_main_addr) {
        take_snapshot(s, s.result.boot_main, addr);
        tracker_set_phase(s.track, phase::boot_main);
        if (s.cfg.stop == stop_point::boot_main) {
            end_run(s, run_end::boot_main_entered, addr);
            return;
        }
    } else if (s.track.stage == phase::boot_main && addr == memory_map::kernel_load_addr) {
        take_snapshot(s, s.result.kernel, addr);
        s.result.kernel_jump = s.prev_size ? block_exit(s.ram.get(), s.prev_start, s.prev_size) : jump{};
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
        tracker_set_phase(s.track, phase::kernel);
        if (holds_loaded_image(s, addr)) {
            fault f;
            f.kind = fault_kind::self_boot;
            f.pc = addr;
            fail(s, std::move(f), s.block_base);
            return;
        }
        if (s.cfg.stop == stop_point::kernel_entry) {
            end_run(s, run_end::kernel_entered, addr);
            return;
        }
    }

    if (mips::is_self_branch(ram_word(s, addr), addr)) {
        s.result.halt_pc = addr;
        s.result.halted_in_kernel = s.track.stage == phase::kernel;
        end_run(s, run_end::halted, addr);
        return;
    }
    if (s.count_each) {
        return;  // on_count counts
    }
    if (s.result.instructions + size / 4 > s.cfg.instruction_limit) {
        if (s.result.instructions == s.cfg.instruction_limit) {
            end_run(s, run_end::instruction_limit, addr);
        } else {
            s.count_each = true;
            request_restart(s, addr, size);
        }
        return;
    }
    s.result.instructions += size / 4;
}

// What an instruction with a code hook of its own does that the board
// records, just before it runs.
void observe(machine_state& s, uint32_t addr) {
    if (!in_ram(addr, 4)) {
        return;
    }
    // The word is decoded as it is now: the hook may outlive what it was added for.
    const uint32_t w = ram_word(s, addr);
    const phase when = s.track.stage;
    // The logs hold every event of a loader run (a kernel of the largest size
    // gives about four million cache operations), but stop at a fixed size so
    // that a kernel looping over cache operations cannot exhaust memory.
    constexpr std::size_t max_log = std::size_t{1} << 23;
    auto room = [&s](std::size_t used) {
        if (used < max_log) {
            return true;
        }
        s.result.logs_truncated = true;
        return false;
    };
    if (mips::is_cache(w)) {
        const uint32_t ea = gpr_of(s.uc, mips::rs(w)) + static_cast<uint32_t>(mips::imm16(w));
        const uint32_t op = mips::cache_op_code(w);
        note_cache_op(s.track, op, ea);
        if (room(s.result.cache_ops.size())) {
            s.result.cache_ops.push_back({op, ea, addr, when, s.result.console.size()});
        }
    } else if (mips::is_sync(w)) {
        if (room(s.result.syncs.size())) {
            s.result.syncs.push_back({addr, s.result.cache_ops.size(), when});
        }
    } else if (const cp0_op op = mips::cp0_write_of(w); op != cp0_op::none) {
        cp0_write c{0, 0, 0, addr, when, op};
        const uint32_t status = reg(s.uc, UC_MIPS_REG_CP0_STATUS);
        switch (op) {
        case cp0_op::mtc0: case cp0_op::mthc0: case cp0_op::mttc0:
            c.reg = mips::rd(w);
            c.sel = mips::mtc0_sel(w);
            c.value = gpr_of(s.uc, mips::rt(w));
            break;
        case cp0_op::di: c.reg = 12; c.value = status & ~1u; break;
        case cp0_op::ei: c.reg = 12; c.value = status | 1u; break;
        case cp0_op::eret: c.reg = 12; break;
        case cp0_op::deret: c.reg = 23; break;
        case cp0_op::tlbr: c.reg = 10; break;
        default: break;
        }
        if (room(s.result.cp0_writes.size())) {
            s.result.cp0_writes.push_back(c);
        }
    }
    if (mips::is_jr(w) && !s.boot_main_known && when == phase::startup) {
        s.boot_main_known = true;
        s.result.boot_main_addr = gpr_of(s.uc, mips::rs(w));
    }
}

void on_code(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    // While every instruction is counted, on_count observes, once it knows the instruction runs.
    if (!s.ended && !s.count_each) {
        observe(s, static_cast<uint32_t>(address));
    }
}

void on_count(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    const auto addr = static_cast<uint32_t>(address);
    if (s.result.instructions >= s.cfg.instruction_limit) {
        end_run(s, run_end::instruction_limit, addr);
        return;
    }
    ++s.result.instructions;
    if (s.hooked.count(addr)) {
        observe(s, addr);
    }
}

void note_access(machine_state& s, uint64_t address, bool store) {
    if (s.access_count < s.accesses.size()) {
        s.accesses[s.access_count] = {static_cast<uint32_t>(address), store};
    }
    ++s.access_count;
}

void on_read(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    note_access(*static_cast<machine_state*>(user), address, false);
}

void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    note_access(s, address, true);
    if (s.ended || !in_ram(address, static_cast<uint64_t>(size))) {
        return;  // the device page has its own callbacks; unmapped stores their own hook
    }
    const auto addr = static_cast<uint32_t>(address);
    note_store(s.track, addr, static_cast<uint32_t>(size));
    if (!store_allowed(s.track, addr, static_cast<uint32_t>(size), static_cast<uint64_t>(value))) {
        fail_access(s, fault_kind::write_outside, access_kind::store, addr, static_cast<uint32_t>(size));
    }
}

uint64_t on_device_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    uint32_t value = 0;
    // The rest of a block runs on after a fault; the UART sees none of it.
    if (s.ended) {
        return value;
    }
    if (!uart_read(s.uart, static_cast<uint32_t>(offset), size, value)) {
        fail_access(s, fault_kind::device_access, access_kind::load, device_page + static_cast<uint32_t>(offset), size);
    }
    return value;
}

void on_device_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    if (!uart_write(s.uart, static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value))) {
        fail_access(s, fault_kind::device_access, access_kind::store, device_page + static_cast<uint32_t>(offset),
                    size);
    }
}

bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    const auto addr = static_cast<uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED) {
        fault f = fetch_fault(fault_kind::unmapped, addr);
        f.from = block_exit(s.ram.get(), s.block_start, s.block_size);
        fail(s, std::move(f), s.block_base + s.block_size / 4);
    } else {
        fail_access(s, fault_kind::unmapped, type == UC_MEM_WRITE_UNMAPPED ? access_kind::store : access_kind::load,
                    addr, static_cast<uint32_t>(size));
    }
    return false;
}

// Unicorn has moved the pc on by the time this runs; the block and its
// accesses tell which instruction raised it.
void on_exception(uc_engine* uc, uint32_t intno, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    uint32_t gpr[32];
    read_gprs(uc, gpr);
    const bool log_whole = s.access_count <= s.accesses.size();
    const located_exception e = log_whole ? locate_exception(view_of(s, gpr), intno)
                                          : located_exception{s.block_start, access_kind::none, false, 0, {}};
    fault f;
    f.kind = fault_kind::exception;
    f.exception = intno;
    f.access = e.access;
    f.has_address = e.has_address;
    f.address = e.address;
    f.pc = e.pc;
    f.from = e.from;
    // A failed fetch comes after the whole block.
    fail(s, std::move(f), e.access == access_kind::fetch ? s.block_base + s.block_size / 4 : executed_before(s, e.pc));
}

bool add_hook(machine_state& s, int type, void* cb, uint64_t begin, uint64_t end) {
    uc_hook h;
    return uc_hook_add(s.uc, &h, type, cb, &s, begin, end) == UC_ERR_OK;
}

} // namespace

machine::machine(std::unique_ptr<machine_state> s) : state_(std::move(s)) {}
machine::~machine() = default;

const image_info& machine::image() const { return state_->info; }

bool machine::poke(uint32_t addr, std::span<const uint8_t> bytes) {
    if (state_->ran || !in_ram(addr, bytes.size())) {
        return false;
    }
    std::memcpy(state_->ram.get() + (addr - ram_base), bytes.data(), bytes.size());
    return true;
}

bool machine::read(uint32_t addr, void* out, std::size_t len) const {
    if (!in_ram(addr, len)) {
        return false;
    }
    std::memcpy(out, state_->ram.get() + (addr - ram_base), len);
    return true;
}

std::vector<uint8_t> machine::read(uint32_t addr, std::size_t len) const {
    std::vector<uint8_t> out(len);
    if (!read(addr, out.data(), len)) {
        out.clear();
    }
    return out;
}

uint32_t machine::read_word(uint32_t addr) const {
    uint32_t w = 0;
    read(addr, &w, 4);
    return w;
}

uint32_t machine::gpr(unsigned n) const { return n < 32 ? gpr_of(state_->uc, n) : 0; }
uint32_t machine::pc() const { return reg(state_->uc, UC_MIPS_REG_PC); }
uint32_t machine::cp0_status() const { return reg(state_->uc, UC_MIPS_REG_CP0_STATUS); }

run_result machine::run() {
    machine_state& s = *state_;
    if (s.ran) {
        run_result r;
        r.error.kind = fault_kind::emulator;
        r.error.what = "the board runs an image once";
        return r;
    }
    s.ran = true;
    s.uart.console = &s.result.console;
    s.uart.thr_words = &s.result.thr_words;
    s.uart.events = &s.result.uart_events;
    s.uart.events_truncated = &s.result.uart_events_truncated;
    s.uart.on_console = s.cfg.on_console;
    const uint8_t* head = s.ram.get() + (s.info.load_addr - ram_base);
    s.loaded_head.assign(head, head + std::min<uint32_t>(s.info.file_size, memory_map::cache_line_size));

    uint64_t pc = s.info.entry;
    for (;;) {
        // Nothing is ever placed at address 0, so it serves as "no end address".
        const uc_err err = uc_emu_start(s.uc, pc, 0, 0, 0);
        if (s.restart && !s.ended) {
            // A hooked word may lie outside this block (lines are scanned
            // whole), so every translation holding one is dropped too.
            for (uint32_t a : s.pending) {
                if (s.hooked.insert(a).second && !add_hook(s, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), a, a)) {
                    fail_emulator(s, a, "could not add a code hook at " + hex(a));
                }
                uc_ctl_remove_cache(s.uc, uint64_t{a}, uint64_t{a} + 4);
            }
            s.pending.clear();
            if (s.count_each && !s.count_hook_added) {
                // Every translation is dropped, so that no block runs uncounted.
                s.count_hook_added = true;
                if (!add_hook(s, UC_HOOK_CODE, reinterpret_cast<void*>(on_count), 1, 0) ||
                    uc_ctl(s.uc, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)) != UC_ERR_OK) {
                    fail_emulator(s, s.restart_pc, "could not count single instructions");
                }
            }
            uc_ctl_remove_cache(s.uc, uint64_t{s.restart_pc}, uint64_t{s.restart_pc} + s.restart_size);
            s.restart = false;
            s.reentry = true;
            pc = s.restart_pc;
            if (!s.ended) {
                continue;
            }
        }
        if (!s.ended) {
            const uint32_t at = reg(s.uc, UC_MIPS_REG_PC);
            if (err == UC_ERR_OK && in_ram(uint64_t{at} - 4, 4) && mips::is_wait(ram_word(s, at - 4))) {
                // wait with no interrupt ever to come: the processor stops there for good.
                s.result.halt_pc = at - 4;
                s.result.halted_in_kernel = s.track.stage == phase::kernel;
                end_run(s, run_end::halted, at - 4);
            } else {
                fail_emulator(s, at, err != UC_ERR_OK ? std::string("emulator error: ") + uc_strerror(err)
                                                      : std::string("emulation ended without a reason"));
            }
        }
        break;
    }
    if (s.track.stage != phase::kernel) {
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
    }
    return std::move(s.result);
}

std::unique_ptr<machine> load_image(std::span<const uint8_t> elf, const config& cfg, std::string& why) {
    elf_segment seg;
    if (!parse_elf(elf, seg, why)) {
        return nullptr;
    }
    const uint32_t load = cfg.load_addr.value_or(seg.vaddr);
    if (!in_ram(load, seg.mem_size)) {
        why = "the segment at " + hex(load) + " (" + std::to_string(seg.mem_size) + " bytes) does not fit in RAM " +
              hex(ram_base) + ".." + hex(static_cast<uint32_t>(ram_end - 1));
        return nullptr;
    }

    auto s = std::make_unique<machine_state>();
    s->cfg = cfg;
    s->info.load_addr = load;
    s->info.entry = cfg.entry ? *cfg.entry : (cfg.load_addr ? seg.entry - seg.vaddr + load : seg.entry);
    s->info.file_size = seg.file_size;
    s->info.mem_size = seg.mem_size;
    s->info.layout = memory_map::layout_for(seg.file_size);

    s->ram.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, ram_size)));
    if (!s->ram) {
        why = "out of memory for the board's RAM";
        return nullptr;
    }
    uint8_t* ram = s->ram.get();
    for (uint32_t off = 0; off < ram_size; off += 4) {
        std::memcpy(ram + off, &cfg.fill_pattern, 4);
    }
    std::memcpy(ram + (load - ram_base), elf.data() + seg.file_offset, seg.file_size);
    std::memset(ram + (load - ram_base) + seg.file_size, 0, seg.mem_size - seg.file_size);

    tracker_init(s->track, ram, s->info.layout);
    uart_reset(s->uart, cfg.busy_reads);

    machine_state& m = *s;
    const auto fail_setup = [&why](const char* step, uc_err e) {
        why = std::string("emulator set-up failed (") + step + "): " + uc_strerror(e);
        return nullptr;
    };
    uc_err e = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &m.uc);
    if (e != UC_ERR_OK) {
        m.uc = nullptr;
        return fail_setup("open", e);
    }
    if ((e = uc_mem_map_ptr(m.uc, ram_base, ram_size, UC_PROT_ALL, ram)) != UC_ERR_OK) {
        return fail_setup("RAM", e);
    }
    if ((e = uc_mmio_map(m.uc, device_page, 0x1000, on_device_read, &m, on_device_write, &m)) != UC_ERR_OK) {
        return fail_setup("UART", e);
    }
    // Hooks over the whole address space: begin > end.
    if (!add_hook(m, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_read), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), 1, 0) ||
        !add_hook(m, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), 1, 0)) {
        return fail_setup("hooks", UC_ERR_HOOK);
    }
    for (int i = 1; i < 32; ++i) {
        uc_reg_write(m.uc, UC_MIPS_REG_0 + i, &cfg.gpr[i]);
    }
    uc_reg_write(m.uc, UC_MIPS_REG_CP0_STATUS, &cfg.status);

    return std::unique_ptr<machine>(new machine(std::move(s)));
}

std::unique_ptr<machine> load_file(const std::string& path, const config& cfg, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    // No boot image that fits the RAM is anywhere near this large; a device
    // or a pipe without end is refused rather than read until memory runs out.
    constexpr std::size_t max_file = std::size_t{2} * ram_size;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::string("cannot read: ") + std::strerror(errno);
            close(fd);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > max_file) {
            why = "larger than any boot image that fits the board's RAM";
            close(fd);
            return nullptr;
        }
    }
    close(fd);
    return load_image(bytes, cfg, why);
}

} // namespace board
