// Shared helpers of the decoder tests: running the decoder on buffers of
// exactly the stated sizes (so that a sanitizer catches any access beyond
// them), liblzma as the reference, and deterministic test data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzma/lzma_decode.hpp"
#include "lzma/lzma_format.hpp"
#include "tests/lzma/stream_writer.hpp"

namespace lzma_test {

struct props {
    uint32_t lc, lp, pb;
};

inline uint8_t props_byte(const props& p) {
    return lzma_format::props_byte(p.lc, p.lp, p.pb);
}

// Bytes of the output area that the decoder has not written keep this value.
constexpr uint8_t untouched = 0xEE;

// The decoder's two shapes, both built for the host: the host's own
// (branch-free tree bits) and the board's (a branch for every bit).
struct decoder_shape {
    const char* name;
    lzma_result (*run)(const lzma_job&, lzma_run_report&);
};
extern const decoder_shape decoder_shapes[2];

struct decode_outcome {
    lzma_result result;
    lzma_run_report report;
    std::vector<uint8_t> out;     // exactly kernel_size bytes
    std::vector<uint32_t> probs;  // the workspace as the run left it
};

// Runs one shape on a heap copy of the first `length` bytes of `data` (all
// of it by default) into an output area of exactly kernel_size bytes filled
// with `untouched`, with a workspace of exactly the entries it needs.
decode_outcome decode_with(const decoder_shape& shape, const std::vector<uint8_t>& data, const props& p,
                           uint32_t kernel_size, size_t length = SIZE_MAX);

// Both shapes as decode_with does; any difference between them (result,
// report, an output byte, a workspace entry) fails the current test. The
// host shape's outcome.
decode_outcome decode(const std::vector<uint8_t>& data, const props& p, uint32_t kernel_size,
                      size_t length = SIZE_MAX);

// True when `out` is a prefix of `expected` followed only by untouched bytes.
bool written_prefix_of(const std::vector<uint8_t>& out, const std::vector<uint8_t>& expected);

// liblzma's raw LZMA1 encoder (it ends the data with an end marker).
std::vector<uint8_t> liblzma_encode(const std::vector<uint8_t>& data, const props& p, uint32_t preset);

// liblzma's LZMA-alone decoder on a whole stream; false if it refuses it.
bool liblzma_decode_alone(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out);

// Deterministic test data of a few kinds.
std::vector<uint8_t> make_text(size_t size, uint64_t seed);
std::vector<uint8_t> make_code(size_t size, uint64_t seed);  // MIPS-like instruction words
std::vector<uint8_t> make_random(size_t size, uint64_t seed);
std::vector<uint8_t> make_mixed(size_t size, uint64_t seed);

// A small deterministic generator for data and packet choices.
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// Appends `count` valid packets of every kind (distances within the output,
// no repeat at position 0), with lengths from all three length trees.
void put_random_packets(stream_writer& w, uint32_t count, uint64_t seed);

} // namespace lzma_test
