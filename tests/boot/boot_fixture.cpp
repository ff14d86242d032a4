/*
 * Turns LZMA streams into boot images, runs them on the emulated board and judges the results. A
 * test makes a stream, sound or deliberately wrong, has it linked into the loader and wrapped,
 * then boots it and compares console, memory and event logs. Failures in the helpers are recorded
 * with EXPECT and the helper still returns, so callers must check what they get before relying on
 * it.
 */
#include "tests/boot/boot_fixture.hpp"

#include <lzma.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "image/boot_image.hpp"
#include "image/builtin_loader.hpp"
#include "image/loader_link.hpp"
#include "image/stream_header.hpp"

std::vector<uint8_t> encode_with_end_marker(std::span<const uint8_t> data, uint32_t lc, uint32_t lp,
                                            uint32_t pb) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    // Set after the preset, which fills in every option. Matches reach back at most 1 MiB, within
    // the 2 MiB dictionary that with_header declares.
    opt.dict_size = 1u << 20;
    // The plain LZMA1 filter of the raw encoder always ends with an end marker.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for data that does not compress; the fixed part leaves space for the end marker even
    // when the input is empty.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    size_t out_pos = 0;
    lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                          out.size());
    EXPECT_EQ(ret, LZMA_OK);
    out.resize(out_pos);
    return out;
}

std::vector<uint8_t> with_header(uint8_t properties, uint64_t declared_size,
                                 std::span<const uint8_t> range_coded) {
    // Properties pack as (pb * 5 + lp) * 9 + lc, so 0x6d (109) means lc 1, lp 2, pb 2. The
    // dictionary size follows, little-endian: 0x00200000.
    std::vector<uint8_t> s = {properties, 0x00, 0x00, 0x20, 0x00};
    // Nothing compares the declared size with the data, so a test can declare a wrong one. 5000
    // (0x1388) becomes 88 13 and six zero bytes.
    for (int i = 0; i < 8; ++i) {
        s.push_back(static_cast<uint8_t>(declared_size >> (8 * i)));
    }
    s.insert(s.end(), range_coded.begin(), range_coded.end());
    return s;
}

std::vector<uint8_t> sample_kernel(size_t size, uint32_t seed) {
    std::vector<uint8_t> k;
    k.reserve(size);
    // Seed 0 starts at 1: a xorshift state of zero would give only zeros.
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static const char text[] = "Linux version 4.14 (builder@host) #1 SMP MT7621 ";
    while (k.size() < size) {
        switch (next() % 3) {
        case 0:  // a few instruction-like words sharing opcodes and registers
            for (int i = 0; i < 16; ++i) {
                // Fields 1, 2 and 5 give 0x24220005, stored as 05 00 22 24.
                uint32_t w = 0x24000000u | ((next() % 8) << 21) | ((next() % 8) << 16) | (next() & 0xff);
                for (int b = 0; b < 4; ++b) {
                    k.push_back(static_cast<uint8_t>(w >> (8 * b)));
                }
            }
            break;
        case 1:
            k.insert(k.end(), text, text + sizeof text - 1);
            break;
        default:
            for (int i = 0; i < 24; ++i) {
                k.push_back(static_cast<uint8_t>(next()));
            }
        }
    }
    // The last run may overshoot; this cuts it to the exact size.
    k.resize(size);
    return k;
}

std::vector<uint8_t> raw_image_for(std::span<const uint8_t> stream) {
    const link_tools tools{NORVANE_LLD, builtin_loader_script(), builtin_loader_object()};
    linked_loader linked;
    std::string why;
    EXPECT_TRUE(link_loader(tools, stream, linked, why)) << why;
    return linked.image;
}

std::vector<uint8_t> boot_image_for(std::span<const uint8_t> stream) {
    return wrap_boot_image(raw_image_for(stream));
}

board::config with_stop(board::stop_point stop) {
    board::config cfg;
    cfg.stop = stop;
    cfg.busy_reads = 1;
    cfg.instruction_limit = 2'000'000'000ull;
    return cfg;
}

boot_run boot(std::span<const uint8_t> image, board::config cfg) {
    boot_run run;
    std::string why;
    run.machine = board::load_image(image, cfg, why);
    // ASSERT needs a function returning void, so a failed load returns a run with a null machine.
    EXPECT_TRUE(run.machine) << why;
    if (!run.machine) {
        return run;
    }
    run.result = run.machine->run();
    run.console.assign(run.result.console.begin(), run.result.console.end());
    return run;
}

std::string on_the_wire(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += '\r';
        }
    }
    return out;
}

// External linkage comes from the header's extern declaration; a const would otherwise be local to
// this file.
const std::string banner =
    "\n\nNorvane kernel loader for MIPS based SoC\n"
    "MediaTek MT7621, LZMA-compressed kernel image\n";

// Lines are grouped by log, not by time, and tests compare the exact order: an ehb comes after a
// later eret's CP0 write.
std::vector<std::string> handoff_breaks(const board::run_result& r) {
    const auto hex = [](uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", v);
        return std::string(buf);
    };
    std::vector<std::string> breaks;
    for (const board::cp0_write& w : r.cp0_writes) {
        if (w.when == board::phase::boot_main) {
            breaks.push_back(std::string(board::cp0_op_name(w.op)) + " of CP0 register " + std::to_string(w.reg) +
                             " at " + hex(w.pc) + " after boot_main's entry");
        }
    }
    // The kernel range's cache maintenance is followed by neither sync nor
    // a hazard barrier; the loader has none of them after start-up at all.
    for (const board::sync_event& e : r.syncs) {
        if (e.when == board::phase::boot_main) {
            breaks.push_back("sync at " + hex(e.pc) + " after boot_main's entry");
        }
    }
    // A jr.hb into the kernel gives two lines, one here and one for the jump kind below.
    for (const board::barrier_event& b : r.barriers) {
        if (b.when == board::phase::boot_main) {
            breaks.push_back(std::string(board::barrier_name(b.kind)) + " at " + hex(b.pc) +
                             " after boot_main's entry");
        }
    }
    // A cut log could hide a break, so it counts as one.
    if (r.logs_truncated) {
        breaks.push_back("the log of CP0 writes is incomplete");
    }
    if (!r.kernel.reached) {
        breaks.push_back("the kernel was never entered");
    } else if (r.kernel_jump.kind != board::jump_kind::jr) {
        breaks.push_back(std::string("the kernel entered by ") + board::jump_name(r.kernel_jump.kind) + " at " +
                         hex(r.kernel_jump.pc));
    }
    return breaks;
}
