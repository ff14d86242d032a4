// The LZMA decoder: one run from the range-coded data into a flat output
// area that is also the dictionary. The same source runs in the loader
// (optimised for size, on the kernel load area) and on the host (on buffers).
#include "lzma/lzma_decode.hpp"

#include "boot/memory_map.h"
#include "lzma/lzma_format.hpp"

// The host wants every bit decoded inline, with the coder's fields in
// registers. The board wants the loader small: the routines used from several
// places (LZMA_SHARED) stay out of line there, the rest is left to the
// compiler's size optimisation. The normalisation that opens every bit is
// inlined on both (LZMA_ALWAYS): on the board a call per bit cost more than
// a quarter of the decoding time for a few bytes saved.
#define LZMA_ALWAYS inline __attribute__((always_inline))
#if defined(LOADER_HOST)
#define LZMA_INLINE LZMA_ALWAYS
#define LZMA_SHARED LZMA_ALWAYS
#else
#define LZMA_INLINE inline
#define LZMA_SHARED __attribute__((noinline))
#endif

using namespace lzma_format;

namespace {

// ===========================================================================
// Range decoder (rc_)
// ===========================================================================

// The range decoder's fields, a local of one run.
// Invariants: in_next only moves forward and never passes in_end; range is
// at least rc_top whenever a bound is computed, because every bit normalises
// first and one shift by 8 always suffices (after any bit range > 2^16).
struct rc_state {
    uint32_t range;
    uint32_t code;
    const uint8_t* in_next;
    const uint8_t* in_end;
};

// Five bytes into code, each only if one is left; the first byte ends up
// shifted out of the 32-bit code and is never looked at.
LZMA_INLINE bool rc_init(rc_state& rc, const uint8_t* in, const uint8_t* in_end) {
    rc.in_next = in;
    rc.in_end = in_end;
    rc.code = 0;
    for (uint32_t i = 0; i < rc_init_bytes; ++i) {
        if (rc.in_next == rc.in_end) {
            return false;
        }
        rc.code = (rc.code << 8) | *rc.in_next++;
    }
    rc.range = 0xFFFFFFFFu;
    return true;
}

// Runs before every bit: a byte is demanded only when the range needs it.
LZMA_ALWAYS bool rc_normalize(rc_state& rc) {
    if (rc.range < rc_top) {
        if (__builtin_expect(rc.in_next == rc.in_end, 0)) {
            return false;
        }
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in_next++;
    }
    return true;
}

// One adaptive bit with probability *p: 0 or 1, or -1 for a data error.
// p stays within 31..2017, so bound is never 0 and always below range.
LZMA_ALWAYS int rc_bit_inline(rc_state& rc, uint32_t* p) {
    if (!rc_normalize(rc)) {
        return -1;
    }
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> rc_prob_bits) * prob;
    if (rc.code < bound) {
        rc.range = bound;
        *p = prob + ((rc_prob_total - prob) >> rc_move_bits);
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    *p = prob - (prob >> rc_move_bits);
    return 1;
}

// The same bit out of line on the board, for the single decisions; the tree
// loop below, which most bits of a stream go through, has it inlined.
LZMA_SHARED int rc_bit(rc_state& rc, uint32_t* p) { return rc_bit_inline(rc, p); }

// n more bits of a bit tree, most significant first, continuing from tree
// index m (1 for a whole tree): the final index, or -1 for a data error.
// base[0] is never touched.
LZMA_SHARED int rc_bit_tree(rc_state& rc, uint32_t* base, uint32_t n, int m) {
    for (; n != 0; --n) {
        const int bit = rc_bit_inline(rc, base + m);
        if (bit < 0) {
            return -1;
        }
        m = 2 * m + bit;
    }
    return m;
}

// An n-bit reverse tree, least significant bit first, OR-ed into value,
// whose low n bits the callers leave 0.
LZMA_SHARED bool rc_reverse_bit_tree(rc_state& rc, uint32_t* base, uint32_t n, uint32_t& value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < n; ++i) {
        const int bit = rc_bit(rc, base + m);
        if (bit < 0) {
            return false;
        }
        m = 2 * m + static_cast<uint32_t>(bit);
        value |= static_cast<uint32_t>(bit) << i;
    }
    return true;
}

// n bits of probability one half, most significant first, shifted into value.
// The comparison is unsigned (code >= range), not a sign test.
LZMA_INLINE bool rc_direct_bits(rc_state& rc, uint32_t n, uint32_t& value) {
    for (; n != 0; --n) {
        if (!rc_normalize(rc)) {
            return false;
        }
        rc.range >>= 1;
        const uint32_t bit = rc.code >= rc.range ? 1u : 0u;
        rc.code -= rc.range & (0u - bit);
        value = (value << 1) | bit;
    }
    return true;
}

// The normalisation a next bit would need: it must find a byte if the range
// asks for one. code is deliberately not examined.
LZMA_INLINE bool rc_finish_check(const rc_state& rc) {
    return !(rc.range < rc_top && rc.in_next == rc.in_end);
}

// ===========================================================================
// Literal (lit_)
// ===========================================================================

// The byte of one literal through its coder (768 entries), or -1 for a data
// error. match_byte is 0 for a plain literal; after a match or rep it is the
// byte at distance rep0 with 0x100 set. Its bits select the matched entries
// (0x100 + match bit * 0x100 + m) until the first decoded bit that differs;
// from there offset is 0 and the plain entries (m) take over, without a
// branch of its own for the switch.
LZMA_INLINE int lit_decode(rc_state& rc, uint32_t* coder, uint32_t match_byte) {
    if (match_byte == 0) {
        // A whole tree of a constant 8 bits: the host unrolls it.
        const int m = rc_bit_tree(rc, coder, 8, 1);
        return m < 0 ? -1 : (m & 0xFF);
    }
    int m = 1;
    uint32_t offset = 0x100;
    do {
        match_byte <<= 1;
        const uint32_t match_bit = match_byte & offset;
        const int bit = rc_bit(rc, coder + offset + match_bit + m);
        if (bit < 0) {
            return -1;
        }
        m = 2 * m + bit;
        offset &= bit ? match_bit : ~match_bit;
    } while (m < 0x100);
    return m & 0xFF;
}

// ===========================================================================
// Length and distance (len_, dist_)
// ===========================================================================

// The length value (match length - 2, 0 to 271) from LenCoder or
// RepLenCoder, or -1 for a data error; posState picks the low and mid trees.
LZMA_SHARED int len_decode(rc_state& rc, uint32_t* coder, uint32_t pos_state) {
    int bit = rc_bit(rc, coder + len_choice);
    if (bit < 0) {
        return -1;
    }
    uint32_t* tree = coder + len_low + (pos_state << len_low_bits);
    uint32_t bits = len_low_bits;
    int first = 0;
    if (bit != 0) {
        bit = rc_bit(rc, coder + len_choice2);
        if (bit < 0) {
            return -1;
        }
        tree = coder + len_mid + (pos_state << len_mid_bits);
        first = len_low_symbols;
        if (bit != 0) {
            tree = coder + len_high;
            bits = len_high_bits;
            first = len_low_symbols + len_mid_symbols;
        }
    }
    const int m = rc_bit_tree(rc, tree, bits, 1);
    return m < 0 ? -1 : first + m - (1 << bits);
}

// The 0-based distance of a match whose length value is len_value;
// 0xFFFFFFFF is the end marker and is returned like any other.
LZMA_INLINE bool dist_decode(rc_state& rc, uint32_t* probs, uint32_t len_value, uint32_t& dist) {
    const uint32_t len_state = len_value < len_states ? len_value : len_states - 1;
    const int m = rc_bit_tree(rc, probs + pos_slot + (len_state << pos_slot_bits), pos_slot_bits, 1);
    if (m < 0) {
        return false;
    }
    const uint32_t slot = static_cast<uint32_t>(m) - (1u << pos_slot_bits);
    if (slot < start_pos_model) {
        dist = slot;
        return true;
    }
    const uint32_t direct = (slot >> 1) - 1;
    dist = 2 | (slot & 1);
    if (slot < end_pos_model) {
        dist <<= direct;
        // This slot's tree begins at SpecPos + base - slot - 1.
        return rc_reverse_bit_tree(rc, probs + spec_pos + dist - slot - 1, direct, dist);
    }
    if (!rc_direct_bits(rc, direct - align_bits, dist)) {
        return false;
    }
    dist <<= align_bits;
    return rc_reverse_bit_tree(rc, probs + align, align_bits, dist);
}

} // namespace

// ===========================================================================
// Loop (lzma_)
// ===========================================================================

lzma_result lzma_decode_run(const lzma_job& job) {
    // A declared size beyond the kernel load area could only end in writes
    // over the loader itself: refuse it before the workspace or any output
    // byte is written.
    if (job.kernel_size > KERNEL_AREA_SIZE) {
        return lzma_result::data_error;
    }

    // Values fixed for the run.
    const uint32_t lc = job.lc;
    const uint32_t lit_shift = 8 - lc;
    const uint32_t pos_state_mask = (1u << job.pb) - 1;
    const uint32_t literal_pos_mask = (1u << job.lp) - 1;
    const uint32_t kernel_size = job.kernel_size;
    uint32_t* const probs = job.probs;
    uint8_t* const out = job.out;

    const uint32_t count = probs_entries(lc, job.lp);
    for (uint32_t i = 0; i < count; ++i) {
        probs[i] = rc_prob_init;
    }

    rc_state rc;
    if (!rc_init(rc, job.in, job.in_end)) {
        return lzma_result::data_error;
    }

    // Decoder state. Invariants: rep0..rep3 are never 0 while the loop runs
    // (the one match that would make rep0 0 is the end marker); rep0 is at
    // most out_pos whenever a byte is read at distance rep0; out_pos never
    // passes kernel_size, and nothing at or past out + out_pos is written.
    uint32_t state = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t prev_byte = 0;
    uint32_t out_pos = 0;

    while (out_pos < kernel_size) {
        const uint32_t pos_state = out_pos & pos_state_mask;

        int bit = rc_bit(rc, probs + is_match + (state << 4) + pos_state);
        if (bit < 0) {
            return lzma_result::data_error;
        }

        // ---- literal ----
        if (bit == 0) {
            const uint32_t coder_index = ((out_pos & literal_pos_mask) << lc) + (prev_byte >> lit_shift);
            // state >= 7 only right after a match or rep, whose rep0 passed
            // the distance test (a short rep is refused at position 0).
            const uint32_t match_byte = state >= lit_states ? out[out_pos - rep0] | 0x100u : 0;
            const int byte = lit_decode(rc, probs + literal + literal_coder_size * coder_index, match_byte);
            if (byte < 0) {
                return lzma_result::data_error;
            }
            out[out_pos++] = static_cast<uint8_t>(byte);
            prev_byte = static_cast<uint32_t>(byte);
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            continue;
        }

        bit = rc_bit(rc, probs + is_rep + state);
        if (bit < 0) {
            return lzma_result::data_error;
        }
        int len_value;

        if (bit == 0) {
            // ---- match ----
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len_value = len_decode(rc, probs + len_coder, pos_state);
            if (len_value < 0) {
                return lzma_result::data_error;
            }
            uint32_t dist;
            if (!dist_decode(rc, probs, static_cast<uint32_t>(len_value), dist)) {
                return lzma_result::data_error;
            }
            rep0 = dist + 1;
            if (rep0 == 0) {
                break;  // end marker
            }
            state = state < lit_states ? 7 : 10;
        } else {
            // ---- repeats ----
            bit = rc_bit(rc, probs + is_rep_g0 + state);
            if (bit < 0) {
                return lzma_result::data_error;
            }
            if (bit == 0) {
                bit = rc_bit(rc, probs + is_rep0_long + (state << 4) + pos_state);
                if (bit < 0) {
                    return lzma_result::data_error;
                }
                if (bit == 0) {
                    // short rep: one byte from rep0
                    if (out_pos == 0) {
                        return lzma_result::data_error;
                    }
                    state = state < lit_states ? 9 : 11;
                    prev_byte = out[out_pos - rep0];
                    out[out_pos++] = static_cast<uint8_t>(prev_byte);
                    continue;
                }
                // long rep 0: the reps stay
            } else {
                bit = rc_bit(rc, probs + is_rep_g1 + state);
                if (bit < 0) {
                    return lzma_result::data_error;
                }
                uint32_t dist;
                if (bit == 0) {
                    dist = rep1;
                } else {
                    bit = rc_bit(rc, probs + is_rep_g2 + state);
                    if (bit < 0) {
                        return lzma_result::data_error;
                    }
                    if (bit == 0) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            state = state < lit_states ? 8 : 11;
            len_value = len_decode(rc, probs + rep_len_coder, pos_state);
            if (len_value < 0) {
                return lzma_result::data_error;
            }
        }

        // ---- distance test and copy ----
        if (rep0 > out_pos) {
            return lzma_result::data_error;
        }
        uint32_t len = static_cast<uint32_t>(len_value) + match_len_min;
        if (len > kernel_size - out_pos) {
            len = kernel_size - out_pos;  // the declared size cuts the copy
        }
        // One byte at a time, ascending: an overlapping copy repeats the
        // bytes it has just written.
        uint8_t* dst = out + out_pos;
        const uint8_t* src = dst - rep0;
        out_pos += len;
        do {
            *dst++ = *src++;
        } while (--len != 0);
        prev_byte = dst[-1];
    }

    return rc_finish_check(rc) ? lzma_result::ok : lzma_result::data_error;
}
