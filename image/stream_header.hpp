// The 13-byte LZMA-alone header of a carried stream, as the image build
// writes it and as it checks a stream that it is handed ready-made.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

// The header's layout and the properties byte are lzma/lzma_format.hpp's.
// Recorded in the header; the loader never uses it.
constexpr uint32_t carried_dict_size = 0x00200000;

struct stream_header {
    uint8_t properties;
    bool properties_valid;   // properties < lzma_format::props_limit; lc, lp, pb hold only then
    uint32_t lc, lp, pb;
    uint32_t dict_size;
    uint64_t declared_size;  // the loader uses only its low 32 bits
};

// The 13 header bytes for a kernel of exactly kernel_size bytes.
std::vector<uint8_t> make_stream_header(uint32_t lc, uint32_t lp, uint32_t pb, uint64_t kernel_size);

// False, with the reason, only when the stream cannot hold a header.
bool read_stream_header(std::span<const uint8_t> stream, stream_header& header, std::string& why);

// Why a boot image must not carry a stream with this header, in the user's
// words: one line per fault, empty when none. Beyond what the loader refuses
// at boot, a size that the loader would take for something other than the
// kernel's exact size is a fault: all ones, any size past the kernel load
// area (the loader would see only its low 32 bits) and 0.
std::vector<std::string> stream_header_faults(const stream_header& header);
