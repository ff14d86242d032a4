#include "image/input_format.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "lzma/lzma_format.hpp"

namespace {

bool starts_with(std::span<const uint8_t> data, std::initializer_list<uint8_t> magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

uint64_t le(std::span<const uint8_t> data, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    return v;
}

// No LZMA-alone writer records a size of 256 GiB or more but the unknown one.
constexpr uint64_t largest_recorded_size = (uint64_t{1} << 38) - 1;

uint64_t recorded_size(std::span<const uint8_t> data) {
    return le(data, lzma_format::header_size_offset, lzma_format::header_size_bytes);
}

// LZMA-alone has no magic number, so only a header that its writers really
// produce counts, as xz judges files it is asked to recognise: a properties
// byte below 225, a dictionary of 2^n or 2^n + 2^(n-1) bytes and at least
// 4 KiB (the smallest an encoder uses), a size either unknown (all ones) or
// below 256 GiB, and a first byte of range-coded data of 0, which every
// encoder writes. A raw kernel's first 14 bytes are code and hardly ever
// fit all of that.
bool looks_like_lzma_alone(std::span<const uint8_t> data) {
    constexpr size_t header = lzma_format::header_size;
    if (data.size() <= header || data[lzma_format::header_props_offset] >= lzma_format::props_limit ||
        data[header] != 0)
        return false;
    const uint32_t dict =
        static_cast<uint32_t>(le(data, lzma_format::header_dict_offset, lzma_format::header_dict_bytes));
    return lzma_alone_dictionary(dict) && plausible_lzma_alone_size(recorded_size(data));
}

} // namespace

bool lzma_alone_dictionary(uint32_t dict) {
    const bool shape = std::has_single_bit(dict) || (std::has_single_bit(dict / 3) && dict % 3 == 0);
    return dict >= 4096 && shape;
}

bool plausible_lzma_alone_size(uint64_t size) {
    return size == lzma_format::unknown_size || size <= largest_recorded_size;
}

input_format recognise_input(std::span<const uint8_t> data) {
    if (starts_with(data, {0x7f, 'E', 'L', 'F'}))
        return input_format::elf;
    if (starts_with(data, {0x27, 0x05, 0x19, 0x56}))
        return input_format::uimage;
    if (starts_with(data, {0x1f, 0x8b}))
        return input_format::gzip;
    if (starts_with(data, {0xfd, '7', 'z', 'X', 'Z', 0x00}))
        return input_format::xz;
    if (starts_with(data, {0x28, 0xb5, 0x2f, 0xfd}))
        return input_format::zstd;
    if (looks_like_lzma_alone(data))
        return input_format::lzma_alone;
    return input_format::other;
}

const char* input_format_name(input_format format) {
    switch (format) {
    case input_format::elf: return "an ELF file";
    case input_format::uimage: return "a U-Boot uImage";
    case input_format::gzip: return "a gzip file";
    case input_format::xz: return "an xz file";
    case input_format::zstd: return "a zstd file";
    case input_format::lzma_alone: return "an LZMA-alone stream";
    case input_format::other: break;
    }
    return "a raw image";
}

const char* uimage_payload_compression(std::span<const uint8_t> data) {
    // The header's ih_comp field, byte 31 of the 64.
    constexpr size_t header = 64, comp = 31;
    static const char* const names[] = {"none", "gzip", "bzip2", "lzma", "lzo", "lz4", "zstd"};
    if (data.size() < header || data[comp] >= std::size(names))
        return nullptr;
    return names[data[comp]];
}
