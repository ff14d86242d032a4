// The 13-byte LZMA-alone header of a carried stream, as the image build
// writes it and as it checks a stream that it is handed ready-made.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

constexpr uint32_t stream_header_size = 13;
// The loader accepts properties bytes below this: lc <= 8, lp <= 4, pb <= 4.
constexpr uint32_t properties_limit = 225;
// Recorded in the header; the loader never uses it.
constexpr uint32_t carried_dict_size = 0x00200000;

constexpr uint8_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

struct stream_header {
    uint8_t properties;
    bool properties_valid;   // properties < properties_limit; lc, lp, pb hold only then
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
