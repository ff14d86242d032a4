/*
 * Runs the decoder under test on tightly sized buffers and supplies the data and reference codec
 * its tests compare against. One call to decode sends the same input through decode_with for both
 * entries of the shape table, compares the two outcomes and hands back the host's. The liblzma
 * wrappers turn plain data into raw LZMA1 and LZMA-alone streams back into data. The generators
 * draw from an rng seeded by the caller, so a failing case can be repeated from its seed; the
 * order of draws is therefore part of the data they yield.
 */
#include "tests/lzma/test_support.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "lzma/lzma_format.hpp"

namespace lzma_test {

// The order matters: decode takes entry 0 as the reference it returns and names entry 1 the
// board's in its failure messages.
const decoder_shape decoder_shapes[2] = {
    {"the host's shape", lzma_decode_run},
    {"the board's shape", lzma_board_shape::lzma_decode_run},
};

// A length given explicitly must not exceed data.size(), since that many bytes are copied from
// data; a shorter one presents a truncated stream.
decode_outcome decode_with(const decoder_shape& shape, const std::vector<uint8_t>& data, const props& p,
                           uint32_t kernel_size, size_t length) {
    // SIZE_MAX stands for the whole of data, which leaves 0 free to mean an input of no bytes.
    if (length == SIZE_MAX) {
        length = data.size();
    }
    // A heap block of exactly the input's length: one byte more read is a
    // heap overflow under AddressSanitizer.
    std::unique_ptr<uint8_t[]> in(new uint8_t[length]);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (length != 0) {
        std::memcpy(in.get(), data.data(), length);
    }
    decode_outcome o;
    o.out.assign(kernel_size, untouched);
    // Both shapes start from the same zeroed workspace, so decode can compare what they leave in
    // it entry by entry.
    o.probs.assign(lzma_format::probs_entries(p.lc, p.lp), 0);
    const lzma_job job = {in.get(), in.get() + length, p.lc, p.lp, p.pb, kernel_size, o.out.data(), o.probs.data()};
    o.result = shape.run(job, o.report);
    return o;
}

decode_outcome decode(const std::vector<uint8_t>& data, const props& p, uint32_t kernel_size, size_t length) {
    decode_outcome host = decode_with(decoder_shapes[0], data, p, kernel_size, length);
    const decode_outcome board = decode_with(decoder_shapes[1], data, p, kernel_size, length);
    // ADD_FAILURE does not return, so a differing result or report still lets the output and
    // workspace comparisons below run and say where the shapes part.
    if (board.result != host.result || board.report != host.report) {
        ADD_FAILURE() << "the board's shape ends otherwise than the host's: result " << int(board.result) << " against "
                      << int(host.result) << ", " << board.report.written << " bytes written against "
                      << host.report.written << ", " << board.report.in_needed << " input bytes needed against "
                      << host.report.in_needed << ", code 0 " << board.report.code_zero << " against "
                      << host.report.code_zero << ", " << board.report.cut_off << " bytes cut off against "
                      << host.report.cut_off;
    }
    // This form of mismatch takes no end for the second range; it holds because both outputs have
    // kernel_size bytes.
    const auto out = std::mismatch(board.out.begin(), board.out.end(), host.out.begin());
    if (out.first != board.out.end()) {
        ADD_FAILURE() << "the board's shape writes other bytes than the host's from offset "
                      << out.first - board.out.begin();
    }
    const auto probs = std::mismatch(board.probs.begin(), board.probs.end(), host.probs.begin());
    if (probs.first != board.probs.end()) {
        ADD_FAILURE() << "the board's shape leaves other probabilities than the host's from entry "
                      << probs.first - board.probs.begin();
    }
    return host;
}

// The first loop stops at the first difference, and from there on only the filler may follow. With
// expected 1 2 3, an output of 1 2 EE EE stops at index 2 and passes, while 1 9 EE EE stops at
// index 1 and fails on the 9. Bytes beyond the end of expected must be filler too.
bool written_prefix_of(const std::vector<uint8_t>& out, const std::vector<uint8_t>& expected) {
    size_t i = 0;
    while (i < out.size() && i < expected.size() && out[i] == expected[i]) {
        ++i;
    }
    for (; i < out.size(); ++i) {
        if (out[i] != untouched) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> liblzma_encode(const std::vector<uint8_t>& data, const props& p, uint32_t preset) {
    lzma_options_lzma opt;
    // lzma_lzma_preset returns true on failure. It fills in the whole options structure, so lc, lp
    // and pb have to be set after it.
    if (lzma_lzma_preset(&opt, preset)) {
        throw std::runtime_error("liblzma: bad preset");
    }
    opt.lc = p.lc;
    opt.lp = p.lp;
    opt.pb = p.pb;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Half as much again plus 1024 bytes leaves room for data that does not compress and for tiny
    // inputs; should it not suffice, the encoder reports an error and this throws.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
    size_t out_pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("liblzma: encoding failed");
    }
    out.resize(out_pos);
    return out;
}

bool liblzma_decode_alone(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX as the memory limit lets the header's dictionary size through whatever it is.
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) {
        return false;
    }
    out.clear();
    uint8_t chunk[1 << 16];
    s.next_in = stream.data();
    s.avail_in = stream.size();
    lzma_ret ret;
    do {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        // The whole stream is supplied up front, hence LZMA_FINISH from the first call. A
        // truncated stream ends the loop with an error once no progress is possible, not with
        // LZMA_OK for ever.
        ret = lzma_code(&s, LZMA_FINISH);
        // Appended before ret is looked at, because the call that returns LZMA_STREAM_END can also
        // deliver the last bytes. After a refusal, out keeps what was decoded up to then.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
    } while (ret == LZMA_OK);
    lzma_end(&s);
    return ret == LZMA_STREAM_END;
}

std::vector<uint8_t> make_text(size_t size, uint64_t seed) {
    static const char* const words[] = {
        "the", "kernel", "loader", "moves", "itself", "to", "its", "link", "address", "and", "unpacks",
        "stream", "into", "memory", "before", "jumping", "a", "of", "board", "serial", "console", "reports",
        "decoder", "range", "literal", "match", "distance", "length", "cache", "line", "firmware", "entry"};
    rng r(seed);
    std::vector<uint8_t> out;
    while (out.size() < size) {
        const char* w = words[r.below(sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(r.below(12) == 0 ? '\n' : ' ');
    }
    // The loop stops at or past size, so this may cut the last word short to give the exact
    // length.
    out.resize(size);
    return out;
}

std::vector<uint8_t> make_code(size_t size, uint64_t seed) {
    // Words shaped like MIPS32 instructions: a few opcodes, registers from a
    // small set, small offsets, calls into a handful of targets, nops.
    static const uint32_t opcodes[] = {0x09, 0x23, 0x2B, 0x0F, 0x04, 0x05, 0x03, 0x00, 0x24, 0x28};
    rng r(seed);
    std::vector<uint8_t> out;
    while (out.size() < size) {
        uint32_t word;
        const uint32_t op = opcodes[r.below(sizeof opcodes / sizeof opcodes[0])];
        const uint32_t rs = 16 + r.below(8), rt = 2 + r.below(6);
        if (r.below(8) == 0) {
            word = 0;  // nop in a delay slot
        } else if (op == 0x03) {
            // A jump-and-link to one of 32 targets spaced evenly: a draw of 1 gives 0x0C080040,
            // stored below as 40 00 08 0C. Repeated targets give the match finder whole words to
            // find.
            word = (op << 26) | (0x0080000 + 0x40 * r.below(32));
        } else if (op == 0x00) {
            // The function field comes out as 0x21, 0x23, 0x25 or 0x27: addu, subu, or, nor.
            word = (rs << 21) | (rt << 16) | ((rt + 1) << 11) | (0x21 + r.below(4) * 2);
        } else {
            word = (op << 26) | (rs << 21) | (rt << 16) | ((r.below(64) * 4) & 0xFFFF);
        }
        // Lowest byte first, so the words lie in memory in little-endian order whatever the host.
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
    }
    out.resize(size);
    return out;
}

std::vector<uint8_t> make_random(size_t size, uint64_t seed) {
    rng r(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(r.next() >> 24);
    }
    return out;
}

std::vector<uint8_t> make_mixed(size_t size, uint64_t seed) {
    // Chunks of every kind, runs of one byte, and copies of earlier chunks
    // from near and far, so that every packet kind and long lengths occur.
    rng r(seed);
    std::vector<uint8_t> out;
    while (out.size() < size) {
        // Chunks are 256 to 4351 bytes before the choices below shorten some of them.
        const size_t n = 256 + r.below(4096);
        std::vector<uint8_t> chunk;
        switch (r.below(5)) {
        case 0: chunk = make_text(n, r.next()); break;
        case 1: chunk = make_code(n, r.next()); break;
        case 2: chunk = make_random(n / 4, r.next()); break;
        case 3: chunk.assign(n, static_cast<uint8_t>(r.below(2) ? 0 : r.next())); break;
        default:
            // With nothing written yet there is nothing to copy: the chunk stays empty and the
            // loop draws again.
            if (!out.empty()) {
                const size_t from = r.below(static_cast<uint32_t>(out.size()));
                // The copy is clipped at the end of out. It goes through chunk because inserting a
                // vector's own range into itself is not allowed.
                chunk.assign(out.begin() + from, out.begin() + std::min(out.size(), from + n));
            }
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    out.resize(size);
    return out;
}

// Repeats need no distance check here: the writer's four distances start at 1, new ones are at
// most the output size when drawn, and the output only grows.
void put_random_packets(stream_writer& w, uint32_t count, uint64_t seed) {
    rng r(seed);
    // Lengths run from 2 to 273 (18 + 255); the default case makes the shortest ones, 2 to 5, more
    // frequent.
    auto length = [&r] {
        switch (r.below(4)) {
        case 0: return 2 + r.below(8);     // low tree
        case 1: return 10 + r.below(8);    // mid tree
        case 2: return 18 + r.below(256);  // high tree
        default: return 2 + r.below(4);
        }
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pos = static_cast<uint32_t>(w.output.size());
        // The first packet has to be a literal, as no distance is valid on empty output. After
        // that, about 40% are literals, 25% matches, 10% short reps and 25% long reps.
        const uint32_t pick = pos == 0 ? 0 : r.below(100);
        if (pick < 40) {
            w.put(lit(static_cast<uint8_t>(r.below(4) == 0 ? r.next() : 'a' + r.below(4))));
        } else if (pick < 65) {
            uint32_t back;
            switch (r.below(4)) {
            // Near distances, capped by pos while fewer than 16 bytes exist; the next case reaches
            // back to the very first byte, the farthest valid distance.
            case 0: back = 1 + r.below(std::min(pos, 16u)); break;
            case 1: back = pos; break;
            default: back = 1 + r.below(pos); break;
            }
            w.put(match(length(), back));
        } else if (pick < 75) {
            w.put(short_rep());
        } else {
            w.put(long_rep(r.below(4), length()));
        }
    }
}

} // namespace lzma_test
