// The hooks that turn what the processor does into faults and checks: its
// loads and stores, the UART page, exceptions, the lines of each block it
// fetches, and the instructions the board watches (cache, sync, CP0 writes,
// ll and sc).
#include <algorithm>

#include "board/machine_state.hpp"
#include "board/mips_decode.hpp"
#include "board/mips_exception.hpp"

namespace board {

namespace {

// The instructions executed before the one at `pc` in the running block.
uint64_t executed_before(const machine_state& s, uint32_t pc) {
    if (pc >= s.block_start && pc - s.block_start < s.block_size) {
        return s.block_base + (pc - s.block_start) / 4;
    }
    return s.block_base + s.block_size / 4;
}

block_view view_of(const machine_state& s, const uint32_t* gpr) {
    const std::size_t n = std::min(s.access_count, s.accesses.size());
    return {s.ram.get(), s.block_start, s.block_size, {s.accesses.data(), n}, gpr,
            s.returned, s.return_pc, s.return_target};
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
void fail_access(machine_state& s, fault_kind kind, access_kind access, uint32_t address, uint32_t size,
                 uint32_t exception = 0) {
    const bool store = access == access_kind::store;
    std::size_t n = s.access_count;
    if (n > 0 && n <= s.accesses.size() && s.accesses[n - 1].address == address &&
        s.accesses[n - 1].store == store) {
        --n;
    }
    fault f;
    f.kind = kind;
    f.exception = exception;
    f.access = access;
    f.has_address = true;
    f.address = address;
    f.size = size;
    f.pc = access_pc_of(s, n, address);
    fail(s, std::move(f), executed_before(s, f.pc));
}

bool wants_hook(const machine_state& s, uint32_t w) {
    return mips::is_cache(w) || mips::is_sync(w) || mips::cp0_write_of(w) != cp0_op::none || mips::is_barrier(w) ||
           mips::is_ll(w) || mips::is_sc(w) || (mips::is_jr(w) && !s.boot_main_known);
}

void note_access(machine_state& s, uint64_t address, bool store) {
    if (s.access_count < s.accesses.size()) {
        s.accesses[s.access_count] = {static_cast<uint32_t>(address), store};
    }
    ++s.access_count;
}

constexpr uint32_t status_erl = 1u << 2;

// The board's one memory model: RAM answers through kseg0 alone and the
// UART page through kseg1 alone. Unicorn, like the core, maps kseg0 and
// kseg1 (and kuseg under ERL) onto the same physical memory, so the other
// windows onto RAM and onto the UART would reach them and pass every check
// unseen; they are bus errors here, before the access lands. The board
// models no TLB entry: whatever tlbwi or tlbwr put into the emulator's TLB,
// every access through a mapped address is the TLB miss it would be with
// none. A misaligned access is left to the address error that the
// processor raises first. Called for every access outside kseg0 RAM that
// reaches the memory hooks (a load from where nothing is mapped reaches
// on_unmapped alone, which tells the TLB miss from the bus error the same way).
struct window_fault {
    fault_kind kind;
    uint32_t exception;  // when kind == exception
};

// What an access at an address that answers nothing is: through a mapped
// address the TLB miss, whatever the emulator's TLB holds; else a bus error.
window_fault outside_windows(const machine_state& s, uint64_t address, bool store) {
    if (through_tlb(s, address)) {
        return {fault_kind::exception, store ? exception::tlb_store : exception::tlb_load};
    }
    return {fault_kind::unmapped, 0};
}

void check_window(machine_state& s, uint64_t address, int size, access_kind access) {
    const auto n = static_cast<uint64_t>(size);
    if (s.ended || address % n != 0 || in_device_page(address, n)) {
        return;
    }
    const window_fault w = outside_windows(s, address, access == access_kind::store);
    fail_access(s, w.kind, access, static_cast<uint32_t>(address), static_cast<uint32_t>(size), w.exception);
}

// A cache instruction works on the lines of kseg0 RAM, the only window
// through which RAM answers. Through kseg1, or anywhere else, it reaches no
// line the board has: it faults as an access there would, before it runs,
// rather than pass as done. Returns false when it faulted.
bool cache_address_answers(machine_state& s, uint32_t pc, uint32_t address) {
    if (in_ram(address, 1)) {
        return true;
    }
    const window_fault w = outside_windows(s, address, false);
    fault f;
    f.kind = w.kind;
    f.exception = w.exception;
    f.access = access_kind::cache;
    f.has_address = true;
    f.address = address;
    f.pc = pc;
    fail(s, std::move(f), executed_before(s, pc));
    return false;
}

// ll and sc, checked before they run as lw and sw are as they access. The
// emulator translates ll's address apart from its load, so a TLB miss there
// reaches no memory hook and could not be told from a failed fetch; and it
// fails an sc whose address is not ll's without any access, where the
// processor translates the address, and first checks its alignment, before
// it looks at LLbit. An ll from the UART is left to the UART's own check of
// a word load.
void check_linked(machine_state& s, uint32_t pc, uint32_t w) {
    const uint32_t ea = gpr_of(s.uc, mips::rs(w)) + static_cast<uint32_t>(mips::imm16(w));
    const bool store = mips::is_sc(w);
    const bool misaligned = ea % 4 != 0;
    if (!misaligned && (in_ram(ea, 4) || (!store && in_device_page(ea, 4)))) {
        return;
    }
    fault f;
    if (misaligned) {
        f.kind = fault_kind::exception;
        f.exception = store ? exception::address_error_store : exception::address_error_load;
    } else if (in_device_page(ea, 4)) {
        // sc is no access the UART takes: it answers a word load from its LSR and a word store to its THR only.
        f.kind = fault_kind::device_access;
    } else {
        const window_fault outside = outside_windows(s, ea, store);
        f.kind = outside.kind;
        f.exception = outside.exception;
    }
    f.access = store ? access_kind::store : access_kind::load;
    f.has_address = true;
    f.address = ea;
    f.size = 4;
    f.pc = pc;
    fail(s, std::move(f), executed_before(s, pc));
}

} // namespace

bool through_tlb(const machine_state& s, uint64_t address) {
    return through_tlb(address, (reg(s.uc, UC_MIPS_REG_CP0_STATUS) & status_erl) != 0);
}

void end_run(machine_state& s, run_end how, uint32_t pc) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    s.result.end = how;
    s.result.end_pc = pc;
    uc_emu_stop(s.uc);
    // A hook that stops the emulator lets the rest of its block run, and
    // the store that a memory hook faults has yet to land: from here on RAM
    // takes no store, and what the run leaves is what it held at the end.
    uc_mem_protect(s.uc, ram_base, ram_size, UC_PROT_READ | UC_PROT_EXEC);
}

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

void request_restart(machine_state& s, uint32_t addr, uint32_t size) {
    s.restart = true;
    s.restart_pc = addr;
    s.restart_size = size;
    uc_emu_stop(s.uc);
}

bool block_checked(machine_state& s, uint32_t addr, uint32_t size) {
    if (!in_ram(addr, size < 4 ? 4 : size)) {
        // Only kseg0 RAM holds code: a mapped address misses in the TLB
        // (whatever it holds, as for data), kseg1 and the others are bus errors.
        const bool mapped = through_tlb(s, addr);
        fault f = fetch_fault(mapped ? fault_kind::exception : fault_kind::unmapped, addr);
        f.exception = mapped ? exception::tlb_load : 0;
        f.from = s.prev_size ? block_exit(s.ram.get(), s.prev_start, s.prev_size) : jump{};
        fail(s, std::move(f), s.block_base);
        return false;
    }
    if (block_clean(s.track, addr, size)) {
        return true;
    }
    uint32_t stale;
    if (!fetch_coherent(s.track, addr, size, stale)) {
        // Nothing of the block has run: the registers are those at its start.
        fault f = fetch_fault(fault_kind::stale_fetch, stale);
        f.pc = std::max(addr, stale);
        fail(s, std::move(f), s.block_base);
        return false;
    }
    scan_block(s.track, addr, size, [&s](uint32_t a, uint32_t w) {
        if (wants_hook(s, w) && !s.hooked.count(a)) {
            s.pending.push_back(a);
        }
    });
    if (!s.pending.empty()) {
        request_restart(s, addr, size);
        return false;
    }
    return true;
}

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
        if (!cache_address_answers(s, addr, ea)) {
            return;
        }
        note_cache_op(s.track, op, ea);
        if (room(s.result.cache_ops.size())) {
            s.result.cache_ops.push_back({op, ea, addr, when, s.result.console.size()});
        }
    } else if (mips::is_ll(w) || mips::is_sc(w)) {
        check_linked(s, addr, w);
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
            if (op == cp0_op::mtc0 && c.sel == 0) {
                uint32_t* kept = c.reg == 14 ? &s.epc : c.reg == 30 ? &s.error_epc : c.reg == 24 ? &s.depc : nullptr;
                if (kept) {
                    *kept = c.value;
                }
            }
            break;
        case cp0_op::di: c.reg = 12; c.value = status & ~1u; break;
        case cp0_op::ei: c.reg = 12; c.value = status | 1u; break;
        case cp0_op::eret:
            // Under ERL eret returns to ErrorEPC, else to EPC.
            c.reg = 12;
            s.returned = true;
            s.return_pc = addr;
            s.return_target = (status & status_erl) ? s.error_epc : s.epc;
            break;
        case cp0_op::deret:
            c.reg = 23;
            s.returned = true;
            s.return_pc = addr;
            s.return_target = s.depc;
            break;
        case cp0_op::tlbr: c.reg = 10; break;
        default: break;
        }
        if (room(s.result.cp0_writes.size())) {
            s.result.cp0_writes.push_back(c);
        }
    }
    // eret and deret are CP0 writes and hazard barriers both.
    if (barrier_kind b; mips::barrier_of(w, b) && room(s.result.barriers.size())) {
        s.result.barriers.push_back({b, addr, s.result.cache_ops.size(), when});
    }
    if (mips::is_jr(w) && !s.boot_main_known && when == phase::startup) {
        s.boot_main_known = true;
        s.result.boot_main_addr = gpr_of(s.uc, mips::rs(w));
    }
}

void on_code(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    // Where instructions are counted one by one, on_count observes, once it knows the instruction runs.
    if (!s.ended && !counted_one_by_one(s, static_cast<uint32_t>(address))) {
        observe(s, static_cast<uint32_t>(address));
    }
}

// Both memory hooks run before the access reaches RAM or the UART.
void on_read(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    note_access(s, address, false);
    if (!in_ram(address, static_cast<uint64_t>(size))) {
        check_window(s, address, size, access_kind::load);
    }
}

void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    note_access(s, address, true);
    if (!in_ram(address, static_cast<uint64_t>(size))) {
        check_window(s, address, size, access_kind::store);
        return;  // the device page has its own callbacks
    }
    if (s.ended) {
        return;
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
    // The UART page is mapped without execute permission: a fetch there is refused as a protection fault.
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        fault f = fetch_fault(fault_kind::unmapped, addr);
        f.from = block_exit(s.ram.get(), s.block_start, s.block_size);
        fail(s, std::move(f), s.block_base + s.block_size / 4);
    } else {
        // Unicorn looks for a mapping before it calls the read hook: a mapped
        // address (kseg2, kseg3) that leads nowhere is still the TLB miss.
        const bool store = type == UC_MEM_WRITE_UNMAPPED;
        const window_fault w = outside_windows(s, address, store);
        fail_access(s, w.kind, store ? access_kind::store : access_kind::load, addr, static_cast<uint32_t>(size),
                    w.exception);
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
    if (s.block_size == 0) {
        // No block has started: the fetch at the entry itself failed.
        fault f = fetch_fault(fault_kind::exception, s.info.entry);
        f.exception = intno;
        fail(s, std::move(f), 0);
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

const char* emulator_error_words(uc_err e) {
    switch (e) {
    case UC_ERR_NOMEM: return "out of memory";
    case UC_ERR_ARCH: case UC_ERR_MODE: return "this emulator has no little-endian MIPS32 processor";
    case UC_ERR_MAP: return "the address range cannot be mapped";
    case UC_ERR_HOOK: return "a hook cannot be added";
    case UC_ERR_READ_UNMAPPED: case UC_ERR_READ_PROT: return "a load it could not complete";
    case UC_ERR_WRITE_UNMAPPED: case UC_ERR_WRITE_PROT: return "a store it could not complete";
    case UC_ERR_FETCH_UNMAPPED: case UC_ERR_FETCH_PROT: return "an instruction fetch it could not complete";
    case UC_ERR_READ_UNALIGNED: case UC_ERR_WRITE_UNALIGNED: case UC_ERR_FETCH_UNALIGNED:
        return "a misaligned access it could not complete";
    case UC_ERR_INSN_INVALID: return "an instruction it cannot decode";
    case UC_ERR_EXCEPTION: return "an exception it does not model";
    default: return "an internal failure";
    }
}

bool add_hook(machine_state& s, int type, void* cb, uint64_t begin, uint64_t end, uc_hook* handle) {
    uc_hook h;
    const bool added = uc_hook_add(s.uc, &h, type, cb, &s, begin, end) == UC_ERR_OK;
    if (added && handle) {
        *handle = h;
    }
    return added;
}

} // namespace board
