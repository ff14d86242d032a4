// The few MIPS32r2 encodings the board has to recognise in executed code.
#pragma once

#include <cstdint>

#include "board/board.hpp"

namespace board::mips {

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 0x3f; }
constexpr int32_t imm16(uint32_t w) { return static_cast<int16_t>(w & 0xffff); }

// cache op, offset(base): the operation code sits where rt would.
constexpr bool is_cache(uint32_t w) { return opcode(w) == 0x2f; }
constexpr uint32_t cache_op_code(uint32_t w) { return rt(w); }

// sync stype: SPECIAL, funct 0x0f, only stype (bits 10..6) free.
constexpr bool is_sync(uint32_t w) { return (w & 0xfffff83f) == 0x0000000f; }

// mtc0 rt, rd, sel: COP0 with rs = MT, bits 10..3 zero.
constexpr bool is_mtc0(uint32_t w) { return (w & 0xffe007f8) == 0x40800000; }
constexpr uint32_t mtc0_sel(uint32_t w) { return w & 7; }

// jr rs (and jr.hb): SPECIAL, funct 0x08, rt and rd zero, hint free.
constexpr bool is_jr(uint32_t w) { return (w & 0xfc1ff83f) == 0x00000008; }

// wait: COP0 with CO set, funct 0x20, an implementation-defined code between.
constexpr bool is_wait(uint32_t w) { return (w & 0xfe00003f) == 0x42000020; }

// A branch that always comes back to itself: beq r, r, -1 (b . included) or j to its own address.
constexpr bool is_self_branch(uint32_t w, uint32_t pc) {
    if (opcode(w) == 0x04 && rs(w) == rt(w) && (w & 0xffff) == 0xffff) {
        return true;
    }
    return opcode(w) == 0x02 && (w & 0x03ffffff) == ((pc >> 2) & 0x03ffffff) &&
           ((pc + 4) & 0xf0000000) == (pc & 0xf0000000);
}

// Stores that reach memory: sb sh swl sw swr sc swc1 swc2 sdc1 sdc2.
constexpr bool is_store(uint32_t w) {
    switch (opcode(w)) {
    case 0x28: case 0x29: case 0x2a: case 0x2b: case 0x2e:
    case 0x38: case 0x39: case 0x3a: case 0x3d: case 0x3e:
        return true;
    default:
        return false;
    }
}

// Loads that reach memory: lb lh lwl lw lbu lhu lwr ll lwc1 lwc2 ldc1 ldc2.
constexpr bool is_load(uint32_t w) {
    switch (opcode(w)) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x30: case 0x31: case 0x32: case 0x35: case 0x36:
        return true;
    default:
        return false;
    }
}

// lwl lwr swl swr move part of a word and need no alignment.
constexpr bool is_partial(uint32_t w) {
    const uint32_t op = opcode(w);
    return op == 0x22 || op == 0x26 || op == 0x2a || op == 0x2e;
}
constexpr bool is_swl(uint32_t w) { return opcode(w) == 0x2a; }
constexpr bool is_swr(uint32_t w) { return opcode(w) == 0x2e; }
constexpr bool is_ll(uint32_t w) { return opcode(w) == 0x30; }
constexpr bool is_sc(uint32_t w) { return opcode(w) == 0x38; }

// The bytes a whole (not partial) load or store moves, which its address
// must be a multiple of.
constexpr uint32_t access_bytes(uint32_t w) {
    switch (opcode(w)) {
    case 0x20: case 0x24: case 0x28: return 1;
    case 0x21: case 0x25: case 0x29: return 2;
    case 0x35: case 0x36: case 0x3d: case 0x3e: return 8;
    default: return 4;
    }
}

// A load's or store's address, from the value of its base register.
constexpr uint32_t effective_address(uint32_t w, uint32_t base) { return base + static_cast<uint32_t>(imm16(w)); }

// The control transfer a word makes, none for every other instruction.
constexpr jump_kind jump_of(uint32_t w) {
    switch (opcode(w)) {
    case 0x00:
        if ((w & 0xfc1ff83f) == 0x00000008) {  // jr rs, hint bits 10..6
            return (w & 0x400) ? jump_kind::jr_hb : jump_kind::jr;
        }
        if ((w & 0xfc1f003f) == 0x00000009) {  // jalr rd, rs
            return (w & 0x400) ? jump_kind::jalr_hb : jump_kind::jalr;
        }
        return jump_kind::none;
    case 0x01:  // REGIMM: bltz bgez bltzl bgezl, and with link
        switch (rt(w)) {
        case 0x00: case 0x01: case 0x02: case 0x03: return jump_kind::branch;
        case 0x10: case 0x11: case 0x12: case 0x13: return jump_kind::branch_link;
        default: return jump_kind::none;
        }
    case 0x02: return jump_kind::j;
    case 0x03: return jump_kind::jal;
    case 0x04: case 0x05: case 0x06: case 0x07:  // beq bne blez bgtz
    case 0x14: case 0x15: case 0x16: case 0x17:  // and their likely forms
        return jump_kind::branch;
    case 0x11: case 0x12:  // bc1f/bc1t, bc2f/bc2t
        return rs(w) == 0x08 ? jump_kind::branch : jump_kind::none;
    case 0x10:
        if (w == 0x42000018 || w == 0x42000058) {  // eret, eret.nc
            return jump_kind::eret;
        }
        return w == 0x4200001f ? jump_kind::deret : jump_kind::none;
    default:
        return jump_kind::none;
    }
}

// ehb: sll $0, $0, 3.
constexpr bool is_ehb(uint32_t w) { return w == 0x000000c0; }

// The hazard barrier a word is, if any.
constexpr bool barrier_of(uint32_t w, barrier_kind& kind) {
    if (is_ehb(w)) {
        kind = barrier_kind::ehb;
        return true;
    }
    switch (jump_of(w)) {
    case jump_kind::jr_hb: kind = barrier_kind::jr_hb; return true;
    case jump_kind::jalr_hb: kind = barrier_kind::jalr_hb; return true;
    case jump_kind::eret: kind = barrier_kind::eret; return true;
    case jump_kind::deret: kind = barrier_kind::deret; return true;
    default: return false;
    }
}
constexpr bool is_barrier(uint32_t w) {
    barrier_kind k{};
    return barrier_of(w, k);
}

// Every control transfer but eret and deret has a delay slot.
constexpr bool has_delay_slot(jump_kind k) {
    return k != jump_kind::none && k != jump_kind::fall_through && k != jump_kind::eret && k != jump_kind::deret;
}

// The CP0 write a word makes, none for every other instruction.
constexpr cp0_op cp0_write_of(uint32_t w) {
    if (opcode(w) != 0x10) {
        return cp0_op::none;
    }
    if (is_mtc0(w)) {
        return cp0_op::mtc0;
    }
    if ((w & 0xffe007f8) == 0x40c00000) {
        return cp0_op::mthc0;
    }
    if ((w & 0xffe0ffdf) == 0x41606000) {  // MFMC0 on Status: di rt, ei rt
        return (w & 0x20) ? cp0_op::ei : cp0_op::di;
    }
    if ((w & 0xffe007e8) == 0x41800000) {  // MT ASE mttr with u = 0
        return cp0_op::mttc0;
    }
    switch (w) {
    case 0x42000001: return cp0_op::tlbr;
    case 0x42000002: return cp0_op::tlbwi;
    case 0x42000006: return cp0_op::tlbwr;
    case 0x42000008: return cp0_op::tlbp;
    case 0x42000018: case 0x42000058: return cp0_op::eret;
    case 0x4200001f: return cp0_op::deret;
    default: return cp0_op::none;
    }
}

// Conditional traps: tge tgeu tlt tltu teq tne (SPECIAL, comparing rs with
// rt) and tgei tgeiu tlti tltiu teqi tnei (REGIMM, with the immediate).
constexpr bool is_trap(uint32_t w) {
    if (opcode(w) == 0x00) {
        return funct(w) >= 0x30 && funct(w) <= 0x36 && funct(w) != 0x35;
    }
    return opcode(w) == 0x01 && rt(w) >= 0x08 && rt(w) <= 0x0e && rt(w) != 0x0d;
}

// Whether a trap traps, given the values of its rs and rt.
constexpr bool traps(uint32_t w, uint32_t rs_value, uint32_t rt_value) {
    const bool immediate = opcode(w) == 0x01;
    const uint32_t b = immediate ? static_cast<uint32_t>(imm16(w)) : rt_value;
    const auto sa = static_cast<int32_t>(rs_value);
    const auto sb = static_cast<int32_t>(b);
    switch (immediate ? rt(w) - 0x08 : funct(w) - 0x30) {
    case 0: return sa >= sb;
    case 1: return rs_value >= b;
    case 2: return sa < sb;
    case 3: return rs_value < b;
    case 4: return rs_value == b;
    case 6: return rs_value != b;
    default: return false;
    }
}

// The arithmetic that traps on signed overflow: add, sub (SPECIAL) and addi.
constexpr bool is_overflow_checked(uint32_t w) {
    return (opcode(w) == 0x00 && (w & 0x7ff) == 0x20) || (opcode(w) == 0x00 && (w & 0x7ff) == 0x22) ||
           opcode(w) == 0x08;
}

// Whether it overflows, given the values of its rs and rt.
constexpr bool overflows(uint32_t w, uint32_t rs_value, uint32_t rt_value) {
    const int64_t a = static_cast<int32_t>(rs_value);
    int64_t r;
    if (opcode(w) == 0x08) {
        r = a + imm16(w);
    } else if (funct(w) == 0x20) {
        r = a + static_cast<int32_t>(rt_value);
    } else {
        r = a - static_cast<int32_t>(rt_value);
    }
    return r != static_cast<int32_t>(r);
}

static_assert(is_self_branch(0x1000ffff, 0x80001000));
static_assert(is_cache(0xbd150000) && cache_op_code(0xbd150000) == hit_writeback_inv_d);
static_assert(is_sync(0x0000000f));
static_assert(is_mtc0(0x40804800));
static_assert(is_jr(0x01000008));
static_assert(jump_of(0x01000008) == jump_kind::jr && jump_of(0x01000408) == jump_kind::jr_hb);
static_assert(jump_of(0x0100f809) == jump_kind::jalr && jump_of(0x0100fc09) == jump_kind::jalr_hb);
static_assert(cp0_write_of(0x41606000) == cp0_op::di && cp0_write_of(0x41606020) == cp0_op::ei);
static_assert(is_wait(0x42000020));
static_assert(is_barrier(0x000000c0) && is_barrier(0x01000408) && is_barrier(0x0100fc09) &&
              is_barrier(0x42000018) && is_barrier(0x4200001f));
static_assert(!is_barrier(0x00000040) && !is_barrier(0x00000140) && !is_barrier(0x01000008));  // ssnop, pause, jr

} // namespace board::mips
