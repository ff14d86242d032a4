// Files and streams the image tests build their cases from.
#pragma once

#include <lzma.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

std::vector<uint8_t> slurp(const std::string& path);
void spill(const std::string& path, std::span<const uint8_t> data);

// 20,000 bytes with some repetition, like code.
std::vector<uint8_t> small_kernel();

// Code-like bytes of any size; another seed gives other bytes.
std::vector<uint8_t> kernel_like(size_t size, uint32_t seed = 1);

// Incompressible bytes (LZMA makes them a little larger), the same for
// every call of one size.
std::vector<uint8_t> noise(size_t size);

// The carried stream the image build writes for this kernel.
std::vector<uint8_t> packed(std::span<const uint8_t> kernel, uint32_t lc = 1, uint32_t lp = 2, uint32_t pb = 2);

// LZMA-alone as `xz --format=lzma` and Python's lzma module write it: an end
// marker behind the data and the unknown size (all ones) in the header,
// which a test then overwrites with the size it wants.
std::vector<uint8_t> end_marker_stream(std::span<const uint8_t> kernel);

// liblzma's LZMA-alone decoder over the whole stream: ret is LZMA_STREAM_END
// only when the stream ends where its header says and every byte belongs to
// it (nothing trails the data), as xz -d judges a .lzma file.
std::vector<uint8_t> alone_decode(std::span<const uint8_t> stream, lzma_ret& ret);

// Header bytes 5 to 12, little-endian.
void set_declared_size(std::vector<uint8_t>& stream, uint64_t size);

// One line for every entry below dir (not dir itself) with what any change
// would show: kind and permissions, inode, size, modification time, device
// number, link target.
std::vector<std::string> snapshot(const std::string& dir);
