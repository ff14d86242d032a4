// Constants of the LZMA format as the decoder and the header step use them.
// Probability indexes count 32-bit entries from the start of the workspace.
#pragma once

#include <stdint.h>

namespace lzma_format {

// ---- Header ---------------------------------------------------------------

// properties byte + 4 bytes dictionary size + 8 bytes unpacked size.
constexpr uint32_t header_size = 13;
// p = (pb * 5 + lp) * 9 + lc with lc <= 8, lp <= 4, pb <= 4: 4 * 45 + 4 * 9 + 8 = 224.
constexpr uint32_t props_limit = 225;
// The split of p: pb counts 45s, lp counts 9s, lc is what is left.
constexpr uint32_t props_pb_unit = 45;
constexpr uint32_t props_lp_unit = 9;
// Where the header's fields lie: the properties byte, then the dictionary
// size (4 bytes, little-endian, never interpreted by the loader), then the
// unpacked size (8 bytes, little-endian; the loader keeps its low half).
constexpr uint32_t header_props_offset = 0;
constexpr uint32_t header_dict_offset = 1;
constexpr uint32_t header_dict_bytes = 4;
constexpr uint32_t header_size_offset = header_dict_offset + header_dict_bytes;  // 5
constexpr uint32_t header_size_bytes = 8;
static_assert(header_size_offset + header_size_bytes == header_size);
// The unpacked size that writers put in when they do not record one.
constexpr uint64_t unknown_size = ~0ull;

struct props_split {
    uint32_t lc, lp, pb;
};

constexpr uint8_t props_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
    return static_cast<uint8_t>((pb * (props_pb_unit / props_lp_unit) + lp) * props_lp_unit + lc);
}

// Only for p below props_limit.
constexpr props_split split_props(uint32_t p) {
    return {p % props_lp_unit, p % props_pb_unit / props_lp_unit, p / props_pb_unit};
}

static_assert(props_byte(8, 4, 4) == props_limit - 1);
static_assert(props_byte(1, 2, 2) == 0x6d);
static_assert(split_props(0x6d).lc == 1 && split_props(0x6d).lp == 2 && split_props(0x6d).pb == 2);

// ---- Range decoder --------------------------------------------------------

// A byte is shifted in whenever the range falls below 2^24.
constexpr uint32_t rc_top = 1u << 24;
// bound = (range >> 11) * p.
constexpr uint32_t rc_prob_bits = 11;
// The probability total, 2^11; every entry starts at half of it.
constexpr uint32_t rc_prob_total = 1u << rc_prob_bits;
constexpr uint32_t rc_prob_init = rc_prob_total / 2;
// Each bit moves p by 1/32 of its distance to 0 or to the total.
constexpr uint32_t rc_move_bits = 5;
// rc_init reads 5 bytes: the first is shifted out of the 32-bit code.
constexpr uint32_t rc_init_bytes = 5;

// ---- Decoder state --------------------------------------------------------

// 7 literal states (0-6) and 5 states after a match or rep (7-11).
constexpr uint32_t num_states = 12;
constexpr uint32_t lit_states = 7;
// posState has up to pb = 4 bits; the groups keyed by it always keep 16 slots.
constexpr uint32_t pos_states_max = 16;

// The state after each kind of packet, from the state before it. A literal
// steps back towards the literal states (three after a literal that itself
// followed a match, six after a rep); the other kinds land in a state of
// their own, one of two depending on whether a literal came before.
constexpr uint32_t state_after_literal(uint32_t state) {
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}
constexpr uint32_t state_after_match(uint32_t state) { return state < lit_states ? 7 : 10; }
constexpr uint32_t state_after_long_rep(uint32_t state) { return state < lit_states ? 8 : 11; }
constexpr uint32_t state_after_short_rep(uint32_t state) { return state < lit_states ? 9 : 11; }

static_assert(state_after_literal(3) == 0 && state_after_literal(9) == 6 && state_after_literal(11) == 5);
static_assert(state_after_match(6) == 7 && state_after_long_rep(7) == 11 && state_after_short_rep(0) == 9);

// ---- Probability groups ---------------------------------------------------

constexpr uint32_t is_match = 0;                                      // 12 x 16
constexpr uint32_t is_rep = is_match + num_states * pos_states_max;   // 192: 12
constexpr uint32_t is_rep_g0 = is_rep + num_states;                   // 204: 12
constexpr uint32_t is_rep_g1 = is_rep_g0 + num_states;                // 216: 12
constexpr uint32_t is_rep_g2 = is_rep_g1 + num_states;                // 228: 12
constexpr uint32_t is_rep0_long = is_rep_g2 + num_states;             // 240: 12 x 16

// Distance slots: one 6-bit tree for each of 4 length states.
constexpr uint32_t len_states = 4;
constexpr uint32_t pos_slot_bits = 6;
constexpr uint32_t pos_slot = is_rep0_long + num_states * pos_states_max;  // 432
// Slots 4-13 code their low bits in reverse trees of their own; from slot
// 14 on, the low 4 bits come from the shared Align tree.
constexpr uint32_t start_pos_model = 4;
constexpr uint32_t end_pos_model = 14;
constexpr uint32_t full_distances = 1u << (end_pos_model >> 1);      // 128
constexpr uint32_t align_bits = 4;
constexpr uint32_t spec_pos = pos_slot + (len_states << pos_slot_bits);  // 688
// Slots 4-13 cover distances 4-127 (124 of them); a slot of 2^k distances
// reads a tree of 2^k - 1 entries, one fewer per slot: 124 - 10 = 114.
constexpr uint32_t spec_pos_size = full_distances - end_pos_model;
constexpr uint32_t align = spec_pos + spec_pos_size;                  // 802
constexpr uint32_t align_size = 1u << align_bits;                     // 16

// Match length is coded in 4, 5 or 10 bits: choice + 3, choice + choice2 + 3,
// choice + choice2 + 8; the shortest match is 2 bytes.
constexpr uint32_t len_low_bits = 3;
constexpr uint32_t len_mid_bits = 3;
constexpr uint32_t len_high_bits = 8;
constexpr uint32_t len_low_symbols = 1u << len_low_bits;             // values 0-7
constexpr uint32_t len_mid_symbols = 1u << len_mid_bits;             // values 8-15
constexpr uint32_t len_choice = 0;
constexpr uint32_t len_choice2 = 1;
constexpr uint32_t len_low = 2;                                            // 16 trees of 8
constexpr uint32_t len_mid = len_low + pos_states_max * len_low_symbols;  // 130: 16 trees of 8
constexpr uint32_t len_high = len_mid + pos_states_max * len_mid_symbols; // 258: one tree of 256
constexpr uint32_t len_coder_size = len_high + (1u << len_high_bits);     // 514
constexpr uint32_t match_len_min = 2;

constexpr uint32_t len_coder = align + align_size;                    // 818
constexpr uint32_t rep_len_coder = len_coder + len_coder_size;        // 1332
constexpr uint32_t literal = rep_len_coder + len_coder_size;          // 1846

// One literal coder: the plain 8-bit tree at 0x001-0x0FF and the two matched
// trees (match bit 0 and 1) at 0x101-0x1FF and 0x201-0x2FF.
constexpr uint32_t literal_coder_size = 0x300;

// The end marker is a match whose 0-based distance is all ones (rep0 = 0).
constexpr uint32_t end_marker_distance = 0xFFFFFFFFu;

constexpr uint32_t probs_entries(uint32_t lc, uint32_t lp) {
    return literal + (literal_coder_size << (lc + lp));
}

static_assert(is_rep == 192 && is_rep_g0 == 204 && is_rep_g1 == 216 && is_rep_g2 == 228);
static_assert(is_rep0_long == 240 && pos_slot == 432 && spec_pos == 688 && align == 802);
static_assert(len_coder == 818 && rep_len_coder == 1332 && literal == 1846);
static_assert(probs_entries(1, 2) == 7990 && probs_entries(0, 0) == 2614);
static_assert(probs_entries(8, 4) == 3147574);

} // namespace lzma_format
