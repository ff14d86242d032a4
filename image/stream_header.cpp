/*
 * Builds, splits and judges the header in front of the LZMA data: a properties byte, a 4-byte
 * dictionary size and an 8-byte kernel size, both little-endian. Reading fails only on too few
 * bytes and keeps bad values as they are, so that stream_header_faults can then report them
 * together. It must therefore run before lc, lp, pb or the size are relied on.
 */
#include "image/stream_header.hpp"

#include <stdio.h>

#include "boot/memory_map.hpp"

namespace {

// Lowest byte first: 0x00200000 in 4 bytes becomes 00 00 20 00.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The caller must make sure that at + bytes lies within the input. Each byte is widened before the
// shift, which reaches 56 for an 8-byte field.
uint64_t get_le(std::span<const uint8_t> in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(in[at + i]) << (8 * i);
    return value;
}

} // namespace

// The parameters are not checked here, so they must be in range. For example lc 3, lp 0, pb 2 give
// (2 * 5 + 0) * 9 + 3 = 93, or 0x5d.
std::vector<uint8_t> make_stream_header(uint32_t lc, uint32_t lp, uint32_t pb, uint64_t kernel_size) {
    std::vector<uint8_t> header;
    header.push_back(properties_byte(lc, lp, pb));
    put_le(header, carried_dict_size, 4);
    put_le(header, kernel_size, 8);
    return header;
}

bool read_stream_header(std::span<const uint8_t> stream, stream_header& header, std::string& why) {
    if (stream.size() < stream_header_size) {
        why = "only " + std::to_string(stream.size()) + " bytes, shorter than the " +
              std::to_string(stream_header_size) + "-byte LZMA-alone header";
        return false;
    }
    header = {};
    header.properties = stream[0];
    header.properties_valid = header.properties < properties_limit;
    if (header.properties_valid) {
        // Undoes properties_byte: 93 gives pb 93 / 45 = 2, lp 3 / 9 = 0 and lc 93 % 9 = 3. An
        // invalid byte leaves all three at 0.
        header.pb = header.properties / 45;
        header.lp = header.properties % 45 / 9;
        header.lc = header.properties % 9;
    }
    header.dict_size = static_cast<uint32_t>(get_le(stream, 1, 4));
    header.declared_size = get_le(stream, 5, 8);
    return true;
}

std::vector<std::string> stream_header_faults(const stream_header& header) {
    std::vector<std::string> faults;
    if (!header.properties_valid) {
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02x", header.properties);
        faults.push_back(std::string("properties byte ") + byte +
                         " is not a valid LZMA lc/lp/pb combination (lc 0-8, lp 0-4 and pb 0-4 give 0x00 to 0xe0)");
    }
    // All ones is also above the area limit, so it is tested first to get its own message. A size
    // equal to the limit is accepted.
    if (header.declared_size == UINT64_MAX)
        faults.push_back("declares an unknown size (all ones): the loader needs the kernel's exact size in the "
                         "header; write it into header bytes 5 to 12 (little-endian), or give the raw kernel "
                         "without --stream");
    else if (header.declared_size > memory_map::kernel_area_size)
        faults.push_back("declares a kernel of " + std::to_string(header.declared_size) +
                         " bytes, more than the kernel load area holds (" +
                         std::to_string(memory_map::kernel_area_size) + " bytes)");
    else if (header.declared_size == 0)
        faults.push_back("declares an empty kernel (size 0): the loader would unpack nothing and start what lies "
                         "at the load address, its own first copy, which boots again forever");
    return faults;
}
