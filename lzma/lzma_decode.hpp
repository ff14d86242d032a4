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
    uint32_t* probs;          // room for lzma_format::probs_entries(lc, lp) entries
};

// Decoder set-up, range decoder initialisation, decoding loop and end check.
// ok when the run has produced kernel_size bytes, or when an end marker comes
// first: then ok too, with fewer bytes written and the rest of out untouched.
// data_error for a damaged or cut stream and for a kernel_size beyond the
// kernel load area (then before anything is written).
lzma_result lzma_decode_run(const lzma_job& job);

#if defined(LOADER_HOST)
// Where a run stopped (host builds only: the loader has no use for it).
struct lzma_run_report {
    // Bytes written from out on: kernel_size, or fewer after an end marker
    // or at a data error.
    uint32_t written;
    // Bytes of range-coded data the run needed: those it read, and the one
    // that a next bit would read first when the range asks for one (the end
    // check's byte). After ok, the bytes from in + in_needed on are beyond
    // anything the run decoded. An encoder's flush after the last bit ends
    // the data at exactly this byte.
    uint32_t in_needed;
    // The range decoder's code is 0, as the flush leaves it: then nothing
    // more is coded, and the stream's data ended where the run stopped.
    bool code_zero;
    // Bytes that the last match or rep codes beyond kernel_size, where the
    // run cut its copy: the data codes more than kernel_size.
    uint32_t cut_off;

    bool operator==(const lzma_run_report&) const = default;
};

// The same run, and where it stopped.
lzma_result lzma_decode_run(const lzma_job& job, lzma_run_report& report);

// The board's shape of the same decoder (branches where the host's is
// branch-free), built for the host too, so that the tests and the fuzzer
// run both shapes and compare them.
namespace lzma_board_shape {
lzma_result lzma_decode_run(const lzma_job& job);
lzma_result lzma_decode_run(const lzma_job& job, lzma_run_report& report);
} // namespace lzma_board_shape
#endif

// Reads the next header byte through the loader globals (no bounds check).
uint8_t stream_read_byte();

// The header step: reads all 13 header bytes, stores kernel_size and then,
// if the properties byte is below 225, lzma_properties. False when rejected.
bool lzma_read_header();

// The loader's run: from the loader globals into the kernel load area.
lzma_result lzma_decode();
