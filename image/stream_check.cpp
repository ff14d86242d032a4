#include "image/stream_check.hpp"

#include <algorithm>
#include <vector>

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
// out, which holds as many bytes as the run may produce.
run_outcome decode_into(std::span<const uint8_t> stream, const stream_header& header, std::vector<uint8_t>& out) {
    std::vector<uint32_t> probs(lzma_format::probs_entries(header.lc, header.lp));
    const lzma_job job = {stream.data() + lzma_format::header_size, stream.data() + stream.size(), header.lc, header.lp,
                          header.pb, static_cast<uint32_t>(out.size()), out.data(), probs.data()};
    run_outcome o;
    o.result = lzma_decode_run(job, o.report);
    return o;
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

std::string trailing(size_t declared, const char* ending, size_t extra, size_t stream_bytes) {
    return "the stream's data ends " + std::string(ending) + " after the " + std::to_string(declared) +
           " bytes it declares, and " + std::to_string(extra) + " more bytes follow that belong to no LZMA stream "
           "(xz -d calls it corrupt): carry only the stream, the first " + std::to_string(stream_bytes) +
           " bytes";
}

// After a run that wrote all `declared` bytes: what the data holds behind
// the last of them must be what a well-formed stream carries there. An
// encoder's flush after the last packet (five shifts of its low end, as in
// liblzma and the LZMA SDK) writes one byte per normalisation plus five,
// and the decoder reads five at the start and one per normalisation, the
// last of them the end check's: the data ends at exactly the byte the run
// needs, with the code at 0. An end marker may come first, as one more
// packet before the flush. Anything else is refused: data that goes on (a
// stream that codes more than it declares: the loader would stop at the
// declared size and boot a cut kernel) or bytes added behind.
bool ends_at_declared_size(std::span<const uint8_t> stream, const stream_header& header, size_t declared,
                           const lzma_run_report& at_size, std::string& why) {
    const size_t data = stream.size() - lzma_format::header_size;
    const std::string goes_on = "the stream declares " + std::to_string(declared) +
                                " bytes, but its data goes on past them (xz -d calls it corrupt): the loader would "
                                "stop after " + std::to_string(declared) +
                                " bytes and start a cut kernel; the header must give the kernel's exact size";
    // The last match or rep may run on past the declared size on its own.
    if (at_size.cut_off != 0) {
        why = goes_on;
        return false;
    }
    if (at_size.in_needed == data)
        return true;
    if (at_size.code_zero) {
        why = trailing(declared, "(without an end marker)", data - at_size.in_needed,
                       lzma_format::header_size + at_size.in_needed);
        return false;
    }
    // Something is coded behind the last declared byte. One byte more of
    // room shows what: an end marker, which ends the run short of it, or
    // more data, which fills it.
    std::vector<uint8_t> out(declared + 1);
    const run_outcome on = decode_into(stream, header, out);
    if (on.report.written > declared) {
        why = goes_on;
        return false;
    }
    if (on.result != lzma_result::ok) {
        why = "the " + std::to_string(data - at_size.in_needed) + " bytes of LZMA data behind the " +
              std::to_string(declared) + " bytes the stream declares do not decode to an end marker: the stream is cut "
              "short or damaged, or bytes were added behind it";
        return false;
    }
    if (on.report.in_needed == data)
        return true;
    why = trailing(declared, "with an end marker", data - on.report.in_needed, lzma_format::header_size + on.report.in_needed);
    return false;
}

} // namespace

bool stream_unpacks_whole(std::span<const uint8_t> stream, const stream_header& header, std::string& why) {
    if (!enough_data(stream, why))
        return false;
    const size_t declared = static_cast<size_t>(header.declared_size);
    std::vector<uint8_t> out(declared);
    const run_outcome run = decode_into(stream, header, out);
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
    const run_outcome run = decode_into(stream, header, out);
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
