// What the board remembers about RAM beyond its bytes: which 32-bit words of
// executed code have been looked at for instructions that need a hook, which
// 32-byte lines were stored to since they were last made coherent, and which
// stores the loader may make at each stretch of the boot.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "board/board.hpp"

namespace board {

enum class line_state : uint8_t {
    coherent,     // instruction fetch sees what was stored
    stored,       // stored to since the last Hit_Writeback_Inv_D + Hit_Invalidate_I
    written_back, // Hit_Writeback_Inv_D done, Hit_Invalidate_I still due
};

// Invariants: `lines[i]` describes the line at ram_base + 32 * i and
// `scanned` bit i the word at ram_base + 4 * i; a scanned bit is set only
// while the word holds what was decoded (every store clears it). Every
// address passed in has been checked to lie in RAM by the caller.
struct tracker {
    const uint8_t* ram = nullptr;
    std::vector<line_state> lines;
    std::vector<uint64_t> scanned;

    phase stage = phase::startup;
    memory_map::layout layout{};
    uint64_t workspace_end = 0;   // from lc and lp in the loader globals, updated as they are stored

    std::optional<uint32_t> kernel_low;
    std::optional<uint32_t> kernel_high;
};

void tracker_init(tracker& t, const uint8_t* ram, const memory_map::layout& layout);

// Enter the next stretch of the boot; boot_main's reads lc and lp afresh.
void tracker_set_phase(tracker& t, phase p);

inline bool in_ram(uint64_t addr, uint64_t len) {
    return addr >= ram_base && addr + len <= ram_end;
}

// The first line of [addr, addr + size) that is not coherent, if any.
inline bool fetch_coherent(const tracker& t, uint32_t addr, uint32_t size, uint32_t& stale) {
    const uint32_t first = (addr - ram_base) >> 5;
    const uint32_t last = (addr + (size ? size : 1) - 1 - ram_base) >> 5;
    for (uint32_t i = first; i <= last; ++i) {
        if (t.lines[i] != line_state::coherent) {
            stale = ram_base + (i << 5);
            return false;
        }
    }
    return true;
}

inline void note_store(tracker& t, uint32_t addr, uint32_t size) {
    const uint32_t off = addr - ram_base;
    const uint32_t end = off + size - 1;
    for (uint32_t w = off >> 2; w <= end >> 2; ++w) {
        t.scanned[w >> 6] &= ~(uint64_t{1} << (w & 63));
    }
    t.lines[off >> 5] = line_state::stored;
    t.lines[end >> 5] = line_state::stored;
}

// Hit_Writeback_Inv_D then Hit_Invalidate_I, in that order and with no store
// in between, make a line coherent; anything else leaves it as it was.
void note_cache_op(tracker& t, uint32_t op, uint32_t addr);

// Whether the loader may store there now; keeps the workspace bound and the
// kernel area's extent up to date. `value` is the stored value (low `size` bytes).
bool store_allowed(tracker& t, uint32_t addr, uint32_t size, uint64_t value);

// Calls on_word(address, word) for every word of the block not decoded since
// it was last stored to, and marks them decoded.
template <typename F>
void scan_block(tracker& t, uint32_t addr, uint32_t size, F&& on_word) {
    const uint32_t first = (addr - ram_base) >> 2;
    const uint32_t count = size / 4;
    for (uint32_t w = first; w < first + count; ++w) {
        uint64_t& bits = t.scanned[w >> 6];
        const uint64_t bit = uint64_t{1} << (w & 63);
        if (bits & bit) {
            continue;
        }
        bits |= bit;
        uint32_t word;
        std::memcpy(&word, t.ram + (uint64_t{w} << 2), 4);
        on_word(ram_base + (w << 2), word);
    }
}

} // namespace board
