// The few MIPS32r2 encodings the board has to recognise in executed code.
#pragma once

#include <cstdint>

namespace board::mips {

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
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

static_assert(is_self_branch(0x1000ffff, 0x80001000));
static_assert(is_cache(0xbd150000) && cache_op_code(0xbd150000) == 0x15);
static_assert(is_sync(0x0000000f));
static_assert(is_mtc0(0x40804800));
static_assert(is_jr(0x01000008));

} // namespace board::mips
