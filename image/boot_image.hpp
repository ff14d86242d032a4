// The ELF wrapper that the boot firmware loads: the raw loader image as the
// one segment and the one allocated section, at the load address.
#pragma once

#include <stdint.h>

#include <span>
#include <vector>

// The whole boot image file for a raw loader image, which the memory map
// bounds far below 4 GiB.
std::vector<uint8_t> wrap_boot_image(std::span<const uint8_t> raw_image);
