/*
 * Compresses a kernel in memory with liblzma's raw encoder, which writes no header, and puts the
 * header from make_stream_header in front of its output. carried_options fills the encoder
 * settings, and lzma_pack feeds the input in chunks and collects the output until the encoder
 * reports the end.
 */
#include "image/lzma_pack.hpp"

#include <lzma.h>

#include <algorithm>

#include "image/stream_header.hpp"

namespace {

// Small enough that progress moves visibly on a large kernel.
constexpr size_t input_chunk = 64 * 1024;
constexpr size_t output_chunk = 64 * 1024;

std::string lzma_reason(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_OPTIONS_ERROR: return "the encoder refuses these settings";
    case LZMA_PROG_ERROR: return "liblzma reports a programming error";
    default: return "liblzma error " + std::to_string(static_cast<int>(ret));
    }
}

// The strongest settings liblzma has, with the dictionary fixed for the board.
bool carried_options(uint32_t lc, uint32_t lp, uint32_t pb, lzma_options_lzma& opt) {
    opt = {};
    // liblzma returns true here when it does not support the preset. The call sets lc, lp, pb and
    // the other tuning fields itself, so the assignments below must come after it.
    if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME))
        return false;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = carried_dict_size;
    opt.nice_len = 273;
    opt.mf = LZMA_MF_BT4;
    opt.mode = LZMA_MODE_NORMAL;
    opt.depth = 0;
    // The size stands in the header, so the encoder writes no end marker:
    // the loader stops at the declared size and would never read one.
    opt.ext_flags = 0;
    return true;
}

} // namespace

bool lzma_pack(std::span<const uint8_t> kernel, uint32_t lc, uint32_t lp, uint32_t pb,
               std::vector<uint8_t>& stream, std::string& why, const pack_progress& progress) {
    lzma_options_lzma opt;
    if (!carried_options(lc, lp, pb, opt)) {
        why = "liblzma has no preset 9e";
        return false;
    }
    lzma_filter filters[] = {
        {LZMA_FILTER_LZMA1EXT, &opt},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&strm, filters);
    if (ret != LZMA_OK) {
        why = lzma_reason(ret);
        return false;
    }

    // lc, lp and pb must be the values the encoder was given, or a decoder would misread the data.
    // Packed as (pb * 5 + lp) * 9 + lc, the carried settings give (10 + 2) * 9 + 1 = 109, or 0x6D.
    stream = make_stream_header(lc, lp, pb, kernel.size());
    uint8_t out[output_chunk];
    size_t fed = 0;
    for (;;) {
        if (strm.avail_in == 0 && fed < kernel.size()) {
            const size_t n = std::min(input_chunk, kernel.size() - fed);
            strm.next_in = kernel.data() + fed;
            strm.avail_in = n;
            fed += n;
        }
        // A kernel of 150000 bytes goes in as 65536, 65536 and 18928; LZMA_FINISH starts with the
        // last piece and stays on, as liblzma demands. An empty kernel finishes at once.
        const lzma_action action = fed == kernel.size() ? LZMA_FINISH : LZMA_RUN;
        strm.next_out = out;
        strm.avail_out = sizeof out;
        ret = lzma_code(&strm, action);
        stream.insert(stream.end(), out, out + (sizeof out - strm.avail_out));
        if (progress)
            progress(strm.total_in, kernel.size());
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            lzma_end(&strm);
            why = lzma_reason(ret);
            return false;
        }
    }
    lzma_end(&strm);
    return true;
}
