// The loader's decoding run: from the loader globals, which the header step
// has filled, into the kernel load area with decoder_workspace as the
// probability array.
#include "boot/link_symbols.hpp"
#include "boot/loader_globals.hpp"
#include "boot/memory_map.h"
#include "lzma/lzma_decode.hpp"

lzma_result lzma_decode() {
    // The globals are read once; from here on the run works on its own state.
    const uint32_t lc = loader_globals.lzma_properties.lc;
    const uint32_t lp = loader_globals.lzma_properties.lp;
    const uint32_t pb = loader_globals.lzma_properties.pb;
    const uint8_t* const cursor = loader_globals.stream_cursor;
    const uint32_t remaining = loader_globals.stream_remaining;
    const uint32_t kernel_size = loader_globals.kernel_size;
    asm volatile("" ::: "memory");  // all read before probs_base is written

    loader_globals.probs_base = reinterpret_cast<uintptr_t>(decoder_workspace);

    const lzma_job job = {
        cursor,
        cursor + remaining,
        lc,
        lp,
        pb,
        kernel_size,
        reinterpret_cast<uint8_t*>(KERNEL_LOAD_ADDR),
        decoder_workspace,
    };
    return lzma_decode_run(job);
}
