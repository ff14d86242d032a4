// What an input file plainly is, from the documented magic numbers at its
// start: the formats a kernel is often found in that are not the raw memory
// image the loader starts.
#pragma once

#include <stdint.h>

#include <span>

enum class input_format {
    other,       // none of those below: taken for a raw image
    elf,         // 7f 'E' 'L' 'F': an executable such as vmlinux
    uimage,      // 27 05 19 56 (big-endian): U-Boot's legacy image, a 64-byte header before the payload
    gzip,        // 1f 8b
    xz,          // fd '7' 'z' 'X' 'Z' 00
    zstd,        // 28 b5 2f fd
    lzma_alone,  // no magic: a header that LZMA-alone writers produce, see input_format.cpp
};

input_format recognise_input(std::span<const uint8_t> data);

// Whether a size read from header bytes 5 to 12 is one that LZMA-alone
// writers record: the unknown size (all ones) or one below 256 GiB. Nearly
// every file that is no LZMA-alone stream at all (a raw kernel, bzip2, lz4)
// fails this, while a stream whose header is wrong in one field only
// passes, so that that field's own check can name it.
bool plausible_lzma_alone_size(uint64_t size);

// Whether a dictionary size is one that LZMA-alone writers record: 2^n or
// 2^n + 2^(n-1) bytes, and at least 4 KiB.
bool lzma_alone_dictionary(uint32_t dict);

// The format's name as a user knows it ("an ELF file", "a gzip file").
const char* input_format_name(input_format format);

// The compression a uImage header records for its payload ("none", "gzip",
// ...), or nullptr when the file is too short to hold the header or the
// value is not one of the documented ones.
const char* uimage_payload_compression(std::span<const uint8_t> data);
