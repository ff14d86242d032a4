/*
 * Turns packets into range-coded LZMA data and keeps the plain output those packets stand for, so
 * a decoder can be checked against both. Each put codes a packet's bits with probabilities picked
 * by the state, the position and the output so far, then updates that state, the four recent
 * distances and the output. Packets must therefore go in stream order, and finish comes once,
 * after the last of them. A packet that reaches before the start of the output is still coded, but
 * clears valid. alone_stream puts the 13-byte header in front of such data.
 */
#include "tests/lzma/stream_writer.hpp"

#include <stdexcept>

#include "lzma/lzma_format.hpp"

namespace lzma_test {

using namespace lzma_format;

// ---- range encoder --------------------------------------------------------

void range_encoder::shift_low() {
    // A byte leaves only once no carry can reach it; runs of 0xFF wait in
    // cache_size until the carry is known.
    if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
        // With a carry the cached byte goes up by one and each waiting 0xFF turns to 0x00: cache
        // 0x12 with cache_size 3 leaves as 13 00 00.
        const uint8_t carry = static_cast<uint8_t>(low >> 32);
        uint8_t pending = cache;
        do {
            bytes.push_back(static_cast<uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size != 0);
        cache = static_cast<uint8_t>(low >> 24);
    }
    // Counts the byte just taken off low, whether it went to cache or is a waiting 0xFF. This also
    // keeps cache_size at 1 or more, which the do loop above relies on.
    ++cache_size;
    low = (low & 0x00FFFFFFu) << 8;
}

// Runs after every coded bit, so shifts counts the bytes a decoder takes in beyond its first five,
// including the one its end check wants. One shift is enough, as the probabilities stay far enough
// from 0 and 2048.
void range_encoder::normalize() {
    last_bit_shifted = false;
    if (range < rc_top) {
        range <<= 8;
        shift_low();
        ++shifts;
        last_bit_shifted = true;
    }
}

// prob is the chance of a 0 out of 2048, and adapts by 1/32 of the remaining gap: from 1024, a 0
// gives 1056 and a 1 gives 992. The decoder must make the same updates in the same order.
void range_encoder::bit(uint32_t& prob, uint32_t value) {
    const uint32_t bound = (range >> rc_prob_bits) * prob;
    if (value == 0) {
        range = bound;
        prob += (rc_prob_total - prob) >> rc_move_bits;
    } else {
        low += bound;
        range -= bound;
        prob -= prob >> rc_move_bits;
    }
    normalize();
}

void range_encoder::direct_bits(uint32_t value, uint32_t n) {
    while (n-- != 0) {
        range >>= 1;
        if ((value >> n) & 1) {
            low += range;
        }
        normalize();
    }
}

// Codes n bits from the highest down. m holds a leading 1 and the bits so far, so base[0] is
// unused: value 5 in 3 bits uses nodes 1, 3 and 6.
void range_encoder::bit_tree(uint32_t* base, uint32_t n, uint32_t value) {
    uint32_t m = 1;
    while (n-- != 0) {
        const uint32_t b = (value >> n) & 1;
        bit(base[m], b);
        m = 2 * m + b;
    }
}

// The same tree walked from the lowest bit up: value 6 in 3 bits uses nodes 1, 2 and 5.
void range_encoder::reverse_bit_tree(uint32_t* base, uint32_t n, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t b = (value >> i) & 1;
        bit(base[m], b);
        m = 2 * m + b;
    }
}

// Five shifts move out the cached byte and the four bytes of low. They bypass normalize, so shifts
// does not count them.
void range_encoder::flush() {
    for (int i = 0; i < 5; ++i) {
        shift_low();
    }
}

// ---- packets --------------------------------------------------------------

stream_writer::stream_writer(uint32_t lc_, uint32_t lp_, uint32_t pb_)
    : lc(lc_), lp(lp_), pb(pb_), probs(probs_entries(lc_, lp_), rc_prob_init) {
    if (lc > 8 || lp > 4 || pb > 4) {
        throw std::invalid_argument("stream_writer: properties out of range");
    }
}

void stream_writer::put(const std::vector<packet>& ps) {
    for (const packet& p : ps) {
        put(p);
    }
}

void stream_writer::encode_literal(uint8_t byte) {
    const uint32_t pos = static_cast<uint32_t>(output.size());
    const uint32_t prev = output.empty() ? 0 : output.back();
    // The low lp bits of the position and the top lc bits of the previous byte pick the coder: lc
    // 1, lp 2, position 6 and previous byte 0x80 give 4 + 1 = 5.
    const uint32_t index = ((pos & ((1u << lp) - 1)) << lc) + (prev >> (8 - lc));
    uint32_t* coder = probs.data() + literal + literal_coder_size * index;
    uint32_t m = 1;
    int i = 7;
    // After anything but a literal, the byte at the last distance guides the coding until the
    // first bit that differs from it.
    if (state >= lit_states && rep[0] <= pos) {
        const uint32_t match_byte = output[pos - rep[0]];
        for (; i >= 0; --i) {
            const uint32_t match_bit = (match_byte >> i) & 1;
            const uint32_t b = (byte >> i) & 1;
            rc.bit(coder[0x100 + (match_bit << 8) + m], b);
            m = 2 * m + b;
            if (b != match_bit) {
                // break skips the loop's own decrement; without this the differing bit would be
                // coded twice.
                --i;
                break;
            }
        }
    } else if (state >= lit_states) {
        valid = false;  // no match byte: a decoder would have stopped earlier
    }
    for (; i >= 0; --i) {
        const uint32_t b = (byte >> i) & 1;
        rc.bit(coder[m], b);
        m = 2 * m + b;
    }
    output.push_back(byte);
    state = state_after_literal(state);
}

void stream_writer::encode_length(uint32_t coder, uint32_t len, uint32_t pos_state) {
    // Lengths run from 2 to 273: 2 to 9 use the low tree, 10 to 17 the mid tree, and the rest the
    // high tree, which all position states share.
    if (len < match_len_min || len > match_len_min + 271) {
        throw std::invalid_argument("stream_writer: length out of range");
    }
    uint32_t* c = probs.data() + coder;
    const uint32_t v = len - match_len_min;
    if (v < len_low_symbols) {
        rc.bit(c[len_choice], 0);
        rc.bit_tree(c + len_low + (pos_state << len_low_bits), len_low_bits, v);
    } else if (v < len_low_symbols + len_mid_symbols) {
        rc.bit(c[len_choice], 1);
        rc.bit(c[len_choice2], 0);
        rc.bit_tree(c + len_mid + (pos_state << len_mid_bits), len_mid_bits, v - len_low_symbols);
    } else {
        rc.bit(c[len_choice], 1);
        rc.bit(c[len_choice2], 1);
        rc.bit_tree(c + len_high, len_high_bits, v - len_low_symbols - len_mid_symbols);
    }
}

// dist counts from 0. The slot holds the place of its top bit and the bit below: 99 is 1100011 in
// binary, so slot 13, base 96 and rest 3.
void stream_writer::encode_distance(uint32_t dist, uint32_t len) {
    const uint32_t v = len - match_len_min;
    const uint32_t len_state = v < len_states ? v : len_states - 1;
    uint32_t slot;
    if (dist < start_pos_model) {
        slot = dist;
    } else {
        uint32_t top = 31;
        while (((dist >> top) & 1) == 0) {
            --top;
        }
        slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    rc.bit_tree(probs.data() + pos_slot + (len_state << pos_slot_bits), pos_slot_bits, slot);
    if (slot < start_pos_model) {
        return;
    }
    const uint32_t direct = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << direct;
    const uint32_t rest = dist - base;
    if (slot < end_pos_model) {
        // Tree nodes start at 1, hence the - 1: slot 4 has base 4, and its first node falls on
        // spec_pos itself.
        rc.reverse_bit_tree(probs.data() + spec_pos + base - slot - 1, direct, rest);
    } else {
        // Only the lowest four bits of a long distance have adaptive probabilities; the bits above
        // them are coded at even odds.
        rc.direct_bits(rest >> align_bits, direct - align_bits);
        rc.reverse_bit_tree(probs.data() + align, align_bits, rest & (align_size - 1));
    }
}

void stream_writer::copy(uint32_t len) {
    const uint32_t pos = static_cast<uint32_t>(output.size());
    if (rep[0] > pos) {
        valid = false;
        return;
    }
    // Byte by byte, because a copy may read what it has just written: "abcd" with distance 1 and
    // length 6 ends in seven d's.
    for (uint32_t i = 0; i < len; ++i) {
        output.push_back(output[output.size() - rep[0]]);
    }
}

void stream_writer::put(const packet& p) {
    const uint32_t pos = static_cast<uint32_t>(output.size());
    const uint32_t pos_state = pos & ((1u << pb) - 1);
    uint32_t& is_match_prob = probs[is_match + (state << 4) + pos_state];
    switch (p.kind) {
    case packet_kind::literal:
        rc.bit(is_match_prob, 0);
        encode_literal(static_cast<uint8_t>(p.a));
        return;
    case packet_kind::match:
    case packet_kind::end_marker: {
        rc.bit(is_match_prob, 1);
        rc.bit(probs[is_rep + state], 0);
        const uint32_t len = p.a;
        // Packets count distances from 1, the coded value from 0: match(6, 4) codes 3.
        const uint32_t dist = p.kind == packet_kind::match ? p.b - 1 : end_marker_distance;
        encode_length(len_coder, len, pos_state);
        encode_distance(dist, len);
        rep[3] = rep[2];
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = dist + 1;
        // An end marker adds no output and leaves the state as it was.
        if (p.kind == packet_kind::end_marker) {
            return;
        }
        state = state_after_match(state);
        copy(len);
        return;
    }
    case packet_kind::short_rep:
        rc.bit(is_match_prob, 1);
        rc.bit(probs[is_rep + state], 1);
        rc.bit(probs[is_rep_g0 + state], 0);
        rc.bit(probs[is_rep0_long + (state << 4) + pos_state], 0);
        state = state_after_short_rep(state);
        if (pos == 0) {
            valid = false;
            return;
        }
        copy(1);
        return;
    case packet_kind::long_rep: {
        rc.bit(is_match_prob, 1);
        rc.bit(probs[is_rep + state], 1);
        const uint32_t index = p.a;
        if (index == 0) {
            rc.bit(probs[is_rep_g0 + state], 0);
            rc.bit(probs[is_rep0_long + (state << 4) + pos_state], 1);
        } else {
            rc.bit(probs[is_rep_g0 + state], 1);
            if (index == 1) {
                rc.bit(probs[is_rep_g1 + state], 0);
            } else {
                rc.bit(probs[is_rep_g1 + state], 1);
                rc.bit(probs[is_rep_g2 + state], index == 2 ? 0 : 1);
            }
            const uint32_t chosen = rep[index];
            // Moves the chosen distance to the front and keeps the others in order: 1, 4 with
            // index 1 becomes 4, 1.
            for (uint32_t i = index; i > 0; --i) {
                rep[i] = rep[i - 1];
            }
            rep[0] = chosen;
        }
        // The flags above are indexed by the old state, so it changes only after them; the length
        // coder depends on pos_state alone.
        state = state_after_long_rep(state);
        encode_length(rep_len_coder, p.b, pos_state);
        copy(p.b);
        return;
    }
    }
}

std::vector<uint8_t> stream_writer::finish() {
    rc.flush();
    return rc.bytes;
}

uint32_t stream_writer::needed_bytes() const {
    return rc_init_bytes + rc.shifts;
}

// Both sizes are little-endian, so 0x200000 is stored as 00 00 20 00. The properties byte is not
// checked, which lets tests pass values from 225 up.
std::vector<uint8_t> alone_stream(uint8_t props, uint32_t dict_size, uint64_t unpacked_size,
                                  const std::vector<uint8_t>& data) {
    std::vector<uint8_t> s;
    s.push_back(props);
    for (int i = 0; i < 4; ++i) {
        s.push_back(static_cast<uint8_t>(dict_size >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        s.push_back(static_cast<uint8_t>(unpacked_size >> (8 * i)));
    }
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

} // namespace lzma_test
