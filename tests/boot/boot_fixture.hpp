// Boot images built around chosen streams, booted on the emulated board.
#pragma once

#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/board.hpp"
// packed(): the stream the image build makes of a kernel.
#include "tests/image/fixtures.hpp"

// The range-coded data that liblzma's raw LZMA1 encoder makes of `data`,
// ending in an end marker (no header).
std::vector<uint8_t> encode_with_end_marker(std::span<const uint8_t> data, uint32_t lc, uint32_t lp,
                                            uint32_t pb);

// A carried stream: the 13 header bytes, then `range_coded`.
std::vector<uint8_t> with_header(uint8_t properties, uint64_t declared_size,
                                 std::span<const uint8_t> range_coded);


// Deterministic kernel-like bytes: runs of instruction words, text and noise.
std::vector<uint8_t> sample_kernel(size_t size, uint32_t seed);

// The boot image that carries `stream`, linked from the real loader, and
// its one segment alone (the raw loader image, which a test may change and
// wrap itself).
std::vector<uint8_t> boot_image_for(std::span<const uint8_t> stream);
std::vector<uint8_t> raw_image_for(std::span<const uint8_t> stream);

struct boot_run {
    std::unique_ptr<board::machine> machine;
    board::run_result result;
    std::string console;  // as it reached the UART
};

board::config with_stop(board::stop_point stop);

// Boots `image`; stops at the kernel's entry unless the config says otherwise.
boot_run boot(std::span<const uint8_t> image, board::config cfg = with_stop(board::stop_point::kernel_entry));

// The console text of the messages, with the carriage return that the
// console adds after every line feed.
std::string on_the_wire(const std::string& text);

// The title banner and notice line that every boot starts with.
extern const std::string banner;

// Where a run broke the hand-off's rule: a CP0 write, a sync or a hazard
// barrier (ehb, jr.hb, jalr.hb, eret, deret) between boot_main's entry and
// the kernel's, or a kernel entered other than by a plain jr (no call, no
// hazard barrier, no eret). One line each; empty when it kept it.
std::vector<std::string> handoff_breaks(const board::run_result& r);
