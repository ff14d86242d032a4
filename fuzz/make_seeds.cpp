// Writes the fuzzer's seed corpus: a few small, valid LZMA-alone streams made
// with liblzma, each covering a different corner of the decoder.
//   usage: lzma-fuzz-seeds DIR
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lzma/lzma_format.hpp"

namespace {

using bytes = std::vector<uint8_t>;

struct seed {
    const char* name;
    uint32_t lc, lp, pb;
    bytes data;
    bool end_marker;       // the range-coded data closes with an end marker
    uint64_t declared;     // size recorded in the header
};

bytes text() {
    const std::string s =
        "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n"
        "The loader moves itself out of the way, unpacks the kernel and jumps to it. "
        "The loader moves itself out of the way, unpacks the kernel and jumps to it!\n";
    return bytes(s.begin(), s.end());
}

// Little-endian MIPS-like words: repeated opcodes with varying fields, so
// that the position bits and long reps matter.
bytes code_words() {
    bytes b;
    for (uint32_t i = 0; i < 160; ++i) {
        uint32_t w = (i % 3 == 0) ? 0x27bd0000u | ((i * 8) & 0xffff)
                   : (i % 3 == 1) ? 0x8fbf0000u | ((i * 4) & 0xffff)
                                  : 0x03e00008u;
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(w >> (8 * k)));
    }
    return b;
}

bytes noise(size_t n) {
    bytes b(n);
    uint32_t x = 0x12345678;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x);
    }
    return b;
}

bytes runs() {
    bytes b;
    for (int i = 0; i < 8; ++i)
        b.insert(b.end(), 40 + 30 * i, uint8_t('a' + i));
    bytes t = text();
    b.insert(b.end(), t.begin(), t.begin() + 40);
    b.insert(b.end(), t.begin(), t.begin() + 40);
    return b;
}

// Raw LZMA1 data for the bytes, with or without the end marker.
bool encode(const seed& s, bytes& out) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        return false;
    opt.dict_size = 1u << 16;
    opt.lc = s.lc;
    opt.lp = s.lp;
    opt.pb = s.pb;
    opt.ext_flags = s.end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    out.assign(s.data.size() + s.data.size() / 2 + 256, 0);
    size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, s.data.data(), s.data.size(), out.data(), &pos,
                               out.size()) != LZMA_OK)
        return false;
    out.resize(pos);
    return true;
}

bytes header(uint8_t props, uint32_t dict, uint64_t declared) {
    using namespace lzma_format;
    bytes h(header_size);
    h[header_props_offset] = props;
    for (uint32_t i = 0; i < header_dict_bytes; ++i)
        h[header_dict_offset + i] = uint8_t(dict >> (8 * i));
    for (uint32_t i = 0; i < header_size_bytes; ++i)
        h[header_size_offset + i] = uint8_t(declared >> (8 * i));
    return h;
}

bool write_file(const std::string& path, const bytes& b) {
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "lzma-fuzz-seeds: %s: cannot write\n", path.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lzma-fuzz-seeds DIR\n");
        return 2;
    }
    const bytes t = text();
    std::vector<seed> seeds = {
        {"text-lc3-lp0-pb2", 3, 0, 2, t, false, t.size()},
        {"text-lc1-lp2-pb2", 1, 2, 2, t, false, t.size()},
        {"code-lc0-lp2-pb2", 0, 2, 2, code_words(), false, code_words().size()},
        {"runs-lc0-lp0-pb0", 0, 0, 0, runs(), false, runs().size()},
        {"noise-lc4-lp0-pb4", 4, 0, 4, noise(300), false, 300},
        // End marker before the declared size, and the all-ones size that
        // the decoder must refuse.
        {"marker-early-lc3-lp0-pb2", 3, 0, 2, t, true, t.size() + 100},
        {"marker-unsized-lc3-lp0-pb2", 3, 0, 2, t, true, UINT64_MAX},
        {"empty-lc3-lp0-pb2", 3, 0, 2, bytes(), false, 0},
        // Upper half of the size set: the loader sees only the low 32 bits.
        {"size-high-lc3-lp0-pb2", 3, 0, 2, t, false, (uint64_t(1) << 32) | t.size()},
    };
    const std::string dir = argv[1];
    for (const seed& s : seeds) {
        bytes body;
        if (!encode(s, body)) {
            fprintf(stderr, "lzma-fuzz-seeds: %s: liblzma failed to encode\n", s.name);
            return 1;
        }
        bytes file = header(lzma_format::props_byte(s.lc, s.lp, s.pb), 1u << 16, s.declared);
        file.insert(file.end(), body.begin(), body.end());
        if (!write_file(dir + "/" + s.name + ".lzma", file))
            return 1;
        // Properties 0xE0 (lc 8, lp 4, pb 4) on the first seed's data: beyond
        // liblzma, so only our decoder sees it.
        if (&s == &seeds.front()) {
            bytes big = header(lzma_format::props_byte(8, 4, 4), 1u << 16, s.declared);
            big.insert(big.end(), body.begin(), body.end());
            if (!write_file(dir + "/props-e0-lc8-lp4-pb4.lzma", big))
                return 1;
        }
    }
    return 0;
}
