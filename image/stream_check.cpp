#include "image/stream_check.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "boot/memory_map.hpp"
#include "lzma/lzma_decode.hpp"
#include "lzma/lzma_format.hpp"

namespace {

bool enough_data(std::span<const uint8_t> stream, std::string& why) {
    const size_t data = stream.size() - lzma_format::header_size;
    if (data >= lzma_format::rc_init_bytes)
        return true;
    why = "the stream is cut short: it holds " + std::to_string(data) +
          " bytes of LZMA data behind its header, and the decoder needs at least " +
          std::to_string(lzma_format::rc_init_bytes) + " before the first bit";
    return false;
}

struct run_outcome {
    lzma_result result;
    lzma_run_report report;
};

// One run of the loader's decoder over the stream's range-coded data into
// out, which has room for as many bytes as the run may produce.
run_outcome decode_into(std::span<const uint8_t> stream, const stream_header& header, uint8_t* out, size_t room) {
    std::vector<uint32_t> probs(lzma_format::probs_entries(header.lc, header.lp));
    const lzma_job job = {stream.data() + lzma_format::header_size, stream.data() + stream.size(), header.lc, header.lp,
                          header.pb, static_cast<uint32_t>(room), out, probs.data()};
    run_outcome o;
    o.result = lzma_decode_run(job, o.report);
    return o;
}

// A run with room for `room` bytes. The buffer is left uninitialised: a run
// with room for the whole kernel load area touches only what it writes.
run_outcome decode_with_room(std::span<const uint8_t> stream, const stream_header& header, size_t room) {
    const std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(room ? room : 1);
    return decode_into(stream, header, out.get(), room);
}

// Where an encoder ends a stream. Its flush after the last packet (five
// shifts of its low end, as in liblzma and the LZMA SDK) writes one byte per
// normalisation plus five, and the decoder reads five at the start and one
// per normalisation, the last of them the end check's: the data ends at
// exactly the byte the run needs, and the code is 0 there. liblzma's own
// decoder takes a non-zero code at the end for a corrupt stream. The end
// check's byte itself may be one that the run never read: the loader never
// reads it either, and only codes_exactly looks at it.
bool clean_end(const lzma_run_report& report, size_t data) {
    return report.cut_off == 0 && report.in_needed == data && report.code_zero;
}

// Whether the data codes exactly `room` bytes and ends there as an encoder
// ends a stream, the end check's byte included: when the run has not read
// the data's last byte (the range asked for none), the flush wrote a 0
// there, and liblzma, which reads it, takes any other byte for a corrupt
// stream. A byte added behind a stream that ends cleanly may stand there.
bool codes_exactly(std::span<const uint8_t> stream, const stream_header& header, size_t room) {
    const size_t data = stream.size() - lzma_format::header_size;
    const run_outcome at = decode_with_room(stream, header, room);
    if (at.result != lzma_result::ok || at.report.written != room || !clean_end(at.report, data))
        return false;
    if (stream.back() == 0)
        return true;
    // Without its last byte, a run that never read it fails at its end check alone.
    const run_outcome without = decode_with_room(stream.first(stream.size() - 1), header, room);
    return without.result == lzma_result::ok || without.report.written != room;
}

std::string data_error() {
    return "the stream does not unpack: the loader's decoder finds a data error (the stream is cut short or "
           "damaged), and would halt at boot";
}

std::string early_end(size_t unpacked, size_t declared) {
    return "the stream ends (an end marker) after " + std::to_string(unpacked) + " of the " +
           std::to_string(declared) + " bytes it declares: the loader would start a kernel whose last " +
           std::to_string(declared - unpacked) + " bytes are missing; the header must give the kernel's exact size";
}

std::string goes_on(size_t declared) {
    return "the stream declares " + std::to_string(declared) +
           " bytes, but its data goes on past them (xz -d calls it corrupt): the loader would stop after " +
           std::to_string(declared) + " bytes and start a cut kernel; the header must give the kernel's exact size";
}

std::string trailing(size_t declared, const char* ending, size_t extra, size_t stream_bytes) {
    return "the stream's data ends " + std::string(ending) + " after the " + std::to_string(declared) +
           " bytes it declares, and " + std::to_string(extra) + " more bytes follow that belong to no LZMA stream "
           "(xz -d calls it corrupt): carry only the stream, the first " + std::to_string(stream_bytes) +
           " bytes";
}

// The stream ends cleanly at its declared size with bytes behind it, and
// those bytes also decode on to a clean end: added bytes (zero padding, most
// often) and a header that declares too few cannot be told apart, and the
// message says both.
std::string added_or_goes_on(size_t declared, size_t extra, size_t stream_bytes) {
    return "the stream's data could end (without an end marker) after the " + std::to_string(declared) +
           " bytes it declares, but the " + std::to_string(extra) +
           " bytes behind that decode on as more data (xz -d calls it corrupt): if they were added behind the "
           "stream (padding), carry only the stream, the first " + std::to_string(stream_bytes) +
           " bytes; if the header declares fewer bytes than the data codes, the loader would start a cut kernel, "
           "and the header must give the kernel's exact size";
}

std::string damaged(size_t declared) {
    return "the LZMA data behind the " + std::to_string(declared) +
           " bytes the stream declares neither ends the stream there as an encoder does nor decodes to an end "
           "marker: the stream is cut short or damaged, or bytes were added behind it";
}

// After a run that wrote all `declared` bytes: the data must end there as an
// encoder ends a stream (clean_end), or go on to an end marker right behind
// the last declared byte and end cleanly behind it. Anything else is
// refused, as what it most likely is:
// - data that codes more than the declared size: the loader would stop at
//   the declared size and boot a cut kernel;
// - bytes added behind a stream that ends cleanly, which are named, with
//   the length of the stream alone;
// - a stream cut short or damaged.
// Data that codes more cannot be told from added bytes by the run at the
// declared size alone: there the code may be 0 with bytes left over in
// either case. Nor by one run with a byte more of room, because a code of 0
// decodes zero bits, and so whole bytes, without reading input, until the
// range needs a byte. So the data is decoded on, with room for the whole
// kernel load area. If that ends in an end marker, the marker tells the
// data's length. If it ends in a data error after W bytes, data that codes
// more ends cleanly at some size up to W: past the real end, the code of 0
// decodes a few more bytes before the range needs a byte the data lacks,
// and each of those sizes but perhaps the last ends cleanly too, so the
// first or second size from W down shows it (eight are tried). Only when
// none of them ends cleanly are the bytes behind the declared size taken
// for added ones: the stream alone is then the one that the run at the
// declared size read, and it ends cleanly. Zero bytes added behind a stream
// mostly decode as data too (zero bits: the data then codes some zero bytes
// more) and are refused as data that goes on; a stream that declares fewer
// bytes than it codes, the last of them zeros coded without a byte of
// their own, is no other stream than that of the shorter kernel and passes.
bool ends_at_declared_size(std::span<const uint8_t> stream, const stream_header& header, size_t declared,
                           const lzma_run_report& at_size, std::string& why) {
    const size_t data = stream.size() - lzma_format::header_size;
    // The last match or rep may run on past the declared size on its own.
    if (at_size.cut_off != 0) {
        why = goes_on(declared);
        return false;
    }
    if (clean_end(at_size, data))
        return true;
    // Complete at the declared size, with bytes left behind.
    const bool complete_here = at_size.code_zero && at_size.in_needed < data;
    const std::string codes_more =
        complete_here ? added_or_goes_on(declared, data - at_size.in_needed, lzma_format::header_size + at_size.in_needed)
                      : goes_on(declared);
    const size_t room = memory_map::kernel_area_size;
    if (declared < room) {
        const run_outcome on = decode_with_room(stream, header, room);
        const size_t written = on.report.written;
        if (written > declared && (on.result == lzma_result::ok || written == room)) {
            why = codes_more;
            return false;
        }
        if (on.result == lzma_result::ok) {
            // An end marker right behind the last declared byte.
            if (clean_end(on.report, data))
                return true;
            if (on.report.code_zero && on.report.in_needed < data) {
                why = trailing(declared, "with an end marker", data - on.report.in_needed,
                               lzma_format::header_size + on.report.in_needed);
                return false;
            }
            why = damaged(declared);
            return false;
        }
        // Past the real end, a few sizes below the data error's.
        constexpr size_t sizes_tried = 8;
        const size_t lowest = std::max(declared + 1, written >= sizes_tried ? written - sizes_tried + 1 : 0);
        for (size_t r = written; r >= lowest; --r) {
            if (codes_exactly(stream, header, r)) {
                why = codes_more;
                return false;
            }
        }
    }
    if (complete_here) {
        why = trailing(declared, "(without an end marker)", data - at_size.in_needed,
                       lzma_format::header_size + at_size.in_needed);
        return false;
    }
    why = damaged(declared);
    return false;
}

} // namespace

bool stream_unpacks_whole(std::span<const uint8_t> stream, const stream_header& header, std::string& why) {
    if (!enough_data(stream, why))
        return false;
    const size_t declared = static_cast<size_t>(header.declared_size);
    const run_outcome run = decode_with_room(stream, header, declared);
    if (run.result != lzma_result::ok) {
        why = data_error();
        return false;
    }
    if (run.report.written != declared) {
        why = early_end(run.report.written, declared);
        return false;
    }
    return ends_at_declared_size(stream, header, declared, run.report, why);
}

bool stream_unpacks_to(std::span<const uint8_t> stream, const stream_header& header,
                       std::span<const uint8_t> kernel, std::string& why) {
    if (!enough_data(stream, why))
        return false;
    if (header.declared_size != kernel.size()) {
        why = "the stream declares " + std::to_string(header.declared_size) + " bytes, the kernel has " +
              std::to_string(kernel.size());
        return false;
    }
    std::vector<uint8_t> out(kernel.size());
    const run_outcome run = decode_into(stream, header, out.data(), out.size());
    if (run.result != lzma_result::ok) {
        why = data_error();
        return false;
    }
    // A byte that the run never wrote (an early end marker) differs too.
    const size_t written = run.report.written;
    const size_t same =
        static_cast<size_t>(std::mismatch(out.begin(), out.begin() + written, kernel.begin()).first - out.begin());
    if (same != kernel.size()) {
        why = "the loader's decoder unpacks the stream to other bytes than the kernel's from offset " +
              std::to_string(same) + " on";
        return false;
    }
    return ends_at_declared_size(stream, header, kernel.size(), run.report, why);
}
