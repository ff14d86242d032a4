// Compression of a kernel into the carried stream: an LZMA-alone stream whose
// header records the kernel's exact size.
#pragma once

#include <stdint.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

// The settings every boot image uses: properties byte 0x6D.
constexpr uint32_t carried_lc = 1;
constexpr uint32_t carried_lp = 2;
constexpr uint32_t carried_pb = 2;

// Told how many input bytes the encoder has consumed, now and then.
using pack_progress = std::function<void(uint64_t consumed, uint64_t total)>;

// The 13 header bytes followed by the range-coded data. False, with
// liblzma's reason, when the encoder refuses the settings or fails.
bool lzma_pack(std::span<const uint8_t> kernel, uint32_t lc, uint32_t lp, uint32_t pb,
               std::vector<uint8_t>& stream, std::string& why, const pack_progress& progress = {});
