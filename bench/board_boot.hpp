// A whole boot of a carried stream on the emulated board, as the benchmark
// counts it: from the firmware's jump to the kernel entry.
#pragma once

#include <stdint.h>

#include <span>
#include <string>

struct board_boot_figures {
    uint64_t instructions;     // firmware's jump to kernel entry
    uint32_t code_and_strings; // bytes of the raw loader image before the stream
};

// Links the loader around the stream, boots the image on the board up to the
// kernel entry and checks that the kernel load area then holds `kernel`.
// False, with the reason, when any of that fails.
bool boot_on_board(std::span<const uint8_t> stream, std::span<const uint8_t> kernel, board_boot_figures& out,
                   std::string& why);
