// The decoder's figures on one payload, in one run:
// - on the host, the loader's LZMA decoder against liblzma on the same
//   carried stream: throughputs (MB/s of output) and their ratio;
// - on the emulated board, the instructions of a whole boot of a boot image
//   carrying that stream (firmware's jump to kernel entry, exact and
//   repeatable), per output byte, and the loader's code and strings.
//   usage: lzma-bench PAYLOAD
// The payload is compressed once, as the boot image build does it (lc 1,
// lp 2, pb 2, 2 MiB dictionary); the stream is kept in PAYLOAD.lzma and
// reused while it is newer than the payload. Both host decoders run
// interleaved; every output, the board's included, is checked against the
// payload.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/board_boot.hpp"
#include "boot/memory_map.hpp"
#include "image/file_io.hpp"
#include "image/lzma_pack.hpp"
#include "image/stream_header.hpp"
#include "lzma/lzma_format.hpp"
#include "lzma/lzma_decode.hpp"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

constexpr int runs_each = 5;

// A payload fills at most the kernel load area, and its stream hardly more.
constexpr size_t largest_file = memory_map::kernel_area_size + memory_map::kernel_area_size / 64;

bool read_file(const std::string& path, bytes& out, std::string& why) {
    switch (read_whole_file(path, largest_file, out, why)) {
    case read_status::ok: return true;
    case read_status::too_large: why = "more than " + std::to_string(largest_file) + " bytes"; return false;
    default: return false;
    }
}

// Written beside and renamed into place, so that an interrupted run leaves
// no truncated stream to be reused.
bool write_file(const std::string& path, const bytes& data) {
    const std::string tmp = path + ".partial";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size())) ||
            !f.flush()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// The cached stream serves while it is newer than the payload and declares
// the payload's size with the boot image's properties.
bool cached_stream_fits(const std::string& payload, const std::string& cache, const bytes& stream,
                        size_t payload_size) {
    std::error_code ec1, ec2;
    const auto t_payload = fs::last_write_time(payload, ec1);
    const auto t_cache = fs::last_write_time(cache, ec2);
    if (ec1 || ec2 || t_cache < t_payload)
        return false;
    stream_header h;
    std::string why;
    return read_stream_header(stream, h, why) && h.properties_valid && h.lc == carried_lc &&
           h.lp == carried_lp && h.pb == carried_pb && h.declared_size == payload_size;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of our decoder over the whole stream, as the loader runs it.
bool run_ours(const bytes& stream, const stream_header& h, bytes& out, std::vector<uint32_t>& probs) {
    lzma_job job{};
    job.in = stream.data() + lzma_format::header_size;
    job.in_end = stream.data() + stream.size();
    job.lc = h.lc;
    job.lp = h.lp;
    job.pb = h.pb;
    job.kernel_size = uint32_t(h.declared_size);
    job.out = out.data();
    job.probs = probs.data();
    return lzma_decode_run(job) == lzma_result::ok;
}

// One run of liblzma's LZMA-alone decoder over the same stream.
bool run_liblzma(const bytes& stream, bytes& out) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        return false;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret;
    do {
        ret = lzma_code(&strm, LZMA_FINISH);
    } while (ret == LZMA_OK);
    const bool ok = ret == LZMA_STREAM_END && strm.total_out == out.size();
    lzma_end(&strm);
    return ok;
}

struct figures {
    double best, median;
};

figures throughput(std::vector<double> secs, size_t size) {
    std::sort(secs.begin(), secs.end());
    const double mb = double(size) / 1e6;
    const size_t n = secs.size();
    const double mid = n % 2 ? secs[n / 2] : (secs[n / 2 - 1] + secs[n / 2]) / 2;
    return {mb / secs.front(), mb / mid};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lzma-bench PAYLOAD\n");
        return 2;
    }
    const std::string payload_path = argv[1];
    const std::string cache_path = payload_path + ".lzma";

    bytes payload;
    std::string read_why;
    if (!read_file(payload_path, payload, read_why)) {
        fprintf(stderr, "lzma-bench: %s: cannot read: %s\n", payload_path.c_str(), read_why.c_str());
        return 1;
    }
    if (payload.empty() || payload.size() > memory_map::kernel_area_size) {
        fprintf(stderr, "lzma-bench: %s: %zu bytes: the payload must fill 1 to %u bytes, as a kernel does\n",
                payload_path.c_str(), payload.size(), memory_map::kernel_area_size);
        return 1;
    }

    bytes stream;
    if (!read_file(cache_path, stream, read_why) || !cached_stream_fits(payload_path, cache_path, stream, payload.size())) {
        fprintf(stderr, "lzma-bench: compressing %s (%zu bytes) as the boot image does; kept in %s\n",
                payload_path.c_str(), payload.size(), cache_path.c_str());
        std::string why;
        const auto t0 = std::chrono::steady_clock::now();
        if (!lzma_pack(payload, carried_lc, carried_lp, carried_pb, stream, why)) {
            fprintf(stderr, "lzma-bench: %s: cannot compress: %s\n", payload_path.c_str(), why.c_str());
            return 1;
        }
        fprintf(stderr, "lzma-bench: compressed in %.1f s\n", seconds_since(t0));
        if (!write_file(cache_path, stream))
            fprintf(stderr, "lzma-bench: %s: cannot write: the stream is not kept\n", cache_path.c_str());
    }

    stream_header h;
    std::string why;
    if (!read_stream_header(stream, h, why) || !h.properties_valid) {
        fprintf(stderr, "lzma-bench: %s: not a usable stream: %s\n", cache_path.c_str(),
                why.empty() ? "bad properties byte" : why.c_str());
        return 1;
    }

    // Both outputs and the workspace are touched before timing, so that no
    // run pays for the first page faults.
    bytes out_ours(payload.size()), out_ref(payload.size());
    std::vector<uint32_t> probs(memory_map::workspace_entries(h.lc, h.lp));
    std::vector<double> t_ours, t_ref;
    for (int i = 0; i < runs_each; ++i) {
        // Alternate who goes first, so neither always runs on a warm cache.
        for (int k = 0; k < 2; ++k) {
            const bool ours = (i + k) % 2 == 0;
            bytes& out = ours ? out_ours : out_ref;
            memset(out.data(), 0, out.size());
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = ours ? run_ours(stream, h, out, probs) : run_liblzma(stream, out);
            const double s = seconds_since(t0);
            const char* who = ours ? "our decoder" : "liblzma";
            if (!ok) {
                fprintf(stderr, "lzma-bench: %s reports an error on the stream\n", who);
                return 1;
            }
            if (out != payload) {
                fprintf(stderr, "lzma-bench: %s's output differs from the payload\n", who);
                return 1;
            }
            (ours ? t_ours : t_ref).push_back(s);
        }
    }

    const figures f_ours = throughput(t_ours, payload.size());
    const figures f_ref = throughput(t_ref, payload.size());
    printf("payload    %zu bytes, stream %zu bytes (%.1f%%), lc %u lp %u pb %u\n", payload.size(), stream.size(),
           100.0 * double(stream.size()) / double(payload.size()), h.lc, h.lp, h.pb);
    printf("runs       %d each, interleaved; MB/s of output (1 MB = 10^6 bytes)\n", runs_each);
    printf("ours       best %8.1f  median %8.1f\n", f_ours.best, f_ours.median);
    printf("liblzma    best %8.1f  median %8.1f\n", f_ref.best, f_ref.median);
    printf("ours/liblzma  best %.2fx  median %.2fx\n", f_ours.best / f_ref.best, f_ours.median / f_ref.median);
    fflush(stdout);

    board_boot_figures b{};
    if (!boot_on_board(stream, payload, b, why)) {
        fprintf(stderr, "lzma-bench: the emulated board: %s\n", why.c_str());
        return 1;
    }
    printf("board      %llu instructions for a whole boot, %.1f per output byte\n",
           static_cast<unsigned long long>(b.instructions), double(b.instructions) / double(payload.size()));
    printf("loader     %u bytes of code and strings\n", b.code_and_strings);
    return 0;
}
