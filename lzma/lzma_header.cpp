// The carried stream's header step: 13 bytes through stream_read_byte, the
// one test of the properties byte and its split into lc, lp and pb.
#include "boot/loader_globals.hpp"
#include "lzma/lzma_decode.hpp"
#include "lzma/lzma_format.hpp"

uint8_t stream_read_byte() {
    // No bounds check: it serves only the header, which every carried
    // stream holds in full.
    loader_globals.stream_remaining -= 1;
    const uint8_t byte = *loader_globals.stream_cursor;
    loader_globals.stream_cursor += 1;
    return byte;
}

namespace {

// How often unit goes into value, taking it off each time. The empty asm
// keeps the compiler from turning the loop into a multiply-based division,
// which is larger on the board.
uint32_t count_units(uint32_t& value, uint32_t unit) {
    uint32_t count = 0;
    while (value >= unit) {
        value -= unit;
        __asm__("" : "+r"(value));
        ++count;
    }
    return count;
}

} // namespace

bool lzma_read_header() {
    // One pass over the 13 bytes: the properties byte (0), the dictionary
    // size (1-4, never interpreted), the unpacked size's low half (5-8,
    // little-endian, stored as soon as its last byte is in) and its high
    // half (9-12, dropped).
    constexpr uint32_t size_low = lzma_format::header_size_offset;
    constexpr uint32_t size_low_end = size_low + 4;
    uint32_t props = 0;
    uint32_t size = 0;
    for (uint32_t i = 0; i < lzma_format::header_size; ++i) {
        const uint32_t byte = stream_read_byte();
        if (i == lzma_format::header_props_offset) {
            props = byte;
        } else if (i >= size_low && i < size_low_end) {
            size = (size >> 8) | (byte << 24);
            if (i == size_low_end - 1) {
                loader_globals.kernel_size = size;
            }
        }
    }

    if (props >= lzma_format::props_limit) {
        return false;
    }

    // Repeated subtraction on a copy, at most four of each kind.
    uint32_t rest = props;
    const uint32_t pb = count_units(rest, lzma_format::props_pb_unit);
    const uint32_t lp = count_units(rest, lzma_format::props_lp_unit);
    loader_globals.lzma_properties.pb = pb;
    loader_globals.lzma_properties.lp = lp;
    loader_globals.lzma_properties.lc = rest;
    return true;
}
