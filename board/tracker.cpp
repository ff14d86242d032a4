#include "board/tracker.hpp"

#include <algorithm>

#include "boot/loader_globals.hpp"

namespace board {

namespace {

// The caller must have checked that all four bytes lie in RAM. The copy avoids an unaligned or
// aliased read.
uint32_t ram_word(const tracker& t, uint64_t addr) {
    uint32_t w;
    std::memcpy(&w, t.ram + (addr - ram_base), 4);
    return w;
}

// Values of lc and lp that the loader never stores (lc > 8, lp > 4) are
// held to the largest valid ones so the bound stays computable.
void update_workspace_end(tracker& t, uint32_t lc, uint32_t lp) {
    lc = std::min(lc, 8u);
    lp = std::min(lp, 4u);
    t.workspace_end = t.layout.decoder_workspace + memory_map::workspace_bytes(lc, lp);
}

// The 64-bit operands keep the sum from wrapping: 0xfffffffe + 4 is 0x100000002, beyond any 32-bit
// end, instead of 2.
bool inside(uint64_t addr, uint64_t size, uint64_t begin, uint64_t end) {
    return addr >= begin && addr + size <= end;
}

std::size_t image_words(const tracker& t) { return (t.layout.relocation_end - memory_map::link_addr) / 4; }

void note_kernel_store(tracker& t, uint64_t addr, uint64_t size) {
    if (addr + size <= memory_map::link_addr || addr >= t.layout.relocation_end) {
        return;
    }
    const uint64_t first = (std::max<uint64_t>(addr, memory_map::link_addr) - memory_map::link_addr) / 4;
    const uint64_t last = (std::min(addr + size, t.layout.relocation_end) - 1 - memory_map::link_addr) / 4;
    for (uint64_t i = first; i <= last; ++i) {
        t.image_rewritten[i] = true;
    }
}

} // namespace

void tracker_init(tracker& t, const uint8_t* ram, const memory_map::layout& layout) {
    t.ram = ram;
    t.lines.assign(ram_size / memory_map::cache_line_size, line::unscanned);
    t.stage = phase::startup;
    t.layout = layout;
    t.kernel_low.reset();
    t.kernel_high.reset();
    t.image_rewritten.assign(image_words(t), false);
    update_workspace_end(t, 0, 0);
}

std::optional<uint32_t> loader_code_in(const tracker& t, uint32_t addr, uint32_t size) {
    const uint64_t begin = std::max<uint64_t>(addr, memory_map::link_addr);
    const uint64_t end = std::min<uint64_t>(uint64_t{addr} + size, t.layout.relocation_end);
    for (uint64_t a = begin; a < end; a = (a | 3) + 1) {
        if (!t.image_rewritten[(a - memory_map::link_addr) / 4]) {
            return static_cast<uint32_t>(a);
        }
    }
    return std::nullopt;
}

void tracker_set_phase(tracker& t, phase p) {
    t.stage = p;
    if (p == phase::boot_main && in_ram(t.layout.loader_globals, memory_map::loader_globals_size)) {
        update_workspace_end(t, ram_word(t, t.layout.loader_globals + loader_globals_offset::lc),
                             ram_word(t, t.layout.loader_globals + loader_globals_offset::lp));
    }
}

void note_cache_op(tracker& t, uint32_t op, uint32_t addr) {
    if (!in_ram(addr, 1)) {
        return;
    }
    uint8_t& s = t.lines[first_line(addr)];
    if (op == hit_writeback_inv_d && (s & line::incoherent)) {
        s = static_cast<uint8_t>((s & ~line::incoherent) | line::written_back);
    } else if (op == hit_invalidate_i && (s & line::written_back)) {
        s &= static_cast<uint8_t>(~line::written_back);
    }
}

bool store_allowed(tracker& t, uint32_t addr, uint32_t size, uint64_t value) {
    const memory_map::layout& l = t.layout;
    switch (t.stage) {
    case phase::kernel:
        note_kernel_store(t, addr, size);
        return true;
    case phase::startup:
        return inside(addr, size, memory_map::link_addr, l.relocation_end) ||
               inside(addr, size, l.loader_globals, l.loader_globals_end);
    case phase::boot_main:
        break;
    }

    // lc and lp lie side by side, lc first.
    static_assert(loader_globals_offset::lp == loader_globals_offset::lc + 4);
    const uint64_t lc_addr = l.loader_globals + loader_globals_offset::lc;
    if (addr < lc_addr + 8 && addr + size > lc_addr && in_ram(lc_addr, 8)) {
        // The words as they will be once this store lands.
        uint8_t words[8];
        std::memcpy(words, t.ram + (lc_addr - ram_base), 8);
        for (uint32_t i = 0; i < size; ++i) {
            const uint64_t a = uint64_t{addr} + i;
            if (a >= lc_addr && a < lc_addr + 8) {
                words[a - lc_addr] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
        uint32_t lc, lp;
        std::memcpy(&lc, words, 4);
        std::memcpy(&lp, words + 4, 4);
        update_workspace_end(t, lc, lp);
    }

    if (inside(addr, size, memory_map::kernel_load_addr, memory_map::link_addr)) {
        const uint32_t last = addr + size - 1;
        if (!t.kernel_low || addr < *t.kernel_low) {
            t.kernel_low = addr;
        }
        if (!t.kernel_high || last > *t.kernel_high) {
            t.kernel_high = last;
        }
        return true;
    }
    // Globals, stack and workspace lie back to back.
    return inside(addr, size, l.loader_globals, t.workspace_end);
}

} // namespace board
