// The LZMA decoder: one run from the range-coded data into a flat output
// area that is also the dictionary. The same source runs in the loader
// (optimised for size, on the kernel load area) and on the host (on buffers).
//
// The whole run is one function, so that the range decoder's fields and the
// decoder state stay in registers from the first bit to the last. To keep it
// small on the board, the bits are decoded at a handful of places only: the
// IsMatch decision, the matched-literal loop, the IsRep..IsRepG2 chain,
// IsRep0Long, the length choices, one plain tree walk (two bits a pass) that
// serves literals, lengths and distance slots alike, the direct bits and one
// reverse tree walk. The loader's entry point is that function; on the host
// it is the one that also reports where it stopped, and the plain entry
// point calls it.
//
// Two shapes of the same bits. The decisions (IsMatch, the IsRep chain,
// IsRep0Long, the length choices, the matched literal's bits) are branches
// in both. The bits of the trees and the direct bits cannot be predicted:
// - the board's shape keeps each of them a branch with a path of its own for
//   either value. LZMA_SPLIT keeps the two paths apart, where the compiler
//   would otherwise merge them, form the bit as 0 or 1 and add it: three
//   instructions more for every bit. It emits nothing.
// - the host's shape forms each of them without a branch, as a mask of all
//   ones or zero that it adds, which the host's compiler turns into
//   conditional moves instead of branches that mispredict.
// The loader has the board's shape, the host build the host's. With
// LZMA_BOARD_SHAPE the host builds the board's shape as well, under
// lzma_board_shape::, so that the tests and the fuzzer run both and compare.
#include "lzma/lzma_decode.hpp"

#include "boot/memory_map.h"
#include "lzma/lzma_format.hpp"

#define LZMA_ALWAYS inline __attribute__((always_inline))

#if defined(LOADER_HOST) && !defined(LZMA_BOARD_SHAPE)
#define LZMA_BRANCH_FREE 1
#define LZMA_SPLIT(x) ((void)0)
#else
#define LZMA_BRANCH_FREE 0
#define LZMA_SPLIT(x) __asm__("" : "+r"(x))
#endif

// A fuzzing build is told where a direct bit starts from a code of at least
// range: only a damaged stream gets there, and on such input a decoder that
// tests the sign of code - range instead of comparing may read other bits.
#if defined(LZMA_WATCH_DIRECT_BITS)
void lzma_watch_direct_bits(uint32_t out_pos);
#define LZMA_NOTE_DAMAGED_DIRECT_BITS(out_pos) lzma_watch_direct_bits(out_pos)
#else
#define LZMA_NOTE_DAMAGED_DIRECT_BITS(out_pos) ((void)0)
#endif

using namespace lzma_format;

namespace {

// ===========================================================================
// Range decoder (rc_)
// ===========================================================================

// The range decoder's fields, a local of the one run.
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
LZMA_ALWAYS bool rc_init(rc_state& rc, const uint8_t* in, const uint8_t* in_end) {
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
// False for a data error (no byte left).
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

// One adaptive bit with probability *p, once normalised: true for a 1.
// The callers branch on the result at once, so that each path steps its
// tree index or takes its decision without forming the bit as a value.
// p stays within 31..2017, so bound is never 0 and always below range.
LZMA_ALWAYS bool rc_bit(rc_state& rc, uint32_t* p) {
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> rc_prob_bits) * prob;
    if (rc.code < bound) {
        rc.range = bound;
        *p = prob + ((rc_prob_total - prob) >> rc_move_bits);
        return false;
    }
    rc.range -= bound;
    rc.code -= bound;
    *p = prob - (prob >> rc_move_bits);
    return true;
}

// The same bit as rc_bit, for the bits of a tree, as a mask: all ones for a
// 1. Branch-free in the host's shape; in the board's it is rc_bit, and the
// tree steps keep its two paths apart.
LZMA_ALWAYS uint32_t rc_tree_bit(rc_state& rc, uint32_t* p) {
#if LZMA_BRANCH_FREE
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> rc_prob_bits) * prob;
    const uint32_t ones = 0u - static_cast<uint32_t>(rc.code >= bound);  // all ones for a 1
    rc.range = bound + ((rc.range - 2 * bound) & ones);
    rc.code -= bound & ones;
    // p + ((2048 - p) >> 5) for a 0 equals p - ((p - 2017) >> 5) with the
    // shift arithmetic, since p never passes 2017.
    const int32_t towards = static_cast<int32_t>(prob - ((rc_prob_total - (1u << rc_move_bits) + 1) & ~ones));
    *p = prob - static_cast<uint32_t>(towards >> rc_move_bits);
    return ones;
#else
    return rc_bit(rc, p) ? ~0u : 0u;
#endif
}

// One bit of probability one half, once normalised, shifted into value.
// The comparison is unsigned (code >= range), not a sign test.
LZMA_ALWAYS void rc_direct_bit(rc_state& rc, uint32_t& value) {
    rc.range >>= 1;
#if LZMA_BRANCH_FREE
    const uint32_t ones = 0u - static_cast<uint32_t>(rc.code >= rc.range);
    rc.code -= rc.range & ones;
    value = 2 * value + (ones & 1);
#else
    if (rc.code >= rc.range) {
        rc.code -= rc.range;
        value = 2 * value;
        LZMA_SPLIT(value);
        value += 1;
    } else {
        value = 2 * value;
    }
#endif
}

// The normalisation a next bit would need: it must find a byte if the range
// asks for one. code is deliberately not examined.
LZMA_ALWAYS bool rc_finish_check(const rc_state& rc) {
    return !(rc.range < rc_top && rc.in_next == rc.in_end);
}

// ===========================================================================
// Tree walks (tree_, reverse_)
// ===========================================================================

// Entry m of a tree at byte offset 4 * m: the walks step offsets, which the
// board adds to the tree's address as they are, instead of tree indexes that
// it would shift first.
LZMA_ALWAYS uint32_t* entry_at(uint32_t* tree, uint32_t offset) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(tree) + offset);
}
constexpr uint32_t entry_size = sizeof(uint32_t);

// The offset of the next tree index, 2m + bit, after a decoded bit given as
// rc_tree_bit's mask.
LZMA_ALWAYS uint32_t tree_step(uint32_t at, uint32_t ones) {
#if LZMA_BRANCH_FREE
    return 2 * at + (entry_size & ones);
#else
    if (ones != 0) {
        at = 2 * at;
        LZMA_SPLIT(at);
        return at + entry_size;
    }
    return 2 * at;
#endif
}

// The same for a reverse tree, whose bit also goes into dist at mask.
LZMA_ALWAYS void reverse_step(uint32_t& at, uint32_t& dist, uint32_t mask, uint32_t ones) {
#if LZMA_BRANCH_FREE
    at = 2 * at + (entry_size & ones);
    dist |= mask & ones;
#else
    if (ones != 0) {
        at = 2 * at;
        LZMA_SPLIT(at);
        at += entry_size;
        dist |= mask;
    } else {
        at = 2 * at;
    }
#endif
}

// What the plain tree walk has just decoded, and so what follows it.
enum class walk : uint32_t {
    literal,     // a literal's byte: stored, next packet
    rep_length,  // a long rep's length: the copy follows
    len_length,  // a match's length: its distance slot follows
    slot,        // a match's distance slot: the rest of the distance follows
};

} // namespace

// ===========================================================================
// Loop (lzma_)
// ===========================================================================

// Where the run stops, for the host's callers (lzma_run_report). The loader
// has no report at all: even dead stores into a local one change how its
// compiler lays out the run.
#if defined(LOADER_HOST)
#define LZMA_REPORT(written_, needed_, code_zero_) \
    (report.written = (written_), report.in_needed = (needed_), report.code_zero = (code_zero_))
#define LZMA_REPORT_CUT(cut_off_) (report.cut_off = (cut_off_))
#else
#define LZMA_REPORT(written_, needed_, code_zero_) ((void)0)
#define LZMA_REPORT_CUT(cut_off_) ((void)0)
#endif
// An exit from the loop, once the range decoder has started.
#define LZMA_STOP(result)                                                                               \
    (LZMA_REPORT(out_pos, static_cast<uint32_t>(rc.in_next - job.in) + (rc.range < rc_top ? 1 : 0), \
                 rc.code == 0),                                                                         \
     (result))

#if defined(LOADER_HOST) && defined(LZMA_BOARD_SHAPE)
namespace lzma_board_shape {
#endif

#if defined(LOADER_HOST)
lzma_result lzma_decode_run(const lzma_job& job, lzma_run_report& report) {
#else
lzma_result lzma_decode_run(const lzma_job& job) {
#endif
    // The run's control flow, one pass of the loop per packet:
    //   IsMatch 0, a literal: after a match or rep its matched bits first, then the plain walk; stored
    //   IsMatch 1: the IsRep chain counts its 1s, from 0 (a match) to 4 (long rep 3)
    //     1 and IsRep0Long 0, a short rep: one byte from rep0, next packet
    //     1 to 4, a long rep: the reps rotate; the length choices, the plain walk (length)
    //     0, a match: the length choices, the plain walk (length), again (slot), the distance
    //   distance all ones: the end marker ends the loop; else the distance test and the copy
    // The loop also ends at the declared size; then the end check, and the result.

    LZMA_REPORT_CUT(0);
    // A declared size beyond the kernel load area could only end in writes
    // over the loader itself: refuse it before the workspace or any output
    // byte is written.
    if (job.kernel_size > KERNEL_AREA_SIZE) {
        LZMA_REPORT(0, 0, false);
        return lzma_result::data_error;
    }

    // Values fixed for the run.
    const uint32_t lc = job.lc;
    const uint32_t lit_shift = 8 - lc;
    const uint32_t pos_state_mask = (1u << job.pb) - 1;
    // The literal coder's index: the low lp bits of the position above the
    // high lc bits of the previous byte. Shifting position and byte as one
    // word, (out_pos << 8 | prev_byte) >> (8 - lc), lines both up at once;
    // position bits that leave the word lie above the mask.
    const uint32_t literal_index_mask = (1u << (lc + job.lp)) - 1;
    const uint32_t kernel_size = job.kernel_size;
    uint32_t* const probs = job.probs;
    uint8_t* const out = job.out;

    const uint32_t count = probs_entries(lc, job.lp);
    for (uint32_t i = 0; i < count; ++i) {
        probs[i] = rc_prob_init;
    }

    rc_state rc;
    if (!rc_init(rc, job.in, job.in_end)) {
        LZMA_REPORT(0, rc_init_bytes, false);
        return lzma_result::data_error;
    }

    // Decoder state. Invariants: rep0..rep3 are never 0 while the loop runs
    // (the one match that would make rep0 0 is the end marker); rep0 is at
    // most out_pos whenever a byte is read at distance rep0; out_pos never
    // passes kernel_size, and nothing at or past out + out_pos is written.
    // state is updated as soon as a packet's kind is known: nothing between
    // that decision and the packet's end reads it.
    uint32_t state = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t prev_byte = 0;
    uint32_t out_pos = 0;

    while (out_pos < kernel_size) {
        const uint32_t pos_state = out_pos & pos_state_mask;
        // The plain tree walk's job: the tree, the offset of its index m
        // (from 1) and the offset at which it is complete (m = 2^bits).
        uint32_t* tree;
        uint32_t at = entry_size;
        uint32_t end;
        walk kind;
        uint32_t len = 0;  // length value (match length - 2), from its first value on

        if (!rc_normalize(rc)) {
            return LZMA_STOP(lzma_result::data_error);
        }
        if (!rc_bit(rc, probs + is_match + (state << 4) + pos_state)) {
            // ---- literal ----
            tree = probs + literal +
                   literal_coder_size * (((out_pos << 8 | prev_byte) >> lit_shift) & literal_index_mask);
            end = entry_size * 0x100;
            kind = walk::literal;
            if (state >= lit_states) {
                // Right after a match or rep, whose rep0 passed the distance
                // test (a short rep is refused at position 0): the bits follow
                // the match byte's matched entries until the first that
                // differs; the plain walk takes the rest from there.
                // The match byte's bits are taken from bit 10 on, where a 1
                // is the offset from entry 0x100 + m to entry 0x200 + m.
                constexpr uint32_t match_bit_at = entry_size * 0x100;
                uint32_t match_byte = out[out_pos - rep0] * (match_bit_at / 0x80);
                do {
                    const uint32_t match_bit = match_byte & match_bit_at;
                    match_byte <<= 1;
                    if (!rc_normalize(rc)) {
                        return LZMA_STOP(lzma_result::data_error);
                    }
                    if (rc_bit(rc, entry_at(tree, entry_size * 0x100 + match_bit + at))) {
                        at = 2 * at;
                        LZMA_SPLIT(at);
                        at += entry_size;
                        if (match_bit == 0) {
                            break;
                        }
                    } else {
                        at = 2 * at;
                        if (match_bit != 0) {
                            break;
                        }
                    }
                } while (at < entry_size * 0x100);
            }
            state = state_after_literal(state);
        } else {
            // ---- match or repeat ----
            // IsRep, IsRepG0, IsRepG1 and IsRepG2 lie 12 entries apart, and
            // each but the last is asked only after a 1 from the one before:
            // ones counts the 1s, from 0 (a match) to 4 (long rep 3).
            uint32_t* p = probs + is_rep + state;
            uint32_t ones = 0;
            for (;;) {
                if (!rc_normalize(rc)) {
                    return LZMA_STOP(lzma_result::data_error);
                }
                if (!rc_bit(rc, p)) {
                    break;
                }
                p += num_states;
                if (++ones == 4) {
                    break;
                }
            }
            uint32_t* coder;
            if (ones == 0) {
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                state = state_after_match(state);
                coder = probs + len_coder;
                kind = walk::len_length;
            } else {
                if (ones == 1) {
                    if (!rc_normalize(rc)) {
                        return LZMA_STOP(lzma_result::data_error);
                    }
                    if (!rc_bit(rc, probs + is_rep0_long + (state << 4) + pos_state)) {
                        // short rep: one byte from rep0
                        if (out_pos == 0) {
                            return LZMA_STOP(lzma_result::data_error);
                        }
                        state = state_after_short_rep(state);
                        prev_byte = out[out_pos - rep0];
                        out[out_pos++] = static_cast<uint8_t>(prev_byte);
                        continue;
                    }
                    // long rep 0: the reps stay
                } else {
                    uint32_t dist;
                    if (ones == 2) {
                        dist = rep1;
                    } else {
                        if (ones == 3) {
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
                state = state_after_long_rep(state);
                coder = probs + rep_len_coder;
                kind = walk::rep_length;
            }

            // Length: choice 0 takes the low tree of posState; choice 1 and
            // choice2 0 the mid tree; both 1 the high tree. The two choices
            // are neighbours and share one bit site.
            static_assert(len_choice2 == len_choice + 1);
            tree = coder + len_low + (pos_state << len_low_bits);
            end = entry_size * len_low_symbols;
            for (uint32_t* choice = coder + len_choice;; ++choice) {
                if (!rc_normalize(rc)) {
                    return LZMA_STOP(lzma_result::data_error);
                }
                if (!rc_bit(rc, choice)) {
                    break;
                }
                if (len != 0) {
                    tree = coder + len_high;
                    end = entry_size << len_high_bits;
                    len = len_low_symbols + len_mid_symbols;
                    break;
                }
                tree += len_mid - len_low;
                len = len_low_symbols;
            }
        }

        // ---- the plain tree walk, most significant bit first ----
        // Two bits a pass: on the board the range then moves between two
        // registers instead of being copied back into one after every bit.
        uint32_t m;  // the walk's value: m - 2^bits
        for (;;) {
            while (at < end) {
                if (!rc_normalize(rc)) {
                    return LZMA_STOP(lzma_result::data_error);
                }
                at = tree_step(at, rc_tree_bit(rc, entry_at(tree, at)));
                if (at >= end) {
                    break;
                }
                if (!rc_normalize(rc)) {
                    return LZMA_STOP(lzma_result::data_error);
                }
                at = tree_step(at, rc_tree_bit(rc, entry_at(tree, at)));
            }
            m = (at - end) / entry_size;
            if (kind != walk::len_length) {
                break;
            }
            len += m;
            tree = probs + pos_slot + ((len < len_states ? len : len_states - 1) << pos_slot_bits);
            at = entry_size;
            end = entry_size << pos_slot_bits;
            kind = walk::slot;
        }

        if (kind == walk::literal) {
            out[out_pos++] = static_cast<uint8_t>(m);
            prev_byte = m;
            continue;
        }

        if (kind == walk::rep_length) {
            len += m;
        } else {
            // ---- distance, from its slot m ----
            uint32_t dist = m;
            if (m >= start_pos_model) {
                const uint32_t direct = (m >> 1) - 1;
                dist = 2 | (m & 1);
                uint32_t* rev;   // the reverse tree of the low bits
                uint32_t bits;   // and how many it decodes
                if (m < end_pos_model) {
                    dist <<= direct;
                    // This slot's tree begins at SpecPos + base - slot - 1.
                    rev = probs + spec_pos + dist - m - 1;
                    bits = direct;
                } else {
                    // Bits of probability one half, most significant first,
                    // then the low four from the Align tree.
                    for (uint32_t n = direct - align_bits; n != 0; --n) {
                        if (!rc_normalize(rc)) {
                            return LZMA_STOP(lzma_result::data_error);
                        }
                        if (rc.code >= rc.range) {
                            LZMA_NOTE_DAMAGED_DIRECT_BITS(out_pos);
                        }
                        rc_direct_bit(rc, dist);
                    }
                    dist <<= align_bits;
                    rev = probs + align;
                    bits = align_bits;
                }
                // Least significant bit first, into low bits of dist that are 0.
                uint32_t r = entry_size;  // offset of the tree index, as in the plain walk
                uint32_t mask = 1;
                do {
                    if (!rc_normalize(rc)) {
                        return LZMA_STOP(lzma_result::data_error);
                    }
                    reverse_step(r, dist, mask, rc_tree_bit(rc, entry_at(rev, r)));
                    mask <<= 1;
                } while (--bits != 0);
            }
            rep0 = dist + 1;
            if (rep0 == 0) {
                break;  // end marker
            }
        }

        // ---- distance test and copy ----
        if (rep0 > out_pos) {
            return LZMA_STOP(lzma_result::data_error);
        }
        len += match_len_min;
        if (len > kernel_size - out_pos) {
            LZMA_REPORT_CUT(len - (kernel_size - out_pos));
            len = kernel_size - out_pos;  // the declared size cuts the copy
        }
        // One byte at a time, ascending, so that an overlapping copy repeats
        // the bytes it has just written; four per pass.
        uint8_t* dst = out + out_pos;
        const uint8_t* src = dst - rep0;
        out_pos += len;
        if (len & 1) {
            *dst++ = *src++;
        }
        if (len & 2) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst += 2;
            src += 2;
        }
        for (len >>= 2; len != 0; --len) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = src[3];
            dst += 4;
            src += 4;
        }
        prev_byte = dst[-1];
    }

    return LZMA_STOP(rc_finish_check(rc) ? lzma_result::ok : lzma_result::data_error);
}

#if defined(LOADER_HOST)
lzma_result lzma_decode_run(const lzma_job& job) {
    lzma_run_report unused;
    // In parentheses, the name finds this shape's run alone, not also the
    // global one through the job's type.
    return (lzma_decode_run)(job, unused);
}
#endif

#if defined(LOADER_HOST) && defined(LZMA_BOARD_SHAPE)
} // namespace lzma_board_shape
#endif
