// libFuzzer target for the loader's LZMA decoder, in both of its shapes.
//
// Each input is an LZMA-alone stream: the 13-byte header, then range-coded
// data. The header is read the way the loader reads it. The decoder runs on
// heap buffers of exactly the right size (range-coded data, output of the
// declared size, workspace of the entries lc and lp ask for), so that the
// sanitizers catch any access outside them. The board's shape runs beside
// the host's on the same input and must end the same way (result, bytes
// written, input needed) with the same bytes in its output. Where liblzma
// can decode the same data (lc + lp <= 4) its output is the reference: ours
// must match it on every byte that liblzma produced, and when liblzma
// accepts the whole stream, ours must accept it too.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "boot/memory_map.hpp"
#include "lzma/lzma_decode.hpp"
#include "lzma/lzma_format.hpp"

namespace {

using lzma_format::header_size;
// Larger declared sizes are skipped (they cost memory, not coverage), except
// those above the kernel load area, which the decoder must refuse unaided.
constexpr uint32_t output_cap = 1u << 20;
// liblzma's LZMA1 refuses larger sums.
constexpr uint32_t reference_lclp_max = 4;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "lzma_fuzz: %s\n", what);
    abort();
}

[[noreturn]] void fail_at(const char* what, size_t at) {
    fprintf(stderr, "lzma_fuzz: %s at byte %zu\n", what, at);
    abort();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One exactly sized workspace per lc + lp, kept across inputs: allocating
// up to 12 MiB afresh for every input would dominate the run.
uint32_t* workspace_for(uint32_t lc, uint32_t lp) {
    static std::unique_ptr<uint32_t[]> workspaces[13];
    auto& w = workspaces[lc + lp];
    const uint32_t entries = lzma_format::probs_entries(lc, lp);
    if (!w)
        w.reset(new uint32_t[entries]);
    // Where liblzma checks the output, leftovers of the previous input must
    // not pass for the decoder's own fill. (Larger workspaces are not
    // checked that way, and clearing them would dominate the run.)
    if (lc + lp <= reference_lclp_max)
        memset(w.get(), 0xA5, sizeof(uint32_t) * entries);
    return w.get();
}

struct reference_run {
    size_t produced;  // bytes liblzma wrote
    bool accepted;    // liblzma ended the stream with the full declared size
};

// liblzma on the same range-coded data and declared size. The header is
// rebuilt: its size field becomes the loader's 32-bit size, and its
// dictionary covers the whole output, since our decoder bounds distances by
// the bytes written alone. The first range-coded byte, which our decoder
// never looks at and liblzma wants to be 0, is made 0.
reference_run decode_reference(uint8_t props, uint32_t kernel_size, const uint8_t* data, size_t size,
                               uint8_t* out) {
    std::vector<uint8_t> stream(header_size + size);
    uint32_t dict = kernel_size < 4096 ? 4096 : kernel_size;
    stream[lzma_format::header_props_offset] = props;
    for (int i = 0; i < 4; ++i) {
        stream[lzma_format::header_dict_offset + i] = uint8_t(dict >> (8 * i));
        stream[lzma_format::header_size_offset + i] = uint8_t(kernel_size >> (8 * i));
    }
    if (size) {
        memcpy(stream.data() + header_size, data, size);
        stream[header_size] = 0;
    }

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        fail("liblzma refused to start");
    uint8_t spare;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = kernel_size ? out : &spare;
    strm.avail_out = kernel_size;
    lzma_ret ret;
    do {
        ret = lzma_code(&strm, LZMA_FINISH);
    } while (ret == LZMA_OK);
    reference_run r{size_t(strm.total_out), ret == LZMA_STREAM_END && strm.total_out == kernel_size};
    lzma_end(&strm);
    return r;
}

// Where the current run first decoded direct bits from a code of at least
// range: only damaged data gets there, and there this decoder's unsigned
// comparison and liblzma's sign test may read different bits. The bytes
// from that packet on are not compared.
constexpr uint32_t no_damaged_direct_bits = UINT32_MAX;
uint32_t damaged_direct_bits_at = no_damaged_direct_bits;

// The decoder's two shapes: the host's (branch-free) and the board's.
using decoder_run = lzma_result (*)(const lzma_job&, lzma_run_report&);
const decoder_run host_shape = lzma_decode_run;
const decoder_run board_shape = lzma_board_shape::lzma_decode_run;

struct shape_run {
    lzma_result result;
    lzma_run_report report;
    uint32_t damaged_direct_bits_at;
};

// One shape's run on job, with a workspace made ready for it.
shape_run run_shape(decoder_run run, lzma_job job) {
    job.probs = workspace_for(job.lc, job.lp);
    damaged_direct_bits_at = no_damaged_direct_bits;
    shape_run r{};
    r.result = run(job, r.report);
    r.damaged_direct_bits_at = damaged_direct_bits_at;
    return r;
}

// The host's shape on job, the board's on the same job with its own output
// area, which starts out as job's does: both must end alike and write alike.
shape_run run_both_shapes(const lzma_job& job) {
    std::unique_ptr<uint8_t[]> board_out(new uint8_t[job.kernel_size]);
    if (job.kernel_size)
        memcpy(board_out.get(), job.out, job.kernel_size);
    lzma_job board_job = job;
    board_job.out = board_out.get();
    const shape_run host = run_shape(host_shape, job);
    const shape_run board = run_shape(board_shape, board_job);
    if (board.result != host.result)
        fail("the board's shape and the host's differ in the result");
    if (board.report.written != host.report.written)
        fail("the board's shape and the host's write a different number of bytes");
    if (board.report.in_needed != host.report.in_needed)
        fail("the board's shape and the host's need a different number of input bytes");
    if (board.report.code_zero != host.report.code_zero)
        fail("the board's shape and the host's end with different codes");
    if (board.report.cut_off != host.report.cut_off)
        fail("the board's shape and the host's cut a different number of bytes off the last copy");
    if (board.damaged_direct_bits_at != host.damaged_direct_bits_at)
        fail("the board's shape and the host's meet damaged direct bits at different packets");
    for (size_t i = 0; i < job.kernel_size; ++i)
        if (board_out[i] != job.out[i])
            fail_at("the board's shape writes other output than the host's", i);
    return host;
}

} // namespace

void lzma_watch_direct_bits(uint32_t out_pos) {
    if (damaged_direct_bits_at == no_damaged_direct_bits)
        damaged_direct_bits_at = out_pos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < header_size)
        return 0;
    const uint8_t props = data[lzma_format::header_props_offset];
    if (props >= lzma_format::props_limit)
        return 0;
    const lzma_format::props_split split = lzma_format::split_props(props);
    const uint32_t lc = split.lc, lp = split.lp, pb = split.pb;
    // The loader keeps the size's low half.
    const uint32_t kernel_size = le32(data + lzma_format::header_size_offset);

    const size_t in_size = size - header_size;
    std::unique_ptr<uint8_t[]> in(new uint8_t[in_size]);
    if (in_size)
        memcpy(in.get(), data + header_size, in_size);

    lzma_job job{};
    job.in = in.get();
    job.in_end = in.get() + in_size;
    job.lc = lc;
    job.lp = lp;
    job.pb = pb;
    job.kernel_size = kernel_size;

    if (kernel_size > memory_map::kernel_area_size) {
        // No room at all: the refusal must come before the first write.
        std::unique_ptr<uint8_t[]> none(new uint8_t[0]);
        job.out = none.get();
        for (const decoder_run run : {host_shape, board_shape}) {
            const shape_run r = run_shape(run, job);
            if (r.result != lzma_result::data_error || r.report.written != 0)
                fail("a size beyond the kernel load area was accepted");
        }
        return 0;
    }
    if (kernel_size > output_cap)
        return 0;

    // Zeroed, so that a run reads the same bytes whatever the allocator left.
    std::unique_ptr<uint8_t[]> out(new uint8_t[kernel_size]());
    job.out = out.get();

    if (lc + lp > reference_lclp_max) {
        run_both_shapes(job);
        return 0;
    }

    std::unique_ptr<uint8_t[]> expect(new uint8_t[kernel_size]);
    const reference_run ref = decode_reference(props, kernel_size, in.get(), in_size, expect.get());
    // Every byte liblzma produced starts out different in our buffer, so a
    // byte that our decoder failed to write cannot pass as a match.
    for (size_t i = 0; i < ref.produced; ++i)
        out[i] = uint8_t(~expect[i]);

    const shape_run run = run_both_shapes(job);
    const bool parted = run.damaged_direct_bits_at != no_damaged_direct_bits;
    if (ref.accepted && run.result != lzma_result::ok && !parted)
        fail("liblzma accepts the stream, our decoder reports a data error");
    // Unset, the mark lies beyond any output.
    const size_t compared =
        run.damaged_direct_bits_at < ref.produced ? run.damaged_direct_bits_at : ref.produced;
    for (size_t i = 0; i < compared; ++i)
        if (out[i] != expect[i])
            fail_at("output differs from liblzma's", i);
    return 0;
}
