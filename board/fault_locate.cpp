#include "board/fault_locate.hpp"

#include <cstring>

#include "board/mips_decode.hpp"
#include "board/mips_exception.hpp"
#include "board/tracker.hpp"

namespace board {

namespace {

uint32_t word_at(const uint8_t* ram, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, ram + (addr - ram_base), 4);
    return w;
}

// How many accesses the load or store `w` made, the first of them at
// index k. These counts are the emulator's: lwl and lwr show the byte at
// the address and then the aligned word; swl and swr store byte by byte; a
// successful sc reads and then writes its word, a failed one neither.
std::size_t accesses_of(uint32_t w, std::span<const access_record> a, std::size_t k) {
    if (k >= a.size()) {
        return 1;  // the instruction whose access did not get as far as a hook
    }
    if (mips::is_sc(w)) {
        return k + 1 < a.size() && !a[k].store && a[k + 1].store && a[k].address == a[k + 1].address ? 2 : 0;
    }
    if (mips::is_swl(w)) {
        return (a[k].address & 3) + 1;
    }
    if (mips::is_swr(w)) {
        return 4 - (a[k].address & 3);
    }
    return mips::is_partial(w) ? 2 : 1;
}

bool is_memory(uint32_t w) { return mips::is_load(w) || mips::is_store(w); }

// An address that kseg0 or kseg1 does not reach goes through the TLB, which
// holds no entry on the board.
bool mapped_segment(uint32_t addr) { return through_tlb(addr, false); }

// Whether a data access at `address` by `w` raises exception `number`.
bool data_fault_fits(uint32_t number, uint32_t w, uint32_t address) {
    if (number == exception::tlb_load || number == exception::tlb_store) {
        return mapped_segment(address);
    }
    return !mips::is_partial(w) && address % mips::access_bytes(w) != 0;
}

// Where the jump at `j` sends execution, as far as the registers now tell.
std::optional<uint32_t> jump_target(const block_view& b, const jump& j) {
    if (j.kind == jump_kind::fall_through) {
        return b.start + b.size;
    }
    if (j.kind == jump_kind::eret || j.kind == jump_kind::deret) {
        if (b.returned && b.return_pc == j.pc) {
            return b.return_target;
        }
        return std::nullopt;
    }
    if (j.kind == jump_kind::none) {
        return std::nullopt;
    }
    const uint32_t w = word_at(b.ram, j.pc);
    switch (j.kind) {
    case jump_kind::jr: case jump_kind::jr_hb: case jump_kind::jalr: case jump_kind::jalr_hb:
        return b.gpr[mips::rs(w)];
    case jump_kind::j: case jump_kind::jal:
        return ((j.pc + 4) & 0xf0000000u) | ((w & 0x03ffffffu) << 2);
    default:  // a branch: only a taken one can lead anywhere odd
        return j.pc + 4 + (static_cast<uint32_t>(mips::imm16(w)) << 2);
    }
}

} // namespace

std::optional<uint32_t> access_pc(const block_view& b, std::size_t n, uint32_t address) {
    std::size_t k = 0;
    for (uint32_t pc = b.start; pc < b.start + b.size; pc += 4) {
        const uint32_t w = word_at(b.ram, pc);
        if (!is_memory(w)) {
            continue;
        }
        const std::size_t used = accesses_of(w, b.accesses, k);
        if (n < k + used) {
            // The registers are those this access found: a whole load or store
            // whose address does not agree was miscounted (a likely branch's
            // skipped delay slot, say), and the one that agrees is taken.
            if (mips::is_partial(w) || mips::is_sc(w) ||
                mips::effective_address(w, b.gpr[mips::rs(w)]) == address) {
                return pc;
            }
            for (uint32_t other = b.start; other < b.start + b.size; other += 4) {
                const uint32_t o = word_at(b.ram, other);
                if (is_memory(o) && !mips::is_partial(o) &&
                    mips::effective_address(o, b.gpr[mips::rs(o)]) == address) {
                    return other;
                }
            }
            return pc;
        }
        k += used;
    }
    return std::nullopt;
}

located_exception locate_exception(const block_view& b, uint32_t number) {
    const uint32_t last = b.start + b.size - 4;
    switch (number) {
    case exception::address_error_load:
    case exception::address_error_store:
    case exception::tlb_load:
    case exception::tlb_store: {
        const bool store = number == exception::address_error_store || number == exception::tlb_store;
        // A data access raises it once its hook has seen the address.
        if (!b.accesses.empty() && b.accesses.back().store == store) {
            const uint32_t address = b.accesses.back().address;
            const auto pc = access_pc(b, b.accesses.size() - 1, address);
            if (pc && data_fault_fits(number, word_at(b.ram, *pc), address)) {
                return {*pc, store ? access_kind::store : access_kind::load, true, address, {}};
            }
        }
        if (store) {
            break;
        }
        // Otherwise the block ran to its end and the fetch it led to failed.
        const jump from = block_exit(b.ram, b.start, b.size);
        const auto target = jump_target(b, from);
        return {target.value_or(last), access_kind::fetch, target.has_value(), target.value_or(0), from};
    }
    case exception::overflow:
    case exception::trap:
        for (uint32_t pc = b.start; pc <= last; pc += 4) {
            const uint32_t w = word_at(b.ram, pc);
            const uint32_t rs = b.gpr[mips::rs(w)];
            const uint32_t rt = b.gpr[mips::rt(w)];
            if (number == exception::overflow ? mips::is_overflow_checked(w) && mips::overflows(w, rs, rt)
                                              : mips::is_trap(w) && mips::traps(w, rs, rt)) {
                return {pc, access_kind::none, false, 0, {}};
            }
        }
        break;
    default:
        break;
    }
    return {last, access_kind::none, false, 0, {}};
}

jump block_exit(const uint8_t* ram, uint32_t start, uint32_t size) {
    if (size < 4) {
        return {};
    }
    const uint32_t end = start + size;
    if (size >= 8) {
        const jump_kind k = mips::jump_of(word_at(ram, end - 8));
        if (mips::has_delay_slot(k)) {
            return {k, end - 8};
        }
    }
    const jump_kind k = mips::jump_of(word_at(ram, end - 4));
    if (k == jump_kind::eret || k == jump_kind::deret) {
        return {k, end - 4};
    }
    // A branch in a page's last word ends its block; its delay slot then runs
    // as a block of its own.
    if (size == 4 && in_ram(start - 4, 4)) {
        const jump_kind before = mips::jump_of(word_at(ram, start - 4));
        if (mips::has_delay_slot(before)) {
            return {before, start - 4};
        }
    }
    return {jump_kind::fall_through, end - 4};
}

} // namespace board
