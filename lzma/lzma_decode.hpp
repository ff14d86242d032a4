// The carried stream's header step and the LZMA decoder.
#pragma once

#include <stdint.h>

enum class lzma_result { ok, data_error };

// One decoding run on buffers. The loader points it at the kernel load area
// and decoder_workspace; host tests and tools at buffers of their own.
struct lzma_job {
    const uint8_t* in;        // first byte of the range-coded data
    const uint8_t* in_end;    // one past the stream's last byte
    uint32_t lc, lp, pb;      // from a properties byte below 225
    uint32_t kernel_size;     // bytes to produce (the declared size)
    uint8_t* out;             // room for kernel_size bytes
    uint32_t* probs;          // room for 1846 + (768 << (lc + lp)) entries
};

// Decoder set-up, range decoder initialisation, decoding loop and end check.
lzma_result lzma_decode_run(const lzma_job& job);

// Reads the next header byte through the loader globals (no bounds check).
uint8_t stream_read_byte();

// The header step: reads all 13 header bytes, stores kernel_size and then,
// if the properties byte is below 225, lzma_properties. False when rejected.
bool lzma_read_header();

// The loader's run: from the loader globals into the kernel load area.
lzma_result lzma_decode();
