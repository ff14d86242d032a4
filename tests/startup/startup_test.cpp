// Start-up exactly as written, run on the real boot image up to boot_main's
// entry: the CP0 reset state, the relocation copy and its cache maintenance,
// the zeroed globals, the stack pointer and the registers it must not touch.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "board/board.hpp"

namespace {

constexpr uint32_t fill = 0x5eedf00d;

// Registers start-up may change: at, t0..t3, sp, ra.
bool scratch(unsigned r) { return r == 1 || (r >= 8 && r <= 11) || r == 29 || r == 31; }

struct startup_run {
    std::unique_ptr<board::machine> m;
    board::run_result r;
    memory_map::layout layout{};
    std::vector<uint8_t> source_at_entry;  // the copy's source as the firmware left it
    uint32_t gpr_at_entry[32] = {};
};

startup_run boot_to_main(std::optional<uint32_t> load_addr, uint32_t status) {
    board::config cfg;
    cfg.stop = board::stop_point::boot_main;
    cfg.load_addr = load_addr;
    cfg.status = status;
    cfg.fill_pattern = fill;
    for (unsigned i = 1; i < 32; ++i) {
        cfg.gpr[i] = 0x01010101u * i ^ 0x80000000u;
    }
    startup_run s;
    std::memcpy(s.gpr_at_entry, cfg.gpr, sizeof cfg.gpr);
    std::string why;
    s.m = board::load_file(STARTUP_IMAGE, cfg, why);
    EXPECT_TRUE(s.m) << why;
    if (!s.m) {
        return s;
    }
    s.layout = s.m->image().layout;
    s.source_at_entry = s.m->read(s.m->image().load_addr, s.layout.relocation_length);
    // Whatever memory holds in the globals, start-up zeroes it.
    const std::vector<uint8_t> junk(memory_map::loader_globals_size, 0xa5);
    EXPECT_TRUE(s.m->poke(static_cast<uint32_t>(s.layout.loader_globals), junk));
    s.r = s.m->run();
    return s;
}

std::vector<uint8_t> segment_bytes_from_file() {
    std::ifstream in(STARTUP_IMAGE, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf32_Ehdr eh;
    Elf32_Phdr ph;
    std::memcpy(&eh, file.data(), sizeof eh);
    std::memcpy(&ph, file.data() + eh.e_phoff, sizeof ph);
    return {file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz};
}

TEST(Startup, EntryStateForEachStatusAndRunAddress) {
    struct entry_case {
        const char* what;
        std::optional<uint32_t> load_addr;
        uint32_t status_in;
        uint32_t status_out;
    };
    const entry_case cases[] = {
        {"load address, Status 0", std::nullopt, 0x00000000, 0x10000000},
        {"load address, BEV ERL EXL IE", std::nullopt, 0x00400007, 0x10400000},
        {"load address, IM and user mode", std::nullopt, 0x1000ff13, 0x1000ff00},
        {"link address, BEV ERL EXL IE", memory_map::link_addr, 0x00400007, 0x10400000},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        const startup_run s = boot_to_main(c.load_addr, c.status_in);
        ASSERT_TRUE(s.m);
        ASSERT_EQ(s.r.end, board::run_end::boot_main_entered) << s.r.error.what;
        const board::snapshot& at = s.r.boot_main;
        EXPECT_EQ(at.pc, s.r.boot_main_addr);
        EXPECT_GE(at.pc, memory_map::link_addr);  // boot_main runs at its link address
        EXPECT_LT(at.pc, s.layout.image_end);

        EXPECT_EQ(at.gpr[29], s.layout.initial_sp);
        for (unsigned r = 1; r < 32; ++r) {
            if (!scratch(r)) {
                EXPECT_EQ(at.gpr[r], s.gpr_at_entry[r]) << "register " << r;
            }
        }
        // ra: the probe point's run address, inside start-up where it was entered.
        EXPECT_GE(at.gpr[31], s.m->image().entry);
        EXPECT_LT(at.gpr[31], s.m->image().entry + 256);

        EXPECT_EQ(s.m->read(static_cast<uint32_t>(s.layout.loader_globals), memory_map::loader_globals_size),
                  std::vector<uint8_t>(memory_map::loader_globals_size, 0));

        EXPECT_EQ(at.status, c.status_out);
        struct want { uint32_t reg, value; };
        const want writes[] = {{18, 0}, {19, 0}, {13, 0}, {12, c.status_out}, {9, 0}, {11, 0}};
        ASSERT_EQ(s.r.cp0_writes.size(), std::size(writes));
        for (std::size_t i = 0; i < std::size(writes); ++i) {
            EXPECT_EQ(s.r.cp0_writes[i].reg, writes[i].reg) << i;
            EXPECT_EQ(s.r.cp0_writes[i].sel, 0u) << i;
            EXPECT_EQ(s.r.cp0_writes[i].value, writes[i].value) << i;
        }
    }
}

TEST(Startup, FromTheLoadAddressTheRelocationRangeIsCopiedAndMadeCoherent) {
    const startup_run s = boot_to_main(std::nullopt, 0);
    ASSERT_TRUE(s.m);
    ASSERT_EQ(s.r.end, board::run_end::boot_main_entered) << s.r.error.what;

    // The source: the raw loader image, then what lay behind it (the fill).
    const std::vector<uint8_t> image = segment_bytes_from_file();
    ASSERT_EQ(s.source_at_entry.size(), s.layout.relocation_length);
    ASSERT_GT(s.source_at_entry.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), s.source_at_entry.begin()));
    uint32_t last_word;
    std::memcpy(&last_word, s.source_at_entry.data() + s.source_at_entry.size() - 4, 4);
    EXPECT_EQ(last_word, fill);

    EXPECT_EQ(s.m->read(memory_map::link_addr, s.layout.relocation_length), s.source_at_entry);

    // Every line from the link address up to the relocation end: written
    // back, then invalidated, once each, ascending; then one sync.
    const uint64_t lines = (s.layout.relocation_end - memory_map::link_addr) / memory_map::cache_line_size;
    ASSERT_EQ(s.r.cache_ops.size(), 2 * lines);
    for (uint64_t i = 0; i < 2 * lines; ++i) {
        const board::cache_op& op = s.r.cache_ops[i];
        const uint64_t line = memory_map::link_addr + (i / 2) * memory_map::cache_line_size;
        ASSERT_EQ(op.address, line) << "operation " << i;
        ASSERT_EQ(op.op, i % 2 == 0 ? 0x15u : 0x10u) << "operation " << i;
    }
    ASSERT_EQ(s.r.syncs.size(), 1u);
    EXPECT_EQ(s.r.syncs[0].cache_ops_before, 2 * lines);
}

TEST(Startup, AtTheLinkAddressNothingIsMoved) {
    const startup_run s = boot_to_main(memory_map::link_addr, 0);
    ASSERT_TRUE(s.m);
    ASSERT_EQ(s.r.end, board::run_end::boot_main_entered) << s.r.error.what;
    EXPECT_TRUE(s.r.cache_ops.empty());
    EXPECT_TRUE(s.r.syncs.empty());
    // Only the globals were written: the range is as loaded, and the few
    // instructions run leave no room for a word-by-word copy.
    EXPECT_EQ(s.m->read(memory_map::link_addr, s.layout.relocation_length), s.source_at_entry);
    EXPECT_LT(s.r.boot_main.instructions, 200u);
}

} // namespace
