// What the board remembers about RAM beyond its bytes: which 32-byte lines
// were stored to since they were last made coherent, which have been looked
// at for instructions that need a hook, and which stores the loader may make
// at each stretch of the boot.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "board/board.hpp"

namespace board {

// One byte per 32-byte line. Zero is the common case that block execution
// checks for: coherent, and every word looked at for instructions that need
// a hook. Instructions are looked at a whole line at a time; a hook on a
// word that never runs costs nothing.
namespace line {
constexpr uint8_t stored = 1;        // stored to since the last Hit_Writeback_Inv_D + Hit_Invalidate_I
constexpr uint8_t written_back = 2;  // Hit_Writeback_Inv_D done since, Hit_Invalidate_I still due
constexpr uint8_t unscanned = 4;     // words not looked at since they were loaded or stored
constexpr uint8_t incoherent = stored | written_back;
} // namespace line

// Invariants: `lines[i]` describes the line at ram_base + 32 * i; at most one
// of `stored` and `written_back` is set; every store sets `stored` and
// `unscanned`. Every address passed in has been checked to lie in RAM by the
// caller.
struct tracker {
    const uint8_t* ram = nullptr;
    std::vector<uint8_t> lines;

    phase stage = phase::startup;
    memory_map::layout layout{};
    uint64_t workspace_end = 0;   // from lc and lp in the loader globals, updated as they are stored

    std::optional<uint32_t> kernel_low;
    std::optional<uint32_t> kernel_high;

    // What start-up copied to the link address, the loader's image and the
    // reserved region behind it, [link_addr, layout.relocation_end), one
    // entry per word: whether the kernel has stored to it. A word it has not
    // still holds what the loader left there.
    std::vector<bool> image_rewritten;
};

void tracker_init(tracker& t, const uint8_t* ram, const memory_map::layout& layout);

// Enter the next stretch of the boot; boot_main's reads lc and lp afresh.
void tracker_set_phase(tracker& t, phase p);

inline bool in_ram(uint64_t addr, uint64_t len) {
    return addr >= ram_base && addr + len <= ram_end;
}

inline uint32_t first_line(uint32_t addr) { return (addr - ram_base) >> 5; }
inline uint32_t last_line(uint32_t addr, uint32_t size) { return (addr + (size ? size : 1) - 1 - ram_base) >> 5; }

// True when every line of [addr, addr + size) is coherent and scanned.
inline bool block_clean(const tracker& t, uint32_t addr, uint32_t size) {
    const uint32_t last = last_line(addr, size);
    for (uint32_t i = first_line(addr); i <= last; ++i) {
        if (t.lines[i] != 0) {
            return false;
        }
    }
    return true;
}

// The first line of [addr, addr + size) that is not coherent, if any.
inline bool fetch_coherent(const tracker& t, uint32_t addr, uint32_t size, uint32_t& stale) {
    const uint32_t last = last_line(addr, size);
    for (uint32_t i = first_line(addr); i <= last; ++i) {
        if (t.lines[i] & line::incoherent) {
            stale = ram_base + (i << 5);
            return false;
        }
    }
    return true;
}

inline void note_store(tracker& t, uint32_t addr, uint32_t size) {
    t.lines[first_line(addr)] = line::stored | line::unscanned;
    t.lines[last_line(addr, size)] = line::stored | line::unscanned;
}

// Hit_Writeback_Inv_D then Hit_Invalidate_I, in that order and with no store
// in between, make a line coherent; anything else leaves it as it was.
void note_cache_op(tracker& t, uint32_t op, uint32_t addr);

// After the kernel's entry: the first address of the block [addr, addr +
// size) that still holds what start-up copied to the link address (the
// loader's image and the reserved region behind it), if any.
std::optional<uint32_t> loader_code_in(const tracker& t, uint32_t addr, uint32_t size);

// Whether the loader may store there now; keeps the workspace bound and the
// kernel area's extent up to date. `value` is the stored value (low `size` bytes).
bool store_allowed(tracker& t, uint32_t addr, uint32_t size, uint64_t value);

// Calls on_word(address, word) for every word of each line of the block that
// has not been looked at since it was last stored to.
template <typename F>
void scan_block(tracker& t, uint32_t addr, uint32_t size, F&& on_word) {
    const uint32_t last = last_line(addr, size);
    for (uint32_t i = first_line(addr); i <= last; ++i) {
        if (!(t.lines[i] & line::unscanned)) {
            continue;
        }
        t.lines[i] &= static_cast<uint8_t>(~line::unscanned);
        for (uint32_t w = 0; w < 8; ++w) {
            const uint32_t offset = (i << 5) + 4 * w;
            uint32_t word;
            std::memcpy(&word, t.ram + offset, 4);
            on_word(ram_base + offset, word);
        }
    }
}

} // namespace board
