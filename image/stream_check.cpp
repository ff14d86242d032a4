#include "image/stream_check.hpp"

#include <algorithm>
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

// One run of the loader's decoder into out, which holds exactly the declared
// size. The caller fills out beforehand: the decoder writes only what it
// unpacks, so bytes it never reached keep their fill.
bool decode_into(std::span<const uint8_t> stream, const stream_header& header, std::vector<uint8_t>& out,
                 std::string& why) {
    std::vector<uint32_t> probs(memory_map::workspace_entries(header.lc, header.lp));
    const lzma_job job = {stream.data() + lzma_format::header_size, stream.data() + stream.size(), header.lc, header.lp,
                          header.pb, static_cast<uint32_t>(out.size()), out.data(), probs.data()};
    if (lzma_decode_run(job) == lzma_result::ok)
        return true;
    why = "the stream does not unpack: the loader's decoder finds a data error (the stream is cut short or "
          "damaged), and would halt at boot";
    return false;
}

std::string early_end(size_t unpacked, size_t declared) {
    return "the stream ends (an end marker) after " + std::to_string(unpacked) + " of the " +
           std::to_string(declared) + " bytes it declares: the loader would start a kernel whose last " +
           std::to_string(declared - unpacked) + " bytes are missing; the header must give the kernel's exact size";
}

} // namespace

bool stream_unpacks_whole(std::span<const uint8_t> stream, const stream_header& header, std::string& why) {
    if (!enough_data(stream, why))
        return false;
    // The decoder does not say how much it wrote. Two runs over differently
    // filled areas agree on every byte written and on no byte left alone,
    // so the first difference is where an early end marker stopped it.
    const size_t declared = static_cast<size_t>(header.declared_size);
    std::vector<uint8_t> first(declared, 0x00), second(declared, 0xff);
    if (!decode_into(stream, header, first, why) || !decode_into(stream, header, second, why))
        return false;
    const size_t unpacked = static_cast<size_t>(std::mismatch(first.begin(), first.end(), second.begin()).first -
                                                first.begin());
    if (unpacked == declared)
        return true;
    why = early_end(unpacked, declared);
    return false;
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
    // Filled with the kernel's complement, a byte the decoder never reached
    // differs from the kernel, so one run shows both a wrong byte and an early end.
    std::vector<uint8_t> out(kernel.size());
    std::transform(kernel.begin(), kernel.end(), out.begin(), [](uint8_t b) { return static_cast<uint8_t>(~b); });
    if (!decode_into(stream, header, out, why))
        return false;
    const auto diff = std::mismatch(out.begin(), out.end(), kernel.begin());
    if (diff.first == out.end())
        return true;
    why = "the loader's decoder unpacks the stream to other bytes than the kernel's from offset " +
          std::to_string(diff.first - out.begin()) + " on";
    return false;
}
