// The loader's own decoder (the host build of the same source) run over a
// carried stream before any image is written, so that every image the tool
// writes is known to unpack whole at boot.
#pragma once

#include <stdint.h>

#include <span>
#include <string>

#include "image/stream_header.hpp"

// The header must have passed stream_header_faults. True when the range-coded
// data unpacks without error to exactly the declared size and ends there as
// an encoder ends a stream: with the range coder's last bytes, or an end
// marker and then those, and nothing behind. False, with the reason in the
// user's words, otherwise: an end marker before the declared size (the
// loader would boot what it had unpacked), data that goes on past it (the
// loader would boot a cut kernel) or bytes added behind the stream.
// A stream that ends at its declared size is decoded once; one with an end
// marker behind it twice; a refused one up to 18 times.
bool stream_unpacks_whole(std::span<const uint8_t> stream, const stream_header& header, std::string& why);

// As stream_unpacks_whole, and the unpacked bytes must be the kernel's.
bool stream_unpacks_to(std::span<const uint8_t> stream, const stream_header& header,
                       std::span<const uint8_t> kernel, std::string& why);
