/*
 * Makes the input the image tests start from and gives them independent ways to judge results. The
 * kernel and noise generators are fixed arithmetic, so a failing case meets the same bytes again
 * on the next run. Streams come either from lzma_pack or straight from liblzma's encoder, and
 * alone_decode checks them without the loader's decoder. Snapshots taken before and after a
 * command show whether it touched a directory.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "image/lzma_pack.hpp"

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const std::string& path, std::span<const uint8_t> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> small_kernel() {
    std::vector<uint8_t> k(20000);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    return k;
}

std::vector<uint8_t> kernel_like(size_t size, uint32_t seed) {
    // Repetitive like code, with some noise so that every kind of packet occurs.
    std::vector<uint8_t> k(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top four bits choose noise for 3 of their 16 values, about 19 percent of the bytes;
        // the noise itself comes from the eight bits below, so the choice does not skew it.
        k[i] = (x >> 28) < 3 ? static_cast<uint8_t>(x >> 20) : static_cast<uint8_t>("\x27\xbd\xff\xe0\x8f\xbf"[i % 6]);
    }
    return k;
}

std::vector<uint8_t> noise(size_t size) {
    std::vector<uint8_t> n(size);
    // The start value must not be zero: the xorshift steps below would then yield zero forever.
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (auto& b : n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 32);
    }
    return n;
}

std::vector<uint8_t> packed(std::span<const uint8_t> kernel, uint32_t lc, uint32_t lp, uint32_t pb) {
    std::vector<uint8_t> stream;
    std::string why;
    // Not ASSERT_TRUE, which needs a function returning void; after a failure the caller still
    // gets whatever the stream holds.
    EXPECT_TRUE(lzma_pack(kernel, lc, lp, pb, stream, why)) << why;
    return stream;
}

std::vector<uint8_t> end_marker_stream(std::span<const uint8_t> kernel) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        throw std::runtime_error("lzma_lzma_preset");
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        throw std::runtime_error("lzma_alone_encoder");
    // The single lzma_code call below needs room for everything: 20000 bytes in give 31024 here. A
    // full buffer would return LZMA_OK and so end in the throw.
    std::vector<uint8_t> out(kernel.size() + kernel.size() / 2 + 1024);
    strm.next_in = kernel.data();
    strm.avail_in = kernel.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(strm.total_out);
    // Freed before ret is examined, so the throw does not leak the encoder.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("lzma_code");
    return out;
}

std::vector<uint8_t> alone_decode(std::span<const uint8_t> stream, lzma_ret& ret) {
    lzma_stream strm = LZMA_STREAM_INIT;
    ret = lzma_alone_decoder(&strm, UINT64_MAX);
    if (ret != LZMA_OK)
        return {};
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    do {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        // With all input already given, a stream cut short ends the loop with LZMA_BUF_ERROR once
        // no progress is possible.
        ret = lzma_code(&strm, LZMA_FINISH);
        out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
    } while (ret == LZMA_OK);
    if (ret == LZMA_STREAM_END && strm.avail_in != 0)
        ret = LZMA_DATA_ERROR;
    lzma_end(&strm);
    return out;
}

void set_declared_size(std::vector<uint8_t>& stream, uint64_t size) {
    // Size 0x1234 puts 0x34 in byte 5, 0x12 in byte 6 and zeros after; at() throws if the stream
    // has fewer than 13 bytes.
    for (int i = 0; i < 8; ++i)
        stream.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
}

std::vector<std::string> snapshot(const std::string& dir) {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        // lstat describes a symbolic link itself, so a dangling one is no error.
        if (lstat(e.path().c_str(), &st) != 0)
            throw std::runtime_error("lstat " + e.path().string());
        std::string line = e.path().lexically_relative(dir).string() + " mode " + std::to_string(st.st_mode) +
                           " inode " + std::to_string(st.st_ino) + " size " + std::to_string(st.st_size) +
                           " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                           " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
        if (S_ISLNK(st.st_mode))
            line += " -> " + std::filesystem::read_symlink(e.path()).string();
        lines.push_back(line);
    }
    // Directory order is unspecified; sorting makes two snapshots comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
}
