// A test-side LZMA stream writer: a range encoder and the packet kinds, with
// the encoder keeping the same state machine, repeat distances and
// probabilities as the decoder, so that a test can state a stream as a list
// of packets. It also keeps the output that a decoder should produce.
#pragma once

#include <cstdint>
#include <vector>

namespace lzma_test {

// The LZMA range encoder. Its range evolves exactly as the decoder's does,
// which lets it tell how many bytes a decoder will need.
struct range_encoder {
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    std::vector<uint8_t> bytes;
    // Normalisation shifts so far, and whether the last bit's needed one.
    uint32_t shifts = 0;
    bool last_bit_shifted = false;

    void shift_low();
    void normalize();
    void bit(uint32_t& prob, uint32_t bit);
    void direct_bits(uint32_t value, uint32_t n);
    void bit_tree(uint32_t* base, uint32_t n, uint32_t value);
    void reverse_bit_tree(uint32_t* base, uint32_t n, uint32_t value);
    void flush();
};

enum class packet_kind { literal, match, short_rep, long_rep, end_marker };

// One packet as a test states it: a literal's byte; a match's length and
// distance as rep0 holds it (bytes back, 1 = the last byte); a long rep's
// index (0 to 3) and length; an end marker's length.
struct packet {
    packet_kind kind;
    uint32_t a = 0;
    uint32_t b = 0;
};

inline packet lit(uint8_t byte) { return {packet_kind::literal, byte, 0}; }
inline packet match(uint32_t length, uint32_t back) { return {packet_kind::match, length, back}; }
inline packet short_rep() { return {packet_kind::short_rep, 0, 0}; }
inline packet long_rep(uint32_t index, uint32_t length) { return {packet_kind::long_rep, index, length}; }
inline packet end_marker(uint32_t length = 2) { return {packet_kind::end_marker, length, 0}; }

struct stream_writer {
    stream_writer(uint32_t lc, uint32_t lp, uint32_t pb);

    void put(const packet& p);
    void put(const std::vector<packet>& ps);

    // Flushes the encoder: the range-coded data, ready for a decoder.
    std::vector<uint8_t> finish();

    // Range-coded bytes a decoder needs to decode every packet so far and
    // pass its end check (valid after finish()).
    uint32_t needed_bytes() const;

    uint32_t lc, lp, pb;
    range_encoder rc;
    std::vector<uint32_t> probs;
    uint32_t state = 0;
    uint32_t rep[4] = {1, 1, 1, 1};
    // What a decoder produces for these packets; bytes of a packet that a
    // decoder refuses (a distance beyond the output) are left out, and
    // `valid` turns false.
    std::vector<uint8_t> output;
    bool valid = true;

private:
    void encode_literal(uint8_t byte);
    void encode_length(uint32_t coder, uint32_t len, uint32_t pos_state);
    void encode_distance(uint32_t dist, uint32_t len);
    void copy(uint32_t len);
};

// The 13-byte LZMA-alone header followed by the range-coded data.
std::vector<uint8_t> alone_stream(uint8_t props, uint32_t dict_size, uint64_t unpacked_size,
                                  const std::vector<uint8_t>& data);

} // namespace lzma_test
